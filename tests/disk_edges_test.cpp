// The analysis on disk in the edge layout against the model saved from an
// analysis in memory: the same file, byte for byte, on texts whose sorted
// windows cut into many batches, parts and lists above the parts, and on
// the smallest and the most repetitive texts; and what it reports and
// leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/disk_edges.h"
#include "model/errors.h"
#include "model/model_file.h"
#include "model/text_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Words of one to three syllables with runs of separators and CR LF ends;
// in UTF-8 with characters of two and three bytes, else in code page 1250.
std::string Words(bool utf8, int words) {
  const char* syllables[] = {"ka", "to", "mi", "re", "su", "no", "la", "pe"};
  const std::string special = utf8 ? "żół€" : "\xbf\xf3\xb3";
  std::string text;
  uint32_t state = 99;
  for (int i = 0; i < words; ++i) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    for (uint32_t s = 0; s <= r % 3; ++s) text += syllables[(r >> (4 + 3 * s)) % 8];
    if (r % 19 == 0) text += special;
    text += r % 7 == 0 ? ".\r\n" : r % 13 == 0 ? ",  " : " ";
  }
  return text;
}

// Saves the model of an analysis in memory at path; whether the text made
// one (it was not shorter than the depth).
bool SaveFromMemory(const TTrieSettings& settings, const std::vector<TInput>& inputs, int32_t depth,
                    const std::string& path) {
  TTextModel model;
  model.Settings = settings;
  AnalyzeFiles(model, inputs, depth, TAnalysisProgress{});
  SaveModel(model.Frozen(), path);
  return model.Frozen().Model() != nullptr;
}

TEST(DiskEdges, TheModelLaidOutOnDiskIsTheModelSavedFromMemory) {
  TTempDir dir;
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += i % 500 == 499 ? "a b.\n" : "a ";
  const std::string long_ = Words(true, 30000);
  const size_t cut = long_.find('\r', long_.size() / 2) + 1;
  // Lines that begin alike, so that the groups under their first seven
  // tokens are each larger than a batch, and planned by their children
  // level after level.
  std::string lines;
  uint32_t state = 7;
  for (int i = 0; i < 40000; ++i) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    const char* syllables[] = {"ka", "to", "mi", "re", "su", "no", "la", "pe"};
    lines += "the cat sat ";
    for (uint32_t k = 0; k <= r % 3; ++k) lines += syllables[(r >> (3 * k)) % 8];
    lines += r % 5 ? "\n" : ".\n";
  }
  const std::vector<int32_t> depths = {3, 6, 8, 100};
  struct TCase {
    std::string Name;
    std::vector<std::string> Texts;
    size_t Memory;
    std::vector<int32_t> Depths;
  } const cases[] = {
      // About 74,000 windows in seven or eight batches, the windows under
      // the most frequent token planned by their second tokens.
      {"UTF-8", {Words(true, 30000)}, size_t{1} << 20, depths},
      {"code page 1250", {Words(false, 30000)}, size_t{1} << 20, depths},
      // Several files read as one, cut inside a word and a CR LF pair.
      {"three files",
       {long_.substr(0, cut - 3), long_.substr(cut - 3, 4), long_.substr(cut + 1)},
       size_t{1} << 20,
       depths},
      // Two pairs of tokens that begin nearly every window, and runs of
      // equal windows far larger than a part.
      {"one word", {repeated}, size_t{64} << 20, depths},
      // Exactly 8 tokens: one window at depth 8.
      {"eight tokens", {"ka to mi re "}, size_t{1} << 20, depths},
      // At depth 3 the runs of equal windows there would not fit 2 MiB.
      {"alike lines", {lines}, size_t{2} << 20, {8, 100}},
  };
  for (const TCase& c : cases) {
    std::vector<TInput> inputs;
    for (size_t k = 0; k < c.Texts.size(); ++k)
      inputs.push_back(TInput{dir.Write("in" + std::to_string(k) + ".txt", c.Texts[k])});
    for (const int32_t depth : c.Depths) {
      for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(c.Name + ", depth " + std::to_string(depth) + ", " + std::to_string(threads) + " threads");
        TTrieSettings settings;
        settings.EdgeLayoutFrom = 3;
        settings.Threads = threads;
        const std::string inMemory = (dir.Path / "memory.model").string();
        const std::string onDisk = (dir.Path / "disk.model").string();
        std::filesystem::remove(onDisk);
        const bool expected = SaveFromMemory(settings, inputs, depth, inMemory);
        std::vector<int> percents;
        TAnalysisProgress progress;
        progress.Percent = [&](int percent) { percents.push_back(percent); };
        const bool made = AnalyzeEdgesOnDisk(settings, inputs, depth, onDisk, TDiskPlan{c.Memory, dir.Path.string()},
                                             progress, TEncodingChoice::Auto, TByteLetters::Polish);
        if (!expected) {
          // A text shorter than the depth: nothing is written.
          EXPECT_FALSE(made);
          EXPECT_FALSE(std::filesystem::exists(onDisk));
          continue;
        }
        ASSERT_TRUE(made);
        EXPECT_TRUE(Bytes(onDisk) == Bytes(inMemory)) << "the files differ";
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);
      }
    }
  }
  // The temporary files are gone.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path))
    EXPECT_EQ(entry.path().filename().string().find("pastiche-"), std::string::npos) << entry.path();
}

TEST(DiskEdges, WhatDoesNotFitEndsWithOutOfMemoryAndLeavesNoModel) {
  TTempDir dir;
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "a ";
  const std::vector<TInput> words = {TInput{dir.Write("words.txt", Words(true, 30000))}};
  const std::vector<TInput> word = {TInput{dir.Write("word.txt", repeated)}};
  const std::string model = (dir.Path / "m.model").string();
  // The tokens do not fit; then they do, but not the run of equal windows
  // that one word repeated makes.
  for (const auto& [inputs, memory] : {std::pair{words, size_t{200} << 10}, std::pair{word, size_t{1} << 20}}) {
    SCOPED_TRACE(memory);
    TTrieSettings settings;
    EXPECT_THROW(AnalyzeEdgesOnDisk(settings, inputs, 8, model, TDiskPlan{memory, dir.Path.string()},
                                    TAnalysisProgress{}, TEncodingChoice::Auto, TByteLetters::Polish),
                 EOutOfMemory);
    EXPECT_FALSE(std::filesystem::exists(model));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path))
    EXPECT_EQ(entry.path().filename().string().find("pastiche-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace pastiche
