#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kestrane::Platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kLongWait = 60s;

// Runs `fn` on a fresh thread (so it starts with an empty queue of its own)
// and waits for it.
template <typename F>
void OnFreshThread(F fn) {
  std::thread t(fn);
  t.join();
}

// A thread that pumps its own queue until quit; hands out its queue.
class PumpingThread {
 public:
  PumpingThread() {
    std::promise<QueueRef> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] {
      ready.set_value(MessageLoop::CurrentQueue());
      exitCode_ = MessageLoop::Run();
    });
    queue_ = f.get();
  }
  ~PumpingThread() { Stop(0); }
  const QueueRef& queue() const { return queue_; }
  std::thread::id id() const { return thread_.get_id(); }
  int Stop(int code) {
    if (thread_.joinable()) {
      MessageLoop::Post(queue_, [code] { MessageLoop::PostQuit(code); });
      thread_.join();
    }
    return exitCode_;
  }

 private:
  std::thread thread_;
  QueueRef queue_;
  int exitCode_ = -1;
};

class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(s));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST(MessageLoopTest, PostedTasksRunInOrderAndQuitComesAfterThoseBeforeIt) {
  OnFreshThread([] {
    std::vector<int> seen;
    auto self = MessageLoop::CurrentQueue();
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(MessageLoop::Post(self, [&seen, i] { seen.push_back(i); }));
    }
    MessageLoop::PostQuit(7);
    ASSERT_TRUE(MessageLoop::Post(self, [&seen] { seen.push_back(4); }));

    EXPECT_EQ(MessageLoop::Run(), 7);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    // What was posted after the quit is still there for the next loop.
    Message msg;
    ASSERT_TRUE(MessageLoop::PeekMessage(&msg));
    EXPECT_EQ(msg.kind, Message::Kind::Task);
    MessageLoop::Dispatch(msg);
    EXPECT_EQ(seen.back(), 4);
    EXPECT_FALSE(MessageLoop::PeekMessage(&msg));
  });
}

TEST(MessageLoopTest, PeekMessageAnswersTheQuitMessageAsAMessage) {
  OnFreshThread([] {
    Message msg;
    EXPECT_FALSE(MessageLoop::PeekMessage(&msg));
    MessageLoop::PostQuit(3);
    ASSERT_TRUE(MessageLoop::PeekMessage(&msg));
    EXPECT_EQ(msg.kind, Message::Kind::Quit);
    EXPECT_EQ(msg.exitCode, 3);
    EXPECT_FALSE(MessageLoop::PeekMessage(&msg));
  });
}

TEST(MessageLoopTest, SendToOwnThreadRunsAtOnce) {
  OnFreshThread([] {
    bool ran = false;
    EXPECT_TRUE(MessageLoop::Send(MessageLoop::CurrentQueue(), [&] { ran = true; }));
    EXPECT_TRUE(ran);
  });
}

TEST(MessageLoopTest, WorkerPumpsItsQueueAndSendRunsOnTheWorker) {
  PumpingThread worker;
  std::atomic<int> posted{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(MessageLoop::Post(worker.queue(), [&] { posted.fetch_add(1); }));
  }
  std::thread::id ranOn;
  ASSERT_TRUE(MessageLoop::Send(worker.queue(), [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, worker.id());
  EXPECT_EQ(worker.Stop(5), 5);
  EXPECT_EQ(posted.load(), 10);
}

// X posts P to W and then sends S to W while W is busy. Once W pumps again,
// S (sent) is served before P (posted), and GetMessage hands out only P.
TEST(MessageLoopTest, SentMessagesAreServedBeforePostedOnesAndNotReturned) {
  Recorder rec;
  std::promise<QueueRef> wQueue, xQueue;
  std::promise<void> release;
  std::thread w([&] {
    wQueue.set_value(MessageLoop::CurrentQueue());
    release.get_future().wait();  // busy, not pumping
    Message msg;
    ASSERT_TRUE(MessageLoop::GetMessage(&msg));
    EXPECT_EQ(msg.kind, Message::Kind::Task);
    rec.Add("got");
    MessageLoop::Dispatch(msg);
    EXPECT_FALSE(MessageLoop::PeekMessage(&msg));
  });
  QueueRef wq = wQueue.get_future().get();
  std::thread x([&] {
    xQueue.set_value(MessageLoop::CurrentQueue());
    ASSERT_TRUE(MessageLoop::Post(wq, [&] { rec.Add("posted"); }));
    EXPECT_TRUE(MessageLoop::Send(wq, [&] { rec.Add("sent"); }));
  });
  // X serves this probe only once it waits in its send, so then S is queued.
  QueueRef xq = xQueue.get_future().get();
  ASSERT_TRUE(MessageLoop::Send(xq, [&] { rec.Add("probe"); }));
  release.set_value();
  x.join();
  w.join();
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"probe", "sent", "got", "posted"}));
}

