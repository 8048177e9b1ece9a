// A small SQLite database in the machine folder's state/ that every process
// opening the machine shares (file attributes and holds, service run states).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Kestrane::Platform {

class StateDatabase {
 public:
  // `schema` makes the tables when missing; it runs on every open.
  StateDatabase(std::string path, const char* schema) : path_(std::move(path)), schema_(schema) {}
  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  // Opens the database. Without `create` a missing file is no error and
  // leaves db() null: a machine folder made before the store existed reads
  // as empty, and the store is made only by the first write. Failures answer
  // ERROR_IO_DEVICE.
  int32_t Open(bool create);
  int32_t Exec(const char* sql);
  // Runs `work` in one write transaction (taken at once, so processes agree
  // on what they read before they change it), kept when `work` answers 0.
  // A commit that fails rolls back and answers ERROR_IO_DEVICE.
  int32_t WriteTransaction(const std::function<int32_t()>& work);
  sqlite3* db() const { return db_; }

 private:
  std::string path_;
  const char* schema_;
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized when done.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  // Text is bound as a blob, so keys compare by their bytes.
  Statement& Bind(int index, const std::string& blob);
  Statement& Bind(int index, int64_t value);
  Statement& BindText(int index, const std::string& text);
  int Step();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace Kestrane::Platform
