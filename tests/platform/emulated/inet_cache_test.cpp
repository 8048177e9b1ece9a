// InetCache facility of the emulated PC: typed entries and groups enumerated
// into a caller's buffer, the URL history object, Schannel's SSL sessions
// with and without its export, the end of the browser session.
#include "platform/inet_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// Every staging helper and every ReadInetCacheState call uses this host file. The machine's
// InetCache reads and writes the same store.
std::string StateFile(const TestMachine& m) { return m.machine()->statePath("inetcache.db"); }

// Defaults to a plain NORMAL_CACHE_ENTRY that belongs to no group.
UrlCacheRecord Entry(WString url, uint32_t type = NORMAL_CACHE_ENTRY,
                     std::vector<GROUPID> groups = {}) {
  UrlCacheRecord r;
  r.sourceUrl = std::move(url);
  r.type = type;
  r.groups = std::move(groups);
  return r;
}

void Stage(const TestMachine& m, const UrlCacheRecord& r) {
  // ASSERT_EQ inside a void helper returns only from the helper, so the calling test goes on after
  // a staging failure.
  ASSERT_EQ(StageUrlCacheEntry(StateFile(m), r), 0) << WideToUtf8(r.sourceUrl);
}

GROUPID Group(const TestMachine& m) {
  // Starts at 0, so a failed staging returns group 0 along with the recorded failure.
  GROUPID g = 0;
  EXPECT_EQ(StageUrlCacheGroup(StateFile(m), &g), 0);
  return g;
}

// A buffer aligned as the record, of `bytes` bytes.
struct Buffer {
  // Rounds the byte count up to whole 8-byte words and adds one more; for example, 64 bytes gives
  // 9 words. The uint64_t storage aligns the record, while size keeps the count offered to the
  // cache.
  explicit Buffer(uint32_t bytes) : words((bytes + 7) / 8 + 1), size(bytes) {}
  void* data() { return words.data(); }
  const INTERNET_CACHE_ENTRY_INFOW& info() const {
    return *reinterpret_cast<const INTERNET_CACHE_ENTRY_INFOW*>(words.data());
  }
  // True only for addresses inside the first size bytes, so strings the record points to must lie
  // within the part of the buffer offered.
  bool Holds(const void* p) const {
    auto* b = reinterpret_cast<const char*>(words.data());
    auto* c = static_cast<const char*>(p);
    return c >= b && c < b + size;
  }
  std::vector<uint64_t> words;
  uint32_t size;
};

// Every address an enumeration with `filter` answers, growing the buffer as
// asked.
std::multiset<WString> Enumerate(InetCache& cache, uint32_t filter, GROUPID group = 0) {
  // Starts with 64 bytes and grows once to whatever size the cache asks for. Each step resets size
  // to the buffer's size because the call overwrites it, and the guard stops an endless walk after
  // 1000 entries.
  std::multiset<WString> out;
  Buffer buf(64);
  uint32_t size = buf.size;
  std::unique_ptr<UrlCacheEntryFind> find;
  int32_t e = cache.FindFirstEntry(filter, group, buf.data(), &size, &find);
  if (e == ERROR_INSUFFICIENT_BUFFER) {
    buf = Buffer(size);
    e = cache.FindFirstEntry(filter, group, buf.data(), &size, &find);
  }
  // No items at the first call means an empty result, not a failure.
  if (e == ERROR_NO_MORE_ITEMS) return out;
  EXPECT_EQ(e, 0);
  if (e) return out;
  for (int guard = 0; guard < 1000; ++guard) {
    out.insert(buf.info().sourceUrlName);
    size = buf.size;
    e = find->Next(buf.data(), &size);
    if (e == ERROR_INSUFFICIENT_BUFFER) {
      buf = Buffer(size);
      e = find->Next(buf.data(), &size);
    }
    if (e == ERROR_NO_MORE_ITEMS) return out;
    EXPECT_EQ(e, 0);
    if (e) return out;
  }
  ADD_FAILURE() << "the enumeration does not end";
  return out;
}

