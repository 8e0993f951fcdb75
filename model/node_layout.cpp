// Freezing the counted levels into the node layout, and reading it.
#include "model/node_layout.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "model/errors.h"
#include "model/node_counter.h"
#include "model/workers.h"

namespace pastiche {

namespace {

// How far ahead the freeze fetches the random reads and updates.
constexpr uint32_t FreezeLead = 48;

// Below this many nodes the threads' hand-overs cost more than they share,
// and one thread lays the trie out; so it does on fewer threads than
// SharedFreezeThreads, where the shared layout's extra passes cost as
// much as the threads gain (measured at depth 5 on the English corpus:
// 0.38 s on one thread, 0.35 s on 4, 0.22 s on 8, 0.20 s on 15).
constexpr uint64_t SharedFreezeFrom = uint64_t{1} << 16;
constexpr int SharedFreezeThreads = 8;
// The lists are sorted first by the high bits of their owners' places, into
// at most this many runs, then each run by the rest.
constexpr unsigned RunBits = 12;

// Lays out one level's lists on every member of crew, as the one-thread
// freeze does: the lists of owners owners in the order of their places,
// each holding its tabled nodes (0 to tabled - 1) from the newest, then the
// first child (node tabled + p, for owner p) if firsts. placeOf(node) is
// the place of its owner; link(place, begin) is told where each list
// begins, put(node, at) where each node goes. A stable sort by owner place
// of the nodes taken from the newest: by the high bits, each member taking
// a range of the nodes, then run by run, each run sorted by one member.
template <class TPlaceOf, class TLink, class TPut, class TFetch>
void LayOutShared(TWorkers& crew, uint32_t tabled, bool firsts, uint32_t owners, const TPlaceOf& placeOf,
                  const TLink& link, const TPut& put, const TFetch& fetch, const TBudgetCheck& check) {
  const uint32_t nodes = tabled + (firsts ? owners : 0);
  const auto nodeAt = [&](size_t k) { return static_cast<uint32_t>(k < tabled ? tabled - 1 - k : k); };
  unsigned bits = 0;
  while (bits < 32 && (uint64_t{1} << bits) < owners) ++bits;
  const unsigned shift = bits > RunBits ? bits - RunBits : 0;
  const size_t runs = (owners >> shift) + 1;
  const auto members = static_cast<size_t>(crew.Count());
  check(size_t{nodes} * sizeof(uint32_t) + members * (runs + 1) * sizeof(uint32_t));
  std::vector<std::vector<uint32_t>> counts(members, std::vector<uint32_t>(runs + 1));
  crew.ForRanges(nodes, [&](int member, size_t begin, size_t end) {
    std::vector<uint32_t>& own = counts[static_cast<size_t>(member)];
    for (size_t k = begin; k < end; ++k) ++own[placeOf(nodeAt(k)) >> shift];
  });
  // Where each member's nodes of each run go: runs in order, members in
  // order within a run.
  std::vector<uint32_t> runBegin(runs + 1);
  uint32_t at = 0;
  for (size_t r = 0; r < runs; ++r) {
    runBegin[r] = at;
    for (size_t m = 0; m < members; ++m) at += std::exchange(counts[m][r], at);
  }
  runBegin[runs] = at;
  TBigArray<uint32_t> sorted(nodes);
  crew.ForRanges(nodes, [&](int member, size_t begin, size_t end) {
    std::vector<uint32_t>& next = counts[static_cast<size_t>(member)];
    for (size_t k = begin; k < end; ++k) {
      const uint32_t node = nodeAt(k);
      sorted[next[placeOf(node) >> shift]++] = node;
    }
  });
  std::atomic<size_t> nextRun{0};
  crew.Run([&](int) {
    std::vector<uint32_t> within;
    for (size_t r; (r = nextRun.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      const uint32_t first = static_cast<uint32_t>(r << shift);
      if (first >= owners) continue;
      const uint32_t last = std::min<uint32_t>(owners, static_cast<uint32_t>((r + 1) << shift));
      within.assign(last - first, 0);
      const uint32_t runEnd = runBegin[r + 1];
      for (uint32_t k = runBegin[r]; k < runEnd; ++k) {
        if (k + FreezeLead < runEnd) fetch(sorted[k + FreezeLead], false);
        ++within[placeOf(sorted[k]) - first];
      }
      uint32_t begin = runBegin[r];
      for (uint32_t q = first; q < last; ++q) {
        link(q, begin);
        begin += std::exchange(within[q - first], begin);
      }
      for (uint32_t k = runBegin[r]; k < runEnd; ++k) {
        if (k + FreezeLead < runEnd) fetch(sorted[k + FreezeLead], true);
        const uint32_t node = sorted[k];
        put(node, within[placeOf(node) - first]++);
      }
    }
  });
}

// The records of a table's first count nodes, on crew's members if any.
template <class TBucket>
auto TakeShared(const TLevelTable<TBucket>& table, uint32_t count, TWorkers* crew) {
  using TRecordType = typename TLevelTable<TBucket>::TRecordType;
  if (crew == nullptr || count == 0) return table.TakeRecords(count);
  TBigArray<TRecordType> records(count);
  crew->ForRanges(table.BucketCount(),
                  [&](int, size_t begin, size_t end) { table.TakeRecordsOf(begin, end, records.data()); });
  return records;
}

}  // namespace

void TNodeLayout::Build(TNodeCounter& counter, TMemoryBudget& budget, int32_t depth, int32_t derivedLevels,
                        TokenId nextId, std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, const TBudgetCheck& check,
                        const TBuildProgress& progress, int threads) {
  Depth = depth;
  // The steps: the levels that keying by Ids leaves to derive (the second
  // and third from depth 5, the second at depth 4), each level laid out,
  // and the sums. The derivations count whether or not the levels were
  // keyed by Ids, which depends on the threads, so that the reports do not.
  const int32_t derivable = derivedLevels;
  const auto steps = static_cast<uint32_t>(derivable + depth + 1);
  uint32_t done = 0;
  const auto stepDone = [&] {
    ++done;
    if (progress) progress(done, steps);
  };
  // The nodes of the levels counted by Ids, by number and keyed by owner,
  // the levels above them derived.
  std::array<TBigArray<TInnerRecord>, 5> derived;
  while (counter.KeyedByIds() != 0) {
    const auto levelNumber = static_cast<size_t>(counter.KeyedByIds());
    derived[levelNumber] = counter.DeriveLevelAbove(check);
    stepDone();
  }
  while (done < static_cast<uint32_t>(derivable)) stepDone();

  // Node positions of the frozen trie are 32-bit, with 0 as nil.
  const int32_t levels = counter.LevelCount();
  uint64_t nodes = 0;
  for (int32_t k = 1; k <= levels; ++k) nodes += nodesPerLevel[k] = counter.LevelAt(k).Size;
  if (nodes >= UINT32_MAX - 2) throw EOutOfMemory();
  check((nodes + 1) * sizeof(TFrozenNode));
  Frozen = TBigArray<TFrozenNode>(nodes + 1);
  DeepBegin = nodes + 1 - counter.LevelAt(levels).Size;
  // A large trie is laid out on every thread, with the same result.
  std::unique_ptr<TWorkers> crew;
  if (threads >= SharedFreezeThreads && nodes >= SharedFreezeFrom) crew = std::make_unique<TWorkers>(threads);
  if (crew && crew->Count() < 2) crew.reset();

  // Level by level, each list from its newest node to its oldest, the lists
  // in the order of their owners: a counting sort of each level by the new
  // position of its parent, walking the records from the newest. place[i] is
  // the position of node i within its level; base the position of the
  // level's first node.
  TBigArray<uint32_t> placeAbove;
  uint32_t baseAbove = 0;
  uint32_t base = 1;
  for (int32_t levelNumber = 1; levelNumber <= levels; stepDone(), ++levelNumber) {
    TLevel& level = counter.LevelAt(levelNumber);
    const TLevelAccount account = budget.Level(levelNumber);
    const uint32_t size = level.Size;
    if (levelNumber == 1) {
      // The root list: node i has Id i + 1, and the newest comes first.
      std::vector<uint32_t>& counts = counter.FirstCounts();
      for (uint32_t i = 0; i < size; ++i) {
        Frozen[base + size - 1 - i] = TFrozenNode{static_cast<TokenId>(i + 1), counts[i], 0};
      }
      check(size_t{size} * sizeof(uint32_t));
      TBigArray<uint32_t> place(size);
      for (uint32_t i = 0; i < size; ++i) place[i] = size - 1 - i;
      std::vector<uint32_t>().swap(counts);
      account.Set(0);
      placeAbove = std::move(place);
      baseAbove = base;
      base += size;
      continue;
    }
    if (levelNumber == levels) {
      FreezeDeepest(counter, budget, levelNumber, placeAbove, baseAbove, base, check, crew.get());
      baseAbove = base;
      base += size;
      continue;
    }
    // The level's nodes in order of creation, taken out of its table, which
    // then goes.
    check(size_t{size} * (sizeof(TInnerRecord) + 2 * sizeof(uint32_t)));
    const auto index = static_cast<size_t>(levelNumber);
    TBigArray<TInnerRecord> records = !level.InnerRecords.empty() ? std::move(level.InnerRecords)
                                      : index < derived.size() && !derived[index].empty()
                                          ? std::move(derived[index])
                                          : TakeShared(level.InnerTable, size, crew.get());
    level.InnerTable.Release();
    account.Set(records.Bytes());

    // place[i] first holds the position of node i's parent, then its own,
    // for the next level to read. The random reads and updates are fetched
    // a few nodes ahead.
    TBigArray<uint32_t> place(size);
    const auto owners = static_cast<uint32_t>(placeAbove.size());
    if (crew) {
      crew->ForRanges(size, [&](int, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) place[i] = placeAbove[records[i].Parent];
      });
      LayOutShared(
          *crew, size, false, owners, [&](uint32_t i) { return place[i]; },
          [&](uint32_t owner, uint32_t begin) { Frozen[baseAbove + owner].Link = base + begin; },
          [&](uint32_t i, uint32_t at) {
            place[i] = at;
            Frozen[base + at] = TFrozenNode{records[i].Id, 0, 0};
          },
          [&](uint32_t i, bool putting) {
            if (putting) {
              __builtin_prefetch(&place[i], 1);
              __builtin_prefetch(&records[i]);
            } else {
              __builtin_prefetch(&place[i]);
            }
          },
          check);
    } else {
      TBigArray<uint32_t> next(size_t{owners} + 1);
      for (uint32_t i = 0; i < size; ++i) {
        if (i + FreezeLead < size) __builtin_prefetch(&placeAbove[records[i + FreezeLead].Parent]);
        place[i] = placeAbove[records[i].Parent];
      }
      for (uint32_t i = 0; i < size; ++i) {
        if (i + FreezeLead < size) __builtin_prefetch(&next[place[i + FreezeLead] + 1]);
        ++next[place[i] + 1];
      }
      LinkLists(next, owners, baseAbove, base);
      for (uint32_t i = size; i-- > 0;) {
        if (i >= FreezeLead) __builtin_prefetch(&next[place[i - FreezeLead]]);
        const uint32_t at = next[place[i]]++;
        place[i] = at;
        Frozen[base + at] = TFrozenNode{records[i].Id, 0, 0};
      }
    }
    records = TBigArray<TInnerRecord>();
    account.Set(0);
    placeAbove = std::move(place);
    baseAbove = base;
    base += size;
  }
  placeAbove = TBigArray<uint32_t>();

