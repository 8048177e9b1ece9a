// TN_1's token operations: each one a call through the bound key-assist
// table, answered as a failure when the library is not bound.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "key/key_assist.h"
#include "key/key_model.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace Kestrane::Model {

// Open starts the tool when it is not running, whatever StartTool answers, then returns
// Initialize's result, or 1 when the library is not bound.
int32_t TN_1::Open() {
  if (IsToolRunning() == 0) StartTool();
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.Initialize) return 1;
  return f.Initialize();
}

void TN_1::Close() {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (f.Finalize) f.Finalize();
}

// 1 when a running process's executable name matches ToolFileName without regard to case; 0 when
// there is no platform or the snapshot fails.
int32_t TN_1::IsToolRunning() {
  Platform::Platform* p = Platform::Platform::CurrentOrNull();
  if (!p) return 0;
  std::vector<Platform::ProcessEntry> processes;
  if (p->processes().SnapshotProcesses(&processes) != 0) return 0;
  for (const auto& process : processes)
    if (Platform::EqualsNoCase(process.exeFile, ToolFileName)) return 1;
  return 0;
}

int32_t TN_1::StartTool() {
  Platform::Platform* p = Platform::Platform::CurrentOrNull();
  if (!p) return 1;
  // ExpandEnvironmentStringsW into 260 characters: a longer path is none.
  WString path = p->environment().Expand(ToolPath);
  // The plus one counts the terminator: a 259-character expanded path is started, while a
  // 260-character one answers 1 without trying.
  if (path.size() + 1 > 260) return 1;
  std::unique_ptr<Platform::ProcessHandle> process;
  return p->processes().Start(Platform::QuoteArgument(path), Platform::StartOptions{}, &process) ==
                 0
             ? 0
             : 1;
}

int32_t TN_1::GetSerial(std::string* serial) {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.GetKeySerialNumber) return 1;
  char buffer[256] = {};
  uint32_t length = sizeof buffer;
  if (f.GetKeySerialNumber(buffer, &length) != 0) return 1;
  // The last byte is forced to zero so strlen stays inside the buffer even when the library fills
  // all 256 bytes.
  buffer[sizeof buffer - 1] = '\0';
  serial->assign(buffer, std::strlen(buffer));
  return 0;
}

int32_t TN_1::ChangePin(const char* oldPin, uint32_t oldLength, const char* newPin,
                        uint32_t newLength) {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.ChangeUserPin) return 1;
  // Holding KeyAssistLock across Initialize, the change and Finalize makes the three one step for
  // any other holder of that lock.
  std::lock_guard lock(KeyAssistLock());
  f.Initialize();
  const int32_t changed = f.ChangeUserPin(oldPin, oldLength, newPin, newLength);
  f.Finalize();
  return changed != 0 ? 1 : 0;
}

int32_t TN_1::CheckCertRegistered() {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.CheckKeyCertReg) return 1;
  return f.CheckKeyCertReg();
}

std::string TN_1::GetCertDates(WString* date1, WString* date2) {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.CheckKeyCertValid) return "0";
  int32_t count = 0;
  // The first call, with null arrays, only learns the count; the arrays are then sized to it for
  // the second call.
  if (f.CheckKeyCertValid(nullptr, nullptr, &count) != 0 || count <= 0) return "0";
  std::vector<KeyFileTime> notBefore, notAfter;
  try {
    notBefore.resize(static_cast<size_t>(count));
    notAfter.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return "0";
  }
  int32_t again = 0;
  if (f.CheckKeyCertValid(notBefore.data(), notAfter.data(), &again) != 0) return "0";
  // Each pass overwrites both outputs, so the caller sees the last certificate's dates.
  for (int32_t i = 0; i < count; ++i) {
    *date1 = FormatLocalFileTime(notBefore[size_t(i)]);
    *date2 = FormatLocalFileTime(notAfter[size_t(i)]);
  }
  return "1";
}

int32_t TN_1::CheckUnlocked() {
  const KeyAssistFunctions f = BoundKeyAssist();
  if (!f.CheckKeyLock) return 1;
  // Any nonzero answer becomes 1.
  return f.CheckKeyLock() != 0 ? 1 : 0;
}

}  // namespace Kestrane::Model
