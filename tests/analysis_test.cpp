#include "model/analysis.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/edge_layout.h"
#include "model/errors.h"
#include "model/tokenizer.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

// The token texts of bytes, in file order: analysed at a depth equal to the
// expected number of tokens, the trie holds one window whose chain from the
// root is the whole token sequence.
std::vector<std::string> TokensOf(std::string_view bytes, int32_t count) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("in.txt", bytes), std::to_string(count), nullptr);
  std::vector<std::string> tokens;
  if (model.Model() == nullptr || model.Model()->Total != 1)
    return {"<not exactly " + std::to_string(count) + " tokens>"};
  for (NodeRef n = model.Model()->Head; n != Nil; n = model.Frozen().List(ListRef(n)).Head)
    tokens.emplace_back(model.Frozen().Word(model.Frozen().Node(n).Id));
  return tokens;
}

TEST(AnalyzeFile, CutsBytesIntoWordsAndSeparators) {
  struct TCase {
    std::string Bytes;
    std::vector<std::string> Tokens;
  } const cases[] = {
      {"ab cd", {"ab", " ", "cd"}},
      {"x,y", {"x", ",", "y"}},
      {"a  b", {"a", " ", " ", "b"}},
      {"one\r\ntwo", {"one", "\r", "\n", "two"}},
      {"a_b", {"a", "_", "b"}},
      {"\xBF\xF3\xB3w", {"\xBF\xF3\xB3w"}},  // 'żółw' in code page 1250
      {"B\xE4r", {"B", "\xE4", "r"}},        // 'Bär': 'ä' separates
      {"\x8C\x8F\x9C\x9F\xA3\xA5\xAF\xB3\xB9\xBF\xC6\xCA\xD1\xD3\xE6\xEA\xF1\xF3",
       {"\x8C\x8F\x9C\x9F\xA3\xA5\xAF\xB3\xB9\xBF\xC6\xCA\xD1\xD3\xE6\xEA\xF1\xF3"}},
      {"Az09", {"Az09"}},
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
      {"end.", {"end", "."}},
      {".", {"."}},
      {"@[`{", {"@", "[", "`", "{"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(TokensOf(c.Bytes, static_cast<int32_t>(c.Tokens.size())), c.Tokens);
  }
}

TEST(AnalyzeFile, CountsTheTokensOfOddFiles) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  struct TCase {
    std::string Name;
    std::string Bytes;
    std::string DepthText;
    uint64_t Tokens;
    int64_t Windows;  // -1: no model
  } const cases[] = {
      // The digits, the capitals and the small letters make three words;
      // the Polish letters stand apart; every other byte is a separator.
      {"every byte value", everyByte, "1", 197, 197},
      {"every byte value, deep", everyByte, "100", 197, 98},
      {"one byte", "a", "1", 1, 1},
      {"one byte, deeper", "a", "2", 1, -1},
      {"only NULs", std::string(1000, '\0'), "3", 1000, 998},
      {"one long word", std::string(1 << 20, 'w'), "1", 1, 1},
  };
  TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTextModel model;
    AnalyzeFile(model, dir.Write("odd.bin", c.Bytes), c.DepthText, nullptr);
    EXPECT_EQ(model.Frozen().Stats().TokenCount, c.Tokens);
    if (c.Windows < 0) {
      EXPECT_EQ(model.Model(), nullptr);
    } else {
      ASSERT_NE(model.Model(), nullptr);
      EXPECT_EQ(model.Model()->Total, c.Windows);
    }
  }
}

TEST(AnalyzeFile, WordCharsAreTheEightyListedBytes) {
  int count = 0;
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(WordChars[static_cast<size_t>(c)], plain::IsWordByte(static_cast<unsigned char>(c))) << "byte " << c;
    count += WordChars[static_cast<size_t>(c)] ? 1 : 0;
  }
  EXPECT_EQ(count, 80);
}

TEST(AnalyzeFile, KeepsAWordWholeAcrossReadBlocks) {
  TTempDir dir;
  // Words straddling every plausible block size up to a few MiB.
  std::string bytes;
  for (int i = 0; bytes.size() < (size_t{3} << 20); ++i) bytes += "straddling" + std::to_string(i % 5) + ' ';
  TTextModel model;
  AnalyzeFile(model, dir.Write("big.txt", bytes), "1", nullptr);
  EXPECT_EQ(model.Frozen().NextId() - 1, 6);  // five words and the space
  EXPECT_EQ(model.Frozen().Stats().TokenCount, static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), ' ')) * 2);
}

TEST(AnalyzeFile, CutsLargeMixedTextAsTheByteByByteRuleDoes) {
  // Several read blocks of words of every length around the ones the
  // tokenizer treats apart (one byte, eight, sixty-four and past), Polish
  // letters, other high bytes and NULs, so that words straddle every kind
  // of boundary. The Ids must come in order of first appearance and every
  // token be counted.
  std::mt19937 random(7);
  const std::string letters = "abcXYZ019\xB9\xEA\xBF";
  const std::string separators = std::string(" \n,.\x80\xFF\xE4\xA0") + '\0';
  const int lengths[] = {1, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 200, 700};
  std::string bytes;
  while (bytes.size() < (size_t{5} << 18) + 12345) {
    const int length = lengths[random() % std::size(lengths)];
    // A few spellings per length, so that words repeat.
    std::mt19937 spelling(static_cast<unsigned>(length * 8 + random() % 3));
    for (int k = 0; k < length; ++k) bytes += letters[spelling() % letters.size()];
    for (auto k = random() % 3 + 1; k > 0; --k) bytes += separators[random() % separators.size()];
  }
  bytes += "trailing";

  // The plain model's cut, one byte after another by its own list.
  std::vector<std::string> tokens;
  for (const std::string_view token : plain::Tokenize(bytes)) tokens.emplace_back(token);
  std::vector<std::string> firstSeen;
  std::map<std::string, int64_t> counts;
  for (const std::string& token : tokens)
    if (counts[token]++ == 0) firstSeen.push_back(token);

  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("mixed.bin", bytes), "1", nullptr);
  EXPECT_EQ(model.Frozen().Stats().TokenCount, tokens.size());
  ASSERT_EQ(model.Frozen().NextId(), static_cast<TokenId>(firstSeen.size()) + 1);
  for (size_t id = 1; id <= firstSeen.size(); ++id)
    ASSERT_EQ(model.Frozen().Word(static_cast<TokenId>(id)), firstSeen[id - 1]) << "Id " << id;
  for (const NodeRef n : model.Frozen().Choices(RootList)) {
    const TChoice choice = model.Frozen().Node(n);
    EXPECT_EQ(choice.Count, counts[std::string(model.Frozen().Word(choice.Id))]) << model.Frozen().Word(choice.Id);
  }
}

