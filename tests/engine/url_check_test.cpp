// The reachability handler on a fresh emulated PC: its network map sends the
// configured hosts to loopback ports where a socket listens, or where none
// does any more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/check_fix.h"
#include "platform/network.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

// A loopback socket that accepts connections (the kernel completes them
// from the backlog); closed, its port refuses.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Close();
    else
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

ConfigEntry UrlEntry(const std::string& url) {
  ConfigEntry e;
  e.text = url;
  return e;
}

class UrlCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }
  Platform::Network& Net() { return machine_.platform().network(); }
  Testing::TestMachine machine_;
};

TEST_F(UrlCheckTest, EachAddressMustAcceptAConnectionAndNothingIsRepaired) {
  Listener open, closed;
  ASSERT_TRUE(open.ok() && closed.ok());
  closed.Close();
  ASSERT_EQ(Net().Map("pay.bank.example", open.Address()), 0);
  ASSERT_EQ(Net().Map("gone.bank.example", closed.Address()), 0);

  const struct {
    const char* url;
    int32_t check;
  } cases[] = {
      {"https://pay.bank.example/login", 2},
      {"http://PAY.bank.example:8080/", 2},  // the map takes any port of the host
      {"https://gone.bank.example/", -2},
      {"not a url", -2},
      {"", -2},
  };
  for (const auto& c : cases) {
    ConfigGroup group{"url", {UrlEntry(c.url)}};
    EXPECT_EQ(CheckGroup(group, false), c.check) << c.url;
    EXPECT_EQ(group.entries[0].lastResult, c.check) << c.url;
    // Nothing to repair for a reachable address; an unreachable one cannot
    // be repaired here.
    EXPECT_EQ(RepairGroup(group), c.check == 2 ? 2 : -1) << c.url;
  }
}

TEST_F(UrlCheckTest, WithTheCablePulledNothingIsReachable) {
  Listener open;
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(Net().Map("pay.bank.example", open.Address()), 0);
  ConfigGroup group{"url", {UrlEntry("https://pay.bank.example/")}};
  EXPECT_EQ(CheckGroup(group, true), 2);
  ASSERT_EQ(Net().SetConnected(false), 0);
  EXPECT_EQ(CheckGroup(group, true), -2);
}

}  // namespace
}  // namespace Kestrane::Assistant