  // Running sums of counts within each list, from the deepest lists up:
  // above the deepest level a node's count is the sum over its list, done
  // by the time the list of its owner, at a lower position, is summed.
  // Level by level from the one above the deepest up, each owner's list
  // apart (on every thread where the trie is shared out), then the root
  // list.
  const auto sumLists = [&](uint32_t firstOwner, size_t begin, size_t end) {
    for (size_t owner = firstOwner + begin; owner < firstOwner + end; ++owner) {
      const uint32_t last = ListBegin(static_cast<NodeRef>(owner + 1));
      uint32_t sum = 0;
      for (uint32_t n = ListBegin(static_cast<NodeRef>(owner)); n < last; ++n) Frozen[n].Sum = sum += Frozen[n].Sum;
      if (owner > 0) Frozen[owner].Sum = sum;
    }
  };
  uint32_t levelEnd = baseAbove;
  for (int32_t levelNumber = levels - 1; levelNumber >= 1; --levelNumber) {
    const auto size = static_cast<uint32_t>(nodesPerLevel[static_cast<size_t>(levelNumber)]);
    const uint32_t levelBegin = levelEnd - size;
    if (crew) {
      crew->ForRanges(size, [&](int, size_t begin, size_t end) { sumLists(levelBegin, begin, end); });
    } else {
      sumLists(levelBegin, 0, size);
    }
    levelEnd = levelBegin;
  }
  sumLists(0, 0, 1);
  stepDone();

