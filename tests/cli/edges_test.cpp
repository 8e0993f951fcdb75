// The command line at its edges, as a user meets them: start texts typed in
// UTF-8 for a code page 1250 file, the note on the byte rules, the letters
// of code page 1250, messages that quote bytes, usage errors, the one rule
// of whole numbers, and texts that cut back into the tokens drawn.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::Quoted;
using pastiche::testing::TRun;
using EdgesTest = pastiche::testing::TCliTest;

const std::string Hint = "Run with --help for more information.\n";

// A Czech text with the letters of code page 1250 that are not Polish.
const std::string Czech =
    "Příliš žluťoučký kůň úpěl ďábelské ódy. Přesvědčit se, že kůň úpěl a žluťoučký přesvědčil ďábla. "
    "Šťastný dědeček úpěl a kůň přesvědčil šťastného dědečka.\n";

class TEdges : public EdgesTest {
protected:
  // The bytes converted by iconv, apart from the tool and its library.
  std::string Iconv(const std::string& bytes, const char* from, const char* to) {
    const std::string in = Dir.Write("iconv.in", bytes);
    const std::string out = (Dir.Path / "iconv.out").string();
    const std::string command = std::string("iconv -f ") + from + " -t " + to + " <" + Quoted(in) + " >" + Quoted(out);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return pastiche::testing::ReadAll(out);
  }
};

TEST_F(TEdges, StartTextsTypedInUtf8AreConvertedForACodePageFile) {
  // "Każdy kot. Każdy pies. Łódź." in code page 1250, and in UTF-8.
  const std::string polish = Dir.Write("pl.txt", "Ka\xBF\x64y kot. Ka\xBF\x64y pies. \xA3\xF3\x64\x9F.");
  const std::string ascii = Dir.Write("en.txt", "the cat sat on the mat.");
  const std::string utf8 = Dir.Write("utf8.txt", "Ka\xC5\xBC\x64y kot. Ka\xC5\xBC\x64y pies.");
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    std::string Err;
  } const cases[] = {
      // Typed in UTF-8 or given as the file's own bytes: the same text.
      {{polish, "-d", "2", "-n", "2", "--start", "Ka\xC5\xBC\x64y"}, 0, "Ka\xBF\x64y ", ""},
      {{polish, "-d", "2", "-n", "2", "--start", "Ka\xBF\x64y"}, 0, "Ka\xBF\x64y ", ""},
      {{polish, "-d", "2", "-n", "2", "--start", "\xC5\x81\xC3\xB3\x64\xC5\xBA"}, 0, "\xA3\xF3\x64\x9F.", ""},
      // Written back in UTF-8 on request, the start text included.
      {{polish, "-d", "2", "-n", "2", "--start", "\xC5\x81\xC3\xB3\x64\xC5\xBA", "--output-encoding", "utf-8"},
       0,
       "\xC5\x81\xC3\xB3\x64\xC5\xBA.",
       ""},
      // A character the code page does not have.
      {{polish, "-d", "2", "-n", "2", "--start", "Ka\xE6\x97\xA5"},
       1,
       "",
       "pastiche-cli: The start text's character '\xE6\x97\xA5' (U+65E5) has no form in code page 1250, by whose "
       "byte rules the file was read.\n"},
      // A token the file never holds, quoted as typed, or as escapes where
      // it was given as bytes that are not UTF-8.
      {{ascii, "-d", "2", "-n", "3", "--start", "\xC5\x82"},
       1,
       "",
       "pastiche-cli: The start text's token '\xC5\x82' does not occur in the file (--backoff goes on from shorter "
       "contexts)\n"},
      {{ascii, "-d", "2", "-n", "3", "--start", "\xB3"},
       1,
       "",
       "pastiche-cli: The start text's token '\\xB3' does not occur in the file (--backoff goes on from shorter "
       "contexts)\n"},
      // A UTF-8 file takes the start text as it is, whatever the output.
      {{utf8, "-d", "2", "-n", "2", "--start", "Ka\xC5\xBC\x64y", "--output-encoding", "utf-8"},
       0,
       "Ka\xC5\xBC\x64y ",
       ""},
  };
  // The code page file is read by the byte rules by name, without the note
  // that auto gives.
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.Args;
    if (args.front() == polish) args.insert(args.end(), {"--encoding", "cp1250"});
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, c.Status) << c.Args.back() << ": " << run.Err;
    EXPECT_EQ(run.Out, c.Out) << c.Args.back();
    EXPECT_EQ(run.Err, c.Err) << c.Args.back();
  }

  // A whole text written as UTF-8 is the raw text converted, byte for
  // byte; the separators go out as given. A UTF-8 file's text is the same
  // either way.
  const std::vector<std::string> args = {polish, "-d",      "2", "-n",         "300",   "-s",
                                         "3",    "--count", "2", "--encoding", "cp1250"};
  const TRun raw = Run(args);
  std::vector<std::string> converted = args;
  converted.insert(converted.end(), {"--output-encoding", "UTF-8"});
  EXPECT_EQ(Run(converted).Out, Iconv(raw.Out, "CP1250", "UTF-8"));
  const TRun fromUtf8 = Run({utf8, "-d", "2", "-n", "300", "-s", "3"});
  EXPECT_EQ(Run({utf8, "-d", "2", "-n", "300", "-s", "3", "--output-encoding", "utf-8"}).Out, fromUtf8.Out);
}

