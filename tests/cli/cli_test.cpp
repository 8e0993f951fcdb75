// Runs pastiche-cli as a user would and checks its output and exit status.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "model/analysis.h"
#include "model/generation.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::Quoted;
using pastiche::testing::ReadAll;
using pastiche::testing::TRun;
using pastiche::testing::TTempDir;
using CliTest = pastiche::testing::TCliTest;

TEST_F(CliTest, PrintsTheStatisticsAsOneLineOfJson) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  TRun run = Run({file, "--depth", "2", "--stats", "--seed", "7"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "{\"tokens\": 5, \"distinct\": 3, \"windows\": 4, \"depth\": 2, \"nodes_per_level\": [3, 4], \"encoding\": "
            "\"ascii\", "
            "\"seed\": 7}\n");
  EXPECT_EQ(run.Err, "");

  run = Run({Dir.Write("short.txt", "a b"), "--depth", "0x4", "--stats", "-s", "18446744073709551615"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "{\"tokens\": 3, \"distinct\": 3, \"windows\": 0, \"depth\": 4, \"nodes_per_level\": [0, 0, 0, 0], "
            "\"encoding\": \"ascii\", \"seed\": 18446744073709551615}\n");
}

TEST_F(CliTest, ReadsAFileTheWayItsEncodingAsks) {
  // "Bär" in UTF-8: one word read as UTF-8; by the byte rules two bytes of
  // their own between 'B' and 'r'. The stats say which way it was read. The
  // start text, typed in UTF-8, is one token as UTF-8; by the byte rules it
  // is converted to code page 1250 first, where 'ä' is one byte, a token the
  // file never holds, and the message shows it as typed.
  const std::string file = Dir.Write("bar.txt", "B\xC3\xA4r");
  const std::string utf8 = R"({"tokens": 1, "distinct": 1, "windows": 1, "depth": 1, "nodes_per_level": [1], )"
                           R"("encoding": "utf-8", "seed": 1})";
  const std::string cp1250 = R"({"tokens": 4, "distinct": 4, "windows": 4, "depth": 1, "nodes_per_level": [4], )"
                             R"("encoding": "cp1250", "seed": 1})";
  struct TCase {
    std::vector<std::string> Encoding;
    int Status;
    std::string Out;
    std::string Err;
  } const cases[] = {
      {{}, 0, utf8 + "\nB\xC3\xA4rB\xC3\xA4rB\xC3\xA4r", ""},
      {{"--encoding", "auto"}, 0, utf8 + "\nB\xC3\xA4rB\xC3\xA4rB\xC3\xA4r", ""},
      {{"--encoding", "utf-8"}, 0, utf8 + "\nB\xC3\xA4rB\xC3\xA4rB\xC3\xA4r", ""},
      {{"--encoding", "cp1250"},
       1,
       cp1250 + "\n",
       "pastiche-cli: The start text's token '\xC3\xA4' does not occur in the file (--backoff goes on from shorter "
       "contexts)\n"},
      {{"--encoding", "CP1250"},
       1,
       cp1250 + "\n",
       "pastiche-cli: The start text's token '\xC3\xA4' does not occur in the file (--backoff goes on from shorter "
       "contexts)\n"},
  };
  for (const TCase& c : cases) {
    const TRun run =
        c.Encoding.empty()
            ? Run({file, "--depth", "1", "--stats", "--length", "3", "--seed", "1", "--start", "B\xC3\xA4r"})
            : Run({file, "--depth", "1", "--stats", "--length", "3", "--seed", "1", "--start", "B\xC3\xA4r",
                   c.Encoding[0], c.Encoding[1]});
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
  }
}

TEST_F(CliTest, WritesTheTextTheModelGivesForTheSeed) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += (i % 3 ? "tea\r\n" : "coffee, ") + std::to_string(i % 4) + ' ';
  const std::string file = Dir.Write("in.txt", bytes);

  // Drawn by the plain model, apart from the library the tool runs on.
  const std::string expected = plain::TPlainModel(bytes, 3).Generate(500, 12345).Text;

  const TRun run = Run({file, "--depth", "3", "--length", "500", "--seed", "12345"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, expected);
  EXPECT_EQ(run.Err, "");  // no progress bar when standard error is not a terminal

  const TRun withStats = Run({file, "--depth", "3", "--length", "500", "--seed", "12345", "--stats"});
  EXPECT_EQ(withStats.Out.substr(withStats.Out.find('\n') + 1), expected);

  // However many threads count the windows, the text is the same.
  for (const char* threads : {"1", "2", "7"}) {
    const TRun counted = Run({file, "--depth", "3", "--length", "500", "--seed", "12345", "--threads", threads});
    EXPECT_EQ(counted.Status, 0) << counted.Err;
    EXPECT_EQ(counted.Out, expected) << threads << " threads";
  }
}

TEST_F(CliTest, ReportsFileAndModelFailuresWithOne) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  const std::string empty = Dir.Write("empty.txt", "");
  const std::string end = Dir.Write("end.txt", "the cat sat on the mat. THE END");
  struct TCase {
    std::initializer_list<std::string> Args;
    std::string Err;
  };
  const TRun runs[] = {
      Run({(Dir.Path / "missing.txt").string(), "--depth", "2", "--stats"}),
      Run({Dir.Path.string(), "--depth", "2", "--stats"}),
      Run({empty, "--depth", "2", "--length", "10"}),
      Run({end, "-d", "3", "-n", "10", "--start", "THE END"}),
      Run({end, "-d", "3", "-n", "10", "--start", "the dog"}),
      Run({end, "-d", "2", "-n", "4", "--start", "the cat sat"}),
      Run({Dir.Write("cp1250.txt", "za\xBF\xF3\xB3w"), "--depth", "1", "--encoding", "utf-8", "--stats"}),
  };
  const std::string expected[] = {
      "pastiche-cli: " + (Dir.Path / "missing.txt").string() + ": File not found.\n",
      "pastiche-cli: " + Dir.Path.string() + " is a directory.\n",
      "pastiche-cli: " + empty + " holds 0 tokens, fewer than the depth 2.\n",
      "pastiche-cli: The start text's last tokens ' END' never begin a run of 3 tokens in the file "
      "(--backoff goes on from shorter contexts)\n",
      "pastiche-cli: The start text's token 'dog' does not occur in the file "
      "(--backoff goes on from shorter contexts)\n",
      "pastiche-cli: The start text holds 5 tokens, more than the length of 4.\n",
      "pastiche-cli: " + (Dir.Path / "cp1250.txt").string() +
          ": The file is not valid UTF-8: byte 3 (0xBF) is a continuation byte where a character should begin.\n",
  };
  for (size_t i = 0; i < std::size(runs); ++i) {
    EXPECT_EQ(runs[i].Status, 1) << expected[i];
    EXPECT_EQ(runs[i].Err, expected[i]);
    EXPECT_EQ(runs[i].Out, "");
  }
}

