// Security Center facility of the emulated PC: namespaces by system,
// enumeration codes, typed properties, COM refusal, the firewall manager and
// Automatic Updates, and the state document across programs.
#include "platform/security_center.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/com.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

// COM initialised on the calling thread for the guard's life.
struct ComScope {
  // COM is on only for the guard's scope; the thread test builds objects under it and then uses
  // them after it ends.
  ComScope() { ComInitialize(); }
  ~ComScope() { ComUninitialize(); }
};

// The machine's Security Center state document, shared by the tests and the facility.
std::string StateFile(const TestMachine& m) {
  return m.machine()->statePath("security_center.json");
}

// A nonzero code from CreateLocator is returned before ConnectServer runs, so without WMI the
// locator's error is the result.
int32_t Connect(Platform::Platform& p, WStringView ns, std::unique_ptr<WbemServices>* out) {
  std::unique_ptr<WbemLocator> locator;
  if (int32_t e = p.securityCenter().CreateLocator(&locator)) return e;
  return locator->ConnectServer(ns, out);
}

// Every instance of a class, and the code of the Next call that ended the walk.
std::vector<std::unique_ptr<WbemClassObject>> Instances(WbemServices& services, WStringView cls,
                                                        int32_t* last) {
  std::vector<std::unique_ptr<WbemClassObject>> all;
  std::unique_ptr<WbemEnumerator> e;
  *last = services.ExecQuery(u"WQL", u"SELECT * FROM " + WString(cls), &e);
  // On a failed query *last holds ExecQuery's code and no walk happens.
  if (*last) return all;
  // At most 1000 Next calls, so an enumerator that never ends cannot hang the test; the first code
  // other than WBEM_S_NO_ERROR ends the walk, stays in *last and must come without an object.
  for (int guard = 0; guard < 1000; ++guard) {
    std::unique_ptr<WbemClassObject> o;
    *last = e->Next(WBEM_INFINITE, &o);
    if (*last != WBEM_S_NO_ERROR) {
      EXPECT_EQ(o, nullptr) << "no object comes with " << *last;
      break;
    }
    EXPECT_NE(o, nullptr);
    all.push_back(std::move(o));
  }
  return all;
}

// Records a failure when the property is missing and then returns a default WmiValue.
WmiValue Get(WbemClassObject& o, WStringView name) {
  WmiValue v;
  EXPECT_EQ(o.Get(name, &v), WBEM_S_NO_ERROR) << WideToUtf8(name);
  return v;
}

// Company and version default to empty and properties stays empty, so every property is derived.
SecurityProduct Product(SecurityProduct::Kind kind, WStringView name, uint32_t state,
                        WStringView company = u"", WStringView version = u"") {
  SecurityProduct p;
  p.kind = kind;
  p.name = WString(name);
  p.state = state;
  p.company = WString(company);
  p.version = WString(version);
  return p;
}

// Appends one product; the callback's 0 lets ChangeSecurityCenterState write the change.
void Add(const TestMachine& m, SecurityProduct p) {
  ASSERT_EQ(ChangeSecurityCenterState(StateFile(m),
                                      [&](SecurityCenterState* s) {
                                        s->products.push_back(p);
                                        return 0;
                                      }),
            0);
}

// Manager, local policy, current profile, then the flag; the first nonzero code is returned, so on
// failure *enabled keeps its value.
int32_t FirewallEnabled(Platform::Platform& p, int16_t* enabled) {
  std::unique_ptr<FirewallManager> manager;
  if (int32_t e = p.securityCenter().CreateFirewallManager(&manager)) return e;
  std::unique_ptr<FirewallPolicy> policy;
  if (int32_t e = manager->LocalPolicy(&policy)) return e;
  std::unique_ptr<FirewallProfile> profile;
  if (int32_t e = policy->CurrentProfile(&profile)) return e;
  return profile->FirewallEnabled(enabled);
}

