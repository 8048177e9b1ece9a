// Firewall, antivirus and Windows Update on emulated PCs: productState
// decoding, both Security Center generations, the typed readers and their
// box, failures and the COM rule.
#include "inspect/security_products.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/dialogs.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::System {
namespace {

using namespace Platform;
using Testing::TestMachine;

struct ComScope {
  ComScope() { ComInitialize(); }
  ~ComScope() { ComUninitialize(); }
};

// A machine made current, with COM on the test's thread and every dialog
// recorded.
class SecurityProductsTest : public ::testing::Test {
 protected:
  void Make(const char* profile = "win10-x64") {
    machine_ = std::make_unique<TestMachine>(profile);
    machine_->MakeCurrent();
    DialogsOptions options;
    options.scriptedOnly = true;
    options.observer = [this](const DialogRequest& r, int) { dialogs_.push_back(r); };
    machine_->platform().SetDialogs(CreateDialogs(std::move(options)));
  }

  std::string StateFile() const { return machine_->machine()->statePath("security_center.json"); }

  void Change(const std::function<void(SecurityCenterState*)>& change) {
    ASSERT_EQ(ChangeSecurityCenterState(StateFile(),
                                        [&](SecurityCenterState* s) {
                                          change(s);
                                          return 0;
                                        }),
              0);
  }

  void Add(SecurityProduct::Kind kind, WStringView name, uint32_t state,
           std::vector<std::pair<WString, WmiValue>> properties = {}) {
    SecurityProduct p;
    p.kind = kind;
    p.name = WString(name);
    p.company = u"Maker " + WString(name);
    p.version = u"1.2";
    p.state = state;
    p.properties = std::move(properties);
    Change([&](SecurityCenterState* s) { s->products.push_back(p); });
  }

  size_t UndesiredTypeBoxes() const {
    size_t n = 0;
    for (const auto& d : dialogs_) {
      EXPECT_EQ(d.text, u"Undesired type found");
      EXPECT_EQ(d.title, u"Error type");
      EXPECT_TRUE(d.instruction.empty());
      EXPECT_EQ(d.buttons, DialogButtons::Ok);
      ++n;
    }
    return n;
  }

  ComScope com_;
  std::unique_ptr<TestMachine> machine_;
  std::vector<DialogRequest> dialogs_;
};

TEST_F(SecurityProductsTest, ProductStateDecodesBitTwelveAndTheLowByte) {
  struct Case {
    uint32_t state;
    bool on, upToDate;
  };
  const Case table[] = {
      {0x61100, true, true},    // on, signatures current
      {0x61110, true, false},   // on, signatures out of date
      {0x60100, false, true},   // off
      {0x60110, false, false},  // off and out of date
      {0x51000, true, true},    // another maker's third byte changes nothing
      {0x00001001, true, false}, {0xFFFFEFFF, false, false}, {0, false, true},
  };
  Make();
  for (const auto& c : table) {
    Add(SecurityProduct::Kind::AntiVirus, u"AV " + Utf8ToWide(std::to_string(c.state)), c.state);
    Add(SecurityProduct::Kind::Firewall, u"FW " + Utf8ToWide(std::to_string(c.state)), c.state);
  }
  std::vector<AntivirusProductInfo> av;
  std::vector<FirewallProductInfo> fw;
  ASSERT_EQ(ListAntivirusProducts(&av), 0);
  ASSERT_EQ(ListFirewallProducts(&fw), 0);
  ASSERT_EQ(av.size(), std::size(table));
  ASSERT_EQ(fw.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(std::to_string(table[i].state));
    EXPECT_EQ(av[i].name, u"AV " + Utf8ToWide(std::to_string(table[i].state)));
    EXPECT_EQ(av[i].onAccessScanningEnabled, table[i].on);
    EXPECT_EQ(av[i].productUptoDate, table[i].upToDate);
    // The newer generation tells neither company nor version.
    EXPECT_TRUE(av[i].company.empty());
    EXPECT_TRUE(av[i].version.empty());
    EXPECT_EQ(fw[i].name, u"FW " + Utf8ToWide(std::to_string(table[i].state)));
    EXPECT_EQ(fw[i].enabled, table[i].on);
    EXPECT_TRUE(fw[i].company.empty());
  }
  EXPECT_EQ(UndesiredTypeBoxes(), 0u);
}

TEST_F(SecurityProductsTest, TheOlderGenerationIsReadByItsOwnProperties) {
  Make("winxp-sp3-x86");
  Add(SecurityProduct::Kind::AntiVirus, u"Guard", 0x61110);
  Add(SecurityProduct::Kind::Firewall, u"Wall", 0x61100);
  // The older generation's booleans are what counts, not a productState.
  Add(SecurityProduct::Kind::AntiVirus, u"Typed", 0,
      {{u"onAccessScanningEnabled", WmiValue{WmiValue::VT_BOOL, 0xFFFF, u""}},
       {u"productUptoDate", WmiValue{WmiValue::VT_I4, 0xFFFFFFFF, u""}},
       {u"productState", WmiValue{WmiValue::VT_I4, 0x61100, u""}}});
  std::vector<AntivirusProductInfo> av;
  std::vector<FirewallProductInfo> fw;
  ASSERT_EQ(ListAntivirusProducts(&av), 0);
  ASSERT_EQ(ListFirewallProducts(&fw), 0);
  ASSERT_EQ(av.size(), 2u);
  EXPECT_EQ(av[0].name, u"Guard");
  EXPECT_EQ(av[0].company, u"Maker Guard");
  EXPECT_EQ(av[0].version, u"1.2");
  EXPECT_TRUE(av[0].onAccessScanningEnabled);
  EXPECT_FALSE(av[0].productUptoDate);
  EXPECT_TRUE(av[1].onAccessScanningEnabled);
  EXPECT_FALSE(av[1].productUptoDate) << "only a VT_BOOL holding VARIANT_TRUE is true";
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_TRUE(fw[0].enabled);
  EXPECT_EQ(fw[0].company, u"Maker Wall");
  EXPECT_EQ(UndesiredTypeBoxes(), 0u);
}

TEST_F(SecurityProductsTest, ListingOutcomesByMachine) {
  struct Case {
    const char* profile;
    int32_t result;
  };
  const Case table[] = {
      {"win10-x64", WBEM_S_FALSE},  // nothing registered: a positive code
      {"win7-x86", WBEM_S_FALSE},
      {"winxp-sp3-x86", WBEM_S_FALSE},
      {"win2008r2-x64", WBEM_E_INVALID_NAMESPACE},  // server editions have no Security Center
      {"win2003-x86", WBEM_E_INVALID_NAMESPACE},
      {"winnt4-x86", REGDB_E_CLASSNOTREG},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.profile);
    Make(c.profile);
    std::vector<AntivirusProductInfo> av(2);
    std::vector<FirewallProductInfo> fw(3);
    EXPECT_EQ(ListAntivirusProducts(&av), c.result);
    EXPECT_EQ(ListFirewallProducts(&fw), c.result);
    EXPECT_TRUE(av.empty()) << "the list is cleared first";
    EXPECT_TRUE(fw.empty());
  }
}

