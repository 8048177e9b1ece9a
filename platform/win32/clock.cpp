// The machine's clock through kernel32.
#include "platform/win32/backends.h"
#include "platform/win32/windows_api.h"

namespace Kestrane::Platform {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;

Clock::TimePoint FromFileTime(const FILETIME& ft) {
  // Joins the two 32-bit halves into one count of 100-nanosecond intervals since 1601.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since =
      std::chrono::duration<int64_t, std::ratio<1, 10000000>>(ticks - kFileTimeOfUnixEpoch);
  // duration_cast truncates toward zero when the TimePoint's unit is coarser than 100 ns.
  return Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(since));
}

FILETIME ToFileTime(Clock::TimePoint t) {
  // Reverses FromFileTime: the time in 100-ns units, shifted to the 1601 origin.
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                   t.time_since_epoch())
                   .count() +
               kFileTimeOfUnixEpoch;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// The privilege is held by administrators but off until a program turns it
// on; without it SetSystemTime answers ERROR_PRIVILEGE_NOT_HELD.
void EnableSystemTimePrivilege() {
  HANDLE token = nullptr;
  // Every failure here is silent; SetSystemTime then reports the missing privilege itself.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (::LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &tp.Privileges[0].Luid))
    ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  ::CloseHandle(token);
}

class Win32Clock final : public Clock {
 public:
  TimePoint Now() override {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    return FromFileTime(ft);
  }

  int32_t SetNow(TimePoint t) override {
    FILETIME ft = ToFileTime(t);
    SYSTEMTIME st;
    // A FILETIME the platform cannot express as a calendar date ends here as an invalid parameter.
    if (!::FileTimeToSystemTime(&ft, &st)) return ERROR_INVALID_PARAMETER;
    // Enabled on each call, before the only call that needs it.
    EnableSystemTimePrivilege();
    if (!::SetSystemTime(&st)) return Win32::LastError();
    return ERROR_SUCCESS;
  }

  // Milliseconds since boot in 32 bits, so the value wraps after about 49.7 days.
  uint32_t TickCount() override { return ::GetTickCount(); }
};

}  // namespace

std::unique_ptr<Clock> CreateWin32Clock() { return std::make_unique<Win32Clock>(); }

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this name, so its presence is the whole test.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace Kestrane::Platform