// Reads the stored file directly, so the result does not depend on anything the InetCache object
// holds.
std::set<WString> Kept(const TestMachine& m) {
  InetCacheState s;
  EXPECT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
  std::set<WString> out;
  for (const auto& e : s.entries) out.insert(e.sourceUrl);
  return out;
}

TEST(InetCache, AMachineWithoutTheStoreReadsAsEmptyAndLookingDoesNotMakeIt) {
  TestMachine m;
  InetCache& cache = m.platform().inetCache();
  Buffer buf(2048);
  uint32_t size = buf.size;
  std::unique_ptr<UrlCacheEntryFind> find;
  // With no store file, the walks answer no more items and leave their find handles null, and the
  // deletes answer not found.
  EXPECT_EQ(cache.FindFirstEntry(0xFFFFFFFF, 0, buf.data(), &size, &find), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(find);
  GROUPID g = 0;
  std::unique_ptr<UrlCacheGroupFind> groups;
  EXPECT_EQ(cache.FindFirstGroup(&g, &groups), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(groups);
  EXPECT_EQ(cache.DeleteEntry(u"http://bank.example/"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cache.DeleteGroup(1, CACHEGROUP_FLAG_FLUSHURL_ONDELETE), ERROR_FILE_NOT_FOUND);
  std::unique_ptr<SchannelLibrary> schannel;
  ASSERT_EQ(cache.LoadSchannel(&schannel), 0);
  EXPECT_TRUE(schannel->HasSslEmptyCache());
  // SslEmptyCache answers nonzero when it runs, and here nothing has to be cleared.
  EXPECT_NE(schannel->SslEmptyCache(nullptr, 0), 0);
  // None of the calls above created the store file.
  EXPECT_FALSE(std::filesystem::exists(StateFile(m)));
}

TEST(InetCache, ABufferTooSmallAnswersTheSizeNeededAndTheSameEntryComesAgain) {
  TestMachine m;
  UrlCacheRecord big = Entry(u"https://bank.example/" + WString(1200, u'a'));
  big.localFile = u"C:\\Users\\User\\AppData\\Local\\Temp\\logo[1].png";
  big.headerInfo = u"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
  big.size = 5120;
  Stage(m, Entry(u"https://bank.example/small"));
  Stage(m, big);
  InetCache& cache = m.platform().inetCache();

  // No buffer at all, then one byte short: the size needed, no enumeration.
  uint32_t size = 0;
  std::unique_ptr<UrlCacheEntryFind> find;
  ASSERT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, nullptr, &size, &find),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(find);
  const uint32_t first = size;
  EXPECT_GT(first, sizeof(INTERNET_CACHE_ENTRY_INFOW));
  // A buffer one byte short fails the same way and asks for the same size again.
  Buffer buf(first - 1);
  size = buf.size;
  ASSERT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, buf.data(), &size, &find),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, first);
  buf = Buffer(first);
  size = buf.size;
  ASSERT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, buf.data(), &size, &find), 0);
  ASSERT_TRUE(find);
  EXPECT_EQ(size, first);
  const WString firstUrl = buf.info().sourceUrlName;

  // The second entry is the other one; too small a buffer does not move on.
  size = buf.size;
  int32_t e = find->Next(buf.data(), &size);
  // The order of entries is not fixed, so both orders are handled. When the big entry comes
  // second, the failed Next does not move on, and the retry with the larger buffer returns that
  // same big entry.
  const bool bigSecond = firstUrl == u"https://bank.example/small";
  if (bigSecond) {
    ASSERT_EQ(e, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(size, 2048u);
    buf = Buffer(size);
    size = buf.size;
    ASSERT_EQ(find->Next(buf.data(), &size), 0);
  } else {
    ASSERT_EQ(e, 0);
  }
  const INTERNET_CACHE_ENTRY_INFOW& info = buf.info();
  const WString second = info.sourceUrlName;
  EXPECT_NE(second, firstUrl);
  size = buf.size;
  EXPECT_EQ(find->Next(buf.data(), &size), ERROR_NO_MORE_ITEMS);
  // Calling Next again past the end keeps answering no more items.
  EXPECT_EQ(find->Next(buf.data(), &size), ERROR_NO_MORE_ITEMS);

  // The big entry's record as the platform fills it.
  Buffer whole(8192);
  size = whole.size;
  std::unique_ptr<UrlCacheEntryFind> again;
  ASSERT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, whole.data(), &size, &again), 0);
  if (WString(whole.info().sourceUrlName) != big.sourceUrl) {
    size = whole.size;
    ASSERT_EQ(again->Next(whole.data(), &size), 0);
  }
  const INTERNET_CACHE_ENTRY_INFOW& r = whole.info();
  EXPECT_EQ(r.structSize, sizeof(INTERNET_CACHE_ENTRY_INFOW));
  EXPECT_EQ(WString(r.sourceUrlName), big.sourceUrl);
  EXPECT_EQ(WString(r.localFileName), big.localFile);
  // The extension comes from the local file name, so "logo[1].png" gives "png".
  EXPECT_EQ(WString(r.fileExtension), u"png");
  EXPECT_EQ(WString(r.headerInfo), big.headerInfo);
  // headerInfoSize equals the header's length in char16_t units.
  EXPECT_EQ(r.headerInfoSize, big.headerInfo.size());
  EXPECT_EQ(r.sizeLow, 5120u);
  EXPECT_EQ(r.cacheEntryType, NORMAL_CACHE_ENTRY);
  for (const void* p :
       {static_cast<const void*>(r.sourceUrlName), static_cast<const void*>(r.localFileName),
        static_cast<const void*>(r.headerInfo)})
    EXPECT_TRUE(whole.Holds(p));
  // The size reported is the bytes the record used, more than 2048 here and never beyond the
  // buffer offered.
  EXPECT_GT(size, 2048u);
  EXPECT_LE(size, whole.size);
}

