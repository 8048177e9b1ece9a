// get_version as the page asks for it: the real program through tavrelctl's
// headless session on fresh machine folders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace Kestrane::System {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

class GetVersionSession : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }

  // The values of the session's results, in line order.
  std::vector<json> Results(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    RunResult r = Ctl({"session"}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> values;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      json e = json::parse(r.out.substr(at, end - at), nullptr, false);
      if (!e.is_discarded() && e.value("event", "") == "result")
        values.push_back(e.value("value", json()));
      at = end + 1;
    }
    EXPECT_EQ(values.size(), lines.size()) << r.out;
    return values;
  }

  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

json Str(const std::string& s) { return json{{"vt", 8}, {"v", s}}; }

TEST_F(GetVersionSession, DefaultMachineIsWindows10WithIe11) {
  ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0);
  auto values =
      Results({R"(["callc","get_version","sysversion"])", R"(["callc","get_version","ieversion"])",
               R"(["callc","get_version","SysVersion"])", R"(["callc",12,"sysversion",""])"});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], Str("Windows 10"));
  EXPECT_EQ(values[1], Str("11.0.19041.0"));
  const json empty = {{"vt", 0}};
  EXPECT_EQ(values[2], empty) << "the keywords are compared exactly";
  EXPECT_EQ(values[3], Str("Windows 10")) << "by number, with the unused default";
}

TEST_F(GetVersionSession, WindowsXpProfessionalSp3) {
  RunResult init = Ctl({"machine", "init", "--profile", "winxp-sp3-x86"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  auto values = Results(
      {R"(["callc","get_version","sysversion"])", R"(["callc","get_version","ieversion"])"});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], Str("Microsoft Windows XP  专业版 SP3 (build 2600)"));
  EXPECT_EQ(values[1], Str("8.0.6001.18702"));
}

}  // namespace
}  // namespace Kestrane::System