TEST_F(TEdges, NotesWhyATextIsReadByTheByteRules) {
  const std::string cp1250Stats = R"("encoding": "cp1250")";
  struct TCase {
    const char* Bytes;
    std::string Fault;  // empty: no note
  } const cases[] = {
      {"a\x80"
       "b",
       "byte 2 (0x80) is a continuation byte where a character should begin"},
      {"ab\xC0\x80", "byte 3 (0xC0) begins an overlong encoding"},
      {"a\xE0\x80\x80", "byte 2 (0xE0) begins an overlong encoding"},
      {"a\xED\xA0\x80", "byte 2 (0xED) begins an encoded surrogate (U+D800 to U+DFFF)"},
      {"a\xF4\x90\x80\x80", "byte 2 (0xF4) begins a code point above U+10FFFF"},
      {"a\xFF"
       "b",
       "byte 2 (0xFF) never occurs in UTF-8"},
      {"a\xC3"
       "b",
       "byte 2 (0xC3) begins a sequence that is cut short"},
      {"ab\xE2\x82", "byte 3 (0xE2) begins a sequence that the end of the file cuts short"},
  };
  for (const TCase& c : cases) {
    const std::string file = Dir.Write("bad.txt", c.Bytes);
    const TRun run = Run({file, "-d", "1", "--stats", "-s", "1"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "pastiche-cli: note: " + file + " is not valid UTF-8 (" + c.Fault +
                           "); it is read by the byte rules of code page 1250\n");
    EXPECT_NE(run.Out.find(cp1250Stats), std::string::npos) << run.Out;
    // Asked for by name, the byte rules need no note.
    const TRun forced = Run({file, "-d", "1", "--stats", "-s", "1", "--encoding", "cp1250"});
    EXPECT_EQ(forced.Err, "");
    EXPECT_EQ(forced.Out, run.Out);
  }

  // No note where nothing is lost, and the encoding --stats names; a text
  // of ASCII alone is "ascii", however it is read.
  const std::string ascii = Dir.Write("ascii.txt", "plain words, nothing more.");
  const std::string utf8 = Dir.Write("utf8.txt", "B\xC3\xA4r");
  const std::string polish = Dir.Write("pl.txt", "\xBF\xF3\xB3w");
  struct TQuiet {
    std::vector<std::string> Args;
    const char* Encoding;
  } const quiet[] = {
      {{ascii}, "ascii"},
      {{ascii, "--encoding", "cp1250"}, "ascii"},
      {{ascii, "--encoding", "utf-8"}, "ascii"},
      {{ascii, "--letters", "all"}, "ascii"},
      {{utf8}, "utf-8"},
      {{utf8, "--encoding", "cp1250"}, "cp1250"},
      {{polish, "--encoding", "cp1250"}, "cp1250"},
  };
  for (const TQuiet& c : quiet) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-d", "1", "--stats"});
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "") << c.Args.front();
    EXPECT_NE(run.Out.find(std::string("\"encoding\": \"") + c.Encoding + "\""), std::string::npos) << run.Out;
  }

  // Several files are one text: the note names the first that is not
  // UTF-8; standard input is named as such; a failing analysis still
  // gives the note first.
  const TRun several = Run({ascii, utf8, polish, "-d", "1", "--stats"});
  EXPECT_EQ(several.Err, "pastiche-cli: note: " + polish +
                             " is not valid UTF-8 (byte 1 (0xBF) is a continuation byte where a character should "
                             "begin); the files are read by the byte rules of code page 1250\n");
  const TRun piped = RunShell({"-", "-d", "1", "--stats"}, ">/dev/null < <(cat " + Quoted(polish) + ")");
  EXPECT_EQ(piped.Err,
            "pastiche-cli: note: standard input is not valid UTF-8 (byte 1 (0xBF) is a continuation byte where a "
            "character should begin); it is read by the byte rules of code page 1250\n");
  const TRun tooShort = Run({polish, "-d", "5", "-n", "10"});
  EXPECT_EQ(tooShort.Status, 1);
  EXPECT_EQ(tooShort.Err, "pastiche-cli: note: " + polish +
                              " is not valid UTF-8 (byte 1 (0xBF) is a continuation byte where a character should "
                              "begin); it is read by the byte rules of code page 1250\npastiche-cli: " +
                              polish + " holds 1 token, fewer than the depth 5.\n");
}

