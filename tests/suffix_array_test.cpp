#include "model/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace pastiche {
namespace {

// The suffix order by plain comparison, for checking.
std::vector<uint32_t> SortedSuffixes(const std::vector<int32_t>& text) {
  std::vector<uint32_t> order(text.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
  });
  return order;
}

void ExpectSorted(const std::vector<int32_t>& text, uint32_t maxId) {
  const TBigArray<uint32_t> sa = SuffixArray(text, maxId);
  ASSERT_EQ(sa.size(), text.size());
  EXPECT_TRUE(std::equal(sa.begin(), sa.end(), SortedSuffixes(text).begin()));
}

TEST(SuffixArray, SortsFixedTexts) {
  const std::vector<std::vector<int32_t>> texts{
      {1},
      {1, 1, 1, 1, 1, 1, 1, 1},     // one symbol: shorter suffixes first
      {2, 1, 2, 1, 2, 1, 2, 1, 2},  // two in turn
      {1, 2, 3, 4, 5, 6, 7, 8, 9},  // rising: text order
      {9, 8, 7, 6, 5, 4, 3, 2, 1},  // falling: reversed
      {3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 1},
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    ExpectSorted(text, *std::max_element(text.begin(), text.end()));
  }
}

TEST(SuffixArray, SortsRandomTextsOfFewAndManySymbols) {
  // Few symbols give long repeats and deep recursion; many give wide buckets.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t symbols = round % 3 == 0 ? 2 : round % 3 == 1 ? 5 : 1000;
    std::vector<int32_t> text(1 + random() % 200);
    for (int32_t& id : text) id = static_cast<int32_t>(1 + random() % symbols);
    SCOPED_TRACE(::testing::PrintToString(text));
    ExpectSorted(text, symbols);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SuffixArray, EmptyText) { EXPECT_EQ(SuffixArray({}, 1).size(), 0u); }

}  // namespace
}  // namespace pastiche
