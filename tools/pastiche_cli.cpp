// pastiche-cli: analyses a file and writes a generated text to standard
// output, for scripting, batch use and measurement.
//
//   pastiche-cli FILE --depth D [--length N] [--seed S] [--stats] [--threads T]

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/int_conversion.h"

namespace {

using namespace pastiche;

// A bar with the percentage on standard error, drawn only when standard
// error is a terminal and only when the value changes.
class TProgressBar {
public:
  explicit TProgressBar(const char* label) : Label(label), Enabled(isatty(STDERR_FILENO) != 0) {}
  ~TProgressBar() {
    if (Enabled && Shown >= 0) std::fputc('\n', stderr);
  }
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  void operator()(int percent) {
    if (!Enabled || percent == Shown) return;
    Shown = percent;
    constexpr int Width = 40;
    const int filled = percent * Width / 100;
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", Label, std::string(filled, '#').c_str(),
                 std::string(Width - filled, ' ').c_str(), percent);
    std::fflush(stderr);
  }

  ProgressSink Sink() {
    return [this](int percent) { (*this)(percent); };
  }

private:
  const char* Label;
  bool Enabled;
  int Shown = -1;
};

std::string StatsJson(const TTextModel& model) {
  std::string json = "{\"tokens\": " + std::to_string(model.TokenCount) +
                     ", \"distinct\": " + std::to_string(model.Vocabulary.NextId - 1) +
                     ", \"windows\": " + std::to_string(model.Model ? model.Model->Total : 0) +
                     ", \"depth\": " + std::to_string(model.Depth) + ", \"nodes_per_level\": [";
  for (int32_t level = 1; level <= model.Depth; ++level) {
    if (level > 1) json += ", ";
    json += std::to_string(model.Model ? model.NodesPerLevel[level] : 0);
  }
  return json + "]}";
}

int Fail(const std::string& message) {
  std::cerr << "pastiche-cli: " << AsDisplayed(message) << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Learns the token statistics of FILE and writes a new text that imitates it."};
  app.name("pastiche-cli");
  std::string fileName;
  std::string depthText;
  std::string lengthText;
  std::string seedText;
  bool stats = false;
  int32_t threads = 0;
  app.add_option("FILE", fileName, "the text file to analyse")->required();
  app.add_option("--depth", depthText, "tokens per counted window, 1 to 100")->required();
  auto* lengthOption = app.add_option("--length", lengthText, "write a generated text of N tokens");
  auto* seedOption = app.add_option("--seed", seedText, "seed of the random generator (unsigned 64-bit)");
  app.add_flag("--stats", stats, "print the model's statistics as one line of JSON");
  auto* threadsOption = app.add_option("--threads", threads, "threads the analysis may use (default: all)")
                            ->check(CLI::Range(1, 1024));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }

  uint64_t seed = TimeOfDaySeed();
  if (*seedOption) {
    const char* end = seedText.data() + seedText.size();
    const auto [at, error] = std::from_chars(seedText.data(), end, seed);
    if (seedText.empty() || error != std::errc() || at != end) {
      std::cerr << "--seed: '" << seedText << "' is not an unsigned 64-bit decimal number\n"
                << app.help();
      return 2;
    }
  }

  TTextModel model;
  if (*threadsOption) model.Settings.Threads = threads;
  TRandom random(seed);
  try {
    {
      TProgressBar bar("Analyzing");
      AnalyzeFile(model, fileName, depthText, bar.Sink());
    }
    if (stats) std::cout << StatsJson(model) << std::endl;
    if (*lengthOption) {
      const int32_t length = StrToInt(lengthText);
      if (const auto refusal = CheckLength(model, length)) return Fail(*refusal);
      std::string text;
      {
        TProgressBar bar("Creating");
        text = GenerateText(model, random, length, bar.Sink());
      }
      std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
      std::cout.flush();
      if (!std::cout) return Fail("cannot write the text to standard output");
    }
  } catch (const EModelError& error) {
    return Fail(error.what());
  }
  return 0;
}