// The same chain for Automatic Updates: object, settings, notification level.
int32_t UpdateLevel(Platform::Platform& p, int32_t* level) {
  std::unique_ptr<AutomaticUpdates> au;
  if (int32_t e = p.securityCenter().CreateAutomaticUpdates(&au)) return e;
  std::unique_ptr<AutomaticUpdatesSettings> settings;
  if (int32_t e = au->Settings(&settings)) return e;
  return settings->NotificationLevel(level);
}

TEST(SecurityCenter, NamespacesAndObjectsFollowTheSystem) {
  ComScope com;
  struct Case {
    const char* profile;
    bool sc1, sc2, firewallManager, wmi;
  };
  // Per profile: root\SecurityCenter, root\SecurityCenter2, the firewall manager, WMI. Only XP has
  // the first namespace, Vista and later the second, the servers neither; Windows 2000 lacks the
  // firewall manager and NT 4 has no WMI.
  const Case table[] = {
      {"win10-x64", false, true, true, true},      {"win81-x64", false, true, true, true},
      {"win7-x86", false, true, true, true},       {"vista-x86", false, true, true, true},
      {"winxp-sp3-x86", true, false, true, true},  {"winxp-x64", true, false, true, true},
      {"win2008r2-x64", false, false, true, true}, {"win2003-x86", false, false, true, true},
      {"win2000-x86", false, false, false, true},  {"winnt4-x86", false, false, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.profile);
    TestMachine m(c.profile);
    std::unique_ptr<WbemServices> s;
    // Without WMI the locator is not registered, so both connects fail with REGDB_E_CLASSNOTREG;
    // with WMI a missing namespace is WBEM_E_INVALID_NAMESPACE.
    const int32_t noLocator = c.wmi ? 0 : REGDB_E_CLASSNOTREG;
    EXPECT_EQ(Connect(m.platform(), u"root\\SecurityCenter", &s),
              c.wmi ? (c.sc1 ? 0 : WBEM_E_INVALID_NAMESPACE) : noLocator);
    EXPECT_EQ(s != nullptr, c.sc1);
    EXPECT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s),
              c.wmi ? (c.sc2 ? 0 : WBEM_E_INVALID_NAMESPACE) : noLocator);
    EXPECT_EQ(s != nullptr, c.sc2);
    int16_t on = 0;
    EXPECT_EQ(FirewallEnabled(m.platform(), &on), c.firewallManager ? 0 : REGDB_E_CLASSNOTREG);
    // A failed chain leaves on at 0; a working one reports the default VARIANT_TRUE.
    EXPECT_EQ(on, c.firewallManager ? VARIANT_TRUE : 0);
    int32_t level = -1;
    // Automatic Updates follows the WMI column: NT 4 refuses it and level stays -1, elsewhere the
    // default is AU_SCHEDULED_INSTALLATION.
    EXPECT_EQ(UpdateLevel(m.platform(), &level), c.wmi ? 0 : REGDB_E_CLASSNOTREG);
    EXPECT_EQ(level, c.wmi ? AU_SCHEDULED_INSTALLATION : -1);
    // The template wrote its defaults on every profile.
    EXPECT_TRUE(std::filesystem::exists(StateFile(m)));
  }
}

TEST(SecurityCenter, NamespaceNamesAsWmiReadsThem) {
  ComScope com;
  TestMachine m;
  std::unique_ptr<WbemServices> s;
  // Letter case, either slash and a local-machine prefix all reach the same namespace.
  for (const char16_t* ns : {u"ROOT\\securitycenter2", u"root/SecurityCenter2",
                             u"\\\\.\\root\\SecurityCenter2", u"//./root/SecurityCenter2"}) {
    EXPECT_EQ(Connect(m.platform(), ns, &s), 0) << WideToUtf8(ns);
  }
  // Empty, bare root, an extra segment, no root and a longer name are refused, and s is cleared
  // though it held a connection from the loop above.
  for (const char16_t* ns :
       {u"", u"root", u"root\\SecurityCenter2\\x", u"SecurityCenter2", u"root\\SecurityCenter22"}) {
    EXPECT_EQ(Connect(m.platform(), ns, &s), WBEM_E_INVALID_NAMESPACE) << WideToUtf8(ns);
    EXPECT_EQ(s, nullptr);
  }
}

