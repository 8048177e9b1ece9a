#include "loopback_http_server.h"

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketLength = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketLength = socklen_t;
#endif

namespace Kestrane::Testing {
namespace {

#ifdef MSG_NOSIGNAL
// Without this flag, sending to a peer that already closed raises SIGPIPE, which would end the
// whole test process.
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client gone early is no signal
#else
constexpr int kSendFlags = 0;
#endif

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { ::closesocket(s); }
struct Startup {
  Startup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// A function-local static runs WSAStartup once per process, even when several threads arrive first
// together.
void EnsureStarted() { static Startup once; }
// A timeout (0) and an error (negative) both count as not readable, so callers simply poll again.
bool Readable(Socket s, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
void EnsureStarted() {}
bool Readable(Socket s, int timeoutMs) {
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
  return ::poll(&p, 1, timeoutMs) > 0;
}
#endif

Socket BoundLoopbackSocket(uint16_t* port) {
  EnsureStarted();
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then reads back which one it chose.
  address.sin_port = 0;
  SocketLength length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return s;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, std::string> answers)
    : answers_(std::move(answers)) {
  uint16_t port = 0;
  Socket s = BoundLoopbackSocket(&port);
  if (s == kNoSocket) return;
  if (::listen(s, 16) != 0) {
    CloseSocket(s);
    return;
  }
  // listener_ and port_ are set only on success. On any failure port() answers 0, no thread runs,
  // and the destructor's join and close are skipped.
  listener_ = static_cast<intptr_t>(s);
  port_ = port;
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set first so that both polling loops leave within 100 ms. The join comes before the close, so
  // the thread never uses a closed listener.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != -1) CloseSocket(static_cast<Socket>(listener_));
}

std::string LoopbackHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::Serve() {
  const Socket listener = static_cast<Socket>(listener_);
  // Polls, so that the destructor's stop is seen within a tenth of a second.
  while (!stopping_) {
    if (!Readable(listener, 100)) continue;
    Socket c = ::accept(listener, nullptr, nullptr);
    if (c == kNoSocket) continue;
    // Connections are served one after another; a second client waits in the listen backlog until
    // this one is closed.
    Answer(static_cast<intptr_t>(c));
    CloseSocket(c);
  }
}

void LoopbackHttpServer::Answer(intptr_t connection) {
  const Socket c = static_cast<Socket>(connection);
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads until the blank line that ends the head, or until 64 KiB. Any request body is ignored.
  // On stop, after 10 s, or when recv answers 0 or an error, it returns without answering and
  // Serve closes the connection.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (stopping_ || std::chrono::steady_clock::now() > deadline) return;
    if (!Readable(c, 100)) continue;
    char buffer[4096];
    int got = static_cast<int>(::recv(c, buffer, sizeof buffer, 0));
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_ += line + "\n";
  }
  // "GET /target HTTP/1.1"
  const size_t first = line.find(' ');
  // For "GET /plain HTTP/1.1", first is 3 and second is 10, so the target is substr(4, 6) =
  // "/plain". A line without a space gives "", which gets the 404.
  const size_t second = line.find(' ', first + 1);
  const std::string target =
      first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
  auto it = answers_.find(target);
  const std::string answer =
      it != answers_.end()
          ? it->second
          : "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
  size_t sent = 0;
  // send may write only part of the buffer, so it loops until every byte has gone or the peer
  // fails.
  while (sent < answer.size()) {
    int n = static_cast<int>(
        ::send(c, answer.data() + sent, static_cast<int>(answer.size() - sent), kSendFlags));
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The socket is bound to reserve a free port, then closed without listening. Answers 0 if no
// socket could be bound.
uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  Socket s = BoundLoopbackSocket(&port);
  if (s != kNoSocket) CloseSocket(s);
  return port;
}

}  // namespace Kestrane::Testing