// The reports the byte-by-byte rule gives: a real division per byte, rounded
// half to even, reported when it grows.
std::vector<int> ReferenceReports(uint64_t size) {
  std::vector<int> reports{0};
  int shown = 0;
  for (uint64_t done = 1; done <= size; ++done) {
    const int p = static_cast<int>(std::nearbyint(static_cast<double>(done) * 100.0 / static_cast<double>(size)));
    if (p > shown) {
      shown = p;
      reports.push_back(p);
    }
  }
  return reports;
}

// The counts of the root's list added up: the windows a whole trie holds.
int64_t RootCounts(const TTextModel& model) {
  int64_t sum = 0;
  for (NodeRef n = model.Model()->Head; n != Nil; n = model.Frozen().Node(n).Next) sum += model.Frozen().Node(n).Count;
  return sum;
}

// The reports of a whole analysis: the reading of the file takes the first
// share of the gauge (its percentages scaled, rounded half to even, each
// reported when it grows), the steps of the freeze the rest, and 100 comes
// only when the analysis has finished; an empty file leaves the gauge at 0.
std::vector<int> ExpectedReports(uint64_t size, int readingShare, uint32_t freezeSteps) {
  std::vector<int> reports;
  const auto report = [&](int p) {
    if (reports.empty() || p > reports.back()) reports.push_back(p);
  };
  for (const int p : ReferenceReports(size)) report(static_cast<int>(std::nearbyint(p * readingShare / 100.0)));
  if (size == 0) return reports;
  for (uint32_t k = 1; k <= freezeSteps; ++k)
    report(readingShare + static_cast<int>(std::nearbyint((100.0 - readingShare) * k / freezeSteps)));
  report(100);
  return reports;
}

TEST(AnalyzeFile, ReportsProgressWheneverThePercentageGrows) {
  // The node layout counts the windows as the file is read: the reading
  // takes 80 of the gauge, and the freeze of depth 2 three steps (its two
  // levels and the sums). The edge layout only keeps the tokens while
  // reading: 25, and the building of the edges the rest, in its steps
  // (this text repeats itself, so no round of the sort is left out).
  struct TCase {
    const char* Depth;
    int ReadingShare;
    uint32_t FreezeSteps;
  } const cases[] = {{"2", 80, 3}, {"8", 25, TEdgeLayout::BuildSteps(8)}};
  TTempDir dir;
  for (const TCase& c : cases) {
    for (uint64_t size : {0, 1, 2, 3, 5, 7, 8, 40, 199, 200, 201, 300, 1000, 1001, 65537, 1000003}) {
      SCOPED_TRACE("depth " + std::string(c.Depth) + ", size " + std::to_string(size));
      std::string bytes(size, 'a');
      for (size_t i = 3; i < bytes.size(); i += 7) bytes[i] = ' ';
      std::vector<int> reports;
      TTextModel model;
      AnalyzeFile(model, dir.Write("p.txt", bytes), c.Depth, [&](int p) { reports.push_back(p); });
      // A file of fewer tokens than the depth leaves nothing to freeze.
      EXPECT_EQ(reports, ExpectedReports(size, c.ReadingShare, model.Model() != nullptr ? c.FreezeSteps : 0));
    }
  }
  EXPECT_EQ(ExpectedReports(5, 80, 3), (std::vector<int>{0, 16, 32, 48, 64, 80, 87, 93, 100}));
  EXPECT_EQ(ReferenceReports(5), (std::vector<int>{0, 20, 40, 60, 80, 100}));
}

TEST(AnalyzeFile, ReportsTheSameOnEveryNumberOfThreads) {
  // How the levels are counted depends on the threads (by Ids or not, in
  // the node layout), how the windows are sorted does not; the reports of
  // the freeze must not follow either.
  TTempDir dir;
  std::string bytes;
  uint32_t state = 3;
  while (bytes.size() < 200000) {
    state = state * 1103515245u + 12345u;
    bytes += "word" + std::to_string((state >> 16) % 300) + (state % 7 == 0 ? ".\n" : " ");
  }
  const std::string file = dir.Write("t.txt", bytes);
  for (const char* depth : {"3", "4", "5", "7", "8", "20"}) {
    std::vector<int> first;
    for (const int32_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string("depth ") + depth + ", threads " + std::to_string(threads));
      std::vector<int> reports;
      TTextModel model;
      model.Settings.Threads = threads;
      AnalyzeFile(model, file, depth, [&](int p) { reports.push_back(p); });
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), 100);
      if (threads == 1) first = reports;
      else EXPECT_EQ(reports, first);
    }
  }
}

TEST(AnalyzeFile, AnEmptyFileLeavesNoModel) {
  TTempDir dir;
  TTextModel model;
  std::vector<int> reports;
  AnalyzeFile(model, dir.Write("empty.txt", ""), "2", [&](int p) { reports.push_back(p); });
  EXPECT_EQ(model.Model(), nullptr);
  EXPECT_EQ(model.Depth(), 2);
  EXPECT_EQ(model.Frozen().NextId(), 1);
  EXPECT_EQ(reports, std::vector<int>{0});
}

TEST(AnalyzeFile, ASecondAnalysisRestartsTheIds) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("1.txt", "a b a"), "2", nullptr);
  AnalyzeFile(model, dir.Write("2.txt", "zz"), "1", nullptr);
  EXPECT_EQ(model.Frozen().NextId(), 2);
  EXPECT_EQ(model.Frozen().Word(1), "zz");
  EXPECT_EQ(model.Depth(), 1);
  ASSERT_NE(model.Model(), nullptr);
  EXPECT_EQ(model.Model()->Total, 1);
  EXPECT_EQ(model.Frozen().Node(model.Model()->Head).Id, 1);
  EXPECT_EQ(model.Frozen().Node(model.Model()->Head).Next, Nil);
}