TEST(MessageLoopTest, TwoThreadsSendingToEachOtherAtOnceDoNotDeadlock) {
  constexpr int kRounds = 200;
  std::promise<QueueRef> aq, bq;
  auto aFuture = aq.get_future().share();
  auto bFuture = bq.get_future().share();
  std::barrier sync(2);
  std::atomic<int> ranOnA{0}, ranOnB{0};
  std::atomic<int> failures{0};

  // `sentThere` counts this thread's sends run by the other; `ranHere` the
  // other's sends run by this one.
  auto body = [&](std::promise<QueueRef>& mine, std::shared_future<QueueRef> other,
                  std::atomic<int>& sentThere, std::atomic<int>& ranHere) {
    mine.set_value(MessageLoop::CurrentQueue());
    QueueRef target = other.get();
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (!MessageLoop::Send(target, [&sentThere] { sentThere.fetch_add(1); })) {
        failures.fetch_add(1);
      }
      // Our send may have ended before we served the other's: serve it now,
      // as a thread that goes on pumping would.
      if (!MessageLoop::ServeSentUntil([&] { return ranHere.load() > i; }, kLongWait)) {
        failures.fetch_add(1);
      }
    }
  };
  std::thread a(body, std::ref(aq), bFuture, std::ref(ranOnB), std::ref(ranOnA));
  std::thread b(body, std::ref(bq), aFuture, std::ref(ranOnA), std::ref(ranOnB));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ranOnA.load(), kRounds);
  EXPECT_EQ(ranOnB.load(), kRounds);
}

TEST(MessageLoopTest, NestedSendsComeBackToTheWaitingThread) {
  PumpingThread b;
  OnFreshThread([&] {
    Recorder rec;
    QueueRef a = MessageLoop::CurrentQueue();
    auto aId = std::this_thread::get_id();
    bool nestedOnA = false;
    ASSERT_TRUE(MessageLoop::Send(b.queue(), [&] {
      rec.Add("b:start");
      // A waits in its send to B, so it serves this one meanwhile.
      EXPECT_TRUE(MessageLoop::Send(a, [&] {
        nestedOnA = std::this_thread::get_id() == aId;
        rec.Add("a:nested");
        // And a third level back to B, which waits in its send to A.
        EXPECT_TRUE(MessageLoop::Send(b.queue(), [&] { rec.Add("b:innermost"); }));
      }));
      rec.Add("b:end");
    }));
    EXPECT_TRUE(nestedOnA);
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{"b:start", "a:nested", "b:innermost", "b:end"}));
  });
}

