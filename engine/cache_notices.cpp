#include "engine/cache_notices.h"

#include "app/strings.h"

namespace Kestrane::Assistant {

std::atomic<int32_t> SslCacheNoticeGuard{0};
std::atomic<int32_t> IeCacheNoticeGuard{0};

namespace {

enum : int { IDS_IE_CACHE_CLEANED = 112, IDS_SSL_CACHE_CLEANED = 114 };

bool ShowGuarded(std::atomic<int32_t>& guard, int text) {
  // Taken in one step: two threads asking at once must not both see 0.
  int32_t closed = 0;
  if (!guard.compare_exchange_strong(closed, 1)) return false;
  ShowMessage(MessageKind::Information, text, IDS_TITLE);
  guard.store(0);
  return true;
}

}  // namespace

bool ShowSslCacheNotice() { return ShowGuarded(SslCacheNoticeGuard, IDS_SSL_CACHE_CLEANED); }

bool ShowIeCacheNotice() { return ShowGuarded(IeCacheNoticeGuard, IDS_IE_CACHE_CLEANED); }

}  // namespace Kestrane::Assistant
