#include "engine/download_notify.h"

#include <array>
#include <charconv>
#include <mutex>
#include <string>

namespace Kestrane::Assistant {

namespace {

// Handles are 1-based positions; the program has two reporters, tests a few
// more, so a full table is a programming error that degrades to no progress.
struct NotifyTable {
  std::mutex lock;
  std::array<Network::DownloadProgressFn, 32> functions{};

  uint32_t HandleOf(Network::DownloadProgressFn fn) {
    std::lock_guard g(lock);
    for (size_t i = 0; i < functions.size(); ++i) {
      if (functions[i] == fn) return uint32_t(i + 1);
      if (!functions[i]) {
        functions[i] = fn;
        return uint32_t(i + 1);
      }
    }
    return 0;
  }

  Network::DownloadProgressFn Function(uint32_t handle) {
    std::lock_guard g(lock);
    return handle >= 1 && handle <= functions.size() ? functions[handle - 1] : nullptr;
  }
};

NotifyTable& Table() {
  static NotifyTable table;
  return table;
}

// The whole text as one decimal number of that type, or nothing.
template <typename T>
bool ParseWhole(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

void StoreDownloadNotify(ConfigEntry& entry, const DownloadNotify& notify) {
  // Handle 0 names no function; the attributes keep no empty values, so a
  // "none" is written rather than left over from an earlier store.
  const uint32_t handle = notify.progress ? Table().HandleOf(notify.progress) : 0;
  entry.attributes.Set(kDownloadNotifyAttribute, std::to_string(handle));
  entry.attributes.Set(kDownloadParaAttribute, std::to_string(notify.context));
}

DownloadNotify ReadDownloadNotify(const ConfigEntry& entry) {
  uint32_t handle = 0;
  int32_t context = 0;
  if (!ParseWhole(GetAttribute(entry, kDownloadNotifyAttribute), &handle) ||
      !ParseWhole(GetAttribute(entry, kDownloadParaAttribute), &context))
    return {};
  DownloadNotify notify{Table().Function(handle), context};
  if (!notify.progress) notify.context = 0;
  return notify;
}

}  // namespace Kestrane::Assistant
