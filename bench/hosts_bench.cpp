// The "host" handler over a large hosts file on an emulated PC: 50 bank
// host names checked, and checked then repaired, over a block list of
// 150,000 lines; and the same names over a file of lines holding only
// digits and blanks, where "[\s\d\.]+" runs across every line; and a
// hosts file of 50 MB; and one search over the digits, as machine code
// and as the interpreter with its step budget.
//
// bench/hosts_vs_pcre2grep runs this beside pcre2grep -M over the same
// prepared text: TAVREL_HOSTS_BENCH_FILE and TAVREL_HOSTS_BENCH_NAMES name
// the hosts file and the host names (one a line) it prepared.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/check_fix.h"
#include "engine/check_fix_host.h"
#include "engine/ecma_regex.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;

constexpr char16_t kHosts[] = u"C:\\Windows\\System32\\drivers\\etc\\hosts";
constexpr int kNames = 50;
constexpr int kLines = 150000;

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names() {
  if (const char* file = getenv("TAVREL_HOSTS_BENCH_NAMES")) {
    std::vector<std::string> names;
    std::istringstream lines(ReadWhole(file));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("bank" + std::to_string(i) + ".example.com");
  return names;
}

// A block list with every fifth bank name redirected somewhere in it.
std::string BlockList() {
  if (const char* file = getenv("TAVREL_HOSTS_BENCH_FILE")) return ReadWhole(file);
  std::string text = "# blocked trackers\r\n";
  std::vector<std::string> names = Names();
  for (int i = 0; i < kLines; ++i) {
    text += "0.0.0.0 ad" + std::to_string(i) + ".tracker.example\r\n";
    if (i % (kLines / 10) == 0) text += "10.9.8.7 " + names[(i / (kLines / 10)) * 5] + "\r\n";
  }
  return text;
}

std::string DigitsAndBlanks() {
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "1 2 3 4 " + std::to_string(i) + " 5.6\r\n";
  return text;
}

// 50 MB of block list, one bank name redirected at its end.
std::string FiftyMegabytes() {
  std::string text;
  text.reserve(51 << 20);
  for (int i = 0; text.size() < (50u << 20); ++i)
    text += "0.0.0.0 ad" + std::to_string(i) + ".tracker.example\r\n";
  return text + "10.9.8.7 " + Names().back() + "\r\n";
}

Assistant::ConfigGroup HostGroup() {
  Assistant::ConfigGroup group{"host", {}};
  for (const std::string& n : Names()) {
    Assistant::ConfigEntry e;
    e.text = n;
    group.entries.push_back(e);
  }
  return group;
}

void Check(benchmark::State& state, const std::string& file) {
  Testing::TestMachine pc;
  pc.MakeCurrent();
  if (pc.platform().files().WriteFile(kHosts, file) != 0) state.SkipWithError("cannot write");
  Assistant::ConfigGroup group = HostGroup();
  int32_t result = 0;
  for (auto _ : state) {
    result = Assistant::CheckGroup(group, false);
    benchmark::DoNotOptimize(result);
  }
  state.counters["result"] = result;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void CheckAndRepair(benchmark::State& state, const std::string& file) {
  Testing::TestMachine pc;
  pc.MakeCurrent();
  Platform::Files& files = pc.platform().files();
  Assistant::ConfigGroup group = HostGroup();
  int32_t result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (files.WriteFile(kHosts, file) != 0) state.SkipWithError("cannot write");
    state.ResumeTiming();
    Assistant::CheckGroup(group, false);
    result = Assistant::RepairGroup(group);
    benchmark::DoNotOptimize(result);
  }
  state.counters["result"] = result;
}

void BM_HostCheck_BlockList(benchmark::State& state) { Check(state, BlockList()); }
void BM_HostCheckRepair_BlockList(benchmark::State& state) { CheckAndRepair(state, BlockList()); }
void BM_HostCheck_DigitsAndBlanks(benchmark::State& state) { Check(state, DigitsAndBlanks()); }
void BM_HostCheck_50MB(benchmark::State& state) { Check(state, FiftyMegabytes()); }

// One name that starts with a digit over the digits file: the address part
// gives back one place at a time from every line start. Machine code skips
// what it already covered; the interpreter stops at its step budget.
void Search(benchmark::State& state, bool machineCode) {
  std::string text = "\n" + DigitsAndBlanks() + "1.2.3.4 x 163.com\n";
  Assistant::EcmaRegex::Limits limits;
  limits.machineCode = machineCode;
  Assistant::EcmaRegex re(Assistant::BuildHostLinePattern("163.com"), true, limits);
  Assistant::EcmaRegex::Span found;
  int outcome = 0;
  for (auto _ : state) {
    outcome = static_cast<int>(re.Search(text, 0, &found));
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["failed"] = outcome == static_cast<int>(Assistant::EcmaRegex::Outcome::Failed);
}
void BM_Search_DigitsAndBlanks_MachineCode(benchmark::State& state) { Search(state, true); }
void BM_Search_DigitsAndBlanks_Interpreter(benchmark::State& state) { Search(state, false); }

BENCHMARK(BM_Search_DigitsAndBlanks_MachineCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_DigitsAndBlanks_Interpreter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostCheck_BlockList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostCheckRepair_BlockList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostCheck_DigitsAndBlanks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostCheck_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