TEST(AnalyzeFile, StopsBeforeTheWindowCountWouldPassItsLimit) {
  TTempDir dir;
  // A few read blocks' worth of 'ab ': two tokens per three bytes.
  std::string bytes;
  while (bytes.size() < (size_t{3} << 18) + 999) bytes += "ab ";
  const std::string file = dir.Write("long.txt", bytes);
  const auto windows = static_cast<int64_t>(bytes.size() / 3 * 2 - 1);
  struct TCase {
    int64_t Limit;
    bool Fails;
    bool Recorded;  // some windows were recorded before the stop
  } const cases[] = {
      {windows, false, true},
      {windows + 1, false, true},
      {windows - 1, true, true},
      {1000, true, false},
  };
  // The node layout on the reading thread alone and with counting threads
  // (the window count is checked as a batch is handed over); the edge
  // layout.
  struct TLayout {
    int32_t EdgeLayoutFrom;
    int32_t Threads;
  };
  for (const TLayout layout : {TLayout{MaxDepth + 1, 1}, TLayout{MaxDepth + 1, 3}, TLayout{1, 1}}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE("limit " + std::to_string(c.Limit) + ", edge layout from depth " +
                   std::to_string(layout.EdgeLayoutFrom) + ", " + std::to_string(layout.Threads) + " threads");
      TTextModel model;
      model.Settings.EdgeLayoutFrom = layout.EdgeLayoutFrom;
      model.Settings.Threads = layout.Threads;
      model.Settings.MaxWindows = c.Limit;
      std::vector<int> reports;
      try {
        AnalyzeFile(model, file, "2", [&](int percent) { reports.push_back(percent); });
        EXPECT_FALSE(c.Fails);
      } catch (const EModelError& error) {
        EXPECT_TRUE(c.Fails);
        EXPECT_EQ(std::string(error.what()), TooManyWindowsMessage);
      }
      // The window holds the last token read, the separator, either way.
      EXPECT_EQ(model.WindowFill(), 2);
      EXPECT_EQ(model.Window()[1], 2);
      if (!c.Recorded) {
        EXPECT_EQ(model.Model(), nullptr);
        continue;
      }
      ASSERT_NE(model.Model(), nullptr);
      // A stop that keeps its windows freezes them, and the gauge ends full.
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), 100);
      EXPECT_LE(model.Model()->Total, c.Limit);
      if (!c.Fails) {
        EXPECT_EQ(model.Model()->Total, windows);
      }
      // What was recorded is a whole trie: the root's counts add up.
      EXPECT_EQ(RootCounts(model), model.Model()->Total);
    }
  }
}

// Every error the system can give reads in words: the three of the
// platform's file access by their own messages, the rest by their number
// and the system's description of it.
TEST(FileErrorMessage, NamesEveryErrorInWords) {
  const struct {
    int Error;
    const char* Message;
  } cases[] = {
      {ENOENT, "File not found"},
      {ENOTDIR, "File not found"},
      {EACCES, "File access denied"},
      {EISDIR, "File access denied"},
      {EIO, "I/O error 5: Input/output error"},
      {EBADF, "I/O error 9: Bad file descriptor"},
      {EMFILE, "I/O error 24: Too many open files"},
      {ELOOP, "I/O error 40: Too many levels of symbolic links"},
      {EAGAIN, "I/O error 11: Resource temporarily unavailable"},
      {4095, "I/O error 4095"},  // no such error: no words to give
  };
  for (const auto& c : cases) EXPECT_EQ(FileErrorMessage(c.Error), c.Message) << c.Error;
}

// What a failure leaves behind, after a successful analysis of 'a b a' at
// depth 2.
struct TFailure {
  std::string Name;
  std::string File;  // relative to the fixture folder, or absolute
  std::string DepthText;
  std::string Message;
  bool ModelKept;  // the previous model is untouched
  std::vector<int> Reports;
};

