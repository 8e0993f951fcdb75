// Runs pastiche-cli with the options that measure and limit what a text
// copies from its file, and checks the texts against a plain search.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_runner.h"

namespace pastiche {
namespace {

using pastiche::testing::TRun;
using CopyTest = pastiche::testing::TCliTest;

// The tokens of ASCII bytes: runs of letters and digits, and single other
// bytes. A generated text of depth 2 or more cuts back into the tokens it
// was drawn from, since in a file a word is always followed by a separator.
std::vector<std::string> TokensOf(const std::string& bytes) {
  std::vector<std::string> tokens;
  const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < bytes.size();) {
    size_t end = i + 1;
    if (isWord(bytes[i]))
      while (end < bytes.size() && isWord(bytes[end])) ++end;
    tokens.push_back(bytes.substr(i, end - i));
    i = end;
  }
  return tokens;
}

using TTokens = std::vector<std::string>;

bool StandsIn(const TTokens& file, TTokens::const_iterator first, TTokens::const_iterator last) {
  return std::search(file.begin(), file.end(), first, last) != file.end();
}

// The longest run of text that stands in file, by a plain search from
// every start.
size_t LongestCopy(const TTokens& file, const TTokens& text) {
  size_t longest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t length = longest + 1;
    while (i + length <= text.size() && StandsIn(file, text.begin() + i, text.begin() + i + length)) ++length;
    longest = std::max(longest, length - 1);
  }
  return longest;
}

// A file of sentences drawn from a few words, with one long passage in it
// three times: texts of a deep model copy the passage.
std::string SentencesWithAPassage(uint32_t seed) {
  std::mt19937 random(seed);
  const char* const words[] = {"the", "cat", "sat", "on", "a", "mat", "and", "dog", "ran", "far", "by", "it"};
  std::string passage;
  for (int i = 0; i < 60; ++i) passage += std::string(words[random() % 12]) + (i % 9 == 8 ? ". " : " ");
  std::string bytes;
  for (int part = 0; part < 3; ++part) {
    for (int i = 0; i < 150; ++i) bytes += std::string(words[random() % 12]) + (random() % 7 == 0 ? ", " : " ");
    bytes += passage;
  }
  return bytes;
}

TEST_F(CopyTest, TheCopyReportAgreesWithAPlainCount) {
  const std::string bytes = SentencesWithAPassage(3);
  const std::string file = Dir.Write("in.txt", bytes);
  const TTokens fileTokens = TokensOf(bytes);
  struct TCase {
    const char* Depth;
    const char* Length;
    const char* Seed;
    const char* Start;
  } const cases[] = {
      {"2", "400", "1", ""},
      {"4", "400", "2", ""},
      {"6", "400", "3", ""},  // the node layout
      {"8", "400", "4", ""},
      {"12", "300", "5", ""},  // the edge layout
      {"3", "19", "6", ""},
      {"3", "20", "7", ""},                 // shorter than a window, and one window
      {"5", "300", "8", "the cat sat on"},  // the start text counts too
      {"5", "300", "9", "zebra the cat"},   // a token the file never holds breaks a copy
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << test.Depth << ", length " << test.Length);
    const TRun run = Run({file, "--depth", test.Depth, "--length", test.Length, "--seed", test.Seed, "--copy-report",
                          "--backoff", "--start", test.Start});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const TTokens text = TokensOf(run.Out);
    ASSERT_EQ(text.size(), static_cast<size_t>(std::stoi(test.Length)));
    size_t copied = 0;
    for (size_t end = 20; end <= text.size(); ++end)
      if (StandsIn(fileTokens, text.begin() + end - 20, text.begin() + end)) ++copied;
    const std::string prefix =
        "{\"longest_copy\": " + std::to_string(LongestCopy(fileTokens, text)) + ", \"copied_windows_20\": ";
    ASSERT_EQ(run.Err.substr(0, prefix.size()), prefix) << run.Err;
    ASSERT_EQ(run.Err.substr(run.Err.size() - 2), "}\n");
    const double share = text.size() < 20 ? 0.0 : static_cast<double>(copied) / static_cast<double>(text.size() - 19);
    EXPECT_EQ(std::stod(run.Err.substr(prefix.size())), share) << run.Err;
  }
  // Without the option the text is the same and nothing is reported.
  const TRun with = Run({file, "--depth", "8", "--length", "400", "--seed", "4", "--copy-report"});
  const TRun without = Run({file, "--depth", "8", "--length", "400", "--seed", "4"});
  EXPECT_EQ(with.Out, without.Out);
  EXPECT_EQ(without.Err, "");
}

// The longest run of text that stands in file, by a plain substring search
// from every start.
size_t LongestCopiedRun(const std::string& file, const std::string& text) {
  size_t longest = 0;
  for (size_t i = 0; i + longest < text.size(); ++i)
    while (i + longest < text.size() && file.find(text.substr(i, longest + 1)) != std::string::npos) ++longest;
  return longest;
}

