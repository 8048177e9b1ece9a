// One full USB walk, as a device change or a presence question of the page
// costs it: over an emulated tree of 8 controllers, 4 levels of hubs and
// 128 devices (goal: under 2 ms), and over this machine's real sysfs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "key/key_watcher.h"
#include "platform/emulated/backends.h"
#include "platform/usb.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;

// Each controller: a chain of four hubs below the root hub, each hub with
// the next hub on port 1 and four devices on ports 2 to 5.
std::string Hub(int level, int controller) {
  std::string s = R"({"ports":8,"connected":{)";
  for (int p = 2; p <= 5; ++p) {
    char id[64];
    std::snprintf(id, sizeof id, R"("%d":{"id":"2F%02X:%02X%02X"},)", p, controller, level, p);
    s += id;
  }
  if (level < 4) s += R"("1":{"id":"05E3:0610","hub":)" + Hub(level + 1, controller) + "},";
  s.pop_back();
  return s + "}}";
}

std::string BigTree() {
  std::string s = R"({"format":1,"controllers":[)";
  for (int c = 0; c < 8; ++c) {
    // The root hub has no devices of its own, only the chain.
    s += R"({"rootHub":{"ports":4,"connected":{"1":{"id":"05E3:0610","hub":)" + Hub(1, c) + "}}}},";
  }
  s.pop_back();
  return s + "]}";
}

void BM_WalkEmulatedTree(benchmark::State& state) {
  Testing::TempDir dir;
  const std::string path = dir.path() + "/usb.json";
  Platform::WriteHostFileAtomically(path, BigTree());
  auto usb = Platform::CreateEmulatedUsb(path);
  size_t found = 0;
  for (auto _ : state) {
    auto ids = Model::ScanUsbDevices(*usb);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["devices"] = double(found);
  if (found != 128) state.SkipWithError("the tree does not hold 128 devices");
}
BENCHMARK(BM_WalkEmulatedTree)->Unit(benchmark::kMicrosecond);

void BM_WalkHostSysfs(benchmark::State& state) {
  auto usb = Platform::CreateHostUsb("/sys");
  size_t found = 0;
  for (auto _ : state) {
    auto ids = Model::ScanUsbDevices(*usb);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["devices"] = double(found);
  state.SetLabel(std::filesystem::exists("/sys/bus/usb/devices") ? "host sysfs"
                                                                 : "no USB bus on this machine");
}
BENCHMARK(BM_WalkHostSysfs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
