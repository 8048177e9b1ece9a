// Trusted sites ("trust") and zone levels checked and repaired on fresh
// emulated PCs, through the zone objects and the registry they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "engine/check_fix.h"
#include "engine/check_fix_trust.h"
#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/zones.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using namespace Platform;

const WString kSettings = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

uint32_t ZoneIn(Zones& zones, WStringView url) {
  uint32_t zone = 99;
  EXPECT_EQ(zones.MapUrlToZone(url, 0, &zone), S_OK) << WideToUtf8(url);
  return zone;
}

class TrustTest : public ::testing::Test {
 protected:
  explicit TrustTest(const std::string& profile = "win10-x64") : machine_(profile) {
    machine_.MakeCurrent();
    ComInitialize();
  }
  ~TrustTest() override { ComUninitialize(); }

  Zones& zones() { return machine_.platform().zones(); }
  Registry& reg() { return machine_.platform().registry(); }

  uint32_t ZoneOf(WStringView url) { return ZoneIn(zones(), url); }
  ZONEATTRIBUTES Attributes(uint32_t zone) {
    ZONEATTRIBUTES a{};
    a.size = kZoneAttributesSize;
    EXPECT_EQ(zones().GetZoneAttributes(zone, &a), S_OK);
    return a;
  }
  bool TrustedRequiresHttps() {
    return (Attributes(URLZONE_TRUSTED).flags & ZAFLAGS_REQUIRE_VERIFICATION) != 0;
  }
  std::optional<uint32_t> Policy(uint32_t zone, const WString& action) {
    std::unique_ptr<RegistryKey> key;
    uint32_t v = 0;
    if (reg().OpenKey(Hive::CurrentUser, kSettings + u"\\Zones\\" + char16_t(u'0' + zone), KEY_READ,
                      &key) != 0 ||
        RegReadDword(*key, action, &v) != 0)
      return std::nullopt;
    return v;
  }

  Testing::TestMachine machine_;
};

// A long sub-domain part: within the pattern rules, beyond the registry's
// key-name limit, so that the mapping's write fails for real.
std::string OverlongSite() {
  const std::string label(60, 'x');
  std::string s = "*";
  for (int i = 0; i < 5; ++i) s += "." + label;
  return s + ".bank.example";
}

