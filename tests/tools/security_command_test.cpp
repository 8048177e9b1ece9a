// `tavrelctl security`: Security Center products, the platform's firewall and
// the automatic-update level staged from the command line, seen by the
// program's readers.
#include <gtest/gtest.h>

#include "inspect/security_products.h"
#include "platform/com.h"
#include "platform/dialogs.h"
#include "platform/emulated/backends.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

RunResult Ctl(const std::string& machine, std::vector<std::string> args) {
  args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine, "security"});
  return RunProgram(args);
}

struct ComScope {
  ComScope() { ComInitialize(); }
  ~ComScope() { ComUninitialize(); }
};

TEST(SecurityCommand, ListShowsTheMachinesDefaultsAndNamespace) {
  const struct {
    const char* profile;
    const char* nameSpace;
  } table[] = {{"win10-x64", "root\\SecurityCenter2"},
               {"winxp-sp3-x86", "root\\SecurityCenter"},
               {"win2008r2-x64", "none"}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.profile);
    TestMachine m(c.profile);
    RunResult r = Ctl(m.folder(), {"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "windows-firewall on\nautoupdate 4\nnamespace " + std::string(c.nameSpace) + "\n");
  }
}

TEST(SecurityCommand, StagedProductsAndSettingsReachTheProgram) {
  ComScope com;
  TestMachine m;
  m.MakeCurrent();
  RunResult r = Ctl(m.folder(), {"add", "antivirus", "网银卫士", "--state", "0x61110", "--company",
                                 "Kestrane", "--version", "3.0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "antivirus 0x00061110 \"网银卫士\" company \"Kestrane\" version \"3.0\"\n");
  ASSERT_EQ(Ctl(m.folder(), {"add", "firewall", "Wall", "--state", "0X60100"}).exitCode, 0);
  ASSERT_EQ(Ctl(m.folder(), {"add", "antivirus", "Second", "--state", "0x61100"}).exitCode, 0);

  std::vector<System::AntivirusProductInfo> av;
  ASSERT_EQ(System::ListAntivirusProducts(&av), 0);
  ASSERT_EQ(av.size(), 2u);
  // Two processes need not agree on an order: find each by name.
  for (const auto& p : av) {
    SCOPED_TRACE(WideToUtf8(p.name));
    ASSERT_TRUE(p.name == u"网银卫士" || p.name == u"Second");
    EXPECT_TRUE(p.onAccessScanningEnabled);
    EXPECT_EQ(p.productUptoDate, p.name == u"Second");
  }
  std::vector<System::FirewallProductInfo> fw;
  ASSERT_EQ(System::ListFirewallProducts(&fw), 0);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_FALSE(fw[0].enabled);

  r = Ctl(m.folder(), {"delete", "antivirus", "SECOND"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "deleted antivirus \"SECOND\"\n");
  ASSERT_EQ(System::ListAntivirusProducts(&av), 0);
  ASSERT_EQ(av.size(), 1u);
  EXPECT_EQ(av[0].name, u"网银卫士");
  ASSERT_EQ(Ctl(m.folder(), {"delete", "firewall", "wall"}).exitCode, 0);
  EXPECT_EQ(System::ListFirewallProducts(&fw), WBEM_S_FALSE);

  bool on = true;
  r = Ctl(m.folder(), {"set", "firewall", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "windows-firewall off\n");
  ASSERT_EQ(System::GetWindowsFirewallEnabled(&on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(Ctl(m.folder(), {"set", "firewall", "on"}).exitCode, 0);
  ASSERT_EQ(System::GetWindowsFirewallEnabled(&on), 0);
  EXPECT_TRUE(on);

  for (int level : {1, 2, 0}) {
    r = Ctl(m.folder(), {"set", "autoupdate", std::to_string(level)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int32_t read = -1;
    EXPECT_EQ(System::IsAutomaticUpdateEnabled(&read), level == 2);
    EXPECT_EQ(read, level);
  }
  r = Ctl(m.folder(), {"list"});
  EXPECT_EQ(r.out,
            "windows-firewall on\nautoupdate 0\nnamespace root\\SecurityCenter2\n"
            "antivirus 0x00061110 \"网银卫士\" company \"Kestrane\" version \"3.0\"\n");
}

TEST(SecurityCommand, ATypedPropertyStagesWhatTheProgramFindsOdd) {
  ComScope com;
  TestMachine m;
  m.MakeCurrent();
  std::vector<DialogRequest> boxes;
  DialogsOptions options;
  options.scriptedOnly = true;
  options.observer = [&](const DialogRequest& d, int) { boxes.push_back(d); };
  m.platform().SetDialogs(CreateDialogs(std::move(options)));
  RunResult r = Ctl(m.folder(), {"add", "antivirus", "Odd", "--state", "0x61100", "--property",
                                 "productState=bstr:0x61100", "--property", "level=i2:-2",
                                 "--property", "flag=bool:true", "--property", "gone=null"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "antivirus 0x00061100 \"Odd\" company \"\" version \"\"\n"
            "  productState bstr \"0x61100\"\n  level i2 -2\n  flag bool true\n  gone null\n");
  std::vector<System::AntivirusProductInfo> av;
  ASSERT_EQ(System::ListAntivirusProducts(&av), 0);
  ASSERT_EQ(av.size(), 1u);
  EXPECT_FALSE(av[0].onAccessScanningEnabled);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Undesired type found");
}

TEST(SecurityCommand, BadInputIsRefusedWithAReasonAndChangesNothing) {
  TestMachine m;
  ASSERT_EQ(Ctl(m.folder(), {"add", "antivirus", "Guard", "--state", "0x61100"}).exitCode, 0);
  const std::string before = ReadHostFile(m.machine()->statePath("security_center.json"));
  const struct {
    std::vector<std::string> args;
    const char* says;
  } table[] = {
      {{}, ""},
      {{"add", "antivirus", "X"}, "--state"},
      {{"add", "antivirus", "X", "--state", "61100"}, "0x"},
      {{"add", "antivirus", "X", "--state", "0x"}, "0x"},
      {{"add", "antivirus", "X", "--state", "0x123456789"}, "0x"},
      {{"add", "antivirus", "X", "--state", "0x6110G"}, "0x"},
      {{"add", "antivirus", "X", "--state", "-0x1"}, ""},
      {{"add", "spyware", "X", "--state", "0x1"}, "spyware"},
      {{"add", "antivirus", " ", "--state", "0x1"}, "name"},
      {{"add", "antivirus", "guard", "--state", "0x1"}, "already registered"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "productState"}, "NAME=TYPE"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "p=i1:200"}, "i1"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "p=ui2:-1"}, "ui2"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "p=real:1"}, "type"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "p=bool:yes"}, "true or false"},
      {{"add", "antivirus", "X", "--state", "0x1", "--property", "p=null:1"}, "no value"},
      {{"delete", "antivirus", "Missing"}, "no antivirus named \"Missing\""},
      {{"delete", "firewall", "Guard"}, "no firewall named"},
      {{"delete", "antivirus"}, "NAME"},
      {{"set", "firewall", "maybe"}, "maybe"},
      {{"set", "firewall"}, "STATE"},
      {{"set", "autoupdate", "5"}, "5"},
      {{"set", "autoupdate", "-1"}, ""},
      {{"set", "autoupdate", "two"}, "two"},
      {{"set", "proxy", "on"}, "proxy"},
      {{"set"}, "firewall on|off or autoupdate LEVEL"},
  };
  for (const auto& c : table) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Ctl(m.folder(), c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_FALSE(r.err.empty());
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadHostFile(m.machine()->statePath("security_center.json")), before);
}

TEST(SecurityCommand, ADamagedDocumentIsNamedAndLeftAlone) {
  TestMachine m;
  const std::string path = m.machine()->statePath("security_center.json");
  ASSERT_EQ(WriteHostFileAtomically(path, "{\"kind\":"), 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"list"},
                                        {"add", "firewall", "W", "--state", "0x1"},
                                        {"set", "firewall", "off"},
                                        {"delete", "firewall", "W"}}) {
    RunResult r = Ctl(m.folder(), args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_NE(r.err.find("security_center.json"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadHostFile(path), "{\"kind\":");
}

}  // namespace
}  // namespace Kestrane::Testing
