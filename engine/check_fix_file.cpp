#include "engine/check_fix_file.h"

#include <string>

#include "config/config_signature.h"
#include "engine/download_notify.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace Kestrane::Assistant {

namespace {

using Platform::Files;

constexpr int32_t kHresultFail = static_cast<int32_t>(0x80004005);  // E_FAIL
constexpr int32_t kErrorNotSupported = 50;                          // ERROR_NOT_SUPPORTED

Files& TheFiles() { return Platform::Platform::Current().files(); }

// Whether a name given to a move at the next restart stands for the file
// this thread sees. The restart's mover is a native program: a 32-bit
// program's view of the system folder (SysWOW64 behind System32) is not
// its, and the names are recorded as written, so such a move would act on
// the 64-bit folder's file of that name.
bool SameFileAtRestart(Files& files, WStringView path) {
  std::string seen, native;
  if (files.MapPath(path, &seen) != Platform::ERROR_SUCCESS) return false;
  const bool was = files.SetThreadRedirection(false);
  const int32_t e = files.MapPath(path, &native);
  files.SetThreadRedirection(was);
  return e == Platform::ERROR_SUCCESS && seen == native;
}

}  // namespace

int32_t ReplaceFile(WStringView newFile, WStringView target) {
  Files& files = TheFiles();
  if (!FileExists(newFile)) return kHresultFail;

  const WString old = WString(target) + u".old";
  bool movedAside = false;
  const uint32_t attributes = files.GetAttributes(target);
  if (attributes != Platform::INVALID_FILE_ATTRIBUTES) {
    // A folder of that name is nobody's old file: moving it aside would
    // have its whole content deleted at the next restart.
    if (attributes & Platform::FILE_ATTRIBUTE_DIRECTORY)
      return Platform::HResultFromWin32(Platform::ERROR_ACCESS_DENIED);
    const int32_t deleted = files.DeleteFile(target);
    if (deleted != Platform::ERROR_SUCCESS && deleted != Platform::ERROR_FILE_NOT_FOUND) {
      // In use: a running program's image may still be renamed. An old file
      // left by an earlier repair that cannot go makes the rename fail,
      // which then takes the restart path.
      files.DeleteFile(old);
      if (files.MoveFile(target, old, 0) != Platform::ERROR_SUCCESS) {
        // Held without sharing: the file is replaced when nothing holds it.
        // The move must be allowed to replace the target, or it would find
        // the old file still there and leave it.
        if (!SameFileAtRestart(files, newFile) || !SameFileAtRestart(files, target))
          return Platform::HResultFromWin32(kErrorNotSupported);
        const int32_t scheduled = files.MoveFile(
            newFile, target,
            Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_DELAY_UNTIL_REBOOT);
        return scheduled == Platform::ERROR_SUCCESS ? 1 : Platform::HResultFromWin32(scheduled);
      }
      movedAside = true;
    }
  }

  const int32_t moved = files.MoveFile(newFile, target, 0);
  if (moved != Platform::ERROR_SUCCESS) {
    // The old file goes back, so a failed repair leaves what was there; its
    // deletion is scheduled only once the new file is in place, so that a
    // restart can never take the only copy.
    if (movedAside) files.MoveFile(old, target, 0);
    return Platform::HResultFromWin32(moved);
  }
  // The old file is what the running program still uses; it goes at the
  // next restart. Should that not be recorded, the replacement still stands,
  // and the next repair deletes the old file before it needs the name.
  if (movedAside && SameFileAtRestart(files, old))
    files.MoveFile(old, WString(), Platform::MOVEFILE_DELAY_UNTIL_REBOOT);
  return 0;
}

int32_t CheckFixFile::CheckEntry(ConfigEntry& entry) {
  Wow64Scope scope(entry);
  return VerifyFile(entry, ExpandPath(Platform::Utf8ToWide(entry.text)));
}

namespace {

// The program's own update package takes the place of the program only with
// a signature the machine's policy accepts (its URL with ".sig").
bool SignatureAccepted(const ConfigEntry& entry, const WString& url, const WString& path) {
  if (!entry.signedPackage) return true;
  std::string bytes;
  if (TheFiles().ReadFile(path, &bytes) != Platform::ERROR_SUCCESS) return false;
  const bool isUrl = Platform::AsciiLower(url).rfind(u"http", 0) == 0;
  return CheckDocumentSignature(url, isUrl, bytes, u"") >= 0;
}

}  // namespace

int32_t CheckFixFile::FixEntry(ConfigEntry& entry) {
  const std::string remote = ResolveConfigUrl(GetAttribute(entry, "remote"));
  if (remote.empty()) return kCheckCannot;

  Wow64Scope scope(entry);
  const WString target = ExpandPath(Platform::Utf8ToWide(entry.text));
  // No path, or one too long to name the file: a download would land
  // somewhere else.
  if (target.empty()) return kCheckCannot;
  const WString temporary = target + u".download";

  // A download that fails without writing (a 404 writes nothing) must not
  // leave an earlier, broken download to be put in place.
  if (TheFiles().GetAttributes(temporary) != Platform::INVALID_FILE_ATTRIBUTES) {
    const int32_t e = TheFiles().DeleteFile(temporary);
    if (e != Platform::ERROR_SUCCESS && e != Platform::ERROR_FILE_NOT_FOUND) return kCheckFailed;
  }

  const DownloadNotify notify = ReadDownloadNotify(entry);
  // The downloaded file is taken as it came; the next check tells whether
  // it is the one asked for. What is left of a download that cannot be put
  // in place is of no use to anyone.
  const WString remoteUrl = Platform::Utf8ToWide(remote);
  if (Network::HttpDownload(remoteUrl, temporary, notify.progress, notify.context) < 0 ||
      !SignatureAccepted(entry, remoteUrl, temporary) || ReplaceFile(temporary, target) < 0) {
    TheFiles().DeleteFile(temporary);
    return kCheckFailed;
  }
  return kCheckOk;
}

}  // namespace Kestrane::Assistant
