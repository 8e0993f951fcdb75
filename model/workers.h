// A small crew of threads that run one piece of work together, for the
// steps of an analysis that split into independent parts: every member
// runs the same function with its own number, and the call returns when
// all have finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pastiche {

class TWorkers {
public:
  // Up to threads members, the calling thread the first of them. When the
  // system refuses a thread, the crew is smaller; with 1 the work runs on
  // the calling thread alone.
  explicit TWorkers(int threads);
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  int Count() const { return static_cast<int>(Helpers.size()) + 1; }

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

  std::vector<std::thread> Helpers;
  std::mutex Mutex;
  std::condition_variable Start;
  std::condition_variable Done;
  const std::function<void(int)>* Work = nullptr;
  size_t Round = 0;
  int Busy = 0;
  bool Stopping = false;
  std::exception_ptr Failure;
};

}  // namespace pastiche
