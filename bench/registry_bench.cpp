// Speed of the SQLite registry: settings reads as the program does them (open
// the key, query a value), durable single-value writes, and opening the file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/emulated/backends.h"
#include "platform/registry.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane::Platform;

constexpr char16_t kSettings[] = u"Software\\Kestrane\\tavrel_assistant\\Settings";

// A registry file in a temporary folder, with the settings key filled.
class BenchFile {
 public:
  BenchFile() {
    path_ = folder_.path() + "/registry.db";
    std::string error;
    auto registry = OpenSqliteRegistry(path_, {}, &error);
    if (!registry) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    std::unique_ptr<RegistryKey> key;
    registry->CreateKey(Hive::CurrentUser, kSettings, KEY_ALL_ACCESS, &key);
    for (int i = 0; i < 40; ++i)
      RegWriteDword(*key, u"Setting" + std::u16string(1, u'A' + i % 26) + char16_t(u'0' + i / 26),
                    i);
    RegWriteDword(*key, u"PageNumber", 3);
  }
  const std::string& path() const { return path_; }

 private:
  Kestrane::Testing::TempDir folder_;
  std::string path_;
};

void BM_ReadSetting(benchmark::State& state) {
  BenchFile file;
  auto registry = OpenSqliteRegistry(file.path(), {}, nullptr);
  for (auto _ : state) {
    std::unique_ptr<RegistryKey> key;
    uint32_t value = 0;
    if (registry->OpenKey(Hive::CurrentUser, kSettings, KEY_READ, &key) != ERROR_SUCCESS ||
        RegReadDword(*key, u"PageNumber", &value) != ERROR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSetting)->UseRealTime();

// The yardstick of BM_ReadSetting: the same value of the same file by one
// prepared point query on the value table, the key's id and the value's
// folded name found beforehand; what SQLite costs with nothing of ours.
void BM_BareSqlitePointQuery(benchmark::State& state) {
  BenchFile file;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    sqlite3_close(db);
    return;
  }
  // Value names are stored as UTF-16LE blobs.
  std::string name;
  for (char c : std::string("PageNumber")) name += {c, '\0'};
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, fold FROM vals WHERE name=?1", -1, &find, nullptr);
  sqlite3_bind_blob(find, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int64_t keyId = -1;
  std::string fold;
  if (sqlite3_step(find) == SQLITE_ROW) {
    keyId = sqlite3_column_int64(find, 0);
    fold.assign(static_cast<const char*>(sqlite3_column_blob(find, 1)),
                static_cast<size_t>(sqlite3_column_bytes(find, 1)));
  }
  sqlite3_finalize(find);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2", -1, &query,
                     nullptr);
  if (keyId < 0 || !query) state.SkipWithError("value not found");
  for (auto _ : state) {
    if (keyId < 0 || !query) break;
    sqlite3_bind_int64(query, 1, keyId);
    sqlite3_bind_blob(query, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    if (sqlite3_step(query) != SQLITE_ROW || sqlite3_column_bytes(query, 1) != 4) {
      state.SkipWithError("read failed");
      break;
    }
    uint32_t value = 0;
    std::memcpy(&value, sqlite3_column_blob(query, 1), sizeof value);
    benchmark::DoNotOptimize(value);
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqlitePointQuery)->UseRealTime();

// The 32-bit program's view of a machine key: one redirection on the way.
void BM_ReadMachineKey32(benchmark::State& state) {
  BenchFile file;
  RegistryOptions options;
  options.wow64View = true;
  auto registry = OpenSqliteRegistry(file.path(), options, nullptr);
  std::unique_ptr<RegistryKey> key;
  registry->CreateKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", KEY_ALL_ACCESS,
                      &key);
  RegWriteString(*key, u"svcVersion", u"11.0.19041.0");
  for (auto _ : state) {
    std::unique_ptr<RegistryKey> k;
    std::u16string version;
    if (registry->OpenKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", KEY_READ,
                          &k) != ERROR_SUCCESS ||
        RegReadString(*k, u"svcVersion", &version) != ERROR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(version);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMachineKey32)->UseRealTime();

// A key both views share, read by the 32-bit program: matched against the
// shared list on the way, no redirection.
void BM_ReadSharedKey32(benchmark::State& state) {
  BenchFile file;
  RegistryOptions options;
  options.wow64View = true;
  auto registry = OpenSqliteRegistry(file.path(), options, nullptr);
  constexpr char16_t kZone[] =
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\W. Europe Standard Time";
  std::unique_ptr<RegistryKey> key;
  registry->CreateKey(Hive::LocalMachine, kZone, KEY_ALL_ACCESS, &key);
  RegWriteString(*key, u"Std", u"W. Europe Standard Time");
  for (auto _ : state) {
    std::unique_ptr<RegistryKey> k;
    std::u16string name;
    if (registry->OpenKey(Hive::LocalMachine, kZone, KEY_READ, &k) != ERROR_SUCCESS ||
        RegReadString(*k, u"Std", &name) != ERROR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSharedKey32)->UseRealTime();

// Each write is its own committed transaction.
void BM_WriteValue(benchmark::State& state) {
  BenchFile file;
  auto registry = OpenSqliteRegistry(file.path(), {}, nullptr);
  std::unique_ptr<RegistryKey> key;
  registry->OpenKey(Hive::CurrentUser, kSettings, KEY_ALL_ACCESS, &key);
  uint32_t n = 0;
  for (auto _ : state) {
    if (RegWriteDword(*key, u"Counter", n++) != ERROR_SUCCESS) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteValue)->UseRealTime();

void BM_OpenDatabase(benchmark::State& state) {
  BenchFile file;
  for (auto _ : state) {
    std::string error;
    auto registry = OpenSqliteRegistry(file.path(), {}, &error);
    if (!registry) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(registry.get());
  }
}
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
