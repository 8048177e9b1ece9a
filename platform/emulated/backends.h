// Factories of the emulated-PC back ends, used by CreateEmulatedPlatform and by
// the conformance tests of each facility.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/certificates.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/dialogs.h"
#include "platform/emulated/file_states.h"
#include "platform/files.h"
#include "platform/http_transport.h"
#include "platform/inet_cache.h"
#include "platform/modules.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/scsi_devices.h"
#include "platform/security_center.h"
#include "platform/services.h"
#include "platform/system_info.h"
#include "platform/zones.h"

namespace Kestrane::Platform {

struct RegistryOptions {
  bool os64 = true;        // the machine has a 64-bit registry (Wow6432Node views)
  bool wow64View = false;  // the caller is a 32-bit program on a 64-bit system
  bool admin = true;       // writes below HKLM are allowed
};

// The registry kept in an SQLite database. Creates the file and its schema
// when missing. A file that is not such a database gives nullptr and a
// message naming it.
std::unique_ptr<Registry> OpenSqliteRegistry(const std::string& path,
                                             const RegistryOptions& options, std::string* error);

struct FilesOptions {
  std::string driveC;      // host folder of drive C:
  bool wow64 = false;      // System32 is redirected to SysWOW64 for this program
  WString moduleFileName;  // the program's own Windows path
  bool admin = true;       // the user may change what lies below C:\Windows
  // The file state store (attributes, holds of running programs); empty:
  // none, nothing is refused and nothing can be set.
  std::string stateFile;
};
std::unique_ptr<Files> CreateEmulatedFiles(const FilesOptions& options, Registry& registry);

// Staging by the emulated PC itself (tavrelctl file), with no user's rights
// in the way. Only files of the machine's drive carry a state: other paths
// answer ERROR_NOT_SUPPORTED.
//
// A program of the PC takes hold of a file (Open, Exclusive) or lets it go
// (None); until then every process of the machine sees the hold. A missing
// file cannot be held (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND), nor a
// folder (ERROR_ACCESS_DENIED); letting go of a file nothing holds answers
// ERROR_NOT_LOCKED.
constexpr int32_t ERROR_NOT_LOCKED = 158;
constexpr int32_t ERROR_NOT_SUPPORTED = 50;
int32_t StageFileLock(Files& files, WStringView path, FileLock lock);
// Sets then clears FILE_ATTRIBUTE_* bits of a file or folder.
int32_t StageFileAttributes(Files& files, WStringView path, uint32_t set, uint32_t clear);
struct FileDescription {
  std::string hostPath;
  bool exists = false;
  bool directory = false;
  uint64_t size = 0;
  uint32_t attributes = INVALID_FILE_ATTRIBUTES;
  FileLock lock = FileLock::None;
};
int32_t DescribeFile(Files& files, WStringView path, FileDescription* out);
// Carries out the moves recorded for the next start (the emulated restart).
// `log` gets one line per move.
int32_t ApplyPendingFileMoves(Files& files, std::vector<std::string>* log);
// Writes a host file through a temporary file and a rename; a Win32 error.
int32_t WriteHostFileAtomically(const std::string& hostPath, std::string_view bytes);
std::unique_ptr<Environment> CreateEmulatedEnvironment(const struct MachineProfile& profile,
                                                       bool wow64);

struct ProcessesOptions {
  std::string machineFolder;  // given to started programs as TAVREL_MACHINE
  std::string mutexFolder;    // lock files of named mutexes
  bool admin = true;
};
std::unique_ptr<Processes> CreateEmulatedProcesses(const ProcessesOptions& options, Files& files,
                                                   Environment& environment, Registry& registry);

// Libraries found on the drive in the platform's search order, loaded with dlopen.
std::unique_ptr<Modules> CreateEmulatedModules(Files& files, Environment& environment);
// System certificate stores and CSPs as the registry keeps them. `dialogs`
// gives the platform's dialogs at the time of asking (a host may swap them).
std::unique_ptr<Certificates> CreateRegistryCertificates(Registry& registry,
                                                         std::function<Dialogs&()> dialogs);

// Security zones and site mappings as the registry keeps them (Internet
// Settings of the user and of the machine).
std::unique_ptr<Zones> CreateRegistryZones(Registry& registry);
// The zones, levels, policies and empty site lists of a fresh machine.
int32_t WriteDefaultZones(Registry& registry);
// Where a site pattern's mapping is kept: the key below a hive and the value
// name (its scheme or "*"); E_INVALIDARG for a pattern the platform refuses.
int32_t ZoneMappingPlace(WStringView pattern, WString* keyPath, WString* valueName);
// How the zone manager reads a URL: its scheme (http for a bare site) and
// host labels, lower-cased, or `local` for a path on this computer; false
// for text it refuses. No host labels: an address without a host.
bool SplitZoneUrl(WStringView url, WString* scheme, std::vector<WString>* hostLabels, bool* local);
// The site mappings kept in one hive (the machine's in its 64-bit view).
struct ZoneMappingRecord {
  WString pattern;
  uint32_t zone;
};
std::vector<ZoneMappingRecord> ListZoneMappings(Registry& registry, Hive hive);

// The machine's network: cable and map kept in `stateFile` (JSON), names
// first from `hostsFile` (the drive's hosts file), proxy settings from the
// current user's Internet Settings.
struct NetworkOptions {
  std::string stateFile;
  std::string hostsFile;
};
std::unique_ptr<Network> CreateEmulatedNetwork(const NetworkOptions& options, Registry& registry);

// Wall clock = host time + the offset kept in `offsetFile` (JSON), re-read
// when another process changed it. Without `maySet` (a user who lacks the
// system-time privilege) setting it answers ERROR_PRIVILEGE_NOT_HELD.
std::unique_ptr<Clock> CreateEmulatedClock(const std::string& offsetFile, bool maySet = true);

// Appends to `logFile`; also to stderr when TAVREL_DEBUG_STDERR is set.
std::unique_ptr<DebugOutput> CreateFileDebugOutput(const std::string& logFile);

// Emulated key devices described by the JSON document `deviceFile`, re-read
// when it changes, so that another program can plug and pull devices. Every
// pass-through request that reaches a device is appended to `requestLog`,
// one JSON object a line. A missing or damaged document means no devices.
std::unique_ptr<ScsiDevices> CreateEmulatedScsiDevices(const std::string& deviceFile,
                                                       const std::string& requestLog);

// The USB tree kept in a JSON document (state/usb.json), watched for
// changes; a missing document is the default tree. ParseUsbDocument checks
// a document and reads it; the error names the place of the fault.
class Usb;
struct UsbTree;
std::unique_ptr<Usb> CreateEmulatedUsb(const std::string& documentPath);
bool ParseUsbDocument(std::string_view text, UsbTree* tree, std::string* error);
std::string DefaultUsbDocument();
// "VVVV:PPPP", four hexadecimal digits each.
bool ParseUsbId(std::string_view text, uint16_t* vendor, uint16_t* product);

// The service control manager: services are the keys below
// HKLM\SYSTEM\CurrentControlSet\Services that carry "Type" and "Start"
// (DWORDs), with "DisplayName" and "ImagePath" as the platform keeps them.
// Their run state lives in an SQLite database of the machine folder
// (state/services.db), shared by every process on the machine.
//
// A service without a run state is as the machine's start left it: running
// when it starts automatically (boot, system or auto start), else stopped. A
// folder made before the store existed has none: every service reads so,
// and the first change makes the database.
//
// The run state is a script that advances by status queries only, never by
// time, so that every process sees the same steps whatever the load:
//  * a pending state (start, stop, pause or continue pending) with `steps`
//    left: each query takes one; while some are left the check point rises by
//    one, and the query taking the last sees the state it leads to (running,
//    stopped, paused; a start whose script fails ends stopped with
//    ERROR_SERVICE_SPECIFIC_ERROR). kServiceNever: the state stays pending
//    and its check point never moves.
//  * a start: refused with `startError` when the script sets one (state
//    unchanged; ERROR_SERVICE_REQUEST_TIMEOUT is a program that never
//    reached the manager); else start-pending at check point 0 with
//    `startWaitHint` and `startSteps` steps (0: running at once).
constexpr int32_t kServiceNever = -1;
struct ServiceRunState {
  uint32_t state = SERVICE_STOPPED;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  int32_t steps = 0;
  uint32_t exitCode = 0;          // win32ExitCode
  uint32_t specificExitCode = 0;  // serviceSpecificExitCode
  int32_t startError = 0;
  int32_t startSteps = 1;
  uint32_t startWaitHint = 2000;
  bool startFails = false;
  bool operator==(const ServiceRunState&) const = default;
};
struct ServiceRecord {
  WString name;  // the key's name
  WString displayName;
  WString imagePath;
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start = SERVICE_DEMAND_START;
  ServiceRunState run;
};
struct ServicesOptions {
  std::string stateFile;  // state/services.db
  bool admin = true;      // the user has administrator rights
};
std::unique_ptr<Services> CreateEmulatedServices(const ServicesOptions& options,
                                                 Registry& registry);
// Writes a service's key and values (created or replaced); its run state
// is left as it is.
int32_t WriteServiceRecord(Registry& registry, const ServiceRecord& record);
// The platform's usual services of a fresh machine.
int32_t WriteDefaultServices(Registry& registry, const struct MachineProfile& profile);
// Every service with its run state as it stands (no query step taken),
// in key order. A missing service in ReadServiceRecord answers
// ERROR_SERVICE_DOES_NOT_EXIST.
int32_t ListServiceRecords(Registry& registry, const std::string& stateFile,
                           std::vector<ServiceRecord>* out);
int32_t ReadServiceRecord(Registry& registry, const std::string& stateFile, WStringView name,
                          ServiceRecord* out);
// Replaces the run state (and script) of an existing service.
int32_t StageServiceRun(Registry& registry, const std::string& stateFile, WStringView name,
                        const ServiceRunState& run);
// The machine's restart: every service as the start leaves it (automatic ones
// running, the others stopped), with its start script kept.
int32_t RestartServiceRuns(Registry& registry, const std::string& stateFile);

// Security Center, the firewall manager and Automatic Updates, kept in one
// JSON document of the machine folder (state/security_center.json). A
// document rather than the registry: the platform keeps its products in the
// WMI repository, not in keys, and their properties are typed VARIANTs
// (booleans, integers of every width, a wrongly typed value staged on
// purpose) that no registry value type carries. The template writes the
// defaults; a folder made before the document existed has none and reads the
// same defaults (the platform's firewall on, automatic updates scheduled, no
// product) until the first change writes it.
//
// A product is kept once, whatever the machine's Security Center generation:
// its state is the newer generation's productState (bit 12 on, low byte 0 up
// to date); on Windows XP the older generation's properties are derived from
// it ("enabled"/"onAccessScanningEnabled", "productUptoDate"). `properties`
// replace or add to the derived ones, by name in any letter case.
struct SecurityProduct {
  enum class Kind { AntiVirus, Firewall };
  Kind kind = Kind::AntiVirus;
  WString name;
  WString company;
  WString version;
  uint32_t state = 0;
  std::vector<std::pair<WString, WmiValue>> properties;
};
struct SecurityCenterState {
  bool firewallEnabled = true;
  int32_t autoUpdateLevel = AU_SCHEDULED_INSTALLATION;
  std::vector<SecurityProduct> products;  // in the order they were added
};
// The WMI class of a product kind: "AntiVirusProduct", "FirewallProduct".
WString SecurityProductClass(SecurityProduct::Kind kind);
// The Security Center namespaces of a system (none, or the one of its generation).
std::vector<WString> SecurityCenterNamespaces(const OsVersion& version);
// A missing document reads as the defaults; a damaged one answers
// ERROR_INVALID_DATA and `error` names the fault.
int32_t ReadSecurityCenterState(const std::string& path, SecurityCenterState* out,
                                std::string* error = nullptr);
// Reads, changes and writes back under a lock file, so that programs changing
// it at once all land; nothing is written when `change` answers an error.
int32_t ChangeSecurityCenterState(const std::string& path,
                                  const std::function<int32_t(SecurityCenterState*)>& change);
// The document's text, and its reading (false and the fault for text that
// is not such a document).
std::string SecurityCenterDocument(const SecurityCenterState& state);
bool ParseSecurityCenterDocument(std::string_view text, SecurityCenterState* out, std::string* why);
// The defaults of a fresh machine.
int32_t WriteDefaultSecurityCenter(const std::string& path);
std::unique_ptr<SecurityCenter> CreateEmulatedSecurityCenter(const std::string& stateFile,
                                                             const OsVersion& version);
// The browser state of the current user: URL cache entries and groups, the
// URL history (history entries of the same cache), the SSL sessions of
// Schannel, the session count and header slots, kept in an SQLite database
// of the machine folder (state/inetcache.db). A database rather than the
// registry: the platform keeps its cache in index files of its own, and the
// enumerations walk rows by id while other processes delete and add. A
// folder made before the store existed has none: its cache reads as empty,
// and the first change makes the database.
struct UrlCacheRecord {
  WString sourceUrl;  // the cache's key, letter case kept
  uint32_t type = NORMAL_CACHE_ENTRY;
  WString localFile;        // empty: no file (cookies, history)
  WString headerInfo;       // response headers kept with the entry
  uint64_t expireTime = 0;  // FILETIME; 0 none (a session cookie)
  uint32_t size = 0;
  std::vector<GROUPID> groups;
  bool inUse = false;  // a program holds the entry: it cannot be deleted
};
// Whether the system's Schannel.dll exports SslEmptyCacheW: as the machine's
// version has it (from Windows XP on), or staged either way.
enum class SslEmptyCacheExport { Profile, Present, Missing };
bool SslEmptyCacheByProfile(const OsVersion& version);
struct InetCacheOptions {
  std::string stateFile;  // state/inetcache.db
  bool sslEmptyCacheByProfile = true;
};
std::unique_ptr<InetCache> CreateEmulatedInetCache(const InetCacheOptions& options);
// Staging by the PC itself (tavrelctl cache): an entry created or replaced
// (by its address), with its groups (which must exist: ERROR_FILE_NOT_FOUND).
int32_t StageUrlCacheEntry(const std::string& stateFile, const UrlCacheRecord& record);
int32_t StageUrlCacheGroup(const std::string& stateFile, GROUPID* group);
// An SSL session kept for `server` (a host name, stored in lower case).
int32_t StageSslSession(const std::string& stateFile, WStringView server);
int32_t StageSslEmptyCacheExport(const std::string& stateFile, SslEmptyCacheExport value);
// The cache's address for a site's cookie or history entry, as the
// platform keys them ("Cookie:user@host/path", "Visited: user@URL").
WString CookieCacheUrl(WStringView user, WStringView url);
WString HistoryCacheUrl(WStringView user, WStringView url);
struct InetCacheState {
  std::vector<UrlCacheRecord> entries;  // by address
  std::vector<GROUPID> groups;
  std::vector<WString> sslSessions;
  SslEmptyCacheExport sslEmptyCacheExport = SslEmptyCacheExport::Profile;
  uint32_t browserSessionsEnded = 0;
  uint32_t headerData[kUrlCacheHeaderSlots] = {};
};
int32_t ReadInetCacheState(const std::string& stateFile, InetCacheState* out);

}  // namespace Kestrane::Platform