TEST_F(SecurityProductsTest, TheWindowsFirewallAlone) {
  Make();
  Change([](SecurityCenterState* s) { s->firewallEnabled = true; });
  std::vector<FirewallProductInfo> fw;
  EXPECT_GT(ListFirewallProducts(&fw), 0);
  EXPECT_TRUE(fw.empty());
  bool on = false;
  EXPECT_EQ(GetWindowsFirewallEnabled(&on), 0);
  EXPECT_TRUE(on);
  Change([](SecurityCenterState* s) { s->firewallEnabled = false; });
  EXPECT_EQ(GetWindowsFirewallEnabled(&on), 0);
  EXPECT_FALSE(on);
  // No firewall manager before XP service pack 2: the out value stays.
  Make("win2000-x86");
  on = true;
  EXPECT_EQ(GetWindowsFirewallEnabled(&on), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(on);
}

TEST_F(SecurityProductsTest, AutomaticUpdatesCountFromNotifyBeforeDownload) {
  Make();
  const struct {
    int32_t level;
    bool enabled;
  } table[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}};
  for (const auto& c : table) {
    Change([&](SecurityCenterState* s) { s->autoUpdateLevel = c.level; });
    int32_t level = -1;
    EXPECT_EQ(IsAutomaticUpdateEnabled(&level), c.enabled) << c.level;
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(IsAutomaticUpdateEnabled(nullptr), c.enabled);
  }
  Make("winnt4-x86");
  int32_t level = -1;
  EXPECT_FALSE(IsAutomaticUpdateEnabled(&level));
  EXPECT_EQ(level, -1);
}

TEST_F(SecurityProductsTest, AThreadWithoutComLearnsNothing) {
  Make();
  Add(SecurityProduct::Kind::AntiVirus, u"Guard", 0x61100);
  std::thread([] {
    std::vector<AntivirusProductInfo> av(1);
    std::vector<FirewallProductInfo> fw;
    EXPECT_EQ(ListAntivirusProducts(&av), CO_E_NOTINITIALIZED);
    EXPECT_TRUE(av.empty());
    EXPECT_EQ(ListFirewallProducts(&fw), CO_E_NOTINITIALIZED);
    bool on = false;
    EXPECT_EQ(GetWindowsFirewallEnabled(&on), CO_E_NOTINITIALIZED);
    EXPECT_FALSE(on);
    int32_t level = -1;
    EXPECT_FALSE(IsAutomaticUpdateEnabled(&level));
    EXPECT_EQ(level, -1);
  }).join();
}

