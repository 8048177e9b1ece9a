// InetCache facility: the current user's browser state as the program cleans
// it: the URL cache (typed entries and cache groups, enumerated into a
// caller's buffer), the URL history object, the Schannel library's SSL
// session cache and the end of the browser session. Calls answer Win32 error
// numbers, except the COM object's (HRESULTs) and Schannel's export (a BOOL).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace Kestrane::Platform {

// Entry types (CacheEntryType), also the bits of an enumeration's filter:
// an entry is enumerated when it has any bit of the filter.
enum : uint32_t {
  NORMAL_CACHE_ENTRY = 0x00000001,
  STICKY_CACHE_ENTRY = 0x00000004,
  EDITED_CACHE_ENTRY = 0x00000008,
  TRACK_OFFLINE_CACHE_ENTRY = 0x00000010,
  TRACK_ONLINE_CACHE_ENTRY = 0x00000020,
  SPARSE_CACHE_ENTRY = 0x00010000,
  COOKIE_CACHE_ENTRY = 0x00100000,
  URLHISTORY_CACHE_ENTRY = 0x00200000,
};

// DeleteUrlCacheGroup: the group's entries go with it (those that belong to
// no other group).
constexpr uint32_t CACHEGROUP_FLAG_FLUSHURL_ONDELETE = 2;
// InternetSetOptionW without a handle: session cookies and the session's
// authentication end, as when the last browser window closes.
constexpr uint32_t INTERNET_OPTION_END_BROWSER_SESSION = 42;
constexpr int32_t ERROR_INTERNET_INVALID_OPTION = 12009;
// The URL cache's header slots that IncrementUrlCacheHeaderData counts in.
constexpr uint32_t kUrlCacheHeaderSlots = 32;

using GROUPID = int64_t;

// INTERNET_CACHE_ENTRY_INFOW: the record at the start of the caller's
// buffer, its texts after it in the same buffer (the pointers point there).
// Times are FILETIMEs; 0 is none (a session cookie has no expiry).
struct INTERNET_CACHE_ENTRY_INFOW {
  uint32_t structSize;
  char16_t* sourceUrlName;
  char16_t* localFileName;  // null for entries without a file (cookies, history)
  uint32_t cacheEntryType;
  uint32_t useCount;
  uint32_t hitRate;
  uint32_t sizeLow;
  uint32_t sizeHigh;
  uint64_t lastModifiedTime;
  uint64_t expireTime;
  uint64_t lastAccessTime;
  uint64_t lastSyncTime;
  char16_t* headerInfo;     // the response headers kept with the entry
  uint32_t headerInfoSize;  // in bytes
  char16_t* fileExtension;
  uint32_t exemptDelta;
};

// An open entry enumeration; destroying it is FindCloseUrlCache.
class UrlCacheEntryFind {
 public:
  virtual ~UrlCacheEntryFind() = default;
  // FindNextUrlCacheEntryExW. `*size` is the buffer's size in bytes on the
  // way in, the bytes written on the way out. A buffer too small answers
  // ERROR_INSUFFICIENT_BUFFER with the size needed in `*size`, and the same
  // entry comes again on the next call; the end is ERROR_NO_MORE_ITEMS.
  // Entries deleted meanwhile are not answered; the buffer must be aligned
  // as the record.
  virtual int32_t Next(void* buffer, uint32_t* size) = 0;
};

// An open group enumeration; destroying it closes it.
class UrlCacheGroupFind {
 public:
  virtual ~UrlCacheGroupFind() = default;
  // FindNextUrlCacheGroup: ERROR_NO_MORE_ITEMS at the end.
  virtual int32_t Next(GROUPID* group) = 0;
};

// The URL history object (IUrlHistoryStg2).
class UrlHistoryStg {
 public:
  virtual ~UrlHistoryStg() = default;
  // ClearHistory: every visited address of the user; an HRESULT.
  virtual int32_t ClearHistory() = 0;
};

// Schannel.dll, loaded; destroying it is FreeLibrary.
class SchannelLibrary {
 public:
  virtual ~SchannelLibrary() = default;
  // GetProcAddress(“SslEmptyCacheW”) found something: systems before
  // Windows XP lack the export.
  virtual bool HasSslEmptyCache() = 0;
  // SslEmptyCacheW(target, flags): the SSL sessions kept for the server
  // `target` (any case), all of them when null. Nonzero when done; 0 (with
  // nothing changed) when the library has no such export.
  virtual int32_t SslEmptyCache(const char16_t* target, uint32_t flags) = 0;
};

class InetCache {
 public:
  virtual ~InetCache() = default;

  // FindFirstUrlCacheEntryExW without a pattern, flags 0: the first entry
  // with any bit of `filter` (of `group`'s entries when not 0) into the
  // buffer, as UrlCacheEntryFind::Next does. No such entry:
  // ERROR_NO_MORE_ITEMS; a buffer too small: ERROR_INSUFFICIENT_BUFFER and
  // the size needed. Only success gives an enumeration.
  virtual int32_t FindFirstEntry(uint32_t filter, GROUPID group, void* buffer, uint32_t* size,
                                 std::unique_ptr<UrlCacheEntryFind>* out) = 0;
  // DeleteUrlCacheEntryW: ERROR_FILE_NOT_FOUND for an address not kept,
  // ERROR_ACCESS_DENIED for an entry in use (it stays).
  virtual int32_t DeleteEntry(WStringView sourceUrl) = 0;

  // FindFirstUrlCacheGroup(no flags, every group): the first group's id.
  // No group: ERROR_NO_MORE_ITEMS and no enumeration.
  virtual int32_t FindFirstGroup(GROUPID* group, std::unique_ptr<UrlCacheGroupFind>* out) = 0;
  // DeleteUrlCacheGroup: ERROR_FILE_NOT_FOUND for an unknown group. Without
  // CACHEGROUP_FLAG_FLUSHURL_ONDELETE its entries stay, in no group.
  virtual int32_t DeleteGroup(GROUPID group, uint32_t flags) = 0;

  // CoCreateInstance of the URL history object (every class context), an
  // HRESULT: CO_E_NOTINITIALIZED on a thread that did not initialise COM.
  virtual int32_t CreateUrlHistory(std::unique_ptr<UrlHistoryStg>* out) = 0;

  // InternetSetOptionW without a handle or buffer. Only
  // INTERNET_OPTION_END_BROWSER_SESSION is taken (the session cookies go);
  // another option answers ERROR_INTERNET_INVALID_OPTION.
  virtual int32_t SetOption(uint32_t option) = 0;
  // IncrementUrlCacheHeaderData of wininet: raises the header slot `index`
  // by one and gives its new value; other programs learn from it that the
  // SSL state changed. ERROR_INVALID_PARAMETER beyond the slots.
  virtual int32_t IncrementUrlCacheHeaderData(uint32_t index, uint32_t* data) = 0;

  // LoadLibraryW("Schannel.dll"): ERROR_MOD_NOT_FOUND when the system has
  // none.
  virtual int32_t LoadSchannel(std::unique_ptr<SchannelLibrary>* out) = 0;
};

}  // namespace Kestrane::Platform