// The tokens of --stats, without the encoding, which names the way.
std::string StatsBeyondEncoding(const std::string& out) {
  const size_t line = out.find('\n');
  const size_t at = out.find("\"encoding\"");
  if (line == std::string::npos || at == std::string::npos || at > line) return "no stats in " + out;
  return out.substr(0, at) + out.substr(out.find(',', at), line - out.find(',', at));
}

TEST_F(TEdges, EveryLetterOfTheCodePageMakesWordsWithLettersAll) {
  const std::string utf8 = Dir.Write("cz-utf8.txt", Czech);
  const std::string bytes = Iconv(Czech, "UTF-8", "CP1250");
  const std::string cp1250 = Dir.Write("cz-1250.txt", bytes);
  // Against a plain cut: the window's rules cut the code page's bytes by
  // the Polish letters, --letters all as the UTF-8 text is cut.
  const std::string polishTokens = "\"tokens\": " + std::to_string(plain::Tokenize(bytes).size()) + ",";
  const std::string allTokens = "\"tokens\": " + std::to_string(plain::TokenizeUtf8(Czech).size()) + ",";
  EXPECT_NE(Run({cp1250, "-d", "1", "--stats"}).Out.find(polishTokens), std::string::npos);
  EXPECT_NE(Run({cp1250, "-d", "1", "--stats", "--letters", "all"}).Out.find(allTokens), std::string::npos);
  EXPECT_NE(Run({cp1250, "-d", "1", "--stats", "--letters", "ALL", "--encoding", "cp1250"}).Out.find(allTokens),
            std::string::npos);
  ASSERT_NE(polishTokens, allTokens);

  // With every letter, the code page file is the UTF-8 file's model: the
  // same statistics and, written as UTF-8, the same texts.
  for (const char* depth : {"1", "2", "3", "5"}) {
    for (const char* seed : {"1", "2", "3"}) {
      const TRun fromUtf8 = Run({utf8, "-d", depth, "-n", "500", "-s", seed, "--stats", "--backoff"});
      const TRun fromBytes = Run({cp1250, "-d", depth, "-n", "500", "-s", seed, "--stats", "--backoff", "--letters",
                                  "all", "--output-encoding", "utf-8"});
      EXPECT_EQ(fromBytes.Status, 0) << fromBytes.Err;
      EXPECT_EQ(StatsBeyondEncoding(fromBytes.Out), StatsBeyondEncoding(fromUtf8.Out)) << depth;
      EXPECT_EQ(fromBytes.Out.substr(fromBytes.Out.find('\n')), fromUtf8.Out.substr(fromUtf8.Out.find('\n')))
          << "depth " << depth << " seed " << seed;
    }
  }

  // A saved model keeps the letters it was cut by: its texts, start texts
  // included, are those of the fresh analysis.
  const std::string model = (Dir.Path / "cz.model").string();
  ASSERT_EQ(Run({cp1250, "-d", "2", "--letters", "all", "--save", model}).Status, 0);
  const std::vector<std::string> generation = {"-n", "300", "-s", "4", "--start", "k\u016F\u0148", "--stats"};
  std::vector<std::string> fresh = {cp1250, "-d", "2", "--letters", "all"}, saved = {"--model", model};
  fresh.insert(fresh.end(), generation.begin(), generation.end());
  saved.insert(saved.end(), generation.begin(), generation.end());
  const TRun fromFile = Run(fresh);
  EXPECT_EQ(fromFile.Status, 0) << fromFile.Err;
  EXPECT_EQ(Run(saved).Out, fromFile.Out);

  // The words a text of depth 3 writes: by the Polish letters alone the
  // Czech words are cut into pieces that join again into words the file
  // never holds; with every letter, none.
  const auto words = [](const std::string& text) {
    std::set<std::string> found;
    for (const std::string_view token : plain::TokenizeUtf8(text))
      if (plain::IsUtf8WordChar(plain::FirstCodePoint(token))) found.emplace(token);
    return found;
  };
  const std::set<std::string> fileWords = words(Czech);
  const auto invented = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {cp1250, "-d", "3", "-n", "3000", "-s", "11", "--output-encoding", "utf-8"};
    args.insert(args.end(), extra.begin(), extra.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    size_t count = 0;
    for (const std::string& word : words(run.Out)) count += fileWords.count(word) == 0 ? 1 : 0;
    return count;
  };
  EXPECT_GT(invented({}), 0u);
  EXPECT_EQ(invented({"--letters", "all"}), 0u);
}