TEST_F(SecurityProductsTest, AWronglyTypedStateShowsTheBoxOncePerInstanceAndCountsAsZero) {
  Make();
  Add(SecurityProduct::Kind::AntiVirus, u"Text", 0x61110,
      {{u"productState", WmiValue{WmiValue::VT_BSTR, 0, u"0x61110"}}});
  Add(SecurityProduct::Kind::AntiVirus, u"Fine", 0x61110);
  Add(SecurityProduct::Kind::AntiVirus, u"Null", 0x61110,
      {{u"productState", WmiValue{WmiValue::VT_NULL, 0, u""}}});
  Add(SecurityProduct::Kind::Firewall, u"Flag", 0x61100,
      {{u"productState", WmiValue{WmiValue::VT_BOOL, 0xFFFF, u""}}});
  std::vector<AntivirusProductInfo> av;
  ASSERT_EQ(ListAntivirusProducts(&av), 0);
  ASSERT_EQ(av.size(), 3u);
  EXPECT_EQ(UndesiredTypeBoxes(), 2u);
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(av[i].onAccessScanningEnabled) << i;
    EXPECT_TRUE(av[i].productUptoDate) << i;
  }
  EXPECT_TRUE(av[1].onAccessScanningEnabled);
  EXPECT_FALSE(av[1].productUptoDate);
  std::vector<FirewallProductInfo> fw;
  ASSERT_EQ(ListFirewallProducts(&fw), 0);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_FALSE(fw[0].enabled);
  EXPECT_EQ(UndesiredTypeBoxes(), 3u);
}

TEST_F(SecurityProductsTest, TypedReadersWidenByTypeAndRefuseTheRest) {
  Make();
  struct Case {
    const char16_t* name;
    WmiValue value;
    int64_t asInt;
    bool box;
  };
  const Case table[] = {
      {u"i1", {WmiValue::VT_I1, 0xFF, u""}, -1, false},
      {u"ui1", {WmiValue::VT_UI1, 0xFF, u""}, 255, false},
      {u"i2", {WmiValue::VT_I2, 0xFFFE, u""}, -2, false},
      {u"ui2", {WmiValue::VT_UI2, 0xFFFE, u""}, 65534, false},
      {u"i4", {WmiValue::VT_I4, 0xFFFFFFFF, u""}, -1, false},
      {u"int", {WmiValue::VT_INT, 0x80000000, u""}, -2147483648LL, false},
      {u"ui4", {WmiValue::VT_UI4, 0xFFFFFFFF, u""}, 4294967295LL, false},
      {u"i8", {WmiValue::VT_I8, 0x8000000000000000ull, u""}, INT64_MIN, false},
      {u"ui8", {WmiValue::VT_UI8, 0xFFFFFFFFFFFFFFFFull, u""}, -1, false},
      {u"uint", {WmiValue::VT_UINT, 7, u""}, 0, true},
      {u"bool", {WmiValue::VT_BOOL, 0xFFFF, u""}, 0, true},
      {u"text", {WmiValue::VT_BSTR, 0, u"12"}, 0, true},
      {u"null", {WmiValue::VT_NULL, 0, u""}, 0, true},
      {u"empty", {WmiValue::VT_EMPTY, 0, u""}, 0, true},
      {u"r8", {WmiValue::VT_R8, 0x4000000000000000ull, u""}, 0, true},
  };
  std::vector<std::pair<WString, WmiValue>> props;
  for (const auto& c : table) props.emplace_back(c.name, c.value);
  props.emplace_back(u"false", WmiValue{WmiValue::VT_BOOL, 0, u""});
  props.emplace_back(u"one", WmiValue{WmiValue::VT_BOOL, 1, u""});
  Add(SecurityProduct::Kind::AntiVirus, u"Typed", 0x61100, props);

  WmiQuery q;
  ASSERT_EQ(q.Initialize(), 0);
  ASSERT_EQ(q.Connect(u"root\\SecurityCenter2"), 0);
  ASSERT_EQ(q.Query(u"AntiVirusProduct"), 0);
  int seen = 0;
  EXPECT_EQ(q.ForEach([&](CEasyWMIObject& o) {
    ++seen;
    for (const auto& c : table) {
      SCOPED_TRACE(WideToUtf8(c.name));
      const size_t before = dialogs_.size();
      EXPECT_EQ(o.GetInt(c.name), c.asInt);
      EXPECT_EQ(dialogs_.size() - before, c.box ? 1u : 0u);
      EXPECT_EQ(o.GetString(c.name), c.value.vt == WmiValue::VT_BSTR ? c.value.text : u"");
    }
    // A read that fails is silent.
    const size_t before = dialogs_.size();
    EXPECT_EQ(o.GetInt(u"noSuchProperty"), 0);
    EXPECT_EQ(dialogs_.size(), before);
    EXPECT_TRUE(o.GetBool(u"bool"));
    EXPECT_FALSE(o.GetBool(u"false"));
    EXPECT_FALSE(o.GetBool(u"one"));
    EXPECT_FALSE(o.GetBool(u"i4"));
    EXPECT_FALSE(o.GetBool(u"noSuchProperty"));
    EXPECT_EQ(o.GetString(u"DisplayName"), u"Typed");
  }),
            0);
  EXPECT_EQ(seen, 1);
}

