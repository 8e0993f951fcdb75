// Generation under a copy limit: texts drawn from small random files, every
// run checked against the file by a plain search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/copy_index.h"
#include "model/generation.h"
#include "test_files.h"

namespace pastiche {
namespace {

using TIds = std::vector<TokenId>;

// An empty run counts as found in any file that has tokens, since std::search then returns the
// beginning; in an empty file nothing is found.
bool StandsIn(const TIds& file, TIds::const_iterator first, TIds::const_iterator last) {
  return std::search(file.begin(), file.end(), first, last) != file.end();
}

// The answer only grows: each start is tried just for one token more than the best so far, which
// suffices because every prefix of a copy is a copy too. With file "abcab" and text "cabd", start
// 0 climbs to 3 and fails at 4; start 1 has too few tokens left to beat that.
size_t LongestCopy(const TIds& file, const TIds& text) {
  size_t longest = 0;
  for (size_t i = 0; i + longest < text.size(); ++i)
    while (i + longest < text.size() && StandsIn(file, text.begin() + i, text.begin() + i + longest + 1)) ++longest;
  return longest;
}

// Random punctuation with a passage repeated in it, every byte a token.
std::string RandomFile(std::mt19937& random) {
  const std::string marks = ".,;:!?";
  // From 2 to 6 symbols, so an index never passes the six marks; few symbols make chance repeats
  // frequent.
  const size_t symbols = 2 + random() % 5;
  std::string passage;
  for (size_t i = 0, n = 5 + random() % 40; i < n; ++i) passage += marks[random() % symbols];
  std::string bytes;
  for (size_t part = 0, parts = 1 + random() % 4; part < parts; ++part) {
    for (size_t i = 0, n = random() % 30; i < n; ++i) bytes += marks[random() % symbols];
    bytes += passage;
  }
  return bytes;
}

class TStringSink : public TTextSink {
public:
  void Write(std::string_view bytes) override { Text += bytes; }
  std::string Text;
};

struct TDrawn {
  TIds Ids;
  std::vector<int32_t> Contexts;
};

TEST(CopyLimit, EveryRunOfTheTextStaysWithinTheLimit) {
  std::mt19937 random(23);
  pastiche::testing::TTempDir dir;
  int stopped = 0, backedOff = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string bytes = RandomFile(random);
    const int32_t depth = 1 + static_cast<int32_t>(random() % 5);
    TTextModel model;
    model.Settings.KeepTokens = true;
    model.Settings.EdgeLayoutFrom = round % 2 == 0 ? 2 : MaxDepth;  // both layouts
    AnalyzeFile(model, dir.Write("in.txt", bytes), std::to_string(depth), nullptr);
    if (model.Model() == nullptr) continue;
    const TIds file(model.Frozen().TokenSequence().begin(), model.Frozen().TokenSequence().end());
    const TCopyIndex index(file, model.Frozen().NextId() - 1, size_t{1} << 30);
    // From depth to depth + 3, never less than one whole window.
    const uint32_t limit = static_cast<uint32_t>(depth) + static_cast<uint32_t>(random() % 4);
    const int32_t length = depth + static_cast<int32_t>(random() % 80);
    SCOPED_TRACE(::testing::Message() << bytes << " at depth " << depth << ", limit " << limit);

    TDrawn drawn;
    TCopyReport report;
    TGenerationOptions options;
    options.CopyIndex = &index;
    options.CopyReport = &report;
    options.MaxCopy = limit;
    // Taken modulo 3 against the layout's modulo 2, so back-off meets both layouts: round 0 has
    // one, round 3 the other.
    options.Backoff = round % 3 == 0;
    options.OnDraw = [&](TokenId id, int32_t context) {
      drawn.Ids.push_back(id);
      drawn.Contexts.push_back(context);
    };
    // Kept so that a second generator can replay the same sequence below.
    const uint64_t seed = random();
    TRandom generator(seed);
    TStringSink sink;
    const TGenerated generated = GenerateText(model.Frozen(), generator, length, nullptr, sink, options);
    const TIds& ids = drawn.Ids;
    ASSERT_EQ(sink.Text.size(), ids.size());  // one byte per token
    ASSERT_EQ(generated.Tokens, static_cast<int64_t>(ids.size()));

    // Each token follows its context somewhere in the file, and no run of
    // more than the limit does.
    for (size_t k = 0; k < ids.size(); ++k) {
      const auto end = ids.begin() + static_cast<std::ptrdiff_t>(k + 1);
      // The run is the context and the token itself: at k = 4 with a context of 2 it covers tokens
      // 2 to 4.
      ASSERT_TRUE(StandsIn(file, end - 1 - drawn.Contexts[k], end)) << k;
      // A full context is depth - 1 tokens, or all k before it near the start. At depth 4 that is
      // 1 token for k = 1 and 3 for k = 5; anything shorter is a back-off.
      if (drawn.Contexts[k] < std::min<int32_t>(depth - 1, static_cast<int32_t>(k))) ++backedOff;
    }
    const size_t longest = LongestCopy(file, ids);
    ASSERT_LE(longest, limit);
    EXPECT_EQ(report.LongestCopy, longest);
    EXPECT_EQ(report.Tokens, ids.size());

    // A text that the limit stopped short did so because every token that
    // begins a window would have made the copy too long; otherwise only the
    // end of the file stops it, without back-off.
    if (ids.size() < static_cast<size_t>(length) && !generated.StoppedByCopyLimit) {
      EXPECT_FALSE(options.Backoff);
      const TIds context(ids.end() - (depth - 1), ids.end());
      // The file's last token is left out because a context standing only there has no successor.
      // With file "abc" at depth 3, "bc" is not in "ab", so generation had to end.
      EXPECT_FALSE(StandsIn(TIds(file.begin(), file.end() - 1), context.begin(), context.end()));
    }
    if (generated.StoppedByCopyLimit) {
      ++stopped;
      EXPECT_LT(ids.size(), static_cast<size_t>(length));
      // Must hold before the loop, which steps back limit tokens from the end.
      ASSERT_GE(ids.size(), limit);
      for (const NodeRef node : model.Frozen().Choices(RootList)) {
        // The last limit tokens and one more make limit + 1, so finding them in the file proves
        // that this choice was barred.
        TIds longer(ids.end() - limit, ids.end());
        longer.push_back(model.Frozen().IdOf(node));
        ASSERT_TRUE(StandsIn(file, longer.begin(), longer.end())) << model.Frozen().IdOf(node);
      }
    }

    // One draw of the generator per token.
    TRandom counted(seed);
    // Equal next values show that neither backing off nor stopping early used up extra draws.
    for (size_t k = 0; k < ids.size(); ++k) counted.Next();
    EXPECT_EQ(counted.Next(), generator.Next());
  }
  // The fixtures exercise the back-off and the early stop.
  EXPECT_GT(backedOff, 50);
  EXPECT_GT(stopped, 5);
}

TEST(CopyLimit, ALimitThatNeverBitesChangesNothing) {
  std::mt19937 random(29);
  pastiche::testing::TTempDir dir;
  for (int round = 0; round < 100; ++round) {
    const std::string bytes = RandomFile(random);
    const int32_t depth = 1 + static_cast<int32_t>(random() % 5);
    TTextModel model;
    model.Settings.KeepTokens = true;
    model.Settings.EdgeLayoutFrom = round % 2 == 0 ? 2 : MaxDepth;
    AnalyzeFile(model, dir.Write("in.txt", bytes), std::to_string(depth), nullptr);
    if (model.Model() == nullptr) continue;
    const TCopyIndex index(model.Frozen().TokenSequence(), model.Frozen().NextId() - 1, size_t{1} << 30);
    const int32_t length = depth + 60;
    TGenerationOptions options;
    options.CopyIndex = &index;
    // As large as the whole text, so even a text copied entirely stays within it.
    options.MaxCopy = static_cast<uint32_t>(length);
    options.Backoff = true;
    // Both start from the same seed, and both runs back off, so the limit is the only difference
    // between them.
    TRandom plain(round), limited(round);
    TGenerationOptions unlimited;
    unlimited.Backoff = true;
    EXPECT_EQ(GenerateText(model.Frozen(), limited, length, nullptr, MemoCapacity, options),
              GenerateText(model.Frozen(), plain, length, nullptr, MemoCapacity, unlimited))
        << bytes;
  }
}

}  // namespace
}  // namespace pastiche
