// Zones facility of the emulated PC: site mappings, zone attributes and
// template policies kept in the registry's Internet Settings.
#include "platform/zones.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// Root key under which both hives keep the Zones, ZoneMap and TemplatePolicies keys that these
// tests read, write and delete directly.
const WString kSettings = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Result that SetZoneMapping gives when a pattern is already mapped to a different zone, as
// checked when a mapping is created.
constexpr int32_t kFileExists = static_cast<int32_t>(0x80070050);
// Result that SetZoneMapping gives when a delete finds no such pattern in the zone it names.
constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002);

// Gives nullopt when the key cannot be opened or the value cannot be read, so a missing value
// makes an EXPECT_EQ against a number fail instead of crashing; `view` lets a caller add
// KEY_WOW64_64KEY for the machine hive.
std::optional<uint32_t> ReadDword(Registry& r, Hive hive, const WString& path, const WString& name,
                                  uint32_t view = 0) {
  std::unique_ptr<RegistryKey> key;
  uint32_t v = 0;
  // The || short-circuits, so RegReadDword only runs once OpenKey has succeeded and `*key` is
  // never read while empty.
  if (r.OpenKey(hive, path, KEY_READ | view, &key) != 0 || RegReadDword(*key, name, &v) != 0)
    return std::nullopt;
  return v;
}

// Removes a key with everything below it; the zone keys are a few levels deep.
int32_t DeleteTree(Registry& r, Hive hive, const WString& path, uint32_t view, int depth = 0) {
  // Stops after nine levels with an error rather than recursing without bound.
  if (depth > 8) return ERROR_ACCESS_DENIED;
  std::unique_ptr<RegistryKey> key;
  if (int32_t e = r.OpenKey(hive, path, KEY_ALL_ACCESS | view, &key)) return e;
  WString child;
  // Index 0 each time: each successful recursive delete removes that child, so the next one moves
  // up to index 0, and the loop ends when EnumKey finds nothing; the first child that fails ends
  // the whole call with its error.
  while (key->EnumKey(0, &child) == ERROR_SUCCESS)
    if (int32_t e = DeleteTree(r, hive, path + u"\\" + child, view, depth + 1)) return e;
  // Closes this function's own handle on the key before the key is deleted by path.
  key.reset();
  return r.DeleteKey(hive, path, view);
}

class ZonesTest : public ::testing::Test {
 protected:
  // The profile names the emulated machine; ZonesUserTest passes a non-administrator one.
  explicit ZonesTest(const std::string& profile = "win10-x64") : machine_(profile) {
    // Every zone manager call checks COM on the calling thread (see
    // EveryCallRefusesOnAThreadWithoutCom), so the test thread initializes it here and the
    // destructor balances it.
    ComInitialize();
  }
  ~ZonesTest() override { ComUninitialize(); }
  Zones& zones() { return machine_.platform().zones(); }
  Registry& reg() { return machine_.platform().registry(); }

  uint32_t ZoneOf(const WString& url) {
    // 99 is no zone, so a failing call that leaves `zone` untouched shows up as a mismatch rather
    // than as a plausible zone.
    uint32_t zone = 99;
    EXPECT_EQ(zones().MapUrlToZone(url, 0, &zone), S_OK) << WideToUtf8(url);
    return zone;
  }
  ZONEATTRIBUTES Attributes(uint32_t zone) {
    ZONEATTRIBUTES a{};
    // Both attribute calls refuse other sizes with E_INVALIDARG, as the refusals in
    // AttributesRoundTripAndSurviveReopening show.
    a.size = kZoneAttributesSize;
    EXPECT_EQ(zones().GetZoneAttributes(zone, &a), S_OK);
    return a;
  }
  // A machine-wide mapping, as an administrator's policy leaves it.
  void MapForMachine(const WString& pattern, uint32_t zone) {
    WString path, name;
    // ZoneMappingPlace gives the key path and value name of this pattern; user mappings sit at the
    // same path under CurrentUser (for example Domains\partner.example\* with value "*").
    ASSERT_EQ(ZoneMappingPlace(pattern, &path, &name), S_OK);
    std::unique_ptr<RegistryKey> key;
    // Machine keys go through the 64-bit view, the same view the tests read them back through.
    ASSERT_EQ(reg().CreateKey(Hive::LocalMachine, path, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key), 0);
    ASSERT_EQ(RegWriteDword(*key, name, zone), 0);
  }