  check(static_cast<size_t>(nextId) * sizeof(NodeRef));
  RootChoices = TBigArray<NodeRef>(static_cast<size_t>(nextId));
  for (NodeRef n = ListBegin(Nil); n < ListBegin(1); ++n) RootChoices[Frozen[n].Id] = n;
}

void TNodeLayout::LinkLists(TBigArray<uint32_t>& next, uint32_t owners, uint32_t baseAbove, uint32_t base) {
  for (uint32_t p = 0; p < owners; ++p) next[p + 1] += next[p];
  for (uint32_t p = 0; p < owners; ++p) Frozen[baseAbove + p].Link = base + next[p];
}

void TNodeLayout::FreezeDeepest(TNodeCounter& counter, TMemoryBudget& budget, int32_t levelNumber,
                                const TBigArray<uint32_t>& placeAbove, uint32_t baseAbove, uint32_t base,
                                const TBudgetCheck& check, TWorkers* crew) {
  // Each list holds the children its owner's table holds, from the newest,
  // then its first child if kept apart: the tabled ones come out of the
  // table in order of creation, the first ones are read where they stand,
  // by owner. No level below reads this one's places, so the owner's place
  // is looked up again where it is needed rather than held.
  TLevel& level = counter.LevelAt(levelNumber);
  const TLevelAccount account = budget.Level(levelNumber);
  const bool keepsFirst = counter.KeepsFirstChildren(levelNumber);
  const uint32_t tabled = keepsFirst ? level.Tabled : level.Size;
  const auto owners = static_cast<uint32_t>(placeAbove.size());
  check(size_t{tabled} * sizeof(TRecord) + (size_t{owners} + 1) * sizeof(uint32_t));
  TBigArray<TRecord> records =
      !level.Records.empty() ? std::move(level.Records) : TakeShared(level.Table, tabled, crew);
  level.Table.Release();
  account.Set(records.Bytes() + level.FirstChildren.Bytes() + level.FirstContexts.Bytes() + level.Contexts.Bytes());
  // Every node above the deepest level has a child, the one that the
  // window that created it brought: where first children are kept apart,
  // every owner has one, the last of its list.
  const TLevel::TFirstChild* first = level.FirstChildren.data();
  const uint32_t firsts = keepsFirst ? owners : 0;
  const uint32_t* contexts = level.Contexts.data();
  const uint32_t* firstContexts = level.FirstContexts.data();

  // The lists' sizes, then where each begins. The random reads and updates
  // are fetched a few nodes ahead (twice as far for a read that another
  // fetch depends on).
  const auto ownerPlace = [&](uint32_t i) { return placeAbove[records[i].Parent]; };
  // Contexts are kept from depth 3 on; they go into the nodes' links.
  const bool link = !level.Contexts.empty();
  const auto contextPlace = [&](uint32_t context) { return context != 0 ? baseAbove + placeAbove[context - 1] : 0; };
  if (crew != nullptr) {
    check(size_t{tabled} * sizeof(uint32_t));
    TBigArray<uint32_t> places(tabled);
    crew->ForRanges(tabled, [&](int, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) places[i] = ownerPlace(static_cast<uint32_t>(i));
    });
    LayOutShared(
        *crew, tabled, firsts != 0, owners,
        [&](uint32_t node) { return node < tabled ? places[node] : placeAbove[node - tabled]; },
        [&](uint32_t owner, uint32_t begin) { Frozen[baseAbove + owner].Link = base + begin; },
        [&](uint32_t node, uint32_t at) {
          if (node < tabled) {
            const TRecord& record = records[node];
            Frozen[base + at] = TFrozenNode{record.Id, record.Count, link ? contextPlace(contexts[node]) : 0};
          } else {
            const TLevel::TFirstChild& child = first[node - tabled];
            Frozen[base + at] = TFrozenNode{child.Id, child.Count, contextPlace(firstContexts[node - tabled])};
          }
        },
        [&](uint32_t node, bool putting) {
          if (node < tabled) {
            __builtin_prefetch(&places[node]);
            if (putting) {
              __builtin_prefetch(&records[node]);
              if (link) __builtin_prefetch(&contexts[node]);
            }
          } else {
            __builtin_prefetch(&placeAbove[node - tabled]);
            if (putting) {
              __builtin_prefetch(&first[node - tabled]);
              __builtin_prefetch(&firstContexts[node - tabled]);
            }
          }
        },
        check);
  } else {
    TBigArray<uint32_t> next(size_t{owners} + 1);
    if (firsts != 0) std::fill(next.begin() + 1, next.end(), 1u);
    for (uint32_t i = 0; i < tabled; ++i) {
      if (i + 2 * FreezeLead < tabled) __builtin_prefetch(&placeAbove[records[i + 2 * FreezeLead].Parent]);
      if (i + FreezeLead < tabled) __builtin_prefetch(&next[ownerPlace(i + FreezeLead) + 1]);
      ++next[ownerPlace(i) + 1];
    }
    LinkLists(next, owners, baseAbove, base);

    for (uint32_t i = tabled; i-- > 0;) {
      if (i >= 2 * FreezeLead) __builtin_prefetch(&placeAbove[records[i - 2 * FreezeLead].Parent]);
      if (i >= FreezeLead) {
        __builtin_prefetch(&next[ownerPlace(i - FreezeLead)]);
        if (link && contexts[i - FreezeLead] != 0) __builtin_prefetch(&placeAbove[contexts[i - FreezeLead] - 1]);
      }
      const TRecord& record = records[i];
      const uint32_t at = next[ownerPlace(i)]++;
      Frozen[base + at] = TFrozenNode{record.Id, record.Count, link ? contextPlace(contexts[i]) : 0};
    }
    for (uint32_t p = 0; p < firsts; ++p) {
      if (p + FreezeLead < firsts) {
        __builtin_prefetch(&next[placeAbove[p + FreezeLead]]);
        if (firstContexts[p + FreezeLead] != 0) __builtin_prefetch(&placeAbove[firstContexts[p + FreezeLead] - 1]);
      }
      // The tabled children have moved next[] on to the list's last node.
      const TLevel::TFirstChild& child = first[p];
      const uint32_t at = next[placeAbove[p]];
      Frozen[base + at] = TFrozenNode{child.Id, child.Count, contextPlace(firstContexts[p])};
    }
  }
  records = TBigArray<TRecord>();
  level.FirstChildren = TBigArray<TLevel::TFirstChild>();
  level.FirstContexts = TBigArray<uint32_t>();
  level.Contexts = TBigArray<uint32_t>();
  account.Set(0);
}

