/*
 * Serves WebSocket connections on a loopback TCP port the system picks, with one thread accepting
 * and one worker thread per connection. Listen binds and then hands the socket to Server, whose
 * AcceptLoop wraps each accepted socket in a shared Connection and starts Serve for it. Serve does
 * the HTTP upgrade, calls the opened handler, reads frames until the peer leaves or breaks the
 * protocol, and then calls closed. Connection writes are serialized by a mutex, and once a
 * connection is shut down all later writes fail. Stop wakes the blocked accept and reads with
 * shutdown before joining every thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/websocket.h"

namespace Kestrane::Platform {

namespace {

// The most header bytes accepted before the blank line that ends the upgrade request.
constexpr size_t kMaxHandshake = 8192;
// How long each single read may wait while the upgrade request is arriving.
constexpr int kHandshakeSeconds = 5;

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};
enum CloseCode : uint16_t { kNormal = 1000, kProtocol = 1002, kUnsupported = 1003, kTooBig = 1009 };

// Loops over partial sends. EINTR is retried; a zero or failed send, including a send-timeout
// expiry, returns false. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reason phrases for the statuses used by the handshake or returned by the admit handler. Any
// other status is sent with "Refused".
const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 409:
      return "Conflict";
    default:
      return "Refused";
  }
}

class Connection final : public WebSocketConnection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool SendText(std::string_view text) override { return Write(kText, text); }
  bool Ping() override { return Write(kPing, {}); }
  void Close() override { CloseWith(kNormal); }

  // The code goes out big-endian, so 1000 is sent as bytes 0x03 0xE8. The socket is shut down even
  // if that write fails.
  void CloseWith(uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    Write(kClose, std::string_view(payload, 2));
    Shutdown();
  }

  // Wakes the reader; later writes fail.
  void Shutdown() {
    std::lock_guard g(write_);
    if (gone_) return;
    // shutdown, unlike close, keeps the descriptor number valid until the destructor, so a reader
    // blocked in recv on fd() wakes with end of stream instead of reading a reused descriptor.
    gone_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Builds one unmasked frame with FIN set; server frames are never fragmented.
  bool Write(uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    // Lengths under 126 fit the second byte. Up to 65535 they follow 126 as two big-endian bytes,
    // so 200 becomes 126, 0x00, 0xC8. Larger lengths follow 127 as eight bytes.
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      frame.push_back(static_cast<char>(126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      frame.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
    }
    frame.append(payload);
    // The frame is built outside the lock but sent under it, so frames written by different
    // threads never interleave on the socket.
    std::lock_guard g(write_);
    if (gone_) return false;
    if (SendAll(fd_, frame.data(), frame.size())) return true;
    // After a failed or timed-out send, the connection is treated as gone, and the reader is woken
    // to end the session.
    gone_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex write_;
  bool gone_ = false;
};

class Server final : public WebSocketServer {
 public:
  // The acceptor starts at once. The members it reads are already initialized because acceptor_ is
  // assigned in the body.
  Server(Handlers handlers, size_t maxMessage, int fd, int port)
      : handlers_(std::move(handlers)), maxMessage_(maxMessage), listenFd_(fd), port_(port) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Server() override { Stop(); }

  int port() const override { return port_; }

  // The stopped_ check makes a second call, for example from the destructor after an explicit
  // Stop, return at once.
  void Stop() override {
    {
      std::lock_guard g(lock_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(listenFd_, SHUT_RDWR);
      // Workers are added only under this lock and only while stopped_ is false, so every
      // connection that has a worker is shut down here.
      for (auto& w : workers_)
        if (auto c = w.conn.lock()) c->Shutdown();
    }
    // The acceptor is joined outside the lock, because AcceptLoop takes lock_ before registering
    // each worker.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    std::list<Worker> workers;
    {
      std::lock_guard g(lock_);
      // The list is swapped out so the joins run without holding lock_.
      workers.swap(workers_);
    }
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
  }

 private:
  // `done` lets AcceptLoop find finished threads to join. `conn` is weak, so the list never keeps
  // a Connection alive after its worker and handlers have released it.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::weak_ptr<Connection> conn;
  };

  void AcceptLoop() {
    for (;;) {
      // Blocks until a client connects. Stop's shutdown of the listening socket makes this fail
      // and ends the loop.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A peer that stops reading must not hold a writer (and Stop) forever.
      timeval sendLimit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
      auto conn = std::make_shared<Connection>(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard g(lock_);
      // A client accepted while Stop ran is dropped. Its only owner is `conn`, so the socket
      // closes when conn goes out of scope.
      if (stopped_) return;  // conn closes its socket
      // Finished connections leave their threads behind; join them here so
      // a long session keeps a bounded list.
      for (auto it = workers_.begin(); it != workers_.end();) {
        // A set `done` means Serve has returned, so this join does not block for long.
        if (it->done->load()) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      // The thread holds its own shared_ptr to the connection for as long as Serve runs.
      workers_.push_back(Worker{std::thread([this, conn, done] {
                                  Serve(conn);
                                  done->store(true);
                                }),
                                done, conn});
    }
  }

  // Reads until `need` bytes are buffered; false when the peer is gone.
  static bool Fill(int fd, std::string& buf, size_t need) {
    // A single recv may read past `need`. The extra bytes stay in `buf` for the next frame, which
    // is why `buf` is carried from the handshake into ReadFrames.
    char chunk[16384];
    while (buf.size() < need) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads the upgrade request, checks it, asks the admit handler, and sends either the 101 answer
  // or an error status. Any bytes after the header stay in `buf`. Returns true only when the 101
  // answer was sent in full.
  bool Handshake(Connection& conn, std::string& buf, WebSocketRequest* request) {
    const int fd = conn.fd();
    timeval tv{kHandshakeSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Each round reads at least one more byte. Reading stops with refusal once more than
      // kMaxHandshake bytes have arrived without a blank line.
      if (buf.size() > kMaxHandshake || !Fill(fd, buf, buf.size() + 1)) return false;
    }
    // One recv can bring a blank line that lies past the limit, so the header's length is checked
    // again.
    if (end > kMaxHandshake) return false;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // A zero timeout removes the limit, so frame reads afterwards block until data or shutdown.
    tv = timeval{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto refuse = [&](int status) {
      std::string r = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, r.data(), r.size());
      return false;
    };
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a b". A
    // line with a single space is refused.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || line.substr(0, sp1) != "GET" ||
        line.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0)
      return refuse(400);
    request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string upgrade, connection, version, key;
    // Header names are matched case-insensitively, and a repeated header keeps its last value.
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      std::string_view h(head.data() + at, e - at);
      at = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) return refuse(400);
      std::string name = AsciiLower(h.substr(0, colon));
      std::string value(Trim(h.substr(colon + 1)));
      if (name == "host") {
        request->host = value;
      } else if (name == "origin") {
        request->origin = AsciiLower(value);
        request->hasOrigin = true;
      } else if (name == "upgrade") {
        upgrade = AsciiLower(value);
      } else if (name == "connection") {
        connection = AsciiLower(value);
      } else if (name == "sec-websocket-version") {
        version = value;
      } else if (name == "sec-websocket-key") {
        key = value;
      }
    }
    // Connection only has to contain "upgrade", so "keep-alive, Upgrade" passes. A 24-character
    // key is the base64 length of a 16-byte nonce.
    if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos ||
        version != "13" || key.size() != 24)
      return refuse(400);
    // The admit handler returns 0 to accept, or an HTTP status to refuse with. For example, 403
    // sends "403 Forbidden". With no handler, every request passing the checks is accepted.
    if (int status = handlers_.admit ? handlers_.admit(*request) : 0; status != 0)
      return refuse(status);
    std::string r =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAcceptKey(key) + "\r\n\r\n";
    return SendAll(fd, r.data(), r.size());
  }

  // closed is called only for connections whose handshake succeeded. It is called after the socket
  // is shut down, so writes from the handler fail.
  void Serve(const std::shared_ptr<Connection>& conn) {
    std::string buf;
    WebSocketRequest request;
    if (!Handshake(*conn, buf, &request)) {
      conn->Shutdown();
      return;
    }
    if (handlers_.opened) handlers_.opened(conn, request);
    ReadFrames(*conn, buf);
    conn->Shutdown();
    if (handlers_.closed) handlers_.closed(*conn);
  }

  // Returns on any read failure. It closes with a status code for protocol errors, binary data,
  // oversize messages or a close frame from the peer. Only text messages, possibly fragmented,
  // reach the message handler.
  void ReadFrames(Connection& conn, std::string& buf) {
    const int fd = conn.fd();
    std::string message;
    bool inMessage = false;
    for (;;) {
      if (!Fill(fd, buf, 2)) return;
      const uint8_t b0 = static_cast<uint8_t>(buf[0]), b1 = static_cast<uint8_t>(buf[1]);
      const bool fin = b0 & 0x80;
      const uint8_t opcode = b0 & 0x0F;
      // Nonzero reserved bits, or a frame from the client without the mask bit, violate the
      // protocol.
      if ((b0 & 0x70) || !(b1 & 0x80)) return conn.CloseWith(kProtocol);  // clients must mask
      uint64_t len = b1 & 0x7F;
      size_t header = 2;
      if (len == 126) {
        if (!Fill(fd, buf, 4)) return;
        len = (static_cast<uint64_t>(static_cast<uint8_t>(buf[2])) << 8) |
              static_cast<uint8_t>(buf[3]);
        header = 4;
      } else if (len == 127) {
        if (!Fill(fd, buf, 10)) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
        header = 10;
      }
      // Opcodes with bit 3 set are control frames. They must be unfragmented and carry at most 125
      // bytes.
      const bool control = opcode & 0x08;
      if (control && (len > 125 || !fin)) return conn.CloseWith(kProtocol);
      // Checks the declared length against what is left of maxMessage_ before buffering anything.
      // The min keeps the subtraction from wrapping. With a limit of 1000 and 600 bytes already
      // held, a 500-byte frame exceeds the remaining 400 and the connection closes with 1009.
      if (!control && len > maxMessage_ - std::min<uint64_t>(message.size(), maxMessage_))
        return conn.CloseWith(kTooBig);
      if (!Fill(fd, buf, header + 4 + len)) return;
      const char* mask = buf.data() + header;
      std::string payload = buf.substr(header + 4, len);
      // Unmasks with the four key bytes repeating: byte i uses key byte i mod 4.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i & 3];
      buf.erase(0, header + 4 + len);

      switch (opcode) {
        case kText:
        case kContinuation:
          // A text frame must start a message and a continuation must follow one. This single
          // comparison rejects both a text frame inside a message and a stray continuation.
          if ((opcode == kText) == inMessage) return conn.CloseWith(kProtocol);
          inMessage = true;
          message += payload;
          if (fin) {
            inMessage = false;
            if (handlers_.message) handlers_.message(conn, std::move(message));
            message.clear();
          }
          break;
        case kBinary:
          return conn.CloseWith(kUnsupported);
        // The peer's code is echoed back, or 1000 is used when its close frame carried none. The
        // loop ends either way.
        case kClose: {
          uint16_t code = kNormal;
          if (payload.size() >= 2)
            code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                         static_cast<uint8_t>(payload[1]));
          return conn.CloseWith(code);
        }
        case kPing:
          // Answers a ping with a pong carrying the same payload. A failed write ends the session.
          if (!conn.Write(kPong, payload)) return;
          break;
        case kPong:
          break;
        default:
          // Opcodes 3 to 7 and 11 to 15 are undefined.
          return conn.CloseWith(kProtocol);
      }
    }
  }

  Handlers handlers_;
  size_t maxMessage_;
  int listenFd_;
  int port_;
  std::thread acceptor_;
  std::mutex lock_;
  bool stopped_ = false;
  std::list<Worker> workers_;
};

}  // namespace

// Appends the fixed suffix the WebSocket protocol defines to the client key, hashes the result
// with SHA-1 and base64-encodes the digest, so 20 digest bytes give 28 characters. Returns an
// empty string if hashing fails.
std::string WebSocketAcceptKey(std::string_view clientKey) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(clientKey);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::unique_ptr<WebSocketServer> WebSocketServer::Listen(Handlers handlers, size_t maxMessage,
                                                         std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back the one it picked.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The first failing call sets errno, and that value is reported. The socket is closed on every
  // failure path, and `error` is filled only when non-null.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Server>(std::move(handlers), maxMessage, fd, ntohs(addr.sin_port));
}

}  // namespace Kestrane::Platform
