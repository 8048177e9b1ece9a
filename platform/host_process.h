// The running program as the host sees it: its own file, its id, and the
// requests to stop (interrupt, termination, hang-up) sent to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestrane::Platform {

// The host path of the running program's file, links resolved; empty when
// it cannot be told.
std::string RunningProgramPath();
// That file's name without folder and extension; empty when unknown.
std::string RunningProgramName();
uint32_t RunningProcessId();

// Keeps stop requests from every thread started afterwards, so that only a
// StopRequestWatcher takes them. Call before any thread starts.
void BlockStopRequests();

// Calls `onRequest` on a thread of its own for every stop request, until
// destroyed. Without BlockStopRequests a request may end the process first.
class StopRequestWatcher {
 public:
  explicit StopRequestWatcher(std::function<void()> onRequest);
  ~StopRequestWatcher();
  StopRequestWatcher(const StopRequestWatcher&) = delete;
  StopRequestWatcher& operator=(const StopRequestWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Kestrane::Platform
