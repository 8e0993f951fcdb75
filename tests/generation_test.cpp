#include "model/generation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/analysis.h"
#include "model/copy_index.h"
#include "model/errors.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

// Keeps what a streamed generation writes, and the size of every block.
struct TCollect : TTextSink {
  void Write(std::string_view bytes) override {
    Text += bytes;
    Blocks.push_back(bytes.size());
  }
  std::string Text;
  std::vector<size_t> Blocks;
};

class GenerateTextTest : public ::testing::Test {
protected:
  void Analyze(std::string_view bytes, int32_t depth) {
    AnalyzeFile(Model, Dir.Write("in.txt", bytes), std::to_string(depth), nullptr);
  }
  std::string Generate(int32_t length, uint64_t seed, std::vector<int>* reports = nullptr) {
    TRandom random(seed);
    return GenerateText(Model.Frozen(), random, length, [&](int p) {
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
      {0.125, 0},                       // r * 4 = 0.5 rounds to 0
      {std::nextafter(0.125, 1.0), 1},  // just above rounds to 1
      {0.375, 1},                       // 1.5 rounds to 2
      {0.625, 1},                       // 2.5 rounds to 2
      {std::nextafter(0.625, 1.0), 2},  // just above rounds to 3
      {0.875, 2},                       // 3.5 rounds to 4, the last node
      {1.0 - 0x1.0p-53, 2},             // b = Total stays on the last node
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

// The draw is the engine's next value's top 53 bits over 2^53, pinned where
// the C++ standard fixes std::mt19937_64: its 10000th value from the
// default seed 5489 is 9981545732273789042, whose top 53 bits are
// 4873801627086811.
TEST(TRandom, DrawsTheTop53BitsOfTheStandardEngine) {
  TRandom random(5489);
  for (int i = 1; i < 10000; ++i) random.Next();
  EXPECT_EQ(random.Next(), 0x1.150b25eb02fdbp-1);  // 4873801627086811 * 2^-53
  // Seeded again, it starts over.
  random.Seed(5489);
  for (int i = 1; i < 10000; ++i) random.Next();
  EXPECT_EQ(random.Next(), 4873801627086811.0 / 9007199254740992.0);
}

TEST_F(GenerateTextTest, MatchesTheLinearWalkForEverySeed) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += std::string(i % 3 ? "the cat" : "a dog") + (i % 5 ? " sat on " : ", ran to ") + std::to_string(i % 7) +
            (i % 11 ? " mat.\r\n" : " hat! ");
  for (int32_t depth : {1, 2, 3, 5, 8}) {
    Analyze(text, depth);
    const plain::TPlainModel plain(text, depth);
    for (uint64_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " seed " + std::to_string(seed));
      // The plain model's walk, from its own trie of the same text.
      const std::string expected = plain.Generate(300, seed).Text;
      ASSERT_EQ(Generate(300, seed), expected);
      // Streamed in blocks, the text is the same.
      TRandom random(seed);
      TCollect sink;
      const TGenerated generated = GenerateText(Model.Frozen(), random, 300, nullptr, sink);
      ASSERT_EQ(sink.Text, expected);
      EXPECT_LE(generated.Tokens, 300);
    }
  }
}

// Generation only reads its model: a frozen model kept past the next
// analysis still draws its own texts, in either layout, and threads that
// draw from one model at once draw what each would alone.
TEST_F(GenerateTextTest, AFrozenModelIsOnlyRead) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += std::string(i % 3 ? "one two" : "three") + (i % 4 ? " " : ", ") + std::to_string(i % 9);
  for (const int32_t depth : {2, 7}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Analyze(text, depth);
    const std::shared_ptr<const TFrozenModel> kept = Model.Share();
    Analyze("x y z", 1);
    ASSERT_EQ(kept->Depth(), depth);
    const plain::TPlainModel plain(text, depth);
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < texts.size(); ++k)
      threads.emplace_back([&, k] {
        TRandom random(k);
        texts[k] = GenerateText(*kept, random, 500, nullptr);
      });
    for (std::thread& thread : threads) thread.join();
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], plain.Generate(500, k).Text) << "seed " << k;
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
    for (size_t i = 0; i + 1 < text.size(); ++i) EXPECT_NE(text[i] == ' ', text[i + 1] == ' ') << text;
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

