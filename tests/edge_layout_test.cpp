// Both layouts of the trie against the plain model (plain_model.h): one
// node per token per level, each list grown at its Head, and a generator
// that walks the lists one node at a time. On small files, at every depth
// from 1 to 100, the stats, every list and the texts for a seed must be the
// same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/edge_layout.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/window_sort.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::plain::TPlainModel;
using pastiche::testing::TTempDir;

struct TLayoutCase {
  const char* Name;
  int32_t EdgeLayoutFrom;
  int32_t Threads;
  int32_t PackedIdLimit;  // -1: the model's own
};
void PrintTo(const TLayoutCase& layout, std::ostream* out) { *out << layout.Name; }

class EdgeLayoutTest : public ::testing::TestWithParam<TLayoutCase> {
protected:
  // Analyses bytes at every depth from 1 to 100 and compares everything
  // with the plain model.
  void ExpectSameAtEveryDepth(std::string_view bytes) {
    std::vector<int32_t> depths;
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) depths.push_back(depth);
    ExpectSameAtDepths(bytes, depths);
  }
  void ExpectSameAtDepths(std::string_view bytes, const std::vector<int32_t>& depths) {
    const std::string file = Dir.Write("in.txt", bytes);
    for (const int32_t depth : depths) {
      SCOPED_TRACE("depth " + std::to_string(depth));
      const TPlainModel plain(bytes, depth);
      TTextModel model;
      model.Settings.EdgeLayoutFrom = GetParam().EdgeLayoutFrom;
      model.Settings.Threads = GetParam().Threads;
      if (GetParam().PackedIdLimit >= 0) model.Settings.PackedIdLimit = GetParam().PackedIdLimit;
      AnalyzeFile(model, file, std::to_string(depth), nullptr);
      ASSERT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
      if (model.Model() == nullptr) continue;
      for (uint64_t seed : {1u, 2u, 3u, 77u}) {
        TRandom random(seed);
        const int32_t length = depth + 150;
        EXPECT_EQ(GenerateText(model.Frozen(), random, length, nullptr), plain.Generate(length, seed).Text)
            << "seed " << seed;
      }
      ASSERT_FALSE(HasFailure());
    }
  }

  TTempDir Dir;
};

TEST_P(EdgeLayoutTest, OneRepeatedToken) { ExpectSameAtEveryDepth(std::string(300, ',')); }

TEST_P(EdgeLayoutTest, TwoTokensInTurn) {
  std::string bytes;
  for (int i = 0; i < 150; ++i) bytes += "la ";
  ExpectSameAtEveryDepth(bytes);
}

TEST_P(EdgeLayoutTest, WindowsAllDistinct) {
  // Past depth 1 every window holds a word of its own.
  std::string bytes;
  for (int i = 0; i < 150; ++i) bytes.append("w").append(std::to_string(i)).append(" ");
  ExpectSameAtEveryDepth(bytes);
}

TEST_P(EdgeLayoutTest, RepeatedPassagesThatBranchLate) {
  // Long shared runs that part after many tokens, then join again: chains
  // that a later window splits deep down.
  const std::string passage = "the quick brown fox jumps over the lazy dog and runs ";
  std::string bytes;
  for (const char* ending : {"home.", "away!", "home.", "home?", "off."}) bytes += passage + ending + "\n";
  bytes += passage;
  ExpectSameAtEveryDepth(bytes);
}

TEST_P(EdgeLayoutTest, RandomTextOfFewTokens) {
  // Branching at every level, and contexts that end the text (the early
  // stop of generation).
  std::string bytes;
  uint32_t state = 12345;
  for (int i = 0; i < 400; ++i) {
    state = state * 1103515245u + 12345u;
    bytes += "ab .c"[(state >> 16) % 5];
  }
  ExpectSameAtEveryDepth(bytes);
}

TEST_P(EdgeLayoutTest, ATextLargeEnoughToBeLaidOutInParts) {
  // Tens of thousands of tokens, most of them spaces and a few words, with
  // passages repeated: nodes with thousands of windows below them, which
  // the building of the edges cuts into parts for the threads, the parts
  // of small siblings together and large subtrees cut further down.
  std::string bytes;
  uint32_t state = 99;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  const char* const words[] = {"a", "to", "the", "of", "and", "sun", "moon", "x1"};
  while (bytes.size() < 60000) {
    if (next() % 50 == 0 && bytes.size() > 3000) {
      const size_t from = next() % (bytes.size() - 2000);
      bytes.append(bytes, from, 200 + next() % 1500);
    }
    bytes += words[next() % 8];
    bytes.append(1 + next() % 3, ' ');
    if (next() % 9 == 0) bytes += ".\n";
  }
  ExpectSameAtDepths(bytes, {8, 20, 50, 100});
}

