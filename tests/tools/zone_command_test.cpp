// `tavrelctl zone`: zones, levels, flags and site mappings staged and shown
// from the command line, and seen by the zone objects of the same machine.
#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/zones.h"
#include "support/test_support.h"

namespace Kestrane::Testing {
namespace {

using namespace Platform;

class ZoneCommandTest : public ::testing::Test {
 protected:
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {BinDir() + "/tavrelctl", "--machine", machine_, "zone"});
    return RunProgram(args);
  }
  // The machine as the assistant's zone objects see it.
  std::unique_ptr<EmulatedPlatform> Open() {
    std::string error;
    std::shared_ptr<Machine> m(Machine::Open(machine_, &error));
    EXPECT_TRUE(m) << error;
    auto p =
        m ? CreateEmulatedPlatform(m, ProcessKind::Assistant, "tavrel_assistant", &error) : nullptr;
    EXPECT_TRUE(p) << error;
    return p;
  }
  TempDir dir_;
  const std::string machine_ = dir_.path() + "/machine";
};

TEST_F(ZoneCommandTest, ShowsAFreshMachinesZones) {
  RunResult r = Ctl({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"zone 0 computer: current low, recommended low, flags 0x21",
        "zone 1 intranet: current medium-low, recommended medium-low",
        "zone 2 trusted: current medium, recommended medium, flags 0x47 (requires https)",
        "zone 3 internet: current medium-high, recommended medium-high, flags 0x1,",
        "zone 4 restricted: current high, recommended high"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("map "), std::string::npos) << "a fresh machine maps no site";
}

TEST_F(ZoneCommandTest, StagesMappingsLevelsAndFlags) {
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    const char* says;  // in the output, or in the error when it fails
  };
  const Step steps[] = {
      {{"map", "trusted", "http://www.bank.example"}, 1, "requires https"},
      {{"flags", "2", "-verify"}, 0, "flags 0x43,"},
      {{"map", "trusted", "http://www.bank.example"},
       0,
       "mapped http://www.bank.example to zone 2"},
      {{"flags", "trusted", "+verify"}, 0, "flags 0x47 (requires https)"},
      {{"map", "3", "http://www.bank.example"}, 1, "mapped to zone 2 already"},
      {{"map", "--machine", "4", "*.bank.example"}, 0, "for the machine"},
      {{"map", "1", "https://intranet"}, 0, "zone 1 intranet for the user"},
      {{"url", "http://www.bank.example/login"}, 0, "2 trusted"},
      {{"url", "https://online.bank.example"}, 0, "4 restricted"},
      {{"url", "https://elsewhere.example"}, 0, "3 internet"},
      {{"level", "internet", "high"}, 0, "current high, recommended medium-high"},
      {{"level", "3", "recommended", "0x11000"}, 0, "current high, recommended medium,"},
      {{"level", "1", "current", "0x10123"}, 0, "current 0x10123"},
      {{"flags", "4", "7"}, 0, "flags 0x7 (requires https)"},
      {{"unmap", "https://intranet"}, 0, "unmapped https://intranet from zone 1"},
      {{"unmap", "https://intranet"}, 1, "not in the user's list"},
  };
  for (const auto& s : steps) {
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    SCOPED_TRACE(cmd);
    RunResult r = Ctl(s.args);
    EXPECT_EQ(r.exitCode, s.exitCode) << r.out << r.err;
    EXPECT_NE((s.exitCode ? r.err : r.out).find(s.says), std::string::npos) << r.out << r.err;
  }
  RunResult list = Ctl({"list"});
  EXPECT_NE(list.out.find("map user 2 http://www.bank.example\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("map machine 4 *.bank.example\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("intranet\n"), std::string::npos) << list.out;

  // What the assistant's zone objects see.
  auto platform = Open();
  ASSERT_TRUE(platform);
  ComInitialize();
  ZONEATTRIBUTES a{};
  a.size = kZoneAttributesSize;
  ASSERT_EQ(platform->zones().GetZoneAttributes(3, &a), S_OK);
  EXPECT_EQ(a.currentLevel, URLTEMPLATE_HIGH);
  EXPECT_EQ(a.recommendedLevel, URLTEMPLATE_MEDIUM);
  ASSERT_EQ(platform->zones().GetZoneAttributes(2, &a), S_OK);
  EXPECT_NE(a.flags & ZAFLAGS_REQUIRE_VERIFICATION, 0u);
  uint32_t zone = 0;
  ASSERT_EQ(platform->zones().MapUrlToZone(u"https://online.bank.example", 0, &zone), S_OK);
  EXPECT_EQ(zone, 4u);
  ComUninitialize();
  // A current template level brings that level's policies: scripts are off.
  RunResult reg = RunProgram({BinDir() + "/tavrelctl", "--machine", machine_, "reg", "query",
                              "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                              "Settings\\Zones\\3",
                              "/v", "1400"});
  EXPECT_NE(reg.out.find("0x3"), std::string::npos) << reg.out << reg.err;
}

TEST_F(ZoneCommandTest, MistakesAnswerOneWithAMessage) {
  struct Mistake {
    std::vector<std::string> args;
    const char* says;
  };
  const Mistake table[] = {
      {{}, "usage:"},
      {{"bogus"}, "unknown command bogus"},
      {{"map", "5", "www.bank.example"}, "5 is no zone"},
      {{"map", "trusted"}, "usage:"},
      {{"map", "3", "https://www.bank.example/path"}, "is not a site pattern"},
      {{"map", "3", "www.*.example"}, "is not a site pattern"},
      {{"unmap", "--machine", "www.bank.example"}, "not in the machine's list"},
      {{"url", "http://a..b/"}, "is not a URL"},
      {{"level", "3", "highest"}, "highest is no level"},
      {{"level", "3", "now", "high"}, "say current or recommended"},
      {{"level", "3", "-1"}, "-1 is no level"},
      {{"flags", "2", "verify"}, "neither +verify, -verify nor a number"},
      {{"flags", "2", "0x100000000"}, "neither"},
      {{"list", "--machine"}, "--machine goes with map and unmap only"},
  };
  for (const auto& m : table) {
    std::string cmd;
    for (const auto& a : m.args) cmd += a + " ";
    SCOPED_TRACE(cmd);
    RunResult r = Ctl(m.args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(m.says), std::string::npos) << r.err;
  }
  // Nothing of that was kept.
  RunResult list = Ctl({"list"});
  EXPECT_EQ(list.out.find("map "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("zone 3 internet: current medium-high, recommended medium-high"),
            std::string::npos)
      << list.out;
}

}  // namespace
}  // namespace Kestrane::Testing