// One long passage of punctuation, five times over: every byte is a token,
// so a text's runs are its substrings, and a deep model's text, left to
// itself, copies the passage.
std::string RepeatedPassage() {
  std::mt19937 random(11);
  const std::string marks = ".,;:!?-+";
  std::string passage;
  for (int i = 0; i < 200; ++i) passage += marks[random() % marks.size()];
  std::string bytes;
  for (int i = 0; i < 5; ++i) bytes += passage;
  return bytes;
}

TEST_F(CopyTest, TheLimitKeepsEveryCopiedRunWithinIt) {
  const std::string bytes = RepeatedPassage();
  const std::string file = Dir.Write("passage.txt", bytes);
  struct TCase {
    const char* Depth;
    const char* MaxCopy;
  } const cases[] = {{"3", "3"}, {"3", "6"}, {"5", "5"}, {"5", "9"}, {"8", "8"}, {"8", "12"}, {"12", "20"}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << test.Depth << ", --max-copy " << test.MaxCopy);
    const size_t limit = std::stoul(test.MaxCopy);
    const TRun free = Run({file, "-d", test.Depth, "-n", "600", "-s", "3", "--copy-report"});
    ASSERT_EQ(free.Status, 0) << free.Err;
    const size_t freeLongest = LongestCopiedRun(bytes, free.Out);
    EXPECT_GT(freeLongest, limit);
    if (std::stoi(test.Depth) >= 8) {
      EXPECT_GT(freeLongest, 100u);
    }
    const TRun limited =
        Run({file, "-d", test.Depth, "-n", "600", "-s", "3", "--max-copy", test.MaxCopy, "--copy-report"});
    ASSERT_EQ(limited.Status, 0) << limited.Err;
    EXPECT_EQ(limited.Out.size(), 600u) << limited.Err;
    const size_t longest = LongestCopiedRun(bytes, limited.Out);
    EXPECT_LE(longest, limit);
    // Every window of the text is drawn from the file's windows; at
    // K = depth none of them goes on as the file does.
    EXPECT_GE(longest, std::stoul(test.Depth));
    const std::string report = "{\"longest_copy\": " + std::to_string(longest) + ", \"copied_windows_20\": ";
    EXPECT_EQ(limited.Err.substr(0, report.size()), report);
    if (limit < 20) {
      EXPECT_EQ(limited.Err, report + "0}\n");
    }
  }
}

TEST_F(CopyTest, WhereTheLimitLeavesNoCandidateTheTextStopsWithANote) {
  // Every token of a file of one token repeated continues any run of it.
  const std::string file = Dir.Write("dots.txt", "..........");
  const TRun run = Run({file, "-d", "2", "-n", "10", "-s", "1", "--max-copy", "2"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out, "..");
  EXPECT_EQ(run.Err,
            "pastiche-cli: note: the text stopped after 2 of 10 tokens: every token that could follow, after any "
            "shorter context too, would copy more than 2 tokens of the file (--max-copy)\n");
  // Where the limit leaves out what follows a token, the root offers
  // others: the text reaches its length through pairs that the file never
  // holds ("+-+" may not go on with '-', and only '+' ever follows '-').
  const std::string turnsBytes = "-+-+-+-+-+=+=+=";
  const std::string turns = Dir.Write("turns.txt", turnsBytes);
  const TRun backedOff = Run({turns, "-d", "2", "-n", "30", "-s", "2", "--max-copy", "3"});
  EXPECT_EQ(backedOff.Status, 0);
  EXPECT_EQ(backedOff.Out.size(), 30u) << backedOff.Err;
  EXPECT_LE(LongestCopiedRun(turnsBytes, backedOff.Out), 3u);
  size_t pairsNotInFile = 0;
  for (size_t i = 0; i + 2 <= backedOff.Out.size(); ++i)
    if (turnsBytes.find(backedOff.Out.substr(i, 2)) == std::string::npos) ++pairsNotInFile;
  EXPECT_GT(pairsNotInFile, 0u) << backedOff.Out;
}

TEST_F(CopyTest, TheLimitIsAtLeastTheDepthAndNeedsAText) {
  const std::string file = Dir.Write("in.txt", "a b a b");
  struct TCase {
    std::initializer_list<std::string> Args;
    std::string Err;
  };
  const TCase cases[] = {
      {{file, "-d", "3", "-n", "5", "--max-copy", "2"}, "pastiche-cli: --max-copy must be at least the depth (3)\n"},
      {{file, "-d", "3", "-n", "5", "--max-copy", "x"},
       "pastiche-cli: --max-copy: 'x' is not a whole number (decimal digits, or hexadecimal digits after 0x)\n"},
      {{file, "-d", "3", "--max-copy", "4"}, "pastiche-cli: --max-copy requires --length\n"},
      {{file, "-d", "2", "--copy-report"}, "pastiche-cli: --copy-report requires --length\n"},
  };
  for (const TCase& test : cases) {
    const TRun run = Run(test.Args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, test.Err + "Run with --help for more information.\n");
    EXPECT_EQ(run.Out, "");
  }
}

}  // namespace
}  // namespace pastiche