TEST_F(CliTest, ReadsSeveralFilesAndStandardInputAsOneText) {
  const std::string first = Dir.Write("first.txt", "the cat sat on the m");
  const std::string second = Dir.Write("second.txt", "at. the cat sat on the hat. ");
  const std::string whole = Dir.Write("whole.txt", "the cat sat on the mat. the cat sat on the hat. ");
  const TRun expected = Run({whole, "-d", "3", "-n", "200", "-s", "4", "--stats"});
  ASSERT_EQ(expected.Status, 0) << expected.Err;
  // 'mat' spans the boundary: a window that holds it is counted.
  EXPECT_NE(expected.Out.find("mat"), std::string::npos);
  struct TCase {
    const char* Name;
    TRun Run;
  } const cases[] = {
      {"two files", Run({first, second, "-d", "3", "-n", "200", "-s", "4", "--stats"})},
      {"a pipe", RunShell({"-", "-d", "3", "-n", "200", "-s", "4", "--stats"},
                          "> " + Quoted((Dir.Path / "stdout").string()) + " < <(cat " + Quoted(whole) + ")")},
      {"a file and a pipe",
       RunShell({first, "-", "-d", "3", "-n", "200", "-s", "4", "--stats"},
                "> " + Quoted((Dir.Path / "stdout").string()) + " < <(cat " + Quoted(second) + ")")},
      {"a redirected file", RunShell({"-", "-d", "3", "-n", "200", "-s", "4", "--stats"},
                                     "> " + Quoted((Dir.Path / "stdout").string()) + " < " + Quoted(whole))},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Run.Status, 0) << c.Name << ": " << c.Run.Err;
    EXPECT_EQ(c.Run.Err, "") << c.Name;
    EXPECT_EQ(c.Run.Out, expected.Out) << c.Name;
  }
  // UTF-8 through a pipe is held and checked before its first token, and
  // read as UTF-8 as its file is.
  const std::string utf8 = Dir.Write("utf8.txt", "B\xC3\xA4r und B\xC3\xA4r, ein B\xC3\xA4r.");
  const TRun fromFile = Run({utf8, "-d", "2", "-n", "50", "-s", "3", "--stats"});
  const TRun fromPipe = RunShell({"-", "-d", "2", "-n", "50", "-s", "3", "--stats"},
                                 "> " + Quoted((Dir.Path / "stdout").string()) + " < <(cat " + Quoted(utf8) + ")");
  EXPECT_NE(fromFile.Out.find("\"encoding\": \"utf-8\""), std::string::npos) << fromFile.Out;
  EXPECT_EQ(fromPipe.Out, fromFile.Out);
  // Pipes by a name are read as '-' is: /dev/stdin, a process
  // substitution, a named pipe; a second '-' reads what the first left,
  // nothing, whether standard input is a file or a pipe.
  const std::string fifo = (Dir.Path / "fifo").string();
  const std::string toStdout = "> " + Quoted((Dir.Path / "stdout").string());
  const TCase streams[] = {
      {"/dev/stdin", RunShell({first, "/dev/stdin", "-d", "3", "-n", "200", "-s", "4", "--stats"},
                              toStdout + " < <(cat " + Quoted(second) + ")")},
      {"process substitutions", RunShell({"-d", "3", "-n", "200", "-s", "4", "--stats"},
                                         "<(cat " + Quoted(first) + ") <(cat " + Quoted(second) + ") " + toStdout)},
      {"a named pipe",
       RunShell({first, fifo, "-d", "3", "-n", "200", "-s", "4", "--stats"}, toStdout,
                "mkfifo " + Quoted(fifo) + "; (sleep 0.1; cat " + Quoted(second) + " > " + Quoted(fifo) + ") & ")},
      {"- - from a file",
       RunShell({"-", "-", "-d", "3", "-n", "200", "-s", "4", "--stats"}, toStdout + " < " + Quoted(whole))},
      {"- - from a pipe", RunShell({"-", "-", "-d", "3", "-n", "200", "-s", "4", "--stats"},
                                   toStdout + " < <(cat " + Quoted(whole) + ")")},
  };
  for (const TCase& c : streams) {
    EXPECT_EQ(c.Run.Status, 0) << c.Name << ": " << c.Run.Err;
    EXPECT_EQ(c.Run.Err, "") << c.Name;
    EXPECT_EQ(c.Run.Out, expected.Out) << c.Name;
  }
}

