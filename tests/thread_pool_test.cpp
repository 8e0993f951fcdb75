// The kept threads and the crews lent from them: work is done before a
// join returns, threads come back to be lent again, no more than the limit
// stay, and a crew runs every member once.
#include "model/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/workers.h"

namespace {

using namespace pastiche;
using namespace std::chrono_literals;

// A gate that pieces of work wait at until a given number have come: they
// can only all arrive when they run at the same time. Waits are bounded,
// so that a pool that runs them one by one fails the test instead of
// hanging it.
class TGate {
public:
  explicit TGate(size_t expected) : Expected(expected) {}
  bool ArriveAndWait() {
    std::unique_lock lock(Mutex);
    ++Arrived;
    Changed.notify_all();
    return Changed.wait_for(lock, 20s, [&] { return Arrived >= Expected; });
  }

private:
  const size_t Expected;
  size_t Arrived = 0;
  std::mutex Mutex;
  std::condition_variable Changed;
};

TEST(PooledThread, JoinReturnsOnlyOnceTheWorkHasReturned) {
  // Both before the thread falls asleep and after, and through the
  // destructor and a move assignment as through join.
  for (const auto pause : {0ms, 5ms, 100ms}) {
    SCOPED_TRACE("work of " + std::to_string(pause.count()) + " ms");
    std::atomic<int> done{0};
    const auto work = [&] {
      std::this_thread::sleep_for(pause);
      done.fetch_add(1);
    };
    TPooledThread joined(work);
    EXPECT_TRUE(joined.joinable());
    joined.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_FALSE(joined.joinable());
    joined.join();  // nothing to join: returns at once
    { TPooledThread destroyed(work); }
    EXPECT_EQ(done.load(), 2);
    TPooledThread assigned(work);
    TPooledThread moved(std::move(assigned));
    EXPECT_FALSE(assigned.joinable());
    moved = TPooledThread([] {});  // joins the first before it takes the other
    EXPECT_EQ(done.load(), 3);
    moved.join();
  }
}

TEST(PooledThread, AJoinedThreadIsLentAgain) {
  std::thread::id first, second;
  TPooledThread([&] { first = std::this_thread::get_id(); }).join();
  const size_t idle = IdleThreads();
  EXPECT_GE(idle, 1u);
  // Awake, and asleep past the time a thread waits awake.
  for (const auto pause : {0ms, 50ms}) {
    std::this_thread::sleep_for(pause);
    TPooledThread([&] { second = std::this_thread::get_id(); }).join();
    EXPECT_EQ(second, first);
    EXPECT_NE(second, std::this_thread::get_id());
    EXPECT_EQ(IdleThreads(), idle);
  }
}

TEST(PooledThread, RunsPiecesAtOnceAndKeepsNoMoreThanTheLimit) {
  const size_t pieces = MaxIdleThreads + 5;
  TGate gate(pieces);
  std::atomic<size_t> met{0};
  std::mutex idsMutex;
  std::set<std::thread::id> ids;
  std::vector<TPooledThread> threads;
  for (size_t k = 0; k < pieces; ++k) {
    threads.emplace_back([&] {
      if (gate.ArriveAndWait()) met.fetch_add(1);
      std::lock_guard lock(idsMutex);
      ids.insert(std::this_thread::get_id());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(met.load(), pieces);
  EXPECT_EQ(ids.size(), pieces);
  EXPECT_EQ(IdleThreads(), MaxIdleThreads);
  // The kept ones serve again, at once.
  TGate again(MaxIdleThreads);
  met = 0;
  threads.clear();
  for (size_t k = 0; k < MaxIdleThreads; ++k)
    threads.emplace_back([&] {
      if (again.ArriveAndWait()) met.fetch_add(1);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(met.load(), MaxIdleThreads);
  EXPECT_EQ(IdleThreads(), MaxIdleThreads);
}

TEST(Workers, RunsEveryMemberOnceTheFirstOnTheCallingThread) {
  for (const int threads : {-1, 0, 1, 2, 4, 9}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TWorkers workers(threads);
    const int members = threads > 1 ? threads : 1;
    EXPECT_EQ(workers.Count(), members);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(members));
      std::vector<std::thread::id> where(static_cast<size_t>(members));
      TGate gate(static_cast<size_t>(members));
      std::atomic<int> met{0};
      workers.Run([&](int member) {
        runs[static_cast<size_t>(member)].fetch_add(1);
        where[static_cast<size_t>(member)] = std::this_thread::get_id();
        if (gate.ArriveAndWait()) met.fetch_add(1);
      });
      for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
      EXPECT_EQ(met.load(), members);  // all at once
      EXPECT_EQ(where[0], std::this_thread::get_id());
      EXPECT_EQ(std::set<std::thread::id>(where.begin(), where.end()).size(), static_cast<size_t>(members));
    }
  }
}

// Rounds come both while the crew waits awake and after it has gone to
// sleep; each member runs that round's own work (every round's work and
// results stay, at addresses of their own, so that a member that ran an
// earlier round's work again would leave this round's results unwritten),
// and what the members wrote, with plain stores, is the caller's to read
// once Run returns.
TEST(Workers, RunsEachRoundsOwnWorkAwakeOrAfterASleep) {
  TWorkers workers(4);
  ASSERT_EQ(workers.Count(), 4);
  std::vector<std::unique_ptr<std::vector<int>>> wrote;
  std::vector<std::unique_ptr<std::function<void(int)>>> works;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 1) std::this_thread::sleep_for(AwakeWait * 20);
    wrote.push_back(std::make_unique<std::vector<int>>(4, -1));
    std::vector<int>& mine = *wrote.back();
    works.push_back(std::make_unique<std::function<void(int)>>(
        [&mine, round](int member) { mine[static_cast<size_t>(member)] = round * 10 + member; }));
    workers.Run(*works.back());
    EXPECT_EQ(mine, (std::vector<int>{round * 10, round * 10 + 1, round * 10 + 2, round * 10 + 3}));
  }
}

TEST(Workers, WithoutLentThreadsRunsTheMembersInTurnOnTheCallingThread) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TWorkers workers(threads, false);
    EXPECT_EQ(workers.Count(), threads);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> where;
    workers.Run([&](int member) {
      order.push_back(member);
      where.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(where, std::vector<std::thread::id>(static_cast<size_t>(threads), caller));
    std::vector<int> expected(static_cast<size_t>(threads));
    for (int k = 0; k < threads; ++k) expected[static_cast<size_t>(k)] = k;
    EXPECT_EQ(order, expected);
  }
}

TEST(Workers, RethrowsAFailureOnceEveryMemberHasFinished) {
  const struct {
    bool Lend;
    int Failing;
  } cases[] = {{true, 0}, {true, 2}, {false, 0}, {false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("member " + std::to_string(c.Failing) + " fails, threads lent " + std::to_string(c.Lend));
    TWorkers workers(4, c.Lend);
    std::atomic<int> finished{0};
    EXPECT_THROW(workers.Run([&](int member) {
      if (member == c.Failing) throw std::runtime_error("failed");
      std::this_thread::sleep_for(20ms);
      finished.fetch_add(1);
    }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    // The crew still works after a failure.
    std::atomic<int> again{0};
    workers.Run([&](int) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 4);
  }
}

TEST(Workers, SharesRangesInOrderWithoutGapsOrOverlaps) {
  const struct {
    size_t Size;
    int Threads;
  } cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {10, 3}, {11, 4}, {1000, 7}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.Size) + ", threads " + std::to_string(c.Threads));
    TWorkers workers(c.Threads);
    std::vector<int> owner(c.Size, -1);
    std::vector<size_t> lengths(static_cast<size_t>(c.Threads), 0);
    workers.ForRanges(c.Size, [&](int member, size_t begin, size_t end) {
      EXPECT_LT(begin, end);
      for (size_t k = begin; k < end; ++k) owner[k] = member;
      lengths[static_cast<size_t>(member)] = end - begin;
    });
    // Every element once, the members' parts in their order, of nearly
    // equal length.
    EXPECT_TRUE(std::is_sorted(owner.begin(), owner.end()));
    if (c.Size > 0) {
      EXPECT_EQ(owner.front(), 0);
    }
    for (const int member : owner) EXPECT_GE(member, 0);
    const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
    EXPECT_LE(*longest - *shortest, 1u);
  }
}

}  // namespace
