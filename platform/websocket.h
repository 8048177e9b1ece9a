// A small WebSocket server on the loopback address: text messages in both
// directions, one thread per connection. The page host keeps its call-out
// stream on it, because a message costs the browser far less than a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Kestrane::Platform {

// What the handshake asked for, for the owner to admit or refuse.
struct WebSocketRequest {
  std::string target;  // path and query, as sent
  std::string host;    // the Host header
  std::string origin;  // the Origin header, lower case; empty when none was sent
  bool hasOrigin = false;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // One text message; false once the connection is gone (nothing was sent).
  virtual bool SendText(std::string_view text) = 0;
  // A ping: false once the connection is gone.
  virtual bool Ping() = 0;
  // Sends a close frame and ends the connection; the reader stops.
  virtual void Close() = 0;
};

class WebSocketServer {
 public:
  struct Handlers {
    // 0 admits the handshake; anything else refuses it with that HTTP status.
    // Runs on the connection's own thread and may wait.
    std::function<int(const WebSocketRequest&)> admit;
    // The connection is open; keep the pointer to send from any thread.
    std::function<void(const std::shared_ptr<WebSocketConnection>&, const WebSocketRequest&)>
        opened;
    // A whole text message, on the connection's thread.
    std::function<void(WebSocketConnection&, std::string text)> message;
    // The connection ended (either side); called once per opened connection.
    std::function<void(WebSocketConnection&)> closed;
  };

  // Listens on 127.0.0.1 and an ephemeral port. nullptr and a message when
  // the socket cannot be made.
  static std::unique_ptr<WebSocketServer> Listen(Handlers handlers, size_t maxMessage,
                                                 std::string* error);

  // Closes every connection and waits for their threads.
  virtual ~WebSocketServer() = default;
  virtual int port() const = 0;
  virtual void Stop() = 0;
};

// The Sec-WebSocket-Accept value for a client's key.
std::string WebSocketAcceptKey(std::string_view clientKey);

}  // namespace Kestrane::Platform