// Inputs that cannot be read say why in words, naming the input, and say
// what to give instead where the kind of file is the reason; many inputs
// need no descriptor each.
TEST_F(CliTest, NamesWhyAnInputCannotBeRead) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  const std::string loop = (Dir.Path / "loop").string();
  std::filesystem::create_symlink(loop, loop);
  const std::string socketName = (Dir.Path / "sock").string();
  const pastiche::testing::TBoundSocket listening(socketName);
  ASSERT_GE(listening.Fd, 0);
  struct TCase {
    TRun Run;
    std::string Err;
  } const cases[] = {
      {Run({"/dev/zero", "-d", "2", "--stats"}),
       "/dev/zero is a character device, which is not read: give a pipe as - or a path."},
      {Run({file, "/dev/null", "-d", "2", "--stats"}),
       "/dev/null is a character device, which is not read: give a pipe as - or a path."},
      {RunShell({socketName, "-d", "2", "--stats"}, "</dev/null"),
       socketName + " is a socket, which is not read: give a pipe as - or a path."},
      {Run({loop, "-d", "2", "--stats"}), loop + ": I/O error 40: Too many levels of symbolic links."},
      {RunShell({"-", "-d", "2", "--stats"}, "<&-"), "standard input is closed."},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Run.Status, 1) << c.Err;
    std::string line("pastiche-cli: ");
    line += c.Err;
    line += '\n';
    EXPECT_EQ(c.Run.Err, line);
  }
  // 300 files under a limit of 100 descriptors: the model of their text.
  std::vector<std::string> many;
  std::string whole;
  for (int k = 0; k < 300; ++k) {
    std::string text(1, 'w'), name(1, 'f');
    text += std::to_string(k % 17);
    text += k % 3 ? " " : ". ";
    name += std::to_string(k);
    many.push_back(Dir.Write(name + ".txt", text));
    whole += text;
  }
  std::vector<std::string> args = many;
  for (const char* arg : {"-d", "2", "-n", "50", "-s", "1", "--stats"}) args.push_back(arg);
  const TRun limited = RunShell(args, "> " + Quoted((Dir.Path / "stdout").string()), "ulimit -n 100; ");
  const TRun joined = Run({Dir.Write("whole.txt", whole), "-d", "2", "-n", "50", "-s", "1", "--stats"});
  EXPECT_EQ(limited.Status, 0) << limited.Err;
  EXPECT_EQ(limited.Out, joined.Out);
}

