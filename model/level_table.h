// The count table of one trie level under construction: an open-addressing
// table of cache-line buckets, each holding its nodes' keys and numbers
// (and, where the level keeps them, their counts) in one line.
//
// The contract: nodes are only ever inserted and looked up, never removed.
// A key's home bucket is chosen by the top bits of its hash; a probe walks
// bucket by bucket from there to the key's slot or the first free one. The
// nodes of a table are numbered by whoever counts them; a table of 2^Bits
// buckets holds at most Limit nodes (7/8 of its slots) before it doubles,
// and its memory is charged to its level's account before it is taken.
// Everything here is a header-only template, so that probing and fetching
// ahead inline into the counting loops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "model/big_array.h"
#include "model/errors.h"
#include "model/memory_budget.h"
#include "model/vocabulary.h"

namespace pastiche {

// A key by owner: the owner's number in the level above and the Id. 0 is a
// free slot, as Ids start at 1.
inline uint64_t KeyOf(uint32_t owner, TokenId id) {
  return (static_cast<uint64_t>(owner) << 32) | static_cast<uint32_t>(id);
}

// Keys by Ids, for the levels counted by the windows' first Ids: 21 bits
// each, three to a 64-bit key, or four to a wide one (the last three in
// Low, as a triple, the first in High).
inline constexpr int32_t MaxPackedId = (int32_t{1} << 21) - 1;
struct TWideKey {
  uint64_t Low;
  uint32_t High;
};
inline uint64_t TripleKey(const TokenId* ids) {
  return (static_cast<uint64_t>(ids[0]) << 42) | (static_cast<uint64_t>(ids[1]) << 21) | static_cast<uint64_t>(ids[2]);
}
inline TWideKey QuadKey(const TokenId* ids) { return {TripleKey(ids + 1), static_cast<uint32_t>(ids[0])}; }

// The buckets. The deepest level keeps four counted nodes to a line; above
// it every window goes on to a child, so a node's count is the sum of its
// children's, which the freeze adds up: those levels keep no counts, five
// nodes to a line, and a level keyed by four Ids four to a line.
struct alignas(64) TCountedBucket {
  using TKey = uint64_t;
  static constexpr size_t Slots = 4;
  static constexpr bool Counted = true;
  uint64_t Keys[Slots];
  uint32_t Counts[Slots];
  uint32_t Nodes[Slots];
};
struct alignas(64) TInnerBucket {
  using TKey = uint64_t;
  static constexpr size_t Slots = 5;
  static constexpr bool Counted = false;
  uint64_t Keys[Slots];
  uint32_t Nodes[Slots];
};
struct alignas(64) TWideBucket {
  using TKey = TWideKey;
  static constexpr size_t Slots = 4;
  static constexpr bool Counted = false;
  uint64_t Keys[Slots];  // the low bits; 0 is a free slot
  uint32_t Highs[Slots];
  uint32_t Nodes[Slots];
};

// A node as taken out of a table, by its number: its key (owner and Id, or
// three Ids) and, where the table keeps it, its count.
struct TRecord {
  uint32_t Parent;
  TokenId Id;
  uint32_t Count;
};
struct TInnerRecord {
  uint32_t Parent;
  TokenId Id;
};

namespace detail {

template <class TKey>
uint64_t HashOf(const TKey& key) {
  if constexpr (std::is_same_v<TKey, uint64_t>) return key * 0x9E3779B97F4A7C15ull;
  else return HashOf(static_cast<uint64_t>(key.Low ^ (static_cast<uint64_t>(key.High) * 0xC2B2AE3D27D4EB4Full)));
}

template <class TBucket>
bool Holds(const TBucket& bucket, size_t j, const typename TBucket::TKey& key) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) return bucket.Keys[j] == key;
  else return bucket.Keys[j] == key.Low && bucket.Highs[j] == key.High;
}

template <class TBucket>
typename TBucket::TKey KeyAt(const TBucket& bucket, size_t j) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) return bucket.Keys[j];
  else return {bucket.Keys[j], bucket.Highs[j]};
}

template <class TBucket>
void SetKey(TBucket& bucket, size_t j, const typename TBucket::TKey& key) {
  if constexpr (std::is_same_v<typename TBucket::TKey, uint64_t>) {
    bucket.Keys[j] = key;
  } else {
    bucket.Keys[j] = key.Low;
    bucket.Highs[j] = key.High;
  }
}

