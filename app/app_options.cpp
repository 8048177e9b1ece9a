#include "app/app_options.h"

#include <map>
#include <mutex>

namespace Kestrane::Assistant {

namespace {
std::mutex g_mu;
std::map<int32_t, int32_t>& Options() {
  static std::map<int32_t, int32_t> options;
  return options;
}
}  // namespace

int32_t AppOptions::Get(int32_t option) {
  std::lock_guard lock(g_mu);
  auto it = Options().find(option);
  return it == Options().end() ? 0 : it->second;
}

void AppOptions::Set(int32_t option, int32_t value) {
  std::lock_guard lock(g_mu);
  Options()[option] = value;
}

void AppOptions::Reset() {
  std::lock_guard lock(g_mu);
  Options().clear();
}

}  // namespace Kestrane::Assistant