TEST_F(CliTest, WrongUsageIsOneLineAndExitsWithTwo) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  const std::string hint = "Run with --help for more information.\n";
  struct TCase {
    TRun Run;
    std::string Err;  // the first line, without the prefix; empty: any
  } const cases[] = {
      {Run({}), ""},
      {Run({file}), ""},
      {Run({file, "--depth"}), ""},
      {Run({file, "--depth", "2", "--bogus"}), ""},
      {Run({file, "--depth", "two"}),
       "--depth: 'two' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {Run({file, "-d", "101"}), "--depth must be from 1 to 100"},
      {Run({file, "-d", "0"}), "--depth must be from 1 to 100"},
      {Run({file, "-d", "2", "-n", "1"}), "--length must be at least the depth (2)"},
      {Run({file, "-d", "2", "--length", "1x"}),
       "--length: '1x' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {Run({file, "-d", "2", "-n", "2147483648"}), "--length must be at most 2147483647"},
      {Run({file, "-d", "2", "--stats", "--seed", "-1"}), "--seed must be from 0 to 18446744073709551615"},
      {Run({file, "-d", "2", "--stats", "--seed", "18446744073709551616"}),
       "--seed must be from 0 to 18446744073709551615"},
      {Run({file, "-d", "2", "--stats", "--seed", ""}),
       "--seed: '' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {Run({file, "-d", "2", "-n", "5", "--count", "0"}), "--count must be from 1 to 2147483647"},
      {Run({file, "-d", "2", "--start", "a"}), "--start requires --length"},
      {Run({file, "-d", "2", "--backoff"}), "--backoff requires --length"},
      {Run({file, "-d", "2", "--stats", "--threads", "0"}), "--threads must be from 1 to 1024"},
      {Run({file, "-d", "2", "--stats", "--threads", "x"}),
       "--threads: 'x' is not a whole number (decimal digits, or hexadecimal digits after 0x)"},
      {Run({file, "-d", "2", "--stats", "--encoding", "latin1"}),
       "--encoding: 'latin1' is not one of auto, utf-8, utf8, cp1250, windows-1250"},
      {Run({file, "-d", "2", "--encoding"}), ""},
  };
  for (const TCase& c : cases) {
    const TRun& run = c.Run;
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_EQ(run.Out, "");
    const size_t lineEnd = run.Err.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.substr(0, 14), "pastiche-cli: ");
    if (!c.Err.empty()) {
      EXPECT_EQ(run.Err.substr(14, lineEnd - 14), c.Err);
    }
    EXPECT_EQ(run.Err.substr(lineEnd + 1), hint);
  }
  const TRun seedMax = Run({file, "--depth", "2", "--length", "3", "--seed", "18446744073709551615"});
  EXPECT_EQ(seedMax.Status, 0) << seedMax.Err;
  EXPECT_EQ(seedMax.Out.size(), 3u);
}

TEST_F(CliTest, SeedsAndShortOptions) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += (i % 3 ? "tea " : "coffee, ") + std::to_string(i % 5) + ' ';
  const std::string file = Dir.Write("in.txt", bytes);
  const TRun longForm = Run({file, "--depth", "3", "--length", "300", "--seed", "99", "--stats"});
  const TRun shortForm = Run({file, "-d", "3", "-n", "300", "-s", "99", "--stats"});
  EXPECT_EQ(longForm.Status, 0) << longForm.Err;
  EXPECT_EQ(shortForm.Out, longForm.Out);
  // The seed in use is the last key of the statistics; given back, it
  // draws the same text.
  std::set<std::string> texts;
  for (int run = 0; run < 6; ++run) {
    const TRun unseeded = Run({file, "-d", "3", "-n", "300", "--stats"});
    ASSERT_EQ(unseeded.Status, 0) << unseeded.Err;
    const size_t at = unseeded.Out.find("\"seed\": ");
    const size_t close = unseeded.Out.find("}\n");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(close, unseeded.Out.find('\n') - 1);  // seed is the last key
    const std::string seed = unseeded.Out.substr(at + 8, close - at - 8);
    const TRun again = Run({file, "-d", "3", "-n", "300", "-s", seed, "--stats"});
    EXPECT_EQ(again.Out, unseeded.Out);
    texts.insert(unseeded.Out.substr(close + 2));
  }
  EXPECT_GT(texts.size(), 3u);  // six runs without a seed draw different texts

  // Runs started at the same moment get seeds of their own.
  std::string together;
  for (int run = 0; run < 8; ++run)
    together += Quoted(PASTICHE_CLI) + " " + Quoted(file) + " -d 3 --stats >" +
                Quoted((Dir.Path / ("seed" + std::to_string(run))).string()) + " & ";
  ASSERT_EQ(std::system(("bash -c " + Quoted(together + "wait")).c_str()), 0);
  std::set<std::string> seeds;
  for (int run = 0; run < 8; ++run) {
    const std::string stats = ReadAll((Dir.Path / ("seed" + std::to_string(run))).string());
    const size_t at = stats.find("\"seed\": ");
    ASSERT_NE(at, std::string::npos) << stats;
    seeds.insert(stats.substr(at));
  }
  EXPECT_EQ(seeds.size(), 8u);
}

