// The sharing of the levels among the counting threads. The counts
// themselves are compared across thread numbers in trie_test.cpp.
#include "model/counting_pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace pastiche {
namespace {

TEST(PlanCounting, GivesEveryThreadLevelsAndTheReadingThreadTheFirst) {
  for (int32_t depth = 2; depth <= 7; ++depth)
    for (int32_t threads = 2; threads <= 16; ++threads)
      for (const int32_t keyedByIds : {0, 3, 4}) {
        if (keyedByIds != 0 && keyedByIds >= depth) continue;
        SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(threads) + " threads, keyed by Ids at " +
                     std::to_string(keyedByIds));
        const TCountingPlan plan = PlanCounting(depth, threads, keyedByIds);
        // No more threads than asked for, and each stage at least one level
        // of those past the reading thread's.
        EXPECT_GE(plan.Stages, 1u);
        EXPECT_LE(plan.Stages, static_cast<size_t>(threads - 1));
        EXPECT_GE(plan.First, 2);
        EXPECT_LE(static_cast<size_t>(plan.First) + plan.Stages, static_cast<size_t>(depth) + 1);
        // The levels that keying by Ids leaves out go to the reading
        // thread, which has nothing to do there: a stage given one would
        // idle.
        if (keyedByIds != 0) {
          EXPECT_GE(plan.First, keyedByIds);
        }
        // Threads to spare: one stage per level counted, and the reading
        // thread keeps its own.
        if (threads >= depth) {
          EXPECT_EQ(plan.Stages, static_cast<size_t>(depth - plan.First + 1));
        }
      }
}

}  // namespace
}  // namespace pastiche