TEST(AnalyzeFile, EachFailureLeavesTheStateItsStepImplies) {
  TTempDir dir;
  const std::string good = dir.Write("good.txt", "a b a");
  const std::string other = dir.Write("other.txt", "q r s t");
  std::filesystem::create_directory(dir.Path / "folder");
  const std::string loop = (dir.Path / "loop").string();
  std::filesystem::create_symlink(loop, loop);
  const std::string fifo = (dir.Path / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketName = (dir.Path / "socket").string();
  const pastiche::testing::TBoundSocket listening(socketName);
  ASSERT_GE(listening.Fd, 0);

  // A file that cannot be read, and a depth that is not one, fail before
  // the first report: the gauge stays as it was. Which texts are integers is
  // the conversion's own table (int_conversion_test); one stands here.
  const TFailure failures[] = {
      {"missing file", (dir.Path / "missing.txt").string(), "2", "File not found", true, {}},
      {"missing folder", (dir.Path / "no" / "such.txt").string(), "2", "File not found", true, {}},
      {"empty name", "", "2", "File not found", true, {}},
      {"file as folder", good + "/x", "2", "File not found", true, {}},
      {"directory", (dir.Path / "folder").string(), "2", "File access denied", true, {}},
      {"device", "/dev/zero", "2", "File access denied", true, {}},
      {"empty device", "/dev/null", "2", "File access denied", true, {}},
      {"socket", socketName, "2", "File access denied", true, {}},
      // Streams by a name, which may never start or end, are for
      // AnalyzeFiles to read: the window's AnalyzeFile refuses them.
      {"fifo", fifo, "2", "File access denied", true, {}},
      {"terminal", "/dev/tty", "2", "File access denied", true, {}},
      {"symbolic link loop", loop, "2", "I/O error 40: Too many levels of symbolic links", true, {}},
      {"not a number", other, "x", "'x' is not a valid integer value", false, {}},
      {"depth 0", other, "0", "Depth must be from 1 to 100", false, {}},
      {"depth 101", other, "101", "Depth must be from 1 to 100", false, {}},
      {"negative depth", other, "-1", "Depth must be from 1 to 100", false, {}},
      {"unreadable bytes",
       "/proc/self/mem",
       "2",
       "I/O error 5: Input/output error",
       false,
       {}},  // met by the check for UTF-8
  };
  for (const TFailure& f : failures) {
    SCOPED_TRACE(f.Name);
    TTextModel model;
    AnalyzeFile(model, good, "2", nullptr);
    const TChoiceList* before = model.Model();
    std::vector<int> reports;
    try {
      AnalyzeFile(model, f.File, f.DepthText, [&](int p) { reports.push_back(p); });
      ADD_FAILURE() << "no error";
    } catch (const EModelError& error) {
      EXPECT_EQ(std::string(error.what()), f.Message);
    }
    EXPECT_EQ(model.Depth(), 2);
    EXPECT_EQ(reports, f.Reports);
    if (f.ModelKept) {
      EXPECT_EQ(model.Model(), before);
      ASSERT_NE(model.Model(), nullptr);
      EXPECT_EQ(model.Model()->Total, 4);
      EXPECT_EQ(model.Frozen().NextId(), 4);
      EXPECT_EQ(model.Frozen().Word(1), "a");
    } else {
      EXPECT_EQ(model.Model(), nullptr);
      EXPECT_EQ(model.Frozen().NextId(), 1);
    }
  }
}

// A file that changes between the check for UTF-8 and the reading, or
// while it is read, in any way but losing its name while it is open, fails with "The file
// changed while it was read": the model never holds a text that was not
// the file's as it was opened (and never bytes that were not checked).
// The percentages stay in order and at most 100, and what is kept is a
// consistent model of what was read.
TEST(AnalyzeFile, AFileThatChangesWhileItIsReadFails) {
  enum class TChange { Truncate, Shrink, Grow, Rewrite, Replace, Delete };
  enum class TWhen { BeforeReading, WhileReading };
  struct TCase {
    const char* Name;
    TChange Change;
  } const changes[] = {
      {"truncated", TChange::Truncate}, {"shrunk", TChange::Shrink},
      {"grown", TChange::Grow},         {"rewritten in place, same size", TChange::Rewrite},
      {"replaced", TChange::Replace},   {"deleted", TChange::Delete},
  };
  TTempDir dir;
  std::string bytes;
  for (int i = 0; bytes.size() < (size_t{4} << 20); ++i) bytes += "word" + std::to_string(i % 1000) + ' ';
  // Bytes that are not UTF-8: appended after the check, they must not be
  // read as if checked.
  const std::string invalid = "\xff\xfe \xc3( \xed\xa0\x80";
  for (const TCase& c : changes) {
    for (const TWhen when : {TWhen::BeforeReading, TWhen::WhileReading}) {
      for (const TEncodingChoice encoding : {TEncodingChoice::Auto, TEncodingChoice::Cp1250}) {
        for (const bool pieces : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << c.Name << (when == TWhen::BeforeReading ? ", before" : ", while") << " reading, "
                       << EncodingName(encoding == TEncodingChoice::Auto ? TEncoding::Utf8 : TEncoding::Cp1250)
                       << (pieces ? ", in pieces" : ""));
          const std::string file = dir.Write("moving.txt", bytes);
          const std::string other = dir.Write("other.txt", bytes);
          const auto change = [&] {
            if (c.Change == TChange::Truncate) std::filesystem::resize_file(file, 0);
            if (c.Change == TChange::Shrink) std::filesystem::resize_file(file, bytes.size() / 2);
            if (c.Change == TChange::Grow) {
              std::ofstream out(file, std::ios::binary | std::ios::app);
              out << invalid;
            }
            if (c.Change == TChange::Rewrite) {
              std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
              out << "drow";
            }
            if (c.Change == TChange::Replace) std::filesystem::rename(other, file);
            if (c.Change == TChange::Delete) std::filesystem::remove(file);
          };
          std::vector<int> reports;
          TTextModel model;
          model.Settings.Threads = 2;  // a counting thread at work as the file changes
          if (pieces) {
            model.Settings.PieceBytes = 100000;
            model.Settings.PiecesFrom = 0;
            model.Settings.EdgeLayoutFrom = 1;
          }
          TAnalysisProgress progress;
          progress.Opening = [&](size_t) {
            if (when == TWhen::BeforeReading) change();
          };
          progress.Percent = [&](int p) {
            if (when == TWhen::WhileReading && reports.size() == 5) change();
            reports.push_back(p);
          };
          std::string failure;
          const TInput input{file, false};
          try {
            AnalyzeFiles(model, std::span<const TInput>(&input, 1), "3", progress, encoding);
          } catch (const EModelError& error) {
            failure = error.what();
          }
          // A file that loses its name while it is open is read whole;
          // before it is opened to be read, it is gone.
          const bool reported = c.Change != TChange::Delete || when == TWhen::BeforeReading;
          EXPECT_EQ(failure, reported ? "The file changed while it was read" : "");
          EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
          if (!reports.empty()) {
            EXPECT_LE(reports.back(), 100);
          }
          const auto whole = static_cast<uint64_t>(2 * std::count(bytes.begin(), bytes.end(), ' '));
          if (!reported) {
            EXPECT_EQ(reports.back(), 100);
            EXPECT_EQ(model.Frozen().Stats().TokenCount, whole);
          }
          // Never more than the file held, and never a byte of what was
          // appended.
          EXPECT_LE(model.Frozen().Stats().TokenCount, whole);
          for (TokenId id = 1; id < model.Frozen().NextId(); ++id)
            EXPECT_EQ(model.Frozen().Word(id).find('\xff'), std::string_view::npos);
          if (model.Model() != nullptr) {
            EXPECT_EQ(model.Model()->Total, static_cast<int64_t>(model.Frozen().Stats().TokenCount) - 2);
          }
        }
      }
    }
  }
}