TEST_F(CliTest, NotesATextCutShortAndBacksOff) {
  const std::string end = Dir.Write("end.txt", "the cat sat on the mat. THE END");
  const TRun cut = Run({end, "--depth", "2", "--length", "40", "--seed", "5"});
  EXPECT_EQ(cut.Status, 0);
  EXPECT_EQ(cut.Out, " END");
  EXPECT_EQ(cut.Err,
            "pastiche-cli: note: the text stopped after 2 of 40 tokens: its last tokens end the file and start no "
            "window (--backoff goes on from shorter contexts)\n");
  for (const char* depth : {"2", "3", "6"}) {
    const TRun backedOff = Run({end, "-d", depth, "-n", "400", "-s", "5", "--backoff", "--start", "THE END"});
    EXPECT_EQ(backedOff.Status, 0) << backedOff.Err;
    EXPECT_EQ(backedOff.Err, "");
    EXPECT_EQ(backedOff.Out.substr(0, 7), "THE END");
    EXPECT_GT(backedOff.Out.size(), 400u);  // 400 tokens, about half of them words
  }
  const TRun started = Run({end, "-d", "3", "-n", "4", "--start", "on the"});
  EXPECT_EQ(started.Status, 0) << started.Err;
  EXPECT_EQ(started.Out, "on the ");  // only a space follows 'on the'
  // A start text that is the whole text needs no continuation.
  const TRun whole = Run({end, "-d", "3", "-n", "3", "--start", "THE END"});
  EXPECT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_EQ(whole.Out, "THE END");
  EXPECT_EQ(whole.Err, "");
}

