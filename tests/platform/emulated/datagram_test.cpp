// Datagram sockets of the emulated PC's network: routed like connections
// (hosts file, map, plain addresses), a receive bounded by its deadline,
// oversized datagrams reported as Winsock does, and the pulled cable.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/network.h"
#include "support/test_support.h"
#include "support/udp_server.h"

namespace Kestrane::Platform {
namespace {

using Testing::UdpServer;
using SteadyClock = std::chrono::steady_clock;

class DatagramTest : public ::testing::Test {
 protected:
  Network& net() { return machine_.platform().network(); }
  std::unique_ptr<DatagramSocket> Open() {
    std::unique_ptr<DatagramSocket> s;
    EXPECT_EQ(net().OpenDatagramSocket(&s), 0);
    return s;
  }
  void WriteHosts(const std::string& text) {
    std::ofstream(machine_.HostPath(u"C:\\Windows\\System32\\drivers\\etc\\hosts")) << text;
  }
  Testing::TestMachine machine_;
};

// An echo server that prefixes its answer, so the test sees that the answer
// came from the server and not from its own send.
std::vector<std::string> Echo(const std::string& request) { return {"re:" + request}; }

TEST_F(DatagramTest, SendsWhereTheRoutesSayAndReceivesTheAnswer) {
  UdpServer server(Echo);
  WriteHosts("127.0.0.1 local-time.example\n10.20.30.40 mapped-by-address.example\n");
  // The port-123 entries are what tests use for time servers: nothing here
  // may bind a privileged port.
  ASSERT_EQ(net().Map("time.example:123", server.target()), 0);
  ASSERT_EQ(net().Map("10.20.30.40:123", server.target()), 0);
  struct Case {
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"time.example", 123},                  // the map, by host and port
      {"TIME.Example", 123},                  // names are case-blind
      {"mapped-by-address.example", 123},     // hosts file, then the map of its address
      {"local-time.example", server.port()},  // hosts file alone
      {"127.0.0.1", server.port()},           // a plain address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto socket = Open();
    ASSERT_TRUE(socket);
    const std::string request = "hello " + c.host;
    size_t sent = 0;
    ASSERT_EQ(socket->SendTo(c.host, c.port, request.data(), request.size(), &sent), 0);
    EXPECT_EQ(sent, request.size());
    char buf[1024];
    size_t got = 0;
    ASSERT_EQ(socket->ReceiveFrom(buf, sizeof buf, 10000, &got), 0) << "no answer within 10 s";
    EXPECT_EQ(std::string(buf, got), "re:" + request);
  }
  EXPECT_EQ(server.received().size(), std::size(cases));
}

TEST_F(DatagramTest, AMapEntryForAnotherPortDoesNotApply) {
  UdpServer server(Echo);
  ASSERT_EQ(net().Map("time.example:124", server.target()), 0);
  auto socket = Open();
  ASSERT_TRUE(socket);
  size_t sent = 0;
  // Not mapped on 123: the name goes to real DNS, where the reserved name
  // resolves to nothing (or, on an offline machine, fails too).
  EXPECT_NE(socket->SendTo("time.example.invalid", 123, "x", 1, &sent), 0);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(socket->SendTo("", 123, "x", 1, &sent), WSAHOST_NOT_FOUND);
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(DatagramTest, ASilentPeerEndsTheReceiveAtItsDeadline) {
  UdpServer server([](const std::string&) { return std::vector<std::string>{}; });
  auto socket = Open();
  ASSERT_TRUE(socket);
  size_t sent = 0;
  ASSERT_EQ(socket->SendTo("127.0.0.1", server.port(), "ping", 4, &sent), 0);
  char buf[64];
  size_t got = 1;
  auto start = SteadyClock::now();
  EXPECT_EQ(socket->ReceiveFrom(buf, sizeof buf, 400, &got), WSAETIMEDOUT);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(Testing::WaitFor([&] { return server.received().size() == 1; }, 10))
      << "the silent server never saw the datagram";
}

TEST_F(DatagramTest, ADatagramBiggerThanTheBufferIsCutAndReported) {
  const std::string big(2000, 'b');
  UdpServer server([&](const std::string&) {
    return std::vector<std::string>{"0123456789" + big, "fits"};
  });
  auto socket = Open();
  ASSERT_TRUE(socket);
  size_t sent = 0;
  ASSERT_EQ(socket->SendTo("127.0.0.1", server.port(), "?", 1, &sent), 0);
  char buf[1024];
  size_t got = 0;
  ASSERT_EQ(socket->ReceiveFrom(buf, sizeof buf, 10000, &got), WSAEMSGSIZE)
      << "no oversized answer within 10 s";
  EXPECT_EQ(got, sizeof buf);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // The rest of the cut datagram is gone; the next one arrives whole.
  ASSERT_EQ(socket->ReceiveFrom(buf, sizeof buf, 10000, &got), 0) << "no second answer in 10 s";
  EXPECT_EQ(std::string(buf, got), "fits");
}

TEST_F(DatagramTest, WithTheCableOutNothingIsSentAndNothingWaits) {
  UdpServer server(Echo);
  ASSERT_EQ(net().Map("time.example:123", server.target()), 0);
  ASSERT_EQ(net().SetConnected(false), 0);
  // A socket is made without a network, as on a PC.
  auto socket = Open();
  ASSERT_TRUE(socket);
  size_t sent = 7;
  EXPECT_EQ(socket->SendTo("time.example", 123, "x", 1, &sent), WSAENETUNREACH);
  EXPECT_EQ(socket->SendTo("127.0.0.1", server.port(), "x", 1, &sent), WSAENETUNREACH);
  EXPECT_EQ(sent, 0u);
  char buf[16];
  size_t got = 0;
  auto start = SteadyClock::now();
  EXPECT_EQ(socket->ReceiveFrom(buf, sizeof buf, 60000, &got), WSAENETDOWN);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(30)) << "the receive waited";
  EXPECT_TRUE(server.received().empty());

  // Plugged in again, the same socket works.
  ASSERT_EQ(net().SetConnected(true), 0);
  ASSERT_EQ(socket->SendTo("time.example", 123, "y", 1, &sent), 0);
  ASSERT_EQ(socket->ReceiveFrom(buf, sizeof buf, 10000, &got), 0) << "no answer within 10 s";
  EXPECT_EQ(std::string(buf, got), "re:y");
}

}  // namespace
}  // namespace Kestrane::Platform
