// The two notices of the cache-cleaning categories: "ssl 缓存清理成功" and
// "IE  缓存清理成功", information boxes under the program title. Each kind is
// shown only when none of its kind is open: while a notice is up its thread
// serves other bridge calls, and a repeated request must not stack a second
// box on the first.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrane::Assistant {

// How many notices of each kind are open (0 or 1).
extern std::atomic<int32_t> SslCacheNoticeGuard;
extern std::atomic<int32_t> IeCacheNoticeGuard;

// Shows the notice and returns when it is closed; false, at once, when a
// notice of the same kind is already open.
bool ShowSslCacheNotice();
bool ShowIeCacheNotice();

}  // namespace Kestrane::Assistant