// The bucket and slot that hold key, or else the free slot where it
// belongs (shift is 64 less the table's bits).
template <class TBucket>
std::pair<TBucket*, size_t> Probe(TBucket* table, unsigned shift, const typename TBucket::TKey& key) {
  const size_t mask = ~size_t{0} >> shift;
  for (size_t b = static_cast<size_t>(HashOf(key) >> shift);; b = (b + 1) & mask) {
    TBucket* bucket = table + b;
    for (size_t j = 0; j < TBucket::Slots; ++j)
      if (Holds(*bucket, j, key) || bucket->Keys[j] == 0) return {bucket, j};
  }
}

// The nodes a table of that many buckets holds before it doubles.
template <class TBucket>
uint32_t LimitOf(size_t buckets) {
  return static_cast<uint32_t>(std::min<size_t>(buckets * TBucket::Slots / 8 * 7, UINT32_MAX - 2));
}

}  // namespace detail

// How far ahead of the window being counted its bucket is fetched into the
// cache. The memory latency here is long (hundreds of cycles), so the lead
// is long too; measured flat from about 64 windows on.
inline constexpr size_t TableLead = 96;
// How far ahead the records are fetched when a table is emptied.
inline constexpr uint32_t TakeLead = 48;

template <class TBucket>
class TLevelTable {
public:
  using TKey = typename TBucket::TKey;
  using TRecordType = std::conditional_t<TBucket::Counted, TRecord, TInnerRecord>;

  bool empty() const { return Buckets.empty(); }
  size_t Bytes() const { return Buckets.Bytes(); }
  // Gives the memory back; the caller settles the account.
  void Release() { Buckets = TBigArray<TBucket>(); }

  // Doubles the table, or makes its first one (64 buckets, 4 KiB), large
  // enough for atLeast nodes.
  void Grow(const TLevelAccount& account, uint32_t atLeast = 0);

  // Where the table stands while windows are counted in it, and the fetch
  // of a key's bucket and the one after it (where a key goes when its home
  // is full) into the cache.
  struct TView {
    explicit TView(TLevelTable& table)
        : Table(table.Buckets.data()), Mask(table.Buckets.size() - 1), Shift(64 - table.Bits) {}
    void Fetch(TKey key) const {
      const size_t home = static_cast<size_t>(detail::HashOf(key) >> Shift);
      __builtin_prefetch(Table + home);
      __builtin_prefetch(Table + ((home + 1) & Mask));
    }
    TBucket* Table;
    size_t Mask;
    unsigned Shift;
  };

  // Counts key (where the table keeps counts), creating its node if the
  // table holds none, numbered held, the nodes the table holds, after
  // growing the table when held has reached its limit; at follows the
  // table. Returns the node and whether it was created.
  [[gnu::always_inline]] inline std::pair<uint32_t, bool> Count(TView& at, TKey key, uint32_t held,
                                                                const TLevelAccount& account) {
    auto [bucket, j] = detail::Probe(at.Table, at.Shift, key);
    const bool created = !detail::Holds(*bucket, j, key);
    if (created) {
      if (held >= Limit) {
        Grow(account);
        at = TView(*this);
        std::tie(bucket, j) = detail::Probe(at.Table, at.Shift, key);
      }
      detail::SetKey(*bucket, j, key);
      bucket->Nodes[j] = held;
    }
    if constexpr (TBucket::Counted) ++bucket->Counts[j];
    return {bucket->Nodes[j], created};
  }

  // Puts in key as node, which the table does not hold, with room for it.
  void Insert(TKey key, uint32_t node) {
    const auto [bucket, j] = detail::Probe(Buckets.data(), 64 - Bits, key);
    detail::SetKey(*bucket, j, key);
    bucket->Nodes[j] = node;
  }

  // The records of the first count nodes, by number, with their counts
  // where the table keeps them. Of a table keyed by four Ids, a record
  // holds the first three as a key by Ids, and the last goes to lastIds.
  TBigArray<TRecordType> TakeRecords(uint32_t count, TokenId* lastIds = nullptr) const;
  // The same for the nodes of buckets [first, last) into records (and
  // lastIds), which hold every node by number: the buckets can be shared
  // among threads.
  size_t BucketCount() const { return Buckets.size(); }
  void TakeRecordsOf(size_t first, size_t last, TRecordType* records, TokenId* lastIds = nullptr) const;

private:
  TBigArray<TBucket> Buckets;
  unsigned Bits = 0;
  uint32_t Limit = 0;
};

