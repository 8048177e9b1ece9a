// The home-page lock handler ("iehomepage"): the browser's home page must not
// be locked by the user's policy; the repair lifts the lock. Its groups carry
// no entries: the whole work is in the run's first step.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"

namespace Kestrane::Assistant {

class CheckFixIEHomepage final : public ICheckFix {
 public:
  // -2 while the home page is locked by policy, else 2.
  int32_t BeginCheck() override;
  int32_t CheckEntry(ConfigEntry& entry) override { return kCheckCannot; }
  // Removes the lock: 2, or -2 when it cannot be removed.
  int32_t BeginFix() override;
  int32_t FixEntry(ConfigEntry& entry) override { return kCheckCannot; }
};

}  // namespace Kestrane::Assistant
