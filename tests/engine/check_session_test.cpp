// do_check, do_fix and do_install as the page calls them: the real program in
// `tavrelctl session` on a fresh machine folder, with a configuration file
// whose groups the categories run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/check_fix_cfca.h"
#include "platform/emulated/pe_image.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// The class id the clsid group checks; the same id ends the per-user settings key whose Flags
// value the tests set and expect removed.
constexpr char kClsid[] = "{6B1F0C2A-93D4-4E7B-8A15-C0FFEE123456}";
const std::string kSettingsKey =
    std::string("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\") + kClsid;

// Three groups: a registry group whose Level entry carries value 3 and mask 3 and whose Page entry
// is a string, a clsid group with a version rule (the &gt; entity is the XML escape for >), and a
// dns group.
const std::string kDocument = std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<checkitems>
  <config type="registry">
    <entry type="reg_dword" name="Level" value="3" mask="3">HKCU\Software\Kestrane\Probe</entry>
    <entry type="reg_sz" name="Page" value="https://ebank.bank.example/">HKCU\Software\Kestrane\Probe</entry>
  </config>
  <config type="clsid">
    <entry version="&gt;=3.1">)") +
                              kClsid + R"(</entry>
  </config>
  <config type="dns">
    <entry>ebank.bank.example</entry>
  </config>
</checkitems>
)";

// A page call in the form the session reads: the method name plus one argument, either a category
// keyword or a variant object such as {"vt": 3, "v": row}.
json Call(const std::string& method, const json& arg) {
  return json::array({"callc", method, arg});
}

class CheckSessionTest : public ::testing::Test {
 protected:
  // Must run before Session: it creates the machine folder for the profile, switches signature
  // checking off, and writes the document that Session points ConfigUrl at.
  void Init(const std::string& profile, const std::string& document = kDocument) {
    RunResult r = Ctl({"machine", "init", "--profile", profile});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
    // Binary mode writes the document bytes exactly as given.
    std::ofstream(config_, std::ios::binary) << document;
  }

  // Every command gets the tool's path and `--machine pc_` prepended, so all commands act on this
  // test's machine folder.
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }

  // Loads the configuration, then runs the calls; answers their results in
  // order (null where a call gave no result line). `answers` script the
  // dialogs ("yes,no"); `dialogs` gets the dialog events.
  std::vector<json> Session(const std::vector<json>& calls, const std::string& answers = "",
                            std::vector<json>* dialogs = nullptr,
                            std::vector<json>* callouts = nullptr) {
    // Every session starts with two calls: save_settings points ConfigUrl at config_ and
    // get_config loads it. Their results take seq 1 and 2, which is why `results` holds
    // calls.size() + 2 slots and the first two are dropped on return.
    std::string input = json::array({"callc", "save_settings", "ConfigUrl", config_}).dump() +
                        "\n" + json::array({"callc", "get_config"}).dump() + "\n";
    for (const json& c : calls) input += c.dump() + "\n";
    // Only a run with scripted answers goes through RunProgram directly, because that is the path
    // that can pass the TAVREL_DIALOG_ANSWERS variable.
    RunResult r = answers.empty()
                      ? Ctl({"session"}, input)
                      : RunProgram({Testing::BinDir() + "/tavrelctl", "--machine", pc_, "session"},
                                   input, {"TAVREL_DIALOG_ANSWERS=" + answers});
    // Cleared after the run and before the output is read, so a vector reused across sessions
    // holds only this session's events.
    if (dialogs) dialogs->clear();
    if (callouts) callouts->clear();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> results(calls.size() + 2);
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      // Parsing with exceptions off turns non-JSON output lines into discarded values that are
      // skipped instead of failing the test.
      json e = json::parse(line, nullptr, false);
      if (!e.is_discarded() && dialogs && e.value("event", "") == "dialog") dialogs->push_back(e);
      if (!e.is_discarded() && callouts && e.value("event", "") == "callout")
        callouts->push_back(e);
      if (e.is_discarded() || e.value("event", "") != "result") continue;
      // seq counts calls from 1. With three calls there are five slots, and a result with seq 4
      // lands in results[3], the second caller call once the two loading slots are dropped. A
      // missing seq (read as 0) or one out of range is ignored, leaving null.
      int64_t seq = e.value("seq", int64_t(0));
      if (seq >= 1 && seq <= int64_t(results.size()))
        results[size_t(seq - 1)] = e.value("value", json());
    }
    // results[1] is get_config's answer; it must have the shape of kTrue for the configuration to
    // count as loaded.
    EXPECT_EQ(results[1], (json{{"vt", 11}, {"v", true}})) << "configuration loaded\n" << r.out;
    return std::vector<json>(results.begin() + 2, results.end());
  }

  // Returns the standard output of `reg query` for `key`; `extra` adds one optional flag such as a
  // view switch.
  std::string Query(const std::string& key, const std::string& extra = "") {
    std::vector<std::string> args = {"reg", "query", key};
    if (!extra.empty()) args.push_back(extra);
    return Ctl(args).out;
  }

  // dir_ is declared first because pc_ and config_ are built from its path, and members are
  // initialised in declaration order.
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::string config_ = dir_.path() + "/items.xml";
};