// A pseudo-file whose reported size is not its contents (/sys reports 4096
// bytes for a line, /proc 0) is read to its end, as a stream is: the model
// of a copy of its bytes.
TEST(AnalyzeFile, ReadsAPseudoFileAsAStream) {
  TTempDir dir;
  int found = 0;
  for (const char* name : {"/sys/kernel/mm/transparent_hugepage/enabled", "/proc/version", "/proc/self/cmdline"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    if (::stat(name, &info) != 0) continue;  // not on every kernel
    ++found;
    const std::string contents = pastiche::testing::ReadAll(name);
    ASSERT_FALSE(contents.empty());
    ASSERT_NE(static_cast<size_t>(info.st_size), contents.size());
    const std::string copy = dir.Write("copy.txt", contents);
    for (const TEncodingChoice encoding : {TEncodingChoice::Auto, TEncodingChoice::Cp1250}) {
      TTextModel fromPseudo, fromCopy;
      const TInput pseudo{name, false}, copied{copy, false};
      AnalyzeFiles(fromPseudo, std::span<const TInput>(&pseudo, 1), "2", {}, encoding);
      AnalyzeFiles(fromCopy, std::span<const TInput>(&copied, 1), "2", {}, encoding);
      EXPECT_EQ(fromPseudo.Frozen().Stats().TokenCount, fromCopy.Frozen().Stats().TokenCount);
      EXPECT_EQ(fromPseudo.Frozen().Encoding(), fromCopy.Frozen().Encoding());
      EXPECT_EQ(plain::WordsOf(fromPseudo.Frozen()), plain::WordsOf(fromCopy.Frozen()));
    }
  }
  EXPECT_GT(found, 0);
}

// Standard input in place of fd 0 for as long as it lives.
class TStandardInputFrom {
public:
  explicit TStandardInputFrom(int fd) : Saved(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~TStandardInputFrom() {
    ::dup2(Saved, STDIN_FILENO);
    ::close(Saved);
  }
  TStandardInputFrom(const TStandardInputFrom&) = delete;
  TStandardInputFrom& operator=(const TStandardInputFrom&) = delete;

private:
  int Saved;
};

// The tokens and words of an analysis of inputs at depth 2.
std::string ModelOf(std::span<const TInput> inputs, TEncodingChoice encoding) {
  TTextModel model;
  AnalyzeFiles(model, inputs, "2", {}, encoding);
  std::string shown = std::to_string(model.Frozen().Stats().TokenCount) + ":";
  for (const std::string& word : plain::WordsOf(model.Frozen())) shown += word + "|";
  return shown;
}

// Standard input is read from where it stands, once: a regular file from
// its current offset (and left after what was read), and a second '-'
// gets what the first left, nothing, as a pipe's would. A named pipe, and
// a pipe by a name, are read as standard input is, their writer waited
// for.
TEST(AnalyzeFiles, ReadsStandardInputFromWhereItStandsAndOnce) {
  TTempDir dir;
  const std::string head = "skipped words here ", tail = "the cat sat on the mat, the cat ran";
  const std::string file = dir.Write("in.txt", head + tail);
  const std::string tailFile = dir.Write("tail.txt", tail);
  const TInput tailInput{tailFile, false};
  const TInput one[] = {{"", true}}, twice[] = {{"", true}, {"", true}};
  for (const TEncodingChoice encoding : {TEncodingChoice::Auto, TEncodingChoice::Cp1250}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    const std::string expected = ModelOf(std::span<const TInput>(&tailInput, 1), encoding);
    for (const auto& inputs : {std::span<const TInput>(one), std::span<const TInput>(twice)}) {
      SCOPED_TRACE(inputs.size());
      {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET), static_cast<off_t>(head.size()));
        TStandardInputFrom redirected(fd);
        EXPECT_EQ(ModelOf(inputs, encoding), expected);
        EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), static_cast<off_t>(head.size() + tail.size()));
      }
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      std::thread writer([&, in = ends[1]] {
        (void)!::write(in, tail.data(), tail.size());
        ::close(in);
      });
      {
        TStandardInputFrom redirected(ends[0]);
        EXPECT_EQ(ModelOf(inputs, encoding), expected);
      }
      writer.join();
    }
    // A named pipe whose writer comes after the analysis has begun, and
    // /dev/stdin from a pipe.
    const std::string fifo = (dir.Path / ("fifo" + std::to_string(static_cast<int>(encoding)))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int in = ::open(fifo.c_str(), O_WRONLY);
      (void)!::write(in, tail.data(), tail.size());
      ::close(in);
    });
    const TInput named{fifo, false};
    EXPECT_EQ(ModelOf(std::span<const TInput>(&named, 1), encoding), expected);
    late.join();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    (void)!::write(ends[1], tail.data(), tail.size());
    ::close(ends[1]);
    TStandardInputFrom redirected(ends[0]);
    const TInput devStdin{"/dev/stdin", false};
    EXPECT_EQ(ModelOf(std::span<const TInput>(&devStdin, 1), encoding), expected);
  }
}

// Several inputs are read as one text: the same model as their
// concatenation, with the windows and words that span a boundary, and the
// percentages of their sizes together.
// Settings that read any text, however small, in pieces of pieceBytes on
// threads threads (in the layouts that read in pieces).
void ReadInPieces(TTextModel& model, int32_t threads, size_t pieceBytes) {
  model.Settings.Threads = threads;
  model.Settings.PieceBytes = pieceBytes;
  model.Settings.PiecesFrom = 0;
}

// On several threads a text is read in pieces, each cut into tokens apart:
// whatever falls on a cut (a word, a character of several bytes, CR LF, a
// run of separators, a token longer than a piece, a file's end, a text
// smaller than the pieces), the model and the reports are those of one
// thread.
TEST(AnalyzeFiles, PiecesReadOnThreadsGiveTheModelOfOneThread) {
  TTempDir dir;
  std::string cp1250, utf8;
  for (int i = 0; i < 60; ++i) {
    cp1250 += std::string("Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9,  ja\x9F\xF1!\r\n") +
              (i % 7 ? "" : std::string(300, 'w')) + ";;; " + std::to_string(i % 9);
    utf8 += std::string("Zażółć gęślą jaźń. 日本語のテキスト 😀🇵🇱 cafe\u0301\r\n") +
            (i % 7 ? "" : std::string(300, 'w')) + " — " + std::to_string(i % 9);
  }
  const std::string texts[] = {cp1250, utf8 + "koniec", "ab", "a, b"};
  for (const std::string& text : texts) {
    // The text as one file, and as three that cut it anywhere but inside
    // a character.
    const std::vector<TInput> whole = {{dir.Write("whole.txt", text), false}};
    const std::vector<TInput> parts = [&] {
      std::vector<TInput> inputs;
      for (const std::string& part : pastiche::testing::WriteInThreeParts(dir, text)) inputs.push_back({part, false});
      return inputs;
    }();
    for (const int32_t depth : {1, 2, 5}) {
      const plain::TPlainModel plain(text, depth);
      // The edge layout at every depth, and the node layout, whose levels
      // past the first are counted in parts on any number of windows.
      for (const int32_t edgeLayoutFrom : {1, MaxDepth + 1}) {
        TTextModel one;
        one.Settings.Threads = 1;
        one.Settings.EdgeLayoutFrom = edgeLayoutFrom;
        std::vector<int> oneReports;
        TAnalysisProgress oneProgress;
        oneProgress.Percent = [&](int p) { oneReports.push_back(p); };
        AnalyzeFiles(one, whole, std::to_string(depth), oneProgress);
        for (const int32_t threads : {3, 16}) {
          for (const size_t pieceBytes : {size_t{1}, size_t{7}, size_t{64}}) {
            for (const auto* inputs : {&whole, &parts}) {
              SCOPED_TRACE(::testing::Message() << text.substr(0, 12) << "..., depth " << depth << ", edges from "
                                                << edgeLayoutFrom << ", " << threads << " threads, pieces of "
                                                << pieceBytes << (inputs == &parts ? ", three files" : ""));
              TTextModel model;
              ReadInPieces(model, threads, pieceBytes);
              model.Settings.EdgeLayoutFrom = edgeLayoutFrom;
              model.Settings.PartsFromThreads = 2;
              model.Settings.PartsFromWindows = 1;
              std::vector<int> reports;
              TAnalysisProgress progress;
              progress.Percent = [&](int p) { reports.push_back(p); };
              AnalyzeFiles(model, *inputs, std::to_string(depth), progress);
              ASSERT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
              EXPECT_EQ(reports, oneReports);
            }
          }
        }
      }
    }
  }
}

