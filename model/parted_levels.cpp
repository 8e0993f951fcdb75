// The levels counted in parts: the windows are sorted by the part that
// their first two Ids hash to, and each part counts its windows in window
// order through small tables of its own, one per level.
//
// A node from the third level on has its parent's part, so each part holds
// whole lists there and numbers their nodes in the order one thread would
// create them; those levels are numbered part after part, which keeps every
// list's order, all the freeze reads of the numbers. A list of the second
// level (under a first Id) spans parts: that level is numbered by the
// window that created each node, across the parts.
//
// At depths 4 and 5, while every Id fits 21 bits, a part counts the level
// above the deepest by the windows' first Ids, and the deepest by its
// nodes, two look-ups a window; the levels between are derived from the
// nodes of the level counted by Ids, in the order of their creation, which
// is the order of the windows that created them.
#include "model/parted_levels.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/big_array.h"
#include "model/errors.h"
#include "model/level_table.h"
#include "model/node_counter.h"
#include "model/workers.h"

namespace pastiche {

namespace {

// A part counts its windows in blocks of PartBlock, a level at a time,
// fetching the tokens of the windows TokenLead ahead, and in each level
// the slots of those SlotLead ahead.
constexpr size_t PartBlock = 256;
constexpr size_t TokenLead = 16;
constexpr size_t SlotLead = 8;
// Windows per part, on average, for a text of many.
constexpr size_t PartWindows = 16384;

constexpr uint64_t Golden = 0x9E3779B97F4A7C15ULL;

// The part of a window, from its first two Ids.
uint64_t Mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ULL;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dULL;
  x ^= x >> 33;
  return x;
}

// A slot of a part's table: the key (Low, and with a key of four Ids High,
// its first), the node's number in the part, and on the deepest level (whose
// keys fit Low) its count in High.
struct TSlot {
  uint64_t Low;  // 0: free
  uint32_t High;
  uint32_t Node;
};

// One level of one part: an open-addressing table of slots, at most seven
// eighths full, whose nodes are numbered in the order they come.
template <bool Wide>
struct TTable {
  std::vector<TSlot> Slots;
  unsigned Bits = 0;
  uint32_t Size = 0;

