// `tavrelctl cache`: the browser state staged from the command line, seen
// and cleaned by the program in another process, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "inspect/cache_cleaning.h"
#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/inet_cache.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

RunResult Ctl(const std::string& machine, std::vector<std::string> args) {
  args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "cache"});
  return RunProgram(args);
}

// The lines of `list` that are not details, as a set (no order is promised).
std::set<std::string> Listed(const std::string& machine) {
  RunResult r = Ctl(machine, {"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != ' ') out.insert(line);
  return out;
}

// The addresses the program's enumeration answers for `filter`.
std::set<WString> Enumerated(InetCache& cache, uint32_t filter) {
  std::set<WString> out;
  std::vector<uint64_t> buffer(8192);
  uint32_t size = static_cast<uint32_t>(buffer.size() * 8);
  std::unique_ptr<UrlCacheEntryFind> find;
  int32_t e = cache.FindFirstEntry(filter, 0, buffer.data(), &size, &find);
  for (int guard = 0; e == 0 && guard < 100; ++guard) {
    out.insert(reinterpret_cast<INTERNET_CACHE_ENTRY_INFOW*>(buffer.data())->sourceUrlName);
    size = static_cast<uint32_t>(buffer.size() * 8);
    e = find->Next(buffer.data(), &size);
  }
  EXPECT_EQ(e, ERROR_NO_MORE_ITEMS);
  return out;
}

TEST(CacheCommand, WhatItAddsTheProgramSeesAndCleans) {
  TestMachine m;
  const std::string longUrl = "https://bank.example/" + std::string(1100, 'q');
  struct Add {
    std::vector<std::string> args;
    std::string shown;  // the first line it prints
  };
  const Add adds[] = {
      {{"add", "https://bank.example/logo.png"}, "normal https://bank.example/logo.png"},
      {{"add", longUrl, "--type", "normal"}, "normal " + longUrl},
      {{"add", "https://Bank.Example:443/login?x=1", "--type", "cookie"},
       "cookie Cookie:user@bank.example/login"},
      {{"add", "https://pay.example/", "--type", "cookie", "--session"},
       "cookie Cookie:user@pay.example/"},
      {{"add", "https://bank.example/", "--type", "history"},
       "history Visited: user@https://bank.example/"},
      {{"add", "https://Bank.Example/login", "--type", "ssl"}, "ssl bank.example"},
  };
  for (const auto& a : adds) {
    RunResult r = Ctl(m.folder(), a.args);
    ASSERT_EQ(r.exitCode, 0) << a.args[1] << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), a.shown);
  }
  std::set<std::string> listed = Listed(m.folder());
  for (const auto& a : adds) EXPECT_TRUE(listed.count(a.shown)) << a.shown;
  EXPECT_TRUE(listed.count("sslemptycache on (profile)"));
  EXPECT_TRUE(listed.count("browser-sessions-ended 0"));

  // The program (this process) sees them by type.
  InetCache& cache = m.platform().inetCache();
  EXPECT_EQ(Enumerated(cache, NORMAL_CACHE_ENTRY),
            (std::set<WString>{u"https://bank.example/logo.png", Utf8ToWide(longUrl)}));
  EXPECT_EQ(Enumerated(cache, COOKIE_CACHE_ENTRY),
            (std::set<WString>{u"Cookie:user@bank.example/login", u"Cookie:user@pay.example/"}));

  // Cleaned by the program, seen by the next listing.
  m.MakeCurrent();
  EXPECT_TRUE(System::ClearSslState(nullptr));
  listed = Listed(m.folder());
  EXPECT_FALSE(listed.count("ssl bank.example"));
  EXPECT_FALSE(listed.count("cookie Cookie:user@pay.example/")) << "the session cookie stayed";
  EXPECT_TRUE(listed.count("cookie Cookie:user@bank.example/login"));
  EXPECT_TRUE(listed.count("browser-sessions-ended 1"));
  ComInitialize();
  EXPECT_EQ(System::ClearIeCache(System::kCacheHistory | System::kCacheTemporaryFiles), 0);
  ComUninitialize();
  listed = Listed(m.folder());
  EXPECT_EQ(listed,
            (std::set<std::string>{"cookie Cookie:user@bank.example/login",
                                   "sslemptycache on (profile)", "browser-sessions-ended 1"}));
}

