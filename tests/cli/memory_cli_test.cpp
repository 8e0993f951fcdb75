// An analysis under pastiche-cli --memory that does not fit, counted on
// disk: the very model file a save from memory writes, the texts drawn from
// it, and what a failure says and leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"

namespace pastiche {
namespace {

using pastiche::testing::TRun;
using MemoryCliTest = pastiche::testing::TCliTest;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A text of many words and pairs, so that a small memory makes many
// groups: words of one to three syllables, runs of separators, CR LF line
// ends, and, in UTF-8, characters of two and three bytes.
std::string Text(bool utf8, int words) {
  const char* syllables[] = {"ka", "to", "mi", "re", "su", "no", "la", "pe", "di", "go", "zu", "ha"};
  const std::string special = utf8 ? "żół€" : "\xbf\xf3\xb3";
  std::string text;
  uint32_t state = 12345;
  for (int i = 0; i < words; ++i) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    for (uint32_t s = 0; s <= r % 3; ++s) text += syllables[(r >> (4 + 4 * s)) % 12];
    if (r % 17 == 0) text += special;
    text += r % 11 == 0 ? ".\r\n" : r % 13 == 0 ? ",  " : " ";
  }
  return text;
}

TEST_F(MemoryCliTest, TheModelCountedOnDiskIsTheModelSavedFromMemory) {
  const std::string utf8 = Dir.Write("utf8.txt", Text(true, 150000));
  const std::string cp1250 = Dir.Write("cp1250.txt", Text(false, 150000));
  // Several files read as one text, cut inside a word and a CR LF pair.
  const std::string whole = Text(true, 150000);
  const size_t cut = whole.find('\r', whole.size() / 2) + 1;
  const std::string first = Dir.Write("first.txt", whole.substr(0, cut - 3));
  const std::string second = Dir.Write("second.txt", whole.substr(cut - 3, 4));
  const std::string third = Dir.Write("third.txt", whole.substr(cut + 1));
  const std::vector<std::vector<std::string>> texts = {{utf8}, {cp1250}, {first, second, third}};
  // Large enough that even at depth 1 the analysis is not tried in memory.
  ASSERT_GT(whole.size() * 3, size_t{2} << 20);
  const std::string inMemory = (Dir.Path / "memory.model").string(), onDisk = (Dir.Path / "disk.model").string();
  for (const auto& files : texts) {
    // The deep models keep the tokens in memory (1.4 MB of them) and lay
    // out some 40,000 windows at a time in 4 MiB: nine batches, the windows
    // under the most frequent token planned by their second tokens and
    // split among them, and nine or ten groups larger than a part cut
    // within their batch.
    for (const char* depth : {"1", "2", "3", "4", "5", "6", "8", "20", "100"}) {
      const std::string memorySize = std::stoi(depth) >= 6 ? "4M" : "2M";
      for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(files.front() + " depth " + depth + " threads " + threads);
        std::vector<std::string> args = files;
        args.insert(args.end(), {"-d", depth, "--threads", threads, "--save", inMemory});
        const TRun memory = Run(args);
        ASSERT_EQ(memory.Status, 0) << memory.Err;
        args.back() = onDisk;
        args.insert(args.end(), {"--memory", memorySize, "--temp", Dir.Path.string()});
        const TRun disk = Run(args);
        ASSERT_EQ(disk.Status, 0) << disk.Err;
        EXPECT_EQ(disk.Err, memory.Err);
        const std::string expected = Bytes(inMemory);
        ASSERT_GT(expected.size(), 0u);
        EXPECT_TRUE(Bytes(onDisk) == expected) << "the files differ";
      }
    }
  }
  // Nothing is left in the folder of the temporary files.
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
    EXPECT_EQ(entry.path().filename().string().find("pastiche-"), std::string::npos) << entry.path();
}

TEST_F(MemoryCliTest, AModelCountedOnDiskGeneratesAsTheTextDoes) {
  const std::string file = Dir.Write("in.txt", Text(true, 150000));
  for (const char* depth : {"3", "5", "8"}) {
    SCOPED_TRACE(depth);
    const std::vector<std::string> generation = {"-d", depth, "--stats", "-n", "300", "-s", "7"};
    std::vector<std::string> memory = {file}, disk = {file, "--memory", std::stoi(depth) >= 6 ? "4M" : "2M", "--temp",
                                                      Dir.Path.string()};
    memory.insert(memory.end(), generation.begin(), generation.end());
    disk.insert(disk.end(), generation.begin(), generation.end());
    const TRun expected = Run(memory), got = Run(disk);
    ASSERT_EQ(got.Status, 0) << got.Err;
    EXPECT_EQ(got.Out, expected.Out);
    ASSERT_FALSE(got.Out.empty());
  }
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
    EXPECT_EQ(entry.path().filename().string().find("pastiche-"), std::string::npos) << entry.path();
}

TEST_F(MemoryCliTest, FailuresSayWhatIsWrongAndLeaveNoModel) {
  const std::string file = Dir.Write("in.txt", Text(true, 150000));
  const std::string model = (Dir.Path / "m.model").string();
  const std::string missing = (Dir.Path / "missing").string();
  const std::string hint = "\nRun with --help for more information.\n";
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  } const cases[] = {
      {{file, "-d", "3", "--save", model, "--memory", "2M", "--temp", missing},
       1,
       "pastiche-cli: The temporary files in " + missing + ": No such file or directory.\n"},
      {{file, "-d", "8", "--save", model, "--memory", "4M", "--temp", missing},
       1,
       "pastiche-cli: The temporary files in " + missing + ": No such file or directory.\n"},
      // The tokens of a deep model fit, but not the windows under one pair.
      {{file, "-d", "8", "--save", model, "--memory", "2M", "--temp", Dir.Path.string()},
       1,
       "pastiche-cli: Out of memory.\n"},
      {{file, "-d", "3", "--save", missing + "/m.model", "--memory", "2M", "--temp", Dir.Path.string()},
       1,
       "pastiche-cli: " + missing + "/m.model: No such file or directory.\n"},
      {{file, "-d", "3", "--save", model, "--temp", Dir.Path.string()},
       2,
       "pastiche-cli: --temp: the folder of the temporary files of --memory" + hint},
      {{file, "-d", "3", "--save", model, "--memory", "12X"},
       2,
       "pastiche-cli: --memory: '12X' is not an amount of memory (a whole number of bytes, or one followed by K, M, "
       "G or T)" +
           hint},
      {{file, "-d", "3", "--save", model, "--memory", "1000"},
       2,
       "pastiche-cli: --memory must be at least 1048576" + hint},
      {{"--model", file, "-n", "5", "--memory", "1G"},
       2,
       "pastiche-cli: --memory bounds an analysis of FILE; a saved model is mapped" + hint},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.back());
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_FALSE(std::filesystem::exists(model));
  }
  // Sizes are read in any case, with or without B or iB.
  for (const char* size : {"64M", "64m", "64MB", "64MiB", "65536K", "67108864"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Run({file, "-d", "3", "--stats", "--memory", size}).Status, 0);
  }
}

}  // namespace
}  // namespace pastiche
