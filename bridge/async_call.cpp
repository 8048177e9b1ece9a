/*
 * Page method calls run off the user-interface thread in one of two ways: AsyncCallC pushes tasks
 * onto one shared first-in-first-out queue, served by a single detached worker that is started on
 * demand and ends when the queue is empty; AsyncCallD gives each task a detached thread of its
 * own. Each task counts itself into g_pending when constructed, and TaskGone takes it off after
 * Dispose and wakes the listener. A refused task, whether over the cap or without a thread, has
 * its count undone at once.
 */
#include "bridge/async_call.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/callc_handler.h"
#include "platform/com.h"

namespace Kestrane::UI {

namespace {

// Counts queued and direct tasks together, from construction until after Dispose or refusal.
std::atomic<int32_t> g_pending{0};
std::mutex g_listenerLock;
std::function<void()> g_listener;

// The queue of asyncallc tasks and whether a worker serves it. Taking the
// last task and clearing the worker happen under one lock, so a task pushed
// meanwhile always finds a worker or starts one.
struct AsyncCallQueue {
  std::mutex lock;
  std::deque<Model::IThreadParameter*> tasks;
  bool workerRunning = false;
};

AsyncCallQueue& Queue() {
  static AsyncCallQueue* queue = new AsyncCallQueue();  // outlives detached workers
  return *queue;
}

void TaskGone() {
  // The count drops before the listener runs, so a listener that reads PendingAsyncTasks sees this
  // task gone.
  g_pending.fetch_sub(1);
  // A copy taken under the lock and called outside it, so a listener may call
  // SetAsyncTaskDoneListener without deadlocking.
  std::function<void()> listener;
  {
    std::lock_guard guard(g_listenerLock);
    listener = g_listener;
  }
  if (listener) listener();
}

void RunAndDispose(Model::IThreadParameter* task) {
  // TaskGone comes after Dispose, so a count of zero means every task is already destroyed.
  task->Run();
  task->Dispose();
  TaskGone();
}

void Worker() {
  Platform::ComInitialize();
  AsyncCallQueue& q = Queue();
  for (;;) {
    Model::IThreadParameter* task;
    {
      std::lock_guard guard(q.lock);
      if (q.tasks.empty()) {
        q.workerRunning = false;
        break;
      }
      task = q.tasks.front();
      q.tasks.pop_front();
    }
    // Run outside the lock, so callers can push new tasks while this one runs.
    RunAndDispose(task);
  }
  Platform::ComUninitialize();
}

}  // namespace

ExternalAsyncThread::ExternalAsyncThread(bool queued, IBSDialog* host, const ScriptValue& callback,
                                         const ScriptValue& method, const ScriptValue& a1,
                                         const ScriptValue& a2, const ScriptValue& a3,
                                         const ScriptValue& a4)
    : queued_(queued), host_(host), values_{method, a1, a2, a3, a4} {
  if (callback.isObject()) callback_ = callback.objectValue();
  // Counted here, so every path that refuses a constructed task must subtract it again.
  g_pending.fetch_add(1);
}

ExternalAsyncThread::~ExternalAsyncThread() = default;

void ExternalAsyncThread::Run() {
  ScriptValue answer;
  CallcHandler(&answer, host_, values_[0], values_[1], values_[2], values_[3], values_[4]);
  // Nothing is delivered without an object callback; the values and callback are then released on
  // this thread, before Dispose.
  if (callback_ && host_) host_->DeliverAnswer(callback_, answer);
  for (auto& v : values_) v.Clear();
  callback_.reset();
}

bool AsyncCallC(IBSDialog* host, const ScriptValue& callback, const ScriptValue& method,
                const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                const ScriptValue& a4) {
  // With 10000 tasks pending, the next call is refused before any task is made.
  if (PendingAsyncTasks() >= kMaxPendingAsyncTasks) return false;
  auto* task = new ExternalAsyncThread(true, host, callback, method, a1, a2, a3, a4);
  AsyncCallQueue& q = Queue();
  // Held through the thread start, so the new worker blocks on the lock until workerRunning is set
  // and cannot clear it first.
  std::lock_guard guard(q.lock);
  q.tasks.push_back(task);
  if (q.workerRunning) return true;
  try {
    std::thread(Worker).detach();
    q.workerRunning = true;
  } catch (const std::system_error&) {
    // No thread: the task cannot run; it is dropped as if never made.
    q.tasks.pop_back();
    task->Dispose();
    g_pending.fetch_sub(1);
    return false;
  }
  return true;
}

bool AsyncCallD(IBSDialog* host, const ScriptValue& callback, const ScriptValue& method,
                const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                const ScriptValue& a4) {
  if (PendingAsyncTasks() >= kMaxPendingAsyncTasks) return false;
  auto* task = new ExternalAsyncThread(false, host, callback, method, a1, a2, a3, a4);
  try {
    std::thread([task] { RunAndDispose(task); }).detach();
  } catch (const std::system_error&) {
    task->Dispose();
    g_pending.fetch_sub(1);
    return false;
  }
  return true;
}

int32_t PendingAsyncTasks() { return g_pending.load(); }

void SetAsyncTaskDoneListener(std::function<void()> listener) {
  std::lock_guard guard(g_listenerLock);
  g_listener = std::move(listener);
}

}  // namespace Kestrane::UI
