#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Kestrane::Platform {

namespace {
std::atomic<Platform*> g_current{nullptr};
}

Platform& Platform::Current() {
  Platform* p = g_current.load(std::memory_order_acquire);
  if (!p) {
    std::fputs("tavrel: the platform was used before it was chosen\n", stderr);
    std::abort();
  }
  return *p;
}

Platform* Platform::CurrentOrNull() { return g_current.load(std::memory_order_acquire); }

void Platform::SetCurrent(Platform* platform) {
  g_current.store(platform, std::memory_order_release);
}

}  // namespace Kestrane::Platform