TEST(SecurityCenter, EnumerationEndsWithAPositiveCodeAfterTheLastInstance) {
  ComScope com;
  TestMachine m;
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
  int32_t last = 0;
  // A fresh machine has no third-party product: the first Next ends it.
  EXPECT_TRUE(Instances(*s, u"AntiVirusProduct", &last).empty());
  EXPECT_EQ(last, WBEM_S_FALSE);
  EXPECT_TRUE(Instances(*s, u"FirewallProduct", &last).empty());
  EXPECT_EQ(last, WBEM_S_FALSE);

  // Two antivirus entries around one firewall entry: each class shows only its kind, in the order
  // added.
  Add(m, Product(SecurityProduct::Kind::AntiVirus, u"Alpha AV", 0x61100));
  Add(m, Product(SecurityProduct::Kind::Firewall, u"Wall", 0x61100));
  Add(m, Product(SecurityProduct::Kind::AntiVirus, u"Beta AV", 0x60100));
  // Class names match in any letter case.
  auto av = Instances(*s, u"antivirusproduct", &last);
  EXPECT_EQ(last, WBEM_S_FALSE);
  ASSERT_EQ(av.size(), 2u);
  EXPECT_EQ(Get(*av[0], u"displayName").text, u"Alpha AV");
  EXPECT_EQ(Get(*av[1], u"displayName").text, u"Beta AV");
  EXPECT_EQ(Instances(*s, u"FirewallProduct", &last).size(), 1u);

  // Past the end it stays at the end.
  std::unique_ptr<WbemEnumerator> e;
  ASSERT_EQ(s->ExecQuery(u"WQL", u"SELECT * FROM FirewallProduct", &e), 0);
  std::unique_ptr<WbemClassObject> o;
  // After the only instance every call answers WBEM_S_FALSE, a zero timeout included, and clears
  // o, which still held the first object.
  EXPECT_EQ(e->Next(WBEM_INFINITE, &o), WBEM_S_NO_ERROR);
  EXPECT_EQ(e->Next(WBEM_INFINITE, &o), WBEM_S_FALSE);
  EXPECT_EQ(e->Next(0, &o), WBEM_S_FALSE);
  EXPECT_EQ(o, nullptr);
}

