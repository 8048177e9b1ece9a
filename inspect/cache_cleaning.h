// Cleaning the current user's browser state: the SSL session cache, and the
// browser's history, temporary files and cookies. Every failure inside is
// silent; a step that cannot be done ends and the next one goes on.
#pragma once

#include <cstdint>

namespace Kestrane::System {

// Parts of ClearIeCache.
enum CachePart : int32_t {
  kCacheHistory = 1,
  kCacheTemporaryFiles = 2,
  kCacheCookies = 4,
};

// The first size of the entry buffer; a bigger entry is read again into a
// buffer of the size it needs.
inline constexpr uint32_t kCacheEntryBufferSize = 2048;

// Empties Schannel's SSL session cache for the server `target` (all when
// null) and, when that was done, ends the browser session and tells the
// other programs the SSL state changed. False when the system's Schannel
// lacks the function or it failed.
bool ClearSslState(const char16_t* target);

// The entries ClearIeCache deletes: sparse, edited and sticky ones always,
// normal ones with the temporary files, cookies with the cookies.
uint32_t CacheEntryFilter(int32_t parts);

// Clears the history (kCacheHistory), then, with temporary files or cookies,
// every cache group with its entries and every entry of the filter above.
// Always 0.
int32_t ClearIeCache(int32_t parts);

}  // namespace Kestrane::System