template <class TBucket>
void TLevelTable<TBucket>::Grow(const TLevelAccount& account, uint32_t atLeast) {
  constexpr unsigned InitialBits = 6;
  unsigned bits = Buckets.empty() ? InitialBits : Bits + 1;
  while (bits < 30 && detail::LimitOf<TBucket>(size_t{1} << bits) < atLeast) ++bits;
  // Node numbers are 32-bit: 2^30 buckets hold more than there can be.
  if (bits > 30) throw EOutOfMemory();
  const size_t buckets = size_t{1} << bits;
  account.Check(buckets * sizeof(TBucket));
  TBigArray<TBucket> bigger(buckets);
  account.Add(bigger.Bytes());
  // The nodes move in the order the old table holds them. A key's bucket
  // comes from the top bits of its hash, so their new buckets ascend nearly
  // in step and the writes sweep forward through the new table, while the
  // old one goes back to the system a huge page at a time behind the
  // sweep: the process then peaks at about one and a half times the new
  // table rather than at both tables, and every MB of peak costs its
  // first touch.
  const unsigned shift = 64 - bits;
  const size_t old = Buckets.size();
  constexpr size_t DiscardEvery = (size_t{2} << 20) / sizeof(TBucket);  // buckets of a huge page
  for (size_t b = 0; b < old; ++b) {
    const TBucket& from = Buckets[b];
    for (size_t j = 0; j < TBucket::Slots && from.Keys[j] != 0; ++j) {
      const auto [to, k] = detail::Probe(bigger.data(), shift, detail::KeyAt(from, j));
      detail::SetKey(*to, k, detail::KeyAt(from, j));
      if constexpr (TBucket::Counted) to->Counts[k] = from.Counts[j];
      to->Nodes[k] = from.Nodes[j];
    }
    if ((b + 1) % DiscardEvery == 0) Buckets.Discard(b + 1 - DiscardEvery, b + 1);
  }
  account.Sub(Buckets.Bytes());
  Buckets = std::move(bigger);
  Bits = bits;
  Limit = detail::LimitOf<TBucket>(buckets);
}

template <class TBucket>
void TLevelTable<TBucket>::TakeRecordsOf(size_t first, size_t last, TRecordType* records, TokenId* lastIds) const {
  constexpr bool Wide = std::is_same_v<TBucket, TWideBucket>;
  const TBucket* buckets = Buckets.data();
  constexpr size_t Lead = TakeLead / TBucket::Slots;
  for (size_t b = first; b < last; ++b) {
    if (b + Lead < last)
      for (const uint32_t ahead : buckets[b + Lead].Nodes) {
        __builtin_prefetch(&records[ahead], 1);
        if constexpr (Wide) __builtin_prefetch(&lastIds[ahead], 1);
      }
    const TBucket& bucket = buckets[b];
    for (size_t j = 0; j < TBucket::Slots && bucket.Keys[j] != 0; ++j) {
      uint64_t key = bucket.Keys[j];
      if constexpr (Wide) {
        lastIds[bucket.Nodes[j]] = static_cast<TokenId>(key & MaxPackedId);
        key = (static_cast<uint64_t>(bucket.Highs[j]) << 42) | (key >> 21);
      }
      const auto parent = static_cast<uint32_t>(key >> 32);
      const auto id = static_cast<TokenId>(key);
      if constexpr (TBucket::Counted) records[bucket.Nodes[j]] = TRecord{parent, id, bucket.Counts[j]};
      else records[bucket.Nodes[j]] = TInnerRecord{parent, id};
    }
  }
}

template <class TBucket>
auto TLevelTable<TBucket>::TakeRecords(uint32_t count, TokenId* lastIds) const -> TBigArray<TRecordType> {
  TBigArray<TRecordType> records(count);
  // An empty table: nothing to take, and no records to fetch ahead into.
  if (count != 0) TakeRecordsOf(0, Buckets.size(), records.data(), lastIds);
  return records;
}

}  // namespace pastiche
