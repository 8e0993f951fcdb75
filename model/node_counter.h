// The counting of windows into the levels of a trie under construction, for
// the node layout: each level a count table, keyed by owners or by the
// windows' first Ids, the deepest keeping each owner's first child apart
// and every node's context, and the levels above one keyed by Ids derived
// from it when the analysis ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/analysis_plan.h"
#include "model/big_array.h"
#include "model/level_table.h"
#include "model/memory_budget.h"
#include "model/vocabulary.h"

namespace pastiche {

// A batch of windows on its way through the levels: the Ids of its windows
// (Windows + Depth - 1 of them) and per window its node at the level
// counted last.
struct TBatch {
  std::vector<TokenId> Ids;
  std::vector<uint32_t> Current;
  size_t Windows = 0;
};

// One level past the first under construction. Its nodes are numbered in
// their order of creation (on the deepest level of a deep model, the
// tabled ones among themselves), and Size counts them. The first level
// needs no table: its node of Id is node Id - 1.
//
// On the deepest level of a deep model most windows go to the first child
// their owner received, so from depth 5 that child stands in FirstChildren
// by the owner's number, read in one access, and only the later children go
// to Table (Tabled of them). An owner's first child is its oldest, so the
// order of each list follows from the two.
//
// On the deepest level of a model of depth 3 or more every node has a
// context: the node of the level above that the last Depth - 1 tokens of
// its path reach (the one of the window after the window that created it),
// plus one, or 0 while that window has not come. Contexts[i] holds it for
// node i, or in a deep model for the i-th tabled node, and FirstContexts by
// owner for the first children, which keeps them out of the line that
// nearly every window reads. Unlinked is the node that the last window
// counted created, whose context the next window brings (NoNode if none):
// in a deep model, a first child's owner, or a tabled child's number with
// TabledChild set.
struct TLevel {
  static constexpr uint32_t NoNode = UINT32_MAX;
  static constexpr uint32_t TabledChild = uint32_t{1} << 31;
  struct TFirstChild {
    TokenId Id;  // 0: the owner has no child yet
    uint32_t Count;
  };
  TLevelTable<TCountedBucket> Table;     // the deepest level
  TLevelTable<TInnerBucket> InnerTable;  // the levels above it
  TLevelTable<TWideBucket> WideTable;    // the fourth, while keyed by Ids
  uint32_t Size = 0;
  TBigArray<TFirstChild> FirstChildren;
  TBigArray<uint32_t> FirstContexts;
  uint32_t Tabled = 0;
  TBigArray<uint32_t> Contexts;
  uint32_t Unlinked = NoNode;
  // A level counted apart from the tables (parted_levels.h): its nodes as
  // the freeze takes them out of a table, by number.
  TBigArray<TInnerRecord> InnerRecords;
  TBigArray<TRecord> Records;
};

class TNodeCounter {
public:
  explicit TNodeCounter(TMemoryBudget& budget) : Budget(budget) {}

  // Starts the levels of the plan's model, with level keyedByIds (3 or 4)
  // counted by the windows' first Ids and no levels from 2 up to it, or
  // every level by owner (0).
  void Begin(const TAnalysisPlan& plan, int32_t keyedByIds);
  bool Started() const { return !Levels.empty(); }
  // Starts the levels of the plan's model for nodes that come as records
  // (CountLevelsInParts): no level keyed by Ids, and from depth 3 the
  // deepest level's first children apart.
  void BeginTaken(const TAnalysisPlan& plan);
  // The first level of a model counted apart: size nodes, node Id - 1 for
  // Ids 1 to size, their counts added up by the freeze.
  void TakeFirstLevel(uint32_t size);
  // The level counted by Ids, 0 when every level is counted by owner.
  int32_t KeyedByIds() const { return ByIds; }

  // Counts a batch's windows in level 1, then in the given level (2 to
  // depth), each list receiving its new nodes in window order. Levels may
  // be counted on different threads, one thread per level, each in batch
  // order.
  void CountFirstLevel(TBatch& batch);
  void CountLevel(int32_t levelNumber, TBatch& batch);
  // In a model of depth 1: adds counts[k] windows of Id ids[k] for every k
  // (counted elsewhere), the first level growing to the largest Id.
  void AddFirstLevelCounts(std::span<const TokenId> ids, std::span<const uint32_t> counts);

  // Goes on counting every level by owner: the levels keyed by Ids derived
  // and their tables keyed by owners again. check passes every allocation.
  void StopCountingByIds(const TBudgetCheck& check);
  // Derives the level above the one counted by Ids: takes that level's
  // nodes out of its table, in order of creation, counts the level above
  // from them (by Ids if it is the third) and returns them keyed by their
  // owners in it. The level above is then the one counted by Ids, if any.
  TBigArray<TInnerRecord> DeriveLevelAbove(const TBudgetCheck& check);

  // Whether level number keeps its owners' first children apart, and links
  // its nodes to their contexts: the deepest, where the plan says so.
  bool KeepsFirstChildren(int32_t levelNumber) const { return levelNumber == Depth && FirstChildren; }
  bool LinksContexts(int32_t levelNumber) const { return levelNumber == Depth && LinkContexts; }

  // Level number (1 to depth), and the first level's counts by node (in a
  // model of depth 1; deeper ones add the counts up when they freeze).
  TLevel& LevelAt(int32_t number) { return Levels[static_cast<size_t>(number - 1)]; }
  std::vector<uint32_t>& FirstCounts() { return FirstLevelCounts; }
  int32_t LevelCount() const { return static_cast<int32_t>(Levels.size()); }

  // Releases every level.
  void Clear();

private:
  template <class TBucket>
  static TLevelTable<TBucket>& TableOf(TLevel& level);
  template <class TBucket, bool LinkContexts, bool CountByIds = false>
  void CountWindows(int32_t levelNumber, TLevel& level, TBatch& batch);
  void CountDeepest(int32_t levelNumber, TLevel& level, TBatch& batch);
  // Makes room in the deepest level's arrays for owners owners and nodes
  // nodes.
  void GrowDeepest(int32_t levelNumber, TLevel& level, size_t owners, size_t nodes);
  // Makes room in the first level's counts for size nodes, doubling.
  void ReserveFirstLevel(size_t size);
  template <class TBucket>
  TBigArray<TInnerRecord> DeriveLevelAbove(int32_t levelNumber, const TBudgetCheck& check);

  TMemoryBudget& Budget;
  int32_t Depth = 0;
  int32_t ByIds = 0;
  bool FirstChildren = false;
  bool LinkContexts = false;
  std::vector<TLevel> Levels;  // by number less one
  std::vector<uint32_t> FirstLevelCounts;
};

}  // namespace pastiche
