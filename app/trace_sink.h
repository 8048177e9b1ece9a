// Trace points of the program that go nowhere: the sink discards its input.
#pragma once

#include "platform/types.h"

namespace Kestrane::Assistant {

class TraceSink {
 public:
  static void Write(Platform::WStringView) {}
};

}  // namespace Kestrane::Assistant