const json kTrue = {{"vt", 11}, {"v", true}};
const json kFalse = {{"vt", 11}, {"v", false}};
// The answer the session gives in the first test for a row call when the document has no items,
// and for an argument that is neither a keyword nor a row.
const json kEmpty = {{"vt", 0}};

TEST_F(CheckSessionTest, RegistryCategoryRepairsAtOnceAndKeywordsMatchExactly) {
  Init("win10-x64");
  // Level 4 has neither bit of the mask 3 set, so the Level entry starts out of order.
  ASSERT_EQ(Ctl({"reg", "add", "HKCU\\Software\\Kestrane\\Probe", "/v", "Level", "/t", "REG_DWORD",
                 "/d", "4"})
                .exitCode,
            0);
  std::vector<json> r = Session({
      Call("do_check", "Registry"),  // no group of that exact type
      Call("do_check", "registry"),  // out of order: repaired by the check
      Call("do_check", "registry"),  // in order now
      Call("do_check", "dns"),       // a group whose kind has no handler yet
      Call("do_fix", "dns"),
      Call("do_check", "nosuch"),                 // neither a group nor built in
      Call("do_fix", json{{"vt", 3}, {"v", 0}}),  // an item row
      Call("do_check", json{{"vt", 11}, {"v", true}}),
  });
  // Eight calls give eight results because Session drops the two loading results.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], kFalse);
  EXPECT_EQ(r[1], kTrue);
  EXPECT_EQ(r[2], kTrue);
  EXPECT_EQ(r[3], kFalse);
  EXPECT_EQ(r[4], kFalse);
  EXPECT_EQ(r[5], kFalse);
  EXPECT_EQ(r[6], kEmpty);
  EXPECT_EQ(r[7], kEmpty);

  // Only the two masked bits were set: 4 | 3.
  std::string probe = Query("HKCU\\Software\\Kestrane\\Probe");
  EXPECT_NE(probe.find("Level    REG_DWORD    0x7"), std::string::npos) << probe;
  // No Page value was added beforehand, so finding it shows the check wrote that entry as well.
  EXPECT_NE(probe.find("Page    REG_SZ    https://ebank.bank.example/"), std::string::npos)
      << probe;
}