  TestMachine machine_;
};

TEST_F(ZonesTest, AFreshMachineHasThePlatformsZonesLevelsAndFlags) {
  struct Expected {
    uint32_t zone;
    const char* name;
    uint32_t level;
    bool requiresHttps;
  };
  // On a fresh machine each zone's current and recommended levels are equal, and only Trusted
  // sites carries the verification flag.
  const Expected table[] = {{0, "Computer", URLTEMPLATE_LOW, false},
                            {1, "Local intranet", URLTEMPLATE_MEDLOW, false},
                            {2, "Trusted sites", URLTEMPLATE_MEDIUM, true},
                            {3, "Internet", URLTEMPLATE_MEDHIGH, false},
                            {4, "Restricted sites", URLTEMPLATE_HIGH, false}};
  for (const auto& e : table) {
    SCOPED_TRACE("zone " + std::to_string(e.zone));
    ZONEATTRIBUTES a = Attributes(e.zone);
    EXPECT_EQ(WideToUtf8(a.displayName), e.name);
    EXPECT_EQ(a.currentLevel, e.level);
    EXPECT_EQ(a.recommendedLevel, e.level);
    EXPECT_EQ((a.flags & ZAFLAGS_REQUIRE_VERIFICATION) != 0, e.requiresHttps);
    // Kept where the platform keeps them: per user and per machine.
    const WString path = kSettings + u"\\Zones\\" + static_cast<char16_t>(u'0' + e.zone);
    // The current level and flags are read from the user hive; the recommended level is read from
    // the machine hive.
    EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, path, u"CurrentLevel"), e.level);
    EXPECT_EQ(ReadDword(reg(), Hive::LocalMachine, path, u"RecommendedLevel", KEY_WOW64_64KEY),
              e.level);
    EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, path, u"Flags"), a.flags);
    // Each zone's policies are those of its level: scripts run except in
    // Restricted sites.
    EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, path, u"1400"), e.zone == 4 ? 3u : 0u);
  }
  // Both domain lists exist in both hives on a fresh machine, even before any mapping is made.
  for (const char16_t* list : {u"\\ZoneMap\\Domains", u"\\ZoneMap\\EscDomains"}) {
    std::unique_ptr<RegistryKey> key;
    EXPECT_EQ(reg().OpenKey(Hive::CurrentUser, kSettings + list, KEY_READ, &key), 0);
    EXPECT_EQ(reg().OpenKey(Hive::LocalMachine, kSettings + list, KEY_READ | KEY_WOW64_64KEY, &key),
              0);
  }
}

// A machine folder made before zones were kept: the keys are absent and
// the zone manager answers the platform's defaults.
TEST_F(ZonesTest, AMachineWithoutZoneKeysAnswersTheDefaultsAndTakesWrites) {
  // Removes the user's zone and mapping keys, then the whole machine Internet Settings key with
  // its templates, so the registry holds nothing the zone manager could read.
  ASSERT_EQ(DeleteTree(reg(), Hive::CurrentUser, kSettings + u"\\Zones", 0), 0);
  ASSERT_EQ(DeleteTree(reg(), Hive::CurrentUser, kSettings + u"\\ZoneMap", 0), 0);
  ASSERT_EQ(DeleteTree(reg(), Hive::LocalMachine, kSettings, KEY_WOW64_64KEY), 0);

  // The attributes come back from built-in defaults, including Trusted sites' level and its
  // verification flag.
  ZONEATTRIBUTES trusted = Attributes(2);
  EXPECT_EQ(trusted.currentLevel, URLTEMPLATE_MEDIUM);
  EXPECT_NE(trusted.flags & ZAFLAGS_REQUIRE_VERIFICATION, 0u);
  EXPECT_EQ(Attributes(3).recommendedLevel, URLTEMPLATE_MEDHIGH);
  EXPECT_EQ(ZoneOf(u"https://www.bank.example/"), URLZONE_INTERNET);

  // The verification rule holds without stored flags: http is refused and https is accepted, which
  // recreates the user keys.
  EXPECT_EQ(zones().SetZoneMapping(2, u"http://www.bank.example", SZM_CREATE), E_ACCESSDENIED);
  EXPECT_EQ(zones().SetZoneMapping(2, u"https://www.bank.example", SZM_CREATE), S_OK);
  // A path after the host does not change the match.
  EXPECT_EQ(ZoneOf(u"https://www.bank.example/login"), 2u);
  // The built-in templates stand in for the machine's missing ones.
  EXPECT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 2, 0), S_OK);
  // The copy wrote the High template's script policy into the recreated Zones\2 key.
  EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, kSettings + u"\\Zones\\2", u"1400"), 3u);
}