  size_t Bytes() const { return Slots.capacity() * sizeof(TSlot); }
  uint64_t Home(uint64_t low, uint32_t high) const {
    return ((low ^ (Wide ? uint64_t{high} * Golden : 0)) * Golden) >> (64 - Bits);
  }
  void Grow(const TLevelAccount& account) {
    const unsigned bits = Slots.empty() ? 6 : Bits + 1;
    const size_t slots = size_t{1} << bits;
    account.Check(slots * sizeof(TSlot));
    std::vector<TSlot> grown(slots, TSlot{0, 0, 0});
    const size_t before = Bytes();
    std::swap(Slots, grown);
    Bits = bits;
    const uint64_t mask = slots - 1;
    for (const TSlot& slot : grown) {
      if (slot.Low == 0) continue;
      uint64_t at = Home(slot.Low, slot.High);
      while (Slots[at].Low != 0) at = (at + 1) & mask;
      Slots[at] = slot;
    }
    account.Add(Bytes());
    account.Sub(before);
  }
  void Fetch(uint64_t low, uint32_t high) const { __builtin_prefetch(&Slots[Home(low, high)]); }
  // The slot of the key, its node made the next one if it is new (second:
  // whether it is).
  std::pair<TSlot*, bool> Find(uint64_t low, uint32_t high, const TLevelAccount& account) {
    const uint64_t mask = Slots.size() - 1;
    uint64_t at = Home(low, high);
    for (;;) {
      TSlot& slot = Slots[at];
      if (slot.Low == low && (!Wide || slot.High == high)) return {&slot, false};
      if (slot.Low == 0) break;
      at = (at + 1) & mask;
    }
    if (size_t{Size} + 1 > Slots.size() / 8 * 7) {
      Grow(account);
      at = Home(low, high);
      while (Slots[at].Low != 0) at = (at + 1) & (Slots.size() - 1);
    }
    TSlot& slot = Slots[at];
    slot = TSlot{low, Wide ? high : 0, Size++};
    return {&slot, true};
  }
};

// The Id a key by Ids ends with.
TokenId LastId(uint64_t low) { return static_cast<TokenId>(low & MaxPackedId); }

// The levels of one part: each level's table (a key of four Ids in Wide),
// and by node: on the second level the window that created it (then its
// number in the level), on the level counted by Ids too, and there and on
// the levels derived from it the parent's number in the part; on the
// deepest the window that created it.
struct TPart {
  std::vector<TTable<false>> Tables;  // level k at k - 2
  TTable<true> Wide;
  std::vector<uint32_t> SecondFirst;
  std::vector<uint32_t> KeyedFirst;
  std::vector<std::vector<uint32_t>> Parents;  // level k at k - 2
  std::vector<uint32_t> DeepFirst;
  // From depth 3, by node of the level above the deepest, its first child,
  // which most windows there go to, with the window that created it: the
  // deepest table holds the later children only.
  struct TFirst {
    TokenId Id;  // 0: none yet
    uint32_t Count;
    uint32_t First;
  };
  std::vector<TFirst> Firsts;
  // Once counted, each level's nodes by their numbers in the part, the
  // tables gone: above the deepest the parent's number in the part (on the
  // second level its first Id) and the Id, on the deepest (its tabled
  // nodes) their counts too.
  std::vector<std::vector<TInnerRecord>> Nodes;  // level k at k - 2
  std::vector<TRecord> Deep;
  // Where the part's nodes begin in each level from the third.
  std::vector<uint32_t> Base;
};

class TPartedCounter {
public:
  TPartedCounter(TMemoryBudget& budget, TBigArray<TokenId>& tokens, size_t windows, int32_t depth, bool keyByIds,
                 TWorkers& crew)
      : Budget(budget), Kept(tokens), Tokens(tokens.data()), Windows(windows), Depth(depth), Crew(crew) {
    unsigned bits = 4;
    while (bits < 14 && (size_t{1} << bits) * PartWindows < windows) ++bits;
    PartBits = bits;
    PartCount = size_t{1} << bits;
    // The level counted by Ids, where there is one.
    Keyed = keyByIds && (depth == 4 || depth == 5) ? depth - 1 : 0;
  }

  void Count(TNodeCounter& counter, const TBudgetCheck& check);

private:
  uint32_t PartOf(TokenId first, TokenId second) const {
    return static_cast<uint32_t>(Mix(KeyOf(static_cast<uint32_t>(first), second)) >> (64 - PartBits));
  }
  void SortWindows(const TBudgetCheck& check);
  void CountPart(uint32_t p);
  void CountDeepest(TPart& part, const uint32_t* windows, const uint32_t* owners, const uint64_t* keys, size_t count,
                    const TLevelAccount& account);
  void DeriveLevels(TPart& part, std::vector<TLevelAccount>& accounts);
  void ResolveContexts();
  void TakeNodes(TPart& part, std::vector<TLevelAccount>& accounts);
  void NumberSecondLevel(const TBudgetCheck& check);
  void LinkContexts();
  void MakeRecords(TNodeCounter& counter, const TBudgetCheck& check);
  // The number in its level of node local of part p at level.
  uint32_t NumberOf(int32_t level, const TPart& part, uint32_t local) const {
    return level == 2 ? part.SecondFirst[local] : part.Base[static_cast<size_t>(level - 3)] + local;
  }

