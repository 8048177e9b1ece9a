// The "registry" category of 1,000 rules through do_fix on the SQLite
// registry of an emulated PC: once with every rule out of order (all
// rewritten), once with every rule in order (only read).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/bs_dialog.h"
#include "bridge/callc_handler.h"
#include "config/item_config.h"
#include "platform/emulated/emulated_platform.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;
using UI::ScriptValue;

// Each run of do_fix works through this many rules, and SetItemsProcessed multiplies by it.
// Integer division by 100 spreads them over keys K0 to K9.
constexpr int kRules = 1000;

struct BenchMachine {
  // Makes the emulated machine current before the application object is built, so the application
  // and its settings work on this machine.
  BenchMachine() {
    pc.MakeCurrent();
    app = std::make_unique<Assistant::CAssistantApp>();
    Assistant::SetSettings(u"Kestrane", app->ApplicationName());
  }
  ~BenchMachine() {
    // Withdraws the configuration DoFix published before the application goes. The members are
    // then destroyed in reverse order, so the machine goes last.
    Assistant::PublishItemConfig(nullptr);
    app.reset();
  }
  Testing::TestMachine pc;
  std::unique_ptr<Assistant::CAssistantApp> app;
};

// Every script call answers 0 and does nothing, so the timing holds only do_fix's own work and
// none of the page's.
class TrivialHost final : public UI::IBSDialog {
 public:
  uintptr_t GetHostWindow() override { return 0; }
  void ResizeToContent(int32_t, int32_t) override {}
  int32_t CallScript(Platform::WStringView, const ScriptValue*, uint32_t, ScriptValue*) override {
    return 0;
  }
  int32_t SetScriptVariable(Platform::WStringView, const ScriptValue&) override { return 0; }
  int32_t GetScriptVariable(Platform::WStringView, ScriptValue*) override { return 0; }
  int32_t ExecScript(Platform::WStringView) override { return 0; }
  int32_t DeliverAnswer(const UI::ScriptObjectRef&, const ScriptValue&) override { return 0; }
  void ShowHostWindow(int) override {}
};

// Ten keys of a hundred values each, the three typed kinds in turn.
std::shared_ptr<Assistant::ItemConfig> RegistryGroup() {
  // Rule 257, for example, lands in key K2 with name v257 and type kTypes[257 % 3], which is
  // reg_binary.
  auto config = std::make_shared<Assistant::ItemConfig>();
  Assistant::ConfigGroup group;
  group.type = "registry";
  for (int i = 0; i < kRules; ++i) {
    Assistant::ConfigEntry rule;
    rule.text = "HKCU\\Software\\Bench\\K" + std::to_string(i / 100);
    rule.attributes.Set("name", "v" + std::to_string(i));
    static const char* kTypes[] = {"reg_dword", "reg_sz", "reg_binary"};
    rule.attributes.Set("type", kTypes[i % 3]);
    group.entries.push_back(std::move(rule));
  }
  config->groups.push_back(std::move(group));
  return config;
}

// Every rule asks for a value that depends on `round`, so that a new round
// finds them all out of order.
void SetRound(Assistant::ConfigGroup& group, int round) {
  // Round 0 asks for "10" for the dword and string kinds and "0c0d" for binary. Round 1 asks for
  // "11" and "0a0b". The values alternate with the round's parity, so each increment changes every
  // rule's wanted value.
  for (auto& rule : group.entries)
    rule.attributes.Set("value", rule.attributes.Get("type") == "reg_binary"
                                     ? (round % 2 ? "0a0b" : "0c0d")
                                     : std::to_string(10 + round % 2));
}

void DoFix(benchmark::State& state, bool outOfOrder) {
  BenchMachine m;
  TrivialHost host;
  auto config = RegistryGroup();
  Assistant::ConfigGroup& group = config->groups[0];
  Assistant::PublishItemConfig(config);
  const ScriptValue method = ScriptValue::String(u"do_fix");
  const ScriptValue category = ScriptValue::String(u"registry");
  const ScriptValue none;
  ScriptValue result;
  int round = 0;
  SetRound(group, round);
  // An untimed first pass puts every rule in order for round 0. The in-order case then only reads,
  // and the out-of-order case starts from a known state.
  UI::CallcHandler(&result, &host, method, category, none, none, none);
  for (auto _ : state) {
    if (outOfOrder) {
      // Setting the new values is kept out of the timing, so only do_fix is measured.
      state.PauseTiming();
      SetRound(group, ++round);
      state.ResumeTiming();
    }
    UI::CallcHandler(&result, &host, method, category, none, none, none);
    // do_fix has to answer boolean true; any other value ends the run.
    if (!result.isBool() || !result.boolValue()) {
      state.SkipWithError("do_fix(\"registry\") did not put the rules in order");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}

void BM_DoFixRegistryAllOutOfOrder(benchmark::State& state) { DoFix(state, true); }
void BM_DoFixRegistryAllInOrder(benchmark::State& state) { DoFix(state, false); }

BENCHMARK(BM_DoFixRegistryAllOutOfOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoFixRegistryAllInOrder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