TEST_F(CheckSessionTest, OtherGroupsCheckWithoutRepairingAndFixAndInstallRepair) {
  Init("win10-x64");
  std::filesystem::create_directories(pc_ + "/drive_c/Tavrel");
  // A PE image with version 3.1 meets the group's ">=3.1" rule exactly.
  Platform::PeImageOptions o;
  o.major = 3;
  o.minor = 1;
  std::ofstream(pc_ + "/drive_c/Tavrel/ctl.dll", std::ios::binary) << Platform::MakePeImage(o);
  // The assistant is a 32-bit program: its classes live in the 32-bit view.
  ASSERT_EQ(Ctl({"reg", "add", std::string("HKCR\\CLSID\\") + kClsid + "\\InprocServer32", "/ve",
                 "/d", "C:\\Tavrel\\ctl.dll", "/reg:32"})
                .exitCode,
            0);
  // Sets Flags to 1 in the settings key; it runs before the first session and again after each
  // repair, because a repair removes the whole key.
  auto switchOff = [&] {
    RunResult a = Ctl({"reg", "add", kSettingsKey, "/v", "Flags", "/t", "REG_DWORD", "/d", "1"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
  };
  switchOff();

  // With the library present and Flags set, both checks answer false, and the assertion below
  // shows a check does not remove the setting.
  std::vector<json> r = Session({Call("do_check", "clsid"), Call("do_check", "clsid")});
  EXPECT_EQ(r, (std::vector<json>{kFalse, kFalse}));
  EXPECT_NE(Query(kSettingsKey).find("Flags    REG_DWORD    0x1"), std::string::npos)
      << "a check leaves the add-on switched off";

  // do_fix and do_install must both repair the clsid category: each answers true, the follow-up
  // check passes, and the settings key is removed.
  for (const char* repair : {"do_fix", "do_install"}) {
    SCOPED_TRACE(repair);
    r = Session({Call(repair, "clsid"), Call("do_check", "clsid")});
    EXPECT_EQ(r, (std::vector<json>{kTrue, kTrue}));
    EXPECT_EQ(Ctl({"reg", "query", kSettingsKey}).exitCode, 1) << "the settings key is gone";
    switchOff();
  }
}

TEST_F(CheckSessionTest, MachineRulesFailForAUserWithoutAdministratorRights) {
  for (const char* profile : {"win10-x64-user", "win10-x64"}) {
    SCOPED_TRACE(profile);
    // Removing the folder lets Init build a fresh machine for each profile.
    std::filesystem::remove_all(pc_);
    Init(profile, R"(<checkitems><config type="registry">
      <entry type="reg_dword" name="x" value="1">HKCU\Software\Kestrane\Probe</entry>
      <entry type="reg_dword" name="x" value="1">HKLM\SOFTWARE\Kestrane\Probe</entry>
    </config></checkitems>)");
    // Only the "win10-x64" profile is expected to reach the HKLM rule; with the other profile both
    // the repair and the check answer false.
    bool admin = std::string(profile) == "win10-x64";
    std::vector<json> r = Session({Call("do_fix", "registry"), Call("do_check", "registry")});
    EXPECT_EQ(r, (std::vector<json>{admin ? kTrue : kFalse, admin ? kTrue : kFalse}));
    // The machine key is queried in the 32-bit view the assistant writes to.
    EXPECT_EQ(Ctl({"reg", "query", "HKLM\\SOFTWARE\\Kestrane\\Probe", "/reg:32"}).exitCode,
              admin ? 0 : 1);
    // The user's own rule before it was repaired all the same.
    EXPECT_EQ(Ctl({"reg", "query", "HKCU\\Software\\Kestrane\\Probe"}).exitCode, 0);
  }
}

// The program's own add asks before each root goes into the user's store;
// the answers come from the session's dialog script.
TEST_F(CheckSessionTest, RootCertificatesAreInstalledOnlyWhenTheUserAgrees) {
  Init("win10-x64", R"(<?xml version="1.0" encoding="utf-8"?>
<checkitems>
  <config type="cfca"/>
</checkitems>
)");
  // Counts newline characters in the `cert list` output for one store; 0 means it printed nothing.
  auto lines = [&](const char* store) {
    std::string out = Ctl({"cert", "list", store}).out;
    return std::count(out.begin(), out.end(), '\n');
  };
  std::vector<json> dialogs;
  // Answering "no" to the first dialog makes the repair fail with no further dialog, so both
  // checks and the repair answer false.
  std::vector<json> r = Session(
      {Call("do_check", "cfca"), Call("do_fix", "cfca"), Call("do_check", "cfca")}, "no", &dialogs);
  EXPECT_EQ(r, (std::vector<json>{kFalse, kFalse, kFalse}));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0]["text"].get<std::string>().find("CFCA Root CA"), std::string::npos);
  EXPECT_EQ(dialogs[0]["answer"], "no");
  EXPECT_EQ(lines("ROOT") + lines("CA"), 0) << "a refused root leaves everything out";

  // Two "yes" answers, one dialog per named root; afterwards the user's ROOT listing has 2 lines
  // and CA has 5.
  r = Session({Call("do_fix", "cfca"), Call("do_check", "cfca")}, "yes,yes", &dialogs);
  EXPECT_EQ(r, (std::vector<json>{kTrue, kTrue}));
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_NE(dialogs[0]["text"].get<std::string>().find("CFCA Root CA"), std::string::npos);
  EXPECT_NE(dialogs[1]["text"].get<std::string>().find("CFCA CS CA"), std::string::npos);
  EXPECT_EQ(lines("ROOT"), 2);
  EXPECT_EQ(lines("CA"), 5);

  // In place: a repair asks nothing.
  r = Session({Call("do_fix", "cfca")}, "no", &dialogs);
  EXPECT_EQ(r, (std::vector<json>{kTrue}));
  EXPECT_TRUE(dialogs.empty());
}