  TMemoryBudget& Budget;
  TBigArray<TokenId>& Kept;
  TokenId* Tokens;
  size_t Windows;
  int32_t Depth;
  int32_t Keyed = 0;
  TWorkers& Crew;
  unsigned PartBits = 0;
  size_t PartCount = 0;
  std::vector<TPart> Parts;
  // The windows sorted by part, each part's in window order; once counted,
  // each window's node of the level above the deepest, in its part.
  TBigArray<uint32_t> Sorted;
  std::vector<size_t> PartBegin;
  // By member, by part: where the member's windows of the part begin.
  std::vector<std::vector<uint32_t>> Start;
  std::vector<uint32_t> LevelSizes;  // by level number
};

void TPartedCounter::SortWindows(const TBudgetCheck& check) {
  const auto members = static_cast<size_t>(Crew.Count());
  check(Windows * sizeof(uint32_t) + members * PartCount * sizeof(uint32_t));
  Sorted = TBigArray<uint32_t>(Windows);
  Start.assign(members, std::vector<uint32_t>(PartCount));
  Crew.ForRanges(Windows, [&](int member, size_t from, size_t to) {
    std::vector<uint32_t>& counts = Start[static_cast<size_t>(member)];
    for (size_t w = from; w < to; ++w) ++counts[PartOf(Tokens[w], Tokens[w + 1])];
  });
  PartBegin.assign(PartCount + 1, 0);
  size_t at = 0;
  for (size_t p = 0; p < PartCount; ++p) {
    PartBegin[p] = at;
    for (std::vector<uint32_t>& start : Start) at += std::exchange(start[p], static_cast<uint32_t>(at));
  }
  PartBegin[PartCount] = at;
  Crew.ForRanges(Windows, [&](int member, size_t from, size_t to) {
    std::vector<uint32_t> next = Start[static_cast<size_t>(member)];
    for (size_t w = from; w < to; ++w) Sorted[next[PartOf(Tokens[w], Tokens[w + 1])]++] = static_cast<uint32_t>(w);
  });
}

void TPartedCounter::CountPart(uint32_t p) {
  TPart& part = Parts[p];
  const size_t first = PartBegin[p], last = PartBegin[p + 1];
  const auto levels = static_cast<size_t>(Depth - 1);
  if (first == last) {
    part.Nodes.resize(levels - 1);
    return;
  }
  part.Tables.resize(levels);
  std::vector<TLevelAccount> accounts;
  for (int32_t level = 2; level <= Depth; ++level) accounts.push_back(Budget.Level(level));
  const size_t deepest = levels - 1;
  const bool links = Depth >= 3;
  // The levels counted window by window: every level, or the one keyed by
  // Ids and the deepest.
  const size_t from = Keyed != 0 ? static_cast<size_t>(Keyed - 2) : 0;
  const bool wide = Keyed == 4;
  for (size_t level = from; level < levels; ++level) {
    if (wide && level == from) part.Wide.Grow(accounts[level]);
    else part.Tables[level].Grow(accounts[level]);
  }
  // A block of windows at a time, level by level, as one thread counts a
  // batch: each level's keys are known before its look-ups, so the slots
  // of the windows ahead are fetched while one is counted.
  std::array<uint32_t, PartBlock> windows;
  std::array<uint32_t, PartBlock> nodes;
  std::array<uint64_t, PartBlock> lows;
  std::array<uint32_t, PartBlock> highs{};
  for (size_t block = first; block < last; block += PartBlock) {
    const size_t count = std::min(PartBlock, last - block);
    std::copy(Sorted.begin() + block, Sorted.begin() + block + count, windows.begin());
    for (size_t level = from; level < levels; ++level) {
      for (size_t j = 0; j < count; ++j) {
        if (level == from && j + TokenLead < count) __builtin_prefetch(Tokens + windows[j + TokenLead]);
        const TokenId* ids = Tokens + windows[j];
        if (level != from) {
          lows[j] = KeyOf(nodes[j], ids[level + 1]);
        } else if (Keyed == 0) {
          lows[j] = KeyOf(static_cast<uint32_t>(ids[0]), ids[1]);
        } else if (wide) {
          const TWideKey key = QuadKey(ids);
          lows[j] = key.Low;
          highs[j] = key.High;
        } else {
          lows[j] = TripleKey(ids);
        }
      }
      const auto step = [&](auto& table) {
        for (size_t j = 0; j < count; ++j) {
          if (j + SlotLead < count) table.Fetch(lows[j + SlotLead], highs[j + SlotLead]);
          const auto [slot, created] = table.Find(lows[j], highs[j], accounts[level]);
          if (level == deepest) {
            // At depth 2, where the second level is the deepest.
            ++slot->High;
            if (created) part.SecondFirst.push_back(windows[j]);
            continue;
          }
          if (created) {
            if (level == 0) part.SecondFirst.push_back(windows[j]);
            if (level == from && Keyed != 0) part.KeyedFirst.push_back(windows[j]);
          }
          nodes[j] = slot->Node;
        }
      };
      if (links && level == deepest)
        CountDeepest(part, windows.data(), nodes.data(), lows.data(), count, accounts[level]);
      else if (wide && level == from) step(part.Wide);
      else step(part.Tables[level]);
      // The node above the deepest, for the contexts.
      if (links && level + 1 == deepest) std::copy(nodes.begin(), nodes.begin() + count, Sorted.begin() + block);
    }
  }
  if (Keyed != 0) DeriveLevels(part, accounts);
  accounts[0].Add(part.SecondFirst.capacity() * sizeof(uint32_t));
  accounts[deepest].Add(part.DeepFirst.capacity() * sizeof(uint32_t));
  TakeNodes(part, accounts);
}

void TPartedCounter::TakeNodes(TPart& part, std::vector<TLevelAccount>& accounts) {
  const auto levels = static_cast<size_t>(Depth - 1);
  const size_t deepest = levels - 1;
  part.Nodes.resize(deepest);
  const auto take = [&](size_t index, const auto& table) {
    const int32_t level = static_cast<int32_t>(index) + 2;
    // Keyed by its Ids (with the parents apart), or by the parent's number
    // in the part (or on the second level its first Id) and the Id.
    const bool byIds = Keyed != 0 && level >= 3 && level <= Keyed;
    const TLevelAccount& account = accounts[index];
    if (index == deepest) {
      account.Check(size_t{table.Size} * sizeof(TRecord));
      part.Deep.resize(table.Size);
    } else {
      account.Check(size_t{table.Size} * sizeof(TInnerRecord));
      part.Nodes[index].resize(table.Size);
    }
    for (const TSlot& slot : table.Slots) {
      if (slot.Low == 0) continue;
      const uint32_t parent = byIds ? part.Parents[index][slot.Node] : static_cast<uint32_t>(slot.Low >> 32);
      const TokenId id = byIds ? LastId(slot.Low) : static_cast<TokenId>(slot.Low & UINT32_MAX);
      if (index == deepest) part.Deep[slot.Node] = TRecord{parent, id, slot.High};
      else part.Nodes[index][slot.Node] = TInnerRecord{parent, id};
    }
    account.Add(index == deepest ? part.Deep.capacity() * sizeof(TRecord)
                                 : part.Nodes[index].capacity() * sizeof(TInnerRecord));
    account.Sub(table.Bytes());
  };
  for (size_t index = 0; index < levels; ++index) {
    if (Keyed == 4 && index == 2) {
      take(index, part.Wide);
      part.Wide = TTable<true>();
    } else {
      take(index, part.Tables[index]);
      part.Tables[index] = TTable<false>();
    }
  }
  for (size_t index = 0; index < part.Parents.size(); ++index) {
    accounts[index].Sub(part.Parents[index].capacity() * sizeof(uint32_t));
    std::vector<uint32_t>().swap(part.Parents[index]);
  }
}

void TPartedCounter::CountDeepest(TPart& part, const uint32_t* windows, const uint32_t* owners, const uint64_t* keys,
                                  size_t count, const TLevelAccount& account) {
  const size_t above = Keyed == 4 ? part.Wide.Size : part.Tables[static_cast<size_t>(Depth - 3)].Size;
  if (part.Firsts.size() < above) {
    const size_t before = part.Firsts.capacity();
    part.Firsts.resize(above, TPart::TFirst{0, 0, 0});
    account.Add((part.Firsts.capacity() - before) * sizeof(TPart::TFirst));
  }
  TTable<false>& table = part.Tables[static_cast<size_t>(Depth - 2)];
  for (size_t j = 0; j < count; ++j) {
    if (j + SlotLead < count) {
      __builtin_prefetch(&part.Firsts[owners[j + SlotLead]]);
      table.Fetch(keys[j + SlotLead], 0);
    }
    TPart::TFirst& first = part.Firsts[owners[j]];
    const auto id = static_cast<TokenId>(keys[j] & UINT32_MAX);
    if (first.Id == id) {
      ++first.Count;
      continue;
    }
    if (first.Id == 0) {
      first = TPart::TFirst{id, 1, windows[j]};
      continue;
    }
    const auto [slot, created] = table.Find(keys[j], 0, account);
    ++slot->High;
    if (created) part.DeepFirst.push_back(windows[j]);
  }
}

void TPartedCounter::DeriveLevels(TPart& part, std::vector<TLevelAccount>& accounts) {
  // The nodes of the level keyed by Ids in order of creation, each creating
  // its parent where it is new, as far down as the parents are new; every
  // level but the second keyed by its nodes' Ids.
  const auto keyed = static_cast<size_t>(Keyed - 2);
  const uint32_t size = Keyed == 4 ? part.Wide.Size : part.Tables[keyed].Size;
  part.Parents.resize(keyed + 1);
  for (size_t level = 0; level < keyed; ++level) part.Tables[level].Grow(accounts[level]);
  part.Parents[keyed].resize(size);
  accounts[keyed].Add(part.Parents[keyed].capacity() * sizeof(uint32_t));
  for (uint32_t node = 0; node < size; ++node) {
    const uint32_t w = part.KeyedFirst[node];
    const TokenId* ids = Tokens + w;
    uint32_t* parent = &part.Parents[keyed][node];
    for (size_t level = keyed; level-- > 0;) {
      const uint64_t key = level == 0 ? KeyOf(static_cast<uint32_t>(ids[0]), ids[1]) : TripleKey(ids);
      const auto [slot, created] = part.Tables[level].Find(key, 0, accounts[level]);
      *parent = slot->Node;
      if (!created) break;
      if (level == 0) {
        part.SecondFirst.push_back(w);
        break;
      }
      part.Parents[level].push_back(0);
      parent = &part.Parents[level].back();
    }
  }
  std::vector<uint32_t>().swap(part.KeyedFirst);
  for (size_t level = 1; level < keyed; ++level) accounts[level].Add(part.Parents[level].capacity() * sizeof(uint32_t));
}

void TPartedCounter::NumberSecondLevel(const TBudgetCheck& check) {
  // A mark per window that created a node of the second level, and the
  // marks before each word of them.
  const size_t words = (Windows + 63) / 64;
  check(words * (sizeof(uint64_t) + sizeof(uint32_t)));
  std::unique_ptr<std::atomic<uint64_t>[]> marks(new std::atomic<uint64_t>[words]);
  std::vector<uint32_t> before(words);
  Crew.ForRanges(words, [&](int, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) marks[k].store(0, std::memory_order_relaxed);
  });
  Crew.ForRanges(PartCount, [&](int, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p)
      for (const uint32_t w : Parts[p].SecondFirst)
        marks[w / 64].fetch_or(uint64_t{1} << (w % 64), std::memory_order_relaxed);
  });
  uint32_t sum = 0;
  for (size_t k = 0; k < words; ++k) {
    before[k] = sum;
    sum += static_cast<uint32_t>(std::popcount(marks[k].load(std::memory_order_relaxed)));
  }
  LevelSizes[2] = sum;
  Crew.ForRanges(PartCount, [&](int, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p)
      for (uint32_t& w : Parts[p].SecondFirst) {
        const uint64_t below = marks[w / 64].load(std::memory_order_relaxed) & ((uint64_t{1} << (w % 64)) - 1);
        w = before[w / 64] + static_cast<uint32_t>(std::popcount(below));
      }
  });
}