TEST_F(ZonesTest, EveryCallRefusesOnAThreadWithoutCom) {
  std::vector<int32_t> results;
  // A new std::thread never called ComInitialize, so each of the five calls is expected to return
  // CO_E_NOTINITIALIZED.
  std::thread([&] {
    uint32_t zone = 0;
    ZONEATTRIBUTES a{};
    a.size = kZoneAttributesSize;
    results = {zones().MapUrlToZone(u"https://www.bank.example", 0, &zone),
               zones().SetZoneMapping(3, u"www.bank.example", SZM_CREATE),
               zones().GetZoneAttributes(3, &a), zones().SetZoneAttributes(3, &a),
               zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 3, 0)};
  }).join();
  for (int32_t r : results) EXPECT_EQ(r, CO_E_NOTINITIALIZED);
  // ZoneOf runs on the test thread, which has COM; the Internet answer shows the refused
  // SetZoneMapping stored nothing.
  EXPECT_EQ(ZoneOf(u"www.bank.example"), URLZONE_INTERNET) << "nothing was mapped";
}

TEST_F(ZonesTest, UrlsMapToTheMostSpecificMappingUserBeforeMachine) {
  ASSERT_EQ(zones().SetZoneMapping(2, u"https://*.bank.example", SZM_CREATE), S_OK);
  ASSERT_EQ(zones().SetZoneMapping(4, u"evil.bank.example", SZM_CREATE), S_OK);
  ASSERT_EQ(zones().SetZoneMapping(1, u"*.corp.bank.example", SZM_CREATE), S_OK);
  ASSERT_EQ(zones().SetZoneMapping(4, u"*.example", SZM_CREATE), S_OK);
  ASSERT_EQ(zones().SetZoneMapping(1, u"intranet", SZM_CREATE), S_OK);
  MapForMachine(u"*.partner.test", 2);
  MapForMachine(u"evil.bank.example", 1);  // the user's own mapping wins

  struct Case {
    const char16_t* url;
    uint32_t zone;
  };
  const Case table[] = {
      {u"https://www.bank.example/login?x=1", 2},
      {u"https://WWW.Bank.Example:8443/", 2},
      {u"https://user@a.b.bank.example", 2},
      {u"http://www.bank.example/", 4},  // https only: http falls to "*.example"
      {u"https://bank.example/", 4},     // "*.bank.example" needs a label before it
      {u"http://evil.bank.example/", 4},
      {u"https://evil.bank.example/", 4},  // exact host before the wildcard
      {u"https://x.corp.bank.example/", 1},
      {u"https://corp.bank.example/", 2},
      {u"ftp://other.example/", 4},
      {u"https://example/", 3},
      {u"http://intranet/", 1},
      {u"http://www.partner.test/", 2},
      {u"http://www.elsewhere.test/", 3},
      {u"www.elsewhere.test", 3},
      {u"*.bank.example", 4},  // a pattern reads as its http site
      {u"https://*.bank.example", 2},
      {u"C:\\Windows\\notepad.exe", 0},
      {u"file:///C:/Users/Public/page.html", 0},
      {u"file:C:\\page.html", 0},
      {u"about:blank", 3},
  };
  // ZoneOf also expects S_OK for each URL.
  for (const auto& c : table) EXPECT_EQ(ZoneOf(c.url), c.zone) << WideToUtf8(c.url);

  uint32_t zone = 0;
  // An empty string, a URL with no host, an empty label and a port without a host are all refused.
  for (const char16_t* bad : {u"", u"http://", u"http://a..b/", u"https://:443/"})
    EXPECT_EQ(zones().MapUrlToZone(bad, 0, &zone), E_INVALIDARG) << WideToUtf8(bad);
}

