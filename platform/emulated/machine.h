// The emulated PC's machine folder: profile, registry database, drive folders
// and state documents. Layout (format 1):
//   machine.json     profile and format number
//   registry.db      the registry (SQLite)
//   drive_c/         drive C:
//   state/           clock.json, mutex/ lock files, files.db (attributes and
//                    holds of the drive's files), services.db (run states of
//                    the services), security_center.json (Security Center
//                    products, firewall and automatic-update settings),
//                    inetcache.db (the user's URL cache, history and SSL
//                    sessions)
//   debug.log        the platform debug output
#pragma once

#include <memory>
#include <string>

#include "platform/system_info.h"

namespace Kestrane::Platform {

class Platform;

struct MachineProfile {
  std::string name = "win10-x64";
  OsVersion version;
  bool os64 = true;         // a 64-bit system
  bool assistant32 = true;  // the assistant is a 32-bit program (WOW64 on a 64-bit system)
  bool admin = true;        // the user has administrator rights
  // PROCESSOR_ARCHITECTURE_* of the machine; -1: AMD64 on a 64-bit system, else x86.
  int architecture = -1;
  uint32_t productInfo = 48;  // what GetProductInfo answers (PRODUCT_PROFESSIONAL)
  bool serverR2 = false;      // GetSystemMetrics(SM_SERVERR2)
  std::string productName;    // registry ProductName; empty: one that fits the version
  std::string userName = "User";
  std::string computerName = "TAVREL-PC";
};

// Which kind of program opens the machine: the assistant and the key-assist
// libraries are 32-bit programs; tools such as tavrelctl are native. System
// is the machine's own work at its start (the pending file moves): native,
// with every right whatever the user's. Wow64 is any other 32-bit program
// (the system's programs started from SysWOW64).
enum class ProcessKind { Assistant, Native, System, Wow64 };

class Machine {
 public:
  static constexpr int kFormat = 1;

  // $TAVREL_MACHINE, else $XDG_DATA_HOME/tavrel/machine, else
  // ~/.local/share/tavrel/machine.
  static std::string DefaultFolder();
  // Names of the built-in profiles, for `machine init --profile`.
  static bool BuiltinProfile(const std::string& name, MachineProfile* out);
  static std::string ProfileNames();  // "win10-x64, ..." for help texts

  // Opens a machine folder, making it from the default template when it does
  // not exist or is empty. A folder that holds something else, or damaged
  // files, gives a clear error naming the file; nothing is overwritten.
  static std::unique_ptr<Machine> Open(const std::string& folder, std::string* error);
  // Makes a new machine from a profile; the folder must not exist or be empty.
  static std::unique_ptr<Machine> Create(const std::string& folder, const MachineProfile& profile,
                                         std::string* error);

  const std::string& folder() const { return folder_; }
  const MachineProfile& profile() const { return profile_; }
  std::string registryPath() const { return folder_ + "/registry.db"; }
  std::string drivePath(char letter) const;  // host folder of a drive of the machine
  std::string statePath(const std::string& name) const { return folder_ + "/state/" + name; }
  std::string debugLogPath() const { return folder_ + "/debug.log"; }

  // The assistant's folder on the drive: "C:\Program Files (x86)\Kestrane\Tavrel"
  // on a 64-bit system, "C:\Program Files\Kestrane\Tavrel" on a 32-bit one.
  std::u16string programFolder() const;
  // Makes missing links in the program folder to the built programs found
  // next to `binDir` (the folder of the running program); a link that points
  // elsewhere is renewed, a regular file is never touched.
  bool InstallProgramLinks(const std::string& binDir, std::string* error) const;

 private:
  Machine(std::string folder, MachineProfile profile)
      : folder_(std::move(folder)), profile_(std::move(profile)) {}
  std::string folder_;
  MachineProfile profile_;
};

// The emulated-PC back end of every facility, on an opened machine.
class EmulatedPlatform;
// Links the running program into the program folder under its own name, so
// that its path on the drive starts this same file.
bool InstallOwnLink(const Machine& machine, const std::string& programName,
                    const std::string& selfPath, std::string* error);
// `programName` is the running program's file name without extension; the
// program's own path is the program folder with that name and ".exe".
std::unique_ptr<EmulatedPlatform> CreateEmulatedPlatform(std::shared_ptr<Machine> machine,
                                                         ProcessKind kind,
                                                         const std::string& programName,
                                                         std::string* error);

}  // namespace Kestrane::Platform
