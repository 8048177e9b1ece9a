// `tavrelctl net`: the real program changes the cable and the map, and the
// emulated PC's HTTP client follows them.
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/raw_server.h"
#include "support/test_support.h"

namespace Kestrane::Tools {
namespace {

using Testing::RunProgram;
using Testing::RunResult;

class NetCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Ctl({"machine", "init"}).exitCode, 0); }
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", pc_});
    return RunProgram(args);
  }
  // A program of the machine, opened after tavrelctl made its changes.
  std::unique_ptr<Platform::EmulatedPlatform> OpenPlatform() {
    std::string error;
    std::shared_ptr<Platform::Machine> m(Platform::Machine::Open(pc_, &error));
    EXPECT_TRUE(m) << error;
    return m ? Platform::CreateEmulatedPlatform(m, Platform::ProcessKind::Assistant,
                                                "tavrel_assistant", &error)
             : nullptr;
  }
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(NetCommandTest, MapAndCableReachTheHttpClient) {
  Testing::RawServer server([](Testing::RawServer::Conn& conn, const std::string&) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nmapped");
  });
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(Ctl({"net", "map", "bank", target}).exitCode, 0);
  ASSERT_EQ(Ctl({"net", "map", "Portal.Example:8080", target}).exitCode, 0);

  RunResult show = Ctl({"net", "show"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_NE(show.out.find("cable: plugged in"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("download.bank.example (bank) -> " + target), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("portal.example:8080 -> " + target), std::string::npos) << show.out;

  auto platform = OpenPlatform();
  ASSERT_TRUE(platform);
  Network::AssistantHttp agent(platform->httpTransport(), &platform->network(), &platform->files());
  std::string body;
  EXPECT_EQ(agent.Get(u"http://download.bank.example/download/vlrb_itemV3.xml", "", &body), 0);
  EXPECT_EQ(body, "mapped");

  ASSERT_EQ(Ctl({"net", "off"}).exitCode, 0);
  EXPECT_NE(Ctl({"net", "show"}).out.find("cable: pulled"), std::string::npos);
  body.clear();
  EXPECT_LT(agent.Get(u"http://download.bank.example/x", "", &body), 0);
  EXPECT_TRUE(body.empty());
  ASSERT_EQ(Ctl({"net", "on"}).exitCode, 0);

  ASSERT_EQ(Ctl({"net", "unmap", "bank"}).exitCode, 0);
  show = Ctl({"net", "show"});
  EXPECT_EQ(show.out.find("(bank)"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("portal.example:8080"), std::string::npos) << show.out;
}

TEST_F(NetCommandTest, MistakesAreRefusedWithoutChangingAnything) {
  const std::vector<std::vector<std::string>> bad = {
      {"net"},
      {"net", "sideways"},
      {"net", "off", "now"},
      {"net", "map", "bank"},
      {"net", "map", "bank", "10.0.0.1:80"},  // only loopback targets
      {"net", "map", "bank", "127.0.0.1"},
      {"net", "map", "bank", "127.0.0.1:70000"},
      {"net", "map", "bad host", "127.0.0.1:80"},
      {"net", "map", "host:0", "127.0.0.1:80"},
      {"net", "unmap", "never.mapped.example"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "net");
    RunResult r = Ctl(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.err.empty());
  }
  RunResult show = Ctl({"net", "show"});
  EXPECT_EQ(show.out, "cable: plugged in\n");
}

}  // namespace
}  // namespace Kestrane::Tools