void TNodeLayout::Clear() {
  Depth = 0;
  Frozen = TBigArray<TFrozenNode>();
  DeepBegin = 0;
  RootChoices = TBigArray<NodeRef>();
}

TNodeLayout TNodeLayout::View(const TImage& image) {
  TNodeLayout layout;
  layout.Depth = image.Depth;
  layout.DeepBegin = image.DeepBegin;
  layout.Frozen = TBigArray<TFrozenNode>::View(image.Nodes.data(), image.Nodes.size());
  layout.RootChoices = TBigArray<NodeRef>::View(image.RootChoices.data(), image.RootChoices.size());
  return layout;
}

std::string TNodeLayout::CheckImage(const TImage& image, TokenId nextId, int64_t windows,
                                    const std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, bool releasePages) {
  const int32_t depth = image.Depth;
  const std::span<const TFrozenNode> nodes = image.Nodes;
  const auto at = [](const char* what, uint64_t n) { return std::string(what) + " at node " + std::to_string(n); };
  // The levels stand one after another from node 1, each of the size the
  // statistics give, and none is empty.
  std::array<uint64_t, MaxDepth + 2> start{};
  start[1] = 1;
  for (int32_t level = 1; level <= depth; ++level) {
    if (nodesPerLevel[level] == 0) return "level " + std::to_string(level) + " has no node";
    start[level + 1] = start[level] + nodesPerLevel[level];
    if (start[level + 1] > UINT32_MAX - 2) return "too many nodes";
  }
  const uint64_t size = start[depth + 1];
  if (nodes.size() != size) return "the nodes are not as many as the levels hold";
  if (image.DeepBegin != start[depth]) return "the deepest level does not begin where the levels say";
  if (image.RootChoices.size() != static_cast<size_t>(nextId)) return "the index of the root list has the wrong size";
  // Above the deepest level each node's list begins where the link says
  // and ends where the next node's begins: the links rise strictly (no
  // list is empty), and the first node of each level links to the first
  // node of the next, so that every list lies in the level below its owner.
  TPassedPages linksRead(nodes.data(), releasePages);
  for (int32_t level = 1; level < depth; ++level) {
    for (uint64_t n = start[level]; n < start[level + 1]; ++n) {
      if (n % 4096 == 0) linksRead.Reached(&nodes[n]);
      const uint64_t link = nodes[n].Link;
      if ((n == start[level] && link != start[level + 1]) || (n > 1 && link <= nodes[n - 1].Link))
        return at("a list out of order", n);
    }
  }
  if (depth > 1 && nodes[start[depth] - 1].Link >= size) return at("a list out of order", start[depth] - 1);
  // On the deepest level the link is a node of the level above it, or 0.
  for (uint64_t n = start[depth]; n < size; ++n) {
    if (n % 4096 == 0) linksRead.Reached(&nodes[n]);
    const uint64_t link = nodes[n].Link;
    const bool sound = depth < 3 ? link == 0 : link == 0 || (link >= start[depth - 1] && link < start[depth]);
    if (!sound) return at("a link out of range", n);
  }
  // Every Id names a token; within each list the running sums rise, and
  // the root list's last is the number of windows.
  uint64_t listEnd = depth > 1 ? start[2] : size;
  uint64_t owner = 0;
  // Two passes in step: over the nodes, and over the owners, whose links
  // end the lists.
  TPassedPages nodesRead(nodes.data(), releasePages), ownersRead(nodes.data(), releasePages);
  for (uint64_t n = 1; n < size; ++n) {
    if (n % 4096 == 0) {
      nodesRead.Reached(&nodes[n]);
      ownersRead.Reached(&nodes[owner]);
    }
    if (nodes[n].Id < 1 || nodes[n].Id >= nextId) return at("an Id out of range", n);
    const bool head = n == 1 || n == listEnd;
    if (n == listEnd) {
      // The next owner's list, if there is one; the deepest level's lists
      // are empty.
      ++owner;
      listEnd = owner + 1 < start[depth] ? nodes[owner + 1].Link : size;
    }
    if (nodes[n].Sum == 0 || (!head && nodes[n].Sum <= nodes[n - 1].Sum))
      return at("a running sum that does not rise", n);
  }
  const uint64_t rootEnd = depth > 1 ? start[2] : size;
  if (nodes[rootEnd - 1].Sum != static_cast<uint64_t>(windows)) return "the root list does not count every window";
  TPassedPages rootRead(image.RootChoices.data(), releasePages);
  for (size_t id = 0; id < image.RootChoices.size(); ++id) {
    if (id % 4096 == 0) rootRead.Reached(&image.RootChoices[id]);
    const NodeRef node = image.RootChoices[id];
    if (node != Nil && (node >= rootEnd || nodes[node].Id != static_cast<TokenId>(id)))
      return "the index of the root list is wrong at Id " + std::to_string(id);
  }
  return {};
}

