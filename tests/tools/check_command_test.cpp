// tavrelctl check as an operator runs it: the real program on a staged
// machine folder, its configuration and installers served by a loopback
// server that also stands for the public site and the bank.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

constexpr char kClsid[] = "{0D000000-0000-0000-0000-00000000000D}";
const std::string kPolicy = "HKCU\\Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
const std::string kInternetZone =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\3";
const std::string kSettingsKey = "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings";
constexpr char kHosts[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";

class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(lock_);
      ++requests_[req.path];
      auto it = bodies_.find(req.path);
      if (it != bodies_.end())
        res.set_content(it->second, "application/octet-stream");
      else
        res.set_content("<html></html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the loopback server did not start";
    bodies_["/pkg/control.exe"] = Testing::InstallerScriptText({
        "printf 'control\\n' >> '" + log_ + "'",
        std::string("\"$TAVRELCTL\" reg add 'HKCR\\CLSID\\") + kClsid +
            "\\InprocServer32' /ve /d 'C:\\Vendor\\control.dll' /f $REGVIEW",
        "\"$TAVRELCTL\" file put 'C:\\Vendor\\control.dll' --text control",
    });
    bodies_["/items.xml"] = Document();
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  // The page's whole panel: every category has its group or is built in,
  // and one item is missing until its installer ran.
  std::string Document() const {
    return "<checkitems base=\"http://127.0.0.1:" + std::to_string(port_) + "/\">" +
           R"(<config type="registry">
  <entry type="reg_dword" name="Level" value="3">HKCU\Software\Kestrane\Probe</entry>
</config>
<config type="host"><entry>ebank.bank.example</entry></config>
<config type="cfca"/>
<config type="dns"><entry ip="127.0.0.1">ebank.bank.example</entry></config>
<config type="url"><entry>http://ebank.bank.example/</entry></config>
<config type="trust"><entry>https://ebank.bank.example</entry></config>
<config type="compatibility"><entry>bank.example</entry></config>
<item name="Present"><detect dtype="file">C:\Windows\System32\kernel32.dll</detect></item>
<item name="Control"><detect dtype="clsid">)" +
           kClsid + R"(</detect><installer>pkg/control.exe</installer></item>
</checkitems>)";
  }

  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args);
  }
  void MustCtl(const std::vector<std::string>& args) {
    RunResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  }

  // A fresh PC whose network reaches the loopback server, its configuration
  // document at `config_`.
  void InitMachine(const std::string& profile = "win10-x64") {
    MustCtl({"machine", "init", "--profile", profile});
    const std::string to = "127.0.0.1:" + std::to_string(port_);
    MustCtl({"net", "map", "public", to});
    MustCtl({"net", "map", "ebank.bank.example", to});
    std::ofstream(config_, std::ios::binary) << Document();
  }

  // What breaks a PC: a registry rule, a redirecting hosts line, a lowered
  // Internet zone, a locked home page; no roots, no trusted site, no
  // compatibility entry and no control on a fresh one.
  void Break() {
    MustCtl({"reg", "add", "HKCU\\Software\\Kestrane\\Probe", "/v", "Level", "/t", "REG_DWORD",
             "/d", "4", "/f"});
    MustCtl({"file", "put", kHosts, "--text", "10.6.6.6 ebank.bank.example\n"});
    MustCtl({"reg", "add", kInternetZone, "/v", "CurrentLevel", "/t", "REG_DWORD", "/d", "65536",
             "/f"});
    MustCtl({"reg", "add", kPolicy, "/v", "HomePage", "/t", "REG_DWORD", "/d", "1", "/f"});
  }

  // `check --json` with more arguments; the document parsed.
  json CheckJson(std::vector<std::string> args, int expectedExit) {
    args.insert(args.begin(), {"check", "--config", config_, "--json"});
    RunResult r = Ctl(args);
    EXPECT_EQ(r.exitCode, expectedExit) << r.err << r.out;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }

  static std::map<std::string, std::string> States(const json& doc, const char* part,
                                                   const char* key) {
    std::map<std::string, std::string> states;
    for (const json& e : doc.value(part, json::array()))
      states[e.at(key).is_string() ? e.at(key).get<std::string>() : e.at(key).dump()] =
          e.at("state");
    return states;
  }

  std::string HostsFile() const { return pc_ + "/drive_c/Windows/System32/drivers/etc/hosts"; }

  int Requests(const std::string& path) {
    std::lock_guard g(lock_);
    return requests_[path];
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> bodies_;
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::string config_ = dir_.path() + "/items.xml";
  std::string log_ = dir_.path() + "/installers.log";
};