TEST(SecurityCenter, QueriesOutsideWhatWmiTakesFail) {
  ComScope com;
  TestMachine m;
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
  struct Case {
    const char16_t* language;
    const char16_t* query;
    int32_t result;
  };
  // Language and keywords match in any case with any whitespace, tabs included; another language
  // is an invalid query type. Only SELECT * FROM one name is taken: a property list, no class, a
  // WHERE clause or punctuation is an invalid query, and a well-formed unknown name an invalid
  // class.
  const Case table[] = {
      {u"wql", u"select  *  from\tFirewallProduct", WBEM_S_NO_ERROR},
      {u"WQL", u"SELECT * FROM AntiSpywareProduct", WBEM_S_NO_ERROR},
      {u"SQL", u"SELECT * FROM FirewallProduct", WBEM_E_INVALID_QUERY_TYPE},
      {u"WQL", u"SELECT displayName FROM FirewallProduct", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM FirewallProduct WHERE x=1", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Fire;wall", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_Process", WBEM_E_INVALID_CLASS},
  };
  for (const auto& c : table) {
    std::unique_ptr<WbemEnumerator> e;
    EXPECT_EQ(s->ExecQuery(c.language, c.query, &e), c.result) << WideToUtf8(c.query);
    // An enumerator is returned exactly when the query succeeds.
    EXPECT_EQ(e != nullptr, c.result == 0);
  }
  // The first generation has no anti-spyware class.
  TestMachine xp("winxp-sp3-x86");
  ASSERT_EQ(Connect(xp.platform(), u"root\\SecurityCenter", &s), 0);
  std::unique_ptr<WbemEnumerator> e;
  // AntiSpywareProduct worked on the second namespace above but is unknown on XP's first.
  EXPECT_EQ(s->ExecQuery(u"WQL", u"SELECT * FROM AntiSpywareProduct", &e), WBEM_E_INVALID_CLASS);
}

TEST(SecurityCenter, EachGenerationShowsItsOwnTypedProperties) {
  ComScope com;
  for (const char* profile : {"win10-x64", "winxp-sp3-x86"}) {
    SCOPED_TRACE(profile);
    // Windows 10 uses the second namespace and its properties, XP the first.
    const bool second = std::string(profile) == "win10-x64";
    TestMachine m(profile);
    Add(m, Product(SecurityProduct::Kind::AntiVirus, u"Guard", 0x61110, u"Guard Inc.", u"7.1"));
    Add(m, Product(SecurityProduct::Kind::Firewall, u"Wall", 0x60100, u"Wall Ltd.", u"2"));
    std::unique_ptr<WbemServices> s;
    ASSERT_EQ(
        Connect(m.platform(), second ? u"root\\SecurityCenter2" : u"root\\SecurityCenter", &s), 0);
    int32_t last = 0;
    auto av = Instances(*s, u"AntiVirusProduct", &last);
    auto fw = Instances(*s, u"FirewallProduct", &last);
    ASSERT_EQ(av.size(), 1u);
    ASSERT_EQ(fw.size(), 1u);
    // Property names match in any case; strings come as VT_BSTR.
    WmiValue v = Get(*av[0], u"DISPLAYNAME");
    EXPECT_EQ(v.vt, WmiValue::VT_BSTR);
    EXPECT_EQ(v.text, u"Guard");
    // __CLASS gives the class in its canonical spelling whatever the query's case.
    EXPECT_EQ(Get(*av[0], u"__CLASS").text, u"AntiVirusProduct");
    EXPECT_EQ(Get(*fw[0], u"__CLASS").text, u"FirewallProduct");
    // 38 characters is a GUID written with braces and hyphens.
    EXPECT_EQ(Get(*av[0], u"instanceGuid").text.size(), 38u);
    WmiValue absent;
    // The second generation shows productState but no company or enabled; the first shows company,
    // version and booleans but no productState.
    if (second) {
      // WMI hands a uint32 over as VT_I4.
      EXPECT_EQ(Get(*av[0], u"productState"), (WmiValue{WmiValue::VT_I4, 0x61110, u""}));
      EXPECT_EQ(Get(*fw[0], u"productState"), (WmiValue{WmiValue::VT_I4, 0x60100, u""}));
      EXPECT_EQ(av[0]->Get(u"companyName", &absent), WBEM_E_NOT_FOUND);
      EXPECT_EQ(fw[0]->Get(u"enabled", &absent), WBEM_E_NOT_FOUND);
    } else {
      EXPECT_EQ(Get(*av[0], u"companyName").text, u"Guard Inc.");
      EXPECT_EQ(Get(*av[0], u"versionNumber").text, u"7.1");
      // Booleans derived from the state: for 0x61110 on-access scanning is true, carried as
      // 0xFFFF, and up-to-date false; 0x60100 gives a disabled firewall.
      EXPECT_EQ(Get(*av[0], u"onAccessScanningEnabled"),
                (WmiValue{WmiValue::VT_BOOL, 0xFFFF, u""}));
      EXPECT_EQ(Get(*av[0], u"productUptoDate"), (WmiValue{WmiValue::VT_BOOL, 0, u""}));
      EXPECT_EQ(Get(*fw[0], u"enabled"), (WmiValue{WmiValue::VT_BOOL, 0, u""}));
      EXPECT_EQ(Get(*fw[0], u"companyName").text, u"Wall Ltd.");
      EXPECT_EQ(av[0]->Get(u"productState", &absent), WBEM_E_NOT_FOUND);
    }
    // An unknown name is WBEM_E_NOT_FOUND on either generation.
    EXPECT_EQ(av[0]->Get(u"noSuchProperty", &absent), WBEM_E_NOT_FOUND);
  }
}

TEST(SecurityCenter, StagedPropertiesKeepTheirTypeAndWidth) {
  ComScope com;
  TestMachine m;
  SecurityProduct p = Product(SecurityProduct::Kind::AntiVirus, u"Odd", 0x61100);
  // Staged values: PRODUCTSTATE in capitals as a string, a 16-bit value with its top bit set, an
  // all-ones 64-bit value and a null.
  p.properties = {{u"PRODUCTSTATE", WmiValue{WmiValue::VT_BSTR, 0, u"0x61100"}},
                  {u"small", WmiValue{WmiValue::VT_I2, 0xFFFE, u""}},
                  {u"big", WmiValue{WmiValue::VT_UI8, 0xFFFFFFFFFFFFFFFFull, u""}},
                  {u"nothing", WmiValue{WmiValue::VT_NULL, 0, u""}}};
  Add(m, p);
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
  int32_t last = 0;
  auto av = Instances(*s, u"AntiVirusProduct", &last);
  ASSERT_EQ(av.size(), 1u);
  // The staged value replaces the derived one, whatever the letter case.
  EXPECT_EQ(Get(*av[0], u"productState"), (WmiValue{WmiValue::VT_BSTR, 0, u"0x61100"}));
  // The 16-bit value keeps VT_I2 and its exact bits.
  EXPECT_EQ(Get(*av[0], u"small"), (WmiValue{WmiValue::VT_I2, 0xFFFE, u""}));
  // All 64 bits survive.
  EXPECT_EQ(Get(*av[0], u"big").bits, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Get(*av[0], u"nothing").vt, WmiValue::VT_NULL);
}

// Every object below is made while COM is on for this thread, and kept after the scope ends.
TEST(SecurityCenter, AThreadWithoutComIsRefusedEverywhere) {
  TestMachine m;
  Add(m, Product(SecurityProduct::Kind::AntiVirus, u"Guard", 0x61100));
  std::unique_ptr<WbemLocator> locator;
  std::unique_ptr<WbemServices> services;
  std::unique_ptr<WbemEnumerator> enumerator;
  std::unique_ptr<WbemClassObject> object;
  std::unique_ptr<FirewallProfile> profile;
  std::unique_ptr<AutomaticUpdatesSettings> settings;
  {
    ComScope com;
    SecurityCenter& sc = m.platform().securityCenter();
    ASSERT_EQ(sc.CreateLocator(&locator), 0);
    ASSERT_EQ(locator->ConnectServer(u"root\\SecurityCenter2", &services), 0);
    ASSERT_EQ(services->ExecQuery(u"WQL", u"SELECT * FROM AntiVirusProduct", &enumerator), 0);
    std::unique_ptr<WbemEnumerator> second;
    // A second enumerator supplies the object, so enumerator itself is never advanced and still
    // holds its first instance for the other thread.
    ASSERT_EQ(services->ExecQuery(u"WQL", u"SELECT * FROM AntiVirusProduct", &second), 0);
    ASSERT_EQ(second->Next(WBEM_INFINITE, &object), 0);
    std::unique_ptr<FirewallManager> manager;
    std::unique_ptr<FirewallPolicy> policy;
    ASSERT_EQ(sc.CreateFirewallManager(&manager), 0);
    ASSERT_EQ(manager->LocalPolicy(&policy), 0);
    ASSERT_EQ(policy->CurrentProfile(&profile), 0);
    std::unique_ptr<AutomaticUpdates> au;
    ASSERT_EQ(sc.CreateAutomaticUpdates(&au), 0);
    ASSERT_EQ(au->Settings(&settings), 0);
  }
  // A new thread has no COM: creation, calls on existing objects and InitializeSecurity all answer
  // CO_E_NOTINITIALIZED.
  std::thread([&] {
    ASSERT_FALSE(ComInitialized());
    SecurityCenter& sc = m.platform().securityCenter();
    std::unique_ptr<WbemLocator> l;
    std::unique_ptr<FirewallManager> f;
    std::unique_ptr<AutomaticUpdates> a;
    EXPECT_EQ(sc.InitializeSecurity(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(sc.CreateLocator(&l), CO_E_NOTINITIALIZED);
    EXPECT_EQ(sc.CreateFirewallManager(&f), CO_E_NOTINITIALIZED);
    EXPECT_EQ(sc.CreateAutomaticUpdates(&a), CO_E_NOTINITIALIZED);
    EXPECT_EQ(l, nullptr);
    // Objects made on a thread with COM are refused here too.
    std::unique_ptr<WbemServices> s;
    EXPECT_EQ(locator->ConnectServer(u"root\\SecurityCenter2", &s), CO_E_NOTINITIALIZED);
    std::unique_ptr<WbemEnumerator> e;
    EXPECT_EQ(services->ExecQuery(u"WQL", u"SELECT * FROM AntiVirusProduct", &e),
              CO_E_NOTINITIALIZED);
    std::unique_ptr<WbemClassObject> o;
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, &o), CO_E_NOTINITIALIZED);
    EXPECT_EQ(o, nullptr);
    WmiValue v;
    EXPECT_EQ(object->Get(u"displayName", &v), CO_E_NOTINITIALIZED);
    int16_t on = 7;
    // on stays 7 and level -1: a refused call writes nothing.
    EXPECT_EQ(profile->FirewallEnabled(&on), CO_E_NOTINITIALIZED);
    EXPECT_EQ(on, 7);
    int32_t level = -1;
    EXPECT_EQ(settings->NotificationLevel(&level), CO_E_NOTINITIALIZED);
    EXPECT_EQ(level, -1);
    // Once it initialises COM, the same objects answer.
    ComScope com;
    // The refused Next did not consume the instance, so with COM the first one comes back.
    EXPECT_EQ(enumerator->Next(WBEM_INFINITE, &o), WBEM_S_NO_ERROR);
    EXPECT_EQ(profile->FirewallEnabled(&on), 0);
  }).join();
}

TEST(SecurityCenter, SecurityIsInitialisedOncePerProcess) {
  ComScope com;
  TestMachine m;
  // Security is initialised once per process and an earlier test in this process may have done it,
  // so the first call may answer either code.
  const int32_t first = m.platform().securityCenter().InitializeSecurity();
  EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE) << first;
  EXPECT_EQ(m.platform().securityCenter().InitializeSecurity(), RPC_E_TOO_LATE);
  // Another machine's platform in the same process: still the same process.
  TestMachine other("winxp-sp3-x86");
  EXPECT_EQ(other.platform().securityCenter().InitializeSecurity(), RPC_E_TOO_LATE);
}