TEST_F(GenerateTextTest, ReportsEachPercentageRoundedHalfToEven) {
  // After each token past the first Depth, the share of the length that
  // stands before the next: 1 to 7 of 8 are 12.5, 25, 37.5, ... per cent.
  struct TCase {
    int32_t Depth;
    int32_t Length;
    std::vector<int> Reports;
  } const cases[] = {
      {1, 8, {12, 25, 38, 50, 62, 75, 88}},
      {2, 8, {25, 38, 50, 62, 75, 88}},
      {1, 16, {6, 12, 19, 25, 31, 38, 44, 50, 56, 62, 69, 75, 81, 88, 94}},
      {2, 6, {33, 50, 67, 83}},
      {2, 2, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.Depth) + ", length " + std::to_string(c.Length));
    Analyze("a b a", c.Depth);  // never cut short at depths 1 and 2
    std::vector<int> reports;
    Generate(c.Length, 3, &reports);
    EXPECT_EQ(reports, c.Reports);
  }
}

TEST_F(GenerateTextTest, LastReportRoundsHalfToEven) {
  Analyze("a b a", 2);
  std::vector<int> reports;
  Generate(200, 7, &reports);
  EXPECT_EQ(reports.back(), 100);  // 199 * 100 / 200 = 99.5
  reports.clear();
  Generate(199, 7, &reports);
  EXPECT_EQ(reports.back(), 99);  // 198 * 100 / 199 = 99.497...
}

