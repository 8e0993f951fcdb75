// Threads kept for the whole process, so that an analysis need not start
// threads of its own: starting one costs more than counting a small file.
// A thread whose work is done waits for the next piece, a little while
// awake and then asleep, and is handed out again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace pastiche {

// A piece of work on a kept thread, used like a std::thread: it must be
// joined (the destructor joins it if nobody did). The work must not throw;
// one that does ends the program, as on a std::thread.
class TPooledThread {
public:
  TPooledThread() = default;
  // Hands work to an idle kept thread, or to a new one when none is idle;
  // throws std::system_error when the system has no thread to give.
  explicit TPooledThread(std::function<void()> work);
  ~TPooledThread() { join(); }
  TPooledThread(TPooledThread&& other) noexcept;
  TPooledThread& operator=(TPooledThread&& other) noexcept;
  TPooledThread(const TPooledThread&) = delete;
  TPooledThread& operator=(const TPooledThread&) = delete;

  bool joinable() const { return Slot != nullptr; }
  // Waits until the work has returned; then the thread is free for other
  // work. Nothing happens when there is none.
  void join();

  struct TSlot;

private:
  TSlot* Slot = nullptr;
};

// How many kept threads wait for work now. At most MaxIdleThreads stay;
// a thread freed beyond them ends.
size_t IdleThreads();
constexpr size_t MaxIdleThreads = 64;

// How long a thread waits awake for another before it sleeps. The steps of
// an analysis on several threads hand over to each other within
// microseconds, and waking a sleeping thread costs tens of them; between
// analyses the threads sleep.
constexpr auto AwakeWait = std::chrono::microseconds(50);

// Waits awake, for AwakeWait at most, until ready() holds; returns whether
// it does. The caller then sleeps as usual (on a condition variable) when
// it must. While it waits the thread gives way to any other that is ready
// to run, so that on a machine with few cores it takes little from the
// ones at work.
bool AwaitAwake(const std::function<bool()>& ready);

}  // namespace pastiche