TEST_F(ZonesTest, PatternsTheZoneManagerRefuses) {
  // A single 2100-character label.
  const WString tooLong(2100, u'a');
  for (const WString& bad :
       {WString(u""), WString(u"*"), WString(u"https://*"), WString(u"www.*.example"),
        WString(u"**.example"), WString(u"https://www.bank.example/path"),
        WString(u"www.bank.example:443"), WString(u"a..example"), WString(u"://www.bank.example"),
        WString(u"1http://x.example"), WString(u"c://x.example"), WString(u"www bank.example"),
        WString(u"http://" + WString(64, u'a') + u".example"), tooLong}) {
    // Each pattern is refused for delete as well as create, so a malformed delete is answered as
    // invalid and not as not found.
    EXPECT_EQ(zones().SetZoneMapping(3, bad, SZM_CREATE), E_INVALIDARG) << WideToUtf8(bad);
    EXPECT_EQ(zones().SetZoneMapping(3, bad, SZM_DELETE), E_INVALIDARG) << WideToUtf8(bad);
  }
  // Zone 5 lies past the five zones 0 to 4.
  EXPECT_EQ(zones().SetZoneMapping(5, u"www.bank.example", SZM_CREATE), E_INVALIDARG);
  // A flags value other than the two used above.
  EXPECT_EQ(zones().SetZoneMapping(3, u"www.bank.example", 2), E_INVALIDARG);
}

TEST_F(ZonesTest, MappingAnswersItsErrorCases) {
  // Trusted sites requires https: anything else is refused until the bit goes.
  for (const char16_t* p :
       {u"http://www.bank.example", u"www.bank.example", u"*://www.bank.example"})
    EXPECT_EQ(zones().SetZoneMapping(2, p, SZM_CREATE), E_ACCESSDENIED) << WideToUtf8(p);
  // Scheme case does not matter: "HTTPS" meets the verification rule, and the next line's
  // lowercase pattern counts as the same mapping.
  EXPECT_EQ(zones().SetZoneMapping(2, u"HTTPS://www.bank.example", SZM_CREATE), S_OK);
  EXPECT_EQ(zones().SetZoneMapping(2, u"https://www.bank.example", SZM_CREATE), S_OK)
      << "the same mapping again is no error";
  // Mapping the same pattern into another zone is refused, and the existing mapping stays in zone
  // 2.
  EXPECT_EQ(zones().SetZoneMapping(3, u"https://www.bank.example", SZM_CREATE), kFileExists);
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), 2u);

  // Already in another zone comes before the verification rule.
  ASSERT_EQ(zones().SetZoneMapping(3, u"http://www.bank.example", SZM_CREATE), S_OK);
  // Zone 2 would refuse http anyway, but the conflict with zone 3 is what gets reported.
  EXPECT_EQ(zones().SetZoneMapping(2, u"http://www.bank.example", SZM_CREATE), kFileExists);

  ZONEATTRIBUTES trusted = Attributes(2);
  trusted.flags &= ~ZAFLAGS_REQUIRE_VERIFICATION;
  // Clearing the flag through SetZoneAttributes lifts the https rule for later mappings, so the
  // scheme-less pattern on the next line is accepted.
  ASSERT_EQ(zones().SetZoneAttributes(2, &trusted), S_OK);
  EXPECT_EQ(zones().SetZoneMapping(2, u"*.partner.example", SZM_CREATE), S_OK);

  // Deleting: only from the zone the pattern is in.
  EXPECT_EQ(zones().SetZoneMapping(2, u"http://www.bank.example", SZM_DELETE), kNotFound);
  EXPECT_EQ(ZoneOf(u"http://www.bank.example"), 3u) << "a delete in the wrong zone removed it";
  EXPECT_EQ(zones().SetZoneMapping(3, u"nowhere.example", SZM_DELETE), kNotFound);
  EXPECT_EQ(zones().SetZoneMapping(3, u"http://www.bank.example", SZM_DELETE), S_OK);
  // A second delete of the same pattern finds nothing.
  EXPECT_EQ(zones().SetZoneMapping(3, u"http://www.bank.example", SZM_DELETE), kNotFound);
  // The http and https mappings of one host are separate entries, so deleting one leaves the
  // other.
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), 2u) << "the https mapping stays";
  EXPECT_EQ(zones().SetZoneMapping(2, u"https://www.bank.example", SZM_DELETE), S_OK);
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), 3u);
  // Emptied keys go with their last mapping; the other domain's stay.
  std::unique_ptr<RegistryKey> key;
  const WString domains = kSettings + u"\\ZoneMap\\Domains";
  // Once its last mapping is deleted, the bank.example key is gone, while Domains itself and
  // partner.example remain.
  EXPECT_EQ(reg().OpenKey(Hive::CurrentUser, domains + u"\\bank.example", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg().OpenKey(Hive::CurrentUser, domains, KEY_READ, &key), 0);
  // "*.partner.example" is kept as value "*" under key partner.example\*, holding the zone number.
  EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, domains + u"\\partner.example\\*", u"*"), 2u);
}

