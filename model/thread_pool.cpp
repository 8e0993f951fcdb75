// The kept threads: each has a slot through which it takes its work and
// tells that the work is done, and the idle ones wait in one list.
#include "model/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pastiche {

namespace {

enum class TState { Idle, Given, Finished, Ending };

}  // namespace

bool AwaitAwake(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + AwakeWait;
  do {
    for (int k = 0; k < 64; ++k) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

struct TPooledThread::TSlot {
  std::atomic<TState> State{TState::Idle};
  std::function<void()> Work;
  std::mutex Mutex;
  std::condition_variable Changed;

  void Set(TState state) {
    std::lock_guard lock(Mutex);
    State.store(state, std::memory_order_release);
    Changed.notify_all();
  }

  // Waits until accept(State) holds, and returns that state.
  template <class TAccept>
  TState WaitFor(TAccept accept) {
    const auto ready = [&] { return accept(State.load(std::memory_order_acquire)); };
    if (!AwaitAwake(ready)) {
      std::unique_lock lock(Mutex);
      Changed.wait(lock, ready);
    }
    return State.load(std::memory_order_acquire);
  }
};

namespace {

using TSlot = TPooledThread::TSlot;

struct TPool {
  TPool() { Idle.reserve(MaxIdleThreads); }
  std::mutex Mutex;
  std::vector<TSlot*> Idle;  // the last freed on top: it is the likeliest awake
};

// Never destroyed: the kept threads wait on their slots until the process
// ends, and nothing may pull the list from under them at exit.
TPool& Pool() {
  static TPool* const pool = new TPool;
  return *pool;
}

void Serve(TSlot* slot) {
  for (;;) {
    const TState state = slot->WaitFor([](TState s) { return s == TState::Given || s == TState::Ending; });
    if (state == TState::Ending) break;
    slot->Work();
    slot->Work = nullptr;  // what the work holds goes before it is joined
    slot->Set(TState::Finished);
  }
  // The one who ended the thread may still hold the lock it told it by.
  { std::lock_guard lock(slot->Mutex); }
  delete slot;
}

}  // namespace

TPooledThread::TPooledThread(std::function<void()> work) {
  TPool& pool = Pool();
  TSlot* slot = nullptr;
  {
    std::lock_guard lock(pool.Mutex);
    if (!pool.Idle.empty()) {
      slot = pool.Idle.back();
      pool.Idle.pop_back();
    }
  }
  if (slot == nullptr) {
    auto fresh = std::make_unique<TSlot>();
    std::thread(Serve, fresh.get()).detach();
    slot = fresh.release();
  }
  slot->Work = std::move(work);
  slot->Set(TState::Given);
  Slot = slot;
}

TPooledThread::TPooledThread(TPooledThread&& other) noexcept : Slot(std::exchange(other.Slot, nullptr)) {}

TPooledThread& TPooledThread::operator=(TPooledThread&& other) noexcept {
  if (this != &other) {
    join();
    Slot = std::exchange(other.Slot, nullptr);
  }
  return *this;
}

void TPooledThread::join() {
  if (Slot == nullptr) return;
  TSlot* slot = std::exchange(Slot, nullptr);
  slot->WaitFor([](TState s) { return s == TState::Finished; });
  TPool& pool = Pool();
  {
    std::lock_guard lock(pool.Mutex);
    if (pool.Idle.size() < MaxIdleThreads) {
      // Its thread waits for Given or Ending, so this needs no waking.
      slot->State.store(TState::Idle, std::memory_order_relaxed);
      pool.Idle.push_back(slot);
      return;
    }
  }
  slot->Set(TState::Ending);
}

size_t IdleThreads() {
  TPool& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  return pool.Idle.size();
}

}  // namespace pastiche
