// Throughput of the text model on a real corpus: analysis in MB/s with the
// model's memory per trie node, generation in tokens per second, saving and
// loading a model, and one `wc -w` over the same file for scale.
//
// The corpus is en-docs.txt in $PASTICHE_CORPUS_DIR (default
// ~/.cache/pastiche-corpus), as bench/build-corpus.sh builds it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "model/analysis.h"
#include "model/copy_index.h"
#include "model/generation.h"
#include "model/model_file.h"
#include "model/text_units.h"
#include "model/unit_generation.h"
#include "model/utf8.h"

namespace {

using namespace pastiche;

std::string CorpusPath() {
  if (const char* dir = std::getenv("PASTICHE_CORPUS_DIR")) return std::string(dir) + "/en-docs.txt";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/pastiche-corpus/en-docs.txt";
}

bool HaveCorpus(benchmark::State& state) {
  if (std::filesystem::is_regular_file(CorpusPath())) return true;
  state.SkipWithError(
      ("no corpus at " + CorpusPath() + "; build it with bench/build-corpus.sh or set PASTICHE_CORPUS_DIR").c_str());
  return false;
}

void WcW(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const std::string command = "wc -w '" + CorpusPath() + "' >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("wc -w failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(CorpusPath())));
}
BENCHMARK(WcW)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Analysis(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const std::string depth = std::to_string(state.range(0));
  uint64_t nodes = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    TTextModel model;
    AnalyzeFile(model, CorpusPath(), depth, nullptr);
    nodes = 0;
    for (int32_t level = 1; level <= model.Depth(); ++level) nodes += model.Frozen().Stats().NodesPerLevel[level];
    bytes = model.MemoryUsed();
    state.PauseTiming();  // dropping the model is not part of the analysis
    model.DropModel();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(CorpusPath())));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["bytes_per_node"] = static_cast<double>(bytes) / static_cast<double>(nodes);
}
BENCHMARK(Analysis)->Arg(1)->Arg(3)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// A small file on one thread and on several: what the threads cost where
// there is little to count (the window's small files, the fuzzer's inputs).
// Arguments: depth, threads, KB (the file is the corpus's first KB KiB).
void SmallFileAnalysis(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const std::string small = (std::filesystem::temp_directory_path() / "pastiche-bench-small.txt").string();
  {
    std::ifstream in(CorpusPath(), std::ios::binary);
    std::string head(static_cast<size_t>(state.range(2)) << 10, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    std::ofstream(small, std::ios::binary) << head;
  }
  const std::string depth = std::to_string(state.range(0));
  for (auto _ : state) {
    TTextModel model;
    model.Settings.Threads = static_cast<int32_t>(state.range(1));
    AnalyzeFile(model, small, depth, nullptr);
    benchmark::DoNotOptimize(model.Frozen().Stats().TokenCount);
  }
  std::filesystem::remove(small);
}
BENCHMARK(SmallFileAnalysis)->ArgsProduct({{3, 8}, {1, 4}, {2, 64, 1024}})->Unit(benchmark::kMicrosecond);

// Dropping a finished model, timed by hand around DropModel alone.
void Drop(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  const std::string depth = std::to_string(state.range(0));
  for (auto _ : state) {
    TTextModel model;
    AnalyzeFile(model, CorpusPath(), depth, nullptr);
    const auto start = std::chrono::steady_clock::now();
    model.DropModel();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(Drop)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Saving the model of the corpus at a depth, and loading it with its check
// until the first token is drawn; the file's size in MB per second.
void SaveAndLoad(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  TTextModel model;
  model.Settings.KeepTokens = true;
  AnalyzeFile(model, CorpusPath(), std::to_string(state.range(0)), nullptr);
  const std::string path = (std::filesystem::temp_directory_path() / "pastiche-bench.model").string();
  const bool saving = state.range(1) == 0;
  if (!saving) SaveModel(model.Frozen(), path);
  for (auto _ : state) {
    if (saving) {
      SaveModel(model.Frozen(), path);
    } else {
      const std::shared_ptr<const TFrozenModel> loaded = LoadModel(path);
      TRandom random(1);
      benchmark::DoNotOptimize(GenerateText(*loaded, random, loaded->Depth(), nullptr));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(SaveAndLoad)->ArgsProduct({{3, 100}, {0, 1}})->ArgNames({"depth", "load"})->Unit(benchmark::kMillisecond);

void Generation(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  TTextModel model;
  AnalyzeFile(model, CorpusPath(), std::to_string(state.range(0)), nullptr);
  TRandom random(1);
  constexpr int32_t Length = 500000;
  int64_t tokens = 0;
  for (auto _ : state) {
    int64_t reports = 0;
    const std::string text = GenerateText(model.Frozen(), random, Length, [&](int) { ++reports; });
    benchmark::DoNotOptimize(text.data());
    tokens += reports + model.Depth();
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(Generation)->Arg(1)->Arg(3)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

// Streamed generation, as the command-line tool writes, with back-off to
// shorter contexts where the text walks into the end of the file; the
// counter backed_off_per_million tells how often that happens.
void StreamedGeneration(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  TTextModel model;
  AnalyzeFile(model, CorpusPath(), std::to_string(state.range(0)), nullptr);
  TRandom random(1);
  struct TDiscard : TTextSink {
    void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  } discard;
  constexpr int32_t Length = 1000000;
  TGenerationOptions options;
  options.Backoff = state.range(1) != 0;
  int64_t tokens = 0, backedOff = 0;
  const int32_t full = model.Depth() - 1;
  int64_t drawn = 0;
  options.OnDraw = [&](TokenId, int32_t context) {
    ++drawn;
    if (context < full && drawn > model.Depth()) ++backedOff;
  };
  for (auto _ : state) {
    drawn = 0;
    tokens += GenerateText(model.Frozen(), random, Length, nullptr, discard, options).Tokens;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["backed_off_per_million"] =
      benchmark::Counter(static_cast<double>(backedOff) * 1e6 / static_cast<double>(std::max<int64_t>(tokens, 1)));
}
BENCHMARK(StreamedGeneration)->Args({3, 0})->Args({3, 1})->Args({50, 1})->Unit(benchmark::kMillisecond);

// Streamed generation with the copy limit: depth range(0), at most range(1)
// tokens copied from the file (0: no limit and no index), the index built
// once before the timed texts.
void CopyLimitedGeneration(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  TTextModel model;
  model.Settings.KeepTokens = state.range(1) != 0;
  AnalyzeFile(model, CorpusPath(), std::to_string(state.range(0)), nullptr);
  TCopyIndex index;
  TGenerationOptions options;
  if (state.range(1) != 0) {
    index = TCopyIndex(model.Frozen().TokenSequence(), model.Frozen().NextId() - 1, SIZE_MAX);
    options.CopyIndex = &index;
    options.MaxCopy = static_cast<uint32_t>(state.range(1));
  }
  TRandom random(1);
  struct TDiscard : TTextSink {
    void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  } discard;
  int64_t tokens = 0;
  for (auto _ : state) tokens += GenerateText(model.Frozen(), random, 1000000, nullptr, discard, options).Tokens;
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(CopyLimitedGeneration)->Args({8, 0})->Args({8, 12})->Unit(benchmark::kMillisecond);

// Whole sentences, as `--unit sentence --count 10000` draws them: depth
// range(0), at most range(1) tokens copied (0: no limit). The start table
// and the index are built once, before the timed units; words_per_second
// counts the words of the units written (tokens that are words), and
// wc_words_per_second their runs between white space.
void UnitGeneration(benchmark::State& state) {
  if (!HaveCorpus(state)) return;
  TTextModel model;
  model.Settings.KeepTokens = true;
  AnalyzeFile(model, CorpusPath(), std::to_string(state.range(0)), nullptr);
  const TFrozenModel& frozen = model.Frozen();
  const TUnitRules rules(frozen, TUnitKind::Sentence);
  const TUnitStartTable starts(rules, frozen.TokenSequence(), frozen.Depth());
  TCopyIndex index;
  TGenerationOptions options;
  if (state.range(1) != 0) {
    index = TCopyIndex(frozen.TokenSequence(), frozen.NextId() - 1, SIZE_MAX);
    options.CopyIndex = &index;
    options.MaxCopy = static_cast<uint32_t>(state.range(1));
  }
  const TUnitGenerator generator(frozen, rules, starts, TUnitBounds{});
  TRandom random(1);
  int64_t words = 0, blankWords = 0, tokens = 0, units = 0, tries = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10000; ++k) {
      const TUnitDraw draw = generator.Draw(random, options);
      benchmark::DoNotOptimize(draw.Text.data());
      if (draw.Fits) words += draw.Words, tokens += draw.Tokens, ++units;
      // Words as `wc -w` counts them, runs between white space, as
      // markovify's are.
      for (size_t i = 0; i < draw.Text.size(); ++i)
        blankWords += !std::isspace(static_cast<unsigned char>(draw.Text[i])) &&
                      (i == 0 || std::isspace(static_cast<unsigned char>(draw.Text[i - 1])));
      tries += draw.Tries;
    }
  }
  state.counters["words_per_second"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["wc_words_per_second"] =
      benchmark::Counter(static_cast<double>(blankWords), benchmark::Counter::kIsRate);
  state.counters["tries_per_unit"] =
      benchmark::Counter(static_cast<double>(tries) / static_cast<double>(std::max<int64_t>(units, 1)));
}
BENCHMARK(UnitGeneration)->Args({5, 0})->Args({5, 12})->Unit(benchmark::kMillisecond);

}  // namespace

// The check of a whole file for well-formed UTF-8 that decides how it is
// read, alone, on the file in memory, in the analysis's blocks of 256 KiB:
// the UTF-8 corpus (beside the English one) and the English one, which is
// UTF-8 as well.
void Utf8Validation(benchmark::State& state) {
  const std::filesystem::path path =
      std::filesystem::path(CorpusPath()).parent_path() / (state.range(0) == 0 ? "utf8-man.txt" : "en-docs.txt");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    state.SkipWithError(("no corpus at " + path.string()).c_str());
    return;
  }
  state.SetLabel(path.filename().string());
  constexpr size_t Block = size_t{1} << 18;
  for (auto _ : state) {
    TUtf8Validator validator;
    for (size_t at = 0; at < bytes.size(); at += Block)
      validator.Feed(bytes.data() + at, std::min(Block, bytes.size() - at));
    benchmark::DoNotOptimize(validator.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Utf8Validation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
