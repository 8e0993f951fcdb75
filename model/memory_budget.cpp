// The default budget and the checks against it.
#include "model/memory_budget.h"

#include <unistd.h>

#include "model/errors.h"

namespace pastiche {

size_t DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return size_t{1} << 31;
  return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

size_t TMemoryBudget::LevelBytes() const {
  size_t bytes = 0;
  for (const auto& level : Levels) bytes += level.load(std::memory_order_relaxed);
  return bytes;
}

void TMemoryBudget::Check(size_t heldBytes, size_t extraBytes) const {
  if (heldBytes + LevelBytes() + extraBytes > Limit) throw EOutOfMemory();
}

void TMemoryBudget::CheckLevel(size_t extraBytes) const {
  size_t bytes = Published.load(std::memory_order_relaxed);
  for (const auto& level : Levels) bytes += level.load(std::memory_order_relaxed);
  if (bytes + extraBytes > Limit) throw EOutOfMemory();
}

}  // namespace pastiche
