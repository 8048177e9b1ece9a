// Cleaning the browser state on the emulated PC: which entries, groups,
// history and SSL sessions each part set removes, the buffer growing for
// big entries, and what a system without SslEmptyCacheW keeps.
#include "inspect/cache_cleaning.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/inet_cache.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;
using System::ClearIeCache;
using System::ClearSslState;

std::string StateFile(const TestMachine& m) { return m.machine()->statePath("inetcache.db"); }

void Stage(const TestMachine& m, WString url, uint32_t type, std::vector<GROUPID> groups = {},
           size_t headerChars = 0, bool inUse = false) {
  UrlCacheRecord r;
  r.sourceUrl = std::move(url);
  r.type = type;
  r.groups = std::move(groups);
  r.headerInfo = WString(headerChars, u'h');
  r.inUse = inUse;
  ASSERT_EQ(StageUrlCacheEntry(StateFile(m), r), 0) << WideToUtf8(r.sourceUrl);
}

InetCacheState State(const TestMachine& m) {
  InetCacheState s;
  EXPECT_EQ(ReadInetCacheState(StateFile(m), &s), 0);
  return s;
}

std::set<std::string> Kept(const TestMachine& m) {
  std::set<std::string> out;
  for (const auto& e : State(m).entries) out.insert(WideToUtf8(e.sourceUrl));
  return out;
}

// COM on the calling thread for the test's length, as the worker that runs
// the categories has it.
struct ComScope {
  ComScope() { ComInitialize(); }
  ~ComScope() { ComUninitialize(); }
};

TEST(CacheCleaning, TheEntryFilterOfEachPartSet) {
  struct Case {
    int32_t parts;
    uint32_t filter;
  };
  constexpr uint32_t kAlways = SPARSE_CACHE_ENTRY | EDITED_CACHE_ENTRY | STICKY_CACHE_ENTRY;
  static_assert(kAlways == 0x1000C);
  const Case table[] = {
      {1, kAlways},
      {2, kAlways | NORMAL_CACHE_ENTRY},
      {3, kAlways | NORMAL_CACHE_ENTRY},
      {4, kAlways | COOKIE_CACHE_ENTRY},
      {7, kAlways | NORMAL_CACHE_ENTRY | COOKIE_CACHE_ENTRY},
  };
  for (const auto& c : table) EXPECT_EQ(System::CacheEntryFilter(c.parts), c.filter) << c.parts;
}

// Stages every kind the cleaning tells apart: history, a normal, a sticky
// and a sparse entry, a cookie, an entry in a group, one bigger than the
// first buffer and one in use.
void StageEveryKind(const TestMachine& m) {
  GROUPID group = 0;
  ASSERT_EQ(StageUrlCacheGroup(StateFile(m), &group), 0);
  Stage(m, HistoryCacheUrl(u"User", u"https://bank.example/"), URLHISTORY_CACHE_ENTRY);
  Stage(m, u"https://bank.example/page", NORMAL_CACHE_ENTRY);
  Stage(m, u"https://bank.example/sticky", NORMAL_CACHE_ENTRY | STICKY_CACHE_ENTRY);
  Stage(m, u"https://bank.example/sparse", SPARSE_CACHE_ENTRY);
  Stage(m, CookieCacheUrl(u"User", u"https://bank.example/"), COOKIE_CACHE_ENTRY);
  Stage(m, u"https://bank.example/grouped", NORMAL_CACHE_ENTRY, {group});
  Stage(m, u"https://bank.example/big", NORMAL_CACHE_ENTRY, {}, 3000);
  Stage(m, u"https://bank.example/held", NORMAL_CACHE_ENTRY, {}, 0, true);
}

