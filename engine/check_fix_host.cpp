#include "engine/check_fix_host.h"

#include "engine/ecma_regex.h"
#include "inspect/os_info.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace Kestrane::Assistant {

namespace {

Platform::Files& Files() { return Platform::Platform::Current().files(); }

// The hosts file lives in the 64-bit system folder: a 32-bit program on a
// 64-bit system switches its redirection off for every access to it.
class HostsFileAccess {
 public:
  HostsFileAccess() : active_(System::IsWow64()) {
    if (active_) previous_ = Files().SetThreadRedirection(false);
  }
  ~HostsFileAccess() {
    if (active_) Files().SetThreadRedirection(previous_);
  }
  HostsFileAccess(const HostsFileAccess&) = delete;
  HostsFileAccess& operator=(const HostsFileAccess&) = delete;

 private:
  bool active_;
  bool previous_ = true;
};

// Asked before anything is written: a read-only file, one a running program
// holds open, or one the user may not change is left as it is. A file that
// went away since it was read is created anew.
bool MayWrite(Platform::WStringView path) {
  int32_t e = Files().CheckWriteAccess(path);
  return e == Platform::ERROR_SUCCESS || e == Platform::ERROR_FILE_NOT_FOUND;
}

}  // namespace

int32_t CheckFixHost::BeginCheck() {
  HostsFileAccess access;
  std::string bytes;
  if (Files().ReadFile(ExpandPath(kHostsFilePath), &bytes) != Platform::ERROR_SUCCESS) {
    read_ = false;
    return kCheckFailed;
  }
  text_ = HostsTextFromFile(bytes, &crLf_);
  read_ = true;
  return kCheckOk;
}

int32_t CheckFixHost::CheckEntry(ConfigEntry& entry) {
  EcmaRegex line(BuildHostLinePattern(entry.text), true);
  EcmaRegex::Span found;
  // A name that is no pattern, or a search stopped at its limits, cannot
  // show the file in order.
  return line.Search(text_, 0, &found) == EcmaRegex::Outcome::NotFound ? kCheckOk : kCheckFailed;
}

int32_t CheckFixHost::FixEntry(ConfigEntry& entry) {
  EcmaRegex line(BuildHostLinePattern(entry.text), true);
  std::string repaired;
  // Nothing is dropped from a text the pattern could not be searched in,
  // and the run stops before the file is written.
  if (line.ReplaceAll(text_, "\n", &repaired) == EcmaRegex::Outcome::Failed) return kCheckFailed;
  text_.swap(repaired);
  return kCheckOk;
}

int32_t CheckFixHost::EndFix() {
  // Text that was not read from the file must never replace it.
  if (!read_) return kCheckFailed;
  HostsFileAccess access;
  Platform::WString path = ExpandPath(kHostsFilePath);
  if (!MayWrite(path)) return kCheckFailed;
  if (Files().WriteFile(path, HostsFileFromText(text_, crLf_)) != Platform::ERROR_SUCCESS)
    return kCheckFailed;
  return kCheckOk;
}

}  // namespace Kestrane::Assistant
