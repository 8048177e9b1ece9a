// Reports the running program as the platform sees it, for the tests of the
// host-process helpers.
//   host_process_probe           prints "path PATH", "name NAME"
//   host_process_probe stop      blocks stop requests, starts a thread of
//                                its own, sends itself SIGINT, SIGTERM and
//                                SIGHUP and prints "requests N" once the
//                                watcher saw them all (or gave up)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host_process.h"

using namespace Kestrane::Platform;

namespace {

int StopRequests() {
  // A hang of the watcher ends the probe instead of the test run.
  alarm(30);
  BlockStopRequests();
  // Threads started afterwards must never take a request themselves.
  std::atomic<bool> done{false};
  std::thread bystander([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::mutex lock;
  std::condition_variable changed;
  int seen = 0;
  {
    StopRequestWatcher watcher([&] {
      std::lock_guard guard(lock);
      ++seen;
      changed.notify_all();
    });
    // One at a time: a pending signal of a kind is only kept once.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      int before = 0;
      {
        std::lock_guard guard(lock);
        before = seen;
      }
      ::kill(::getpid(), sig);
      std::unique_lock guard(lock);
      if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen > before; })) {
        std::printf("signal %d not seen in 10 s\n", sig);
        break;
      }
    }
  }
  done = true;
  bystander.join();
  std::printf("requests %d\n", seen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "stop") return StopRequests();
  std::printf("path %s\nname %s\n", RunningProgramPath().c_str(), RunningProgramName().c_str());
  return 0;
}