TEST(Trust, SitesAreCheckedAndMovedToTrustedSites) {
  struct Case {
    const char* name;
    std::function<void(Zones&)> before;
    std::string site;
    int32_t check, fix;
    std::vector<std::pair<std::string, uint32_t>> mappings;  // the user's, after the repair
  };
  const Case table[] = {
      {"an https site nobody mapped",
       [](Zones&) {},
       "https://www.bank.example",
       -2,
       2,
       {{"https://www.bank.example", 2}}},
      {"a site already in the Internet zone",
       [](Zones& z) { ASSERT_EQ(z.SetZoneMapping(3, u"https://www.bank.example", SZM_CREATE), 0); },
       "https://www.bank.example",
       -2,
       2,
       {{"https://www.bank.example", 2}}},
      {"an http site while Trusted sites requires https",
       [](Zones&) {},
       "http://www.bank.example",
       -2,
       2,
       {{"http://www.bank.example", 2}}},
      {"a wildcard site in the Internet zone, plain http",
       [](Zones& z) { ASSERT_EQ(z.SetZoneMapping(3, u"*.bank.example", SZM_CREATE), 0); },
       "*.bank.example",
       -2,
       2,
       {{"*.bank.example", 2}}},
      {"a site already trusted",
       [](Zones& z) { ASSERT_EQ(z.SetZoneMapping(2, u"https://www.bank.example", SZM_CREATE), 0); },
       "https://www.bank.example",
       2,
       2,
       {{"https://www.bank.example", 2}}},
      {"a site under a trusted wildcard",
       [](Zones& z) { ASSERT_EQ(z.SetZoneMapping(2, u"https://*.bank.example", SZM_CREATE), 0); },
       "https://online.bank.example",
       2,
       2,
       {{"https://*.bank.example", 2}}},
      {"a host beyond ASCII, given as UTF-8",
       [](Zones&) {},
       "https://网上银行.example",
       -2,
       2,
       {{"https://网上银行.example", 2}}},
      {"a site the zone manager refuses",
       [](Zones&) {},
       "https://www.bank.example/path",
       -2,
       -2,
       {}},
      {"a site whose mapping cannot be written", [](Zones&) {}, OverlongSite(), -2, -2, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Testing::TestMachine machine;
    machine.MakeCurrent();
    ComInitialize();
    Zones& z = machine.platform().zones();
    c.before(z);
    ICheckFix* trust = FindHandler("trust");
    ASSERT_NE(trust, nullptr);
    std::vector<ConfigEntry> entries(1);
    entries[0].text = c.site;
    EXPECT_EQ(CheckEntries(*trust, entries.data(), 1, true), c.check);
    EXPECT_EQ(FixEntries(*trust, entries.data(), 1), c.fix);
    EXPECT_EQ(entries[0].lastResult, c.fix);
    std::vector<std::pair<std::string, uint32_t>> mappings;
    for (const auto& m : ListZoneMappings(machine.platform().registry(), Hive::CurrentUser))
      mappings.emplace_back(WideToUtf8(m.pattern), m.zone);
    EXPECT_EQ(mappings, c.mappings);
    if (c.fix == 2) {
      EXPECT_EQ(CheckEntries(*trust, entries.data(), 1, true), 2);
    }
    // Whatever happened, Trusted sites still takes https sites only.
    ZONEATTRIBUTES a{};
    a.size = kZoneAttributesSize;
    ASSERT_EQ(z.GetZoneAttributes(2, &a), S_OK);
    EXPECT_NE(a.flags & ZAFLAGS_REQUIRE_VERIFICATION, 0u);
    EXPECT_EQ(z.SetZoneMapping(2, u"http://new.bank.example", SZM_CREATE), E_ACCESSDENIED);
    ComUninitialize();
  }
}

TEST_F(TrustTest, RetriesAddThePatternAndKeepTheZonesRule) {
  // In the Internet zone and not https: both retries in one call.
  ASSERT_EQ(zones().SetZoneMapping(3, u"http://www.bank.example", SZM_CREATE), 0);
  EXPECT_TRUE(AddZoneMapping(u"http://www.bank.example", 2, false));
  EXPECT_EQ(ZoneOf(u"http://www.bank.example/"), 2u);
  EXPECT_TRUE(TrustedRequiresHttps());
  EXPECT_EQ(zones().SetZoneMapping(2, u"http://other.example", SZM_CREATE), E_ACCESSDENIED);

  // The retry fails: the rule is back all the same.
  const WString overlong = Utf8ToWide(OverlongSite());
  EXPECT_FALSE(AddZoneMapping(overlong, 2, false));
  EXPECT_TRUE(TrustedRequiresHttps()) << "a failed retry left Trusted sites open to http";
  EXPECT_EQ(ZoneOf(overlong), 3u);

  // Removing goes through the same call.
  EXPECT_TRUE(AddZoneMapping(u"http://www.bank.example", 2, true));
  EXPECT_EQ(ZoneOf(u"http://www.bank.example/"), 3u);
  EXPECT_FALSE(AddZoneMapping(u"http://www.bank.example", 2, true)) << "nothing left to remove";

  // A zone without the rule is not touched by the second retry.
  ZONEATTRIBUTES internet = Attributes(3);
  EXPECT_TRUE(AddZoneMapping(u"http://www.bank.example", 3, false));
  EXPECT_EQ(Attributes(3).flags, internet.flags);
}

TEST_F(TrustTest, TheCallsNeedCom) {
  int32_t zone = 0;
  bool added = true;
  int32_t current = 42, recommended = 42, levels = 0, set = 0;
  std::thread([&] {
    zone = GetUrlZone(u"https://www.bank.example");
    added = AddZoneMapping(u"https://www.bank.example", 2, false);
    levels = GetZoneLevels(3, &current, &recommended);
    set = SetZoneLevel(3, 5);
  }).join();
  EXPECT_EQ(zone, -1);
  EXPECT_FALSE(added);
  EXPECT_EQ(levels, CO_E_NOTINITIALIZED);
  EXPECT_EQ(set, CO_E_NOTINITIALIZED);
  EXPECT_EQ(current, 42);
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), 3u);
  EXPECT_EQ(Attributes(3).currentLevel, URLTEMPLATE_MEDHIGH);
}

