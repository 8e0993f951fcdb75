// Runs pastiche-cli as a user would and checks its output and exit status.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "model/analysis.h"
#include "model/generation.h"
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

class CliTest : public ::testing::Test {
protected:
  TRun Run(std::initializer_list<std::string> args) {
    std::string command = Quoted(PASTICHE_CLI);
    for (const std::string& arg : args) {
      command += ' ';
      command += Quoted(arg);
    }
    const std::string out = (Dir.Path / "stdout").string();
    const std::string err = (Dir.Path / "stderr").string();
    command += " >" + Quoted(out) + " 2>" + Quoted(err) + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
  }

  TTempDir Dir;
};

TEST_F(CliTest, PrintsTheStatisticsAsOneLineOfJson) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  TRun run = Run({file, "--depth", "2", "--stats"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "{\"tokens\": 5, \"distinct\": 3, \"windows\": 4, \"depth\": 2, \"nodes_per_level\": [3, 4]}\n");
  EXPECT_EQ(run.Err, "");

  run = Run({Dir.Write("short.txt", "a b"), "--depth", "$4", "--stats"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "{\"tokens\": 3, \"distinct\": 3, \"windows\": 0, \"depth\": 4, \"nodes_per_level\": [0, 0, 0, 0]}\n");
}

TEST_F(CliTest, WritesTheTextTheModelGivesForTheSeed) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += (i % 3 ? "tea\r\n" : "coffee, ") + std::to_string(i % 4) + ' ';
  const std::string file = Dir.Write("in.txt", bytes);

  TTextModel model;
  AnalyzeFile(model, file, "3", nullptr);
  TRandom random(12345);
  const std::string expected = GenerateText(model, random, 500, nullptr);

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

TEST_F(CliTest, ReportsErrorsAsTheWindowShowsThem) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  const std::string empty = Dir.Write("empty.txt", "");
  struct TCase {
    std::initializer_list<std::string> Args;
    std::string Err;
  };
  const TRun runs[] = {
      Run({(Dir.Path / "missing.txt").string(), "--depth", "2"}),
      Run({Dir.Path.string(), "--depth", "2"}),
      Run({file, "--depth", "two"}),
      Run({file, "--depth", "101"}),
      Run({file, "--depth", "2", "--length", "1"}),
      Run({file, "--depth", "2", "--length", "1x"}),
      Run({file, "--depth", "1", "--length", "2147483647"}),
  };
  const std::string expected[] = {
      "pastiche-cli: File not found.\n",
      "pastiche-cli: File access denied.\n",
      "pastiche-cli: 'two' is not a valid integer value.\n",
      "pastiche-cli: Depth must be from 1 to 100.\n",
      "pastiche-cli: Length of text must be longer than a depth.\n",
      "pastiche-cli: '1x' is not a valid integer value.\n",
      "pastiche-cli: Text exceeds memo capacity.\n",
  };
  for (size_t i = 0; i < std::size(runs); ++i) {
    EXPECT_EQ(runs[i].Status, 1) << expected[i];
    EXPECT_EQ(runs[i].Err, expected[i]);
    EXPECT_EQ(runs[i].Out, "");
  }

  const TRun noModel = Run({empty, "--depth", "2", "--length", "10"});
  EXPECT_EQ(noModel.Status, 1);
  EXPECT_EQ(noModel.Err, "pastiche-cli: " + *CheckLength(TTextModel(), 10) + "\n");
}

TEST_F(CliTest, WrongUsageExitsWithTwo) {
  const std::string file = Dir.Write("aba.txt", "a b a");
  for (const TRun& run : {Run({}), Run({file}), Run({file, "--depth"}), Run({file, "--depth", "2", "--bogus"}),
                          Run({file, "--depth", "2", "--seed", "-1"}), Run({file, "--depth", "2", "--seed", "0x10"}),
                          Run({file, "--depth", "2", "--seed", "18446744073709551616"}),
                          Run({file, "--depth", "2", "--threads", "0"}), Run({file, "--depth", "2", "--threads", "x"})}) {
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(run.Out, "");
  }
  const TRun seedMax = Run({file, "--depth", "2", "--length", "3", "--seed", "18446744073709551615"});
  EXPECT_EQ(seedMax.Status, 0) << seedMax.Err;
}

}  // namespace
}  // namespace pastiche