// A pipe long enough is read on in pieces from a block of its own, as it
// comes: whatever the threads, the pieces and where the pieces take over
// (at once, or past the middle of a block), the model and every report, the
// bytes read included, are those of a reading by one thread; so is a file
// that follows the pipe.
TEST(AnalyzeFiles, APipeIsReadOnInPiecesAsItComes) {
  TTempDir dir;
  std::string text;
  // (Appended piece by piece: GCC 12 warns wrongly of an overlap in a sum
  // of strings, its bug 105329.)
  for (int i = 0; text.size() < 700000; ++i) {
    text += 'w';
    text += std::to_string(i % 3000);
    text += i % 9 ? " " : ",\r\n";
    if (i % 101 == 0) text.append(5000, 'x').append(" ");
  }
  const std::string tail = "the cat sat on the mat, and the tail ends";
  const std::string tailFile = dir.Write("tail.txt", tail);
  // Analyses standard input from a pipe written by a thread, then, where
  // withTail, the tail's file.
  const auto analyse = [&](TTextModel& model, int32_t depth, bool withTail, std::vector<std::string>& reports) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&, in = ends[1]] {
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(in, text.data() + at, std::min<size_t>(text.size() - at, 65536));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(in);
    });
    {
      TStandardInputFrom redirected(ends[0]);
      TAnalysisProgress progress;
      progress.Percent = [&](int p) { reports.push_back("p " + std::to_string(p)); };
      progress.Bytes = [&](uint64_t b) { reports.push_back("b " + std::to_string(b)); };
      std::vector<TInput> inputs = {{"", true}};
      if (withTail) inputs.push_back({tailFile, false});
      AnalyzeFiles(model, inputs, std::to_string(depth), progress, TEncodingChoice::Cp1250);
    }
    writer.join();
  };
  for (const bool withTail : {false, true}) {
    for (const int32_t depth : {1, 6}) {
      const plain::TPlainModel plain(withTail ? text + tail : text, depth);
      TTextModel one;
      one.Settings.Threads = 1;
      std::vector<std::string> oneReports;
      analyse(one, depth, withTail, oneReports);
      ASSERT_EQ(plain::FirstDifference(one.Frozen(), plain), "");
      for (const int32_t threads : {3, 16}) {
        for (const size_t pieceBytes : {size_t{7}, size_t{4096}}) {
          for (const uint64_t from : {uint64_t{0}, uint64_t{400000}}) {
            SCOPED_TRACE(::testing::Message() << "depth " << depth << ", " << threads << " threads, pieces of "
                                              << pieceBytes << " from " << from << (withTail ? ", a file after" : ""));
            TTextModel model;
            model.Settings.Threads = threads;
            model.Settings.PieceBytes = pieceBytes;
            model.Settings.PiecesFrom = from;
            std::vector<std::string> reports;
            analyse(model, depth, withTail, reports);
            ASSERT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
            EXPECT_EQ(reports, oneReports);
          }
        }
      }
    }
  }
}

// At depth 1 the pieces' threads count their windows themselves; near the
// window limit the reading thread counts them again, in batches, and the
// limit holds as on one thread: the windows recorded stay within it, and
// the root's counts add up to them.
TEST(AnalyzeFiles, PiecesCountedOnTheirThreadsKeepTheWindowLimit) {
  TTempDir dir;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) {
    text += 'w';
    text += std::to_string(i % 5000);
    text += i % 9 ? " " : ".\n";
  }
  const std::string file = dir.Write("in.txt", text);
  TTextModel whole;
  ReadInPieces(whole, 16, 4096);
  AnalyzeFile(whole, file, "1", nullptr);
  const int64_t windows = whole.Model()->Total;
  for (const int64_t limit : {windows, windows - 1, windows / 2, int64_t{5000}}) {
    SCOPED_TRACE(limit);
    TTextModel model;
    ReadInPieces(model, 16, 4096);
    model.Settings.MaxWindows = limit;
    std::string failure;
    try {
      AnalyzeFile(model, file, "1", nullptr);
    } catch (const EModelError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, limit < windows ? TooManyWindowsMessage : "");
    if (model.Model() == nullptr) continue;
    EXPECT_LE(model.Model()->Total, limit);
    EXPECT_EQ(RootCounts(model), model.Model()->Total);
  }
}

// Running out of memory while a chunk is being cut apart ends the reading
// as on one thread: "Out of memory" and no model (and, under the
// sanitizers, no read of a buffer that went with the failure).
TEST(AnalyzeFiles, PiecesThatRunOutOfMemoryLeaveNoModel) {
  TTempDir dir;
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += 'w';
    text += std::to_string(i);
    text += i % 3 ? " " : ".\n";
  }
  const std::string file = dir.Write("in.txt", text);
  for (const size_t budget : {size_t{20000}, size_t{200000}, size_t{1200000}}) {
    SCOPED_TRACE(budget);
    TTextModel model;
    ReadInPieces(model, 4, 2000);
    model.Settings.EdgeLayoutFrom = 1;
    model.Settings.MemoryBudget = budget;
    try {
      AnalyzeFile(model, file, "3", nullptr);
      ADD_FAILURE() << "the analysis fitted";
    } catch (const EModelError& error) {
      EXPECT_EQ(std::string(error.what()), "Out of memory");
    }
    EXPECT_EQ(model.Model(), nullptr);
  }
}