void TPartedCounter::LinkContexts() {
  // Each window's node of the level above the deepest, by its number there,
  // in place of the window's first Id, which nothing reads from here on
  // (but the Id after each member's windows, read here first).
  const auto members = static_cast<size_t>(Crew.Count());
  std::vector<TokenId> after(members);
  std::vector<std::pair<size_t, size_t>> ranges(members, {0, 0});
  Crew.ForRanges(Windows, [&](int member, size_t from, size_t to) {
    ranges[static_cast<size_t>(member)] = {from, to};
  });
  for (size_t m = 0; m < members; ++m) after[m] = Tokens[ranges[m].second];
  // Where each part's nodes of that level begin: from the third level on
  // their numbers run on from there, on the second they are looked up.
  const int32_t aboveLevel = Depth - 1;
  std::vector<uint32_t> begins(PartCount);
  std::vector<uint32_t> numbers;
  if (aboveLevel == 2) {
    for (size_t p = 0; p < PartCount; ++p) {
      begins[p] = static_cast<uint32_t>(numbers.size());
      numbers.insert(numbers.end(), Parts[p].SecondFirst.begin(), Parts[p].SecondFirst.end());
    }
  } else {
    for (size_t p = 0; p < PartCount; ++p) begins[p] = Parts[p].Base[static_cast<size_t>(aboveLevel - 3)];
  }
  Crew.Run([&](int member) {
    const auto [from, to] = ranges[static_cast<size_t>(member)];
    std::vector<uint32_t> next = Start[static_cast<size_t>(member)];
    for (size_t w = from; w < to; ++w) {
      const TokenId second = w + 1 < to ? Tokens[w + 1] : after[static_cast<size_t>(member)];
      const uint32_t p = PartOf(Tokens[w], second);
      const uint32_t local = Sorted[next[p]++];
      Tokens[w] = static_cast<TokenId>(aboveLevel == 2 ? numbers[begins[p] + local] : begins[p] + local);
    }
  });
}

