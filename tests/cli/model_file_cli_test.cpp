// Saving a model with pastiche-cli and generating from it without the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "model/analysis.h"
#include "model/model_file.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::ReadAll;
using pastiche::testing::TRun;
using ModelFileCliTest = pastiche::testing::TCliTest;

// Runs whose texts read the model every way: the start, back-off, several
// texts with a separator, the copy limit and its report, the statistics.
const std::vector<std::vector<std::string>> GenerationRuns = {
    {"-n", "300", "-s", "3", "--stats"},
    {"-n", "300", "-s", "4", "--start", "the cat", "--backoff", "--count", "3", "--separator", "|"},
    {"-n", "300", "-s", "5", "--max-copy", "100", "--copy-report"},
};

std::vector<std::string> Joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(ModelFileCliTest, TextsFromASavedModelAreThoseOfTheAnalysis) {
  std::string cp1250, utf8;
  for (int i = 0; i < 300; ++i) {
    const std::string head =
        std::string(i % 3 ? "the cat" : "a dog") + (i % 5 ? " sat on " : ", ran to ") + std::to_string(i % 7);
    cp1250 += head + (i % 4 ? " \xBF\xF3\xB3w.\r\n" : " END ");
    utf8 += head + (i % 4 ? " żółw.\n" : " END ");
  }
  const std::string files[] = {Dir.Write("cp1250.txt", cp1250), Dir.Write("utf8.txt", utf8)};
  const std::string model = (Dir.Path / "text.model").string();
  for (const std::string& file : files) {
    for (const char* depth : {"1", "2", "3", "4", "5", "6", "7", "8", "20", "100"}) {
      SCOPED_TRACE(file + " at depth " + depth);
      // The first run saves the model and generates from the fresh one.
      const TRun saving = Run(Joined({file, "-d", depth, "--save", model}, GenerationRuns[0]));
      ASSERT_EQ(saving.Status, 0) << saving.Err;
      for (const std::vector<std::string>& generation : GenerationRuns) {
        const TRun fresh = Run(Joined({file, "-d", depth}, generation));
        const TRun saved = Run(Joined({"--model", model}, generation));
        EXPECT_EQ(saved.Status, fresh.Status) << saved.Err;
        EXPECT_EQ(saved.Out, fresh.Out);
        // The analysis notes that it read the code page 1250 file by the
        // byte rules; the saved model just keeps them.
        std::string freshErr = fresh.Err;
        if (freshErr.rfind("pastiche-cli: note: " + file + " is not valid UTF-8", 0) == 0)
          freshErr.erase(0, freshErr.find('\n') + 1);
        EXPECT_EQ(saved.Err, freshErr);
      }
      EXPECT_EQ(saving.Out, Run(Joined({"--model", model}, GenerationRuns[0])).Out);
      // The depth may be given again, as it is.
      EXPECT_EQ(Run({"--model", model, "-d", depth, "-n", "200", "-s", "1"}).Status, 0);
    }
  }
}

TEST_F(ModelFileCliTest, AModelOfATextShorterThanTheDepthSaysSoWhenLoaded) {
  const std::string file = Dir.Write("in.txt", "ka to ");
  const std::string model = (Dir.Path / "short.model").string();
  // Both layouts: the node layout to depth 5, the edge layout from 6.
  for (const char* depth : {"5", "6", "100"}) {
    SCOPED_TRACE(depth);
    ASSERT_EQ(Run({file, "-d", depth, "--save", model, "--stats"}).Status, 0);
    const TRun loaded = Run({"--model", model, "-n", "200"});
    EXPECT_EQ(loaded.Status, 1);
    EXPECT_EQ(loaded.Err, "pastiche-cli: " + model + "'s text holds 4 tokens, fewer than the depth " + depth + ".\n");
    // Its statistics load too.
    const TRun stats = Run({"--model", model, "--stats"});
    EXPECT_EQ(stats.Status, 0) << stats.Err;
    EXPECT_NE(stats.Out.find("\"tokens\": 4"), std::string::npos) << stats.Out;
  }
}