// A file that cannot be read whole leaves, read in pieces, what one thread
// would have recorded before the failure.
TEST(AnalyzeFiles, PiecesKeepWhatOneThreadKeepsWhenAFileFails) {
  TTempDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i % 97) + (i % 5 ? " " : ", ");
  // The text ends with a separator, which one thread hands on at once.
  const std::vector<TInput> inputs = {{dir.Write("a.txt", text + "tail. "), false}, {"/proc/self/mem", false}};
  const auto analyse = [&](int32_t threads) {
    TTextModel model;
    ReadInPieces(model, threads, 100);
    model.Settings.EdgeLayoutFrom = 1;
    try {
      AnalyzeFiles(model, inputs, "3", {}, TEncodingChoice::Cp1250);
      ADD_FAILURE() << "no failure";
    } catch (const EModelError& error) {
      EXPECT_EQ(std::string(error.what()), "I/O error 5: Input/output error");
    }
    return plain::WordsOf(model.Frozen()).size() * 1000000 + model.Frozen().Stats().TokenCount;
  };
  EXPECT_EQ(analyse(4), analyse(1));
}

TEST(AnalyzeFiles, ReadsSeveralFilesAsOneText) {
  TTempDir dir;
  const std::string parts[] = {"the cat sa", "t on the", " mat. the c", "", "at sat"};
  std::string whole;
  std::vector<TInput> inputs;
  for (size_t k = 0; k < std::size(parts); ++k) {
    inputs.push_back({dir.Write("part" + std::to_string(k) + ".txt", parts[k]), false});
    whole += parts[k];
  }
  for (int32_t depth : {1, 2, 3, 5}) {
    SCOPED_TRACE(depth);
    TTextModel joined, single;
    std::vector<int> joinedReports, singleReports;
    TAnalysisProgress progress;
    progress.Percent = [&](int p) { joinedReports.push_back(p); };
    AnalyzeFiles(joined, inputs, std::to_string(depth), progress);
    AnalyzeFile(single, dir.Write("whole.txt", whole), std::to_string(depth),
                [&](int p) { singleReports.push_back(p); });
    EXPECT_EQ(joinedReports, singleReports);
    EXPECT_EQ(joined.Frozen().Stats().TokenCount, 18u);  // 'sat' and 'cat' are one word each across their boundaries
    EXPECT_EQ(joined.Frozen().Stats().TokenCount, single.Frozen().Stats().TokenCount);
    ASSERT_NE(joined.Model(), nullptr);
    EXPECT_EQ(joined.Model()->Total, single.Model()->Total);
    EXPECT_EQ(joined.Frozen().Stats().NodesPerLevel, single.Frozen().Stats().NodesPerLevel);
    EXPECT_EQ(plain::WordsOf(joined.Frozen()), plain::WordsOf(single.Frozen()));
  }

  // Standard input from a pipe is read as it comes: its progress is the
  // bytes read, after every full block, and the model is that of the file.
  // Checked for UTF-8 first, it is held whole before its first token.
  std::string large;
  for (int i = 0; large.size() < 600000; ++i) large += "w" + std::to_string(i % 5000) + (i % 7 ? " " : ".\n");
  large.resize(600000);
  TTextModel fromFile;
  AnalyzeFile(fromFile, dir.Write("large.txt", large), "3", nullptr);
  for (TEncodingChoice encoding : {TEncodingChoice::Cp1250, TEncodingChoice::Auto}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(ends[0]);
    std::thread writer([&] {
      for (size_t at = 0; at < large.size();) {
        const ssize_t n = ::write(ends[1], large.data() + at, large.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(ends[1]);
    });
    TTextModel piped;
    std::vector<std::string> reports;  // "p N" for a percentage, "b N" for bytes read
    TAnalysisProgress progress;
    progress.Percent = [&](int p) { reports.push_back("p " + std::to_string(p)); };
    progress.Bytes = [&](uint64_t b) { reports.push_back("b " + std::to_string(b)); };
    const TInput input{"", true};
    AnalyzeFiles(piped, std::span<const TInput>(&input, 1), "3", progress, encoding);
    writer.join();
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.back(), "p 100");
    if (encoding == TEncodingChoice::Cp1250) {
      // While it is read, only the bytes: no percentage.
      EXPECT_EQ(std::vector<std::string>(reports.begin(), reports.begin() + 4),
                (std::vector<std::string>{"p 0", "b 262144", "b 524288", "b 600000"}));
      for (size_t k = 4; k < reports.size(); ++k) EXPECT_EQ(reports[k][0], 'p') << reports[k];
    } else {
      // Held first, it is then read with a size like a file.
      EXPECT_EQ(std::vector<std::string>(reports.begin(), reports.begin() + 3),
                (std::vector<std::string>{"b 262144", "b 524288", "b 600000"}));
      EXPECT_EQ(reports[3], "p 0");
    }
    EXPECT_EQ(piped.Frozen().Stats().TokenCount, fromFile.Frozen().Stats().TokenCount);
    ASSERT_NE(piped.Model(), nullptr);
    EXPECT_EQ(piped.Model()->Total, fromFile.Model()->Total);
    EXPECT_EQ(piped.Frozen().Stats().NodesPerLevel, fromFile.Frozen().Stats().NodesPerLevel);
  }

  // Every input is opened before anything changes: a missing one fails,
  // named by its place, and the model before stays.
  TTextModel model;
  AnalyzeFile(model, inputs[0].FileName, "2", nullptr);
  const TChoiceList* before = model.Model();
  std::vector<TInput> broken = inputs;
  broken[3].FileName = (dir.Path / "missing.txt").string();
  try {
    AnalyzeFiles(model, broken, "2", {});
    ADD_FAILURE() << "no error";
  } catch (const EFileError& error) {
    EXPECT_EQ(std::string(error.what()), "File not found");
    EXPECT_EQ(error.Index, 3u);
  }
  EXPECT_EQ(model.Model(), before);
  broken[3].FileName = dir.Path.string();
  try {
    AnalyzeFiles(model, broken, "2", {});
    ADD_FAILURE() << "no error";
  } catch (const EFileError& error) {
    EXPECT_EQ(std::string(error.what()), "File access denied");
    EXPECT_EQ(error.Error, EISDIR);
  }
}

// Words in no repeating order, so that nearly every window is new: about a
// hundred nodes per token at depth 100.
std::string WordsInNoOrder(size_t size) {
  std::string bytes;
  for (uint64_t x = 1; bytes.size() < size;) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    bytes += 'w';
    bytes += std::to_string(x >> 48);
    bytes += ' ';
  }
  return bytes;
}