TEST_F(TEdges, MessagesQuoteBytesAsUtf8OrEscapes) {
  const std::string file = Dir.Write("in.txt", "the cat sat");
  const std::string dir = Dir.Path.string();
  struct TCase {
    std::vector<std::string> Args;
    std::string Err;  // its first line
  } const cases[] = {
      {{dir + "/missing\xFF.txt", "-d", "2", "--stats"}, "pastiche-cli: " + dir + "/missing\\xFF.txt: File not found."},
      {{dir + "/a\nb\x1B[31m.txt", "-d", "2", "--stats"},
       "pastiche-cli: " + dir + "/a\\x0Ab\\x1B[31m.txt: File not found."},
      {{dir + "/\xC5\xBC\xC3\xB3\xC5\x82w.txt", "-d", "2", "--stats"},
       "pastiche-cli: " + dir + "/\xC5\xBC\xC3\xB3\xC5\x82w.txt: File not found."},
      {{dir + "/c1\xC2\x85.txt", "-d", "2", "--stats"}, "pastiche-cli: " + dir + "/c1\\xC2\\x85.txt: File not found."},
      {{file, "-d", "\xFF", "--stats"},
       "pastiche-cli: --depth: '\\xFF' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {{file, "-d", "2", "-n", "3", "--start", "\xE9t\xE9"},
       "pastiche-cli: The start text's token '\\xE9' does not occur in the file (--backoff goes on from shorter "
       "contexts)"},
      {{file, "-d", "2", "--stats", "--encoding", "\xC3("},
       "pastiche-cli: --encoding: '\\xC3(' is not one of auto, utf-8, utf8, cp1250, windows-1250"},
  };
  for (const TCase& c : cases) {
    const TRun run = Run(c.Args);
    EXPECT_NE(run.Status, 0);
    EXPECT_EQ(run.Err.substr(0, run.Err.find('\n')), c.Err);
    EXPECT_TRUE(plain::IsWellFormedUtf8(run.Err)) << run.Err;
  }
}

