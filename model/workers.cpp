#include "model/workers.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "model/thread_pool.h"

namespace pastiche {

void TWorkers::Run(const std::function<void(int member)>& work) {
  std::mutex failureMutex;
  std::exception_ptr failure;
  const auto runMember = [&](int member) {
    try {
      work(member);
    } catch (...) {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<TPooledThread> helpers;
  helpers.reserve(static_cast<size_t>(Members - 1));
  int lent = 1;
  for (; lent < Members; ++lent) {
    try {
      helpers.emplace_back([&runMember, lent] { runMember(lent); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  runMember(0);
  for (int member = lent; member < Members; ++member) runMember(member);
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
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
