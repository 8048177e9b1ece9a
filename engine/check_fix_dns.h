// The name-resolution handler ("dns"): every address a bank host name
// resolves to must be one the bank publishes. There is no repair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check_fix.h"

namespace Kestrane::Assistant {

// Whether the browser goes through a named proxy or a proxy script (the
// connection flags' mask 6); false when the settings cannot be read.
bool IsProxyConfigured();

// The "ip" attribute's addresses: every piece between two "|" counts, even
// an empty one; the piece after the last "|" only when it is not empty.
std::vector<std::string> SplitAllowedList(std::string_view text);

class CheckFixDns final : public ICheckFix {
 public:
  // -1 behind a proxy (names are not resolved here then); -2 when nothing
  // resolves or an address is not allowed; else 2.
  int32_t CheckEntry(ConfigEntry& entry) override;
  int32_t FixEntry(ConfigEntry& entry) override { return kCheckCannot; }
};

}  // namespace Kestrane::Assistant