TEST_F(TEdges, UsageErrorsSayWhatIsNeeded) {
  const std::string four = Dir.Write("four.txt", "a b.");
  const std::string one = Dir.Write("one.txt", "word");
  const std::string file = Dir.Write("in.txt", "the cat sat on the mat.");
  const std::string nothing =
      "pastiche-cli: nothing to do: give --length N for a text, --stats for the model's statistics, or --save MODEL "
      "to keep the model\n" +
      Hint;
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  } const cases[] = {
      {{file, "-d", "3"}, 2, nothing},
      {{file, "-d", "3", "-s", "1", "--threads", "2"}, 2, nothing},
      {{four, "-d", "8", "-n", "10"}, 1, "pastiche-cli: " + four + " holds 4 tokens, fewer than the depth 8.\n"},
      {{one, "-d", "2", "-n", "10"}, 1, "pastiche-cli: " + one + " holds 1 token, fewer than the depth 2.\n"},
      {{four, one, "-d", "8", "-n", "10"},
       1,
       "pastiche-cli: the files " + four + ", " + one + " hold 5 tokens in all, fewer than the depth 8.\n"},
      {{four, "-d", "8", "--stats"}, 0, ""},
      {{file, "-d", "3", "-n", "2"}, 2, "pastiche-cli: --length must be at least the depth (3)\n" + Hint},
      {{file, "-d", "3", "-n", "0"}, 2, "pastiche-cli: --length must be at least the depth (3)\n" + Hint},
      {{file, "-d", "3", "-n", "-4"}, 2, "pastiche-cli: --length must be at least the depth (3)\n" + Hint},
      {{file, "-d", "3", "-n", "3"}, 0, ""},
      {{file, "-d", "3", "-n", "5", "-s", "1", "-s", "2"}, 2, "pastiche-cli: --seed is given twice\n" + Hint},
      {{file, "-d", "3", "--depth", "3", "--stats"}, 2, "pastiche-cli: --depth is given twice\n" + Hint},
      {{file, "-d", "3", "--stats", "--stats"}, 2, "pastiche-cli: --stats is given twice\n" + Hint},
      {{file, "-d", "3", "-n", "3", "-n", "4", "--length", "5"}, 2, "pastiche-cli: --length is given 3 times\n" + Hint},
      {{file, "-d", "3", "--stats", "--encoding", "UTF-8"}, 0, ""},
      {{file, "-d", "3", "--stats", "--encoding", "Windows-1250"}, 0, ""},
      {{file, "-d", "3", "--stats", "--letters", "All"}, 0, ""},
      {{file, "-d", "3", "-n", "3", "--output-encoding", "Utf-8"}, 0, ""},
      {{file, "-d", "3", "--stats", "--letters", "czech"},
       2,
       "pastiche-cli: --letters: 'czech' is not one of polish, all\n" + Hint},
      {{file, "-d", "3", "-n", "3", "--output-encoding", "latin2"},
       2,
       "pastiche-cli: --output-encoding: 'latin2' is not one of raw, utf-8, utf8\n" + Hint},
  };
  for (const TCase& c : cases) {
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Err << run.Err;
    EXPECT_EQ(run.Err, c.Err);
  }
  const TRun piped = RunShell({"-", "-d", "8", "-n", "10"}, ">/dev/null < <(printf 'a b')");
  EXPECT_EQ(piped.Err, "pastiche-cli: standard input holds 3 tokens, fewer than the depth 8.\n");
}

TEST_F(TEdges, EveryWholeNumberFollowsOneRule) {
  std::string bytes;
  for (int i = 0; i < 60; ++i) bytes += (i % 3 ? "tea " : "coffee, ") + std::to_string(i % 5) + ' ';
  const std::string file = Dir.Write("in.txt", bytes);
  // Each option with the rest of a command line it works in; the value 3
  // is within every range.
  struct TOption {
    const char* Name;
    std::vector<std::string> Before;
  } const options[] = {
      {"--depth", {file, "-n", "40", "-s", "1", "--depth"}},
      {"--length", {file, "-d", "2", "-s", "1", "--length"}},
      {"--seed", {file, "-d", "2", "-n", "40", "--seed"}},
      {"--count", {file, "-d", "2", "-n", "40", "-s", "1", "--count"}},
      {"--max-copy", {file, "-d", "2", "-n", "40", "-s", "1", "--max-copy"}},
      {"--threads", {file, "-d", "2", "-n", "40", "-s", "1", "--threads"}},
  };
  const char* const same[] = {" 3", "3 ", "\t3\t", "+3", "03", "0x3", "0X03", " +0x3 "};
  const char* const refused[] = {"",    " ",    "3x",  "x3",  "0x",   "$3",      "3.0",
                                 "1e1", "0x-3", "++3", "3 3", "0b11", "\xD9\xA3"};
  for (const TOption& option : options) {
    std::vector<std::string> args = option.Before;
    args.emplace_back("3");
    const TRun three = Run(args);
    ASSERT_EQ(three.Status, 0) << option.Name << ": " << three.Err;
    for (const char* text : same) {
      args.back() = text;
      const TRun run = Run(args);
      EXPECT_EQ(run.Status, 0) << option.Name << " '" << text << "': " << run.Err;
      EXPECT_EQ(run.Out, three.Out) << option.Name << " '" << text << "'";
    }
    for (const char* text : refused) {
      args.back() = text;
      const TRun run = Run(args);
      EXPECT_EQ(run.Status, 2) << option.Name << " '" << text << "'";
      EXPECT_EQ(run.Err, "pastiche-cli: " + std::string(option.Name) + ": '" + std::string(text) +
                             "' is not a whole number (decimal digits, or hexadecimal digits after 0x)\n" + Hint);
    }
  }
  // Out of range, by the option's own bounds.
  struct TRange {
    std::vector<std::string> Args;
    std::string Err;
  } const ranges[] = {
      {{file, "-d", "0x65", "--stats"}, "--depth must be from 1 to 100"},
      {{file, "-d", "-1", "--stats"}, "--depth must be from 1 to 100"},
      {{file, "-d", "2", "-n", "0x80000000"}, "--length must be at most 2147483647"},
      {{file, "-d", "2", "--stats", "-s", "0x10000000000000000"}, "--seed must be from 0 to 18446744073709551615"},
      {{file, "-d", "2", "--stats", "-s", "99999999999999999999999"}, "--seed must be from 0 to 18446744073709551615"},
      {{file, "-d", "2", "-n", "4", "--count", "-0"}, "--count must be from 1 to 2147483647"},
      {{file, "-d", "4", "-n", "4", "--max-copy", "3"}, "--max-copy must be at least the depth (4)"},
      {{file, "-d", "2", "--stats", "--threads", "1025"}, "--threads must be from 1 to 1024"},
  };
  for (const TRange& c : ranges) {
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, "pastiche-cli: " + c.Err + "\n" + Hint);
  }
  // The largest seed and -0 are numbers like any other.
  EXPECT_EQ(Run({file, "-d", "2", "--stats", "-s", "0xFFFFFFFFFFFFFFFF"}).Out,
            Run({file, "-d", "2", "--stats", "-s", "18446744073709551615"}).Out);
  EXPECT_EQ(Run({file, "-d", "2", "--stats", "-s", "-0"}).Out, Run({file, "-d", "2", "--stats", "-s", "0"}).Out);
}

