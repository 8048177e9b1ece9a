// The security component stand-ins installed with `tavrelctl file put` and
// asked through the session's query lines, as a tester does by hand: found
// by bare name on the search path, the hook scanner loaded for each query,
// the program-wide ones once for the session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using json = nlohmann::json;

class ComponentsSessionTest : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input, env_);
  }
  void Put(const std::string& at, const std::vector<std::string>& content) {
    std::vector<std::string> args = {"file", "put", at};
    args.insert(args.end(), content.begin(), content.end());
    RunResult r = Ctl(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The query answers' values, in line order.
  std::vector<json> Values(const std::vector<json>& lines) {
    std::string input;
    for (const auto& l : lines) input += l.dump() + "\n";
    RunResult r = Ctl({"session"}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> values(lines.size());
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("event", "") == "query") {
        size_t seq = e.value("seq", size_t(0));
        EXPECT_EQ(e["handled"], true) << line;
        if (seq >= 1 && seq <= lines.size()) values[seq - 1] = e["value"];
      }
    }
    return values;
  }
  std::vector<std::string> Log(const std::string& windowsBase) {
    std::vector<std::string> lines;
    std::string host = pc_ + "/drive_c/" + windowsBase.substr(3) + ".log";
    for (auto& c : host)
      if (c == '\\') c = '/';
    std::istringstream in(ReadHostFile(host));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::vector<std::string> env_;
};

json Int(int v) { return json{{"vt", 3}, {"v", v}}; }

TEST_F(ComponentsSessionTest, StandInsOnTheSearchPathAnswerTheQueries) {
  ASSERT_EQ(Ctl({"machine", "init", "--profile", "win10-x86"}).exitCode, 0);
  const std::string bin = BinDir();
  // Not in the common-files folder: only the bare-name search finds them.
  Put("C:\\Windows\\System32\\keyshield.dll", {"--from", bin + "/libkeyshield.so"});
  Put("C:\\Windows\\System32\\keyshield.hooks",
      {"--text", "C:\\Temp\\记录.dll\tsigned by X\t2\t1\nC:\\b.dll\t\t0\t-1\n"});
  Put("C:\\Windows\\screenveil.dll", {"--from", bin + "/libscreenveil.so"});
  Put("C:\\Windows\\System32\\Zorvex\\MalScan.dll", {"--from", bin + "/libMalScan.so"});
  Put("C:\\Windows\\System32\\Zorvex\\MalScan.state", {"--text", "4"});

  const json keyhooker = json::array({"query", "extension", "keyhooker"});
  std::vector<json> v = Values({
      keyhooker,
      json::array({"query", "extension", "protect_screen", true}),
      json::array({"query", "extension", "antitrojan"}),
      json::array({"query", "extension", "protect_screen", false}),
      keyhooker,
  });
  ASSERT_EQ(v[0]["vt"], 9) << v[0];
  EXPECT_EQ(
      v[0]["v"],
      json::array({
          json{{"cert", "signed by X"}, {"path", "C:\\Temp\\记录.dll"}, {"type", 2}, {"verify", 1}},
          json{{"cert", ""}, {"path", "C:\\b.dll"}, {"type", 0}, {"verify", -1}},
      }))
      << v[0];
  EXPECT_EQ(v[1], Int(1));
  EXPECT_EQ(v[2], Int(4));
  EXPECT_EQ(v[3], Int(1));
  EXPECT_EQ(v[4]["v"], v[0]["v"]);

  // Each hook query loads, installs, lists, uninstalls and frees it; the
  // screen protection is loaded once for the session.
  const std::vector<std::string> once = {"load", "Install", "GetHookerInfoList 2", "UnInstall",
                                         "unload"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Log("C:\\Windows\\System32\\keyshield"), twice);
  EXPECT_EQ(Log("C:\\Windows\\screenveil"),
            (std::vector<std::string>{"load", "SwitchProtect 1", "SwitchProtect 0", "unload"}));
  std::vector<std::string> scan = Log("C:\\Windows\\System32\\Zorvex\\MalScan");
  ASSERT_EQ(scan.size(), 3u);
  EXPECT_EQ(scan[1].rfind("AntiTrojan_GetProgramWorkStatus tick=", 0), 0u) << scan[1];

  // An empty list is still a scan: an empty array.
  Put("C:\\Windows\\System32\\keyshield.hooks", {"--text", ""});
  v = Values({keyhooker});
  ASSERT_EQ(v[0]["vt"], 9) << v[0];
  EXPECT_EQ(v[0]["v"], json::array());
}

// Where OpenSSL offers no single DES, no caller token can be made: the
// scanner is not asked, the answer says so, and the program runs on.
TEST_F(ComponentsSessionTest, ScannerIsNotAskedWithoutSingleDes) {
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  Put("C:\\Windows\\SysWOW64\\Zorvex\\MalScan.dll", {"--from", BinDir() + "/libMalScan.so"});
  // No provider module can be found, the legacy one among them.
  env_ = {"OPENSSL_MODULES=" + dir_.path() + "/no-modules"};
  std::vector<json> v = Values({json::array({"query", "extension", "antitrojan"}),
                                json::array({"query", "extension", "antitrojan"})});
  EXPECT_EQ(v[0], Int(-1));
  EXPECT_EQ(v[1], Int(-1));
  EXPECT_EQ(Log("C:\\Windows\\SysWOW64\\Zorvex\\MalScan"),
            (std::vector<std::string>{"load", "unload"}));
  EXPECT_NE(ReadHostFile(pc_ + "/debug.log").find("MalScan: no single DES"), std::string::npos);
}

}  // namespace
}  // namespace Kestrane::Testing
