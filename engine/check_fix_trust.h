// Trusted sites and zone levels: the "trust" handler and the zone operations
// the level check uses, all through the platform's zone objects. Callers run
// on a thread that initialised COM.
#pragma once

#include <cstdint>

#include "engine/check_fix.h"
#include "platform/types.h"

namespace Kestrane::Assistant {

// The zone a URL or site pattern maps to, or -1. Removes the machine-wide
// site lists first, so that only the user's own mappings count.
int32_t GetUrlZone(Platform::WStringView url);

// Adds (or with `remove` deletes) a site pattern's mapping to `zone` for the
// current user. A pattern mapped to another zone is taken out of it first;
// a zone requiring https takes a non-https pattern with that rule lifted for
// the one call.
bool AddZoneMapping(Platform::WStringView url, uint32_t zone, bool remove);

// Level indexes 0..5: custom, low, medium-low, medium, medium-high, high.
// Zones outside 0..4 mean the Internet zone (3). A level that is none of the
// six leaves its output as it was. E_POINTER when both outputs are null.
int32_t GetZoneLevels(int32_t zone, int32_t* current, int32_t* recommended);
// Sets the zone's current level (an index outside 0..5 keeps the level it
// has) and resets the zone's policies to that level's; the HRESULT of the
// last call made.
int32_t SetZoneLevel(int32_t zone, int32_t index);

// An entry's text is a site pattern that must map to Trusted sites.
class CheckFixTrust final : public ICheckFix {
 public:
  int32_t CheckEntry(ConfigEntry& entry) override;
  int32_t FixEntry(ConfigEntry& entry) override;
};

}  // namespace Kestrane::Assistant
