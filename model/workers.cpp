#include "model/workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace pastiche {

TWorkers::TWorkers(int threads, bool lendThreads) {
  if (!lendThreads) {
    Members = std::max(threads, 1);
    return;
  }
  Helpers.reserve(static_cast<size_t>(std::max(threads - 1, 0)));
  for (int k = 1; k < threads; ++k) {
    try {
      Helpers.emplace_back([this, k] { Serve(k); });
    } catch (const std::system_error&) {
      break;  // a smaller crew does the same work
    }
  }
  Members = static_cast<int>(Helpers.size()) + 1;
}

TWorkers::~TWorkers() {
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
    ++Round;  // wakes those that wait awake
  }
  Start.notify_all();
  for (auto& helper : Helpers) helper.join();
}

void TWorkers::Keep(std::exception_ptr failure) {
  std::lock_guard lock(Mutex);
  if (!Failure) Failure = std::move(failure);
}

void TWorkers::Serve(int member) {
  size_t seen = 0;
  for (;;) {
    if (!AwaitAwake([&] { return Round.load(std::memory_order_acquire) != seen; })) {
      std::unique_lock lock(Mutex);
      Start.wait(lock, [&] { return Round.load(std::memory_order_acquire) != seen; });
    }
    // The round has begun: what Run (or the destructor) wrote before it
    // began is seen here, and stays as it is until this member is done.
    if (Stopping) return;
    seen = Round.load(std::memory_order_acquire);
    const std::function<void(int)>* work = Work;
    try {
      (*work)(member);
    } catch (...) {
      Keep(std::current_exception());
    }
    if (Busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The caller may have found Busy above 0 and be about to sleep: the
      // lock makes the notice come after it sleeps.
      std::lock_guard lock(Mutex);
      Done.notify_one();
    }
  }
}

void TWorkers::Run(const std::function<void(int member)>& work) {
  if (!Helpers.empty()) {
    {
      std::lock_guard lock(Mutex);
      Work = &work;
      Busy = static_cast<int>(Helpers.size());
      ++Round;
    }
    Start.notify_all();
  }
  // Without helpers, every member in turn.
  const int here = Helpers.empty() ? Members : 1;
  for (int member = 0; member < here; ++member) {
    try {
      work(member);
    } catch (...) {
      Keep(std::current_exception());
    }
  }
  if (!AwaitAwake([&] { return Busy.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock lock(Mutex);
    Done.wait(lock, [&] { return Busy.load(std::memory_order_acquire) == 0; });
  }
  // Every member is done, and what they kept is seen here.
  if (std::exception_ptr failure = std::exchange(Failure, nullptr)) std::rethrow_exception(failure);
}

void TWorkers::ForRanges(size_t size, const std::function<void(int member, size_t begin, size_t end)>& work) {
  const auto parts = static_cast<size_t>(Count());
  Run([&](int member) {
    const auto k = static_cast<size_t>(member);
    const size_t begin = size / parts * k + std::min(k, size % parts);
    const size_t end = begin + size / parts + (k < size % parts ? 1 : 0);
    if (begin < end) work(member, begin, end);
  });
}

}  // namespace pastiche
