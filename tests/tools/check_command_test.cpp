// tavrelctl check as an operator runs it: the real program on a staged
// machine folder, its configuration and installers served by a loopback
// server that also stands for the public site and the bank.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

// The class id the Control item detects, which the served installer registers.
constexpr char kClsid[] = "{0D000000-0000-0000-0000-00000000000D}";
// Key where Break sets HomePage to 1; after a fix the test expects 0.
const std::string kPolicy = "HKCU\\Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
// Zone key whose CurrentLevel Break changes, which the "level" category reports.
const std::string kInternetZone =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\3";
// Settings key read for KeyType; it is also checked to hold no ConfigUrl after a run with
// --config.
const std::string kSettingsKey = "HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings";
// Windows path of the hosts file inside the staged machine; HostsFile gives the same file's path
// on the host under drive_c.
constexpr char kHosts[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// Runs a loopback HTTP server on its own thread that serves bodies_ by exact path and counts every
// request in requests_. Each test stages a PC under dir_/pc whose network sends the public site
// and the bank host to that server. The configuration document is written to config_.
class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server thread, so the maps are read under lock_. A missing /pkg/ path answers
    // 404, which is how missing installers look. Any other path gets a small HTML page, so
    // page-like URLs answer.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(lock_);
      ++requests_[req.path];
      auto it = bodies_.find(req.path);
      if (it != bodies_.end())
        res.set_content(it->second, "application/octet-stream");
      else if (req.path.rfind("/pkg/", 0) == 0)
        res.status = 404;  // no such installer
      else
        res.set_content("<html></html>", "text/html");
    });
    // Binding first gives port_ before Document builds its base URL and before the thread starts
    // listening on the same socket.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // What it serves is in place before it listens.
    bodies_["/pkg/control.exe"] = Testing::InstallerScriptText({
        "printf 'control\\n' >> '" + log_ + "'",
        std::string("\"$TAVRELCTL\" reg add 'HKCR\\CLSID\\") + kClsid +
            "\\InprocServer32' /ve /d 'C:\\Vendor\\control.dll' /f $REGVIEW",
        "\"$TAVRELCTL\" file put 'C:\\Vendor\\control.dll' --text control",
    });
    // The same document served over HTTP, used as a URL source for --config.
    bodies_["/items.xml"] = Document();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }))
        << "the loopback server did not start";
  }
  void TearDown() override {
    // Stopping first makes listen_after_bind return; otherwise join would wait for ever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The page's whole panel: every category has its group or is built in,
  // and one item is missing until its installer ran.
  std::string Document(const std::string& moreItems = "") const {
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
)" + moreItems +
           "</checkitems>";
  }

  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args);
  }
  // A failing ASSERT here ends only this helper; the calling test goes on after it.
  void MustCtl(const std::vector<std::string>& args) {
    RunResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  }

  // A fresh PC whose network reaches the loopback server, its configuration
  // document at `config_`.
  void InitMachine(const std::string& profile = "win10-x64", const std::string& moreItems = "") {
    MustCtl({"machine", "init", "--profile", profile});
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
    // Both the public site's name and the bank host lead to the loopback server, so the connection
    // and url categories pass.
    const std::string to = "127.0.0.1:" + std::to_string(port_);
    MustCtl({"net", "map", "public", to});
    MustCtl({"net", "map", "ebank.bank.example", to});
    std::ofstream(config_, std::ios::binary) << Document(moreItems);
  }

  // What breaks a PC: a registry rule, a redirecting hosts line, a lowered
  // Internet zone, a locked home page; no roots, no trusted site, no
  // compatibility entry and no control on a fresh one.
  void Break() {
    // Level 4 differs from the document's 3, so the registry rule has something to repair.
    MustCtl({"reg", "add", "HKCU\\Software\\Kestrane\\Probe", "/v", "Level", "/t", "REG_DWORD",
             "/d", "4", "/f"});
    // Sends the bank host elsewhere, which makes host bad and, through name resolution, dns bad
    // too.
    MustCtl({"file", "put", kHosts, "--text", "10.6.6.6 ebank.bank.example\n"});
    MustCtl({"reg", "add", kInternetZone, "/v", "CurrentLevel", "/t", "REG_DWORD", "/d", "65536",
             "/f"});
    MustCtl({"reg", "add", kPolicy, "/v", "HomePage", "/t", "REG_DWORD", "/d", "1", "/f"});
  }

  // `check --json` with more arguments; the document parsed.
  json CheckJson(std::vector<std::string> args, int expectedExit) {
    // With allow_exceptions false, output that is not JSON gives a discarded value instead of
    // throwing, so the EXPECT below reports it with the raw text.
    args.insert(args.begin(), {"check", "--config", config_, "--json"});
    RunResult r = Ctl(args);
    EXPECT_EQ(r.exitCode, expectedExit) << r.err << r.out;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }

  // Maps each element of doc[part] from its key to its state. A key that is not a string is
  // dumped, so the integer row 1 becomes "1". A missing part gives an empty map, and at() throws
  // when an element lacks key or state.
  static std::map<std::string, std::string> States(const json& doc, const char* part,
                                                   const char* key) {
    std::map<std::string, std::string> states;
    for (const json& e : doc.value(part, json::array()))
      states[e.at(key).is_string() ? e.at(key).get<std::string>() : e.at(key).dump()] =
          e.at("state");
    return states;
  }

  std::string HostsFile() const { return pc_ + "/drive_c/Windows/System32/drivers/etc/hosts"; }

  // operator[] adds a zero count for a path never asked for, so an unrequested path reads 0.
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
  // Uses dir_, which is declared just above and so is already constructed; members are initialized
  // in declaration order.
  std::string pc_ = dir_.path() + "/pc";
  std::string config_ = dir_.path() + "/items.xml";
  std::string log_ = dir_.path() + "/installers.log";
};

