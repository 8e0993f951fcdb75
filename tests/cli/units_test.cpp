// Runs pastiche-cli with whole units and lengths in words and characters:
// what it writes, its notes and refusals, and that the other options work
// with units as with texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"

namespace pastiche {
namespace {

using pastiche::testing::TRun;
using UnitsTest = pastiche::testing::TCliTest;

// Runs the tool on small files and checks whole units and lengths with counters of its own, so
// that a mistake in the tool's counting is not repeated in the check. Each test writes a file,
// runs the tool with a fixed seed, splits the output into units and looks at each one. This helper
// does the splitting for units of one line: a final line break adds no empty last line, so a test
// that needs that break must check the raw output too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx. "ż" is
// C5 BC: C5 counts, BC does not, which makes one. The text must be valid UTF-8 for the count to
// mean characters.
size_t CodePoints(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Words as a plain count sees ASCII text: runs of letters and digits.
size_t PlainWords(const std::string& text) {
  // A word is counted at its first character, where the one before is no letter or digit: "cat,
  // ran" counts at c and at r. The test for i == 0 comes first, so nothing before the text is
  // read.
  size_t words = 0;
  for (size_t i = 0; i < text.size(); ++i)
    words += std::isalnum(static_cast<unsigned char>(text[i])) != 0 &&
             (i == 0 || std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0);
  return words;
}

// Tokens as a plain count sees ASCII text: runs of letters and digits, and
// every other byte.
size_t PlainTokens(const std::string& text) {
  // Counts each byte that is no letter or digit, and the first byte of each run: "the cat." gives
  // 4, for "the", the space, "cat" and the full stop.
  size_t tokens = 0;
  for (size_t i = 0; i < text.size(); ++i)
    tokens += std::isalnum(static_cast<unsigned char>(text[i])) == 0 || i == 0 ||
              std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0;
  return tokens;
}

// Seven sentences with all three terminals, one line break between sentences, and a capital at the
// start of each. The checks on first and last characters rest on this, so keep it when changing
// the text.
const std::string Story =
    "The cat sat on the mat. The dog sat on the cat! Did the cat run? It did not.\n"
    "A cat ran off the mat. The dog ran on. Then the mat sat still.\n";

TEST_F(UnitsTest, SentencesComeOnePerLineEachEndingInATerminal) {
  const std::string file = Dir.Write("story.txt", Story);
  const TRun run = Run({file, "-d", "3", "--unit", "sentence", "--count", "50", "-s", "4"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 50u);
  // Lines() gives the same result with or without the last line break, so that break is checked on
  // the raw output.
  EXPECT_TRUE(run.Out.ends_with("\n"));
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.ends_with(".") || line.ends_with("!") || line.ends_with("?")) << line;
    // Units begin as the file's do: with a capital, never a space.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(line[0]))) << line;
  }
}

TEST_F(UnitsTest, AStartTextBeginsEveryUnitAndAnEndInsideItDoesNotCount) {
  const std::string file = Dir.Write("story.txt", Story);
  // The second start holds a full stop of its own, and "did." does not stand in the story at all;
  // its tail ". The" does, and the walk can go on from there.
  for (const char* start : {"The dog", "It did. The"}) {
    const TRun run = Run({file, "-d", "3", "--unit", "sentence", "--start", start, "--count", "20", "-s", "5"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 20u);
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with(start)) << line;
      // A unit no longer than its start would mean that the full stop inside the start had ended
      // it.
      EXPECT_GT(line.size(), std::string(start).size()) << line;
    }
  }
}

TEST_F(UnitsTest, TheSameSeedGivesTheSameUnitsFromTheFileAndFromItsSavedModel) {
  const std::string file = Dir.Write("story.txt", Story);
  const std::string saved = (Dir.Path / "story.model").string();
  // The element type is deduced from the first entry alone, which is why only that one spells out
  // its vector type.
  for (const std::vector<std::string>& unit :
       {std::vector<std::string>{"--unit", "sentence"}, {"--unit", "line"}, {"--unit-end", "."}}) {
    std::vector<std::string> args = unit;
    for (const char* arg : {"--count", "20", "-s", "11", "--stats", "--copy-report", "--max-copy", "4"})
      args.push_back(arg);
    std::vector<std::string> fromFile = {file, "-d", "3", "--save", saved};
    fromFile.insert(fromFile.end(), args.begin(), args.end());
    std::vector<std::string> fromModel = {"--model", saved};
    fromModel.insert(fromModel.end(), args.begin(), args.end());
    // The three runs happen in this order, and the first saves the model that the third loads.
    // Each round of the loop writes the same model file anew.
    const TRun first = Run(fromFile), again = Run(fromFile), loaded = Run(fromModel);
    ASSERT_EQ(first.Status, 0) << first.Err;
    EXPECT_EQ(again.Out, first.Out);
    EXPECT_EQ(loaded.Out, first.Out);
    EXPECT_EQ(loaded.Err, first.Err);
    // One copy report per unit, each within the limit.
    const std::vector<std::string> reports = Lines(first.Err);
    EXPECT_EQ(reports.size(), 20u);
    for (const std::string& report : reports) {
      const size_t at = report.find("\"longest_copy\": ");
      ASSERT_NE(at, std::string::npos) << report;
      // The 16 is the length of the key searched for, with its quotes, colon and space, so the
      // number starts there; stoi stops at the first character after the digits.
      EXPECT_LE(std::stoi(report.substr(at + 16)), 4) << report;
    }
  }
}

TEST_F(UnitsTest, LinesOfACrLfFileAndParagraphsBetweenBlankLines) {
  const std::string lines = Dir.Write("crlf.txt", "one two\r\nthree four\r\n\r\nfive six\r\n");
  const TRun byLine = Run({lines, "-d", "2", "--unit", "line", "--count", "30", "-s", "2"});
  ASSERT_EQ(byLine.Status, 0) << byLine.Err;
  EXPECT_EQ(byLine.Out.find('\r'), std::string::npos);
  // The file has an empty third line, which must not come out as a unit.
  for (const std::string& line : Lines(byLine.Out)) EXPECT_FALSE(line.empty());

  // The lines between paragraphs hold two spaces, a tab or nothing, and all of them count as
  // blank. That makes three paragraphs, the first of two lines.
  const std::string paragraphs = Dir.Write("para.txt", "A b.\nC d.\n  \nE f.\n\t\n\nG h.\n");
  const TRun byParagraph = Run({paragraphs, "-d", "4", "--unit", "paragraph", "--count", "30", "-s", "2"});
  ASSERT_EQ(byParagraph.Status, 0) << byParagraph.Err;
  // At depth 4 each paragraph is one of the file's, and each is followed by
  // an empty line.
  std::istringstream in(byParagraph.Out);
  // Reading up to a NUL takes the whole output in one go, line breaks included, as long as it
  // holds no NUL.
  for (std::string paragraph; std::getline(in, paragraph, '\0');) {
    size_t begin = 0;
    for (size_t end; (end = paragraph.find("\n\n", begin)) != std::string::npos; begin = end + 2) {
      const std::string unit = paragraph.substr(begin, end - begin);
      EXPECT_TRUE(unit == "A b.\nC d." || unit == "E f." || unit == "G h.") << unit;
    }
    // Nothing may follow the last empty line. For "E f.\n\nG h.\n\n", begin moves from 0 to 6 to
    // 12, the size of the text.
    EXPECT_EQ(begin, paragraph.size());
  }
}

TEST_F(UnitsTest, AUnitThatNeverEndsStopsAtItsBoundWithANote) {
  // Every token of the file has a continuation at depth 2: the walk never
  // reaches the end of the file.
  const std::string endless = Dir.Write("endless.txt", "no end here and no end there ");
  const TRun run = Run({endless, "-d", "2", "--unit", "sentence", "--max-tokens", "30", "-s", "1"});
  // Stopping at the bound is worth a note but is no failure: the text is still written and the
  // status stays 0.
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err,
            "pastiche-cli: note: the text did not end within 30 tokens in 100 tries; it stops there (--max-tokens)\n");
  ASSERT_TRUE(run.Out.ends_with("\n"));
  EXPECT_EQ(PlainTokens(run.Out), 30u + 1);  // and the line break after it
  // Where the walk reaches the end of the file, that ends the unit.
  const std::string file = Dir.Write("none.txt", "no end here and no end there");
  // This file lacks only the last space of the one above. "there" now has nothing after it, so a
  // walk that gets there is over, without a note.
  const TRun toTheEnd = Run({file, "-d", "2", "--unit", "sentence", "-s", "1"});
  EXPECT_EQ(toTheEnd.Status, 0);
  EXPECT_EQ(toTheEnd.Err, "");
  EXPECT_TRUE(toTheEnd.Out.ends_with(" there\n")) << toTheEnd.Out;
}