TEST(CacheCommand, GroupsAndEntriesInUseAreStagedForTheCleaning) {
  TestMachine m;
  RunResult r = Ctl(m.folder(), {"group", "add"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out.rfind("group ", 0), 0u) << r.out;
  const std::string id = r.out.substr(6, r.out.find('\n') - 6);
  r = Ctl(m.folder(), {"add", "--group", id, "https://bank.example/a.js"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("groups " + id), std::string::npos) << r.out;
  r = Ctl(m.folder(), {"add", "https://bank.example/b.js", "--in-use"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("in use"), std::string::npos) << r.out;
  EXPECT_TRUE(Listed(m.folder()).count("group " + id));

  m.MakeCurrent();
  EXPECT_EQ(System::ClearIeCache(System::kCacheCookies), 0);
  // The group went with its entry; the entry in use stays.
  std::set<std::string> listed = Listed(m.folder());
  EXPECT_FALSE(listed.count("group " + id));
  EXPECT_FALSE(listed.count("normal https://bank.example/a.js"));
  EXPECT_TRUE(listed.count("normal https://bank.example/b.js"));
}

TEST(CacheCommand, WithoutTheExportTheSslStateStays) {
  TestMachine m;
  ASSERT_EQ(Ctl(m.folder(), {"add", "https://bank.example/", "--type", "ssl"}).exitCode, 0);
  RunResult r = Ctl(m.folder(), {"set", "sslemptycache", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Listed(m.folder()).count("sslemptycache off (staged)"));
  m.MakeCurrent();
  EXPECT_FALSE(System::ClearSslState(nullptr));
  std::set<std::string> listed = Listed(m.folder());
  EXPECT_TRUE(listed.count("ssl bank.example"));
  EXPECT_TRUE(listed.count("browser-sessions-ended 0"));
  ASSERT_EQ(Ctl(m.folder(), {"set", "sslemptycache", "profile"}).exitCode, 0);
  EXPECT_TRUE(System::ClearSslState(nullptr));
  EXPECT_FALSE(Listed(m.folder()).count("ssl bank.example"));

  // An older system's profile lacks it.
  TestMachine old("win2000-x86");
  EXPECT_TRUE(Listed(old.folder()).count("sslemptycache off (profile)"));
}

TEST(CacheCommand, BadInputIsRefusedWithAReason) {
  TestMachine m;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case table[] = {
      {{"add"}, "URL"},
      {{"add", "https://bank.example/", "--type", "ftp"}, "ftp"},
      {{"add", "bank.example/page"}, "not an address"},
      {{"add", "https:///page"}, "no host"},
      {{"add", "https://bank.example/a b"}, "blanks"},
      {{"add", "https://bank.example/" + std::string(2100, 'x')}, "longer than 2083"},
      {{"add", "http://bank.example/", "--type", "ssl"}, "https"},
      {{"add", "https://bank.example/", "--session"}, "--session"},
      {{"add", "https://bank.example/", "--group", "99"}, "no such cache group"},
      {{"add", "https://bank.example/", "--group", "x"}, "--group"},
      {{"set", "sslemptycache", "maybe"}, "maybe"},
      {{"set", "firewall", "on"}, "firewall"},
      {{"frobnicate"}, "frobnicate"},
      {{}, "subcommand"},
  };
  for (const auto& c : table) {
    std::string shown;
    for (const auto& a : c.args) shown += a.substr(0, 40) + " ";
    SCOPED_TRACE(shown);
    RunResult r = Ctl(m.folder(), c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Nothing was kept by any of them.
  EXPECT_EQ(Listed(m.folder()),
            (std::set<std::string>{"sslemptycache on (profile)", "browser-sessions-ended 0"}));
}

TEST(CacheCommand, ADamagedStoreIsNamedAndLeftAlone) {
  TestMachine m;
  const std::string store = m.machine()->statePath("inetcache.db");
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  {
    std::ofstream damaged(store, std::ios::binary);
    damaged << std::string(4096, 'x');
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"add", "https://bank.example/"}, {"group", "add"}}) {
    RunResult r = Ctl(m.folder(), args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_NE(r.err.find("tavrelctl cache: "), std::string::npos) << r.err;
  }
  EXPECT_NE(Ctl(m.folder(), {"list"}).err.find(store), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(store), 4096u);
}

}  // namespace
}  // namespace Kestrane::Testing