TEST(SecurityCenter, AQueryIsASnapshotWhileSettingsAreReadAtEachCall) {
  ComScope com;
  TestMachine m;
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
  // Added after connecting: the services object reads the document at query time.
  Add(m, Product(SecurityProduct::Kind::Firewall, u"First", 0x61100));
  std::unique_ptr<WbemEnumerator> e;
  ASSERT_EQ(s->ExecQuery(u"WQL", u"SELECT * FROM FirewallProduct", &e), 0);
  // Added after ExecQuery: the enumerator keeps the single product it took.
  Add(m, Product(SecurityProduct::Kind::Firewall, u"Second", 0x61100));
  std::unique_ptr<WbemClassObject> o;
  EXPECT_EQ(e->Next(WBEM_INFINITE, &o), WBEM_S_NO_ERROR);
  EXPECT_EQ(e->Next(WBEM_INFINITE, &o), WBEM_S_FALSE);
  int32_t last = 0;
  // A new query sees both.
  EXPECT_EQ(Instances(*s, u"FirewallProduct", &last).size(), 2u);

  std::unique_ptr<FirewallManager> manager;
  std::unique_ptr<FirewallPolicy> policy;
  std::unique_ptr<FirewallProfile> profile;
  ASSERT_EQ(m.platform().securityCenter().CreateFirewallManager(&manager), 0);
  ASSERT_EQ(manager->LocalPolicy(&policy), 0);
  ASSERT_EQ(policy->CurrentProfile(&profile), 0);
  std::unique_ptr<AutomaticUpdates> au;
  std::unique_ptr<AutomaticUpdatesSettings> settings;
  ASSERT_EQ(m.platform().securityCenter().CreateAutomaticUpdates(&au), 0);
  ASSERT_EQ(au->Settings(&settings), 0);
  // Profile and settings existed before this change yet report it, so each call reads the
  // document.
  ASSERT_EQ(ChangeSecurityCenterState(StateFile(m),
                                      [](SecurityCenterState* st) {
                                        st->firewallEnabled = false;
                                        st->autoUpdateLevel = AU_NOTIFY_BEFORE_DOWNLOAD;
                                        return 0;
                                      }),
            0);
  int16_t on = VARIANT_TRUE;
  EXPECT_EQ(profile->FirewallEnabled(&on), 0);
  EXPECT_EQ(on, VARIANT_FALSE);
  int32_t level = 0;
  EXPECT_EQ(settings->NotificationLevel(&level), 0);
  EXPECT_EQ(level, AU_NOTIFY_BEFORE_DOWNLOAD);
}

