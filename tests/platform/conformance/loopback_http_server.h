// A small HTTP server on a loopback port for the transport's conformance
// tests, the same in every build: each path answers fixed bytes, then the
// connection is closed. It speaks only what the tests send.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Kestrane::Testing {

class LoopbackHttpServer {
 public:
  // `answers`: request target -> the whole response, status line first. An
  // unknown target answers 404.
  explicit LoopbackHttpServer(std::map<std::string, std::string> answers);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // 0 when no port could be had.
  uint16_t port() const { return port_; }
  // The request lines received so far, in order.
  std::string requests();

 private:
  void Serve();
  void Answer(intptr_t connection);

  std::map<std::string, std::string> answers_;
  intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound, then closed).
uint16_t UnusedLoopbackPort();

}  // namespace Kestrane::Testing
