// The defaults of the settings that depend on the machine.
#include "model/trie_settings.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace pastiche {

size_t DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return size_t{1} << 31;
  return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

int32_t DefaultThreads() { return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace pastiche