TEST(AnalyzeFile, ADeepModelOfALargeFileFitsInTheMemoryOfAShallowOne) {
  TTempDir dir;
  const std::string file = dir.Write("deep.txt", WordsInNoOrder(size_t{3} << 20));
  TTextModel model;
  model.Settings.MemoryBudget = size_t{64} << 20;
  AnalyzeFile(model, file, "100", nullptr);
  ASSERT_NE(model.Model(), nullptr);
  const auto windows = static_cast<uint64_t>(model.Frozen().Stats().TokenCount) - 99;
  EXPECT_EQ(model.Model()->Total, static_cast<int64_t>(windows));
  EXPECT_EQ(model.Frozen().Stats().NodesPerLevel[100], windows);
  EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);

  // With a node per token per level the same budget is far too small, and
  // the analysis fails cleanly.
  model.Settings.EdgeLayoutFrom = MaxDepth + 1;
  model.Settings.Threads = 1;
  try {
    AnalyzeFile(model, file, "100", nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EModelError& error) {
    EXPECT_EQ(std::string(error.what()), "Out of memory");
  }
  EXPECT_EQ(model.Model(), nullptr);
  EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);
}

// Each thread that reads pieces keeps a vocabulary of its own: in a text of
// many words and a budget that the model fits with room to spare, but not
// sixteen such vocabularies besides, the reading goes on from one thread
// and gives the model of one thread rather than running out of memory.
TEST(AnalyzeFiles, PiecesThatDoNotFitBesideTheModelGiveWayToOneThread) {
  TTempDir dir;
  const std::string text = WordsInNoOrder(size_t{3} << 20);
  const std::string file = dir.Write("words.txt", text);
  for (const int32_t depth : {1, 3, 8}) {
    SCOPED_TRACE(depth);
    const plain::TPlainModel plain(text, depth);
    TTextModel model;
    ReadInPieces(model, 16, size_t{1} << 18);
    model.Settings.MemoryBudget = size_t{48} << 20;
    AnalyzeFile(model, file, std::to_string(depth), nullptr);
    ASSERT_NE(model.Model(), nullptr);
    EXPECT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
    EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);
  }
}

// In a text of ever new words the threads' vocabularies start again from
// time to time rather than keeping every word twice; the Ids of the words
// they met before stay those the builder gave them.
TEST(AnalyzeFiles, PiecesOfEverNewWordsGiveTheModelOfOneThread) {
  TTempDir dir;
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 19); ++i) {
    text += 'w';
    text += std::to_string(i % 150000 * 7 % 300007);
    text += ' ';
  }
  const std::string file = dir.Write("new.txt", text);
  for (const int32_t depth : {1, 8}) {
    const plain::TPlainModel plain(text, depth);
    for (const int32_t threads : {2, 3}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth << " on " << threads << " threads");
      TTextModel model;
      ReadInPieces(model, threads, size_t{1} << 14);
      AnalyzeFile(model, file, std::to_string(depth), nullptr);
      EXPECT_EQ(plain::FirstDifference(model.Frozen(), plain), "");
    }
  }
}

TEST(AnalyzeFile, ABudgetTooSmallForTheModelFailsAndDropsIt) {
  TTempDir dir;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += std::to_string(i) + ' ';
  const std::string many = dir.Write("many.txt", bytes);
  // Depth 3 runs out while counting, on the reading thread or on another;
  // depth 20 while sorting its windows.
  struct TCase {
    const char* Depth;
    int32_t Threads;
  } const cases[] = {{"3", 1}, {"3", 3}, {"20", 1}};
  for (const TCase& c : cases) {
    const char* depth = c.Depth;
    SCOPED_TRACE(std::string(depth) + " on " + std::to_string(c.Threads) + " threads");
    TTextModel model;
    model.Settings.Threads = c.Threads;
    AnalyzeFile(model, dir.Write("small.txt", "a b a"), "2", nullptr);
    model.Settings.MemoryBudget = size_t{4} << 20;
    try {
      AnalyzeFile(model, many, depth, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const EModelError& error) {
      EXPECT_EQ(std::string(error.what()), "Out of memory");
    }
    EXPECT_EQ(model.Model(), nullptr);
    EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);

    // The model stays usable for the next analysis.
    AnalyzeFile(model, dir.Write("again.txt", "a b a"), "2", nullptr);
    ASSERT_NE(model.Model(), nullptr);
    EXPECT_EQ(model.Model()->Total, 4);
  }
}

TEST(AnalyzeFile, ASmallFileFitsInASmallBudget) {
  // A model holds nearly nothing before its first analysis, and what a small
  // file needs after it.
  TTempDir dir;
  TTextModel model;
  EXPECT_LE(model.MemoryUsed(), size_t{1024});
  model.Settings.MemoryBudget = size_t{64} << 10;
  AnalyzeFile(model, dir.Write("aba.txt", "a b a"), "2", nullptr);
  ASSERT_NE(model.Model(), nullptr);
  EXPECT_EQ(model.Model()->Total, 4);
  EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);
}

TEST(AnalyzeFile, AWordAsLongAsTheFileIsCountedTwiceAsItIsCopied) {
  // A word read across many blocks waits whole in the reader, and is then
  // copied into Words: for a moment it is held twice.
  TTempDir dir;
  constexpr size_t Size = size_t{3} << 20;
  const std::string file = dir.Write("word.txt", std::string(Size, 'w'));
  struct TCase {
    size_t Budget;
    bool Fits;
  } const cases[] = {{Size * 3 / 2, false}, {Size * 10 / 3, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.Budget));
    TTextModel model;
    model.Settings.MemoryBudget = c.Budget;
    model.Settings.Threads = 1;
    try {
      AnalyzeFile(model, file, "1", nullptr);
      EXPECT_TRUE(c.Fits);
      ASSERT_NE(model.Model(), nullptr);
      EXPECT_EQ(model.Frozen().Word(1).size(), Size);
    } catch (const EModelError& error) {
      EXPECT_FALSE(c.Fits);
      EXPECT_EQ(std::string(error.what()), "Out of memory");
      EXPECT_EQ(model.Model(), nullptr);
    }
    EXPECT_LE(model.MemoryUsed(), model.Settings.MemoryBudget);
  }
}

}  // namespace
}  // namespace pastiche
