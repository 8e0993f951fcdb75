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

#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

struct TRun {
  int Status;
  std::string Out;
  std::string Err;
};

std::string Quoted(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

class CopyTest : public ::testing::Test {
protected:
  TRun Run(std::initializer_list<std::string> args) {
    std::string command = Quoted(PASTICHE_CLI);
    for (const std::string& arg : args) command += ' ' + Quoted(arg);
    const std::string out = (Dir.Path / "stdout").string();
    const std::string err = (Dir.Path / "stderr").string();
    command += " >" + Quoted(out) + " 2>" + Quoted(err) + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
  }

  TTempDir Dir;
};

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
      {"2", "400", "1", ""}, {"4", "400", "2", ""}, {"6", "400", "3", ""},  // the node layout
      {"8", "400", "4", ""}, {"12", "300", "5", ""},                        // the edge layout
      {"3", "19", "6", ""},  {"3", "20", "7", ""},      // shorter than a window, and one window
      {"5", "300", "8", "the cat sat on"},              // the start text counts too
      {"5", "300", "9", "zebra the cat"},               // a token the file never holds breaks a copy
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
    const std::string prefix = "{\"longest_copy\": " + std::to_string(LongestCopy(fileTokens, text)) +
                               ", \"copied_windows_20\": ";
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

TEST_F(CopyTest, TheCopyReportNeedsAText) {
  const TRun run = Run({Dir.Write("in.txt", "a b a b"), "--depth", "2", "--copy-report"});
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Err, "pastiche-cli: --copy-report needs --length\nRun with --help for more information.\n");
  EXPECT_EQ(run.Out, "");
}

}  // namespace
}  // namespace pastiche
