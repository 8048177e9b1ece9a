// The emulated PC's network facility and the HTTP transport beneath the
// client: cable, map, hosts file, name resolution, proxy settings, and the
// transport's own calls against a loopback server.
#include "platform/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "net/raw_server.h"
#include "platform/emulated/emulated_platform.h"
#include "platform/http_transport.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

using Testing::RawServer;

// Each test gets a fresh TestMachine. net() is that machine's network facility, and WriteHosts
// replaces the drive's hosts file through its host path.
class NetworkTest : public ::testing::Test {
 protected:
  Network& net() { return machine_.platform().network(); }
  void WriteHosts(const std::string& text) {
    // Opening the ofstream truncates the file, so each call replaces the whole hosts file instead
    // of appending to it.
    std::ofstream(machine_.HostPath(u"C:\\Windows\\System32\\drivers\\etc\\hosts")) << text;
  }
  Testing::TestMachine machine_;
};

TEST_F(NetworkTest, MapKeysAndTargets) {
  struct Case {
    std::string key, target;
    int32_t error;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"bank", "127.0.0.1:8080", 0, std::string(kBankHost), 0},
      {"PUBLIC:81", "127.0.0.2:9000", 0, std::string(kPublicHost), 81},
      {"Mixed.Case.Example:443", "127.0.0.1:1", 0, "mixed.case.example", 443},
      {"10.1.2.3", "127.0.0.1:2", 0, "10.1.2.3", 0},
      {"host", "192.168.1.1:80", ERROR_INVALID_PARAMETER},  // loopback only
      {"host", "127.0.0.1", ERROR_INVALID_PARAMETER},
      {"host", "127.0.0.1:0", ERROR_INVALID_PARAMETER},
      {"host", "127.0.0.1:65536", ERROR_INVALID_PARAMETER},
      {"host", "localhost:80", ERROR_INVALID_PARAMETER},
      {"host:", "127.0.0.1:80", ERROR_INVALID_PARAMETER},
      {"host:x", "127.0.0.1:80", ERROR_INVALID_PARAMETER},
      {"", "127.0.0.1:80", ERROR_INVALID_PARAMETER},
      {"a b", "127.0.0.1:80", ERROR_INVALID_PARAMETER},
      {std::string(300, 'h'), "127.0.0.1:80", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.target);
    ASSERT_EQ(net().Map(c.key, c.target), c.error);
    if (c.error) continue;
    std::vector<NetworkMapEntry> map;
    ASSERT_EQ(net().GetMap(&map), 0);
    bool found = false;
    // The map keeps the entries of earlier cases, so the check only asks that some entry matches
    // this case's host and port.
    for (const auto& e : map) found = found || (e.host == c.host && e.port == c.port);
    EXPECT_TRUE(found);
  }
  // Mapping a key again replaces its target; unmapping needs the same key.
  ASSERT_EQ(net().Map("bank", "127.0.0.1:8081"), 0);
  NetworkEndpoint ep;
  // The bank key has no port, so its entry routes port 80 too, and the second Map replaced its
  // target with 8081.
  ASSERT_EQ(net().Route("download.bank.example", 80, &ep), 0);
  EXPECT_EQ(ep.address, "127.0.0.1");
  EXPECT_EQ(ep.port, 8081);
  // Unmap matches the stored key apart from case. "bank:80" is a different key from the portless
  // one, "BANK" removes it, and the second plain "bank" finds nothing.
  EXPECT_EQ(net().Unmap("bank:80"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(net().Unmap("BANK"), 0);
  EXPECT_EQ(net().Unmap("bank"), ERROR_FILE_NOT_FOUND);
}

TEST_F(NetworkTest, StateIsSharedByEveryProgramOfTheMachineAndSurvivesDamage) {
  ASSERT_EQ(net().Map("bank", "127.0.0.1:8080"), 0);
  ASSERT_EQ(net().SetConnected(false), 0);
  std::string error;
  // A second platform over the same machine, as another program would open it, must see the pulled
  // cable and the map entry that the first one stored.
  auto other = CreateEmulatedPlatform(machine_.machine(), ProcessKind::Native, "other", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_FALSE(other->network().IsConnected());
  std::vector<NetworkMapEntry> map;
  ASSERT_EQ(other->network().GetMap(&map), 0);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].toPort, 8080);

  // A damaged document reads as a fresh machine; the next change replaces it.
  std::ofstream(machine_.machine()->statePath("network.json")) << "{ not json";
  // After the damaged write, reads fall back to a fresh machine's state: the cable is connected
  // and the map is empty.
  EXPECT_TRUE(net().IsConnected());
  ASSERT_EQ(net().GetMap(&map), 0);
  EXPECT_TRUE(map.empty());
  // The next change writes a whole new document, so the other platform sees only this entry, not
  // the bank entry that was lost.
  ASSERT_EQ(net().Map("public", "127.0.0.1:9"), 0);
  ASSERT_EQ(other->network().GetMap(&map), 0);
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(NetworkTest, RoutesTakeTheHostsFileFirstThenTheMap) {
  // The text covers a comment line, several names on one line, mixed case, a trailing comment, an
  // IPv6 entry and a host that is also covered by the bank map key.
  WriteHosts(
      "# comment line\n"
      "127.0.0.1 localhost\n"
      "10.9.9.9   pharmed.example Other.Example  # trailing\n"
      "::1 ipv6only.example\n"
      "10.8.8.8 download.bank.example\n");
  ASSERT_EQ(net().Map("bank", "127.0.0.1:8080"), 0);
  // A map key can be an address with a port, so an address taken from the hosts file can itself be
  // rerouted by the map.
  ASSERT_EQ(net().Map("10.9.9.9:80", "127.0.0.1:9090"), 0);
  ASSERT_EQ(net().Map("plain.example:8000", "127.0.0.1:7000"), 0);
  struct Case {
    std::string host;
    uint16_t port;
    std::string address;
    uint16_t toPort;
  };
  const Case cases[] = {
      {"download.bank.example", 80, "10.8.8.8", 80},  // the hosts file wins over the map
      {"pharmed.example", 80, "127.0.0.1", 9090},     // hosts file, then the map of its address
      {"OTHER.example", 443, "10.9.9.9", 443},
      {"plain.example", 8000, "127.0.0.1", 7000},
      {"plain.example", 8001, "", 8001},  // no rule: real DNS
      {"ipv6only.example", 80, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    NetworkEndpoint ep;
    ASSERT_EQ(net().Route(c.host, c.port, &ep), 0);
    EXPECT_EQ(ep.address, c.address);
    EXPECT_EQ(ep.port, c.toPort);
  }
  ASSERT_EQ(net().SetConnected(false), 0);
  NetworkEndpoint ep;
  // With the cable pulled, Route fails even where a map rule would apply.
  EXPECT_EQ(net().Route("plain.example", 8000, &ep), ERROR_INTERNET_DISCONNECTED);
}

TEST_F(NetworkTest, NamesResolveFromHostsFileMapAndDns) {
  WriteHosts("10.9.9.9 pharmed.example\n");
  ASSERT_EQ(net().Map("bank", "127.0.0.1:8080"), 0);
  std::vector<std::string> a;
  // Names in the hosts file match in any case.
  ASSERT_EQ(net().ResolveName("Pharmed.Example", &a), 0);
  EXPECT_EQ(a, std::vector<std::string>{"10.9.9.9"});
  ASSERT_EQ(net().ResolveName("download.bank.example", &a), 0);
  // A map hit resolves to the address of the map's target, and its port plays no part in the
  // answer.
  EXPECT_EQ(a, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(net().ResolveName("localhost", &a), 0);  // real resolver
  ASSERT_FALSE(a.empty());
  // This answer comes from the host's own resolver, so only the loopback prefix is checked, not an
  // exact address.
  EXPECT_EQ(a[0].rfind("127.", 0), 0u);
  EXPECT_NE(net().ResolveName("no-such-host.invalid", &a), 0);
  // A failed lookup also clears the output list.
  EXPECT_TRUE(a.empty());

  std::string name;
  // A reverse lookup finds the name that the hosts file gives for the address.
  ASSERT_EQ(net().ResolveAddress("10.9.9.9", &name, &a), 0);
  EXPECT_EQ(name, "pharmed.example");
  EXPECT_EQ(net().ResolveAddress("not an address", &name, &a), WSAHOST_NOT_FOUND);

  // Without the cable only the hosts file answers.
  ASSERT_EQ(net().SetConnected(false), 0);
  EXPECT_EQ(net().ResolveName("pharmed.example", &a), 0);
  // Without the cable, map and DNS answers fail with WSAHOST_NOT_FOUND, while hosts-file names
  // still resolve.
  EXPECT_EQ(net().ResolveName("download.bank.example", &a), WSAHOST_NOT_FOUND);
  EXPECT_EQ(net().ResolveName("localhost", &a), WSAHOST_NOT_FOUND);
}

TEST_F(NetworkTest, CheckConnectionThroughTheMap) {
  // The handler does nothing, because CheckConnection only needs the TCP connect to succeed.
  RawServer server([](RawServer::Conn&, const std::string&) {});
  ASSERT_EQ(net().Map("bank", "127.0.0.1:" + std::to_string(server.port())), 0);
  EXPECT_EQ(net().CheckConnection("download.bank.example", 80, 10000), 0);
  // Another port of the same host is not mapped; a closed loopback port is refused.
  ASSERT_EQ(net().Map("closed.example", "127.0.0.1:1"), 0);
  // Nothing listens on loopback port 1, so the mapped connect is refused and gives
  // ERROR_INTERNET_CANNOT_CONNECT.
  EXPECT_EQ(net().CheckConnection("closed.example", 80, 10000), ERROR_INTERNET_CANNOT_CONNECT);
  ASSERT_EQ(net().SetConnected(false), 0);
  // With the cable pulled, the disconnected error comes back even for a host whose route worked a
  // moment ago.
  EXPECT_EQ(net().CheckConnection("download.bank.example", 80, 10000), ERROR_INTERNET_DISCONNECTED);
}

TEST_F(NetworkTest, ProxySettingsOfTheCurrentUser) {
  ProxySettings s;
  // A fresh user has no Internet Settings values, so both fields come back empty with success.
  ASSERT_EQ(net().GetProxySettings(&s), 0);
  EXPECT_TRUE(s.proxy.empty());
  EXPECT_TRUE(s.autoConfigUrl.empty());

  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(
      machine_.platform().registry().CreateKey(
          Hive::CurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
          KEY_ALL_ACCESS, &key),
      0);
  ASSERT_EQ(RegWriteString(*key, u"ProxyServer", u"http=p:1;https=p:2"), 0);
  ASSERT_EQ(RegWriteString(*key, u"ProxyOverride", u"<local>"), 0);
  ASSERT_EQ(RegWriteString(*key, u"AutoConfigURL", u"http://wpad/proxy.pac"), 0);
  ASSERT_EQ(net().GetProxySettings(&s), 0);
  EXPECT_TRUE(s.proxy.empty());  // named but not enabled
  EXPECT_EQ(s.autoConfigUrl, "http://wpad/proxy.pac");
  // ProxyEnable set to 1 turns the ProxyServer value on, and bypass is taken from ProxyOverride.
  ASSERT_EQ(RegWriteDword(*key, u"ProxyEnable", 1), 0);
  ASSERT_EQ(net().GetProxySettings(&s), 0);
  EXPECT_EQ(s.proxy, "http=p:1;https=p:2");
  EXPECT_EQ(s.bypass, "<local>");
}

// The transport's calls in order, as the client makes them.
class TransportTest : public NetworkTest {
 protected:
  // Opens a session, then a connection, then a request, in the order the client uses. Each test
  // first maps server.example to its own loopback server.
  std::unique_ptr<HttpRequest> Open(uint16_t port, std::u16string_view path) {
    std::unique_ptr<HttpSession> session;
    EXPECT_EQ(machine_.platform().httpTransport().Open(u"Agent/1", &session), 0);
    std::unique_ptr<HttpConnection> connection;
    EXPECT_EQ(session->Connect(u"server.example", port, &connection), 0);
    std::unique_ptr<HttpRequest> request;
    EXPECT_EQ(connection->OpenRequest("GET", path, 0, &request), 0);
    return request;
  }
};

TEST_F(TransportTest, HeadersOfTheFinalAnswerAndTheBodyInChunks) {
  // The server answers /old with a redirect, then reads the next request head on the same
  // connection and answers it with 200. If the client closes the connection instead, the handler
  // returns.
  RawServer server([](RawServer::Conn& conn, const std::string& head) {
    if (head.rfind("GET /old ", 0) == 0) {
      conn.Send(
          "HTTP/1.1 302 Found\r\nLocation: /new\r\nX-Hop: first\r\nContent-Length: 0\r\n\r\n");
      std::string next = conn.ReadHead();
      if (next.empty()) return;
    }
    conn.Send(
        "HTTP/1.1 200 OK\r\nX-Hop: second\r\nx-twice: 1\r\nX-Twice: 2\r\nContent-Length: "
        "11\r\n\r\nhello world");
  });
  ASSERT_EQ(net().Map("server.example", "127.0.0.1:" + std::to_string(server.port())), 0);
  auto request = Open(80, u"/old");
  // Nothing can be asked before the answer came.
  uint32_t status = 0;
  // Before Send and ReceiveResponse have run, the request is in the wrong state for
  // QueryStatusCode.
  EXPECT_EQ(request->QueryStatusCode(&status), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  ASSERT_EQ(request->Send(), 0);
  ASSERT_EQ(request->ReceiveResponse(), 0);
  ASSERT_EQ(request->QueryStatusCode(&status), 0);
  EXPECT_EQ(status, 200u);
  std::string value;
  // Header names match in any case, and only headers of the final answer are kept: X-Hop reads
  // "second", and the redirect's Location is not found.
  ASSERT_EQ(request->QueryHeader("x-hop", &value), 0);
  EXPECT_EQ(value, "second");
  ASSERT_EQ(request->QueryHeader("X-TWICE", &value), 0);
  // When a header appears twice, the first value is the one returned.
  EXPECT_EQ(value, "1");
  EXPECT_EQ(request->QueryHeader("Location", &value), ERROR_WINHTTP_HEADER_NOT_FOUND);
  std::string body;
  for (;;) {
    uint32_t n = 0;
    ASSERT_EQ(request->QueryDataAvailable(&n), 0);
    if (n == 0) break;
    std::string chunk(n, '\0');
    uint32_t read = 0;
    // Reading less than is there leaves the rest for the next read.
    ASSERT_EQ(request->ReadData(chunk.data(), 3 < n ? 3 : n, &read), 0);
    body.append(chunk, 0, read);
  }
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(server.connections(), 1);  // the redirect went over the same connection
  const auto heads = server.heads();
  // Only the head handed to the handler is recorded, one for each connection, so the request that
  // followed the redirect does not appear here.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("Host: server.example\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: Agent/1\r\n"), std::string::npos) << heads[0];
}

TEST_F(TransportTest, CancelFromAnotherThreadEndsEveryCall) {
  // The handler never answers and holds the connection until the server stops, so ReceiveResponse
  // blocks until it is cancelled.
  RawServer server([](RawServer::Conn& conn, const std::string&) {
    while (!conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_EQ(net().Map("server.example", "127.0.0.1:" + std::to_string(server.port())), 0);
  auto request = Open(80, u"/silent");
  // Send and then ReceiveResponse run on another thread. The first error ends the sequence and is
  // the value the future returns.
  auto sent = std::async(std::launch::async, [&] {
    int32_t e = request->Send();
    return e ? e : request->ReceiveResponse();
  });
  // The request head has reached the server before Cancel is called, so the cancel lands on a call
  // that is in progress.
  ASSERT_TRUE(Testing::WaitFor([&] { return !server.heads().empty(); }));
  request->Cancel();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sent.get(), ERROR_WINHTTP_OPERATION_CANCELLED);
  uint32_t n = 1;
  // Calls after Cancel keep failing with the same error, and n is set to 1 beforehand to show that
  // the call writes 0 to it.
  EXPECT_EQ(request->QueryDataAvailable(&n), ERROR_WINHTTP_OPERATION_CANCELLED);
  EXPECT_EQ(n, 0u);
}

TEST_F(TransportTest, APulledCableFailsTheSend) {
  RawServer server([](RawServer::Conn& conn, const std::string&) {
    conn.Send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  ASSERT_EQ(net().Map("server.example", "127.0.0.1:" + std::to_string(server.port())), 0);
  // The cable is pulled before the request is opened, so Send fails without ever connecting, and
  // the server sees no connection.
  ASSERT_EQ(net().SetConnected(false), 0);
  auto request = Open(80, u"/");
  EXPECT_EQ(request->Send(), ERROR_WINHTTP_CANNOT_CONNECT);
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace Kestrane::Platform