// The check removes the machine's site lists (in the system's own view for a
// 32-bit program on a 64-bit system); the user's mappings stay.
struct CleanUpCase {
  const char* profile;
  uint32_t systemView;  // where the zone objects read the machine's lists
  bool removed;
};

// Test names show the profile, not the case's bytes.
void PrintTo(const CleanUpCase& c, std::ostream* os) { *os << c.profile; }

class TrustCleanUpTest : public ::testing::TestWithParam<CleanUpCase> {};

TEST_P(TrustCleanUpTest, EveryCheckRemovesTheMachinesSiteLists) {
  const CleanUpCase& c = GetParam();
  Testing::TestMachine machine(c.profile);
  machine.MakeCurrent();
  ComInitialize();
  Registry& reg = machine.platform().registry();
  Zones& zones = machine.platform().zones();
  const WString map = kSettings + u"\\ZoneMap";
  auto exists = [&](const WString& path, uint32_t view) {
    std::unique_ptr<RegistryKey> key;
    return reg.OpenKey(Hive::LocalMachine, path, KEY_READ | view, &key) == 0;
  };
  // Written as an administrator's tool would, whatever the profile.
  std::string error;
  RegistryOptions options;
  options.os64 = machine.machine()->profile().os64;
  auto admin = OpenSqliteRegistry(machine.machine()->registryPath(), options, &error);
  ASSERT_TRUE(admin) << error;
  for (const WString& p :
       {map + u"\\Domains\\bank.example\\www", map + u"\\EscDomains\\bank.example",
        map + u"\\Domains\\partner.example\\*\\deeper"}) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(admin->CreateKey(Hive::LocalMachine, p, KEY_ALL_ACCESS | c.systemView, &key), 0);
    ASSERT_EQ(RegWriteDword(*key, u"https", 2), 0);
  }
  ASSERT_EQ(zones.SetZoneMapping(4, u"https://evil.example", SZM_CREATE), 0);
  ASSERT_EQ(ZoneIn(zones, u"https://www.bank.example"), 2u) << "the machine's mapping applies";
  const bool os64 = machine.machine()->profile().os64;
  if (os64) {
    std::unique_ptr<RegistryKey> key;
    ASSERT_EQ(admin->CreateKey(Hive::LocalMachine, map + u"\\Domains\\other.example",
                               KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key),
              0);
  }

  std::vector<ConfigEntry> entries(1);
  entries[0].text = "https://www.bank.example";
  EXPECT_EQ(CheckEntries(*FindHandler("trust"), entries.data(), 1, false), c.removed ? -2 : 2);
  EXPECT_EQ(exists(map + u"\\Domains", c.systemView), !c.removed);
  EXPECT_EQ(exists(map + u"\\EscDomains", c.systemView), !c.removed);
  EXPECT_TRUE(exists(map, c.systemView)) << "only the two lists go";
  if (os64) {
    EXPECT_TRUE(exists(map + u"\\Domains\\other.example", KEY_WOW64_32KEY))
        << "the 32-bit view's copy is not the system's";
  }
  EXPECT_EQ(ZoneIn(zones, u"https://evil.example"), 4u) << "the user's own mappings stay";
  ComUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Profiles, TrustCleanUpTest,
                         ::testing::Values(CleanUpCase{"win10-x64", KEY_WOW64_64KEY, true},
                                           CleanUpCase{"win7-x86", 0, true},
                                           // Without administrator rights the lists cannot go; the
                                           // check still answers.
                                           CleanUpCase{"win10-x64-user", KEY_WOW64_64KEY, false}),
                         [](const auto& info) {
                           std::string s = info.param.profile;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

TEST_F(TrustTest, LevelsAreReadAndReset) {
  // The Internet zone at high, recommended medium-high.
  ZONEATTRIBUTES a = Attributes(3);
  a.currentLevel = URLTEMPLATE_HIGH;
  ASSERT_EQ(zones().SetZoneAttributes(3, &a), S_OK);
  ASSERT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 3, 0), S_OK);
  ASSERT_EQ(Policy(3, u"1400"), 3u);

  int32_t current = -1, recommended = -1;
  EXPECT_EQ(GetZoneLevels(3, &current, &recommended), S_OK);
  EXPECT_EQ(current, 5);
  EXPECT_EQ(recommended, 4);

  EXPECT_EQ(SetZoneLevel(3, 4), S_OK);
  EXPECT_EQ(Attributes(3).currentLevel, URLTEMPLATE_MEDHIGH);
  EXPECT_EQ(Policy(3, u"1400"), 0u) << "medium-high's policies were not copied";
  EXPECT_EQ(Policy(3, u"1200"), 1u);
  EXPECT_EQ(GetZoneLevels(3, &current, &recommended), S_OK);
  EXPECT_EQ(current, 4);
  EXPECT_EQ(Attributes(2).currentLevel, URLTEMPLATE_MEDIUM) << "another zone changed";
}

