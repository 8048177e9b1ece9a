// The "trust" group as the page runs it: the real program in `tavrelctl
// session`, whose calls run where the assistant's do, with COM initialised.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;

TEST(TrustSession, TheTrustGroupIsCheckedAndRepairedThroughTheZoneObjects) {
  Testing::TempDir dir;
  const std::string pc = dir.path() + "/pc", config = dir.path() + "/items.xml";
  auto ctl = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc});
    return RunProgram(args, input);
  };
  ASSERT_EQ(ctl({"machine", "init"}).exitCode, 0);
  // Its documents are unsigned on purpose; signatures are tested on their own.
  Testing::SetConfigSignaturePolicy(pc, "off");
  std::ofstream(config, std::ios::binary) << R"(<?xml version="1.0" encoding="utf-8"?>
<checkitems>
  <config type="trust">
    <entry>https://ebank.bank.example</entry>
    <entry>*.bank.example</entry>
  </config>
</checkitems>
)";
  // One site in the Internet zone already, one machine-wide mapping that the
  // check removes.
  ASSERT_EQ(ctl({"zone", "map", "3", "*.bank.example"}).exitCode, 0);
  ASSERT_EQ(ctl({"zone", "map", "--machine", "2", "https://ebank.bank.example"}).exitCode, 0);
  // The user's wildcard comes before the machine's mapping.
  ASSERT_EQ(ctl({"zone", "url", "https://ebank.bank.example"}).out, "3 internet\n");

  std::string input = json::array({"callc", "save_settings", "ConfigUrl", config}).dump() + "\n" +
                      json::array({"callc", "get_config"}).dump() + "\n";
  for (const char* method : {"do_check", "do_fix", "do_check"})
    input += json::array({"callc", method, "trust"}).dump() + "\n";
  RunResult r = ctl({"session"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> results(5);
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("event", "") != "result") continue;
    int64_t seq = e.value("seq", int64_t(0));
    if (seq >= 1 && seq <= 5) results[size_t(seq - 1)] = e.value("value", json());
  }
  const json yes = {{"vt", 11}, {"v", true}};
  EXPECT_EQ(results[1], yes) << "configuration loaded\n" << r.out;
  EXPECT_EQ(results[2], yes) << "a trust check repairs at once\n" << r.out;
  EXPECT_EQ(results[3], yes) << r.out;
  EXPECT_EQ(results[4], yes) << r.out;

  RunResult list = ctl({"zone", "list"});
  EXPECT_NE(list.out.find("map user 2 https://ebank.bank.example\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("map user 2 *.bank.example\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("map user 3"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("map machine"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("zone 2 trusted: current medium, recommended medium, flags 0x47 "
                          "(requires https)"),
            std::string::npos)
      << list.out;
}

}  // namespace
}  // namespace Kestrane::Assistant
