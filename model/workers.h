// A small crew of threads that run one piece of work together, for the
// steps of an analysis that split into independent parts: every member
// runs the same function with its own number, and the call returns when
// all have finished. The threads are the process's kept ones
// (thread_pool.h), lent for each piece of work.
#pragma once

#include <cstddef>
#include <functional>

namespace pastiche {

class TWorkers {
public:
  // threads members (at least 1), the calling thread the first of them.
  explicit TWorkers(int threads) : Members(threads > 1 ? threads : 1) {}

  int Count() const { return Members; }

  // Runs work(k) for every k from 0 to Count() - 1, k = 0 on the calling
  // thread, and waits for all; then rethrows the first exception any of
  // them threw. Members for whom the system has no thread run on the
  // calling thread after its own, so that every member's part is done
  // whatever the system gives: the parts must not wait for each other.
  void Run(const std::function<void(int member)>& work);

  // Splits [0, size) into Count() contiguous parts of nearly equal size, in
  // the order of the members, and runs work(member, begin, end) on each
  // that is not empty.
  void ForRanges(size_t size, const std::function<void(int member, size_t begin, size_t end)>& work);

private:
  int Members;
};

}  // namespace pastiche
