// A message loop of our own with one queue per pumping thread: posted tasks,
// synchronous sends that serve messages sent to the waiting thread (so two
// threads sending to each other never deadlock), one-shot timers and quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Kestrane::Platform {

class MessageQueue;
// Identifies a thread's queue; stays valid after the thread ended (posting to
// it then fails).
using QueueRef = std::shared_ptr<MessageQueue>;

struct Message {
  enum class Kind { Task, Timer, Quit };
  Kind kind = Kind::Task;
  std::function<void()> task;
  int exitCode = 0;
};

class MessageLoop {
 public:
  // The calling thread's queue, made on first use.
  static QueueRef CurrentQueue();

  // PostMessage: queued for the thread; false when that thread has ended.
  static bool Post(const QueueRef& to, std::function<void()> task);
  // SendMessage: runs the task on the thread of `to` and waits for it. While
  // waiting, messages sent to the calling thread are served. A send to the
  // calling thread runs at once. False when the target ended before running it.
  static bool Send(const QueueRef& to, std::function<void()> task);
  // SendNotifyMessage: queued as a sent message (served even by a thread that
  // waits in Send or ServeSentUntil) without waiting for it. False when that
  // thread has ended.
  static bool SendNotify(const QueueRef& to, std::function<void()> task);

  // PostQuitMessage for the calling thread.
  static void PostQuit(int exitCode);

  // One-shot timer on the calling thread, delivered as a Timer message by its
  // GetMessage/PeekMessage after the delay. Answers an id for KillTimer.
  static uint64_t SetTimer(std::chrono::milliseconds delay, std::function<void()> fn);
  static void KillTimer(uint64_t id);

  // GetMessage: serves sent messages while it waits; answers false with the
  // quit message.
  static bool GetMessage(Message* msg);
  // PeekMessage with removal: false when nothing is pending.
  static bool PeekMessage(Message* msg);
  static void Dispatch(Message& msg);

  // Serves only messages sent to the calling thread until `done` answers true
  // or the time is up; `done` is asked again whenever the thread is woken
  // (Wake) and at least every `poll`. Answers done().
  static bool ServeSentUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // Wakes a thread waiting in GetMessage or ServeSentUntil.
  static void Wake(const QueueRef& queue);

  // Runs GetMessage/Dispatch until quit; answers the exit code.
  static int Run();
};

}  // namespace Kestrane::Platform