TEST(InetCache, AnEntryRewrittenDuringAWalkKeepsItsPlaceAndItsNewSizeIsAsked) {
  TestMachine m;
  Stage(m, Entry(u"http://r.example/one", STICKY_CACHE_ENTRY));
  Stage(m, Entry(u"http://r.example/two", STICKY_CACHE_ENTRY));
  InetCache& cache = m.platform().inetCache();
  Buffer buf(4096);
  uint32_t size = buf.size;
  std::unique_ptr<UrlCacheEntryFind> find;
  ASSERT_EQ(cache.FindFirstEntry(STICKY_CACHE_ENTRY, 0, buf.data(), &size, &find), 0);
  const WString first = buf.info().sourceUrlName;
  const WString second =
      first == u"http://r.example/one" ? u"http://r.example/two" : u"http://r.example/one";
  // Both rewritten: the one met already is not met again; the other is asked
  // for at its new size.
  UrlCacheRecord grown = Entry(first, STICKY_CACHE_ENTRY);
  // The entry already returned is staged again unchanged. The other one grows a 3000-character
  // header, which takes more than 6000 bytes.
  ASSERT_EQ(StageUrlCacheEntry(StateFile(m), grown), 0);
  grown = Entry(second, STICKY_CACHE_ENTRY);
  grown.headerInfo = WString(3000, u'x');
  ASSERT_EQ(StageUrlCacheEntry(StateFile(m), grown), 0);
  size = buf.size;
  // Next asks for the entry's new size, not the size it had when the walk began, and the entry
  // already met does not come back.
  ASSERT_EQ(find->Next(buf.data(), &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 6000u);
  Buffer bigger(size);
  size = bigger.size;
  ASSERT_EQ(find->Next(bigger.data(), &size), 0);
  EXPECT_EQ(WString(bigger.info().sourceUrlName), second);
  EXPECT_EQ(find->Next(bigger.data(), &size), ERROR_NO_MORE_ITEMS);
}

TEST(InetCache, AnEntryIsEnumeratedWhenItHasAnyBitOfTheFilter) {
  TestMachine m;
  Stage(m, Entry(u"http://a.example/page", NORMAL_CACHE_ENTRY));
  Stage(m, Entry(u"http://a.example/kept", NORMAL_CACHE_ENTRY | STICKY_CACHE_ENTRY));
  Stage(m, Entry(u"http://a.example/edited", NORMAL_CACHE_ENTRY | EDITED_CACHE_ENTRY));
  Stage(m, Entry(u"http://a.example/part", SPARSE_CACHE_ENTRY));
  Stage(m, Entry(CookieCacheUrl(u"User", u"https://a.example/x?y"), COOKIE_CACHE_ENTRY));
  Stage(m, Entry(HistoryCacheUrl(u"User", u"https://a.example/"), URLHISTORY_CACHE_ENTRY));
  struct Case {
    uint32_t filter;
    std::multiset<WString> urls;
  };
  // An entry matches when its type shares any bit with the filter; for example, NORMAL|STICKY
  // matches the STICKY filter. No staged entry has TRACK_OFFLINE_CACHE_ENTRY, so that filter finds
  // none.
  const Case table[] = {
      {NORMAL_CACHE_ENTRY,
       {u"http://a.example/page", u"http://a.example/kept", u"http://a.example/edited"}},
      {STICKY_CACHE_ENTRY | EDITED_CACHE_ENTRY | SPARSE_CACHE_ENTRY,
       {u"http://a.example/kept", u"http://a.example/edited", u"http://a.example/part"}},
      {COOKIE_CACHE_ENTRY, {u"Cookie:user@a.example/x"}},
      {COOKIE_CACHE_ENTRY | SPARSE_CACHE_ENTRY | EDITED_CACHE_ENTRY | STICKY_CACHE_ENTRY,
       {u"http://a.example/kept", u"http://a.example/edited", u"http://a.example/part",
        u"Cookie:user@a.example/x"}},
      {URLHISTORY_CACHE_ENTRY, {u"Visited: user@https://a.example/"}},
      {TRACK_OFFLINE_CACHE_ENTRY, {}},
  };
  for (const auto& c : table) {
    // Tags any failure with the filter being checked.
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Enumerate(m.platform().inetCache(), c.filter), c.urls);
  }
}

