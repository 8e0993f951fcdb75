#include "model/generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/errors.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

// The generator as first described: a linear walk from Head for each draw,
// and a linear search of every list on the context's path. The model's fast
// paths must give the same text for the same seed.
class TReferenceGenerator {
public:
  TReferenceGenerator(const TTextModel& model, uint64_t seed) : Model(model), Random(seed) {}

  NodeRef Pick(ListRef list) {
    const double r = Random.Next();
    auto b = static_cast<int64_t>(std::nearbyint(r * static_cast<double>(Model.List(list).Total)));
    NodeRef node = Model.List(list).Head;
    while (b >= Model.Node(node).Count && Model.Node(node).Next != Nil) {
      b -= Model.Node(node).Count;
      node = Model.Node(node).Next;
    }
    return node;
  }

  std::string Generate(int32_t length) {
    const int32_t depth = Model.Depth;
    std::vector<TokenId> window(static_cast<size_t>(depth) + 1);
    std::string text;
    ListRef list = RootList;
    for (int32_t i = 1; i <= depth; ++i) {
      const NodeRef node = Pick(list);
      text += Model.Vocabulary.Words[Model.Node(node).Id];
      window[i] = Model.Node(node).Id;
      list = node;
    }
    for (int32_t h = 1; h <= length - depth; ++h) {
      for (int32_t k = 2; k <= depth; ++k) window[k - 1] = window[k];
      list = RootList;
      for (int32_t level = 1; level < depth; ++level) {
        NodeRef node = Model.List(list).Head;
        while (node != Nil && Model.Node(node).Id != window[level]) node = Model.Node(node).Next;
        if (node == Nil) return text;
        list = node;
      }
      const NodeRef node = Pick(list);
      text += Model.Vocabulary.Words[Model.Node(node).Id];
      window[depth] = Model.Node(node).Id;
    }
    return text;
  }

private:
  const TTextModel& Model;
  TRandom Random;
};

class GenerateTextTest : public ::testing::Test {
protected:
  void Analyze(std::string_view bytes, int32_t depth) {
    AnalyzeFile(Model, Dir.Write("in.txt", bytes), std::to_string(depth), nullptr);
  }
  std::string Generate(int32_t length, uint64_t seed, std::vector<int>* reports = nullptr) {
    TRandom random(seed);
    return GenerateText(Model, random, length, [&](int p) {
      if (reports) reports->push_back(p);
    });
  }

  TTempDir Dir;
  TTextModel Model;
};

TEST(PickIndex, LandsWhereTheWalkFromHeadStops) {
  // Counts 1, 2, 1 from Head, Total 4: b = r * 4 rounded half to even.
  const int64_t sums[] = {1, 3, 4};
  struct TCase {
    double R;
    size_t Index;
  } const cases[] = {
      {0.0, 0},
      {0.125, 0},                            // r * 4 = 0.5 rounds to 0
      {std::nextafter(0.125, 1.0), 1},       // just above rounds to 1
      {0.375, 1},                            // 1.5 rounds to 2
      {0.625, 1},                            // 2.5 rounds to 2
      {std::nextafter(0.625, 1.0), 2},       // just above rounds to 3
      {0.875, 2},                            // 3.5 rounds to 4, the last node
      {1.0 - 0x1.0p-53, 2},                  // b = Total stays on the last node
  };
  // The same list as the frozen trie shows it: running sums that continue
  // those of the nodes before it (here 10), less what came before.
  const uint32_t frozen[] = {11, 13, 14};
  for (const TCase& c : cases) {
    EXPECT_EQ(PickIndex(sums, 4, c.R), c.Index) << "r = " << c.R;
    EXPECT_EQ(PickIndex(TRunningSums(frozen, 3, 10), 4, c.R), c.Index) << "r = " << c.R;
  }

  const int64_t single[] = {5};
  for (double r : {0.0, 0.1, 0.5, 0.9, 1.0 - 0x1.0p-53}) EXPECT_EQ(PickIndex(single, 5, r), 0u);
}

TEST(TRandom, DrawsRealsBelowOneFixedByTheSeed) {
  TRandom a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    const double x = a.Next();
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
    EXPECT_EQ(x, b.Next());
    differs = differs || x != c.Next();
  }
  EXPECT_TRUE(differs);
}

