// Connectivity probes against loopback servers that the emulated PC's network
// map puts in place of the public portal and the bank's download server.
#include "net/connectivity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http.h"
#include "platform/dns_query.h"
#include "platform/emulated/backends.h"
#include "platform/network.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Testing::WaitFor;

// A loopback web site whose answer the test chooses: a page, a 404, or no
// answer at all until the test lets go.
class Site {
 public:
  enum class Mode { Page, NotFound, Hold };

  Site() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Mode mode;
      {
        std::unique_lock lock(mutex_);
        targets_.push_back(req.target);
        mode = mode_;
        if (mode == Mode::Hold) released_.wait_for(lock, 60s, [this] { return release_; });
      }
      if (mode == Mode::NotFound) res.status = 404;
      res.set_content("<html>home</html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); });
  }
  ~Site() {
    Release();
    server_.stop();
    thread_.join();
  }
  void Set(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    release_ = false;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  Mode mode_ = Mode::Page;
  bool release_ = false;
  std::vector<std::string> targets_;
};

// A loopback port nothing listens on: connections are refused at once.
std::string ClosedAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    SetAssistantHttp(nullptr);
    ASSERT_EQ(net().Map("public", publicSite_.Address()), 0);
    ASSERT_EQ(net().Map("bank", bankSite_.Address()), 0);
  }
  void TearDown() override {
    // An abandoned probe may still hold the agent: once another transfer
    // went through it, the agent is idle and can go.
    publicSite_.Release();
    bankSite_.Release();
    bankSite_.Set(Site::Mode::Page);
    net().SetConnected(true);
    net().Map("bank", bankSite_.Address());
    std::string body;
    EXPECT_GE(HttpGet(u"http://download.bank.example/idle", &body), 0);
    SetAssistantHttp(nullptr);
  }

  Platform::Network& net() { return machine_.platform().network(); }

  Testing::TestMachine machine_;
  Site publicSite_, bankSite_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// get_internet_state's limits: 2 s for the public site, then 1 s for the
