// How an item installation hands a download progress function and its
// context to the handler that downloads: two reserved attributes of the
// entry, "<downloadnotify>" and "<para>". No document can hold these names,
// since an XML attribute name cannot begin with '<'.
//
// The function travels as a handle into a small table of registered
// functions, never as an address: a pointer written as decimal text and read
// back as 32 bits would be cut on a 64-bit build, and an address read from
// an attribute would be a call to wherever the text points.
#pragma once

#include <cstdint>

#include "config/item_config.h"
#include "net/http.h"

namespace Kestrane::Assistant {

inline constexpr char kDownloadNotifyAttribute[] = "<downloadnotify>";
inline constexpr char kDownloadParaAttribute[] = "<para>";

struct DownloadNotify {
  Network::DownloadProgressFn progress = nullptr;
  int32_t context = 0;
};

// Writes both attributes; with a null function they say "none", so that the
// entry's download runs without progress.
void StoreDownloadNotify(ConfigEntry& entry, const DownloadNotify& notify);
// What the entry carries; no function (and context 0) when an attribute is
// missing, malformed or names no registered function.
DownloadNotify ReadDownloadNotify(const ConfigEntry& entry);

}  // namespace Kestrane::Assistant
