#include "model/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace pastiche {
namespace {

TEST(Vocabulary, HandsOutIdsInOrderOfFirstAppearance) {
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  std::vector<TokenId> ids;
  for (const char* token : {"a", " ", "b", " ", "a"}) ids.push_back(vocabulary.FindOrAddWord(token));
  EXPECT_EQ(ids, (std::vector<TokenId>{1, 2, 3, 2, 1}));
  EXPECT_EQ(vocabulary.NextId, 4);
  EXPECT_EQ(vocabulary.Words[1], "a");
  EXPECT_EQ(vocabulary.Words[2], " ");
  EXPECT_EQ(vocabulary.Words[3], "b");
}

TEST(Vocabulary, ComparesBytesExactly) {
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  const TokenId upper = vocabulary.FindOrAddWord("Word");
  const TokenId lower = vocabulary.FindOrAddWord("word");
  const TokenId prefix = vocabulary.FindOrAddWord("wor");
  const TokenId nul = vocabulary.FindOrAddWord(std::string_view("\0", 1));
  EXPECT_EQ(std::set<TokenId>({upper, lower, prefix, nul}).size(), 4u);
  EXPECT_EQ(vocabulary.FindOrAddWord("word"), lower);
  EXPECT_EQ(vocabulary.FindOrAddWord(std::string_view("\0", 1)), nul);
  EXPECT_EQ(vocabulary.Words[nul], std::string(1, '\0'));
}

TEST(Vocabulary, TellsApartTextsThatShareTheirFirstEightBytes) {
  // Tokens of up to eight bytes are compared by their head alone; longer ones
  // by the rest of their bytes too. Looked up in a batch and one by one.
  std::vector<std::string> words = {"abcdefgh",          "abcdefghi",
                                    "abcdefghj",         std::string("abcdefgh\0", 9),
                                    "abcdefg",           std::string("abcdefg\0", 8),
                                    "abcdefgh12345678x", "abcdefgh12345678y",
                                    "abcdefgh12345678",  "bbcdefgh12345678x"};
  // And enough of one head and length that their probes cross.
  for (int i = 0; i < 20000; ++i) {
    const std::string digits = std::to_string(i);
    words.push_back("abcdefgh" + std::string(8 - digits.size(), '0') + digits);
  }
  std::string text;
  std::vector<TTokenSpan> spans;
  for (const std::string& word : words) {
    spans.push_back(TTokenSpan{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(word.size())});
    text += word;
  }
  text.append(8, '\0');  // readable past the last token
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  std::vector<TokenId> ids(words.size());
  vocabulary.FindOrAddWords(text.data(), spans, ids.data());
  for (size_t k = 0; k < words.size(); ++k) {
    ASSERT_EQ(ids[k], static_cast<TokenId>(k + 1)) << words[k];
    ASSERT_EQ(vocabulary.Words[ids[k]], words[k]);
    ASSERT_EQ(vocabulary.FindOrAddWord(words[k]), ids[k]) << words[k];
  }
  std::vector<TokenId> again(words.size());
  vocabulary.FindOrAddWords(text.data(), spans, again.data());
  EXPECT_EQ(again, ids);
  EXPECT_EQ(vocabulary.NextId, static_cast<TokenId>(words.size() + 1));
  // Find tells them apart alike, and adds none of the texts it has not met.
  for (size_t k = 0; k < words.size(); ++k) ASSERT_EQ(vocabulary.Find(words[k]), ids[k]) << words[k];
  for (const std::string& unmet : {std::string("abcdefgh12345678z"), std::string("abcdefgh1234567"),
                                   std::string("abcdefgh\0\0", 10), std::string("q"), std::string("abcdefgi")})
    EXPECT_EQ(vocabulary.Find(unmet), 0) << unmet;
  EXPECT_EQ(vocabulary.NextId, static_cast<TokenId>(words.size() + 1));
  // Many at once, in runs, the unmet and the one-byte words among them, as
  // one by one.
  const TokenId x = vocabulary.FindOrAddWord("x");
  std::vector<std::string> mixed(words.rbegin(), words.rend());
  for (size_t k = 0; k < 5; ++k)
    mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(37 * k),
                 {"x", "q", "abcdefgh12345678z", std::string("abcdefgh\0\0", 10)});
  std::vector<TokenId> found(mixed.size(), -1);
  vocabulary.Find(mixed, found.data());
  for (size_t k = 0; k < mixed.size(); ++k) ASSERT_EQ(found[k], vocabulary.Find(mixed[k])) << mixed[k];
  EXPECT_EQ(found[0], x);
  EXPECT_EQ(std::count(found.begin(), found.end(), 0), 15);
  vocabulary.ResetDictionary();
  EXPECT_EQ(vocabulary.Find("abcdefgh"), 0);
  TVocabulary fresh;
  fresh.Find(mixed, found.data());
  EXPECT_EQ(std::count(found.begin(), found.end(), 0), static_cast<std::ptrdiff_t>(found.size()));
}

TEST(Vocabulary, ARestartOverwritesFromIdOneAndKeepsLaterSlots) {
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  for (const char* token : {"one", "two", "three"}) vocabulary.FindOrAddWord(token);
  vocabulary.ReleaseDictionary();

  vocabulary.ResetDictionary();
  EXPECT_EQ(vocabulary.NextId, 1);
  EXPECT_EQ(vocabulary.FindOrAddWord("two"), 1);
  EXPECT_EQ(vocabulary.FindOrAddWord("one"), 2);
  EXPECT_EQ(vocabulary.Words[1], "two");
  EXPECT_EQ(vocabulary.Words[2], "one");
  EXPECT_EQ(vocabulary.Words[3], "three");  // left from the earlier run, unused
  EXPECT_EQ(vocabulary.NextId, 3);
}

// "w" and the digits of i (built by appending, which GCC 12's -Wrestrict
// does not misread as an overlapping copy).
std::string WordNumber(int i) {
  std::string word = "w";
  word += std::to_string(i);
  return word;
}

TEST(Vocabulary, GrowsPastTheHistoricalTableSize) {
  TVocabulary vocabulary;
  vocabulary.ResetDictionary();
  constexpr int Count = 3 * MaxWords;
  for (int i = 0; i < Count; ++i) ASSERT_EQ(vocabulary.FindOrAddWord(WordNumber(i)), i + 1);
  for (int i = 0; i < Count; i += 997) EXPECT_EQ(vocabulary.FindOrAddWord(WordNumber(i)), i + 1);
  EXPECT_EQ(vocabulary.NextId, Count + 1);
  EXPECT_EQ(vocabulary.Words[Count], WordNumber(Count - 1));
}

}  // namespace
}  // namespace pastiche
