#include "bridge/async_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bridge/bridge_fixture.h"
#include "platform/message_loop.h"

namespace Kestrane::UI::Testing {
namespace {

// A page callback: records every answer delivered to its "call" member and
// the thread it came on.
class Callback final : public ScriptObject {
 public:
  int32_t InvokeMember(WStringView name, const std::vector<ScriptValue>& args,
                       ScriptValue*) override {
    if (name != u"call") return DISP_E_UNKNOWNNAME;
    EXPECT_EQ(args.size(), 2u);
    EXPECT_TRUE(args[0].isObject() && args[0].objectValue().get() == this)
        << "called with itself as this";
    answers.push_back(args[1]);
    threads.push_back(std::this_thread::get_id());
    return S_OK_RESULT;
  }
  int64_t Handle() const override { return 1; }
  std::vector<ScriptValue> answers;
  std::vector<std::thread::id> threads;
};

class AsyncCallTest : public BridgeTest {
 protected:
  // Pumps this (the user-interface) thread until every task is gone.
  void Drain() {
    auto self = Platform::MessageLoop::CurrentQueue();
    SetAsyncTaskDoneListener([self] { Platform::MessageLoop::Post(self, [] {}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PendingAsyncTasks() > 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << PendingAsyncTasks() << " tasks still pending after 60 s";
        break;
      }
      Platform::Message m;
      if (Platform::MessageLoop::PeekMessage(&m)) {
        ASSERT_NE(m.kind, Platform::Message::Kind::Quit) << "a quit while tasks were pending";
        Platform::MessageLoop::Dispatch(m);
        continue;
      }
      // Nothing posted yet: sent messages are served while waiting a little.
      Platform::MessageLoop::ServeSentUntil([] { return PendingAsyncTasks() == 0; },
                                            std::chrono::milliseconds(20),
                                            std::chrono::milliseconds(5));
    }
    SetAsyncTaskDoneListener(nullptr);
  }
  ScriptValue Cb(const std::shared_ptr<Callback>& cb) { return ScriptValue::Object(cb); }
};

TEST_F(AsyncCallTest, QueuedCallsRunOneAtATimeAndAnswerInOrderOnTheUiThread) {
  auto cb = std::make_shared<Callback>();
  const int n = 2000;
  for (int i = 0; i < n; ++i)
    AsyncCallC(host_.get(), Cb(cb), S(u"load_settings"), S(u"never"), I(i), {}, {});
  Drain();
  ASSERT_EQ(cb->answers.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(cb->answers[i], I(i));
  for (auto t : cb->threads) ASSERT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(PendingAsyncTasks(), 0);
}

TEST_F(AsyncCallTest, WorkerHasComAndOwnThreadsDoNot) {
  AsyncCallC(host_.get(), ScriptValue(), S(u"call_js"), S(u"queued"), {}, {}, {});
  Drain();
  AsyncCallD(host_.get(), ScriptValue(), S(u"call_js"), S(u"own"), {}, {}, {});
  Drain();
  auto askers = host_->Askers();
  ASSERT_EQ(askers.size(), 2u);
  EXPECT_EQ(askers[0].fn, "queued");
  EXPECT_TRUE(askers[0].com);
  EXPECT_NE(askers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(askers[1].fn, "own");
  EXPECT_FALSE(askers[1].com);
  // The page function itself always ran on the user-interface thread.
  for (const auto& c : host_->Calls()) EXPECT_EQ(c.ranOn, std::this_thread::get_id());
}

TEST_F(AsyncCallTest, WithoutACallbackTheMethodRunsAndNothingIsDelivered) {
  AsyncCallC(host_.get(), ScriptValue::Bool(false), S(u"save_settings"), S(u"Uchose"), I(1), {},
             {});
  AsyncCallD(host_.get(), S(u"not a function"), S(u"save_settings"), S(u"Schose"), I(0), {}, {});
  Drain();
  EXPECT_EQ(Call(S(u"load_settings"), S(u"Uchose"), I(-9)), I(1));
  EXPECT_EQ(Call(S(u"load_settings"), S(u"Schose"), I(-9)), I(0));
}

TEST_F(AsyncCallTest, OwnThreadsDoNotWaitForEachOther) {
  // A long call on its own thread does not hold back a short one started
  // after it; on the queue the two answer in call order.
  auto own = std::make_shared<Callback>();
  AsyncCallD(host_.get(), Cb(own), S(u"delay_ms"), I(2000), {}, {}, {});
  AsyncCallD(host_.get(), Cb(own), S(u"get_command"), {}, {}, {}, {});
  auto queued = std::make_shared<Callback>();
  AsyncCallC(host_.get(), Cb(queued), S(u"delay_ms"), I(200), {}, {}, {});
  AsyncCallC(host_.get(), Cb(queued), S(u"get_command"), {}, {}, {}, {});
  Drain();
  EXPECT_EQ(own->answers, (std::vector<ScriptValue>{I(0), ScriptValue()}));
  EXPECT_EQ(queued->answers, (std::vector<ScriptValue>{ScriptValue(), I(0)}));
}

TEST_F(AsyncCallTest, AWorkerIsStartedAgainAfterTheQueueEmptied) {
  auto cb = std::make_shared<Callback>();
  for (int round = 0; round < 50; ++round) {
    AsyncCallC(host_.get(), Cb(cb), S(u"get_command"), {}, {}, {}, {});
    Drain();
  }
  EXPECT_EQ(cb->answers.size(), 50u);
}

TEST_F(AsyncCallTest, TasksDropTheirValuesAndCallbackWhenDone) {
  auto cb = std::make_shared<Callback>();
  std::weak_ptr<Callback> weak = cb;
  AsyncCallC(host_.get(), Cb(cb), S(u"get_command"), {}, {}, {}, {});
  Drain();
  cb.reset();
  EXPECT_TRUE(weak.expired()) << "the task released its reference to the callback";
}

int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// A page that floods the bridge with 100,000 tasks while the user-interface
// thread is busy (so the first answer cannot be delivered and nothing ends):
// those beyond the bound are refused at once, memory stays bounded, and each
// task taken is answered exactly once, in order; afterwards tasks are taken
// again.
TEST_F(AsyncCallTest, AFloodOfTasksIsBoundedAndWhatWasTakenIsAnsweredOnce) {
  auto cb = std::make_shared<Callback>();
  const int64_t before = ResidentKb();
  int taken = 0, refused = 0, firstRefused = -1;
  for (int i = 0; i < 100000; ++i) {
    const bool queued = i % 10 != 9;  // some on threads of their own
    const bool ok =
        queued ? AsyncCallC(host_.get(), Cb(cb), S(u"load_settings"), S(u"never"), I(taken), {}, {})
               : AsyncCallD(host_.get(), {}, S(u"get_command"), {}, {}, {}, {});
    if (ok && queued) ++taken;
    if (!ok && firstRefused < 0) firstRefused = i;
    if (!ok) ++refused;
  }
  const int64_t grown = ResidentKb() - before;
  EXPECT_LE(PendingAsyncTasks(), kMaxPendingAsyncTasks);
  EXPECT_GE(firstRefused, kMaxPendingAsyncTasks) << "refused only past the bound";
  EXPECT_LE(taken, kMaxPendingAsyncTasks);
  // Only tasks on threads of their own, which answer nobody, end meanwhile.
  EXPECT_GE(refused, 100000 - kMaxPendingAsyncTasks - 10000);
  EXPECT_LT(grown, 64 * 1024) << "KB for " << PendingAsyncTasks() << " tasks";
  Drain();
  ASSERT_EQ(cb->answers.size(), size_t(taken));
  for (int i = 0; i < taken; ++i) ASSERT_EQ(cb->answers[i], I(i)) << "answer " << i;
  EXPECT_EQ(PendingAsyncTasks(), 0);
  EXPECT_TRUE(AsyncCallC(host_.get(), Cb(cb), S(u"get_command"), {}, {}, {}, {}));
  Drain();
  EXPECT_EQ(cb->answers.size(), size_t(taken) + 1);
}

}  // namespace
}  // namespace Kestrane::UI::Testing
