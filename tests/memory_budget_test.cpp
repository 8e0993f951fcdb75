// The checks against the budget: what the reading thread holds, what each
// level holds, and what a counting thread sees as last published.
#include "model/memory_budget.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.h"
#include "test_files.h"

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
      {0, 600, true}, {0, 601, false}, {600, 0, true}, {599, 1, true}, {600, 1, false},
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

TEST(MemoryBudget, IsHalfOfTheSmallestLimitItRunsUnder) {
  constexpr uint64_t GiB = uint64_t{1} << 30, MiB = uint64_t{1} << 20, None = UINT64_MAX;
  struct TCase {
    const char* Name;
    TMemoryLimits Limits;
    size_t Budget;
  } const cases[] = {
      {"physical memory alone", {16 * GiB, None, None, 0, None, 0}, 8 * GiB},
      {"a control group's limit", {16 * GiB, 2 * GiB, None, 0, None, 0}, GiB},
      {"a control group above the memory", {GiB, 4 * GiB, None, 0, None, 0}, GiB / 2},
      {"what RLIMIT_AS leaves", {16 * GiB, None, 300 * MiB, 100 * MiB, None, 0}, 100 * MiB},
      {"RLIMIT_AS all used", {16 * GiB, None, 100 * MiB, 120 * MiB, None, 0}, 0},
      {"what RLIMIT_DATA leaves", {16 * GiB, 8 * GiB, 4 * GiB, 0, 64 * MiB, 2 * MiB}, 31 * MiB},
      {"nothing known", {None, None, None, 0, None, 0}, 2 * GiB},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BudgetWithin(c.Limits), c.Budget);
  }
}

// The control groups' limits are read from where the settings say: cgroup
// v2's memory.max of the process's group and those above it ("max" is
// none), and v1's memory.limit_in_bytes.
TEST(MemoryBudget, ReadsTheLimitsOfTheProcesssControlGroups) {
  pastiche::testing::TTempDir dir;
  namespace fs = std::filesystem;
  const auto write = [&](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct TCase {
    const char* Name;
    std::string List;
    std::vector<std::pair<std::string, std::string>> Files;
    uint64_t Cgroup;
  } const cases[] = {
      {"v2, its own group", "0::/app/job\n", {{"app/job/memory.max", "536870912\n"}}, 512 * MiB},
      {"v2, a group above it",
       "0::/app/job\n",
       {{"app/job/memory.max", "max\n"}, {"app/memory.max", "268435456\n"}},
       256 * MiB},
      {"v2, the smallest of them",
       "0::/app/job\n",
       {{"app/job/memory.max", "134217728\n"}, {"app/memory.max", "268435456\n"}},
       128 * MiB},
      {"v2 beside v1", "4:memory:/x\n0::/app\n", {{"unified/app/memory.max", "67108864\n"}}, 64 * MiB},
      {"v2 with no limit", "0::/app\n", {{"app/memory.max", "max\n"}}, UINT64_MAX},
      {"v1", "9:cpu:/\n4:memory:/svc\n0::/\n", {{"memory/svc/memory.limit_in_bytes", "33554432\n"}}, 32 * MiB},
      {"v1, shown from its own root",
       "4:cpuacct,memory:/outer/path\n",
       {{"memory/memory.limit_in_bytes", "16777216\n"}},
       16 * MiB},
      {"no list", "", {}, UINT64_MAX},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const TCase& c = cases[k];
    SCOPED_TRACE(c.Name);
    const fs::path root = dir.Path / std::to_string(k);
    TMemoryLimitSources sources;
    sources.CgroupList = (root / "cgroup").string();
    sources.CgroupMount = (root / "mount").string();
    if (!c.List.empty()) write(sources.CgroupList, c.List);
    for (const auto& [file, text] : c.Files) write(root / "mount" / file, text);
    const TMemoryLimits limits = ReadMemoryLimits(sources);
    EXPECT_EQ(limits.Cgroup, c.Cgroup);
    EXPECT_GT(limits.Physical, 0u);
  }
}

// Under RLIMIT_AS the budget is half of what the limit leaves of the
// address space in use, as the process reads it of itself.
TEST(MemoryBudget, KeepsWithinTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#endif
  const TMemoryLimits free = ReadMemoryLimits(TMemoryLimitSources());
  ASSERT_GT(free.AddressSpaceUsed, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint64_t limit = free.AddressSpaceUsed + (uint64_t{400} << 20);
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) _exit(2);
    const TMemoryLimits limits = ReadMemoryLimits(TMemoryLimitSources());
    const size_t budget = BudgetWithin(limits);
    // Half of the 400 MiB left, give or take what the process mapped since.
    _exit(limits.AddressSpace == limit && budget <= (size_t{200} << 20) && budget > (size_t{150} << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pastiche