TEST(SecurityCenter, AFolderFromBeforeTheDocumentReadsTheDefaults) {
  ComScope com;
  TestMachine m;
  // Writes the document, then removes it so the folder looks like one made before the document
  // existed.
  ASSERT_EQ(ChangeSecurityCenterState(StateFile(m),
                                      [](SecurityCenterState* st) {
                                        st->firewallEnabled = false;
                                        return 0;
                                      }),
            0);
  ASSERT_TRUE(std::filesystem::remove(StateFile(m)));
  // A platform opened afresh on the older folder.
  std::string error;
  // A second platform over the same machine folder.
  auto again =
      CreateEmulatedPlatform(m.machine(), ProcessKind::Assistant, "tavrel_assistant", &error);
  ASSERT_TRUE(again) << error;
  int16_t on = VARIANT_FALSE;
  EXPECT_EQ(FirewallEnabled(*again, &on), 0);
  // Without the document the firewall default is on, not the false written before removal.
  EXPECT_EQ(on, VARIANT_TRUE);
  int32_t level = 0;
  EXPECT_EQ(UpdateLevel(*again, &level), 0);
  EXPECT_EQ(level, AU_SCHEDULED_INSTALLATION);
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(*again, u"root\\SecurityCenter2", &s), 0);
  int32_t last = 0;
  EXPECT_TRUE(Instances(*s, u"AntiVirusProduct", &last).empty());
  EXPECT_EQ(last, WBEM_S_FALSE);
  EXPECT_FALSE(std::filesystem::exists(StateFile(m))) << "reading writes nothing";
  // The first change writes the document with the defaults it started from.
  Add(m, Product(SecurityProduct::Kind::AntiVirus, u"Guard", 0x61100));
  SecurityCenterState st;
  ASSERT_EQ(ReadSecurityCenterState(StateFile(m), &st), 0);
  // The new document starts from the defaults and adds only the product.
  EXPECT_TRUE(st.firewallEnabled);
  EXPECT_EQ(st.autoUpdateLevel, AU_SCHEDULED_INSTALLATION);
  EXPECT_EQ(st.products.size(), 1u);
}