TEST(InetCache, DeletingWhileEnumeratingVisitsEveryEntryOnceAndInUseEntriesStay) {
  TestMachine m;
  for (int i = 0; i < 20; ++i) Stage(m, Entry(u"http://b.example/" + W(std::to_string(i))));
  UrlCacheRecord held = Entry(u"http://b.example/held");
  held.inUse = true;
  Stage(m, held);
  InetCache& cache = m.platform().inetCache();
  // Another process of the machine deletes as this one walks.
  std::string error;
  // A second process on the same machine shares the store and deletes entries through its own
  // InetCache.
  auto other = CreateEmulatedPlatform(m.machine(), ProcessKind::Native, "tavrelctl", &error);
  ASSERT_TRUE(other) << error;

  Buffer buf(4096);
  uint32_t size = buf.size;
  std::unique_ptr<UrlCacheEntryFind> find;
  ASSERT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, buf.data(), &size, &find), 0);
  std::multiset<WString> seen;
  std::vector<int32_t> answers;
  for (int guard = 0; guard < 100; ++guard) {
    WString url = buf.info().sourceUrlName;
    seen.insert(url);
    answers.push_back(other->inetCache().DeleteEntry(url));
    size = buf.size;
    int32_t e = find->Next(buf.data(), &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, 0);
  }
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(std::set<WString>(seen.begin(), seen.end()).size(), 21u);
  // Only the in-use entry refuses deletion, with access denied. The other twenty answer 0, and
  // only the held entry remains.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), ERROR_ACCESS_DENIED), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 20);
  EXPECT_EQ(Kept(m), std::set<WString>{u"http://b.example/held"});
  EXPECT_EQ(cache.DeleteEntry(u"http://b.example/3"), ERROR_FILE_NOT_FOUND);
  // The cache's key keeps its letter case.
  EXPECT_EQ(cache.DeleteEntry(u"http://B.example/held"), ERROR_FILE_NOT_FOUND);
}

