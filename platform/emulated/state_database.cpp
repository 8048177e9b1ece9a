#include "platform/emulated/state_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/types.h"

namespace Kestrane::Platform {

StateDatabase::~StateDatabase() {
  if (db_) sqlite3_close(db_);
}

int32_t StateDatabase::Open(bool create) {
  if (db_) return ERROR_SUCCESS;
  if (path_.empty()) return create ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  struct stat st;
  if (!create && ::stat(path_.c_str(), &st) != 0) return ERROR_SUCCESS;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return ERROR_IO_DEVICE;
  }
  sqlite3_busy_timeout(db_, 10000);
  // WAL: readers never wait for a writer in another process.
  if (Exec("PRAGMA journal_mode=WAL") || Exec("PRAGMA synchronous=NORMAL") || Exec(schema_)) {
    sqlite3_close(db_);
    db_ = nullptr;
    return ERROR_IO_DEVICE;
  }
  return ERROR_SUCCESS;
}

int32_t StateDatabase::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS
                                                                        : ERROR_IO_DEVICE;
}

int32_t StateDatabase::WriteTransaction(const std::function<int32_t()>& work) {
  if (Exec("BEGIN IMMEDIATE")) return ERROR_IO_DEVICE;
  if (int32_t e = work()) {
    Exec("ROLLBACK");
    return e;
  }
  if (Exec("COMMIT")) {
    Exec("ROLLBACK");
    return ERROR_IO_DEVICE;
  }
  return ERROR_SUCCESS;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, const std::string& blob) {
  static const char kEmpty = 0;
  sqlite3_bind_blob(stmt_, index, blob.empty() ? &kEmpty : blob.data(),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::BindText(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

int Statement::Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

}  // namespace Kestrane::Platform
