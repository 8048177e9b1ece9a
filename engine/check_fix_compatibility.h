// The compatibility-view handler ("compatibility"): each configured site must
// be on the browser's compatibility-view list, unless all sites are shown in
// compatibility view; the repair adds the site to the user's list.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"
#include "platform/types.h"

namespace Kestrane::Assistant {

// Whether a list entry begins the site (ignoring case): the user's list, or
// the machine's when the user has none. A list that cannot be read holds
// nothing.
bool IsOnCompatList(Platform::WStringView site);
// Appends the site to the user's list, starting a list when there is none. A
// list that exists but cannot be read (another type, too long, too short for
// its header) is never overwritten: false.
bool AddToCompatList(Platform::WStringView site);

class CheckFixCompatibilityView final : public ICheckFix {
 public:
  // Reads the all-sites switch (user, then machine); always 2.
  int32_t BeginCheck() override;
  int32_t CheckEntry(ConfigEntry& entry) override;
  int32_t FixEntry(ConfigEntry& entry) override;

 private:
  // Kept from the check for the repair that follows it on this object.
  bool allSites_ = false;
};

}  // namespace Kestrane::Assistant