TEST_F(TrustTest, LevelEdges) {
  int32_t current = 42, recommended = 42;
  EXPECT_EQ(GetZoneLevels(3, nullptr, nullptr), E_POINTER);
  // One output is enough.
  EXPECT_EQ(GetZoneLevels(2, &current, nullptr), S_OK);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(GetZoneLevels(4, nullptr, &recommended), S_OK);
  EXPECT_EQ(recommended, 5);

  // Zones outside 0..4 are the Internet zone.
  for (int32_t zone : {-1, 5, 1000}) {
    current = recommended = 42;
    EXPECT_EQ(GetZoneLevels(zone, &current, &recommended), S_OK) << zone;
    EXPECT_EQ(current, 4) << zone;
  }
  EXPECT_EQ(SetZoneLevel(7, 5), S_OK);
  EXPECT_EQ(Attributes(3).currentLevel, URLTEMPLATE_HIGH);
  EXPECT_EQ(Policy(3, u"1400"), 3u);

  // Levels none of the six leave the outputs alone.
  ZONEATTRIBUTES a = Attributes(1);
  a.currentLevel = 0x10123;
  ASSERT_EQ(zones().SetZoneAttributes(1, &a), S_OK);
  current = recommended = 42;
  EXPECT_EQ(GetZoneLevels(1, &current, &recommended), S_OK);
  EXPECT_EQ(current, 42);
  EXPECT_EQ(recommended, 2);

  // An index outside 0..5 keeps the level and resets its policies.
  ASSERT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_LOW, 4, 0), S_OK);
  ASSERT_EQ(Policy(4, u"1400"), 0u);
  for (int32_t index : {-1, 6}) {
    EXPECT_EQ(SetZoneLevel(4, index), S_OK) << index;
    EXPECT_EQ(Attributes(4).currentLevel, URLTEMPLATE_HIGH) << index;
    EXPECT_EQ(Policy(4, u"1400"), 3u) << index;
  }
  // Custom has no template: the level is set, the copy answers its refusal.
  EXPECT_EQ(SetZoneLevel(4, 0), E_INVALIDARG);
  EXPECT_EQ(Attributes(4).currentLevel, URLTEMPLATE_CUSTOM);
  current = 42;
  EXPECT_EQ(GetZoneLevels(4, &current, nullptr), S_OK);
  EXPECT_EQ(current, 0);
}

}  // namespace
}  // namespace Kestrane::Assistant
