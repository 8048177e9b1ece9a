#include "platform/message_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Kestrane::Platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A synchronous send waiting for its target. `done` and `ran` are guarded by
// the sender's queue lock, since the sender waits on its own queue.
struct SentItem {
  std::function<void()> task;
  QueueRef sender;
  bool done = false;
  bool ran = false;
};

std::atomic<uint64_t> g_nextTimerId{1};

}  // namespace

class MessageQueue {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  bool woken = false;
  std::deque<Message> posted;  // tasks and the quit message, in order
  std::deque<std::shared_ptr<SentItem>> sent;
  // Timers by due time, then by id so that equal due times keep their order.
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> timers;

  // Called when the owning thread ends: later posts and sends fail, and
  // senders still waiting are released with false.
  void End();
};

namespace {

void Complete(const std::shared_ptr<SentItem>& item, bool ran) {
  std::lock_guard lock(item->sender->mutex);
  item->done = true;
  item->ran = ran;
  item->sender->cv.notify_all();
}

// Runs a sent task and releases its sender even when the task throws.
void Serve(const std::shared_ptr<SentItem>& item) {
  struct Releaser {
    const std::shared_ptr<SentItem>& item;
    ~Releaser() { Complete(item, true); }
  } releaser{item};
  std::function<void()> task = std::move(item->task);
  if (task) task();
}

// Takes one sent message of `q` when there is one; the lock is held on entry
// and on return, released while the task runs.
bool ServeOneSent(MessageQueue& q, std::unique_lock<std::mutex>& lock) {
  if (q.sent.empty()) return false;
  std::shared_ptr<SentItem> item = std::move(q.sent.front());
  q.sent.pop_front();
  lock.unlock();
  Serve(item);
  lock.lock();
  return true;
}

// Takes the next posted message, else the earliest due timer. Lock held.
bool TakeMessage(MessageQueue& q, Message* msg) {
  if (!q.posted.empty()) {
    *msg = std::move(q.posted.front());
    q.posted.pop_front();
    return true;
  }
  if (!q.timers.empty() && q.timers.begin()->first.first <= SteadyClock::now()) {
    auto it = q.timers.begin();
    msg->kind = Message::Kind::Timer;
    msg->task = std::move(it->second);
    msg->exitCode = 0;
    q.timers.erase(it);
    return true;
  }
  return false;
}

struct QueueHolder {
  QueueRef queue;
  ~QueueHolder();
};

// Trivially destructible, so it can still be read after the holder of this
// thread was destroyed during thread exit.
thread_local bool t_holderGone = false;
thread_local QueueHolder t_holder;

QueueHolder::~QueueHolder() {
  t_holderGone = true;
  if (queue) queue->End();
}

}  // namespace

void MessageQueue::End() {
  std::deque<Message> droppedPosts;
  std::deque<std::shared_ptr<SentItem>> droppedSends;
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> droppedTimers;
  {
    std::lock_guard lock(mutex);
    ended = true;
    droppedPosts.swap(posted);
    droppedSends.swap(sent);
    droppedTimers.swap(timers);
  }
  // Tasks are destroyed outside the lock: their captures may hold queues,
  // including this one.
  for (auto& item : droppedSends) Complete(item, false);
}

QueueRef MessageLoop::CurrentQueue() {
  if (t_holderGone) {
    // A destructor of another thread-local object running after ours: answer a
    // queue that is already ended, so posts to it fail instead of vanishing.
    auto q = std::make_shared<MessageQueue>();
    q->ended = true;
    return q;
  }
  if (!t_holder.queue) t_holder.queue = std::make_shared<MessageQueue>();
  return t_holder.queue;
}

bool MessageLoop::Post(const QueueRef& to, std::function<void()> task) {
  if (!to) return false;
  std::lock_guard lock(to->mutex);
  if (to->ended) return false;
  Message msg;
  msg.kind = Message::Kind::Task;
  msg.task = std::move(task);
  to->posted.push_back(std::move(msg));
  to->cv.notify_all();
  return true;
}