// Roots and intermediates an administrator put in the machine's stores
// count for the assistant, a 32-bit program, as for any other.
TEST_F(CheckSessionTest, RootCertificatesInTheMachinesStoresCount) {
  Init("win10-x64", R"(<?xml version="1.0" encoding="utf-8"?>
<checkitems>
  <config type="cfca"/>
</checkitems>
)");
  // Puts every certificate the cfca category uses into the machine's stores through
  // `--machine-store`, before any session runs.
  for (const auto& c : CfcaCertificates()) {
    auto bytes = CfcaCertificateBytes(c);
    const std::string file = dir_.path() + "/" + c.file;
    // The buffer is written as raw bytes; reinterpret_cast is needed because ofstream::write takes
    // char.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // c.store is a wide string and is converted to UTF-8 for the command line.
    RunResult r = Ctl({"cert", "--machine-store", "add", Platform::WideToUtf8(c.store), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::vector<json> dialogs;
  EXPECT_EQ(Session({Call("do_check", "cfca"), Call("do_fix", "cfca")}, "no", &dialogs),
            (std::vector<json>{kTrue, kTrue}));
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(Ctl({"cert", "list", "ROOT"}).out, "") << "nothing copied into the user's stores";
}

// The policy key whose HomePage value the home_page category and check_ie_home_page read.
const std::string kPolicy = "HKCU\\Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
// A document with a data element and no config groups, so each category in these tests runs
// without a group.
constexpr char kNoGroups[] = R"(<checkitems><data name="x">1</data></checkitems>)";

TEST_F(CheckSessionTest, BuiltInCategoriesNeedNoGroup) {
  Init("win10-x64", kNoGroups);
  // The Internet zone lowered to "low" by hand.
  ASSERT_EQ(Ctl({"reg", "add",
                 "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\3",
                 "/v", "CurrentLevel", "/t", "REG_DWORD", "/d", "65536", "/f"})
                .exitCode,
            0);
  // The Internet zone's 65536 makes the first level check fail; its repair answers true and the
  // next check passes. The later answers come in call order: home_page fix false,
  // check_ie_home_page false, proxy false, connection false, firewall true, antivirus false,
  // winupdate true.
  std::vector<json> r = Session({
      Call("do_check", "level"),
      Call("do_fix", "level"),
      Call("do_check", "level"),
      Call("do_check", "home_page"),  // no policy value: in order, and nothing to repair
      Call("do_fix", "home_page"),
      json::array({"callc", "check_ie_home_page"}),
      Call("do_check", "proxy"),
      Call("do_check", "connection"),  // the public site is nowhere
      Call("do_check", "firewall"),    // the platform's own, on
      Call("do_check", "antivirus"),   // none installed
      Call("do_check", "winupdate"),
  });
  EXPECT_EQ(r, (std::vector<json>{kFalse, kTrue, kTrue, kTrue, kFalse, kFalse, kFalse, kFalse,
                                  kTrue, kFalse, kTrue}));
  EXPECT_EQ(Ctl({"reg", "query", kPolicy}).exitCode, 1) << "the repair creates no policy value";

  // Setting HomePage to 1, switching the firewall off and setting autoupdate to 1 changes the
  // answers: check_ie_home_page returns the integer 1 rather than a boolean, the home_page check
  // fails and its repair succeeds, and firewall and winupdate now fail.
  ASSERT_EQ(
      Ctl({"reg", "add", kPolicy, "/v", "HomePage", "/t", "REG_DWORD", "/d", "1", "/f"}).exitCode,
      0);
  ASSERT_EQ(Ctl({"security", "set", "firewall", "off"}).exitCode, 0);
  ASSERT_EQ(Ctl({"security", "set", "autoupdate", "1"}).exitCode, 0);
  r = Session({json::array({"callc", "check_ie_home_page"}), Call("do_check", "home_page"),
               Call("do_fix", "home_page"), Call("do_check", "home_page"),
               Call("do_check", "firewall"), Call("do_check", "winupdate")});
  EXPECT_EQ(r,
            (std::vector<json>{json{{"vt", 11}, {"v", 1}}, kFalse, kTrue, kTrue, kFalse, kFalse}));
  // The repair writes 0 over the policy value that was 1.
  EXPECT_NE(Query(kPolicy).find("HomePage    REG_DWORD    0x0"), std::string::npos);
}

TEST_F(CheckSessionTest, AZoneResetAppliesTheRegistryRulesAgain) {
  Init("win10-x64");
  const std::string zone =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\2";
  // Level 4 is out of order for the registry group (mask 3, value 3).
  ASSERT_EQ(Ctl({"reg", "add", "HKCU\\Software\\Kestrane\\Probe", "/v", "Level", "/t", "REG_DWORD",
                 "/d", "4"})
                .exitCode,
            0);
  // Zones in order: the rules are left alone.
  EXPECT_EQ(Session({Call("do_fix", "level")}), (std::vector<json>{kTrue}));
  EXPECT_NE(Query("HKCU\\Software\\Kestrane\\Probe").find("Level    REG_DWORD    0x4"),
            std::string::npos);
  // Trusted sites lowered: reset, and the rules applied after it.
  ASSERT_EQ(Ctl({"reg", "add", zone, "/v", "CurrentLevel", "/t", "REG_DWORD", "/d", "65536", "/f"})
                .exitCode,
            0);
  // After Zone 2's level is lowered, a level repair resets the zones and then applies the registry
  // group, which turns Level 4 into 7 (4 | 3).
  EXPECT_EQ(Session({Call("do_fix", "level"), Call("do_check", "level")}),
            (std::vector<json>{kTrue, kTrue}));
  EXPECT_NE(Query("HKCU\\Software\\Kestrane\\Probe").find("Level    REG_DWORD    0x7"),
            std::string::npos);
}

TEST_F(CheckSessionTest, AntivirusProductsMustScanOnAccessAndBeUpToDate) {
  Init("win10-x64", kNoGroups);
  struct Case {
    const char* state;
    json result;
  } cases[] = {
      {"0x61100", kTrue},   // on, up to date
      {"0x61110", kFalse},  // on, out of date
      {"0x60100", kFalse},  // off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The delete's result is not asserted, since Guard does not exist on the first pass.
    Ctl({"security", "delete", "antivirus", "Guard"});
    ASSERT_EQ(Ctl({"security", "add", "antivirus", "Guard", "--state", c.state}).exitCode, 0);
    // For each state the repair answers the same as the check, so a repair does not change the
    // product's state.
    EXPECT_EQ(Session({Call("do_check", "antivirus"), Call("do_fix", "antivirus")}),
              (std::vector<json>{c.result, c.result}));
  }
  // A second firewall that is switched off puts the category out of order.
  ASSERT_EQ(Ctl({"security", "add", "firewall", "Wall", "--state", "0x60100"}).exitCode, 0);
  EXPECT_EQ(Session({Call("do_check", "firewall")}), (std::vector<json>{kFalse}));
}

TEST_F(CheckSessionTest, AServerWithoutSecurityCenterPassesTheAntivirusCheck) {
  Init("win2008r2-x64", kNoGroups);
  // With no products on this profile, both categories still answer true.
  EXPECT_EQ(Session({Call("do_check", "antivirus"), Call("do_check", "firewall")}),
            (std::vector<json>{kTrue, kTrue}));
}

TEST_F(CheckSessionTest, CacheCategoriesCleanOnlyWhenRepairingAndTellThePage) {
  Init("win10-x64", kNoGroups);
  for (std::vector<std::string> add :
       std::vector<std::vector<std::string>>{{"http://a.example/x.js"},
                                             {"http://b.example/", "--type", "cookie"},
                                             {"http://h.example/", "--type", "history"},
                                             {"https://bank.example/", "--type", "ssl"}}) {
    // Prepends "cache add" so each vector becomes a full command; the first entry has no `--type`.
    add.insert(add.begin(), {"cache", "add"});
    ASSERT_EQ(Ctl(add).exitCode, 0);
  }
  // True when the text appears anywhere in the `cache list` output.
  auto listed = [&](const std::string& line) {
    return Ctl({"cache", "list"}).out.find(line) != std::string::npos;
  };
  std::vector<json> dialogs, callouts;
  // The checks clean nothing: sslcache and iecache answer false, cache answers true, and no dialog
  // is shown.
  EXPECT_EQ(Session({Call("do_check", "sslcache"), Call("do_check", "iecache"),
                     Call("do_check", "cache")},
                    "", &dialogs),
            (std::vector<json>{kFalse, kFalse, kTrue}));
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(listed("ssl bank.example") && listed("normal http://a.example/x.js") &&
              listed("cookie Cookie:user@b.example/"))
      << "a check cleans nothing";

  // The sslcache repair removes only the ssl entry, shows one dialog, and sends two
  // setHtmlItemText call-outs whose texts are checked in order.
  EXPECT_EQ(Session({Call("do_fix", "sslcache")}, "", &dialogs, &callouts),
            (std::vector<json>{kTrue}));
  EXPECT_FALSE(listed("ssl bank.example"));
  EXPECT_TRUE(listed("normal http://a.example/x.js"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].value("text", ""), "ssl 缓存清理成功");
  std::vector<std::string> texts;
  // Keeps the args of each setHtmlItemText call-out as JSON text, in the order the call-outs came.
  for (const json& c : callouts)
    if (c.value("fn", "") == "setHtmlItemText") texts.push_back(c.value("args", json()).dump());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("正在清理"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("清理完成"), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("huo"), std::string::npos) << texts[1];

  // do_install on iecache also cleans: the normal, cookie and history entries are all gone
  // afterwards.
  EXPECT_EQ(Session({Call("do_install", "iecache")}, "", &dialogs), (std::vector<json>{kTrue}));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].value("text", ""), "IE  缓存清理成功");
  EXPECT_FALSE(listed("normal http://a.example/x.js") || listed("cookie Cookie:user@b.example/") ||
               listed("history Visited: user@http://h.example/"));
}

TEST_F(CheckSessionTest, ACacheGroupHidesTheBuiltInCleaning) {
  // A cache group with one entry takes the place of the built-in cleaning for the cache keyword.
  Init("win10-x64", R"(<checkitems><config type="cache"><entry>x</entry></config></checkitems>)");
  ASSERT_EQ(Ctl({"cache", "add", "http://a.example/x.js"}).exitCode, 0);
  // The group's type has no handler: its repair fails, and nothing is cleaned.
  EXPECT_EQ(Session({Call("do_fix", "cache")}), (std::vector<json>{kFalse}));
  EXPECT_NE(Ctl({"cache", "list"}).out.find("normal http://a.example/x.js"), std::string::npos);

  // trunc replaces the whole file, and the next Session reloads config_, so it runs with no groups
  // and the built-in cleaning removes the entry.
  std::ofstream(config_, std::ios::binary | std::ios::trunc) << kNoGroups;
  EXPECT_EQ(Session({Call("do_fix", "cache")}), (std::vector<json>{kTrue}));
  EXPECT_EQ(Ctl({"cache", "list"}).out.find("normal http://a.example/x.js"), std::string::npos);
}

// Item rows, with installers served by a loopback server that also stands
// for the public web site once the network is mapped to it.
class ItemRowSessionTest : public CheckSessionTest {
 protected:
  // Builds one installer script per name: it appends its name to log_, registers that name's class
  // id with a library path in the view $REGVIEW gives, and writes the library file. Each is served
  // at "/NAME.exe".
  void SetUp() override {
    for (const std::string name : {"missing", "key", "off"}) {
      const std::string clsid = Clsid(name);
      // bodies_ is filled before the server thread starts and only read in the handler; requests_
      // is written from the server thread, so it is guarded by lock_.
      bodies_["/" + name + ".exe"] = Testing::InstallerScriptText({
          "printf '%s\\n' " + name + " >> '" + log_ + "'",
          "\"$TAVRELCTL\" reg add 'HKCR\\CLSID\\" + clsid +
              "\\InprocServer32' /ve /d 'C:\\Vendor\\" + name + ".dll' /f $REGVIEW",
          "\"$TAVRELCTL\" file put 'C:\\Vendor\\" + name + ".dll' --text " + name,
      });
    }
    // The pattern ".*" matches any path; a path without a body gets an empty HTML page, which is
    // what the mapped public site answers.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(lock_);
        ++requests_[req.path];
      }
      auto it = bodies_.find(req.path);
      if (it != bodies_.end())
        res.set_content(it->second, "application/octet-stream");
      else
        res.set_content("<html></html>", "text/html");
    });
    // Binding first gives port_ before listening starts, so Document can put the port into the
    // base URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server runs, so no session connects before it listens.
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the loopback server did not start";
  }
  // stop makes listen_after_bind return, so join does not block.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  // Every name other than "missing" and "key" gets the "off" class id.
  static std::string Clsid(const std::string& name) {
    return name == "missing" ? "{0A000000-0000-0000-0000-00000000000A}"
           : name == "key"   ? "{0B000000-0000-0000-0000-00000000000B}"
                             : "{0C000000-0000-0000-0000-00000000000C}";
  }
  // operator[] inserts 0 for a path never requested, so an untouched installer reads 0.
  int Requests(const std::string& path) {
    std::lock_guard g(lock_);
    return requests_[path];
  }
  // Rows in document order: 0 "Present", detected by a system file; 1 "Missing"; 2 "Key", marked
  // cls="key"; 3 "Off". Installer names are given without a path and are requested under the base
  // URL, as the "/key.exe" bodies show.
  std::string Document() {
    auto item = [](const std::string& attributes, const std::string& name) {
      return "<item " + attributes + "><installer>" + name +
             ".exe</installer><detect dtype=\"clsid\">" + Clsid(name) + "</detect></item>";
    };
    return "<checkitems base=\"http://127.0.0.1:" + std::to_string(port_) +
           "/\"><item name=\"Present\"><detect dtype=\"file\">"
           "C:\\Windows\\System32\\kernel32.dll</detect></item>" +
           item("name=\"Missing\"", "missing") + item("name=\"Key\" cls=\"key\"", "key") +
           item("name=\"Off\"", "off") + "</checkitems>";
  }
  // Row wraps the row index in a variant with vt 3; Status builds an expected row answer in the
  // same shape.
  static json Row(const char* method, int row) { return Call(method, json{{"vt", 3}, {"v", row}}); }
  static json Status(int s) { return json{{"vt", 3}, {"v", s}}; }
  // Whether the page was told "installing NAME" in its "info" element.
  static bool ToldInstalling(const std::vector<json>& callouts, const std::string& name) {
    // Both conditions search the whole serialised call-out, so "info" may occur in any of its
    // arguments.
    for (const json& c : callouts)
      if (c.value("fn", "") == "setHtmlItemText" &&
          c.dump(-1, ' ', false).find("正在安装" + name) != std::string::npos &&
          c.dump().find("info") != std::string::npos)
        return true;
    return false;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> bodies_;
  std::string log_ = dir_.path() + "/installers.log";
};

