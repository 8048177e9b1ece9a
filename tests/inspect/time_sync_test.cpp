// Time synchronisation: the reply rules and the era conversion on their own,
// then SyncTime against real loopback SNTP servers that the machine's network
// map puts behind port 123 of made-up time server names.
#include "inspect/time_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/network.h"
#include "support/test_support.h"
#include "support/udp_server.h"

namespace Kestrane::System {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Testing::UdpServer;

uint32_t NtpSeconds(SntpTime t) {
  int64_t unix = duration_cast<seconds>(t.time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(unix + 2'208'988'800) & 0xFFFF'FFFFu);
}

struct ReplyShape {
  int leap = 0, version = 3, mode = 4, stratum = 2;
  size_t size = 48;
};

std::string Reply(uint32_t ntpSeconds, ReplyShape s = {}) {
  std::string r(s.size, '\0');
  if (s.size >= 1) r[0] = static_cast<char>((s.leap << 6) | (s.version << 3) | s.mode);
  if (s.size >= 2) r[1] = static_cast<char>(s.stratum);
  for (size_t i = 0; i < 4 && 40 + i < r.size(); ++i)
    r[40 + i] = static_cast<char>(ntpSeconds >> (24 - 8 * i));
  // A fraction that would move the time if it were used.
  for (size_t i = 44; i < 48 && i < r.size(); ++i) r[i] = static_cast<char>(0xFF);
  return r;
}

SntpTime Utc(year_month_day d, seconds inDay = 0s) { return sys_days{d} + inDay; }

TEST(SntpRequest, IsVersion3ClientModeAndNothingElse) {
  auto r = SntpRequest();
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(r[0], 0x1B);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST(SntpReply, EveryRuleOfTheHeader) {
  const uint32_t now = NtpSeconds(system_clock::now());
  struct Case {
    const char* what;
    ReplyShape shape;
    bool accepted;
  };
  const Case cases[] = {
      {"version 3, stratum 2", {}, true},
      {"leap 1", {.leap = 1}, true},
      {"leap 2", {.leap = 2}, true},
      {"leap 3: the server's clock is not synchronised", {.leap = 3}, false},
      {"version 4", {.version = 4}, false},
      {"version 2", {.version = 2}, false},
      {"mode 3: a client's message", {.mode = 3}, false},
      {"mode 5: broadcast", {.mode = 5}, false},
      {"stratum 0: kiss-o'-death", {.stratum = 0}, false},
      {"stratum 1", {.stratum = 1}, true},
      {"stratum 14", {.stratum = 14}, true},
      {"stratum 15", {.stratum = 15}, false},
      {"stratum 255", {.stratum = 255}, false},
      {"47 bytes: no whole transmit time", {.size = 47}, false},
      {"1024 bytes: extensions after the header", {.size = 1024}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = Reply(now, c.shape);
    SntpTime t{};
    EXPECT_EQ(ReadSntpReply(reinterpret_cast<const uint8_t*>(r.data()), r.size(), &t), c.accepted);
    if (c.accepted) EXPECT_EQ(NtpSeconds(t), now);
  }
  std::string zero = Reply(0);
  SntpTime t{};
  EXPECT_FALSE(ReadSntpReply(reinterpret_cast<const uint8_t*>(zero.data()), zero.size(), &t))
      << "zero transmit seconds";
}

TEST(SntpReply, SecondsReadWithTheEraRuleAndYearsBefore2013Refused) {
  struct Case {
    uint32_t seconds;
    bool accepted;
    SntpTime time;
  };
  const Case cases[] = {
      {0x8000'0000u, false, Utc(1968y / January / 20, 3h + 14min + 8s)},  // earliest of era 0
      {NtpSeconds(Utc(2012y / December / 31, 23h + 59min + 59s)), false, {}},
      {NtpSeconds(Utc(2013y / January / 1)), true, Utc(2013y / January / 1)},
      // The old window ended with 2020; a good server's answer now is later.
      {NtpSeconds(Utc(2021y / January / 1)), true, Utc(2021y / January / 1)},
      {NtpSeconds(Utc(2026y / December / 13, 1h)), true, Utc(2026y / December / 13, 1h)},
      {0xFFFF'FFFFu, true, Utc(2036y / February / 7, 6h + 28min + 15s)},  // last of era 0
      {1, true, Utc(2036y / February / 7, 6h + 28min + 17s)},             // era 1 begins
      {28'402'304, true, Utc(2037y / January / 1)},
      {0x7FFF'FFFFu, true, Utc(2104y / February / 26, 9h + 42min + 23s)},  // last the rule reaches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string r = Reply(c.seconds);
    SntpTime t{};
    ASSERT_EQ(ReadSntpReply(reinterpret_cast<const uint8_t*>(r.data()), r.size(), &t), c.accepted);
    if (c.accepted) EXPECT_EQ(t, c.time);
  }
}

// The servers answer through the map: time<N>.example:123 goes to a loopback
// port, so nothing binds a privileged port.
class SyncTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }

  // A server whose answers `answer` decides; it records when it was asked.
  struct TimeServer {
    explicit TimeServer(std::function<std::vector<std::string>()> answer)
        : server([this, answer](const std::string&) {
            std::lock_guard lock(mutex);
            askedAt.push_back(steady_clock::now());
            return answer();
          }) {}
    std::vector<steady_clock::time_point> asked() {
      std::lock_guard lock(mutex);
      return askedAt;
    }
    std::mutex mutex;
    std::vector<steady_clock::time_point> askedAt;
    UdpServer server;
  };

  void MapServer(int n, TimeServer& s) {
    ASSERT_EQ(machine_.platform().network().Map("time" + std::to_string(n) + ".example:123",
                                                s.server.target()),
              0);
  }
  static std::function<std::vector<std::string>()> Answering(std::string reply) {
    return [reply] { return std::vector<std::string>{reply}; };
  }
  static std::function<std::vector<std::string>()> Silent() {
    return [] { return std::vector<std::string>{}; };
  }
  const std::array<std::string, 4> kServers = {"time1.example", "time2.example", "time3.example",
                                               "time4.example"};
  Platform::Clock& clock() { return machine_.platform().clock(); }
  // The machine's clock reads `t` (set moments ago; it keeps its offset in
  // whole milliseconds, so it may read up to one before).
  void ExpectClockAt(SntpTime t) {
    auto now = clock().Now();
    EXPECT_GE(now, t - 1ms);
    EXPECT_LT(now, t + 60s);
  }

  Testing::TestMachine machine_;
};

TEST_F(SyncTimeTest, TheFirstServersGoodAnswerSetsTheClock) {
  ASSERT_EQ(clock().SetNow(system_clock::now() - 400 * 24h), 0);
  const SntpTime now = floor<seconds>(system_clock::now());
  TimeServer good(Answering(Reply(NtpSeconds(now))));
  TimeServer unused(Answering(Reply(NtpSeconds(now + 48h))));
  MapServer(1, good);
  MapServer(2, unused);
  EXPECT_EQ(SyncTime(kServers), 0);
  ExpectClockAt(now);
  ASSERT_EQ(good.server.received().size(), 1u);
  const auto request = SntpRequest();
  EXPECT_EQ(good.server.received()[0], std::string(request.begin(), request.end()));
  EXPECT_TRUE(unused.asked().empty());
}

TEST_F(SyncTimeTest, ARefusedAnswerMovesOnToTheNextServer) {
  const SntpTime wrong = floor<seconds>(system_clock::now() + 10 * 24h);
  const SntpTime right = floor<seconds>(system_clock::now() + 3h);
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"leap 3", Reply(NtpSeconds(wrong), {.leap = 3})},
      {"version 4", Reply(NtpSeconds(wrong), {.version = 4})},
      {"stratum 0", Reply(NtpSeconds(wrong), {.stratum = 0})},
      {"stratum 15", Reply(NtpSeconds(wrong), {.stratum = 15})},
      {"a 2012 date", Reply(NtpSeconds(Utc(2012y / June / 1)))},
      {"a short reply", Reply(NtpSeconds(wrong), {.size = 40})},
      {"a reply bigger than the buffer", Reply(NtpSeconds(wrong), {.size = 2000})},
  };
  TimeServer good(Answering(Reply(NtpSeconds(right))));
  MapServer(4, good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TimeServer bad(Answering(c.reply));
    MapServer(2, bad);
    // time1 is mapped nowhere: its name resolves to nothing and is passed by.
    EXPECT_EQ(SyncTime({"time1.example.invalid", "time2.example", "", "time4.example"}), 0);
    EXPECT_EQ(bad.asked().size(), 1u);
    ExpectClockAt(right);
  }
  EXPECT_EQ(good.asked().size(), std::size(cases));
}

TEST_F(SyncTimeTest, ASilentServerCostsTheReceiveBoundBeforeTheNext) {
  TimeServer silent(Silent());
  const SntpTime now = floor<seconds>(system_clock::now());
  TimeServer good(Answering(Reply(NtpSeconds(now))));
  MapServer(1, silent);
  MapServer(2, good);
  EXPECT_EQ(SyncTime(kServers), 0);
  ASSERT_EQ(silent.asked().size(), 1u);
  ASSERT_EQ(good.asked().size(), 1u);
  EXPECT_GE(good.asked()[0] - silent.asked()[0], 1150ms)
      << "the next server was asked before the first had its 1.2 s";
}

TEST_F(SyncTimeTest, NoAcceptedAnswerAnswersMinusOneAndLeavesTheClock) {
  const SntpTime before = system_clock::now() - 100 * 24h;
  ASSERT_EQ(clock().SetNow(before), 0);
  TimeServer bad(Answering(Reply(NtpSeconds(system_clock::now()), {.version = 4})));
  MapServer(1, bad);
  EXPECT_EQ(SyncTime({"time1.example", "", "", ""}), -1);
  EXPECT_EQ(bad.asked().size(), 1u);
  ExpectClockAt(before);
}

TEST_F(SyncTimeTest, AReplyDated2037SetsThatDate) {
  TimeServer future(Answering(Reply(28'402'304)));
  MapServer(3, future);
  EXPECT_EQ(SyncTime({"", "", "time3.example", ""}), 0);
  ExpectClockAt(Utc(2037y / January / 1));
}

TEST_F(SyncTimeTest, WithTheCableOutNothingIsAskedAndNothingWaits) {
  TimeServer good(Answering(Reply(NtpSeconds(system_clock::now() + 5h))));
  for (int n = 1; n <= 4; ++n) MapServer(n, good);
  ASSERT_EQ(machine_.platform().network().SetConnected(false), 0);
  auto start = steady_clock::now();
  EXPECT_EQ(SyncTime(kServers), -1);
  // Four receive bounds would be 4.8 s.
  EXPECT_LT(steady_clock::now() - start, 4s) << "it waited for answers that could not come";
  EXPECT_TRUE(good.asked().empty());
}

// Hostile servers: garbage of every length, floods, and an answer that comes
// after its server's 1.2 s. None of it is taken for a later server's
// answer, and each server costs at most its receive bound.
TEST_F(SyncTimeTest, FloodsGarbageAndLateAnswersAreNeverTheNextServersAnswer) {
  const SntpTime wrong = floor<seconds>(system_clock::now() + 40 * 24h);
  const SntpTime right = floor<seconds>(system_clock::now() + 2h);
  // Datagrams of 0 to 1,500 bytes of noise, a few of them plausible-looking
  // headers with a wrong time and a refused stratum, 600 in all.
  auto flood = [wrong] {
    std::vector<std::string> out;
    uint32_t seed = 12345;
    for (int i = 0; i < 600; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::string d(seed % 1501, '\0');
      for (char& c : d) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      if (i % 50 == 0) d = Reply(NtpSeconds(wrong), {.stratum = 0});
      out.push_back(std::move(d));
    }
    return out;
  };
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> first;
    std::function<std::vector<std::string>()> second;
    milliseconds atLeast, atMost;
  };
  const Case cases[] = {
      // Every datagram of the flood after the first sits waiting.
      {"a flood from the first, the second answers", flood, Answering(Reply(NtpSeconds(right))),
       0ms, 1100ms},
      // The first answers a good-looking wrong time after its 1.2 s, while
      // the second is silent: the third's answer sets the clock.
      {"a late answer from the first, the second silent",
       [wrong] {
         std::this_thread::sleep_for(1500ms);
         return std::vector<std::string>{Reply(NtpSeconds(wrong))};
       },
       Silent(), 2350ms, 3500ms},
      {"an empty datagram, then the next",
       [] {
         return std::vector<std::string>{"", "", "\x1c"};
       },
       Answering(Reply(NtpSeconds(right))), 0ms, 1100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(clock().SetNow(system_clock::now() - 400 * 24h), 0);
    TimeServer first(c.first), second(c.second);
    TimeServer third(Answering(Reply(NtpSeconds(right))));
    MapServer(1, first);
    MapServer(2, second);
    MapServer(3, third);
    auto start = steady_clock::now();
    EXPECT_EQ(SyncTime({"time1.example", "time2.example", "time3.example", ""}), 0);
    auto took = steady_clock::now() - start;
    ExpectClockAt(right);
    EXPECT_LT(clock().Now(), wrong - 24h) << "a wrong time was taken";
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
  }

  // Garbage from all four names: four refusals, each a read of its own,
  // within four receive bounds.
  UdpServer noisy([](const std::string&) { return std::vector<std::string>{"garbage"}; });
  for (int n = 1; n <= 4; ++n)
    ASSERT_EQ(machine_.platform().network().Map("time" + std::to_string(n) + ".example:123",
                                                noisy.target()),
              0);
  const SntpTime before = clock().Now();
  auto start = steady_clock::now();
  EXPECT_EQ(SyncTime(kServers), -1);
  EXPECT_LT(steady_clock::now() - start, 4800ms);
  EXPECT_EQ(noisy.received().size(), 4u);
  EXPECT_LT(clock().Now(), before + 1h) << "the clock moved";
}

TEST(SyncTimeRefused, AClockThatRefusesToBeSetAnswersMinusOne) {
  Platform::MachineProfile profile;
  ASSERT_TRUE(Platform::Machine::BuiltinProfile("win10-x64", &profile));
  profile.admin = false;
  Testing::TestMachine machine(profile);
  machine.MakeCurrent();
  UdpServer server([](const std::string&) {
    return std::vector<std::string>{Reply(NtpSeconds(system_clock::now() + 24h))};
  });
  ASSERT_EQ(machine.platform().network().Map("time1.example:123", server.target()), 0);
  const auto before = system_clock::now();
  EXPECT_EQ(SyncTime({"time1.example", "", "", ""}), -1);
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_LT(machine.platform().clock().Now(), before + 12h) << "the clock moved";
}

}  // namespace
}  // namespace Kestrane::System
