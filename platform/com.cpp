/*
 * Keeps a per-thread nesting count: only the first initialise answers S_OK, and surplus
 * uninitialises are ignored.
 */
#include "platform/com.h"

namespace Kestrane::Platform {

namespace {
thread_local int t_comCount = 0;
}

int32_t ComInitialize() { return t_comCount++ == 0 ? S_OK : S_FALSE; }

void ComUninitialize() {
  if (t_comCount > 0) --t_comCount;
}

bool ComInitialized() { return t_comCount > 0; }

}  // namespace Kestrane::Platform