TEST_F(ItemRowSessionTest, RowsReportTheirItemsAndRepairsFollowTheNetworkRule) {
  Init("win10-x64", Document());
  // "Off" is installed and switched off by the user.
  ASSERT_EQ(Ctl({"reg", "add", "HKCR\\CLSID\\" + Clsid("off") + "\\InprocServer32", "/ve", "/d",
                 "C:\\Vendor\\off.dll", "/reg:32"})
                .exitCode,
            0);
  ASSERT_EQ(Ctl({"file", "put", "C:\\Vendor\\off.dll", "--text", "off"}).exitCode, 0);
  ASSERT_EQ(
      Ctl({"reg", "add",
           "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\" + Clsid("off"),
           "/v", "Flags", "/t", "REG_DWORD", "/d", "1"})
          .exitCode,
      0);

  // No network measured: only the key software installs.
  std::vector<json> callouts;
  // Row answers in call order: checks of rows 0 to 3 give 0, 3, 3 and 1; fixing row 1 gives 3,
  // installing row 2 gives 0, fixing row 3 and row 0 give 0, and a last check of row 3 gives 0.
  std::vector<json> r = Session({Row("do_check", 0), Row("do_check", 1), Row("do_check", 2),
                                 Row("do_check", 3), Row("do_fix", 1), Row("do_install", 2),
                                 Row("do_fix", 3), Row("do_fix", 0), Row("do_check", 3)},
                                "", nullptr, &callouts);
  EXPECT_EQ(r, (std::vector<json>{Status(0), Status(3), Status(3), Status(1), Status(3), Status(0),
                                  Status(0), Status(0), Status(0)}));
  EXPECT_EQ(Requests("/missing.exe"), 0);
  EXPECT_EQ(Requests("/off.exe"), 0) << "switching an add-on on needs no installer";
  EXPECT_EQ(Testing::ReadHostFile(log_), "key\n");
  EXPECT_TRUE(ToldInstalling(callouts, "Key"));
  EXPECT_FALSE(ToldInstalling(callouts, "Missing"));

  // With the public site answering, the missing item installs too.
  ASSERT_EQ(Ctl({"net", "map", "public", "127.0.0.1:" + std::to_string(port_)}).exitCode, 0);
  // The connection check comes before the row repair in the same session, and with it answering
  // true the Missing installer is fetched and run.
  r = Session({Call("do_check", "connection"), Row("do_fix", 1), Row("do_check", 1)}, "", nullptr,
              &callouts);
  EXPECT_EQ(r, (std::vector<json>{kTrue, Status(0), Status(0)}));
  EXPECT_EQ(Testing::ReadHostFile(log_), "key\nmissing\n");
  EXPECT_TRUE(ToldInstalling(callouts, "Missing"));
}

