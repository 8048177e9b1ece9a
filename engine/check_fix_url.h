// The reachability handler ("url"): each configured address must accept a
// connection. There is no repair.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"

namespace Kestrane::Assistant {

class CheckFixUrl final : public ICheckFix {
 public:
  // 2 when a connection to the URL's host and port can be made, else -2.
  int32_t CheckEntry(ConfigEntry& entry) override;
  int32_t FixEntry(ConfigEntry& entry) override { return kCheckCannot; }
};

}  // namespace Kestrane::Assistant
