// The key device search over emulated drives: one identification of each
// model, and a search through the most drives it looks at without a key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "keyassist/common/key_device.h"
#include "platform/emulated/backends.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;
using nlohmann::json;

const std::string k2000Path =
    "\\\\?\\usbstor#cdrom&ven_usb&prod_token_vexamini&rev_1.00#7&1a2b3c4d&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string k3000Path =
    "\\\\?\\usbstor#cdrom&ven_tn&prod_vexa300004&rev_1.00#7&5e6f7a8b&0#"
    "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// Writes the given list as {"devices": [...]} into a temporary folder and builds emulated SCSI
// devices from that file, with requests logged beside it. dir_ is declared first, so the devices
// are destroyed while the folder still exists.
class Bench {
 public:
  explicit Bench(const json& devices) {
    const std::string& dir = dir_.path();
    Platform::WriteHostFileAtomically(dir + "/devices.json", json{{"devices", devices}}.dump());
    devices_ = Platform::CreateEmulatedScsiDevices(dir + "/devices.json", dir + "/requests.log");
  }
  Platform::ScsiDevices& devices() { return *devices_; }

 private:
  Testing::TempDir dir_;
  std::unique_ptr<Platform::ScsiDevices> devices_;
};

// Yields an empty string if the fixture cannot be read.
std::string TestKey() {
  std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/tests/fixtures/keys/vexa3000_test_key.pem");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_Vexa2000Identified(benchmark::State& state) {
  // The configured answer "0310" matches the expected bytes 0x03, 0x10 passed to FindKeyDevice.
  Bench b(json::array({{{"path", k2000Path}, {"model", "Vexa2000"}, {"answer", "0310"}}}));
  for (auto _ : state) {
    if (KeyAssist::FindKeyDevice(b.devices(), KeyAssist::KeyModel::Vexa2000,
                                 KeyAssist::AnswerBytes{0x03, 0x10}) !=
        KeyAssist::kKeyDeviceFound) {
      state.SkipWithError("not identified");
    }
  }
}
BENCHMARK(BM_Vexa2000Identified);

void BM_Vexa3000Identified(benchmark::State& state) {
  // This device is given an RSA key instead of an answer. Its timing is reported in milliseconds,
  // unlike the Vexa2000 case.
  Bench b(json::array({{{"path", k3000Path}, {"model", "Vexa3000"}, {"rsaKey", TestKey()}}}));
  for (auto _ : state) {
    if (KeyAssist::FindKeyDevice(b.devices(), KeyAssist::KeyModel::Vexa3000) !=
        KeyAssist::kKeyDeviceFound) {
      state.SkipWithError("not identified");
    }
  }
}
BENCHMARK(BM_Vexa3000Identified)->Unit(benchmark::kMillisecond);

void BM_128DrivesNoKey(benchmark::State& state) {
  json devices = json::array();
  for (int i = 0; i < 128; ++i) {
    // Each drive has only a path, with no model, so the search goes through all 128 and finds no
    // key. The result is kept only so that it is not optimized away.
    devices.push_back({{"path", "\\\\?\\ide#cdrom" + std::to_string(i) + "#{53f56308}"}});
  }
  Bench b(devices);
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyAssist::FindKeyDevice(b.devices(), KeyAssist::KeyModel::Vexa3000));
  }
}
BENCHMARK(BM_128DrivesNoKey);

}  // namespace

BENCHMARK_MAIN();