TEST_F(CheckCommandTest, FixRepairsAStagedBrokenPcAndASecondCheckFindsEverythingInOrder) {
  InitMachine();
  Break();
  const std::string compatibilityList =
      "HKCU\\Software\\Microsoft\\Internet Explorer\\BrowserEmulation\\ClearableListData";
  // zone url starts its answer with the zone number; a fresh PC must not put the bank in zone 2.
  ASSERT_EQ(Ctl({"zone", "url", "https://ebank.bank.example"}).out.rfind("2 ", 0),
            std::string::npos)
      << "a fresh PC does not trust the bank";
  ASSERT_NE(Ctl({"reg", "query", compatibilityList, "/v", "UserFilter"}).exitCode, 0);

  // A check repairs only what the page's check repairs by itself: the
  // registry rules, trusted sites and compatibility list.
  json doc = CheckJson({}, 1);
  // connection and url pass through the loopback server. dns fails only because of the hosts line,
  // and connection, level and home_page have no group in the document.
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
  // A plain check never fetches an installer.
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
  // One question was asked, and its text names the root certificates.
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
  // Exactly one log line: the first --fix installed Control, and the second found it present and
  // did not fetch it again.
  EXPECT_EQ(Testing::ReadHostFile(log_), "control\n") << "the item was installed once";
  EXPECT_EQ(Ctl({"zone", "url", "https://ebank.bank.example"}).out, "2 trusted\n");
  EXPECT_EQ(Ctl({"reg", "query", compatibilityList, "/v", "UserFilter"}).exitCode, 0);

  // The second check: everything in order, as a table.
  RunResult again = Ctl({"check", "--config", config_});
  EXPECT_EQ(again.exitCode, 0) << again.err << again.out;
  EXPECT_NE(again.out.find("everything is in order"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find(" bad "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Control"), std::string::npos) << again.out;
  // RunProgram's stderr is not a terminal, so no bar is drawn.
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
  // The order is fixed. The document's groups appear among the three built-in categories,
  // connection, level and home_page, which have no group.
  EXPECT_EQ(order, (std::vector<std::string>{"registry", "host", "cfca", "connection", "dns", "url",
                                             "level", "trust", "home_page", "compatibility"}));
  // Index 3 is connection, whose detail is a fixed text.
  EXPECT_EQ(doc["categories"][3]["detail"], "已联网");
  ASSERT_EQ(doc["items"].size(), 2u);
  for (const json& i : doc["items"])
    EXPECT_TRUE(i["row"].is_number_integer() && i["name"].is_string() && i["state"].is_string())
        << i.dump();
  EXPECT_EQ(doc["items"][1]["name"], "Control");
  // Row 1 is Control, still missing on a fresh PC.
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
  {
    // The server is listening by now, so the write is locked. An empty body is not a document and
    // must read as "no configuration".
    std::lock_guard g(lock_);
    bodies_["/none.xml"] = "";  // served empty: not a document
  }
  // Each case must exit 2 with the given text on stderr and print nothing on stdout.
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
  // Copies the host file into the machine, so the same document can be named by a Windows path.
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
  // Exit 1 from reg query means the value is absent.
  EXPECT_EQ(Ctl({"reg", "query", kSettingsKey, "/v", "ConfigUrl"}).exitCode, 1)
      << "the run's source is not stored";
}

// Key software is looked at only on a selected row (the first two) or,
// with no key inserted, when it is for the key the settings name.
TEST_F(CheckCommandTest, KeySoftwareIsExaminedOnlyWhereThePageExaminesIt) {
  // Builds a Key item whose detection names a file present on the profile, so an examined row is
  // "ok".
  auto key = [](const std::string& name, const std::string& type) {
    return "<item name=\"" + name + "\" cls=\"Key\" type=\"" + type +
           "\"><detect dtype=\"file\">C:\\Windows\\System32\\kernel32.dll</detect></item>";
  };
  // Other becomes row 2 (TN_1) and Mine row 3 (TN_2).
  InitMachine("win10-x64", key("Other", "TN_1") + key("Mine", "TN_2"));
  struct Case {
    const char* keyType;
    std::map<std::string, std::string> rows;
  } cases[] = {
      {"", {{"0", "ok"}, {"1", "bad"}, {"2", "skipped"}, {"3", "skipped"}}},
      {"TN_2", {{"0", "ok"}, {"1", "bad"}, {"2", "skipped"}, {"3", "ok"}}},
  };
  // The cases run in order on one machine, so the first sees no KeyType. With KeyType TN_2 only
  // row 3, whose type matches, is examined; row 2 stays skipped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyType);
    if (*c.keyType) MustCtl({"reg", "add", kSettingsKey, "/v", "KeyType", "/d", c.keyType, "/f"});
    json doc = CheckJson({}, 1);
    EXPECT_EQ(States(doc, "items", "row"), c.rows) << doc.dump(1);
    // A skipped row reports no status; an examined one does.
    for (const json& i : doc["items"])
      EXPECT_EQ(i.contains("status"), i["state"] != "skipped") << i.dump();
  }
}

// The bar goes to stderr on a terminal, and is wiped before the table.
TEST_F(CheckCommandTest, AProgressBarIsDrawnOnATerminal) {
  InitMachine();
  int master = -1, slave = -1;
  // stderr goes to the pty's slave, so the program sees a terminal there, while stdout goes to a
  // file.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string ctl = Testing::BinDir() + "/tavrelctl", outFile = dir_.path() + "/table.txt";
  // argv is built before fork, so the child, forked from a process running the server thread,
  // needs no allocation before execv.
  const char* argv[] = {ctl.c_str(), "--machine",     pc_.c_str(), "check",
                        "--config",  config_.c_str(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit with 127 on any setup failure, so the child never runs the parent's exit handlers.
    if (out < 0 || dup2(out, 1) < 0 || dup2(slave, 2) < 0) _exit(127);
    close(master);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  // The parent closes its copy of the slave so that a read on the master ends once the child has
  // closed it.
  close(slave);
  std::string terminal;
  // Poll waits 200 ms at a time, so the deadline is checked again even when nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the check did not end in 60 s";
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program closed the terminal
    terminal.append(buffer, size_t(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << terminal;
  EXPECT_EQ(Testing::SanitizerReport(terminal), "");
  // Each redraw starts with a carriage return and the erase-to-end-of-line sequence, followed by
  // the bar's "[#".
  EXPECT_NE(terminal.find("\r\033[K[#"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("100% 检测完成"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("正在检测 Control"), std::string::npos) << terminal;
  // The last four bytes, \r, ESC, [ and K, erase the bar after the final frame.
  EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K") << "the bar is wiped at the end";
  const std::string table = Testing::ReadHostFile(outFile);
  EXPECT_EQ(table.find('\033'), std::string::npos) << "nothing of the bar in the table";
  EXPECT_NE(table.find("not everything is in order"), std::string::npos) << table;
}

// Every kind of finding, each where it stands; installers probed through
// the machine's network.
TEST_F(CheckCommandTest, LintReportsEachFindingWithWhereItIs) {
  InitMachine();
  const std::string served = "http://ebank.bank.example/pkg/control.exe";
  const std::string document =
      "<checkitems>\n"                                                         // 1
      "  <config type=\"Registry\"><entry>x</entry></config>\n"                // 2
      "  <config type=\"cfca\"><entry>y</entry></config>\n"                    // 3
      "  <item name=\"Early\"><detect dtype=\"file\">C:\\a</detect></item>\n"  // 4
      "  <data name=\"d\">1</data>\n"                                          // 5
      "  <item name=\"Late\"><detect dtype=\"regstry\">x</detect>\n"           // 6
      "    <installer MD5=\"abc\">pkg/x.exe</installer>\n"                     // 7
      "    <installer sha1=\"0123456789ABCDEF0123456789abcdef01234567\">" +    // 8
      served +
      "</installer>\n" +                                                     //
      "    <installer>http://ebank.bank.example/pkg/none.exe</installer>\n"  // 9
      "    <uninstaller type=\"exe\">u</uninstaller>\n"                      // 10
      "  </item></config>\n"                                                 // 11
      "</checkitems>\n";
  const std::string file = dir_.path() + "/lint.xml";
  std::ofstream(file, std::ios::binary) << document;
  RunResult r = Ctl({"config", "lint", file});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  struct Expected {
    const char* where;
    const char* kind;
    const char* says;
  } expected[] = {
      {"2:3", "group", "\"Registry\" has no handler"},
      {"3:23", "entry", "takes no entries"},
      {"4:3", "order", "\"Early\" stands before the last data element"},
      {"6:21", "detect", "\"regstry\""},
      {"7:5", "url", "pkg/x.exe is relative"},
      {"7:5", "digest", "md5 \"abc\""},
      {"9:5", "unreachable", "none.exe: answers HTTP 404"},
      {"10:5", "uninstaller", "neither cmd nor regid"},
      {"11:10", "xml", "lone_end_tag tagname=config"},
  };
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // One finding per line, in document order; exactly nine lines.
  ASSERT_EQ(lines.size(), std::size(expected)) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Each line starts with path:line:column, then kind, then the text.
    const std::string start = file + ":" + expected[i].where + ": " + expected[i].kind + ": ";
    EXPECT_EQ(lines[i].rfind(start, 0), 0u) << "expected " << start;
    EXPECT_NE(lines[i].find(expected[i].says), std::string::npos);
  }
  // The served installer was reached through the machine's network, where the bank host maps to
  // the loopback server.
  EXPECT_EQ(Requests("/pkg/control.exe"), 1) << "the served installer was asked for once";
  // A summary with the count goes to stderr.
  EXPECT_NE(r.err.find("9 findings"), std::string::npos) << r.err;
}

TEST_F(CheckCommandTest, LintOfASoundDocumentIsQuietAndABaseResolvesRelativeInstallers) {
  InitMachine();
  // A sound document prints nothing, yet its installer is still probed once.
  RunResult r = Ctl({"config", "lint", config_});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Requests("/pkg/control.exe"), 1);

  // Without a base attribute the URL the document is served from gives one.
  const std::string noBase = dir_.path() + "/nobase.xml";
  // No base: pkg/control.exe is reported as relative. With --base set to the document's URL, both
  // resolve against /, so control.exe is found and gone.exe answers 404.
  std::ofstream(noBase) << "<checkitems><item name=\"I\"><installer>pkg/control.exe</installer>"
                           "<installer>pkg/gone.exe</installer></item></checkitems>";
  r = Ctl({"config", "lint", noBase});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("pkg/control.exe is relative"), std::string::npos) << r.out;
  r = Ctl({"config", "lint", noBase, "--base",
           "http://127.0.0.1:" + std::to_string(port_) + "/items.xml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find("control.exe"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/pkg/gone.exe: answers HTTP 404"), std::string::npos) << r.out;

  // Each is a run that cannot start: a missing file, a directory, no file, try without --profiles,
  // an unknown profile, or a missing file with a known profile.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "lint", dir_.path() + "/none.xml"},
           {"config", "lint", dir_.path()},
           {"config", "lint"},
           {"config", "try", config_},
           {"config", "try", config_, "--profiles", "win95"},
           {"config", "try", dir_.path() + "/none.xml", "--profiles", "win7-x64"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Ctl(args).exitCode, 2);
  }
}

// Two fresh PCs with the network of the operator's own: each shows its own
// rows, is repaired, and leaves nothing behind.
TEST_F(CheckCommandTest, TryChecksAndFixesFreshPcsOfEachProfile) {
  // Only64, marked bit 64, is expected as a row only on the x64 profile.
  InitMachine("win10-x64",
              "<item name=\"Only64\" bit=\"64\"><detect dtype=\"file\">"
              "C:\\Windows\\System32\\kernel32.dll</detect></item>");
  Testing::TempDir temp;
  // TMPDIR points the trial PCs at temp, which must be empty again at the end.
  RunResult r = RunProgram({Testing::BinDir() + "/tavrelctl", "--machine", pc_, "config", "try",
                            config_, "--profiles", "winxp-sp3-x86,win7-x64", "--json"},
                           "", {"TMPDIR=" + temp.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_EQ(doc["profiles"].size(), 2u);
  for (const json& p : doc["profiles"]) {
    SCOPED_TRACE(p.value("profile", ""));
    EXPECT_FALSE(p.contains("error")) << p.dump();
    const bool x64 = p["profile"] == "win7-x64";
    std::map<std::string, std::string> rows = States(p["check"], "items", "name");
    EXPECT_EQ(rows,
              x64 ? (std::map<std::string, std::string>{
                        {"Present", "ok"}, {"Control", "bad"}, {"Only64", "ok"}})
                  : (std::map<std::string, std::string>{{"Present", "ok"}, {"Control", "bad"}}));
    EXPECT_EQ(States(p["fix"], "items", "name")["Control"], "fixed");
    EXPECT_EQ(States(p["check"], "categories", "name")["cfca"], "bad");
    EXPECT_EQ(States(p["fix"], "categories", "name")["cfca"], "fixed");
    EXPECT_EQ(States(p["check"], "categories", "name")["dns"], "ok")
        << "the operator's network map was copied";
  }
  // One install per profile, so two log lines.
  EXPECT_EQ(Testing::ReadHostFile(log_), "control\ncontrol\n");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the trial PCs are removed";
  EXPECT_EQ(Ctl({"cert", "list", "ROOT"}).out, "") << "the operator's own PC is untouched";

  // A file without a base attribute: its relative installer resolves only
  // against the URL it is to be served from.
  std::string document = Document();
  const std::string attribute = " base=\"http://127.0.0.1:" + std::to_string(port_) + "/\"";
  ASSERT_NE(document.find(attribute), std::string::npos);
  // Removes the base attribute, leaving the document's relative installer without a base.
  document.erase(document.find(attribute), attribute.size());
  const std::string noBase = dir_.path() + "/nobase.xml";
  std::ofstream(noBase, std::ios::binary) << document;
  std::vector<std::string> args = {Testing::BinDir() + "/tavrelctl",
                                   "--machine",
                                   pc_,
                                   "config",
                                   "try",
                                   noBase,
                                   "--profiles",
                                   "win7-x86"};
  // The installer is only where the document will be served from (the agent
  // would take a relative address on the last server it spoke to).
  {
    // Moves the installer, so pkg/control.exe resolves only against …/download/items.xml, to
    // /download/pkg/control.exe.
    std::lock_guard g(lock_);
    bodies_["/download/pkg/control.exe"] = bodies_["/pkg/control.exe"];
    bodies_.erase("/pkg/control.exe");
  }
  // Without a base the installer is not found, Control stays bad and the run exits 1.
  r = RunProgram(args);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("not in order after the repairs"), std::string::npos) << r.out;
  args.insert(args.end(),
              {"--base", "http://127.0.0.1:" + std::to_string(port_) + "/download/items.xml"});
  // With --base the installer is found, the PC ends in order and the run exits 0.
  r = RunProgram(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("== win7-x86 =="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nin order after the repairs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 questions answered yes"), std::string::npos) << r.out;
  EXPECT_EQ(Testing::ReadHostFile(noBase), document) << "the operator's file is left as it was";
}

}  // namespace
}  // namespace Kestrane::Tools