TEST_F(CliTest, WritesSeveralTextsFromOneAnalysis) {
  const std::string file = Dir.Write("ab.txt", "a b a b b a");
  const TRun one = Run({file, "-d", "2", "-n", "7", "-s", "11"});
  const TRun three = Run({file, "-d", "2", "-n", "7", "-s", "11", "--count", "3"});
  const TRun dashed = Run({file, "-d", "2", "-n", "7", "-s", "11", "--count", "3", "--separator", "--"});
  EXPECT_EQ(three.Status, 0) << three.Err;
  // Each text is a fresh draw of the same generator: the first is the text
  // of one, the three are joined by the separator.
  ASSERT_EQ(three.Out.size(), 3 * 7 + 2 * 2u);
  EXPECT_EQ(three.Out.substr(0, 7), one.Out);
  EXPECT_EQ(three.Out.substr(7, 2), "\n\n");
  EXPECT_EQ(three.Out.substr(16, 2), "\n\n");
  EXPECT_EQ(dashed.Out, three.Out.substr(0, 7) + "--" + three.Out.substr(9, 7) + "--" + three.Out.substr(18));
  const std::set<std::string> distinct = {three.Out.substr(0, 7), three.Out.substr(9, 7), three.Out.substr(18)};
  const TRun many = Run({file, "-d", "2", "-n", "7", "-s", "11", "--count", "40", "--separator", "|"});
  EXPECT_EQ(many.Out.size(), 40 * 7 + 39u);
  EXPECT_GT(std::set<char>(many.Out.begin(), many.Out.end()).size(), 3u);
}

TEST_F(CliTest, ChecksEveryWrite) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  const std::string full = "pastiche-cli: Cannot write to standard output: No space left on device.\n";
  const std::string closed = "pastiche-cli: Cannot write to standard output: Bad file descriptor.\n";
  struct TCase {
    std::initializer_list<std::string> Args;
    std::string Redirections;
    std::string Err;
  } const cases[] = {
      {{file, "-d", "2", "-n", "1000", "-s", "1"}, ">/dev/full", full},
      {{file, "-d", "2", "-n", "1000000", "-s", "1"}, ">/dev/full", full},
      {{file, "-d", "2", "--stats"}, ">/dev/full", full},
      {{"--help"}, ">/dev/full", full},
      {{"--version"}, ">/dev/full", full},
      {{file, "-d", "2", "-n", "1000", "-s", "1"}, ">&-", closed},
      {{file, "-d", "2", "--stats"}, ">&-", closed},
      {{"--help"}, ">&-", closed},
      // The copy report goes to standard error, which then holds nothing.
      {{file, "-d", "2", "-n", "5", "-s", "1", "--copy-report"}, ">/dev/null 2>/dev/full", ""},
  };
  for (const TCase& c : cases) {
    const TRun run = RunShell(c.Args, c.Redirections);
    EXPECT_EQ(run.Status, 1) << c.Redirections << " " << run.Err;
    EXPECT_EQ(run.Err, c.Err);
  }
  // A reader that stops early ends the run quietly, by SIGPIPE as other
  // tools end; the text streams, so the run does not draw all of it first.
  const std::string out = (Dir.Path / "stdout").string();
  const TRun head = RunShell({file, "-d", "2", "-n", "2147483647", "-s", "1"}, "| head -c 10 >" + Quoted(out));
  EXPECT_EQ(head.Status, 128 + SIGPIPE);
  EXPECT_EQ(head.Err, "");
  EXPECT_EQ(head.Out.size(), 10u);
  // The same where the tool was started with SIGPIPE ignored, as some
  // launchers leave it: it still ends quietly.
  const TRun ignoring =
      RunShell({file, "-d", "2", "-n", "2147483647", "-s", "1"}, "| head -c 10 >" + Quoted(out), "trap '' PIPE; ");
  EXPECT_EQ(ignoring.Status, 128 + SIGPIPE);
  EXPECT_EQ(ignoring.Err, "");
  EXPECT_EQ(ignoring.Out.size(), 10u);
  // A standard output left non-blocking, whose reader starts late, is
  // waited for: the whole text arrives, as it does in a file.
  const TRun whole = Run({file, "-d", "2", "-n", "1000000", "-s", "1"});
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string err = (Dir.Path / "stderr").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(errFd, STDERR_FILENO);
    ::close(ends[0]);
    ::execl(PASTICHE_CLI, PASTICHE_CLI, file.c_str(), "-d", "2", "-n", "1000000", "-s", "1",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(ends[1]);
  // The reader starts late: the pipe is full long before, and the tool's
  // writes meet EAGAIN.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  char block[65536];
  for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;) got.append(block, static_cast<size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(err);
  EXPECT_EQ(ReadAll(err), "");
  EXPECT_EQ(got.size(), whole.Out.size());
  EXPECT_EQ(got == whole.Out, true);
}

