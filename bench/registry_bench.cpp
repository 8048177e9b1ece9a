// Speed of the SQLite registry: settings reads as the program does them (open
// the key, query a value), durable single-value writes, and opening the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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
