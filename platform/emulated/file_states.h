// What the emulated PC's file system holds about files beyond their bytes:
// attributes and the holds of running programs. Kept in an SQLite database of
// the machine folder (state/files.db) so that every process opening the
// machine sees the same; the host's mode bits cannot stand for them (CI runs
// as root, who may write anything).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/emulated/state_database.h"

namespace Kestrane::Platform {

// How a running program holds a file: Open as a running program's image
// (others may read and rename it), Exclusive without any sharing.
enum class FileLock : uint8_t { None = 0, Open = 1, Exclusive = 2 };

struct FileState {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* besides DIRECTORY and NORMAL
  FileLock lock = FileLock::None;
  bool empty() const { return attributes == 0 && lock == FileLock::None; }
};

// Rows keyed by the file's place on the drive: its path below the drive
// folder, '/'-separated, case-folded, so that every spelling of a name the
// platform takes for the same file finds the same row. A folder's rows are
// the keys below "key/".
//
// A machine folder made before the store existed has no state/files.db: it
// reads as empty and is made by the first write.
class FileStateStore {
 public:
  explicit FileStateStore(std::string path);
  FileStateStore(const FileStateStore&) = delete;
  FileStateStore& operator=(const FileStateStore&) = delete;

  // Win32 errors; a damaged store answers ERROR_IO_DEVICE, so that nothing
  // it would have refused goes through.
  int32_t Get(const std::string& key, FileState* state);
  int32_t Put(const std::string& key, const FileState& state);  // an empty state removes the row
  // Removes the row of `key`, and those below it when `subtree`.
  int32_t Remove(const std::string& key, bool subtree);
  // The strongest hold on a file below folder `key`.
  int32_t StrongestLockBelow(const std::string& key, FileLock* lock);
  // The rows of `from` and below it go to `to`; what `to` had is dropped.
  int32_t Move(const std::string& from, const std::string& to);
  int32_t DropLocks();
  // Runs `work` with the store locked against every other process and
  // thread (one write transaction), so that a check and the change it
  // allows see the same state. Nested calls join the outer one.
  int32_t Guarded(const std::function<int32_t()>& work);

 private:
  StateDatabase database_;
  std::recursive_mutex mutex_;
  int depth_ = 0;
};

}  // namespace Kestrane::Platform
