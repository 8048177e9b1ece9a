// The platform debug output (OutputDebugString).
#pragma once

#include <string_view>

#include "platform/types.h"

namespace Kestrane::Platform {

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void Write(WStringView text) = 0;
};

}  // namespace Kestrane::Platform