TEST(CacheCleaning, EachPartSetRemovesItsEntriesAndNothingElse) {
  const std::string history = "Visited: user@https://bank.example/";
  const std::string cookie = "Cookie:user@bank.example/";
  const std::string page = "https://bank.example/page", sticky = "https://bank.example/sticky",
                    sparse = "https://bank.example/sparse",
                    grouped = "https://bank.example/grouped", big = "https://bank.example/big",
                    held = "https://bank.example/held";
  const std::set<std::string> all = {history, cookie, page, sticky, sparse, grouped, big, held};
  struct Case {
    int32_t parts;
    bool com;
    std::set<std::string> kept;
    bool groupKept;
  };
  const Case table[] = {
      {0, true, all, true},
      // History only: no group or entry is touched.
      {1, true, {cookie, page, sticky, sparse, grouped, big, held}, true},
      {2, true, {history, cookie, held}, false},
      // Cookies only: sparse, edited and sticky entries too, never plain
      // normal ones; the groups go with their entries all the same.
      {4, true, {history, page, big, held}, false},
      {3, true, {cookie, held}, false},
      {7, true, {held}, false},
      // Without COM on the thread the history object is not there: that step
      // ends silently and the others are done.
      {7, false, {history, held}, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("parts " + std::to_string(c.parts) + (c.com ? "" : " without COM"));
    TestMachine m;
    m.MakeCurrent();
    StageEveryKind(m);
    ASSERT_EQ(Kept(m), all);
    std::optional<ComScope> com;
    if (c.com) com.emplace();
    EXPECT_EQ(ClearIeCache(c.parts), 0);
    EXPECT_EQ(Kept(m), c.kept);
    EXPECT_EQ(State(m).groups.size(), c.groupKept ? 1u : 0u);
  }
}

TEST(CacheCleaning, EntriesBiggerThanTheFirstBufferAreDeletedWhereverTheyCome) {
  TestMachine m;
  m.MakeCurrent();
  // Whatever the order, the first entry is bigger than 2048 bytes, and so is
  // at least one after it that needs more than any before.
  for (size_t chars : {4000, 1100, 9000, 2500, 6000, 20000})
    Stage(m, u"https://big.example/" + W(std::to_string(chars)), NORMAL_CACHE_ENTRY, {}, chars);
  EXPECT_EQ(ClearIeCache(System::kCacheTemporaryFiles), 0);
  EXPECT_TRUE(Kept(m).empty());
}

TEST(CacheCleaning, AMachineWithoutTheStoreIsCleanedWithoutError) {
  TestMachine m;
  m.MakeCurrent();
  ComScope com;
  EXPECT_EQ(ClearIeCache(7), 0);
  EXPECT_TRUE(ClearSslState(nullptr));
  EXPECT_TRUE(Kept(m).empty());
}

TEST(CacheCleaning, TheSslStateIsClearedOnlyWhereSchannelHasTheFunction) {
  struct Case {
    const char* profile;
    SslEmptyCacheExport staged;
    bool cleared;
  };
  const Case table[] = {
      {"win10-x64", SslEmptyCacheExport::Profile, true},
      {"winxp-x86", SslEmptyCacheExport::Profile, true},
      {"win2000-x86", SslEmptyCacheExport::Profile, false},
      {"win7-x64", SslEmptyCacheExport::Missing, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.profile);
    TestMachine m(c.profile);
    m.MakeCurrent();
    ASSERT_EQ(StageSslSession(StateFile(m), u"bank.example"), 0);
    ASSERT_EQ(StageSslEmptyCacheExport(StateFile(m), c.staged), 0);
    Stage(m, CookieCacheUrl(u"User", u"https://bank.example/"), COOKIE_CACHE_ENTRY);
    EXPECT_EQ(ClearSslState(nullptr), c.cleared);
    InetCacheState s = State(m);
    EXPECT_EQ(s.sslSessions.empty(), c.cleared);
    // Only a cleared state ends the browser session (its session cookie
    // goes) and raises the header slot the other programs watch.
    EXPECT_EQ(s.browserSessionsEnded, c.cleared ? 1u : 0u);
    EXPECT_EQ(s.entries.empty(), c.cleared);
    EXPECT_EQ(s.headerData[14], c.cleared ? 1u : 0u);
  }
}

TEST(CacheCleaning, ClearingOneServerKeepsTheOthers) {
  TestMachine m;
  m.MakeCurrent();
  ASSERT_EQ(StageSslSession(StateFile(m), u"bank.example"), 0);
  ASSERT_EQ(StageSslSession(StateFile(m), u"pay.example"), 0);
  EXPECT_TRUE(ClearSslState(u"bank.example"));
  EXPECT_EQ(State(m).sslSessions, std::vector<WString>{u"pay.example"});
}

// The platform of the machine with one change: its URL cache is watched, and
// an entry grows (as another program rewrites it) right after it was found
// too big for the buffer, so that the retry with the size first asked for
// fails too.
class GrowingCache final : public InetCache {
 public:
  GrowingCache(InetCache& real, std::string stateFile, WString growing)
      : real_(real), stateFile_(std::move(stateFile)), growing_(std::move(growing)) {}

  class Find final : public UrlCacheEntryFind {
   public:
    Find(GrowingCache& owner, std::unique_ptr<UrlCacheEntryFind> real)
        : owner_(owner), real_(std::move(real)) {}
    int32_t Next(void* buffer, uint32_t* size) override {
      int32_t e = real_->Next(buffer, size);
      if (e == ERROR_INSUFFICIENT_BUFFER && !owner_.grown) {
        owner_.grown = true;
        UrlCacheRecord r;
        r.sourceUrl = owner_.growing_;
        r.headerInfo = WString(12000, u'g');
        EXPECT_EQ(StageUrlCacheEntry(owner_.stateFile_, r), 0);
      }
      return e;
    }

   private:
    GrowingCache& owner_;
    std::unique_ptr<UrlCacheEntryFind> real_;
  };

  int32_t FindFirstEntry(uint32_t filter, GROUPID group, void* buffer, uint32_t* size,
                         std::unique_ptr<UrlCacheEntryFind>* out) override {
    std::unique_ptr<UrlCacheEntryFind> real;
    int32_t e = real_.FindFirstEntry(filter, group, buffer, size, &real);
    out->reset(real ? new Find(*this, std::move(real)) : nullptr);
    return e;
  }
  int32_t DeleteEntry(WStringView url) override {
    int32_t e = real_.DeleteEntry(url);
    deletes.push_back({WString(url), e});
    return e;
  }
  int32_t FindFirstGroup(GROUPID* g, std::unique_ptr<UrlCacheGroupFind>* out) override {
    return real_.FindFirstGroup(g, out);
  }
  int32_t DeleteGroup(GROUPID g, uint32_t flags) override { return real_.DeleteGroup(g, flags); }
  int32_t CreateUrlHistory(std::unique_ptr<UrlHistoryStg>* out) override {
    return real_.CreateUrlHistory(out);
  }
  int32_t SetOption(uint32_t option) override { return real_.SetOption(option); }
  int32_t IncrementUrlCacheHeaderData(uint32_t i, uint32_t* d) override {
    return real_.IncrementUrlCacheHeaderData(i, d);
  }
  int32_t LoadSchannel(std::unique_ptr<SchannelLibrary>* out) override {
    return real_.LoadSchannel(out);
  }

  bool grown = false;
  std::vector<std::pair<WString, int32_t>> deletes;

 private:
  InetCache& real_;
  std::string stateFile_;
  WString growing_;
};

class WatchedPlatform final : public Platform::Platform {
 public:
  WatchedPlatform(EmulatedPlatform& real, InetCache& cache) : real_(real), cache_(cache) {}
  Registry& registry() override { return real_.registry(); }
  Files& files() override { return real_.files(); }
  Environment& environment() override { return real_.environment(); }
  Processes& processes() override { return real_.processes(); }
  Clock& clock() override { return real_.clock(); }
  DebugOutput& debugOutput() override { return real_.debugOutput(); }
  Dialogs& dialogs() override { return real_.dialogs(); }
  SystemInfo& systemInfo() override { return real_.systemInfo(); }
  ScsiDevices& scsiDevices() override { return real_.scsiDevices(); }
  Modules& modules() override { return real_.modules(); }
  Certificates& certificates() override { return real_.certificates(); }
  Usb& usb() override { return real_.usb(); }
  Network& network() override { return real_.network(); }
  HttpTransport& httpTransport() override { return real_.httpTransport(); }
  Zones& zones() override { return real_.zones(); }
  Services& services() override { return real_.services(); }
  SecurityCenter& securityCenter() override { return real_.securityCenter(); }
  InetCache& inetCache() override { return cache_; }
  void SetDialogs(std::unique_ptr<Dialogs> dialogs) override {
    real_.SetDialogs(std::move(dialogs));
  }

 private:
  EmulatedPlatform& real_;
  InetCache& cache_;
};

TEST(CacheCleaning, ARetryThatFailsDeletesNothingForItAndTheWalkGoesOn) {
  TestMachine m;
  Stage(m, u"https://grow.example/a", NORMAL_CACHE_ENTRY);
  Stage(m, u"https://grow.example/b", NORMAL_CACHE_ENTRY, {}, 3000);
  Stage(m, u"https://grow.example/c", NORMAL_CACHE_ENTRY);
  GrowingCache cache(m.platform().inetCache(), StateFile(m), u"https://grow.example/b");
  WatchedPlatform watched(m.platform(), cache);
  Platform::Platform::SetCurrent(&watched);
  EXPECT_EQ(ClearIeCache(System::kCacheTemporaryFiles), 0);
  Platform::Platform::SetCurrent(nullptr);
  // The big entry came second (the store answers in the order of staging)
  // and grew between the two calls.
  ASSERT_TRUE(cache.grown) << "the big entry was not met by a next call";
  EXPECT_TRUE(Kept(m).empty());
  // Every delete named an entry that was there: none for a buffer without one.
  std::set<WString> deleted;
  for (const auto& [url, e] : cache.deletes) {
    EXPECT_EQ(e, 0) << WideToUtf8(url);
    deleted.insert(url);
  }
  EXPECT_EQ(deleted.size(), cache.deletes.size());
  EXPECT_EQ(deleted.size(), 3u);
}

}  // namespace
}  // namespace Kestrane::Testing