TEST_F(TEdges, TextsCutBackIntoTheTokensDrawn) {
  const std::string end = Dir.Write("end.txt", "the cat sat on the mat. THE END");
  const std::string utf8 = Dir.Write("utf8.txt", "Ka\xC5\xBC\x64y kot. \xC5\xBB\xC3\xB3\xC5\x82w, kot i pies.");
  struct TCase {
    std::vector<std::string> Args;
    bool Utf8;
  } const cases[] = {
      {{end, "-d", "2", "-n", "400", "--backoff"}, false},
      {{end, "-d", "3", "-n", "400", "--backoff"}, false},
      {{end, "-d", "6", "-n", "400", "--backoff"}, false},
      {{end, "-d", "2", "-n", "400", "--backoff", "--start", "x"}, false},
      {{end, "-d", "3", "-n", "400", "--backoff", "--start", "the dog"}, false},
      {{utf8, "-d", "2", "-n", "400", "--backoff"}, true},
      {{utf8, "-d", "3", "-n", "400", "--backoff", "--start", "\xC5\xBC\xC3\xB3\xC5\x82w"}, true},
  };
  for (const TCase& c : cases) {
    for (const char* seed : {"1", "2", "3", "4", "5"}) {
      std::vector<std::string> args = c.Args;
      args.insert(args.end(), {"-s", seed});
      const TRun run = Run(args);
      EXPECT_EQ(run.Status, 0) << run.Err;
      // 400 tokens drawn, 400 tokens when cut again.
      const size_t tokens = c.Utf8 ? plain::TokenizeUtf8(run.Out).size() : plain::Tokenize(run.Out).size();
      EXPECT_EQ(tokens, 400u) << args[1] << args[2] << " " << args.back() << ": " << run.Out;
    }
  }
  // The example of the README.
  const TRun example = Run({end, "-d", "2", "-n", "40", "-s", "5", "--backoff"});
  EXPECT_EQ(example.Out, " END sat THE sat mat. mat. mat. cat the THE mat. the sat THE mat. cat sat ");
  // A tiny file whose windows all begin with a word: after a start word
  // that leads nowhere, every candidate would join it, and the text stops.
  const TRun tiny = Run({Dir.Write("tiny.txt", "ab."), "-d", "2", "-n", "10", "--start", "x", "--backoff"});
  EXPECT_EQ(tiny.Status, 0);
  EXPECT_EQ(tiny.Out, "x");
  EXPECT_EQ(tiny.Err,
            "pastiche-cli: note: the text stopped after 1 of 10 tokens: its last token is a word that no shorter "
            "context goes on from, and every token that could follow it is a word, which would join it\n");
}

}  // namespace
}  // namespace pastiche