TEST(InetCache, GroupsAreEnumeratedAndDeletedWithOrWithoutTheirEntries) {
  TestMachine m;
  const GROUPID g1 = Group(m), g2 = Group(m), g3 = Group(m);
  // Each staged group gets its own id.
  EXPECT_NE(g1, g2);
  Stage(m, Entry(u"http://g.example/one", NORMAL_CACHE_ENTRY, {g1}));
  Stage(m, Entry(u"http://g.example/shared", NORMAL_CACHE_ENTRY, {g1, g2}));
  UrlCacheRecord held = Entry(u"http://g.example/held", NORMAL_CACHE_ENTRY, {g1});
  held.inUse = true;
  Stage(m, held);
  Stage(m, Entry(u"http://g.example/two", NORMAL_CACHE_ENTRY, {g2}));
  Stage(m, Entry(u"http://g.example/loose"));
  UrlCacheRecord unknown = Entry(u"http://g.example/x", NORMAL_CACHE_ENTRY, {g3 + 100});
  // Staging an entry into a group id that was never staged is refused with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(StageUrlCacheEntry(StateFile(m), unknown), ERROR_FILE_NOT_FOUND);
  InetCache& cache = m.platform().inetCache();

  // Passing a group limits the walk to that group's members.
  EXPECT_EQ(Enumerate(cache, NORMAL_CACHE_ENTRY, g1),
            (std::multiset<WString>{u"http://g.example/one", u"http://g.example/shared",
                                    u"http://g.example/held"}));

  // Walking the groups while deleting each one meets all three.
  GROUPID g = 0;
  std::unique_ptr<UrlCacheGroupFind> find;
  ASSERT_EQ(cache.FindFirstGroup(&g, &find), 0);
  std::set<GROUPID> met;
  for (int guard = 0; guard < 10; ++guard) {
    met.insert(g);
    // The first group goes with its entries, the others without.
    EXPECT_EQ(cache.DeleteGroup(g, g == g1 ? CACHEGROUP_FLAG_FLUSHURL_ONDELETE : 0), 0);
    // A nonzero answer from Next ends the loop. Deleting the group just met does not stop the walk
    // from reaching the rest.
    if (find->Next(&g)) break;
  }
  EXPECT_EQ(met, (std::set<GROUPID>{g1, g2, g3}));
  EXPECT_EQ(find->Next(&g), ERROR_NO_MORE_ITEMS);
  // "one" went with g1; "shared" was kept by g2 and "held" is in use; g2's
  // deletion without the flag left its entries.
  EXPECT_EQ(Kept(m), (std::set<WString>{u"http://g.example/shared", u"http://g.example/held",
                                        u"http://g.example/two", u"http://g.example/loose"}));
  EXPECT_EQ(cache.DeleteGroup(g1, 0), ERROR_FILE_NOT_FOUND);
  std::unique_ptr<UrlCacheGroupFind> none;
  EXPECT_EQ(cache.FindFirstGroup(&g, &none), ERROR_NO_MORE_ITEMS);
  InetCacheState s;
  ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
  // After the groups are deleted, no remaining entry still lists a group.
  for (const auto& e : s.entries) EXPECT_TRUE(e.groups.empty()) << WideToUtf8(e.sourceUrl);
}

