// A loopback TCP server whose answers are written byte by byte by the test:
// for the responses no well-behaved HTTP server sends (no length, a wrong
// length, endless bodies, huge headers, a slow drip, a dropped connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kestrane::Testing {

class RawServer {
 public:
  // What a handler gets: the request head as read, and a way to answer.
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer went away or the server stops.
    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (stopping_) return false;
        pollfd p{fd_, POLLOUT, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0) return false;
        if (rc == 0) continue;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    bool stopping() const { return stopping_; }
    // Reads the next request head on this connection ("" when it closed).
    std::string ReadHead() {
      std::string head;
      char c;
      while (head.size() < (1 << 20)) {
        if (stopping_) return "";
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0) return "";
        if (rc == 0) continue;
        if (::recv(fd_, &c, 1, 0) != 1) return "";
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
      }
      return "";
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  using Handler = std::function<void(Conn& conn, const std::string& head)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        Conn conn(fd, stopping_);
        std::string head = conn.ReadHead();
        if (!head.empty()) {
          {
            std::lock_guard l(mutex_);
            heads_.push_back(head);
          }
          handler_(conn, head);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};

}  // namespace Kestrane::Testing