// bank's server. A server that never answers must not hold the caller
// longer; the bounds below are generous for a loaded machine but far below
// the minute the held servers would wait.
TEST_F(ConnectivityTest, StateForEachWayTheNetworkReaches) {
  struct Case {
    const char* label;
    Site::Mode publicMode;
    bool publicReachable;
    Site::Mode bankMode;
    bool bankReachable;
    int32_t expected;
    bool bankAsked;
  } cases[] = {
      {"public site answers", Site::Mode::Page, true, Site::Mode::Page, true, 2, false},
      {"public 404 still reaches it", Site::Mode::NotFound, true, Site::Mode::Page, true, 2, false},
      {"only the bank", Site::Mode::Page, false, Site::Mode::Page, true, 1, true},
      {"bank answers 404", Site::Mode::Page, false, Site::Mode::NotFound, true, 1, true},
      {"public silent, bank answers", Site::Mode::Hold, true, Site::Mode::Page, true, 1, true},
      {"nothing", Site::Mode::Page, false, Site::Mode::Page, false, 0, false},
      {"public silent, bank silent", Site::Mode::Hold, true, Site::Mode::Hold, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Site publicSite, bankSite;
    publicSite.Set(c.publicMode);
    bankSite.Set(c.bankMode);
    ASSERT_EQ(net().Map("public", c.publicReachable ? publicSite.Address() : ClosedAddress()), 0);
    ASSERT_EQ(net().Map("bank", c.bankReachable ? bankSite.Address() : ClosedAddress()), 0);
    InternetState = -1;
    const auto start = Clock::now();
    EXPECT_EQ(UpdateInternetState(2000, 1000), c.expected);
    const double took = Seconds(Clock::now() - start);
    EXPECT_LT(took, 12.0) << "the waits are bounded";
    if (c.publicMode == Site::Mode::Hold && c.publicReachable) EXPECT_GE(took, 1.9);
    EXPECT_EQ(InternetState.load(), c.expected) << "the answer is kept";
    if (c.publicReachable) EXPECT_EQ(publicSite.Targets(), std::vector<std::string>{"/"});
    EXPECT_EQ(!bankSite.Targets().empty(), c.bankAsked && c.bankReachable);
    if (!bankSite.Targets().empty())
      EXPECT_EQ(bankSite.Targets().front(), "/download/vlrb_itemV3.xml");
    // Let the held answers go before the sites do, and wait until the agent
    // served another transfer, so no abandoned probe outlives its site.
    publicSite.Release();
    bankSite.Release();
    ASSERT_EQ(net().Map("bank", bankSite_.Address()), 0);
    std::string body;
    EXPECT_GE(HttpGet(u"http://download.bank.example/idle", &body), 0);
  }
}

TEST_F(ConnectivityTest, CableOutAnswersAtOnceWithoutProbing) {
  ASSERT_EQ(net().SetConnected(false), 0);
  uint32_t flags = 0xFFFF;
  EXPECT_FALSE(IsSystemConnected(&flags));
  EXPECT_EQ(flags, 0u);
  InternetState = 2;
  EXPECT_EQ(UpdateInternetState(2000, 1000), 0);
  EXPECT_EQ(InternetState.load(), 0);
  EXPECT_TRUE(publicSite_.Targets().empty());
  EXPECT_TRUE(bankSite_.Targets().empty());

  ASSERT_EQ(net().SetConnected(true), 0);
  EXPECT_TRUE(IsSystemConnected(&flags));
  EXPECT_NE(flags, 0u);
  EXPECT_TRUE(IsSystemConnected(nullptr));
}

TEST_F(ConnectivityTest, ProbesAnswerWhetherTheirSiteAnsweredInTime) {
  // Before any absolute URL a relative one has nothing to stand on.
  EXPECT_EQ(ProbeUrl(u"not a url"), 0u);
  EXPECT_TRUE(ProbePublicSite(5000));
  EXPECT_TRUE(ProbeConfigServer(5000));
  EXPECT_EQ(ProbeUrl(u"http://download.bank.example/any"), 1u);
  ASSERT_EQ(net().Map("bank:8080", ClosedAddress()), 0);
  EXPECT_EQ(ProbeUrl(u"http://download.bank.example:8080/"), 0u);

  bankSite_.Set(Site::Mode::Hold);
  const auto start = Clock::now();
  EXPECT_FALSE(ProbeConfigServer(300));
  EXPECT_LT(Seconds(Clock::now() - start), 10.0);
  // The abandoned transfer was cancelled: the next probe gets the agent well
  // within its own limit although the held answer is still pending.
  bankSite_.Set(Site::Mode::Page);
  EXPECT_TRUE(ProbePublicSite(5000));
}

TEST_F(ConnectivityTest, ConfigLoaderRunsBounded) {
  std::u16string seen;
  EXPECT_TRUE(RunConfigLoaderBounded(
      [&](WStringView url) {
        seen = WString(url);
        return 0;
      },
      kConfigServerUrl, 10000));
  EXPECT_EQ(seen, kConfigServerUrl);
  EXPECT_TRUE(RunConfigLoaderBounded([](WStringView) { return 7; }, u"u", 10000));
  EXPECT_FALSE(RunConfigLoaderBounded([](WStringView) { return -1; }, u"u", 10000));
  EXPECT_FALSE(
      RunConfigLoaderBounded([](WStringView) { return int32_t(0x80004005); }, u"u", 10000));

  // A loader that outlives its limit is told to stop; what it answers later
  // is dropped.
  std::promise<bool> stopped;
  auto stoppedFuture = stopped.get_future();
  const auto start = Clock::now();
  EXPECT_FALSE(RunConfigLoaderBounded(
      [&stopped](WStringView, std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        stopped.set_value(true);
        return 0;
      },
      u"u", 200));
  EXPECT_LT(Seconds(Clock::now() - start), 10.0);
  ASSERT_EQ(stoppedFuture.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stoppedFuture.get());

  // A loader that ignores the request finishes in the background, its
  // success thrown away.
  std::promise<void> finished;
  auto finishedFuture = finished.get_future();
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  EXPECT_FALSE(RunConfigLoaderBounded(
      [goFuture, &finished](WStringView) {
        goFuture.wait();
        finished.set_value();
        return 0;
      },
      u"u", 100));
  go.set_value();
  ASSERT_EQ(finishedFuture.wait_for(30s), std::future_status::ready);
}

TEST_F(ConnectivityTest, TheProgramCanWaitForAbandonedWorkBeforeItEnds) {
  // Work given up on still runs; waiting for it is bounded, and ends once
  // the work ended.
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<bool> ended{false};
  int32_t code = 0;
  EXPECT_EQ(RunBounded(
                [goFuture, &ended](std::stop_token) {
                  goFuture.wait();
                  ended = true;
                  return 0;
                },
                50, &code),
            Platform::WAIT_TIMEOUT);
  EXPECT_FALSE(WaitForBoundedWork(100ms)) << "the abandoned work still runs";
  go.set_value();
  EXPECT_TRUE(WaitForBoundedWork(30s));
  EXPECT_TRUE(ended.load());
}

TEST_F(ConnectivityTest, ReachabilityOfUrls) {
  EXPECT_TRUE(CheckUrlReachable(u"http://download.bank.example/download/vlrb_itemV3.xml"));
  EXPECT_TRUE(CheckUrlReachable(u"http://www.baidu.com/"));
  ASSERT_EQ(net().Map("bank", ClosedAddress()), 0);
  EXPECT_FALSE(CheckUrlReachable(u"http://download.bank.example/"));
  EXPECT_FALSE(CheckUrlReachable(u""));
  EXPECT_FALSE(CheckUrlReachable(u"no scheme at all"));
  ASSERT_EQ(net().SetConnected(false), 0);
  EXPECT_FALSE(CheckUrlReachable(u"http://www.baidu.com/"));
  ASSERT_EQ(net().SetConnected(true), 0);
}

TEST_F(ConnectivityTest, ResolveHostByNameAndByAddress) {
  const std::string hosts = machine_.folder() + "/drive_c/Windows/System32/drivers/etc/hosts";
  ASSERT_EQ(Platform::WriteHostFileAtomically(hosts,
                                              "# test\n"
                                              "10.1.2.3    intranet.bank.example\n"
                                              "10.9.9.9    1bank.example\n"
                                              "127.0.0.1   loop.example\n"),
            0);
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List expected;
  } cases[] = {
      {"intranet.bank.example", {"10.1.2.3"}},
      {"INTRANET.bank.example", {"10.1.2.3"}},
      {"1bank.example", {"10.9.9.9"}},           // digits first, then a letter: a name
      {"download.bank.example", {"127.0.0.1"}},  // the map
      {"10.1.2.3", {"10.1.2.3"}},                // reverse lookup in the hosts file
      {"127.1", {"127.0.0.1"}},                  // inet_addr's short form
      {"0177.0.0.1", {"127.0.0.1"}},             // and its octal parts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveHost(c.name), c.expected);
  }

  // With the cable out only the hosts file answers; nothing else resolves,
  // not even through the direct DNS query.
  ASSERT_EQ(net().SetConnected(false), 0);
  EXPECT_EQ(ResolveHost("intranet.bank.example"), List{"10.1.2.3"});
  EXPECT_EQ(ResolveHost("download.bank.example"), List{});
  EXPECT_EQ(ResolveHost("192.0.2.44"), List{});
  EXPECT_EQ(ResolveHost(""), List{});
  EXPECT_EQ(ResolveHost("..."), List{});
  ASSERT_EQ(net().SetConnected(true), 0);
}

