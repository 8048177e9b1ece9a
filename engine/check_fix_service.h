// The "service" handler: a service of the platform must be running; the
// repair starts it and waits for it as the platform's own tools do.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"
#include "platform/services.h"

namespace Kestrane::Assistant {

// Starts a stopped (or stopping) service and waits until it runs: 0 running,
// 1 nothing to do (it was neither stopped nor stopping), HRESULT_FROM_WIN32
// of ERROR_TIMEOUT when a stop stalls beyond the service's wait hint, the
// start's error as an HRESULT, E_FAIL when it did not come up. Waits a tenth
// of the wait hint between queries, 1 to 10 seconds.
int32_t StartServiceAndWait(Platform::Service& service);

class CheckFixService final : public ICheckFix {
 public:
  int32_t CheckEntry(ConfigEntry& entry) override;
  int32_t FixEntry(ConfigEntry& entry) override;
};

}  // namespace Kestrane::Assistant
