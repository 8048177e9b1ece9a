#include "engine/check_fix_service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/check_fix_cfca.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/zones.h"

namespace Kestrane::Assistant {

namespace {

using namespace Platform;

// The service of the entry, opened as the repair needs it; null when the
// manager or the service does not open.
std::unique_ptr<Service> OpenEntryService(const ConfigEntry& entry) {
  std::unique_ptr<ServiceManager> manager;
  if (Platform::Platform::Current().services().OpenManager(SC_MANAGER_ALL_ACCESS, &manager) !=
      ERROR_SUCCESS)
    return nullptr;
  std::unique_ptr<Service> service;
  if (manager->OpenService(Utf8ToWide(entry.text), SERVICE_ALL_ACCESS, &service) != ERROR_SUCCESS)
    return nullptr;
  return service;
}

// A tenth of the hint, but never busier than once a second nor idler than
// every ten seconds.
void SleepForHint(uint32_t waitHint) {
  uint32_t ms = std::clamp<uint32_t>(waitHint / 10, 1000, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int32_t StartServiceAndWait(Service& service) {
  Clock& clock = Platform::Platform::Current().clock();
  SERVICE_STATUS_PROCESS status{};
  if (int32_t e = service.QueryStatus(&status)) return Platform::HResultFromWin32(e);
  if (status.currentState != SERVICE_STOPPED && status.currentState != SERVICE_STOP_PENDING)
    return 1;

  // A stop under way must end before the start; it may stall.
  uint32_t start = clock.TickCount();
  uint32_t oldCheckPoint = status.checkPoint;
  while (status.currentState == SERVICE_STOP_PENDING) {
    SleepForHint(status.waitHint);
    if (int32_t e = service.QueryStatus(&status)) return Platform::HResultFromWin32(e);
    // A service that has stopped reports check point and hint 0: that is the
    // end of the stop, not a stall.
    if (status.currentState != SERVICE_STOP_PENDING) break;
    if (status.checkPoint > oldCheckPoint) {
      start = clock.TickCount();
      oldCheckPoint = status.checkPoint;
    } else if (clock.TickCount() - start > status.waitHint) {
      return Platform::HResultFromWin32(ERROR_TIMEOUT);
    }
  }

  if (int32_t e = service.Start()) return Platform::HResultFromWin32(e);

  if (int32_t e = service.QueryStatus(&status)) return Platform::HResultFromWin32(e);
  start = clock.TickCount();
  oldCheckPoint = status.checkPoint;
  while (status.currentState == SERVICE_START_PENDING) {
    SleepForHint(status.waitHint);
    if (int32_t e = service.QueryStatus(&status)) return Platform::HResultFromWin32(e);
    if (status.checkPoint > oldCheckPoint) {
      start = clock.TickCount();
      oldCheckPoint = status.checkPoint;
    } else if (clock.TickCount() - start > status.waitHint) {
      // No progress within the hint: what the state is now decides.
      break;
    }
  }
  return status.currentState == SERVICE_RUNNING ? 0 : kHresultFail;
}

int32_t CheckFixService::CheckEntry(ConfigEntry& entry) {
  std::unique_ptr<Service> service = OpenEntryService(entry);
  if (!service) return kCheckFailed;
  SERVICE_STATUS_PROCESS status{};
  if (service->QueryStatus(&status) != ERROR_SUCCESS) return kCheckFailed;
  return status.currentState == SERVICE_RUNNING ? kCheckOk : kCheckFailed;
}

int32_t CheckFixService::FixEntry(ConfigEntry& entry) {
  std::unique_ptr<Service> service = OpenEntryService(entry);
  if (!service) return kCheckFailed;
  return StartServiceAndWait(*service) >= 0 ? kCheckOk : kCheckFailed;
}

}  // namespace Kestrane::Assistant
