#include "platform/host_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace Kestrane::Platform {

namespace {

// SIGUSR2 only wakes the watcher to end it.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

}  // namespace

std::string RunningProgramPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

std::string RunningProgramName() {
  return std::filesystem::path(RunningProgramPath()).stem().string();
}

uint32_t RunningProcessId() { return static_cast<uint32_t>(::getpid()); }

void BlockStopRequests() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopRequestWatcher::State {
  std::thread thread;
};

StopRequestWatcher::StopRequestWatcher(std::function<void()> onRequest)
    : state_(std::make_unique<State>()) {
  // The thread starts with the signals blocked (a new thread inherits the
  // mask), so the wake-up of the destructor can never reach it unblocked.
  const sigset_t set = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  state_->thread = std::thread([set, onRequest = std::move(onRequest)] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR2) return;
      onRequest();
    }
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

StopRequestWatcher::~StopRequestWatcher() {
  pthread_kill(state_->thread.native_handle(), SIGUSR2);
  state_->thread.join();
}

}  // namespace Kestrane::Platform
