// The loopback WebSocket server against a raw client: the handshake, framing
// as browsers send it, and what it does with frames a browser never sends.
#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/websocket_client.h"

namespace Kestrane::Platform {
namespace {

using Testing::WebSocketClient;

// An echo server that records what it saw.
class EchoServer {
 public:
  // admit is passed through unchanged. maxMessage is the message size limit given to Listen, 1 <<
  // 20 unless a test passes its own.
  explicit EchoServer(std::function<int(const WebSocketRequest&)> admit = nullptr,
                      size_t maxMessage = 1 << 20) {
    WebSocketServer::Handlers h;
    h.admit = std::move(admit);
    // Runs on a server thread, so the request is stored under lock_.
    h.opened = [this](const std::shared_ptr<WebSocketConnection>&, const WebSocketRequest& r) {
      std::lock_guard g(lock_);
      requests.push_back(r);
    };
    // The text is stored under the lock, but the echo is sent after the lock is released, so a
    // send never holds lock_.
    h.message = [this](WebSocketConnection& c, std::string text) {
      {
        std::lock_guard g(lock_);
        messages.push_back(text);
      }
      c.SendText("echo:" + text);
    };
    // Each close adds one and wakes WaitClosed.
    h.closed = [this](WebSocketConnection&) {
      std::lock_guard g(lock_);
      ++closed;
      cv_.notify_all();
    };
    std::string error;
    // On failure the server stays null, and error explains why. The EXPECT reports it, but the
    // constructor goes on.
    server = WebSocketServer::Listen(std::move(h), maxMessage, &error);
    EXPECT_TRUE(server) << error;
  }
  // Waits up to 30 seconds for the close count to reach n. It returns false on a timeout, which
  // the tests turn into a failure.
  bool WaitClosed(int n) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return closed >= n; });
  }
  int port() const { return server->port(); }

  std::unique_ptr<WebSocketServer> server;
  // The members are public so that tests can read them, but only while holding lock_.
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<WebSocketRequest> requests;
  std::vector<std::string> messages;
  int closed = 0;
};

TEST(WebSocketTest, HandshakeAnswersTheAcceptKeyAndMessagesGoBothWays) {
  // The example of the protocol's own definition.
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  EchoServer s;
  WebSocketClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  std::string response;
  // Handshake returns the HTTP status. Passing a fixed key lets the test look for a fixed accept
  // value in the reply.
  ASSERT_EQ(c.Handshake(s.port(), "/x?a=1", "http://Page.Example", {},
                        "dGhlIHNhbXBsZSBub25jZQ==", &response),
            101);
  EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);

  // Short, 16-bit and 64-bit lengths, and a message in three fragments.
  const std::string mid(300, 'm'), big(70000, 'b');
  // The three lengths need the three length forms: 5 fits in the 7-bit field, 300 needs the 16-bit
  // form, and 70000 is over 65535, so it needs the 64-bit form.
  for (const std::string& text : {std::string("hello"), mid, big}) {
    ASSERT_TRUE(c.SendText(text));
    std::string got;
    ASSERT_TRUE(c.ReceiveText(&got));
    EXPECT_EQ(got, "echo:" + text);
  }
  // The SendFrame arguments are the opcode, the payload and the final flag: 1 starts a text
  // message, 0 continues it and 9 is a ping. The ping in the middle of the message must be
  // answered without breaking up the message.
  ASSERT_TRUE(c.SendFrame(1, "one ", false));
  ASSERT_TRUE(c.SendFrame(9, "ping between fragments"));
  ASSERT_TRUE(c.SendFrame(0, "two ", false));
  ASSERT_TRUE(c.SendFrame(0, "three", true));
  WebSocketClient::Frame f;
  // The pong, opcode 10, arrives first, because the message only ends with its last fragment.
  ASSERT_TRUE(c.Receive(&f));
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "ping between fragments");
  std::string got;
  ASSERT_TRUE(c.ReceiveText(&got));
  EXPECT_EQ(got, "echo:one two three");

  // A close is answered with the same code, and the owner hears of it once.
  ASSERT_TRUE(c.SendFrame(8, std::string("\x03\xE8", 2)));
  EXPECT_EQ(c.ReceiveCloseCode(), 1000);
  EXPECT_TRUE(s.WaitClosed(1));
  std::lock_guard g(s.lock_);
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].target, "/x?a=1");
  EXPECT_EQ(s.requests[0].origin, "http://page.example");
  EXPECT_EQ(s.requests[0].host, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(s.closed, 1);
}

