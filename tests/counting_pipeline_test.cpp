// The sharing of the levels among the counting threads. The counts
// themselves are compared across thread numbers in trie_test.cpp.
#include "model/counting_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pastiche {
namespace {

TEST(PlanCounting, GivesEveryStageLevels) {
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
        // The reading thread counts the first level unless one stage
        // takes every level (at depth 2, the first level costing little).
        EXPECT_GE(plan.First, plan.Stages == 1 ? 1 : 2);
        EXPECT_EQ(plan.First == 1, depth == 2);
        EXPECT_LE(static_cast<size_t>(std::max(plan.First, 2)) + plan.Stages, static_cast<size_t>(depth) + 1);
        // The levels that keying by Ids leaves out go to the reading
        // thread, which has nothing to do there: a stage given one would
        // idle.
        if (keyedByIds != 0) {
          EXPECT_GE(plan.First, keyedByIds);
        }
        // Threads to spare: one stage per level counted past the first,
        // and the reading thread keeps its own.
        if (threads >= depth) {
          EXPECT_EQ(plan.Stages, static_cast<size_t>(depth - std::max(plan.First, 2) + 1));
        }
      }
}

}  // namespace
}  // namespace pastiche
