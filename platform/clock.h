// Clock facility: the machine's wall-clock time, which time synchronisation
// may set, and the tick counter.
#pragma once

#include <chrono>
#include <cstdint>

namespace Kestrane::Platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // SetSystemTime; a Win32 error number.
  virtual int32_t SetNow(TimePoint t) = 0;
  // GetTickCount: milliseconds since start, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
};

}  // namespace Kestrane::Platform