TEST(InetCache, TheHistoryObjectNeedsComAndClearsOnlyHistory) {
  TestMachine m;
  Stage(m, Entry(HistoryCacheUrl(u"User", u"https://h.example/"), URLHISTORY_CACHE_ENTRY));
  Stage(m, Entry(HistoryCacheUrl(u"User", u"https://h.example/b"), URLHISTORY_CACHE_ENTRY));
  Stage(m, Entry(u"https://h.example/page"));
  Stage(m, Entry(CookieCacheUrl(u"User", u"https://h.example/"), COOKIE_CACHE_ENTRY));
  InetCache& cache = m.platform().inetCache();
  std::unique_ptr<UrlHistoryStg> history;
  // The test needs COM not yet initialized on this thread so that the first call can fail with
  // CO_E_NOTINITIALIZED.
  ASSERT_FALSE(ComInitialized());
  EXPECT_EQ(cache.CreateUrlHistory(&history), CO_E_NOTINITIALIZED);
  EXPECT_FALSE(history);
  ASSERT_EQ(ComInitialize(), S_OK);
  ASSERT_EQ(cache.CreateUrlHistory(&history), S_OK);
  EXPECT_EQ(history->ClearHistory(), S_OK);
  ComUninitialize();
  // ClearHistory removed only the two Visited entries, so the page and the cookie remain.
  EXPECT_EQ(Kept(m), (std::set<WString>{u"https://h.example/page", u"Cookie:user@h.example/"}));
}

TEST(InetCache, SchannelExportsSslEmptyCacheFromXpOnUnlessStagedOtherwise) {
  struct Case {
    const char* profile;
    SslEmptyCacheExport staged;
    bool exported;
  };
  // Profile uses the default for each profile's system, while Missing and Present override that
  // default either way.
  const Case table[] = {
      {"win10-x64", SslEmptyCacheExport::Profile, true},
      {"winxp-x86", SslEmptyCacheExport::Profile, true},
      {"win2000-x86", SslEmptyCacheExport::Profile, false},
      {"winnt4-x86", SslEmptyCacheExport::Profile, false},
      {"win10-x64", SslEmptyCacheExport::Missing, false},
      {"win2000-x86", SslEmptyCacheExport::Present, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.profile) + " staged " + std::to_string(static_cast<int>(c.staged)));
    TestMachine m(c.profile);
    // One of the two session names is staged in mixed case.
    ASSERT_EQ(StageSslSession(StateFile(m), u"Bank.Example"), 0);
    ASSERT_EQ(StageSslSession(StateFile(m), u"pay.example"), 0);
    ASSERT_EQ(StageSslEmptyCacheExport(StateFile(m), c.staged), 0);
    std::unique_ptr<SchannelLibrary> schannel;
    ASSERT_EQ(m.platform().inetCache().LoadSchannel(&schannel), 0);
    EXPECT_EQ(schannel->HasSslEmptyCache(), c.exported);
    InetCacheState s;
    if (!c.exported) {
      // Without the export, the call answers 0 and both sessions remain.
      EXPECT_EQ(schannel->SslEmptyCache(nullptr, 0), 0);
      ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
      EXPECT_EQ(s.sslSessions.size(), 2u);
      continue;
    }
    // One server (any case), then all.
    EXPECT_NE(schannel->SslEmptyCache(u"BANK.example", 0), 0);
    ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
    EXPECT_EQ(s.sslSessions, std::vector<WString>{u"pay.example"});
    EXPECT_NE(schannel->SslEmptyCache(nullptr, 0), 0);
    ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
    EXPECT_TRUE(s.sslSessions.empty());
  }
}