TEST(WebSocketTest, BadHandshakesAndRefusalsNeverOpen) {
  EchoServer s(
      [](const WebSocketRequest& r) { return r.origin == "http://evil.example" ? 403 : 0; });
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a POST",
       "POST / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an old version",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       400},
      {"a short key",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"refused by the owner",
       "GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://EVIL.example\r\n"
       "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       403},
  };
  // Each case uses a fresh connection. After answering with the status, the server must end the
  // connection.
  for (const auto& k : cases) {
    WebSocketClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    EXPECT_EQ(c.SendRawHandshake(k.request), k.status) << k.what;
    WebSocketClient::Frame f;
    EXPECT_FALSE(c.Receive(&f)) << k.what << ": the connection ends";
  }
  // Headers that never end are cut off, not buffered without limit.
  WebSocketClient c;
  ASSERT_TRUE(c.Connect(s.port()));
  // This sends 20000 bytes of a header with no line end. The server must drop the connection
  // instead of waiting for the rest.
  c.SendRaw("GET / HTTP/1.1\r\nX: " + std::string(20000, 'x'));
  WebSocketClient::Frame f;
  EXPECT_FALSE(c.Receive(&f));
  std::lock_guard g(s.lock_);
  // None of these handshakes may reach opened, so closed must also stay at 0.
  EXPECT_TRUE(s.requests.empty());
  EXPECT_EQ(s.closed, 0);
}

TEST(WebSocketTest, FramesABrowserNeverSendsCloseTheConnection) {
  // A limit of 1000 means a 1001-byte text is over it.
  EchoServer s(nullptr, 1000);
  struct Case {
    const char* what;
    std::function<void(WebSocketClient&)> send;
    int code;
  } cases[] = {
      {"an unmasked frame", [](WebSocketClient& c) { c.SendFrame(1, "x", true, false); }, 1002},
      {"a binary message", [](WebSocketClient& c) { c.SendFrame(2, "x"); }, 1003},
      {"a message over the limit", [](WebSocketClient& c) { c.SendText(std::string(1001, 'x')); },
       1009},
      {"fragments over the limit",
       [](WebSocketClient& c) {
         // Each fragment of 600 is under the limit, but together they make 1200, so the limit must
         // apply to the whole message.
         c.SendFrame(1, std::string(600, 'x'), false);
         c.SendFrame(0, std::string(600, 'x'), true);
       },
       1009},
      {"a continuation without a start", [](WebSocketClient& c) { c.SendFrame(0, "x"); }, 1002},
      {"a fragmented ping", [](WebSocketClient& c) { c.SendFrame(9, "x", false); }, 1002},
      {"an unknown opcode", [](WebSocketClient& c) { c.SendFrame(3, "x"); }, 1002},
  };
  // n is the number of closes expected so far. Each case adds one, because the server counts
  // across all the connections.
  int n = 0;
  for (const auto& k : cases) {
    WebSocketClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    ASSERT_EQ(c.Handshake(s.port(), "/"), 101);
    k.send(c);
    // These are the standard close codes: 1002 for a protocol error, 1003 for data the server will
    // not take, and 1009 for a message that is too big.
    EXPECT_EQ(c.ReceiveCloseCode(), k.code) << k.what;
    EXPECT_TRUE(s.WaitClosed(++n)) << k.what;
  }
  std::lock_guard g(s.lock_);
  // No bad frame reached the message handler, not even the first fragment before the message went
  // over the limit.
  EXPECT_TRUE(s.messages.empty());
}

TEST(WebSocketTest, StopEndsOpenConnectionsAndSendingAfterwardsFails) {
  std::shared_ptr<WebSocketConnection> kept;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> closed{0};
  WebSocketServer::Handlers h;
  // The shared pointer handed to opened is kept, so the test can send through the connection
  // itself.
  h.opened = [&](const std::shared_ptr<WebSocketConnection>& c, const WebSocketRequest&) {
    std::lock_guard g(m);
    kept = c;
    cv.notify_all();
  };
  h.closed = [&](WebSocketConnection&) { ++closed; };
  std::string error;
  auto server = WebSocketServer::Listen(std::move(h), 1024, &error);
  ASSERT_TRUE(server) << error;
  WebSocketClient c;
  ASSERT_TRUE(c.Connect(server->port()));
  ASSERT_EQ(c.Handshake(server->port(), "/"), 101);
  {
    std::unique_lock g(m);
    // opened runs on a server thread, so the test waits until it has stored the pointer.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return kept != nullptr; }));
  }
  ASSERT_TRUE(kept->SendText("before"));
  std::string got;
  ASSERT_TRUE(c.ReceiveText(&got));
  EXPECT_EQ(got, "before");

  server->Stop();
  // The count is read without waiting, so Stop must run closed before it returns.
  EXPECT_EQ(closed.load(), 1);
  // After Stop, both sending and pinging through the kept connection report failure.
  EXPECT_FALSE(kept->SendText("after"));
  EXPECT_FALSE(kept->Ping());
  WebSocketClient::Frame f;
  EXPECT_FALSE(c.Receive(&f));
}

}  // namespace
}  // namespace Kestrane::Platform