TEST_F(ModelFileCliTest, RefusesWhatDoesNotGoWithASavedModel) {
  const std::string file = Dir.Write("in.txt", "the cat sat on the mat");
  const std::string model = (Dir.Path / "in.model").string();
  ASSERT_EQ(Run({file, "-d", "2", "--save", model}).Status, 0);
  const std::string hint = "Run with --help for more information.\n";
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  } const cases[] = {
      {{"--model", model, file, "-n", "5"},
       2,
       "pastiche-cli: --model: a saved model is generated from without FILE\n" + hint},
      {{"--model", model, "-n", "5", "-d", "3"}, 2, "pastiche-cli: --depth: the model's depth is 2\n" + hint},
      {{"--model", model, "-n", "1"}, 2, "pastiche-cli: --length must be at least the depth (2)\n" + hint},
      {{"--model", model, "-n", "5", "--encoding", "utf-8"},
       2,
       "pastiche-cli: --encoding: a saved model keeps the way its text was read\n" + hint},
      {{"--model", model, "-n", "5", "--letters", "all"},
       2,
       "pastiche-cli: --letters: a saved model keeps the way its text was read\n" + hint},
      {{"--model", model},
       2,
       "pastiche-cli: nothing to do: give --length N for a text, or --stats for the model's statistics\n" + hint},
      {{"--model", model, "-n", "5", "--save", model},
       2,
       "pastiche-cli: --save: a model is saved from an analysis of FILE\n" + hint},
      {{"-d", "2", "-n", "5"}, 2, "pastiche-cli: FILE is required\n" + hint},
      {{"--model", file, "-n", "5"}, 1, "pastiche-cli: " + file + ": not a Pastiche model.\n"},
      {{"--model", (Dir.Path / "none.model").string(), "-n", "5"},
       1,
       "pastiche-cli: " + (Dir.Path / "none.model").string() + ": File not found.\n"},
  };
  for (const TCase& c : cases) {
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << c.Err;
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(run.Out, "");
  }
}

TEST_F(ModelFileCliTest, TheCopyOptionsNeedTheTokenSequence) {
  // A model saved without the text's token sequence (pastiche-cli always
  // keeps it; another program of the model may not).
  TTextModel model;
  AnalyzeFile(model, Dir.Write("in.txt", "the cat sat on the mat. the cat ran."), "2", nullptr);
  const std::string saved = (Dir.Path / "bare.model").string();
  SaveModel(model.Frozen(), saved);
  const std::string hint = "Run with --help for more information.\n";
  EXPECT_EQ(Run({"--model", saved, "-n", "5", "--max-copy", "3"}).Err,
            "pastiche-cli: --max-copy: the model holds no token sequence of its text\n" + hint);
  EXPECT_EQ(Run({"--model", saved, "-n", "5", "--copy-report"}).Err,
            "pastiche-cli: --copy-report: the model holds no token sequence of its text\n" + hint);
  const TRun plain = Run({"--model", saved, "-n", "5", "-s", "2"});
  EXPECT_EQ(plain.Status, 0);
  EXPECT_EQ(plain.Out, Run({(Dir.Path / "in.txt").string(), "-d", "2", "-n", "5", "-s", "2"}).Out);
}

TEST_F(ModelFileCliTest, ASaveThatCannotBeWrittenLeavesNoFileBehind) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "word" + std::to_string(i % 977) + ' ';
  const std::string file = Dir.Write("in.txt", text);
  const std::string model = (Dir.Path / "out.model").string();
  // The file size limit stands in for a full disk: the write that passes
  // it fails, as one on a full file system does.
  TRun run = RunShell({file, "-d", "3", "--save", model, "-n", "5"}, "</dev/null", "ulimit -f 64; ");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "pastiche-cli: " + model + ": File too large.\n");
  EXPECT_FALSE(std::filesystem::exists(model));
  // A model that was there stays as it was.
  Dir.Write("out.model", "the model before");
  run = RunShell({file, "-d", "3", "--save", model}, "</dev/null", "ulimit -f 64; ");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadAll(model), "the model before");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "out.model", "stderr"}));
}

}  // namespace
}  // namespace pastiche
