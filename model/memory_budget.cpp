// The default budget and the checks against it.
#include "model/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/errors.h"

namespace pastiche {

namespace {

// The first number of a file, or UINT64_MAX where it holds none ("max").
uint64_t NumberIn(const std::string& file) {
  std::ifstream in(file);
  uint64_t value = 0;
  // A failed read, whether the file is missing or starts with a word, must not return value:
  // extraction sets it to 0, which would pass for a limit of nothing. UINT64_MAX drops out of
  // every std::min instead.
  if (!(in >> value)) return UINT64_MAX;
  return value;
}

// The smallest limit that file gives in the group at path and the groups
// above it, as far as the mount shows them.
uint64_t SmallestUp(std::filesystem::path mount, std::string path, const char* file) {
  // With path "/a/b" this reads mount/a/b/file, then mount/a/file, then mount/file, since a group
  // is also bound by the limits of its ancestors.
  uint64_t smallest = UINT64_MAX;
  for (;;) {
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    std::error_code ignored;
    // The leading slashes must be gone by here: joining an absolute path would discard mount.
    const std::filesystem::path at = mount / path / file;
    // The error_code overload keeps an unreadable directory from throwing; such a level is
    // skipped.
    if (std::filesystem::exists(at, ignored)) smallest = std::min(smallest, NumberIn(at.string()));
    if (path.empty()) return smallest;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

uint64_t ResourceLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

// Use beyond the limit gives 0 rather than wrapping to a huge remainder: limit 100 with 130 used
// leaves 0.
uint64_t LeftOf(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

}  // namespace

TMemoryLimits ReadMemoryLimits(const TMemoryLimitSources& sources) {
  TMemoryLimits limits;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, so the signs are tested before the casts; Physical then stays
  // UINT64_MAX.
  if (pages > 0 && pageSize > 0) limits.Physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  // Lines "0::/path" (v2) and "N:memory:/path" (v1, or a controller list
  // that names memory).
  std::ifstream list(sources.CgroupList);
  for (std::string line; std::getline(list, line);) {
    // Only the first two colons split the line, so a path may hold more. "4:cpu,memory:/a" gives
    // controllers "cpu,memory" and path "/a".
    const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    const std::filesystem::path mount(sources.CgroupMount);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limits.Cgroup = std::min(limits.Cgroup, SmallestUp(mount, path, "memory.max"));
      // In a hybrid setup v2 is mounted under "unified"; a place that does not exist leaves the
      // minimum as it was.
      limits.Cgroup = std::min(limits.Cgroup, SmallestUp(mount / "unified", path, "memory.max"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      limits.Cgroup = std::min(limits.Cgroup, SmallestUp(mount / "memory", path, "memory.limit_in_bytes"));
    }
  }
  limits.AddressSpace = ResourceLimit(RLIMIT_AS);
  limits.Data = ResourceLimit(RLIMIT_DATA);
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
  // statm counts in pages, and data is its sixth field. If any field fails to read, both uses stay
  // 0.
  if (pageSize > 0 && statm >> size >> resident >> shared >> text >> library >> data) {
    limits.AddressSpaceUsed = size * static_cast<uint64_t>(pageSize);
    limits.DataUsed = data * static_cast<uint64_t>(pageSize);
  }
  return limits;
}

size_t BudgetWithin(const TMemoryLimits& limits) {
  uint64_t smallest = std::min({limits.Physical, limits.Cgroup, LeftOf(limits.AddressSpace, limits.AddressSpaceUsed),
                                LeftOf(limits.Data, limits.DataUsed)});
  // Nothing known at all: 2 GiB, as a machine of 4 would give.
  if (smallest == UINT64_MAX) smallest = uint64_t{4} << 30;
  return static_cast<size_t>(std::min<uint64_t>(smallest / 2, SIZE_MAX));
}

size_t DefaultMemoryBudget() {
  // Initialised once, even with several threads calling; limits changed later go unnoticed.
  static const size_t budget = BudgetWithin(ReadMemoryLimits(TMemoryLimitSources()));
  return budget;
}

size_t TMemoryBudget::LevelBytes() const {
  size_t bytes = 0;
  for (const auto& level : Levels) bytes += level.load(std::memory_order_relaxed);
  return bytes;
}

void TMemoryBudget::Check(size_t heldBytes, size_t extraBytes) const {
  // Reaching Limit exactly is allowed. heldBytes comes from the caller, so Published is left out
  // to avoid counting those bytes twice.
  if (heldBytes + LevelBytes() + extraBytes > Limit) throw EOutOfMemory();
}

void TMemoryBudget::CheckLevel(size_t extraBytes) const {
  size_t bytes = Published.load(std::memory_order_relaxed);
  for (const auto& level : Levels) bytes += level.load(std::memory_order_relaxed);
  if (bytes + extraBytes > Limit) throw EOutOfMemory();
}

}  // namespace pastiche
