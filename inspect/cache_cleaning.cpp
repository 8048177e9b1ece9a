#include "inspect/cache_cleaning.h"

#include <memory>
#include <vector>

#include "platform/com.h"
#include "platform/inet_cache.h"
#include "platform/platform.h"

namespace Kestrane::System {

using namespace Platform;

namespace {

// The header slot whose count tells other programs the SSL state changed.
constexpr uint32_t kSslStateHeaderSlot = 14;

// An entry buffer, aligned as the record it receives.
class EntryBuffer {
 public:
  EntryBuffer() { Grow(kCacheEntryBufferSize); }
  // Never shrinks: a later smaller entry fits what an earlier one needed.
  void Grow(uint32_t bytes) {
    if (bytes > capacity_) {
      words_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
      capacity_ = bytes;
    }
  }
  void* data() { return words_.data(); }
  // The size to pass in: the whole buffer every time, never what the last
  // call wrote.
  uint32_t capacity() const { return capacity_; }
  const INTERNET_CACHE_ENTRY_INFOW& info() const {
    return *reinterpret_cast<const INTERNET_CACHE_ENTRY_INFOW*>(words_.data());
  }

 private:
  std::vector<uint64_t> words_;
  uint32_t capacity_ = 0;
};

void DeleteGroups(InetCache& cache) {
  GROUPID group = 0;
  std::unique_ptr<UrlCacheGroupFind> find;
  if (cache.FindFirstGroup(&group, &find) != ERROR_SUCCESS) return;
  do {
    cache.DeleteGroup(group, CACHEGROUP_FLAG_FLUSHURL_ONDELETE);
  } while (find->Next(&group) == ERROR_SUCCESS);
}

// A retry that fails again leaves the buffer without an entry (it was just
// replaced by a bigger one): nothing is deleted for it, and the walk asks
// again. This many failed retries in a row end the walk, so an entry that
// keeps growing under us cannot hold it forever.
constexpr int kFailedRetriesAllowed = 2;

void DeleteEntries(InetCache& cache, uint32_t filter) {
  EntryBuffer buffer;
  uint32_t size = buffer.capacity();
  std::unique_ptr<UrlCacheEntryFind> find;
  int32_t e = cache.FindFirstEntry(filter, 0, buffer.data(), &size, &find);
  if (e == ERROR_INSUFFICIENT_BUFFER) {
    buffer.Grow(size);
    size = buffer.capacity();
    e = cache.FindFirstEntry(filter, 0, buffer.data(), &size, &find);
  }
  if (e != ERROR_SUCCESS || !find) return;
  bool haveEntry = true;
  int failedRetries = 0;
  for (;;) {
    // An entry in use cannot go; the platform keeps it and we go on.
    if (haveEntry && buffer.info().sourceUrlName) cache.DeleteEntry(buffer.info().sourceUrlName);
    size = buffer.capacity();
    e = find->Next(buffer.data(), &size);
    if (e == ERROR_INSUFFICIENT_BUFFER) {
      buffer.Grow(size);
      size = buffer.capacity();
      e = find->Next(buffer.data(), &size);
      haveEntry = e == ERROR_SUCCESS;
      if (!haveEntry && ++failedRetries > kFailedRetriesAllowed) break;
      if (haveEntry) failedRetries = 0;
      continue;
    }
    if (e != ERROR_SUCCESS) break;
    haveEntry = true;
    failedRetries = 0;
  }
}

}  // namespace

bool ClearSslState(const char16_t* target) {
  InetCache& cache = Platform::Platform::Current().inetCache();
  std::unique_ptr<SchannelLibrary> schannel;
  if (cache.LoadSchannel(&schannel) != ERROR_SUCCESS || !schannel) return false;
  bool result = false;
  if (schannel->HasSslEmptyCache() && schannel->SslEmptyCache(target, 0) != 0) {
    cache.SetOption(INTERNET_OPTION_END_BROWSER_SESSION);
    uint32_t scratch = 0;
    cache.IncrementUrlCacheHeaderData(kSslStateHeaderSlot, &scratch);
    result = true;
  }
  return result;  // the library is freed with `schannel`
}

uint32_t CacheEntryFilter(int32_t parts) {
  uint32_t filter = SPARSE_CACHE_ENTRY | EDITED_CACHE_ENTRY | STICKY_CACHE_ENTRY;
  if (parts & kCacheTemporaryFiles) filter |= NORMAL_CACHE_ENTRY;
  if (parts & kCacheCookies) filter |= COOKIE_CACHE_ENTRY;
  return filter;
}

int32_t ClearIeCache(int32_t parts) {
  InetCache& cache = Platform::Platform::Current().inetCache();
  if (parts & kCacheHistory) {
    // CLSID_CUrlHistory, IUrlHistoryStg2; the outcome is not reported.
    std::unique_ptr<UrlHistoryStg> history;
    if (cache.CreateUrlHistory(&history) == S_OK && history) history->ClearHistory();
  }
  if (!(parts & (kCacheTemporaryFiles | kCacheCookies))) return 0;
  DeleteGroups(cache);
  DeleteEntries(cache, CacheEntryFilter(parts));
  return 0;
}

}  // namespace Kestrane::System