TEST(SecurityCenter, ADamagedDocumentFailsEveryReadAndIsNeverOverwritten) {
  ComScope com;
  TestMachine m;
  // 100000 levels of nested arrays, one of the damaged documents every read must refuse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // One damage each: not JSON, nested too deep, a non-string kind, a numeric product kind, an
  // unknown format, update level 9, a product without name, an unknown product kind and a negative
  // state.
  const std::string documents[] = {
      "not json",
      deep,
      R"({"kind":5,"format":1})",
      R"({"kind":"tavrel-security-center","format":1,"products":[{"kind":7,"name":"a","state":1}]})",
      R"({"kind":"tavrel-security-center","format":2})",
      R"({"kind":"tavrel-security-center","format":1,"automatic_updates_level":9})",
      R"({"kind":"tavrel-security-center","format":1,"products":[{"kind":"antivirus","state":1}]})",
      R"({"kind":"tavrel-security-center","format":1,"products":[{"kind":"x","name":"a","state":1}]})",
      R"({"kind":"tavrel-security-center","format":1,"products":[{"kind":"antivirus","name":"a","state":-1}]})",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc.substr(0, 80));
    ASSERT_EQ(WriteHostFileAtomically(StateFile(m), doc), 0);
    std::unique_ptr<WbemServices> s;
    // Connecting does not read the document, so it still succeeds.
    ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
    std::unique_ptr<WbemEnumerator> e;
    // The query fails with WBEM_E_FAILED, and the firewall and update calls return negative codes.
    EXPECT_EQ(s->ExecQuery(u"WQL", u"SELECT * FROM AntiVirusProduct", &e), WBEM_E_FAILED);
    int16_t on = 0;
    EXPECT_LT(FirewallEnabled(m.platform(), &on), 0);
    int32_t level = 0;
    EXPECT_LT(UpdateLevel(m.platform(), &level), 0);
    SecurityCenterState st;
    std::string why;
    // The reason given names the file.
    EXPECT_EQ(ReadSecurityCenterState(StateFile(m), &st, &why), ERROR_INVALID_DATA);
    EXPECT_NE(why.find("security_center.json"), std::string::npos) << why;
    // A change is refused with ERROR_INVALID_DATA and the file keeps the damaged text exactly.
    EXPECT_EQ(ChangeSecurityCenterState(StateFile(m), [](SecurityCenterState*) { return 0; }),
              ERROR_INVALID_DATA);
    EXPECT_EQ(ReadHostFile(StateFile(m)), doc);
  }
}

