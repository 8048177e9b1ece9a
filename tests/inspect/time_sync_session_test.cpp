// sync_time as the page calls it: the real program in tavrelctl's headless
// session (and tavrelctl call) on a fresh machine whose configuration names
// the time servers and whose network map sends them to loopback SNTP servers;
// tavrelctl machine info shows where the clock went.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/emulated/emulated_platform.h"
#include "support/test_support.h"
#include "support/udp_server.h"

namespace Kestrane::System {
namespace {

using namespace std::chrono;
using json = nlohmann::json;
using Testing::RunProgram;
using Testing::RunResult;
using Testing::UdpServer;

// Builds an SNTP server reply. Byte 0 packs the version into bits 3 to 5 with mode 4, so version 3
// gives 0x1C and version 4 gives 0x24. Byte 1 is stratum 2, bytes 40 to 43 hold the transmit
// seconds big-endian, and every other byte is zero.
std::string Reply(uint32_t ntpSeconds, int version = 3) {
  std::string r(48, '\0');
  r[0] = static_cast<char>((version << 3) | 4);
  r[1] = 2;
  for (int i = 0; i < 4; ++i) r[40 + i] = static_cast<char>(ntpSeconds >> (24 - 8 * i));
  return r;
}
// Adds the 2,208,988,800 s between the 1900 and 1970 epochs and keeps the low 32 bits, as the wire
// field does.
uint32_t NtpSeconds(system_clock::time_point t) {
  int64_t unix = duration_cast<seconds>(t.time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(unix + 2'208'988'800) & 0xFFFF'FFFFu);
}

class SyncTimeSession : public ::testing::Test {
 protected:
  // Each test starts from a fresh machine whose configuration lists time1 to time4.example as the
  // time servers.
  void SetUp() override {
    RunResult init = Ctl({"machine", "init"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // Its documents are unsigned on purpose; signatures are tested on their own.
    Testing::SetConfigSignaturePolicy(pc_, "off");
    std::ofstream(config_, std::ios::binary)
        << "<checkitems><data name=\"time_svr1\">time1.example</data>"
           "<data name=\"time_svr2\">time2.example</data>"
           "<data name=\"time_svr3\">time3.example</data>"
           "<data name=\"time_svr4\">time4.example</data></checkitems>";
  }

  // Prepends the tavrelctl binary and this test's machine folder to each command.
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args, input);
  }
  // Sends port 123 of timeN.example to the loopback server, so no privileged port is bound.
  void Map(int n, const UdpServer& s) {
    RunResult r = Ctl({"net", "map", "time" + std::to_string(n) + ".example:123", s.target()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The value delivered for an asynchronous sync_time after the
  // configuration was loaded.
  json SyncThroughSession() {
    // Saves the config path, loads it, starts sync_time asynchronously, then waits for the
    // deliveries.
    const std::string input =
        json::array({"callc", "save_settings", "ConfigUrl", config_}).dump() +
        "\n[\"callc\",\"get_config\"]\n[\"asyncalld\",\"sync_time\",\"pool.page.example\"]\n"
        "[\"wait\"]\n";
    RunResult r = Ctl({"session"}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      // Output lines that are not JSON are skipped rather than failing the parse; only the deliver
      // event with seq 3, matching the sync_time on the third input line, is taken.
      json e = json::parse(r.out.substr(at, end - at), nullptr, false);
      if (!e.is_discarded() && e.value("event", "") == "deliver" && e.value("seq", 0) == 3)
        return e.value("value", json());
      at = end + 1;
    }
    ADD_FAILURE() << "no delivery for sync_time: " << r.out;
    return json();
  }
  // The clock line of machine info: its time and its offset.
  bool ClockLine(std::string* time, long long* offset) {
    RunResult r = Ctl({"machine", "info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("administrator: yes\n"), std::string::npos) << "the old lines stay";
    static const std::regex line(
        R"((?:^|\n)clock: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \(offset ([+-]\d+) s from the host\)\n)");
    std::smatch m;
    if (!std::regex_search(r.out, m, line)) {
      ADD_FAILURE() << r.out;
      return false;
    }
    *time = m[1];
    *offset = std::stoll(m[2]);
    return true;
  }

  // dir_ comes first so the folder exists before pc_ and config_ take its path.
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
  std::string config_ = dir_.path() + "/items.xml";
};

TEST_F(SyncTimeSession, TheCurrentTimeFromAVersion3ServerSetsTheClockBack) {
  {
    // The machine's clock is a year behind.
    std::string error;
    // The braces drop this in-process platform before tavrelctl opens the same machine folder.
    auto machine = Platform::Machine::Open(pc_, &error);
    ASSERT_TRUE(machine) << error;
    auto pc =
        Platform::CreateEmulatedPlatform(std::shared_ptr<Platform::Machine>(std::move(machine)),
                                         Platform::ProcessKind::Native, "test", &error);
    ASSERT_TRUE(pc) << error;
    // A year back means an offset of at most -31,536,000 s, plus 5 s of slack.
    ASSERT_EQ(pc->clock().SetNow(system_clock::now() - 365 * 24h), 0);
  }
  std::string time;
  long long offset = 0;
  ASSERT_TRUE(ClockLine(&time, &offset));
  EXPECT_LE(offset, -365 * 24 * 3600 + 5);

  UdpServer stale([](const std::string&) { return std::vector<std::string>{Reply(1, 4)}; });
  UdpServer good([](const std::string&) {
    return std::vector<std::string>{Reply(NtpSeconds(system_clock::now()))};
  });
  Map(1, stale);
  Map(2, good);
  // Time1's version-4 reply is asked for once and refused; time2's current time then brings the
  // offset within 5 s.
  EXPECT_EQ(SyncThroughSession(), (json{{"vt", 3}, {"v", 0}}));
  EXPECT_EQ(stale.received().size(), 1u) << "the version-4 answer was asked first";
  EXPECT_EQ(good.received().size(), 1u);
  ASSERT_TRUE(ClockLine(&time, &offset));
  EXPECT_GE(offset, -5);
  EXPECT_LE(offset, 5);
}

TEST_F(SyncTimeSession, A2037AnswerThroughTavrelctlCall) {
  // Only time4 is mapped; 28,402,304 falls in era 1 and is expected to read as 2037-01-01
  // midnight.
  UdpServer future([](const std::string&) { return std::vector<std::string>{Reply(28'402'304)}; });
  Map(4, future);
  // Without a loaded configuration there are no servers to ask.
  RunResult r = Ctl({"call", "sync_time", "\"x\""});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("-1"), std::string::npos) << r.out;
  EXPECT_TRUE(future.received().empty());

  EXPECT_EQ(SyncThroughSession(), (json{{"vt", 3}, {"v", 0}}));
  std::string time;
  long long offset = 0;
  ASSERT_TRUE(ClockLine(&time, &offset));
  EXPECT_EQ(time.substr(0, 16), "2037-01-01T00:00");
  // An offset above 300,000,000 s shows the clock really jumped years ahead.
  EXPECT_GT(offset, 300'000'000);
}

TEST_F(SyncTimeSession, ThePulledCableFailsWithoutAskingAnyone) {
  UdpServer good([](const std::string&) {
    return std::vector<std::string>{Reply(NtpSeconds(system_clock::now() + 24h))};
  });
  for (int n = 1; n <= 4; ++n) Map(n, good);
  // With the network off, sync_time answers -1, nothing is received, and the offset stays near
  // zero instead of about +86,400 s.
  ASSERT_EQ(Ctl({"net", "off"}).exitCode, 0);
  EXPECT_EQ(SyncThroughSession(), (json{{"vt", 3}, {"v", -1}}));
  EXPECT_TRUE(good.received().empty());
  std::string time;
  long long offset = 0;
  ASSERT_TRUE(ClockLine(&time, &offset));
  EXPECT_LE(offset, 5);
}

}  // namespace
}  // namespace Kestrane::System
