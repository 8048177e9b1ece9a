#include "platform/emulated/file_states.h"

#include <sqlite3.h>

#include <utility>

#include "platform/emulated/state_database.h"
#include "platform/types.h"

namespace Kestrane::Platform {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS files(key BLOB PRIMARY KEY, attributes INTEGER NOT NULL,"
    " lock INTEGER NOT NULL) WITHOUT ROWID";

// The bounds of the keys below folder `key`: [key + "/", key + "0"), '0'
// following '/' in byte order.
std::pair<std::string, std::string> Below(const std::string& key) {
  if (key.empty()) return {std::string(), std::string(1, '\xff')};
  return {key + "/", key + "0"};
}

int32_t Done(int rc) { return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO_DEVICE; }

FileLock LockOf(int64_t value) {
  return value == 2 ? FileLock::Exclusive : value == 1 ? FileLock::Open : FileLock::None;
}

}  // namespace

FileStateStore::FileStateStore(std::string path) : database_(std::move(path), kSchema) {}

int32_t FileStateStore::Get(const std::string& key, FileState* state) {
  std::lock_guard lock(mutex_);
  *state = FileState();
  if (int32_t e = database_.Open(false)) return e;
  if (!database_.db()) return ERROR_SUCCESS;
  Statement q(database_.db(), "SELECT attributes, lock FROM files WHERE key=?1");
  q.Bind(1, key);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    state->attributes = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0));
    state->lock = LockOf(sqlite3_column_int64(q.get(), 1));
    return ERROR_SUCCESS;
  }
  return Done(rc);
}

int32_t FileStateStore::Put(const std::string& key, const FileState& state) {
  std::lock_guard lock(mutex_);
  if (state.empty()) return Remove(key, false);
  if (int32_t e = database_.Open(true)) return e;
  Statement q(database_.db(),
              "INSERT OR REPLACE INTO files(key, attributes, lock) VALUES(?1, ?2, ?3)");
  q.Bind(1, key).Bind(2, state.attributes).Bind(3, static_cast<int64_t>(state.lock));
  return Done(q.Step());
}

int32_t FileStateStore::Remove(const std::string& key, bool subtree) {
  std::lock_guard lock(mutex_);
  if (int32_t e = database_.Open(false)) return e;
  if (!database_.db()) return ERROR_SUCCESS;
  Statement one(database_.db(), "DELETE FROM files WHERE key=?1");
  if (int32_t e = Done(one.Bind(1, key).Step())) return e;
  if (!subtree) return ERROR_SUCCESS;
  auto [lo, hi] = Below(key);
  Statement below(database_.db(), "DELETE FROM files WHERE key>=?1 AND key<?2");
  return Done(below.Bind(1, lo).Bind(2, hi).Step());
}

int32_t FileStateStore::StrongestLockBelow(const std::string& key, FileLock* out) {
  std::lock_guard lock(mutex_);
  *out = FileLock::None;
  if (int32_t e = database_.Open(false)) return e;
  if (!database_.db()) return ERROR_SUCCESS;
  auto [lo, hi] = Below(key);
  Statement q(database_.db(), "SELECT max(lock) FROM files WHERE key>=?1 AND key<?2");
  int rc = q.Bind(1, lo).Bind(2, hi).Step();
  if (rc != SQLITE_ROW) return ERROR_IO_DEVICE;
  *out = LockOf(sqlite3_column_int64(q.get(), 0));
  return ERROR_SUCCESS;
}

int32_t FileStateStore::Move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  if (int32_t e = database_.Open(false)) return e;
  if (!database_.db() || from == to) return ERROR_SUCCESS;
  return Guarded([&]() -> int32_t {
    std::vector<std::pair<std::string, FileState>> moved;
    auto [lo, hi] = Below(from);
    Statement q(database_.db(),
                "SELECT key, attributes, lock FROM files WHERE key=?1 OR (key>=?2 AND key<?3)");
    q.Bind(1, from).Bind(2, lo).Bind(3, hi);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
      std::string key(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(q.get(), 0)));
      FileState state;
      state.attributes = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 1));
      state.lock = LockOf(sqlite3_column_int64(q.get(), 2));
      moved.emplace_back(to + key.substr(from.size()), state);
    }
    if (rc != SQLITE_DONE) return ERROR_IO_DEVICE;
    if (int32_t e = Remove(from, true)) return e;
    if (int32_t e = Remove(to, true)) return e;
    for (const auto& [key, state] : moved)
      if (int32_t e = Put(key, state)) return e;
    return ERROR_SUCCESS;
  });
}

int32_t FileStateStore::DropLocks() {
  std::lock_guard lock(mutex_);
  if (int32_t e = database_.Open(false)) return e;
  if (!database_.db()) return ERROR_SUCCESS;
  return Guarded([&]() -> int32_t {
    if (database_.Exec("UPDATE files SET lock=0") ||
        database_.Exec("DELETE FROM files WHERE attributes=0 AND lock=0"))
      return ERROR_IO_DEVICE;
    return ERROR_SUCCESS;
  });
}

int32_t FileStateStore::Guarded(const std::function<int32_t()>& work) {
  std::lock_guard lock(mutex_);
  if (int32_t e = database_.Open(false)) return e;
  // Without a database nothing is stored yet, so nothing can be refused; a
  // write inside `work` makes the database and runs on its own.
  bool began = false;
  if (depth_ == 0 && database_.db()) {
    if (database_.Exec("BEGIN IMMEDIATE")) return ERROR_IO_DEVICE;
    began = true;
  }
  ++depth_;
  struct Leave {
    FileStateStore* self;
    bool began;
    ~Leave() {
      --self->depth_;
      // The work's changes on the drive happened whatever it answers, so its
      // changes to the store stay too.
      if (began && self->database_.Exec("COMMIT")) self->database_.Exec("ROLLBACK");
    }
  } leave{this, began};
  return work();
}

}  // namespace Kestrane::Platform