TEST(InetCache, EndingTheBrowserSessionDropsSessionCookiesOnly) {
  TestMachine m;
  UrlCacheRecord session =
      Entry(CookieCacheUrl(u"User", u"https://s.example/"), COOKIE_CACHE_ENTRY);
  UrlCacheRecord lasting =
      Entry(CookieCacheUrl(u"User", u"https://l.example/"), COOKIE_CACHE_ENTRY);
  // Only this cookie has an expiry time set.
  lasting.expireTime = 134000000000000000ull;
  Stage(m, session);
  Stage(m, lasting);
  Stage(m, Entry(u"https://s.example/page"));
  InetCache& cache = m.platform().inetCache();
  EXPECT_EQ(cache.SetOption(41), ERROR_INTERNET_INVALID_OPTION);
  EXPECT_EQ(Kept(m).size(), 3u);
  // Ending the session drops only the cookie without an expiry time, keeping the lasting cookie
  // and the page entry.
  ASSERT_EQ(cache.SetOption(INTERNET_OPTION_END_BROWSER_SESSION), 0);
  EXPECT_EQ(Kept(m), (std::set<WString>{u"Cookie:user@l.example/", u"https://s.example/page"}));
  ASSERT_EQ(cache.SetOption(INTERNET_OPTION_END_BROWSER_SESSION), 0);
  InetCacheState s;
  ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
  // The counter records each call, even the second one that had nothing left to remove.
  EXPECT_EQ(s.browserSessionsEnded, 2u);

  uint32_t value = 0;
  // Each call adds one to slot 14 and answers the new value, 1 and then 2.
  ASSERT_EQ(cache.IncrementUrlCacheHeaderData(14, &value), 0);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(cache.IncrementUrlCacheHeaderData(14, &value), 0);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(cache.IncrementUrlCacheHeaderData(kUrlCacheHeaderSlots, &value),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
  EXPECT_EQ(s.headerData[14], 2u);
  EXPECT_EQ(s.headerData[13], 0u);
}

TEST(InetCache, ADamagedStoreAnswersErrorsNeverSuccess) {
  TestMachine m;
  // Creates the store's directory so the damaged file can be written where the cache looks.
  std::filesystem::create_directories(std::filesystem::path(StateFile(m)).parent_path());
  {
    // The inner scope closes the stream before the cache reads the file.
    std::ofstream damaged(StateFile(m), std::ios::binary);
    damaged << std::string(4096, 'x');
  }
  InetCache& cache = m.platform().inetCache();
  Buffer buf(2048);
  uint32_t size = buf.size;
  std::unique_ptr<UrlCacheEntryFind> find;
  EXPECT_EQ(cache.FindFirstEntry(NORMAL_CACHE_ENTRY, 0, buf.data(), &size, &find), ERROR_IO_DEVICE);
  EXPECT_FALSE(find);
  EXPECT_EQ(cache.DeleteEntry(u"http://bank.example/"), ERROR_IO_DEVICE);
  EXPECT_EQ(cache.SetOption(INTERNET_OPTION_END_BROWSER_SESSION), ERROR_IO_DEVICE);
  uint32_t value = 0;
  EXPECT_EQ(cache.IncrementUrlCacheHeaderData(14, &value), ERROR_IO_DEVICE);
  std::unique_ptr<SchannelLibrary> schannel;
  EXPECT_EQ(cache.LoadSchannel(&schannel), ERROR_IO_DEVICE);
  EXPECT_NE(StageSslSession(StateFile(m), u"bank.example"), 0);
  InetCacheState s;
  EXPECT_EQ(ReadInetCacheState(StateFile(m), &s), ERROR_IO_DEVICE);
  // Left as it was.
  EXPECT_EQ(std::filesystem::file_size(StateFile(m)), 4096u);
}

TEST(InetCache, CookieAndHistoryAddressesAreKeyedAsThePlatformKeysThem) {
  // The cookie key lower-cases the user and the host, drops the scheme, port, query and fragment,
  // and keeps the path.
  EXPECT_EQ(CookieCacheUrl(u"User", u"https://Bank.Example:8443/login/a?b#c"),
            u"Cookie:user@bank.example/login/a");
  EXPECT_EQ(CookieCacheUrl(u"User", u"http://bank.example"), u"Cookie:user@bank.example/");
  // An address with no scheme gives an empty key, while a bare host gives a path of "/".
  EXPECT_EQ(CookieCacheUrl(u"User", u"bank.example"), u"");
  // The history key lower-cases the user and keeps the address as given.
  EXPECT_EQ(HistoryCacheUrl(u"User", u"https://bank.example/"),
            u"Visited: user@https://bank.example/");
}

}  // namespace
}  // namespace Kestrane::Testing
