// The accounting of the bytes a model holds, and the checks against its
// budget that every allocation of an analysis makes first.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/trie_records.h"

namespace pastiche {

// The limits the process runs under, in bytes (UINT64_MAX where there is
// none), and what it already uses of the two that count its own use.
struct TMemoryLimits {
  uint64_t Physical = UINT64_MAX;      // the machine's physical memory
  uint64_t Cgroup = UINT64_MAX;        // the smallest memory limit of its control groups
  uint64_t AddressSpace = UINT64_MAX;  // RLIMIT_AS
  uint64_t AddressSpaceUsed = 0;       // its address space now
  uint64_t Data = UINT64_MAX;          // RLIMIT_DATA
  uint64_t DataUsed = 0;               // its data segments now
};

// Where the limits are read from: the list of the process's control groups,
// and where their file system is mounted. Tests give fake ones.
struct TMemoryLimitSources {
  std::string CgroupList = "/proc/self/cgroup";
  std::string CgroupMount = "/sys/fs/cgroup";
};

// Reads the limits: the physical memory, cgroup v2's memory.max (or v1's
// memory.limit_in_bytes) of the process's group and every group above it
// that the mount shows, and the resource limits RLIMIT_AS and RLIMIT_DATA
// with the process's use of each (/proc/self/statm).
TMemoryLimits ReadMemoryLimits(const TMemoryLimitSources& sources);

// The budget within limits: half of the smallest of the physical memory,
// the control group's limit, and what RLIMIT_AS and RLIMIT_DATA leave of
// the address space and data now in use; the other half is for the
// allocator's slack, the program's own copies and the rest of the system.
size_t BudgetWithin(const TMemoryLimits& limits);

// The memory a model may hold by default: the budget within the limits
// read once from the process's own sources, so that an analysis ends with
// "Out of memory" long before the system would kill the program or refuse
// it memory.
size_t DefaultMemoryBudget();

// A check before an allocation: throws EOutOfMemory when extraBytes more
// would take the model past its budget.
using TBudgetCheck = std::function<void(size_t extraBytes)>;

class TLevelAccount;

// The bytes of a model: those of each level under construction, which the
// thread that counts the level keeps up to date, and those the reading
// thread holds besides (the batch, the layouts, the vocabulary), which it
// publishes for the counting threads to see. The limit is the settings'
// MemoryBudget, read at every check.
class TMemoryBudget {
public:
  explicit TMemoryBudget(const size_t& limit) : Limit(limit) {}

  // The bytes of the levels.
  size_t LevelBytes() const;
  // The checks, which throw EOutOfMemory when extraBytes more would pass
  // the limit: on the reading thread, which holds heldBytes besides the
  // levels, and on any thread, with the reading thread's bytes as last
  // published.
  void Check(size_t heldBytes, size_t extraBytes) const;
  void CheckLevel(size_t extraBytes) const;
  void Publish(size_t heldBytes) { Published.store(heldBytes, std::memory_order_relaxed); }

  // The account of level number (1 to MaxDepth).
  inline TLevelAccount Level(int32_t number);
  // Every level holds nothing, and then nothing is published either.
  void ClearLevels() {
    for (auto& level : Levels) level.store(0, std::memory_order_relaxed);
  }
  void ClearPublished() { Published.store(0, std::memory_order_relaxed); }

private:
  friend class TLevelAccount;
  const size_t& Limit;
  std::array<std::atomic<size_t>, MaxDepth + 1> Levels{};  // by level number; 0 unused
  std::atomic<size_t> Published{0};
};

// The bytes of one level, as the thread that counts it sees them.
class TLevelAccount {
public:
  TLevelAccount(TMemoryBudget& budget, int32_t number) : Budget(&budget), Bytes(&budget.Levels[number]) {}
  // Throws EOutOfMemory when extraBytes more would pass the budget.
  void Check(size_t extraBytes) const { Budget->CheckLevel(extraBytes); }
  void Add(size_t bytes) const { Bytes->fetch_add(bytes, std::memory_order_relaxed); }
  void Sub(size_t bytes) const { Bytes->fetch_sub(bytes, std::memory_order_relaxed); }
  void Set(size_t bytes) const { Bytes->store(bytes, std::memory_order_relaxed); }

private:
  const TMemoryBudget* Budget;
  std::atomic<size_t>* Bytes;
};

TLevelAccount TMemoryBudget::Level(int32_t number) { return TLevelAccount(*this, number); }

}  // namespace pastiche