TEST_F(UnitsTest, RecordsEndWithTheUsersEndText) {
  const std::string file = Dir.Write("fortunes", "Be kind.\n%\nBe brave,\nbe true.\n%\nRest.\n%\n");
  const TRun run = Run({file, "-d", "3", "--unit-end", "\n%\n", "--count", "10", "-s", "3"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string rest = run.Out;
  for (int k = 0; k < 10; ++k) {
    // Each round cuts one record and its three-byte end: in "Rest.\n%\n" the end is found at 5 and
    // the next record would start at 8.
    const size_t end = rest.find("\n%\n");
    ASSERT_NE(end, std::string::npos) << rest;
    const std::string record = rest.substr(0, end);
    EXPECT_TRUE(record == "Be kind." || record == "Be brave,\nbe true." || record == "Rest.") << record;
    rest = rest.substr(end + 3);
  }
  // The tenth record's end closes the output, with no further separator or line break.
  EXPECT_EQ(rest, "");

  const TRun never = Run({file, "-d", "3", "--unit-end", "</p>"});
  // The option itself is well formed and only the file shows that it cannot work, so this is
  // status 1, not the 2 of a wrong command line.
  EXPECT_EQ(never.Status, 1);
  EXPECT_EQ(never.Err, "pastiche-cli: The text never holds the end of a unit '</p>'\n");
  EXPECT_EQ(never.Out, "");
}

TEST_F(UnitsTest, LengthsInCharactersAndWords) {
  const std::string polish =
      Dir.Write("pl.txt", "Żółć źdźbła. Gęś je. Łódź płynie po rzece. Ćma śpi. Żółw idzie wolno do domu.\n");
  const TRun chars = Run({polish, "-d", "3", "--unit", "sentence", "--max-chars", "12", "--count", "40", "-s", "8"});
  ASSERT_EQ(chars.Status, 0) << chars.Err;
  // Set once a line has more than 12 bytes. Without such a line, a limit counted in bytes would
  // pass this test as well.
  bool moreBytes = false;
  for (const std::string& line : Lines(chars.Out)) {
    EXPECT_LE(CodePoints(line), 12u) << line;
    moreBytes = moreBytes || line.size() > 12;
  }
  EXPECT_TRUE(moreBytes);  // "Żółć źdźbła." is 12 characters of 19 bytes

  const TRun none = Run({polish, "-d", "3", "--unit", "sentence", "--min-chars", "200", "-s", "8"});
  // A unit that stays under its minimum is left out, not written short, and the run still
  // succeeds.
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(
      none.Err,
      "pastiche-cli: note: the text was left out: no unit of at least 200 characters in 100 tries (--min-chars)\n");

  const std::string file = Dir.Write("story.txt", Story);
  // The story holds 34 words, so 60 asks for a text longer than its source.
  for (const char* words : {"1", "9", "60"}) {
    const TRun run = Run({file, "-d", "2", "--words", words, "--backoff", "-s", "6"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(PlainWords(run.Out), std::stoul(words)) << run.Out;
  }
  const TRun plain = Run({file, "-d", "2", "--max-chars", "25", "--count", "5", "-s", "6", "--separator", "|"});
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  std::istringstream texts(plain.Out);
  // The story has no "|", so each cut is at a separator, and it is ASCII, so size() is the number
  // of characters.
  for (std::string text; std::getline(texts, text, '|');) EXPECT_LE(text.size(), 25u) << text;
}

TEST_F(UnitsTest, WrongCombinationsAreRefused) {
  const std::string file = Dir.Write("story.txt", Story);
  struct TCase {
    // The list does not own its strings: they live as long as the cases array initialised below.
    // Copying a TCase into something that outlives the array would leave Args pointing at strings
    // that are gone.
    std::initializer_list<std::string> Args;
    // Just the part of the message that differs; the loop adds the program's name and the help
    // hint.
    std::string Err;
  };
  const TCase cases[] = {
      {{file, "-d", "2", "--unit", "sentence", "-n", "5"},
       "--length: a unit is as long as it runs; bound it with --max-tokens, --max-chars or --words"},
      {{file, "-d", "2", "--unit", "line", "--unit-end", "%"},
       "--unit-end: a unit ends by --unit or with TEXT, not both"},
      {{file, "-d", "2", "--unit", "word"}, "--unit: 'word' is not one of sentence, line, paragraph"},
      {{file, "-d", "2", "--unit-end", ""}, "--unit-end: the end must not be empty"},
      {{file, "-d", "2", "-n", "5", "--max-tokens", "9"}, "--max-tokens bounds a unit: give --unit or --unit-end"},
      {{file, "-d", "2", "-n", "5", "--min-chars", "9"}, "--min-chars bounds a unit: give --unit or --unit-end"},
      {{file, "-d", "2", "--unit", "line", "--min-chars", "9", "--max-chars", "8"},
       "--min-chars: more than --max-chars"},
      {{file, "-d", "2", "-n", "5", "--words", "3"},
       "--words: the length is in tokens (-n) or in words (--words), not both"},
      {{file, "-d", "4", "--unit", "line", "--max-tokens", "3"}, "--max-tokens must be at least the depth (4)"},
      {{file, "-d", "2", "--unit", "line", "--max-chars", "0"}, "--max-chars must be from 1 to 2147483647"},
      {{file, "-d", "2", "--words", "x"},
       "--words: 'x' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {{file, "-d", "2", "--count", "3"}, "--count requires --length"},
      {{file, "-d", "2", "--output-encoding", "utf-8"}, "--output-encoding requires --length"},
  };
  for (const TCase& test : cases) {
    const TRun run = Run(test.Args);
    // All of these are faults of the command line, so each must end with status 2 and write no
    // text, even though the file itself is fine.
    EXPECT_EQ(run.Status, 2) << test.Err;
    EXPECT_EQ(run.Err, "pastiche-cli: " + test.Err + "\nRun with --help for more information.\n");
    EXPECT_EQ(run.Out, "");
  }
}

}  // namespace
}  // namespace pastiche
