#include "key/key_assist.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Kestrane::Model {

namespace {

std::mutex g_tableLock;
KeyAssistFunctions g_table;
// Every handle a binding loaded: the library is never freed, and each load
// counts one more reference, as the platform does.
// Held by a pointer never deleted, so that no exit-time destructor frees it.
auto* g_libraries = new std::vector<std::unique_ptr<Platform::ModuleHandle>>();

template <typename F>
void Look(Platform::ModuleHandle& module, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(module.GetProcAddress(name));
}

// The current bias (minutes, UTC = local + bias) of the PC's time zone as
// the registry keeps it; 0 when none is set.
int32_t TimeZoneBias() {
  Platform::Platform* p = Platform::Platform::CurrentOrNull();
  if (!p) return 0;
  std::unique_ptr<Platform::RegistryKey> key;
  if (p->registry().OpenKey(Platform::Hive::LocalMachine,
                            u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                            Platform::KEY_READ, &key) != 0)
    return 0;
  uint32_t bias = 0;
  if (Platform::RegReadDword(*key, u"ActiveTimeBias", &bias) == 0 ||
      Platform::RegReadDword(*key, u"Bias", &bias) == 0)
    return static_cast<int32_t>(bias);
  return 0;
}

}  // namespace

int32_t BindKeyAssist() {
  Platform::Platform* p = Platform::Platform::CurrentOrNull();
  if (!p) return 1;
  std::unique_ptr<Platform::ModuleHandle> module;
  if (p->modules().LoadLibrary(u"keyassist2k.dll", &module) != 0 || !module) return 1;
  KeyAssistFunctions t;
  Look(*module, "Initialize", &t.Initialize);
  Look(*module, "Finalize", &t.Finalize);
  Look(*module, "CheckKeyExists", &t.CheckKeyExists);
  Look(*module, "CheckKeyLock", &t.CheckKeyLock);
  Look(*module, "CheckKeyCertValid", &t.CheckKeyCertValid);
  Look(*module, "CheckKeyCertReg", &t.CheckKeyCertReg);
  Look(*module, "CheckSoftwareEnv", &t.CheckSoftwareEnv);
  Look(*module, "GetKeySerialNumber", &t.GetKeySerialNumber);
  Look(*module, "ChangeUserPin", &t.ChangeUserPin);
  const bool all = t.Initialize && t.Finalize && t.CheckKeyExists && t.CheckKeyLock &&
                   t.CheckKeyCertValid && t.CheckKeyCertReg && t.CheckSoftwareEnv &&
                   t.GetKeySerialNumber && t.ChangeUserPin;
  std::lock_guard lock(g_tableLock);
  g_libraries->push_back(std::move(module));
  g_table = all ? t : KeyAssistFunctions{};
  return all ? 0 : 1;
}

KeyAssistFunctions BoundKeyAssist() {
  std::lock_guard lock(g_tableLock);
  return g_table;
}

std::recursive_mutex& KeyAssistLock() {
  static std::recursive_mutex lock;
  return lock;
}

Platform::WString FormatLocalFileTime(KeyFileTime time) {
  const uint64_t ticks = (uint64_t(time.high) << 32) | time.low;
  // 100-ns intervals since 1601 to seconds since 1970, then the bias.
  constexpr int64_t kEpochDelta = 11644473600LL;
  const int64_t utc = int64_t(ticks / 10000000ULL) - kEpochDelta;
  const int64_t local = utc - int64_t(TimeZoneBias()) * 60;
  using namespace std::chrono;
  const sys_seconds at{seconds(local)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%d/%02u/%02u %02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return Platform::Utf8ToWide(text);
}

}  // namespace Kestrane::Model