TEST(MessageLoopTest, ThreadThatEndedRefusesPostsAndSends) {
  std::promise<QueueRef> ready;
  std::promise<void> finish;
  std::thread t([&] {
    ready.set_value(MessageLoop::CurrentQueue());
    finish.get_future().wait();  // never pumps
  });
  QueueRef q = ready.get_future().get();

  // A send already waiting when the thread ends is released with false.
  std::atomic<bool> ran{false};
  auto waiting =
      std::async(std::launch::async, [&] { return MessageLoop::Send(q, [&] { ran = true; }); });
  ASSERT_TRUE(MessageLoop::Post(q, [&] { ran = true; }));
  finish.set_value();
  t.join();
  ASSERT_EQ(waiting.wait_for(kLongWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  EXPECT_FALSE(MessageLoop::Post(q, [&] { ran = true; }));
  EXPECT_FALSE(MessageLoop::Send(q, [&] { ran = true; }));
  EXPECT_FALSE(ran.load());
}

TEST(MessageLoopTest, TasksDroppedWithAnEndedQueueMayHoldThatQueue) {
  // A task that keeps its own queue alive must not keep it forever.
  std::weak_ptr<MessageQueue> weak;
  OnFreshThread([&] {
    QueueRef self = MessageLoop::CurrentQueue();
    weak = self;
    MessageLoop::Post(self, [self] {});
    MessageLoop::SetTimer(1h, [self] {});
  });
  EXPECT_TRUE(weak.expired());
}

TEST(MessageLoopTest, TimersFireInDueOrderAfterPostedMessagesAndKillTimerCancels) {
  OnFreshThread([] {
    std::vector<std::string> seen;
    std::vector<Message::Kind> kinds;
    MessageLoop::SetTimer(150ms, [&] {
      seen.push_back("t150");
      MessageLoop::PostQuit(0);
    });
    MessageLoop::SetTimer(50ms, [&] { seen.push_back("t50"); });
    uint64_t killed = MessageLoop::SetTimer(100ms, [&] { seen.push_back("t100"); });
    MessageLoop::SetTimer(0ms, [&] { seen.push_back("t0"); });
    MessageLoop::KillTimer(killed);
    MessageLoop::Post(MessageLoop::CurrentQueue(), [&] { seen.push_back("posted"); });

    // The loop has nothing else to do: only its timer-armed waits can end it.
    Message msg;
    while (MessageLoop::GetMessage(&msg)) {
      kinds.push_back(msg.kind);
      MessageLoop::Dispatch(msg);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"posted", "t0", "t50", "t150"}));
    EXPECT_EQ(kinds, (std::vector<Message::Kind>{Message::Kind::Task, Message::Kind::Timer,
                                                 Message::Kind::Timer, Message::Kind::Timer}));
  });
}

TEST(MessageLoopTest, TimerIsNotDeliveredBeforeItIsDue) {
  OnFreshThread([] {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point fired;
    MessageLoop::SetTimer(80ms, [&] {
      fired = std::chrono::steady_clock::now();
      MessageLoop::PostQuit(0);
    });
    Message msg;
    EXPECT_FALSE(MessageLoop::PeekMessage(&msg));
    MessageLoop::Run();
    EXPECT_GE(fired - start, 80ms);
  });
}

TEST(MessageLoopTest, ServeSentUntilServesSentOnlyAndEndsOnWakeOrTimeout) {
  std::promise<QueueRef> ready;
  std::atomic<bool> flag{false};
  std::atomic<bool> posted{false}, sent{false};
  std::promise<void> proceed;
  bool result = false;
  bool postedStillQueued = false;
  std::thread w([&] {
    ready.set_value(MessageLoop::CurrentQueue());
    proceed.get_future().wait();
    // The poll interval is as long as the timeout: only Wake can end it early.
    result = MessageLoop::ServeSentUntil([&] { return flag.load(); }, kLongWait, kLongWait);
    Message msg;
    postedStillQueued = MessageLoop::PeekMessage(&msg) && msg.kind == Message::Kind::Task;
    if (postedStillQueued) MessageLoop::Dispatch(msg);
  });
  QueueRef q = ready.get_future().get();
  ASSERT_TRUE(MessageLoop::Post(q, [&] { posted = true; }));
  proceed.set_value();
  ASSERT_TRUE(MessageLoop::Send(q, [&] { sent = true; }));
  EXPECT_FALSE(posted.load());
  flag = true;
  MessageLoop::Wake(q);
  w.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(postedStillQueued);
  EXPECT_TRUE(posted.load());

  OnFreshThread([] {
    // Nothing wakes this thread and the time limit is far: only the poll can
    // ask `done` a third time. No count within a window of wall-clock time, so
    // a thread the machine pauses still passes.
    int asked = 0;
    EXPECT_TRUE(MessageLoop::ServeSentUntil([&] { return ++asked == 3; }, kLongWait, 5ms));
    EXPECT_EQ(asked, 3);
    // And the time limit ends the wait when `done` never holds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MessageLoop::ServeSentUntil([] { return false; }, 30ms, 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  });
}

TEST(MessageLoopTest, FloodOfPostsFromSeveralThreadsKeepsEachSendersOrder) {
  constexpr int kPerSender = 5000;
  constexpr int kSenders = 3;
  PumpingThread worker;
  std::vector<std::vector<int>> seen(kSenders);  // touched only on the worker
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        ASSERT_TRUE(MessageLoop::Post(worker.queue(), [&seen, s, i] { seen[s].push_back(i); }));
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(worker.Stop(0), 0);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), static_cast<size_t>(kPerSender));
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(seen[s][i], i) << "sender " << s;
  }
}

}  // namespace
}  // namespace Kestrane::Platform