TEST_F(CliTest, HelpAndVersion) {
  const TRun help = Run({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err, "");
  for (const char* option : {"--depth", "--length", "--start", "--backoff", "--count", "--separator", "--seed",
                             "--stats", "--threads", "--letters", "--output-encoding", "--version", "Example:",
                             "hexadecimal after 0x", "in any case", "given once", "converted to code page 1250"})
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
  // One line for each option: its names, then what it does.
  for (size_t at = 0; at < help.Out.size();) {
    const size_t end = help.Out.find('\n', at);
    const std::string line = help.Out.substr(at, end - at);
    if (line.rfind("  -", 0) == 0) {
      EXPECT_NE(line.find_first_not_of(' ', line.find("  ", 2)), std::string::npos) << line;
    }
    if (line.rfind("    ", 0) == 0 && line.find("writes") == std::string::npos)
      ADD_FAILURE() << "a wrapped line: " << line;
    at = end + 1;
  }
  const TRun version = Run({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out.substr(0, 13), "pastiche-cli ");
  EXPECT_EQ(version.Out.back(), '\n');
}

TEST_F(CliTest, RunningOutOfAddressSpaceIsReportedAsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  if (std::system("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "prlimit is missing";
  std::string manyWords;
  for (int i = 0; i < 200000; ++i) manyWords += 'w' + std::to_string(i) + ' ';
  const std::string separators = Dir.Write("sep.txt", ".,.,.,.,");
  const std::string many = Dir.Write("many.txt", manyWords);
  // Bytes of address space: the tool with its libraries (ICU's data the
  // largest) starts in about 40 MiB.
  const std::string launcher = "prlimit --as=" + std::to_string(56 << 20);
  const std::string out = (Dir.Path / "stdout").string();
  struct TCase {
    const char* Name;
    std::initializer_list<std::string> Args;
    int Status;
    std::string Out;
    std::string Err;
  };
  const TCase cases[] = {
      {"a small model fits",
       {separators, "--depth", "1", "--stats", "--seed", "1"},
       0,
       "{\"tokens\": 8, \"distinct\": 2, \"windows\": 8, \"depth\": 1, \"nodes_per_level\": [2], \"encoding\": "
       "\"ascii\", \"seed\": 1}\n",
       ""},
      {"the model of many words does not", {many, "--depth", "3", "--stats"}, 1, "", "pastiche-cli: Out of memory.\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunShell(c.Args, ">" + Quoted(out) + " </dev/null", launcher + " ");
    EXPECT_EQ(run.Status, c.Status) << c.Name << ": " << run.Err;
    EXPECT_EQ(run.Out, c.Out) << c.Name;
    EXPECT_EQ(run.Err, c.Err) << c.Name;
  }
  // Under every limit the tool starts in, up to where a small UTF-8 text
  // fits, the text is analysed or the run says "Out of memory": ICU's
  // tables, built on first use, are refused as any allocation is.
  const std::string utf8 = Dir.Write("utf8.txt", "B\xC3\xA4r und B\xC3\xA4r, ein B\xC3\xA4r.");
  int started = 0, fitted = 0;
  for (int kib = 30 << 10; kib <= 56 << 10 && fitted == 0; kib += 128) {
    const std::string limit = "prlimit --as=" + std::to_string(kib << 10) + " ";
    // Below some limit the libraries cannot be mapped, or their static
    // data allocated, before the tool's own code runs.
    if (RunShell({"--version"}, ">/dev/null", limit).Status != 0) continue;
    const TRun run =
        RunShell({utf8, "--depth", "1", "--stats", "--seed", "1"}, ">" + Quoted(out) + " </dev/null", limit);
    ++started;
    if (run.Status == 0) {
      ++fitted;
      EXPECT_NE(run.Out.find("\"encoding\": \"utf-8\""), std::string::npos) << kib << " KiB";
    } else {
      EXPECT_EQ(run.Err, "pastiche-cli: Out of memory.\n") << kib << " KiB";
    }
  }
  EXPECT_GT(started, 0);
  EXPECT_EQ(fitted, 1);
  // A text of 4 MiB goes out as it is drawn, within the same limit.
  const TRun text = RunShell({separators, "--depth", "1", "--length", "4194304", "--seed", "1"},
                             ">" + Quoted(out) + " </dev/null", launcher + " ");
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Out.size(), size_t{4194304});
  EXPECT_EQ(text.Err, "");
}

}  // namespace
}  // namespace pastiche
