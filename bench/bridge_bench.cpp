// The script bridge in process: the cost of one callc dispatch, and how many
// asyncallc tasks per second go through the queue worker with their answers
// delivered on the user-interface thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "app/assistant_app.h"
#include "app/settings.h"
#include "bridge/async_call.h"
#include "bridge/bs_dialog.h"
#include "bridge/callc_handler.h"
#include "platform/message_loop.h"
#include "support/test_support.h"

namespace {

using namespace Kestrane;
using Platform::MessageLoop;
using UI::ScriptValue;

// A machine folder in a temporary directory, the platform of the assistant
// on it and the application object (its method table).
struct BenchMachine {
  BenchMachine() {
    pc.MakeCurrent();
    app = std::make_unique<Assistant::CAssistantApp>();
    Assistant::SetSettings(u"Kestrane", app->ApplicationName());
  }
  ~BenchMachine() { app.reset(); }
  Testing::TestMachine pc;
  std::unique_ptr<Assistant::CAssistantApp> app;
};

// A host that does nothing: callc only needs it to exist.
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

void CallcBench(benchmark::State& state, const ScriptValue& method) {
  BenchMachine m;
  TrivialHost host;
  const ScriptValue none;
  ScriptValue result;
  for (auto _ : state) {
    UI::CallcHandler(&result, &host, method, none, none, none, none);
    benchmark::DoNotOptimize(result);
  }
  if (!result.isInt()) state.SkipWithError("get_command did not answer an integer");
  state.SetItemsProcessed(state.iterations());
}

void BM_CallcGetCommandByName(benchmark::State& state) {
  CallcBench(state, ScriptValue::String(u"get_command"));
}
BENCHMARK(BM_CallcGetCommandByName);

void BM_CallcGetCommandByNumber(benchmark::State& state) {
  CallcBench(state, ScriptValue::Int(28));
}
BENCHMARK(BM_CallcGetCommandByNumber);

// For scale: a method that reads the settings store.
void BM_CallcLoadSettings(benchmark::State& state) {
  BenchMachine m;
  TrivialHost host;
  const ScriptValue none, method = ScriptValue::String(u"load_settings"),
                          key = ScriptValue::String(u"Uchose"), def = ScriptValue::Int(0);
  ScriptValue result;
  for (auto _ : state) {
    UI::CallcHandler(&result, &host, method, key, def, none, none);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallcLoadSettings);

// A page host whose user-interface thread is the benchmark's thread: answers
// from the worker reach it by a synchronous send, as in the program.
class PumpedHost final : public UI::CBSDialogBase {
 public:
  uintptr_t GetHostWindow() override { return 0; }
  void ResizeToContent(int32_t, int32_t) override {}
  void ShowHostWindow(int) override {}

 protected:
  int32_t CallOnUi(Platform::WStringView, const std::vector<ScriptValue>&, ScriptValue*) override {
    return 0;
  }
  int32_t SetVariableOnUi(Platform::WStringView, const ScriptValue&) override { return 0; }
  int32_t GetVariableOnUi(Platform::WStringView, ScriptValue*) override { return 0; }
  int32_t ExecOnUi(Platform::WStringView) override { return 0; }
};

// The page's callback: counts answers, and wakes the pumping thread with the
// last one expected.
class CountingCallback final : public UI::ScriptObject {
 public:
  int32_t InvokeMember(Platform::WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue*) override {
    if (name != u"call" || args.size() != 2) return UI::DISP_E_UNKNOWNNAME;
    ++delivered;
    if (delivered == expected) MessageLoop::Post(MessageLoop::CurrentQueue(), [] {});
    return 0;
  }
  int64_t Handle() const override { return 1; }
  int64_t delivered = 0;
  int64_t expected = 0;
};

// Each iteration queues a batch and pumps until every answer is delivered.
void BM_AsyncCallCDelivered(benchmark::State& state) {
  BenchMachine m;
  PumpedHost host;
  auto callback = std::make_shared<CountingCallback>();
  const ScriptValue cb = ScriptValue::Object(callback),
                    method = ScriptValue::String(u"get_command"), none;
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    callback->expected += batch;
    for (int64_t i = 0; i < batch; ++i) UI::AsyncCallC(&host, cb, method, none, none, none, none);
    Platform::Message msg;
    while (callback->delivered < callback->expected && MessageLoop::GetMessage(&msg))
      MessageLoop::Dispatch(msg);
  }
  // The worker may still be disposing of the last task.
  while (UI::PendingAsyncTasks() > 0) std::this_thread::yield();
  if (callback->delivered != callback->expected) state.SkipWithError("answers went missing");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AsyncCallCDelivered)->Arg(1)->Arg(100)->Arg(5000)->UseRealTime();

// The queue alone: a first argument that is not a function, nothing delivered.
void BM_AsyncCallCUndelivered(benchmark::State& state) {
  BenchMachine m;
  PumpedHost host;
  const ScriptValue notAFunction = ScriptValue::Bool(false),
                    method = ScriptValue::String(u"get_command"), none;
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i)
      UI::AsyncCallC(&host, notAFunction, method, none, none, none, none);
    while (UI::PendingAsyncTasks() > 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AsyncCallCUndelivered)->Arg(5000)->UseRealTime();

// The floor under every delivery: one synchronous send from a worker to a
// pumping thread and back, the message loop alone.
void BM_SendRoundTrip(benchmark::State& state) {
  const Platform::QueueRef main = MessageLoop::CurrentQueue();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    int64_t served = 0;
    std::thread worker([&] {
      for (int64_t i = 0; i < batch; ++i) MessageLoop::Send(main, [&] { ++served; });
      MessageLoop::Post(main, [] {});
    });
    Platform::Message msg;
    while (served < batch && MessageLoop::GetMessage(&msg)) MessageLoop::Dispatch(msg);
    worker.join();
    while (MessageLoop::PeekMessage(&msg)) MessageLoop::Dispatch(msg);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SendRoundTrip)->Arg(100)->Arg(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
