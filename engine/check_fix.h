// The check-fix family: one handler per configuration type keyword, the
// common check and repair protocol over a group's entries, and the file
// checks the handlers share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/item_config.h"
#include "platform/types.h"

namespace Kestrane::Assistant {

// Result codes of every handler step and of the group operations.
enum : int32_t {
  kCheckOk = 2,           // in order, or repaired
  kCheckNeedsUpdate = 1,  // a file of the wrong version or digest
  kCheckNoHandler = 0,    // no handler for the group's type
  kCheckCannot = -1,      // this handler has no such step, or a value is lacking
  kCheckFailed = -2,      // out of order, missing, or the repair failed
  kCheckAddonOff = -3,    // a browser add-on switched off by the user
  kCheckDeclined = -4,    // the user declined a root certificate
  kCheckNoDetect = -5,    // an item's detect keyword has no handler
};

class ICheckFix {
 public:
  virtual ~ICheckFix() = default;
  virtual int32_t BeginCheck() { return kCheckOk; }
  virtual int32_t CheckEntry(ConfigEntry& entry) = 0;
  virtual int32_t EndCheck() { return kCheckOk; }
  virtual int32_t BeginFix() { return kCheckOk; }
  virtual int32_t FixEntry(ConfigEntry& entry) = 0;
  virtual int32_t EndFix() { return kCheckOk; }
};

// The handler of a keyword (exact, case-sensitive); null when none. The table
// is built on first use.
ICheckFix* FindHandler(std::string_view keyword);
// Adds or replaces the handler of a keyword; a replaced handler is destroyed.
void RegisterHandler(std::string keyword, std::unique_ptr<ICheckFix> handler);

// The check run over `count` entries: last results written, the first error
// returned at once with `stop`, otherwise the last error after all entries.
int32_t CheckEntries(ICheckFix& handler, ConfigEntry* entries, size_t count, bool stop);
// The repair run: every entry whose last result is not 2, stopping at the
// first failure.
int32_t FixEntries(ICheckFix& handler, ConfigEntry* entries, size_t count);
// The two runs over a whole group; 0 when its type has no handler.
int32_t CheckGroup(ConfigGroup& group, bool stop);
int32_t RepairGroup(ConfigGroup& group);

// Environment variables of the text expanded; empty when the result would
// not fit a path (260 characters) or the text is empty.
WString ExpandPath(WStringView text);
// An existing file that is not a folder.
bool FileExists(WStringView path);

enum class DigestKind { Md5 = 1, Sha1 = 2 };
// Lower-case hexadecimal digest of the file, read in pieces; empty when the
// file cannot be read.
std::string FileDigestHex(WStringView path, DigestKind kind);

// Whether the file is the one the entry's "version", "md5" and "sha1"
// describe: 2 it is, 1 it differs, -2 it is missing.
int32_t VerifyFile(const ConfigEntry& entry, WStringView path);

// Version operators of a "version" attribute.
enum class VersionOp { Equal = 0, Greater = 1, AtLeast = 2, Less = 3, AtMost = 4 };
struct RequiredVersion {
  VersionOp op = VersionOp::Equal;
  uint32_t ms = 0;  // (first << 16) | second
  uint32_t ls = 0;  // (third << 16) | fourth
};
RequiredVersion ParseRequiredVersion(std::string_view text);
// True when a file of version ms.ls satisfies the requirement.
bool VersionSatisfies(const RequiredVersion& required, uint32_t ms, uint32_t ls);

// Reads a decimal integer the way atoi does (blanks, sign, digits; stops at
// anything else), saturating instead of overflowing.
int32_t AtoiLike(std::string_view text);

// While alive, a 64-bit entry ("bit" = "64") of a WOW64 process sees the
// 64-bit file system and registry: this thread's redirection is off and
// ViewFlag() gives KEY_WOW64_64KEY. Otherwise nothing changes.
class Wow64Scope {
 public:
  explicit Wow64Scope(const ConfigEntry& entry);
  ~Wow64Scope();
  Wow64Scope(const Wow64Scope&) = delete;
  Wow64Scope& operator=(const Wow64Scope&) = delete;
  uint32_t ViewFlag() const { return active_ ? viewFlag_ : 0; }
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool previous_ = true;
  uint32_t viewFlag_ = 0;
};

}  // namespace Kestrane::Assistant