TEST(SecurityCenter, ChangesMadeAtOnceAllLand) {
  // No COM scope is needed: the state functions work on the file directly.
  TestMachine m;
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Eight threads each append one product at once; all eight must land, so concurrent
  // read-modify-write changes lose none.
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      EXPECT_EQ(ChangeSecurityCenterState(StateFile(m),
                                          [&](SecurityCenterState* s) {
                                            s->products.push_back(Product(
                                                SecurityProduct::Kind::AntiVirus,
                                                u"AV " + Utf8ToWide(std::to_string(i)), 0x61100));
                                            return 0;
                                          }),
                0);
    });
  for (auto& t : writers) t.join();
  SecurityCenterState st;
  ASSERT_EQ(ReadSecurityCenterState(StateFile(m), &st), 0);
  EXPECT_EQ(st.products.size(), static_cast<size_t>(kWriters));
  // A change that answers an error writes nothing.
  EXPECT_EQ(ChangeSecurityCenterState(StateFile(m),
                                      [](SecurityCenterState* s) {
                                        s->products.clear();
                                        return ERROR_ACCESS_DENIED;
                                      }),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(ReadSecurityCenterState(StateFile(m), &st), 0);
  EXPECT_EQ(st.products.size(), static_cast<size_t>(kWriters));
}

TEST(SecurityCenter, AProductStagedByAnotherProgramIsSeenByTheNextQuery) {
  ComScope com;
  TestMachine m;
  std::unique_ptr<WbemServices> s;
  ASSERT_EQ(Connect(m.platform(), u"root\\SecurityCenter2", &s), 0);
  // tavrelctl runs as a separate process on the same folder, adding a product with a hex state and
  // turning the firewall off.
  RunResult r = RunProgram({BinDir() + "/tavrelctl", "--machine", m.folder(), "security", "add",
                            "antivirus", "Bank Guard", "--state", "0x61110"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunProgram(
      {BinDir() + "/tavrelctl", "--machine", m.folder(), "security", "set", "firewall", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  int32_t last = 0;
  // The services object made before the program ran sees the product on its next query.
  auto av = Instances(*s, u"AntiVirusProduct", &last);
  EXPECT_EQ(last, WBEM_S_FALSE);
  ASSERT_EQ(av.size(), 1u);
  EXPECT_EQ(Get(*av[0], u"displayName").text, u"Bank Guard");
  // The --state text 0x61110 arrives as the VT_I4 value 0x61110.
  EXPECT_EQ(Get(*av[0], u"productState"), (WmiValue{WmiValue::VT_I4, 0x61110, u""}));
  int16_t on = VARIANT_TRUE;
  // The firewall setting written by the other program is read at this call.
  EXPECT_EQ(FirewallEnabled(m.platform(), &on), 0);
  EXPECT_EQ(on, VARIANT_FALSE);
}

}  // namespace
}  // namespace Kestrane::Testing