TEST_F(SecurityProductsTest, TheQueryWrapperReportsHowTheWalkEnded) {
  Make();
  WmiQuery early;
  EXPECT_LT(early.Connect(u"root\\SecurityCenter2"), 0) << "no locator yet";
  EXPECT_LT(early.Query(u"AntiVirusProduct"), 0);
  EXPECT_LT(early.ForEach([](CEasyWMIObject&) { ADD_FAILURE(); }), 0);

  WmiQuery q;
  ASSERT_EQ(q.Initialize(), 0);
  ASSERT_EQ(q.Initialize(), 0) << "security set before counts as done";
  EXPECT_EQ(q.Connect(u"root\\SecurityCenter"), WBEM_E_INVALID_NAMESPACE);
  EXPECT_LT(q.Query(u"AntiVirusProduct"), 0) << "the failed connect left no services";
  ASSERT_EQ(q.Connect(u"root\\SecurityCenter2"), 0);
  EXPECT_EQ(q.Query(u"NoSuchClass"), WBEM_E_INVALID_CLASS);
  EXPECT_LT(q.ForEach([](CEasyWMIObject&) { ADD_FAILURE(); }), 0);

  Add(SecurityProduct::Kind::AntiVirus, u"One", 0x61100);
  Add(SecurityProduct::Kind::AntiVirus, u"Two", 0x61100);
  Add(SecurityProduct::Kind::AntiVirus, u"Three", 0x61100);
  // A walk that fails after the first instance: the failure is the result,
  // what was delivered stays delivered.
  ASSERT_EQ(q.Query(u"AntiVirusProduct"), 0);
  std::vector<WString> names;
  EXPECT_EQ(q.ForEach([&](CEasyWMIObject& o) {
    names.push_back(o.GetString(u"displayName"));
    if (names.size() == 1) ComUninitialize();
  }),
            CO_E_NOTINITIALIZED);
  ComInitialize();
  EXPECT_EQ(names, std::vector<WString>{u"One"});
  // The same enumerator goes on where it stopped.
  EXPECT_EQ(q.ForEach([&](CEasyWMIObject& o) { names.push_back(o.GetString(u"displayName")); }), 0);
  EXPECT_EQ(names, (std::vector<WString>{u"One", u"Two", u"Three"}));
  // Walked to its end, the enumerator has nothing more: the positive code.
  EXPECT_EQ(q.ForEach([](CEasyWMIObject&) { ADD_FAILURE(); }), WBEM_S_FALSE);
}

TEST_F(SecurityProductsTest, TheHandlersAppendByGeneration) {
  Make();
  Add(SecurityProduct::Kind::Firewall, u"Wall", 0x61100,
      {{u"enabled", WmiValue{WmiValue::VT_BOOL, 0, u""}},
       {u"companyName", WmiValue{WmiValue::VT_BSTR, 0, u"Wall Ltd."}}});
  for (int generation : {2, 1}) {
    SCOPED_TRACE(generation);
    WmiQuery q;
    ASSERT_EQ(q.Initialize(), 0);
    ASSERT_EQ(q.Connect(u"root\\SecurityCenter2"), 0);
    ASSERT_EQ(q.Query(u"FirewallProduct"), 0);
    std::vector<FirewallProductInfo> out(1);  // appended to, never cleared
    Security::FirewallProductHandler handler(generation, &out);
    EXPECT_EQ(q.ForEach([&](CEasyWMIObject& o) { handler(o); }), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].name, u"Wall");
    // The second generation reads productState; the first its boolean.
    EXPECT_EQ(out[1].enabled, generation == 2);
    EXPECT_EQ(out[1].company, generation == 2 ? u"" : u"Wall Ltd.");
  }
}

}  // namespace
}  // namespace Kestrane::System
