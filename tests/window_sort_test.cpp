#include "model/window_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace pastiche {
namespace {

// Checks sorted against the windows of text compared token by token: every
// window once, each at most its successor, the shared lengths exact.
void ExpectSortedWindows(const std::vector<int32_t>& text, uint32_t depth, const TSortedWindows& sorted) {
  const size_t windows = text.size() >= depth ? text.size() - depth + 1 : 0;
  ASSERT_EQ(sorted.Order.size(), windows);
  ASSERT_EQ(sorted.Common.size(), windows);
  std::vector<bool> seen(windows, false);
  for (const uint32_t p : sorted.Order) {
    ASSERT_LT(p, windows);
    ASSERT_FALSE(seen[p]) << "window " << p << " twice";
    seen[p] = true;
  }
  std::vector<uint64_t> sharing(depth + 1, 0);
  for (size_t i = 1; i < windows; ++i) {
    const int32_t* a = text.data() + sorted.Order[i - 1];
    const int32_t* b = text.data() + sorted.Order[i];
    uint32_t d = 0;
    while (d < depth && a[d] == b[d]) ++d;
    ASSERT_EQ(sorted.Common[i], d) << "at " << i;
    ASSERT_TRUE(d == depth || a[d] < b[d])
        << "windows " << sorted.Order[i - 1] << " and " << sorted.Order[i] << " out of order";
    ++sharing[d];
  }
  if (windows > 0) {
    EXPECT_EQ(sorted.Common[0], 0);
  }
  EXPECT_EQ(sorted.Sharing, sharing);
}

std::vector<int32_t> RandomText(size_t size, int32_t symbols, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> text(size);
  for (int32_t& id : text) id = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(symbols));
  return text;
}

// A text that repeats a random passage of length period, with a few
// changes: long equal windows that part late.
std::vector<int32_t> RepeatedPassages(size_t size, size_t period, uint32_t seed) {
  std::vector<int32_t> text = RandomText(size, 50, seed);
  for (size_t i = period; i < size; ++i) text[i] = text[i - period];
  std::mt19937 random(seed + 1);
  for (int k = 0; k < 20; ++k) text[random() % size] = 51;
  return text;
}

struct TTextCase {
  std::string Name;
  std::vector<int32_t> Text;
};

std::vector<TTextCase> Texts() {
  return {
      {"one token", {1}},
      {"one symbol", std::vector<int32_t>(300, 1)},
      {"two in turn",
       [] {
         std::vector<int32_t> t(301);
         for (size_t i = 0; i < t.size(); ++i) t[i] = 1 + static_cast<int32_t>(i % 2);
         return t;
       }()},
      {"rising",
       [] {
         std::vector<int32_t> t(200);
         for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<int32_t>(i + 1);
         return t;
       }()},
      {"few symbols", RandomText(2000, 3, 1)},
      {"many symbols", RandomText(2000, 1500, 2)},
      {"passages", RepeatedPassages(3000, 170, 3)},
  };
}

TEST(SortWindows, SortsByTheFirstDepthTokensEveryWayOnEveryThreadCount) {
  for (const TTextCase& c : Texts()) {
    const auto maxId = static_cast<uint32_t>(*std::max_element(c.Text.begin(), c.Text.end()));
    for (const uint32_t depth : {1u, 2u, 3u, 7u, 8u, 20u, 64u, 100u}) {
      if (depth > c.Text.size()) continue;
      const size_t windows = c.Text.size() - depth + 1;
      for (const TWindowSortWay way : {TWindowSortWay::Induced, TWindowSortWay::Doubling}) {
        std::vector<uint32_t> first;
        for (const int threads : {1, 2, 3, 4}) {
          SCOPED_TRACE(c.Name + ", depth " + std::to_string(depth) + ", way " + std::to_string(static_cast<int>(way)) +
                       ", threads " + std::to_string(threads));
          TWorkers workers(threads);
          std::vector<uint32_t> steps;
          const TSortedWindows sorted =
              SortWindows(c.Text, windows, depth, maxId, way, workers, [&](uint32_t done, uint32_t of) {
                EXPECT_EQ(of, SortSteps(depth, way));
                steps.push_back(done);
              });
          ExpectSortedWindows(c.Text, depth, sorted);
          // The steps rise to the last; the doubling may stop early.
          ASSERT_FALSE(steps.empty());
          EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
          EXPECT_EQ(std::adjacent_find(steps.begin(), steps.end()), steps.end());
          EXPECT_EQ(steps.back(), SortSteps(depth, way));
          // Equal windows stand in the same order on any number of threads.
          const std::vector<uint32_t> order(sorted.Order.begin(), sorted.Order.end());
          if (threads == 1) first = order;
          else EXPECT_EQ(order, first);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(SortWindows, SortsGroupsLargeEnoughToBeSharedAmongThreads) {
  // Groups of tens of thousands of windows take the radix sort that every
  // thread shares, in the first rounds and, with long repeats, later ones;
  // so does the first round where the Ids are too many to count for each
  // thread (the last text), which the others sort by counting.
  const std::vector<int32_t> texts[] = {RandomText(150000, 2, 4), RepeatedPassages(150000, 5000, 5),
                                        std::vector<int32_t>(100000, 7), RandomText(60000, 30000, 6)};
  for (const auto& text : texts) {
    const auto maxId = static_cast<uint32_t>(*std::max_element(text.begin(), text.end()));
    for (const uint32_t depth : {8u, 100u}) {
      std::vector<uint32_t> first;
      for (const int threads : {1, 3}) {
        SCOPED_TRACE("depth " + std::to_string(depth) + ", threads " + std::to_string(threads));
        TWorkers workers(threads);
        const TSortedWindows sorted =
            SortWindows(text, text.size() - depth + 1, depth, maxId, TWindowSortWay::Doubling, workers);
        ExpectSortedWindows(text, depth, sorted);
        const std::vector<uint32_t> order(sorted.Order.begin(), sorted.Order.end());
        if (threads == 1) first = order;
        else EXPECT_EQ(order, first);
      }
    }
  }
}

TEST(SortWindows, SortsOnlyTheWindowsAsked) {
  // The positions past the last window take part in the sort but are not
  // in its order.
  const std::vector<int32_t> text = RandomText(500, 4, 6);
  for (const TWindowSortWay way : {TWindowSortWay::Induced, TWindowSortWay::Doubling}) {
    TWorkers workers(2);
    const TSortedWindows sorted = SortWindows(text, 400, 5, 4, way, workers);
    ASSERT_EQ(sorted.Order.size(), 400u);
    for (const uint32_t p : sorted.Order) EXPECT_LT(p, 400u);
    for (size_t i = 1; i < 400; ++i)
      EXPECT_TRUE(std::lexicographical_compare(text.begin() + sorted.Order[i - 1],
                                               text.begin() + sorted.Order[i - 1] + 5, text.begin() + sorted.Order[i],
                                               text.begin() + sorted.Order[i] + 5) ||
                  sorted.Common[i] == 5);
  }
}

}  // namespace
}  // namespace pastiche