TEST_F(GenerateTextTest, MatchesTheLinearWalkForEverySeed) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += std::string(i % 3 ? "the cat" : "a dog") + (i % 5 ? " sat on " : ", ran to ") +
            std::to_string(i % 7) + (i % 11 ? " mat.\r\n" : " hat! ");
  for (int32_t depth : {1, 2, 3, 5, 8}) {
    Analyze(text, depth);
    for (uint64_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " seed " + std::to_string(seed));
      TReferenceGenerator reference(Model, seed);
      ASSERT_EQ(Generate(300, seed), reference.Generate(300));
    }
  }
}

TEST_F(GenerateTextTest, ABAModelFollowsItsCounts) {
  Analyze("a b a", 2);
  std::set<std::string> seen;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    std::vector<int> reports;
    const std::string text = Generate(6, seed, &reports);
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(reports, (std::vector<int>{33, 50, 67, 83}));
    // After 'a' and 'b' only ' ' follows, after ' ' only 'a' or 'b'.
    for (size_t i = 0; i + 1 < text.size(); ++i)
      EXPECT_NE(text[i] == ' ', text[i + 1] == ' ') << text;
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 4u);
}

TEST_F(GenerateTextTest, ALengthEqualToTheDepthDrawsOnlyTheStart) {
  Analyze("one two three four five", 3);
  for (uint64_t seed = 0; seed < 20; ++seed) {
    std::vector<int> reports;
    const std::string text = Generate(3, seed, &reports);
    EXPECT_TRUE(reports.empty());
    EXPECT_NE(std::string("one two three four five").find(text), std::string::npos) << text;
  }
}

TEST_F(GenerateTextTest, DepthOneIsNeverCutShort) {
  Analyze("x y", 1);
  for (uint64_t seed = 0; seed < 20; ++seed) {
    std::vector<int> reports;
    const std::string text = Generate(250, seed, &reports);
    EXPECT_EQ(text.size(), 250u);
    ASSERT_EQ(reports.size(), 249u);
    EXPECT_EQ(reports.back(), 100);  // 249 * 100 / 250 = 99.6
  }
}

TEST_F(GenerateTextTest, StopsWhereAContextHasNoContinuation) {
  Analyze("x y", 2);
  for (uint64_t seed = 0; seed < 50; ++seed) {
    const std::string text = Generate(10, seed);
    EXPECT_TRUE(text == " y" || text == "x y") << text;
  }
}

TEST_F(GenerateTextTest, LastReportRoundsHalfToEven) {
  Analyze("a b a", 2);
  std::vector<int> reports;
  Generate(200, 7, &reports);
  EXPECT_EQ(reports.back(), 100);  // 199 * 100 / 200 = 99.5
  reports.clear();
  Generate(199, 7, &reports);
  EXPECT_EQ(reports.back(), 99);   // 198 * 100 / 199 = 99.497...
}

TEST_F(GenerateTextTest, RefusesWithoutAUsableModel) {
  const std::string noModel = *CheckLength(Model, 10);
  EXPECT_FALSE(noModel.empty());
  EXPECT_THROW(Generate(10, 1), EModelError);

  Analyze("a b", 5);  // fewer tokens than the depth
  EXPECT_EQ(CheckLength(Model, 10), noModel);

  Analyze("a b a", 2);
  EXPECT_FALSE(CheckLength(Model, 2).has_value());
  EXPECT_EQ(CheckLength(Model, 1), "Length of text must be longer than a depth.");
  EXPECT_EQ(CheckLength(Model, -5), "Length of text must be longer than a depth.");
  try {
    AnalyzeFile(Model, Dir.Write("in.txt", "a b a"), "0", nullptr);
  } catch (const EModelError&) {
  }
  EXPECT_EQ(CheckLength(Model, 10), noModel);
  EXPECT_THROW(Generate(10, 1), EModelError);
}

TEST_F(GenerateTextTest, FailsOnceTheTextWouldPassTheMemoCapacity) {
  Analyze("word ", 1);
  try {
    Generate(2147483647, 3);
    ADD_FAILURE() << "no error";
  } catch (const EModelError& error) {
    EXPECT_EQ(std::string(error.what()), "Text exceeds memo capacity");
  }
  // A text that reaches the capacity exactly is still shown.
  Analyze("ab", 1);
  EXPECT_EQ(Generate(static_cast<int32_t>(MemoCapacity / 2), 3).size(), MemoCapacity);
}

}  // namespace
}  // namespace pastiche