TEST_F(ConnectivityTest, DirectDnsQueryHonoursTheCableAndTheMap) {
  std::vector<std::string> found;
  EXPECT_EQ(Platform::DnsQueryA(net(), "DOWNLOAD.bank.example", &found), 0);
  EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1"});
  EXPECT_NE(Platform::DnsQueryA(net(), "", &found), 0);
  EXPECT_NE(Platform::DnsQueryA(net(), std::string(300, 'a'), &found), 0);
  ASSERT_EQ(net().SetConnected(false), 0);
  EXPECT_EQ(Platform::DnsQueryA(net(), "download.bank.example", &found),
            Platform::ERROR_INTERNET_DISCONNECTED);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(net().SetConnected(true), 0);
}

// get_internet_state as the page calls it, through the real program's
// headless session, with tavrelctl setting up the map and the cable.
TEST(GetInternetStateSession, AnswersTwoOneAndZero) {
  Testing::TempDir dir;
  const std::string pc = dir.path() + "/pc";
  auto ctl = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc});
    return Testing::RunProgram(args, input);
  };
  ASSERT_EQ(ctl({"machine", "init"}).exitCode, 0);
  Site publicSite, bankSite;
  auto state = [&]() -> nlohmann::json {
    auto r = ctl({"session"}, "[\"callc\",\"get_internet_state\"]\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto e = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return e.is_discarded() ? nlohmann::json() : e.value("value", nlohmann::json());
  };
  auto integer = [](int v) { return nlohmann::json{{"vt", 3}, {"v", v}}; };
  ASSERT_EQ(ctl({"net", "map", "public", publicSite.Address()}).exitCode, 0);
  ASSERT_EQ(ctl({"net", "map", "bank", bankSite.Address()}).exitCode, 0);
  EXPECT_EQ(state(), integer(2));

  publicSite.Set(Site::Mode::Hold);
  EXPECT_EQ(state(), integer(1));
  publicSite.Release();

  ASSERT_EQ(ctl({"net", "map", "public", ClosedAddress()}).exitCode, 0);
  ASSERT_EQ(ctl({"net", "map", "bank", ClosedAddress()}).exitCode, 0);
  EXPECT_EQ(state(), integer(0));

  ASSERT_EQ(ctl({"net", "map", "public", publicSite.Address()}).exitCode, 0);
  ASSERT_EQ(ctl({"net", "off"}).exitCode, 0);
  EXPECT_EQ(state(), integer(0));
  EXPECT_EQ(publicSite.Targets().size(), 2u) << "no probe with the cable out";
}

}  // namespace
}  // namespace Kestrane::Network