TEST_P(EdgeLayoutTest, AFewTokensAroundTheDepth) {
  // Files of 1 to 5 tokens: no window, one window, a few.
  for (const char* bytes : {"a", "a b", "a b a", "x y z"}) {
    SCOPED_TRACE(bytes);
    ExpectSameAtEveryDepth(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EdgeLayoutTest,
                         // With fewer threads than levels the node layout keys a
                         // level by Ids from depth 4; with a limit of 0, never.
                         ::testing::Values(TLayoutCase{"Edges", 1, 1, -1}, TLayoutCase{"EdgesTwoThreads", 1, 2, -1},
                                           TLayoutCase{"EdgesThreeThreads", 1, 3, -1},
                                           TLayoutCase{"NodesKeyedByIds", MaxDepth + 1, 1, -1},
                                           TLayoutCase{"NodesKeyedByIdsOnTwoThreads", MaxDepth + 1, 2, -1},
                                           TLayoutCase{"NodesByOwnersOnFourThreads", MaxDepth + 1, 4, 0}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Every list of an edge layout from list down, as text: its total, then
// each node's Id and count followed by its own list.
std::string ListsOf(const TEdgeLayout& layout, ListRef list) {
  const TChoiceList choices = layout.List(list);
  std::string text("[");
  text.append(std::to_string(choices.Total));
  for (NodeRef node = choices.Head; node != Nil;) {
    const TChoice choice = layout.Node(node);
    text.append(" ").append(std::to_string(choice.Id)).append("x").append(std::to_string(choice.Count));
    text.append(ListsOf(layout, ListRef(node)));
    node = choice.Next;
  }
  text.append("]");
  return text;
}

TEST(EdgeLayoutBuild, ABudgetTooSmallForTheDoublingSortsTheInducedWay) {
  // A text with long repeats and a few changes. The doubling asks for
  // about 20 bytes per token more than the induced sort; refused that, the
  // building sorts the other way and lays out the same lists, its progress
  // still rising to its last step.
  std::vector<TokenId> tokens;
  uint32_t state = 5;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    tokens.push_back(i >= 400 && (state >> 16) % 40 != 0 ? tokens[static_cast<size_t>(i) - 400]
                                                         : static_cast<TokenId>(1 + (state >> 16) % 20));
  }
  const int32_t depth = 30;
  const size_t windows = tokens.size() - depth + 1;
  const size_t doublingAsks = SortBytes(tokens.size(), 20, TWindowSortWay::Doubling) + windows * 5;
  std::string lists[2];
  std::array<uint64_t, MaxDepth + 1> perLevel[2]{};
  std::vector<uint32_t> steps[2];
  static_assert(std::is_same_v<TokenId, int32_t>);
  for (const bool shortOfMemory : {false, true}) {
    SCOPED_TRACE(shortOfMemory ? "short of memory" : "memory enough");
    TEdgeLayout layout;
    layout.AppendTokens(tokens, [](size_t) {});
    bool refused = false;
    layout.Build(
        depth, windows, 21, perLevel[shortOfMemory],
        [&](size_t bytes) {
          if (shortOfMemory && bytes == doublingAsks) {
            refused = true;
            throw EOutOfMemory();
          }
        },
        3,
        [&](uint32_t done, uint32_t of) {
          EXPECT_EQ(of, TEdgeLayout::BuildSteps(depth));
          steps[shortOfMemory].push_back(done);
        });
    EXPECT_EQ(refused, shortOfMemory);
    lists[shortOfMemory] = ListsOf(layout, RootList);
    ASSERT_FALSE(steps[shortOfMemory].empty());
    EXPECT_EQ(steps[shortOfMemory].back(), TEdgeLayout::BuildSteps(depth));
    EXPECT_TRUE(std::is_sorted(steps[shortOfMemory].begin(), steps[shortOfMemory].end()));
  }
  EXPECT_EQ(lists[1], lists[0]);
  EXPECT_EQ(perLevel[1], perLevel[0]);
  // The lists hold every window: the root's total.
  EXPECT_EQ(lists[0].substr(1, lists[0].find(' ') - 1), std::to_string(windows));
}

}  // namespace
}  // namespace pastiche
