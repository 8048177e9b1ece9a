// asyncallc and asyncalld: a method run on a worker thread, its answer
// handed to the page's callback on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>

#include "bridge/bs_dialog.h"
#include "bridge/script_value.h"

namespace Kestrane::Model {

// A unit of work handed to a thread: run once, then disposed of by the
// thread that ran it.
class IThreadParameter {
 public:
  virtual ~IThreadParameter() = default;
  virtual void Run() = 0;
  virtual void Dispose() { delete this; }
};

}  // namespace Kestrane::Model

namespace Kestrane::UI {

class ExternalAsyncThread final : public Model::IThreadParameter {
 public:
  // The callback is held only when `callback` is an object reference.
  ExternalAsyncThread(bool queued, IBSDialog* host, const ScriptValue& callback,
                      const ScriptValue& method, const ScriptValue& a1, const ScriptValue& a2,
                      const ScriptValue& a3, const ScriptValue& a4);
  ~ExternalAsyncThread() override;
  void Run() override;
  bool queued() const { return queued_; }

 private:
  bool queued_;
  IBSDialog* host_;
  ScriptObjectRef callback_;
  ScriptValue values_[5];
};

// Tasks that may wait or run at one time. A page that makes more (a flood of
// asyncallc) has the ones beyond refused, so that memory and threads stay
// bounded; a real page never has more than a few hundred under way.
constexpr int32_t kMaxPendingAsyncTasks = 10000;

// Queues the call for the one worker that serves asyncallc (first in, first
// out); the worker exists only while tasks wait. False when the task was
// refused (too many pending, or no thread): it never runs and its callback
// is never called.
bool AsyncCallC(IBSDialog* host, const ScriptValue& callback, const ScriptValue& method,
                const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                const ScriptValue& a4);
// Runs the call at once on a thread of its own; false when refused as above.
bool AsyncCallD(IBSDialog* host, const ScriptValue& callback, const ScriptValue& method,
                const ScriptValue& a1, const ScriptValue& a2, const ScriptValue& a3,
                const ScriptValue& a4);

// Tasks made and not yet disposed of.
int32_t PendingAsyncTasks();
// Called (from the thread that disposed of it) whenever a task is gone, so
// a host waiting for all of them can wake.
void SetAsyncTaskDoneListener(std::function<void()> listener);

}  // namespace Kestrane::UI
