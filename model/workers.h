// A small crew of threads that run one piece of work together, for the
// steps of an analysis that split into independent parts: every member
// runs the same function with its own number, and the call returns when
// all have finished. The crew's threads are the process's kept ones
// (thread_pool.h), lent to it for its life, each member always on the same
// one, so that a member finds its part of the data in its core's cache from
// one step to the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "model/thread_pool.h"

namespace pastiche {

class TWorkers {
public:
  // Up to threads members, the calling thread the first of them. With
  // lendThreads the others run on threads lent from the pool, and when the
  // system refuses one, the crew is smaller; with 1 the work runs on the
  // calling thread alone. Without lendThreads every member takes its turn
  // on the calling thread, in order: the same parts and the same results
  // without the hand-overs, which cost more than the work where it is
  // small.
  explicit TWorkers(int threads, bool lendThreads = true);
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  int Count() const { return Members; }

  // Runs work(k) for every k from 0 to Count() - 1, k = 0 on the calling
  // thread, and waits for all; then rethrows the first exception any of
  // them threw. Not reentrant.
  void Run(const std::function<void(int member)>& work);

  // Splits [0, size) into Count() contiguous parts of nearly equal size, in
  // the order of the members, and runs work(member, begin, end) on each
  // that is not empty.
  void ForRanges(size_t size, const std::function<void(int member, size_t begin, size_t end)>& work);

private:
  void Serve(int member);
  void Keep(std::exception_ptr failure);

  // Round and Busy change under Mutex, and are read without it while a
  // thread waits awake. A member that sees a new Round reads Work and
  // Stopping without the lock, and the caller that sees Busy reach 0 reads
  // Failure so: each was written before that change and stays as it is
  // until the next round, so that a round passes no lock while the crew is
  // awake.
  int Members = 1;
  std::vector<TPooledThread> Helpers;
  std::mutex Mutex;
  std::condition_variable Start;
  std::condition_variable Done;
  const std::function<void(int)>* Work = nullptr;
  std::atomic<size_t> Round{0};
  std::atomic<int> Busy{0};
  bool Stopping = false;
  std::exception_ptr Failure;
};

}  // namespace pastiche