void TPartedCounter::ResolveContexts() {
  // The deepest nodes' contexts, from the windows after those that created
  // them, in place of those windows.
  const auto context = [&](uint32_t w) { return w + 1 < Windows ? static_cast<uint32_t>(Tokens[w + 1]) + 1 : 0; };
  Crew.ForRanges(PartCount, [&](int, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) {
      for (uint32_t& w : Parts[p].DeepFirst) w = context(w);
      for (TPart::TFirst& first : Parts[p].Firsts) first.First = context(first.First);
    }
  });
}

void TPartedCounter::MakeRecords(TNodeCounter& counter, const TBudgetCheck& check) {
  const bool links = Depth >= 3;
  for (int32_t level = Depth; level >= 2; --level) {
    const auto index = static_cast<size_t>(level - 2);
    const uint32_t size = LevelSizes[static_cast<size_t>(level)];
    TLevel& out = counter.LevelAt(level);
    out.Size = size;
    const bool deepest = level == Depth;
    check(size_t{size} * (deepest ? sizeof(TRecord) + (links ? sizeof(uint32_t) : 0) : sizeof(TInnerRecord)));
    if (deepest) {
      out.Records = TBigArray<TRecord>(size);
      if (links) out.Contexts = TBigArray<uint32_t>(size);
    } else {
      out.InnerRecords = TBigArray<TInnerRecord>(size);
    }
    if (deepest && links) {
      // The tabled nodes, then every node above's first child.
      const uint32_t owners = LevelSizes[static_cast<size_t>(level - 1)];
      check(size_t{owners} * (sizeof(TLevel::TFirstChild) + sizeof(uint32_t)));
      out.Tabled = size;
      out.Size = size + owners;
      out.FirstChildren = TBigArray<TLevel::TFirstChild>(owners);
      out.FirstContexts = TBigArray<uint32_t>(owners);
      Crew.ForRanges(PartCount, [&](int, size_t from, size_t to) {
        for (size_t p = from; p < to; ++p) {
          TPart& part = Parts[p];
          for (uint32_t o = 0; o < part.Firsts.size(); ++o) {
            const uint32_t node = NumberOf(level - 1, part, o);
            out.FirstChildren[node] = TLevel::TFirstChild{part.Firsts[o].Id, part.Firsts[o].Count};
            out.FirstContexts[node] = part.Firsts[o].First;
          }
          std::vector<TPart::TFirst>().swap(part.Firsts);
        }
      });
    }
    Crew.ForRanges(PartCount, [&](int, size_t from, size_t to) {
      for (size_t p = from; p < to; ++p) {
        TPart& part = Parts[p];
        const auto parentOf = [&](uint32_t parent) {
          return level == 2 ? parent - 1 : NumberOf(level - 1, part, parent);
        };
        const TLevelAccount account = Budget.Level(level);
        if (deepest) {
          for (uint32_t local = 0; local < part.Deep.size(); ++local) {
            const TRecord& node = part.Deep[local];
            const uint32_t at = NumberOf(level, part, local);
            out.Records[at] = TRecord{parentOf(node.Parent), node.Id, node.Count};
            if (links) out.Contexts[at] = part.DeepFirst[local];
          }
          account.Sub(part.Deep.capacity() * sizeof(TRecord));
          std::vector<TRecord>().swap(part.Deep);
          continue;
        }
        // The level's nodes go; the levels below still read SecondFirst.
        std::vector<TInnerRecord>& nodes = part.Nodes[index];
        for (uint32_t local = 0; local < nodes.size(); ++local)
          out.InnerRecords[NumberOf(level, part, local)] = TInnerRecord{parentOf(nodes[local].Parent), nodes[local].Id};
        account.Sub(nodes.capacity() * sizeof(TInnerRecord));
        std::vector<TInnerRecord>().swap(nodes);
      }
    });
    Budget.Level(level).Add(out.Records.Bytes() + out.InnerRecords.Bytes() + out.Contexts.Bytes() +
                            out.FirstChildren.Bytes() + out.FirstContexts.Bytes());
  }
}