TEST_F(GenerateTextTest, RefusesWithoutAUsableModel) {
  const std::string noModel = *CheckLength(Model.Frozen(), 10);
  EXPECT_FALSE(noModel.empty());
  EXPECT_THROW(Generate(10, 1), EModelError);

  Analyze("a b", 5);  // fewer tokens than the depth
  EXPECT_EQ(CheckLength(Model.Frozen(), 10), noModel);

  Analyze("a b a", 2);
  EXPECT_FALSE(CheckLength(Model.Frozen(), 2).has_value());
  EXPECT_EQ(CheckLength(Model.Frozen(), 1), "Length of text must be longer than a depth.");
  EXPECT_EQ(CheckLength(Model.Frozen(), -5), "Length of text must be longer than a depth.");
  try {
    AnalyzeFile(Model, Dir.Write("in.txt", "a b a"), "0", nullptr);
  } catch (const EModelError&) {}
  EXPECT_EQ(CheckLength(Model.Frozen(), 10), noModel);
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

// The tokens of an ASCII text by the test's own rule: runs of ASCII letters
// and digits, and every other byte alone. The fixtures below are ASCII.
std::vector<std::string> AsciiTokens(std::string_view text) {
  const auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    size_t end = i + 1;
    if (isWord(text[i]))
      while (end < text.size() && isWord(text[end])) ++end;
    tokens.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// Whether the tokens run[from, to) begin a window of depth tokens of the
// file: they stand at some p of the file's tokens with p + depth <= size.
bool BeginsWindow(const std::vector<std::string>& file, const std::vector<std::string>& run, size_t from, size_t to,
                  int32_t depth) {
  const size_t count = to - from;
  for (size_t p = 0; p + static_cast<size_t>(depth) <= file.size(); ++p)
    if (std::equal(run.begin() + static_cast<std::ptrdiff_t>(from), run.begin() + static_cast<std::ptrdiff_t>(to),
                   file.begin() + static_cast<std::ptrdiff_t>(p)))
      return true;
  return count == 0 && file.size() >= static_cast<size_t>(depth);
}

// The longest context of at most longest tokens that ends before token i of
// text and begins a window of the file.
int32_t LongestContext(const std::vector<std::string>& file, const std::vector<std::string>& text, size_t i,
                       int32_t longest, int32_t depth) {
  for (int32_t k = longest; k > 0; --k)
    if (BeginsWindow(file, text, i - static_cast<size_t>(k), i, depth)) return k;
  return 0;
}

TEST_F(GenerateTextTest, StartAndBackoffFollowTheFile) {
  const std::string end = "the cat sat on the mat. THE END";
  const std::string loop = "one two three, one two four; two three one.";
  // Where the text ends, the last tokens begin no window, but the last one
  // ('x') or two (' x') do elsewhere: a back-off goes on from them, not
  // from a shorter context.
  const std::string shorter = "x y. z x", twoShorter = "q x y. z x";
  struct TCase {
    const std::string& File;
    int32_t Depth;
    const char* Start;
    bool Backoff;
    const char* Error;   // the message, or nullptr
    bool ReachesLength;  // for every seed
  } const cases[] = {
      {end, 2, "", true, nullptr, true},
      {end, 3, "", true, nullptr, true},
      {end, 5, "", true, nullptr, true},
      {end, 3, "", false, nullptr, false},
      {end, 3, "the cat", false, nullptr, false},
      {end, 3, "the", false, nullptr, false},  // fewer tokens than the context: the walk goes down from it
      {end, 3, "on the", true, nullptr, true},
      {end, 1, "END", false, nullptr, true},
      {end, 3, "THE END", false, "The start text's last tokens ' END' never begin a run of 3 tokens in the file",
       false},
      {end, 3, "THE END", true, nullptr, true},
      {end, 4, "THE", false, "The start text's last token 'THE' never begins a run of 4 tokens in the file", false},
      {end, 4, "THE", true, nullptr, true},
      {end, 3, "xyz the", false, "The start text's token 'xyz' does not occur in the file", false},
      {end, 3, "the xyz", true, nullptr, true},
      {end, 2, "the cat sat on the mat", false, "The start text holds 11 tokens, more than the length of 10", false},
      {loop, 3, "two three", false, nullptr, false},
      {loop, 4, "three one.", true, nullptr, true},
      {shorter, 3, "", true, nullptr, true},
      {twoShorter, 4, "", true, nullptr, true},
      {twoShorter, 5, "", true, nullptr, true},
  };
  for (const TCase& c : cases) {
    Analyze(c.File, c.Depth);
    const std::vector<std::string> file = AsciiTokens(c.File);
    const std::vector<std::string> start = AsciiTokens(c.Start);
    const int32_t length = c.Error != nullptr && start.size() > 10 ? 10 : 40;
    bool backedOff = false;
    for (uint64_t seed = 0; seed < 30; ++seed) {
      SCOPED_TRACE(c.File + " depth " + std::to_string(c.Depth) + " start '" + c.Start + "'" +
                   (c.Backoff ? " with back-off" : "") + " seed " + std::to_string(seed));
      std::vector<std::string> tokens = start;
      std::vector<int32_t> contexts;
      TGenerationOptions options;
      options.Start = c.Start;
      options.Backoff = c.Backoff;
      options.OnDraw = [&](TokenId id, int32_t context) {
        tokens.emplace_back(Model.Frozen().Word(id));
        contexts.push_back(context);
      };
      TRandom random(seed);
      TCollect sink;
      if (c.Error != nullptr) {
        try {
          GenerateText(Model.Frozen(), random, length, nullptr, sink, options);
          ADD_FAILURE() << "no error";
        } catch (const EModelError& error) {
          EXPECT_EQ(std::string(error.what()), c.Error);
        }
        EXPECT_EQ(sink.Text, "");
        continue;
      }
      const TGenerated generated = GenerateText(Model.Frozen(), random, length, nullptr, sink, options);
      ASSERT_EQ(generated.Tokens, static_cast<int64_t>(tokens.size()));
      std::string joined;
      for (const std::string& token : tokens) joined += token;
      EXPECT_EQ(sink.Text, joined);
      if (c.ReachesLength) {
        EXPECT_EQ(generated.Tokens, length);
      }
      // Each drawn token follows the longest context that begins a window
      // (the whole context without back-off) somewhere in the file.
      for (size_t i = start.size(); i < tokens.size(); ++i) {
        const auto want = static_cast<int32_t>(std::min<size_t>(i, static_cast<size_t>(c.Depth - 1)));
        const int32_t longest = LongestContext(file, tokens, i, want, c.Depth);
        const int32_t used = contexts[i - start.size()];
        if (!c.Backoff) {
          EXPECT_EQ(longest, want) << "token " << i;
        }
        EXPECT_EQ(used, longest) << "token " << i;
        EXPECT_TRUE(BeginsWindow(file, tokens, i - static_cast<size_t>(used), i + 1, c.Depth)) << "token " << i;
        backedOff = backedOff || used < want;
      }
      // A text cut short ends where its context begins no window.
      if (generated.Tokens < length) {
        EXPECT_FALSE(c.Backoff);
        const size_t n = tokens.size();
        EXPECT_FALSE(BeginsWindow(file, tokens, n - static_cast<size_t>(c.Depth - 1), n, c.Depth));
      }
      // The window's way gives the same text.
      TRandom again(seed);
      EXPECT_EQ(GenerateText(Model.Frozen(), again, length, nullptr, MemoCapacity, options), joined);
    }
    if (c.Backoff && &c.File != &loop && c.Depth > 1) {
      EXPECT_TRUE(backedOff) << c.Depth << " '" << c.Start << "'";
    }
  }
}

// Where the walk draws from no context after a word (backed off there, or
// at the end of a start text that leads nowhere), a word would join the
// one before into another token; such candidates are left out, so that
// the text always cuts back into the tokens drawn, with the copy limit or
// without it. At depth 1 every draw is from no context by design, and words
// meet as before.
TEST_F(GenerateTextTest, AWordIsNeverDrawnRightAfterAWord) {
  const std::string end = "the cat sat on the mat. THE END";
  const std::string words = "ab cd ef ab, cd ef. gh";
  struct TCase {
    const std::string& File;
    int32_t Depth;
    const char* Start;
    uint32_t MaxCopy;
  } const cases[] = {
      {end, 2, "", 0},        {end, 3, "", 0},    {end, 5, "", 0},   {end, 2, "x", 0},
      {end, 3, "THE END", 0}, {end, 4, "xyz", 0}, {words, 2, "", 0}, {words, 3, "zz", 0},
      {end, 2, "", 2},        {words, 2, "x", 2}, {words, 3, "", 3},
  };
  for (const TCase& c : cases) {
    TTextModel model;
    model.Settings.KeepTokens = true;
    AnalyzeFile(model, Dir.Write("in.txt", c.File), std::to_string(c.Depth), nullptr);
    const TCopyIndex index(model.Frozen().TokenSequence(), model.Frozen().NextId() - 1, size_t{1} << 30);
    bool fromRoot = false;
    for (uint64_t seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE(c.File + " depth " + std::to_string(c.Depth) + " start '" + c.Start + "' max copy " +
                   std::to_string(c.MaxCopy) + " seed " + std::to_string(seed));
      std::vector<std::string> tokens = AsciiTokens(c.Start);
      TGenerationOptions options;
      options.Start = c.Start;
      options.Backoff = true;
      if (c.MaxCopy > 0) {
        options.CopyIndex = &index;
        options.MaxCopy = c.MaxCopy;
      }
      options.OnDraw = [&](TokenId id, int32_t context) {
        tokens.emplace_back(model.Frozen().Word(id));
        fromRoot = fromRoot || (context == 0 && tokens.size() > 1);
      };
      TRandom random(seed);
      TCollect sink;
      GenerateText(model.Frozen(), random, 60, nullptr, sink, options);
      EXPECT_EQ(AsciiTokens(sink.Text), tokens);
    }
    EXPECT_TRUE(fromRoot);  // the case reaches the rule
  }

  // Where the root's list holds words only, a text whose last word leads
  // nowhere stops rather than join it.
  Analyze("ab.", 2);
  TGenerationOptions options;
  options.Start = "x";
  options.Backoff = true;
  TRandom random(1);
  TCollect sink;
  const TGenerated stopped = GenerateText(Model.Frozen(), random, 10, nullptr, sink, options);
  EXPECT_EQ(sink.Text, "x");
  EXPECT_EQ(stopped.Tokens, 1);
  EXPECT_TRUE(stopped.StoppedByWordJoin);
  EXPECT_FALSE(stopped.StoppedByCopyLimit);

  // At depth 1 words still meet, as the file's tokens by their counts.
  Analyze("ab cd", 1);
  bool met = false;
  for (uint64_t seed = 0; seed < 20 && !met; ++seed) {
    std::vector<std::string> drawn;
    TGenerationOptions plain;
    plain.OnDraw = [&](TokenId id, int32_t) { drawn.emplace_back(Model.Frozen().Word(id)); };
    TRandom draws(seed);
    TCollect text;
    GenerateText(Model.Frozen(), draws, 20, nullptr, text, plain);
    met = AsciiTokens(text.Text).size() < drawn.size();
  }
  EXPECT_TRUE(met);
}

TEST_F(GenerateTextTest, StreamsInBlocksWithoutTheMemoLimit) {
  Analyze("ab", 1);
  const auto length = static_cast<int32_t>(MemoCapacity / 2 + 1);  // one token past the memo's capacity
  TRandom random(3);
  TCollect sink;
  EXPECT_EQ(GenerateText(Model.Frozen(), random, length, nullptr, sink).Tokens, length);
  EXPECT_EQ(sink.Text.size(), MemoCapacity + 2);
  EXPECT_EQ(sink.Text.find_first_not_of("ab"), std::string::npos);
  ASSERT_GT(sink.Blocks.size(), 1u);
  for (size_t k = 0; k + 1 < sink.Blocks.size(); ++k) {
    EXPECT_GE(sink.Blocks[k], TextBlockBytes);
    EXPECT_LT(sink.Blocks[k], TextBlockBytes + 2);
  }

  // A sink that fails ends the generation with its exception.
  struct TFailing : TTextSink {
    void Write(std::string_view) override { throw std::runtime_error("disk full"); }
  } failing;
  EXPECT_THROW(GenerateText(Model.Frozen(), random, length, nullptr, failing), std::runtime_error);
}

}  // namespace
}  // namespace pastiche