TEST_F(CheckCommandTest, FixRepairsAStagedBrokenPcAndASecondCheckFindsEverythingInOrder) {
  InitMachine();
  Break();

  // A check repairs only what the page's check repairs by itself: the
  // registry rules, trusted sites and compatibility list.
  json doc = CheckJson({}, 1);
  EXPECT_EQ(States(doc, "categories", "name"),
            (std::map<std::string, std::string>{{"registry", "ok"},
                                                {"host", "bad"},
                                                {"cfca", "bad"},
                                                {"connection", "ok"},
                                                {"dns", "bad"},  // the hosts line
                                                {"url", "ok"},
                                                {"level", "bad"},
                                                {"trust", "ok"},
                                                {"home_page", "bad"},
                                                {"compatibility", "ok"}}))
      << doc.dump(1);
  EXPECT_EQ(States(doc, "items", "row"),
            (std::map<std::string, std::string>{{"0", "ok"}, {"1", "bad"}}));
  EXPECT_NE(Testing::ReadHostFile(HostsFile()).find("ebank"), std::string::npos)
      << "a check leaves the hosts file alone";
  EXPECT_EQ(Requests("/pkg/control.exe"), 0);

  // The root question answered no: the roots stay out, the rest is repaired.
  doc = CheckJson({"--fix", "--answer", "no"}, 1);
  std::map<std::string, std::string> states = States(doc, "categories", "name");
  EXPECT_EQ(states["cfca"], "failed");
  EXPECT_EQ(states["host"], "fixed");
  EXPECT_EQ(states["level"], "fixed");
  EXPECT_EQ(states["home_page"], "fixed");
  EXPECT_EQ(states["dns"], "fixed") << "never repaired, but in order once the hosts file is";
  EXPECT_EQ(States(doc, "items", "row")["1"], "fixed");
  ASSERT_EQ(doc.value("questions", json::array()).size(), 1u) << doc.dump(1);
  EXPECT_EQ(doc["questions"][0]["answer"], "no");
  EXPECT_NE(doc["questions"][0]["text"].get<std::string>().find("CFCA"), std::string::npos);
  EXPECT_EQ(Ctl({"cert", "list", "ROOT"}).out, "");

  // --yes answers every root's question.
  doc = CheckJson({"--fix", "--yes"}, 0);
  EXPECT_EQ(States(doc, "categories", "name")["cfca"], "fixed") << doc.dump(1);
  EXPECT_EQ(doc.value("questions", json::array()).size(), 2u) << doc.dump(1);
  EXPECT_NE(Ctl({"cert", "list", "ROOT"}).out, "");

  // What the repairs left on the PC.
  EXPECT_EQ(Testing::ReadHostFile(HostsFile()).find("10.6.6.6"), std::string::npos);
  EXPECT_NE(Ctl({"reg", "query", "HKCU\\Software\\Kestrane\\Probe"})
                .out.find("Level    REG_DWORD    0x3"),
            std::string::npos);
  EXPECT_NE(Ctl({"reg", "query", kPolicy}).out.find("HomePage    REG_DWORD    0x0"),
            std::string::npos);
  EXPECT_EQ(Testing::ReadHostFile(log_), "control\n") << "the item was installed once";

  // The second check: everything in order, as a table.
  RunResult again = Ctl({"check", "--config", config_});
  EXPECT_EQ(again.exitCode, 0) << again.err << again.out;
  EXPECT_NE(again.out.find("everything is in order"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find(" bad "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Control"), std::string::npos) << again.out;
  EXPECT_EQ(again.err, "") << "no progress bar when stderr is no terminal";
}

TEST_F(CheckCommandTest, TheJsonDocumentHasItsShape) {
  InitMachine();
  json doc = CheckJson({}, 1);
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(doc["categories"].is_array());
  ASSERT_TRUE(doc["items"].is_array());
  std::vector<std::string> order;
  for (const json& c : doc["categories"]) {
    ASSERT_TRUE(c["name"].is_string() && c["state"].is_string() && c["detail"].is_string())
        << c.dump();
    order.push_back(c["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"registry", "host", "cfca", "connection", "dns", "url",
                                             "level", "trust", "home_page", "compatibility"}));
  EXPECT_EQ(doc["categories"][3]["detail"], "已联网");
  ASSERT_EQ(doc["items"].size(), 2u);
  for (const json& i : doc["items"])
    EXPECT_TRUE(i["row"].is_number_integer() && i["name"].is_string() && i["state"].is_string())
        << i.dump();
  EXPECT_EQ(doc["items"][1]["name"], "Control");
  EXPECT_EQ(doc["items"][1]["detail"], "未安装");
}

TEST_F(CheckCommandTest, ARunThatCannotStartExitsTwo) {
  InitMachine();
  std::ofstream(dir_.path() + "/broken.xml") << "<nothing/>";
  std::ofstream(dir_.path() + "/empty.xml") << "<checkitems/>";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"unknown option", {"check", "--frobnicate"}, "--frobnicate"},
      {"bad answer", {"check", "--answer", "maybe"}, "maybe"},
      {"missing file", {"check", "--config", dir_.path() + "/none.xml"}, "no configuration"},
      {"not a document", {"check", "--config", dir_.path() + "/broken.xml"}, "no configuration"},
      {"unreachable URL",
       {"check", "--config", "http://127.0.0.1:" + std::to_string(port_) + "/none.xml"},
       "no configuration"},
      {"empty configuration", {"check", "--config", dir_.path() + "/empty.xml"}, "empty"},
      // The machine's own ConfigUrl is the bank's server, which is nowhere.
      {"no configuration URL reachable", {"check"}, "no configuration"},
  };
  bodies_["/none.xml"] = "";  // served empty: not a document
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Ctl(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The cable pulled: the page's check-all does not run.
  MustCtl({"net", "off"});
  RunResult r = Ctl({"check", "--config", config_});
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.err.find("网络异常"), std::string::npos) << r.err;
}

TEST_F(CheckCommandTest, TheConfigurationComesFromAUrlOrEitherDriveAndIsNotStored) {
  InitMachine();
  MustCtl({"file", "put", "C:\\Bank\\items.xml", "--from", config_});
  std::filesystem::create_directories(dir_.path() + "/sub");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/items.xml";
  for (const std::string& source : {url, std::string("C:\\Bank\\items.xml"), config_}) {
    SCOPED_TRACE(source);
    RunResult r = Ctl({"check", "--config", source, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the control is missing
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["items"].size(), 2u);
  }
  // A relative host path is the caller's, not the program's.
  RunResult r =
      RunProgram({"/bin/sh", "-c",
                  "cd '" + dir_.path() + "/sub' && '" + Testing::BinDir() +
                      "/tavrelctl' --machine '" + pc_ + "' check --config ../items.xml --json"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Ctl({"reg", "query", kSettingsKey, "/v", "ConfigUrl"}).exitCode, 1)
      << "the run's source is not stored";
}

}  // namespace
}  // namespace Kestrane::Tools
