#include "engine/engine_lock.h"

namespace Kestrane::Assistant {

std::recursive_mutex& EngineLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace Kestrane::Assistant