// The registry refuses a key name over 255 characters: a mapping whose
// sub-domain part is that long passes the pattern rules and fails on write.
TEST_F(ZonesTest, AWriteTheRegistryRefusesIsTheMappingsFailure) {
  // Each label is 60 characters, shorter than the 64-character label refused earlier, so the
  // pattern passes the pattern rules.
  const WString label(60, u'x');
  // The five labels joined by dots make 5×60+4 = 304 characters of sub-domain, more than the
  // registry's 255 for a key name.
  const WString pattern =
      u"*." + label + u"." + label + u"." + label + u"." + label + u"." + label + u".bank.example";
  // The failed registry write comes back from SetZoneMapping as E_INVALIDARG.
  EXPECT_EQ(zones().SetZoneMapping(3, pattern, SZM_CREATE), E_INVALIDARG);
  // The pattern has no scheme, so zone 2 refuses it before any write is tried.
  EXPECT_EQ(zones().SetZoneMapping(2, pattern, SZM_CREATE), E_ACCESSDENIED)
      << "the verification rule answers before the write";
  // Neither call left a mapping behind.
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), URLZONE_INTERNET);
}

TEST_F(ZonesTest, AttributesRoundTripAndSurviveReopening) {
  ZONEATTRIBUTES a = Attributes(3);
  a.currentLevel = URLTEMPLATE_HIGH;
  a.recommendedLevel = 0x12345;  // not a template level: kept as given
  a.flags = 0x7;
  std::u16string name = u"Internet (bank)";
  // Copies the name together with its terminating character into the fixed array.
  std::copy(name.begin(), name.end() + 1, a.displayName);
  ASSERT_EQ(zones().SetZoneAttributes(3, &a), S_OK);

  std::string error;
  // A second platform on the same emulated machine reads the attributes back, so they were stored
  // in that machine's registry rather than held only by the first zone manager.
  auto other = CreateEmulatedPlatform(machine_.machine(), ProcessKind::Native, "other", &error);
  ASSERT_TRUE(other) << error;
  ZONEATTRIBUTES b{};
  b.size = kZoneAttributesSize;
  ASSERT_EQ(other->zones().GetZoneAttributes(3, &b), S_OK);
  EXPECT_EQ(b.currentLevel, URLTEMPLATE_HIGH);
  EXPECT_EQ(b.recommendedLevel, 0x12345u);
  EXPECT_EQ(b.flags, 0x7u);
  EXPECT_EQ(WideToUtf8(b.displayName), "Internet (bank)");
  EXPECT_EQ(Attributes(2).currentLevel, URLTEMPLATE_MEDIUM) << "other zones unchanged";

  // Refusals.
  ZONEATTRIBUTES bad = a;
  // Both calls refuse each of these sizes, including one far too large.
  for (uint32_t size : {0u, 1459u, 1461u, uint32_t(sizeof(ZONEATTRIBUTES) * 2)}) {
    bad.size = size;
    EXPECT_EQ(zones().GetZoneAttributes(3, &bad), E_INVALIDARG) << size;
    EXPECT_EQ(zones().SetZoneAttributes(3, &bad), E_INVALIDARG) << size;
  }
  bad = a;
  // Fills the description with no terminator, which SetZoneAttributes must refuse.
  std::fill(std::begin(bad.description), std::end(bad.description), u'x');
  EXPECT_EQ(zones().SetZoneAttributes(3, &bad), E_INVALIDARG) << "an unterminated text";
  EXPECT_EQ(zones().GetZoneAttributes(5, &a), E_INVALIDARG);
  EXPECT_EQ(zones().SetZoneAttributes(5, &a), E_INVALIDARG);
  // None of the refused calls changed the stored flags.
  EXPECT_EQ(Attributes(3).flags, 0x7u);
}