NodeRef TNodeLayout::FindChoice(ListRef list, TokenId id) const {
  if (list == RootList) return id > 0 && static_cast<size_t>(id) < RootChoices.size() ? RootChoices[id] : Nil;
  const NodeRef begin = ListBegin(list.Owner), end = ListBegin(list.Owner + 1);
  for (NodeRef n = begin; n < end; ++n)
    if (Frozen[n].Id == id) return n;
  return Nil;
}

TChoice TNodeLayout::Node(NodeRef node) const {
  // The list of node is the last one that begins at or before it: the
  // root's, or that of an owner above the deepest level, whose lists begin
  // in the order of the owners.
  NodeRef parent = Nil;
  if (node >= ListBegin(1)) {
    NodeRef lo = 1, hi = DeepBegin - 1;
    while (lo < hi) {
      const NodeRef mid = lo + (hi - lo + 1) / 2;
      if (Frozen[mid].Link <= node) lo = mid;
      else hi = mid - 1;
    }
    parent = lo;
  }
  const NodeRef begin = ListBegin(parent);
  TChoice choice;
  choice.Id = Frozen[node].Id;
  choice.Next = node + 1 < ListBegin(parent + 1) ? node + 1 : Nil;
  choice.Count =
      static_cast<int64_t>(Frozen[node].Sum) - (node > begin ? static_cast<int64_t>(Frozen[node - 1].Sum) : 0);
  choice.Children = List(ListRef(node));
  return choice;
}

}  // namespace pastiche
