// The count tables of the levels under construction, against a plain map:
// every key keeps its node through the growths, the counts add up, and the
// records come out by node number; the memory is charged to the level.
#include "model/level_table.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "model/errors.h"

namespace pastiche {
namespace {

// Keys that collide in their low bits and repeat unevenly: key k of n.
std::vector<TokenId> IdsOf(uint32_t k) {
  return {static_cast<TokenId>(k % 7 + 1), static_cast<TokenId>(k / 7 % 1000 + 1), static_cast<TokenId>(k % 13 + 1),
          static_cast<TokenId>(k / 91 + 1)};
}

template <class TBucket>
typename TBucket::TKey KeyFor(uint32_t k) {
  const std::vector<TokenId> ids = IdsOf(k);
  if constexpr (std::is_same_v<TBucket, TWideBucket>) return QuadKey(ids.data());
  else if constexpr (std::is_same_v<TBucket, TInnerBucket>) return TripleKey(ids.data());
  else return KeyOf(static_cast<uint32_t>(ids[0] * 1000 + ids[1]), ids[2]);
}

template <class TBucket>
class LevelTable : public ::testing::Test {};
using TBuckets = ::testing::Types<TCountedBucket, TInnerBucket, TWideBucket>;
TYPED_TEST_SUITE(LevelTable, TBuckets);

TYPED_TEST(LevelTable, KeepsEveryNodeThroughItsGrowthAndGivesItsRecordsByNumber) {
  using TBucket = TypeParam;
  size_t limit = size_t{1} << 30;
  TMemoryBudget budget(limit);
  const TLevelAccount account = budget.Level(3);
  TLevelTable<TBucket> table;
  table.Grow(account);
  EXPECT_EQ(budget.LevelBytes(), table.Bytes());
  typename TLevelTable<TBucket>::TView at(table);

  // 60000 windows over about 20000 keys: the first table of 64 buckets
  // grows nine times.
  std::map<uint32_t, uint32_t> nodeOfKey;  // by the key's number k
  std::vector<uint32_t> counts;
  std::vector<uint32_t> keyOfNode;
  for (uint32_t w = 0; w < 60000; ++w) {
    const uint32_t k = (w * 7919u) % 20011u;
    const auto [node, created] = table.Count(at, KeyFor<TBucket>(k), static_cast<uint32_t>(counts.size()), account);
    const auto found = nodeOfKey.find(k);
    ASSERT_EQ(created, found == nodeOfKey.end()) << "window " << w;
    if (created) {
      ASSERT_EQ(node, counts.size());
      nodeOfKey.emplace(k, node);
      counts.push_back(0);
      keyOfNode.push_back(k);
    } else {
      ASSERT_EQ(node, found->second) << "window " << w;
    }
    ++counts[node];
  }
  EXPECT_EQ(budget.LevelBytes(), table.Bytes());
  EXPECT_GE(table.Bytes(), counts.size() * 64 / TBucket::Slots);

  const auto size = static_cast<uint32_t>(counts.size());
  std::vector<TokenId> lastIds(size);
  const auto records = table.TakeRecords(size, lastIds.data());
  for (uint32_t n = 0; n < size; ++n) {
    const std::vector<TokenId> ids = IdsOf(keyOfNode[n]);
    const uint64_t key = (static_cast<uint64_t>(records[n].Parent) << 32) | static_cast<uint32_t>(records[n].Id);
    if constexpr (std::is_same_v<TBucket, TCountedBucket>) {
      EXPECT_EQ(key, KeyFor<TBucket>(keyOfNode[n])) << "node " << n;
      EXPECT_EQ(records[n].Count, counts[n]) << "node " << n;
    } else if constexpr (std::is_same_v<TBucket, TInnerBucket>) {
      EXPECT_EQ(key, TripleKey(ids.data())) << "node " << n;
    } else {
      // The first three Ids as a key by Ids, the fourth apart.
      EXPECT_EQ(key, TripleKey(ids.data())) << "node " << n;
      EXPECT_EQ(lastIds[n], ids[3]) << "node " << n;
    }
  }
}

TEST(LevelTable, GrowsNoFurtherThanItsBudgetAllows) {
  // A budget of 16 KiB: the first table (4 KiB) and its first doubling
  // (8 KiB beside it) fit, the next does not; the nodes counted stay.
  size_t limit = 16 << 10;
  TMemoryBudget budget(limit);
  const TLevelAccount account = budget.Level(2);
  TLevelTable<TInnerBucket> table;
  table.Grow(account);
  TLevelTable<TInnerBucket>::TView at(table);
  uint32_t held = 0;
  const auto count = [&] {
    const auto [node, created] = table.Count(at, KeyOf(held + 1, 1), held, account);
    EXPECT_TRUE(created);
    EXPECT_EQ(node, held);
    ++held;
  };
  EXPECT_THROW(for (;;) count(), EOutOfMemory);
  EXPECT_EQ(budget.LevelBytes(), table.Bytes());
  EXPECT_EQ(table.Bytes(), size_t{8} << 10);
  // 7/8 of 128 buckets of five slots.
  EXPECT_EQ(held, 128u * 5 / 8 * 7);
  const auto records = table.TakeRecords(held);
  for (uint32_t n = 0; n < held; ++n) ASSERT_EQ(std::tie(records[n].Parent, records[n].Id), std::make_tuple(n + 1, 1));
}

}  // namespace
}  // namespace pastiche
