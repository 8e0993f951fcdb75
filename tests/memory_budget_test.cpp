// The checks against the budget: what the reading thread holds, what each
// level holds, and what a counting thread sees as last published.
#include "model/memory_budget.h"

#include <gtest/gtest.h>

#include "model/errors.h"

namespace pastiche {
namespace {

TEST(MemoryBudget, ChecksEveryHolderAgainstTheLimitUpToTheLastByte) {
  size_t limit = 1000;
  TMemoryBudget budget(limit);
  budget.Level(1).Set(100);
  budget.Level(7).Add(250);
  budget.Level(7).Sub(50);
  budget.Level(MaxDepth).Add(100);
  EXPECT_EQ(budget.LevelBytes(), 400u);
  budget.Publish(300);
  struct TCase {
    size_t Held;
    size_t Extra;
    bool Fits;
  } const cases[] = {
      {0, 600, true},  {0, 601, false}, {600, 0, true}, {599, 1, true}, {600, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Held) + " held, " + std::to_string(c.Extra) + " more");
    if (c.Fits) EXPECT_NO_THROW(budget.Check(c.Held, c.Extra));
    else EXPECT_THROW(budget.Check(c.Held, c.Extra), EOutOfMemory);
  }
  // A counting thread sees the 300 bytes published, whatever is held now.
  EXPECT_NO_THROW(budget.Level(3).Check(300));
  EXPECT_THROW(budget.Level(3).Check(301), EOutOfMemory);
  // The limit is read at every check.
  limit = 2000;
  EXPECT_NO_THROW(budget.Level(3).Check(1300));

  budget.ClearLevels();
  EXPECT_EQ(budget.LevelBytes(), 0u);
  EXPECT_NO_THROW(budget.Level(3).Check(1700));
  budget.ClearPublished();
  EXPECT_NO_THROW(budget.Level(3).Check(2000));
  EXPECT_THROW(budget.Level(3).Check(2001), EOutOfMemory);
}

}  // namespace
}  // namespace pastiche