void TPartedCounter::Count(TNodeCounter& counter, const TBudgetCheck& check) {
  // The first level: node Id - 1 for every Id that begins a window, which
  // are Ids 1 to the largest (Ids are handed out in order of appearance).
  std::atomic<TokenId> largest{0};
  Crew.ForRanges(Windows, [&](int, size_t from, size_t to) {
    TokenId most = 0;
    for (size_t w = from; w < to; ++w) most = std::max(most, Tokens[w]);
    TokenId seen = largest.load(std::memory_order_relaxed);
    while (most > seen && !largest.compare_exchange_weak(seen, most, std::memory_order_relaxed)) {}
  });
  counter.TakeFirstLevel(static_cast<uint32_t>(largest.load()));

  Parts.resize(PartCount);
  SortWindows(check);
  std::atomic<size_t> nextPart{0};
  Crew.Run([&](int) {
    for (size_t p; (p = nextPart.fetch_add(1, std::memory_order_relaxed)) < PartCount;)
      CountPart(static_cast<uint32_t>(p));
  });
  LevelSizes.assign(static_cast<size_t>(Depth) + 1, 0);
  NumberSecondLevel(check);
  // From the third level, part after part.
  for (int32_t level = 3; level <= Depth; ++level) {
    uint64_t base = 0;
    for (TPart& part : Parts) {
      part.Base.push_back(static_cast<uint32_t>(base));
      base += level == Depth ? part.Deep.size() : part.Nodes[static_cast<size_t>(level - 2)].size();
    }
    if (base >= UINT32_MAX) throw EOutOfMemory();
    LevelSizes[static_cast<size_t>(level)] = static_cast<uint32_t>(base);
  }
  if (Depth >= 3) {
    LinkContexts();
    ResolveContexts();
  }
  Sorted = TBigArray<uint32_t>();
  Kept = TBigArray<TokenId>();
  MakeRecords(counter, check);
  // The parts' blocks are free now, in the arenas of the threads that took
  // them: they go back to the system before the freeze takes more. What
  // the levels hold is their records.
  Parts = std::vector<TPart>();
  ::malloc_trim(0);
  for (int32_t level = 2; level <= Depth; ++level) {
    const TLevel& out = counter.LevelAt(level);
    Budget.Level(level).Set(out.Records.Bytes() + out.InnerRecords.Bytes() + out.Contexts.Bytes() +
                            out.FirstChildren.Bytes() + out.FirstContexts.Bytes());
  }
}

}  // namespace

void CountLevelsInParts(TNodeCounter& counter, TMemoryBudget& budget, TBigArray<TokenId>& tokens, size_t windows,
                        int32_t depth, bool keyByIds, TWorkers& crew, const TBudgetCheck& check) {
  TPartedCounter(budget, tokens, windows, depth, keyByIds, crew).Count(counter, check);
}

}  // namespace pastiche
