// Settings store round trips on the SQLite registry of a real machine
// folder, and the cost of opening a machine folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "app/settings.h"
#include "platform/emulated/emulated_platform.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;

// A fresh machine, the current one while the benchmark runs.
struct BenchMachine {
  // Members are built before this body runs, so MakeCurrent sees a complete machine; each
  // benchmark declares it before its store so the store works on this machine.
  BenchMachine() { pc.MakeCurrent(); }
  Testing::TestMachine pc;
};

void BM_LoadSettingInt(benchmark::State& state) {
  BenchMachine m;
  Assistant::SettingsStore store(u"Kestrane", u"tavrel_assistant");
  // Written once before the loop, so each timed GetInt finds the stored 1 rather than falling back
  // to 0.
  store.WriteInt(Assistant::kSettingsSection, u"closechose", 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(store.GetInt(Assistant::kSettingsSection, u"closechose", 0));
  // Reported items let the output show reads or writes per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadSettingInt);

void BM_LoadSettingString(benchmark::State& state) {
  BenchMachine m;
  Assistant::SettingsStore store(u"Kestrane", u"tavrel_assistant");
  // Only the read is timed; the write beforehand makes every read find a stored value.
  store.WriteString(Assistant::kSettingsSection, u"LastTimeUpdate", u"2026-12-12");
  for (auto _ : state)
    benchmark::DoNotOptimize(store.GetString(Assistant::kSettingsSection, u"LastTimeUpdate", u""));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadSettingString);

void BM_SaveSetting(benchmark::State& state) {
  BenchMachine m;
  Assistant::SettingsStore store(u"Kestrane", u"tavrel_assistant");
  // Incremented each iteration, so every write stores a value different from the one before.
  int32_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(store.WriteInt(Assistant::kSettingsSection, u"Uchose", i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveSetting);

void BM_OpenMachineFolder(benchmark::State& state) {
  BenchMachine m;
  for (auto _ : state) {
    std::string error;
    // Machine and platform are both released at the end of each iteration, so their teardown is
    // timed too.
    std::shared_ptr<Platform::Machine> machine(Platform::Machine::Open(m.pc.folder(), &error));
    auto platform = Platform::CreateEmulatedPlatform(machine, Platform::ProcessKind::Assistant,
                                                     "tavrel_assistant", &error);
    benchmark::DoNotOptimize(platform.get());
  }
}
// Opening a folder costs milliseconds, not the nanoseconds of single setting reads.
BENCHMARK(BM_OpenMachineFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
