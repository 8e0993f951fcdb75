#include "model/copy_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model/analysis.h"
#include "model/errors.h"
#include "test_files.h"

namespace pastiche {
namespace {

using TIds = std::vector<TokenId>;

// Whether text[from, to) stands in file, by a plain search.
bool StandsIn(const TIds& file, const TIds& text, size_t from, size_t to) {
  return std::search(file.begin(), file.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(to)) != file.end();
}

// The length of the longest suffix of text that stands in file.
uint32_t LongestSuffixIn(const TIds& file, const TIds& text) {
  for (size_t from = 0; from < text.size(); ++from)
    if (StandsIn(file, text, from, text.size())) return static_cast<uint32_t>(text.size() - from);
  return 0;
}

size_t Occurrences(const TIds& file, const TIds& text, size_t from) {
  size_t count = 0;
  const auto first = text.begin() + static_cast<std::ptrdiff_t>(from);
  for (auto at = file.begin(); (at = std::search(at, file.end(), first, text.end())) != file.end(); ++at) ++count;
  return count;
}

// A text that mixes runs copied from the file with random tokens, some of
// them (Ids 0 and symbols + 1) not in the file at all.
TIds TextFrom(const TIds& file, TokenId symbols, std::mt19937& random, size_t length) {
  TIds text;
  while (text.size() < length) {
    if (random() % 3 == 0) {
      text.push_back(static_cast<TokenId>(random() % (symbols + 2)));
    } else {
      const size_t from = random() % file.size();
      const size_t run = std::min<size_t>(1 + random() % 12, file.size() - from);
      text.insert(text.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                  file.begin() + static_cast<std::ptrdiff_t>(from + run));
    }
  }
  text.resize(length);
  return text;
}

// Follows a text through the index and checks, after every token, the
// match's length and number of places and, for every possible next token,
// whether it extends the match and whether it would pass a few limits.
void ExpectFollows(const TIds& file, TokenId symbols, const TIds& text) {
  const TCopyIndex index(file, symbols, size_t{1} << 30);
  TCopyIndex::TMatch match = index.Start();
  TIds drawn;
  for (const TokenId id : text) {
    match = index.After(match, id);
    drawn.push_back(id);
    SCOPED_TRACE(::testing::PrintToString(drawn));
    ASSERT_EQ(match.Length, LongestSuffixIn(file, drawn));
    ASSERT_EQ(match.End - match.Lo,
              match.Length == 0 ? file.size() : Occurrences(file, drawn, drawn.size() - match.Length));
    for (TokenId next = 0; next <= symbols + 1; ++next) {
      TIds longer = drawn;
      longer.push_back(next);
      const uint32_t after = LongestSuffixIn(file, longer);
      ASSERT_EQ(index.Extends(match, next), after == match.Length + 1) << next;
      ASSERT_EQ(index.After(match, next).Length, after) << next;
      for (const uint32_t limit : {1u, 2u, 4u, 7u})
        ASSERT_EQ(index.ExceedsAfter(match, next, limit), after > limit) << next << " " << limit;
    }
  }
}

TEST(CopyIndex, FollowsTextsOverRandomFiles) {
  // Two symbols give long repeats and wide ranges; many give short ones.
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    const TokenId symbols = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 50;
    TIds file(1 + random() % 120);
    for (TokenId& id : file) id = static_cast<TokenId>(1 + random() % symbols);
    const TIds text = TextFrom(file, symbols, random, 1 + random() % 60);
    SCOPED_TRACE(::testing::PrintToString(file));
    ExpectFollows(file, symbols, text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CopyIndex, FollowsTextsOverFixedFiles) {
  struct TCase {
    TIds File;
    TIds Text;
  };
  const std::vector<TCase> cases{
      {{1}, {1, 1, 2, 1}},
      {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},  // a copy longer than the file
      {{1, 2, 3, 1, 2, 3, 1, 2, 3}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}},
      {{3, 2, 1}, {1, 2, 3, 2, 1, 4, 3}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.File));
    ExpectFollows(test.File, 4, test.Text);
  }
}

TEST(CopyIndex, WidensRangesPastManyGroupsOfMinima) {
  // A long file of one token broken by a rare one: the ranges of short
  // matches hold thousands of suffixes, so widening them crosses groups at
  // more than one level.
  TIds file(20000, 1);
  for (size_t i = 0; i < file.size(); i += 997) file[i] = 2;
  const TCopyIndex index(file, 2, size_t{1} << 30);
  TCopyIndex::TMatch match = index.Start();
  TIds drawn;
  for (const TokenId id : TIds{1, 1, 2, 1, 1, 1, 2, 2, 1}) {
    match = index.After(match, id);
    drawn.push_back(id);
    SCOPED_TRACE(::testing::PrintToString(drawn));
    ASSERT_EQ(match.Length, LongestSuffixIn(file, drawn));
    ASSERT_EQ(match.End - match.Lo, Occurrences(file, drawn, drawn.size() - match.Length));
  }
}

TEST(CopyIndex, EmptyFileMatchesNothing) {
  const TCopyIndex index({}, 0, 0);
  const TCopyIndex::TMatch match = index.After(index.Start(), 1);
  EXPECT_EQ(match.Length, 0u);
  EXPECT_FALSE(index.Extends(match, 1));
}

TEST(CopyIndex, FailsWithOutOfMemoryPastItsBudget) {
  const TIds file(1000, 1);
  EXPECT_THROW(
      {
        try {
          TCopyIndex(file, 1, TCopyIndex::BuildBytes(file.size()) - 1);
        } catch (const EOutOfMemory& error) {
          EXPECT_STREQ(error.what(), "Out of memory");
          throw;
        }
      },
      EOutOfMemory);
  const TCopyIndex index(file, 1, TCopyIndex::BuildBytes(file.size()) + sizeof(uint32_t));
  EXPECT_LE(index.Bytes(), TCopyIndex::BuildBytes(file.size()));
}

TEST(CopyIndex, TheModelKeepsTheFileTokensInOrderWhenAsked) {
  // More tokens than one batch of the analysis, in both layouts and with
  // threads: the kept Ids spell the file again.
  std::mt19937 random(5);
  std::string bytes;
  const char* const words[] = {"a", "bb", " ", ",", "ccc", "\n", "dd"};
  while (bytes.size() < 700000) bytes += words[random() % 7];
  pastiche::testing::TTempDir dir;
  const std::string file = dir.Write("in.txt", bytes);
  for (const int32_t depth : {1, 3, 5, 8}) {
    for (const int32_t threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << ", threads " << threads);
      TTextModel model;
      model.Settings.Threads = threads;
      model.Settings.KeepTokens = true;
      AnalyzeFile(model, file, std::to_string(depth), nullptr);
      std::string spelled;
      for (const TokenId id : model.Frozen().TokenSequence()) spelled += model.Frozen().Word(id);
      EXPECT_EQ(model.Frozen().TokenSequence().size(), model.Frozen().Stats().TokenCount);
      EXPECT_TRUE(spelled == bytes);
      AnalyzeFile(model, dir.Write("short.txt", "x y"), std::to_string(depth), nullptr);
      if (depth <= 3) {
        EXPECT_EQ(model.Frozen().TokenSequence().size(), 3u);
      }
    }
  }
  TTextModel model;
  AnalyzeFile(model, file, "3", nullptr);
  EXPECT_TRUE(model.Frozen().TokenSequence().empty());
}

}  // namespace
}  // namespace pastiche