TEST_F(ItemRowSessionTest, AFileDownloadOfARepairDrawsTheBarOfItsRow) {
  // A 1 MiB body (1 << 20 = 1048576 bytes), large enough for the download to send progress
  // call-outs.
  bodies_["/big.bin"] = std::string(1 << 20, 'b');
  Init("win10-x64", "<checkitems base=\"http://127.0.0.1:" + std::to_string(port_) +
                        "/\"><item name=\"Present\"><detect dtype=\"file\">"
                        "C:\\Windows\\System32\\kernel32.dll</detect></item>"
                        "<item name=\"Driver\" cls=\"key\"><detect dtype=\"file\" "
                        "remote=\"big.bin\">C:\\Vendor\\big.bin</detect></item></checkitems>");
  // The file goes into a folder that exists; a file repair makes none.
  ASSERT_EQ(Ctl({"file", "put", "C:\\Vendor\\readme.txt", "--text", "x"}).exitCode, 0);
  std::vector<json> callouts;
  // Row 1 is the "Driver" item, whose repair downloads big.bin into C:\Vendor.
  EXPECT_EQ(Session({Row("do_fix", 1)}, "", nullptr, &callouts), (std::vector<json>{Status(0)}));
  std::vector<json> bars;
  // Keeps the args of every setProgress call-out, in order.
  for (const json& c : callouts)
    if (c.value("fn", "") == "setProgress") bars.push_back(c.value("args", json()));
  ASSERT_FALSE(bars.empty()) << "no setProgress call-out";
  // setProgress(has-progress flag, percent, item): the last one full, all on row 1.
  for (const json& b : bars) EXPECT_EQ(b.at(2).value("v", json()), 1) << b.dump();
  EXPECT_EQ(bars.back().at(1).value("v", json()), 100) << bars.back().dump();
  EXPECT_EQ(bars.back().at(0).value("v", json()), true) << bars.back().dump();
}

}  // namespace
}  // namespace Kestrane::Assistant