bool MessageLoop::Send(const QueueRef& to, std::function<void()> task) {
  if (!to) return false;
  QueueRef self = CurrentQueue();
  if (to == self) {
    if (task) task();
    return true;
  }
  auto item = std::make_shared<SentItem>();
  item->task = std::move(task);
  item->sender = self;
  {
    std::lock_guard lock(to->mutex);
    if (to->ended) return false;
    to->sent.push_back(item);
    to->cv.notify_all();
  }
  std::unique_lock lock(self->mutex);
  while (!item->done) {
    if (ServeOneSent(*self, lock)) continue;
    self->cv.wait(lock, [&] { return item->done || !self->sent.empty(); });
  }
  return item->ran;
}

bool MessageLoop::SendNotify(const QueueRef& to, std::function<void()> task) {
  if (!to) return false;
  auto item = std::make_shared<SentItem>();
  item->task = std::move(task);
  // Nobody waits for it: the completion goes to a queue of its own.
  item->sender = std::make_shared<MessageQueue>();
  std::lock_guard lock(to->mutex);
  if (to->ended) return false;
  to->sent.push_back(std::move(item));
  to->cv.notify_all();
  return true;
}

void MessageLoop::PostQuit(int exitCode) {
  QueueRef self = CurrentQueue();
  std::lock_guard lock(self->mutex);
  Message msg;
  msg.kind = Message::Kind::Quit;
  msg.exitCode = exitCode;
  self->posted.push_back(std::move(msg));
  self->cv.notify_all();
}

uint64_t MessageLoop::SetTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  QueueRef self = CurrentQueue();
  uint64_t id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
  auto due = SteadyClock::now() + std::max(delay, std::chrono::milliseconds(0));
  std::lock_guard lock(self->mutex);
  self->timers.emplace(std::make_pair(due, id), std::move(fn));
  self->cv.notify_all();
  return id;
}

void MessageLoop::KillTimer(uint64_t id) {
  QueueRef self = CurrentQueue();
  std::function<void()> dropped;
  std::lock_guard lock(self->mutex);
  for (auto it = self->timers.begin(); it != self->timers.end(); ++it) {
    if (it->first.second == id) {
      dropped = std::move(it->second);
      self->timers.erase(it);
      break;
    }
  }
}

bool MessageLoop::GetMessage(Message* msg) {
  QueueRef self = CurrentQueue();
  std::unique_lock lock(self->mutex);
  for (;;) {
    while (ServeOneSent(*self, lock)) {
    }
    if (TakeMessage(*self, msg)) return msg->kind != Message::Kind::Quit;
    auto ready = [&] {
      return !self->sent.empty() || !self->posted.empty() ||
             (!self->timers.empty() && self->timers.begin()->first.first <= SteadyClock::now());
    };
    if (self->timers.empty()) {
      self->cv.wait(lock, ready);
    } else {
      self->cv.wait_until(lock, self->timers.begin()->first.first, ready);
    }
  }
}

bool MessageLoop::PeekMessage(Message* msg) {
  QueueRef self = CurrentQueue();
  std::unique_lock lock(self->mutex);
  while (ServeOneSent(*self, lock)) {
  }
  return TakeMessage(*self, msg);
}

void MessageLoop::Dispatch(Message& msg) {
  if (msg.kind == Message::Kind::Quit) return;
  if (msg.task) msg.task();
}

bool MessageLoop::ServeSentUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds poll) {
  QueueRef self = CurrentQueue();
  const auto deadline = SteadyClock::now() + std::max(timeout, std::chrono::milliseconds(0));
  if (poll <= std::chrono::milliseconds(0)) poll = std::chrono::milliseconds(1);
  for (;;) {
    {
      // Cleared before asking `done`, so a Wake that follows the answer is
      // never lost.
      std::lock_guard lock(self->mutex);
      self->woken = false;
    }
    if (done()) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(self->mutex);
    if (ServeOneSent(*self, lock)) continue;
    auto until = std::min(deadline, now + poll);
    self->cv.wait_until(lock, until, [&] { return self->woken || !self->sent.empty(); });
  }
}

void MessageLoop::Wake(const QueueRef& queue) {
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  queue->woken = true;
  queue->cv.notify_all();
}

int MessageLoop::Run() {
  Message msg;
  while (GetMessage(&msg)) Dispatch(msg);
  return msg.exitCode;
}

}  // namespace Kestrane::Platform