TEST_F(ZonesTest, TemplatePoliciesAreCopiedIntoTheZone) {
  const WString internet = kSettings + u"\\Zones\\3";
  // On a fresh machine the Internet zone runs scripts; the copy below changes that.
  ASSERT_EQ(ReadDword(reg(), Hive::CurrentUser, internet, u"1400"), 0u);
  ASSERT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 3, 0), S_OK);
  for (const char16_t* action : {u"1001", u"1004", u"1200", u"1400", u"1803"})
    EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, internet, action), 3u) << WideToUtf8(action);
  // Copying policies leaves the zone's current level at its default.
  EXPECT_EQ(Attributes(3).currentLevel, URLTEMPLATE_MEDHIGH) << "the level is the caller's to set";

  // The machine's template key is the one copied.
  std::unique_ptr<RegistryKey> key;
  // Adds a value to the machine's Low template that only the machine key can supply.
  ASSERT_EQ(reg().CreateKey(Hive::LocalMachine, kSettings + u"\\TemplatePolicies\\Low",
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key),
            0);
  ASSERT_EQ(RegWriteDword(*key, u"2500", 1), 0);
  ASSERT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_LOW, 3, 0), S_OK);
  EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, internet, u"1400"), 0u);
  // The value written only in the machine key arrives in the zone, alongside the Low template's
  // script policy.
  EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, internet, u"2500"), 1u);

  // The custom level and two other values that are not template levels are refused.
  for (uint32_t level : {uint32_t{URLTEMPLATE_CUSTOM}, 0x10001u, 0x13000u})
    EXPECT_EQ(zones().CopyTemplatePoliciesToZone(level, 3, 0), E_INVALIDARG) << level;
  EXPECT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 5, 0), E_INVALIDARG);
  // A nonzero flags value is refused.
  EXPECT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 3, 1), E_INVALIDARG);
  // The refused calls left the policies that the Low copy wrote.
  EXPECT_EQ(ReadDword(reg(), Hive::CurrentUser, internet, u"1400"), 0u);
}

// A user without administrator rights still keeps mappings and levels: they
// are the user's own.
class ZonesUserTest : public ZonesTest {
 protected:
  // A non-administrator profile; every other part of the fixture stays the same.
  ZonesUserTest() : ZonesTest("win10-x64-user") {}
};

TEST_F(ZonesUserTest, MappingsAndLevelsArePerUser) {
  // The user sees the same Trusted sites verification flag as an administrator does.
  EXPECT_EQ(Attributes(2).flags & ZAFLAGS_REQUIRE_VERIFICATION, ZAFLAGS_REQUIRE_VERIFICATION);
  EXPECT_EQ(zones().SetZoneMapping(2, u"https://www.bank.example", SZM_CREATE), S_OK);
  EXPECT_EQ(ZoneOf(u"https://www.bank.example"), 2u);
  // A template copy also succeeds for this user, since it writes only the user's zone key.
  EXPECT_EQ(zones().CopyTemplatePoliciesToZone(URLTEMPLATE_HIGH, 3, 0), S_OK);
}

}  // namespace
}  // namespace Kestrane::Testing
