// The emulated PC's wall clock: the host clock plus an offset kept in a small
// JSON document of the machine folder, shared by every program that uses the
// same machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/bounded_json.h"
#include "platform/emulated/backends.h"
#include "platform/linux/unique_fd.h"
#include "platform/types.h"

namespace Kestrane::Platform {

namespace {

using Fd = UniqueFd;

// What identifies one version of the offset file: a rename gives a new inode,
// an in-place edit a new size or change time.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

class EmulatedClock final : public Clock {
 public:
  EmulatedClock(std::string path, bool maySet) : path_(std::move(path)), maySet_(maySet) {}

  TimePoint Now() override {
    int64_t offset = CurrentOffset();
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset);
  }

  int32_t SetNow(TimePoint t) override {
    if (!maySet_) return ERROR_PRIVILEGE_NOT_HELD;
    auto offset =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::system_clock::now())
            .count();
    std::string doc = nlohmann::json{{"offset_ms", offset}}.dump() + "\n";

    std::lock_guard lock(mutex_);
    if (int32_t e = WriteHostFileAtomically(path_, doc)) return e;
    // Remember what we wrote so the next Now need not read it back.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      stamp_ = StampOf(st);
      offset_ = offset;
      known_ = true;
    } else {
      known_ = false;
    }
    return ERROR_SUCCESS;
  }

  uint32_t TickCount() override {
    // The steady clock counts from boot here, as the tick count does.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
  }

 private:
  int64_t CurrentOffset() {
    std::lock_guard lock(mutex_);
    FileStamp now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) now = StampOf(st);
    if (known_ && now == stamp_) return offset_;
    stamp_ = now;
    offset_ = now.exists ? ReadOffset() : 0;
    known_ = true;
    return offset_;
  }

  // A document we cannot read or understand counts as no offset: the host
  // clock is the best time left, and the next SetNow replaces the document
  // whole. It is not rewritten on read, so a writer caught half-way by
  // another program is never clobbered by a reader.
  int64_t ReadOffset() {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > (1u << 20)) return 0;
    }
    auto doc = ParseBoundedJson(data);
    if (doc.is_discarded() || !doc.is_object()) return 0;
    auto it = doc.find("offset_ms");
    if (it == doc.end()) return 0;
    // Offsets beyond about three centuries would overflow the time point
    // arithmetic; such a document is as good as damaged.
    constexpr int64_t kLimit = 10'000'000'000'000;
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kLimit)) return 0;
      int64_t v = it->get<int64_t>();
      return (v > kLimit || v < -kLimit) ? 0 : v;
    }
    if (it->is_number_float()) {
      double v = it->get<double>();
      if (std::isfinite(v) && std::fabs(v) <= static_cast<double>(kLimit)) {
        return static_cast<int64_t>(std::llround(v));
      }
    }
    return 0;
  }

  const std::string path_;
  const bool maySet_;
  std::mutex mutex_;
  bool known_ = false;
  FileStamp stamp_;
  int64_t offset_ = 0;
};

}  // namespace

std::unique_ptr<Clock> CreateEmulatedClock(const std::string& offsetFile, bool maySet) {
  return std::make_unique<EmulatedClock>(offsetFile, maySet);
}

}  // namespace Kestrane::Platform
