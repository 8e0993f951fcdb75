// Counting windows level by level, a batch at a time, with every window's
// bucket fetched into the cache ahead of its probe.
#include "model/node_counter.h"

#include <algorithm>
#include <type_traits>

namespace pastiche {

namespace {

// How far ahead the deepest level fetches a bucket once it knows that the
// window needs one.
constexpr size_t NearLead = 48;

}  // namespace

void TNodeCounter::Begin(const TAnalysisPlan& plan, int32_t keyedByIds) {
  Depth = plan.Depth;
  ByIds = keyedByIds;
  FirstChildren = plan.FirstChildren;
  LinkContexts = plan.LinksContexts;
  Levels.resize(static_cast<size_t>(Depth));
}

void TNodeCounter::BeginTaken(const TAnalysisPlan& plan) {
  Begin(plan, 0);
  // The parts keep each owner's first child apart where the nodes have
  // contexts.
  FirstChildren = plan.Depth >= 3;
}

void TNodeCounter::TakeFirstLevel(uint32_t size) {
  const TLevelAccount account = Budget.Level(1);
  account.Check(size_t{size} * sizeof(uint32_t));
  FirstLevelCounts.assign(size, 0);
  account.Set(FirstLevelCounts.capacity() * sizeof(uint32_t));
  Levels[0].Size = size;
}

void TNodeCounter::Clear() {
  std::vector<TLevel>().swap(Levels);
  std::vector<uint32_t>().swap(FirstLevelCounts);
  ByIds = 0;
}

template <class TBucket>
TLevelTable<TBucket>& TNodeCounter::TableOf(TLevel& level) {
  if constexpr (std::is_same_v<TBucket, TInnerBucket>) return level.InnerTable;
  else if constexpr (std::is_same_v<TBucket, TWideBucket>) return level.WideTable;
  else return level.Table;
}

void TNodeCounter::GrowDeepest(int32_t levelNumber, TLevel& level, size_t owners, size_t nodes) {
  // The arrays double when they grow. Only the values written take memory;
  // the rest of an array is mapped but untouched.
  const TLevelAccount account = Budget.Level(levelNumber);
  const auto grow = [&](auto& array, size_t size) {
    if (size <= array.size()) return;
    size = std::max({size, array.size() * 2, size_t{1024}});
    const size_t before = array.Bytes();
    account.Check(size * sizeof(array[0]) - before);
    array.Grow(size);
    account.Add(array.Bytes() - before);
  };
  grow(level.FirstChildren, owners);
  grow(level.FirstContexts, owners);
  grow(level.Contexts, nodes);
}

void TNodeCounter::CountFirstLevel(TBatch& batch) {
  // Ids are handed out in order of first appearance, and a token's first
  // appearance starts a window unless it comes among the last Depth - 1
  // tokens, after every token that does. So the first level's nodes are
  // created in order of Id: node Id - 1 is the node of Id, and a new Id is
  // the next node.
  TLevel& level = Levels[0];
  std::vector<uint32_t>& counts = FirstLevelCounts;
  for (size_t w = 0; w < batch.Windows; ++w) {
    const auto node = static_cast<uint32_t>(batch.Ids[w] - 1);
    if (node == level.Size) {
      ReserveFirstLevel(level.Size + 1);
      counts.push_back(0);
      ++level.Size;
    }
    // Above the deepest level the freeze adds the counts up.
    if (Depth == 1) ++counts[node];
    batch.Current[w] = node;
  }
}

void TNodeCounter::ReserveFirstLevel(size_t size) {
  std::vector<uint32_t>& counts = FirstLevelCounts;
  if (size <= counts.capacity()) return;
  const size_t capacity = std::max<size_t>({counts.capacity() * 2, size, 1024});
  const TLevelAccount account = Budget.Level(1);
  account.Check((capacity - counts.capacity()) * sizeof(uint32_t));
  counts.reserve(capacity);
  account.Set(counts.capacity() * sizeof(uint32_t));
}

void TNodeCounter::AddFirstLevelCounts(std::span<const TokenId> ids, std::span<const uint32_t> counts) {
  TLevel& level = Levels[0];
  std::vector<uint32_t>& firstCounts = FirstLevelCounts;
  TokenId largest = 0;
  for (const TokenId id : ids) largest = std::max(largest, id);
  const auto size = static_cast<size_t>(largest);
  ReserveFirstLevel(size);
  if (size > firstCounts.size()) firstCounts.resize(size);
  level.Size = static_cast<uint32_t>(firstCounts.size());
  for (size_t k = 0; k < ids.size(); ++k) firstCounts[static_cast<size_t>(ids[k] - 1)] += counts[k];
}

void TNodeCounter::CountLevel(int32_t levelNumber, TBatch& batch) {
  TLevel& level = LevelAt(levelNumber);
  const TLevelAccount account = Budget.Level(levelNumber);
  if (levelNumber < Depth) {
    // The level counted by Ids needs nothing of the levels above it, which
    // are derived from it when the analysis ends.
    if (levelNumber < ByIds) return;
    if (levelNumber == ByIds && levelNumber == 4) {
      if (level.WideTable.empty()) level.WideTable.Grow(account);
      CountWindows<TWideBucket, false, true>(levelNumber, level, batch);
      return;
    }
    if (level.InnerTable.empty()) level.InnerTable.Grow(account);
    if (levelNumber == ByIds) CountWindows<TInnerBucket, false, true>(levelNumber, level, batch);
    else CountWindows<TInnerBucket, false>(levelNumber, level, batch);
    return;
  }
  if (level.Table.empty()) level.Table.Grow(account);
  if (KeepsFirstChildren(levelNumber)) {
    CountDeepest(levelNumber, level, batch);
  } else if (LinksContexts(levelNumber)) {
    GrowDeepest(levelNumber, level, 0, size_t{level.Size} + batch.Windows);
    CountWindows<TCountedBucket, true>(levelNumber, level, batch);
  } else {
    CountWindows<TCountedBucket, false>(levelNumber, level, batch);
  }
}

template <class TBucket, bool LinkContexts, bool CountByIds>
void TNodeCounter::CountWindows(int32_t levelNumber, TLevel& level, TBatch& batch) {
  const size_t windows = batch.Windows;
  const TokenId* ids = batch.Ids.data() + (levelNumber - 1);
  uint32_t* current = batch.Current.data();
  TLevelTable<TBucket>& table = TableOf<TBucket>(level);
  const TLevelAccount account = Budget.Level(levelNumber);
  typename TLevelTable<TBucket>::TView at(table);
  const auto keyOf = [&](size_t w) {
    if constexpr (!CountByIds) return KeyOf(current[w], ids[w]);
    else if constexpr (std::is_same_v<TBucket, TWideBucket>) return QuadKey(batch.Ids.data() + w);
    else return TripleKey(batch.Ids.data() + w);
  };

  // Window w is counted while the bucket of window w + TableLead is on its
  // way into the cache, and the bucket after it, where a key whose home is
  // full goes; the owners of those windows are already known from the level
  // above.
  for (size_t w = 0; w < windows; ++w) {
    if (w + TableLead < windows) at.Fetch(keyOf(w + TableLead));
    if constexpr (LinkContexts) {
      // current[w] still holds window w's node of the level above.
      if (level.Unlinked != TLevel::NoNode) {
        level.Contexts[level.Unlinked] = current[w] + 1;
        level.Unlinked = TLevel::NoNode;
      }
    }
    const auto [node, created] = table.Count(at, keyOf(w), level.Size, account);
    if (created) {
      ++level.Size;
      if constexpr (LinkContexts) level.Unlinked = node;
    }
    current[w] = node;
  }
}

void TNodeCounter::CountDeepest(int32_t levelNumber, TLevel& level, TBatch& batch) {
  const size_t windows = batch.Windows;
  const TokenId* ids = batch.Ids.data() + (levelNumber - 1);
  uint32_t* current = batch.Current.data();
  // The owners this batch names, from the batch itself: the level above
  // may already be counting the next batch on another thread.
  uint32_t owners = 0;
  for (size_t w = 0; w < windows; ++w) owners = std::max(owners, current[w] + 1);
  GrowDeepest(levelNumber, level, owners, size_t{level.Tabled} + windows);
  TLevel::TFirstChild* first = level.FirstChildren.data();
  const TLevelAccount account = Budget.Level(levelNumber);
  TLevelTable<TCountedBucket>::TView at(level.Table);

  // Window w is counted while the first child of window w + TableLead's
  // owner is on its way into the cache. By window w + NearLead it has
  // arrived, and if it is another token's, the window's bucket in Table is
  // fetched too, with the bucket after it.
  for (size_t w = 0; w < windows; ++w) {
    if (w + TableLead < windows) {
      __builtin_prefetch(first + current[w + TableLead]);
    }
    // Written out here: GCC 12 dropped this fetch when it stood in a lambda.
    if (w + NearLead < windows) {
      const size_t v = w + NearLead;
      const TokenId nearId = first[current[v]].Id;
      if (nearId != 0 && nearId != ids[v]) at.Fetch(KeyOf(current[v], ids[v]));
    }
    // current[w] holds window w's node of the level above; no level below
    // needs the window's node of this one.
    if (level.Unlinked != TLevel::NoNode) {
      uint32_t& context = (level.Unlinked & TLevel::TabledChild) != 0
                              ? level.Contexts[level.Unlinked & ~TLevel::TabledChild]
                              : level.FirstContexts[level.Unlinked];
      context = current[w] + 1;
      level.Unlinked = TLevel::NoNode;
    }
    TLevel::TFirstChild& child = first[current[w]];
    if (child.Id == ids[w]) {
      ++child.Count;
      continue;
    }
    if (child.Id == 0) {
      child = TLevel::TFirstChild{ids[w], 1};
      level.Unlinked = current[w];
      ++level.Size;
      continue;
    }
    const auto [node, created] = level.Table.Count(at, KeyOf(current[w], ids[w]), level.Tabled, account);
    if (created) {
      level.Unlinked = TLevel::TabledChild | level.Tabled++;
      ++level.Size;
    }
  }
}

TBigArray<TInnerRecord> TNodeCounter::DeriveLevelAbove(const TBudgetCheck& check) {
  return ByIds == 4 ? DeriveLevelAbove<TWideBucket>(4, check) : DeriveLevelAbove<TInnerBucket>(3, check);
}

template <class TBucket>
TBigArray<TInnerRecord> TNodeCounter::DeriveLevelAbove(int32_t levelNumber, const TBudgetCheck& check) {
  constexpr bool Wide = std::is_same_v<TBucket, TWideBucket>;
  TLevel& level = LevelAt(levelNumber);
  TLevel& above = LevelAt(levelNumber - 1);
  const TLevelAccount account = Budget.Level(levelNumber);
  const uint32_t size = level.Size;
  // Each node's first three Ids as a key by Ids; the fourth apart, where
  // the level is keyed by four.
  check(size_t{size} * (sizeof(TInnerRecord) + (Wide ? sizeof(TokenId) : 0)));
  TBigArray<TokenId> lastIds(Wide ? size : 0);
  TBigArray<TInnerRecord> records = TableOf<TBucket>(level).TakeRecords(size, lastIds.data());
  TableOf<TBucket>(level).Release();
  account.Set(records.Bytes() + lastIds.Bytes());

  // A node's key in the level above (by Ids for the third level, else by
  // owner) and its own Id.
  const auto keyAbove = [&](uint32_t n) {
    const uint64_t triple = (static_cast<uint64_t>(records[n].Parent) << 32) | static_cast<uint32_t>(records[n].Id);
    if constexpr (Wide) return triple;
    else return KeyOf(static_cast<uint32_t>(triple >> 42) - 1, static_cast<TokenId>(triple >> 21 & MaxPackedId));
  };
  const auto idOf = [&](uint32_t n) {
    if constexpr (Wide) return lastIds[n];
    else return static_cast<TokenId>(records[n].Id & MaxPackedId);
  };
  // The window that first meets a run of Ids first meets every longer run
  // it begins too, so the nodes of the level above, met in the order of
  // this level's nodes, are met in the order in which the windows created
  // them. They are at most as many as this level's nodes, most often about
  // half as many: the table is made for that many at once, in the memory
  // that the table just released.
  const TLevelAccount accountAbove = Budget.Level(levelNumber - 1);
  above.InnerTable.Grow(accountAbove, size / 2);
  TLevelTable<TInnerBucket>::TView at(above.InnerTable);
  for (uint32_t n = 0; n < size; ++n) {
    if (n + TableLead < size) at.Fetch(keyAbove(n + TableLead));
    const uint64_t key = keyAbove(n);
    const TokenId id = idOf(n);
    const auto [node, created] = above.InnerTable.Count(at, key, above.Size, accountAbove);
    if (created) ++above.Size;
    records[n] = TInnerRecord{node, id};
  }
  lastIds = TBigArray<TokenId>();
  account.Set(records.Bytes());
  ByIds = levelNumber - 1 >= 3 ? levelNumber - 1 : 0;
  return records;
}

void TNodeCounter::StopCountingByIds(const TBudgetCheck& check) {
  while (ByIds != 0) {
    const int32_t levelNumber = ByIds;
    const TBigArray<TInnerRecord> records = DeriveLevelAbove(check);
    TLevel& level = LevelAt(levelNumber);
    // A table by owners, made at once for as many nodes.
    level.InnerTable.Grow(Budget.Level(levelNumber), level.Size);
    for (uint32_t n = 0; n < level.Size; ++n) level.InnerTable.Insert(KeyOf(records[n].Parent, records[n].Id), n);
    Budget.Level(levelNumber).Set(level.InnerTable.Bytes());
  }
}

}  // namespace pastiche
