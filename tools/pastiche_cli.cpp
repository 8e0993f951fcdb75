// pastiche-cli: analyses a file and writes generated texts to standard
// output as they are drawn, for scripting, batch use and measurement.
//
//   pastiche-cli FILE -d D [-n N] [--start TEXT] [--backoff] [--count K]
//                [--separator TEXT] [-s S] [--stats] [--threads T]
//                [--encoding auto|utf-8|cp1250] [--copy-report] [--max-copy K]

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "model/analysis.h"
#include "model/copy_index.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/int_conversion.h"
#include "model/model_file.h"

#ifndef PASTICHE_VERSION
#define PASTICHE_VERSION "unknown"
#endif

namespace {

using namespace pastiche;

constexpr const char* UsageHint = "Run with --help for more information.";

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

  // For input of unknown size: the bytes read so far instead of a bar.
  void ShowBytes(uint64_t bytes) {
    if (!Enabled) return;
    Shown = 0;
    std::fprintf(stderr, "\r%s %.1f MiB read", Label, static_cast<double>(bytes) / (1 << 20));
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

// Standard output could not take what was written; errno says why.
struct EWriteError {
  int Error;
};

// Standard output, written with write(2) and every write checked. A reader
// that closes a pipe early ends the process by SIGPIPE, quietly, as other
// Unix tools end (the default disposition is restored at start).
class TStandardOutput : public TTextSink {
public:
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EWriteError{errno};
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// A wrong use of the command line: one line and exit status 2.
struct EUsageError {
  std::string Message;
};

std::string StatsJson(const TFrozenModel& model, uint64_t seed) {
  std::string json = "{\"tokens\": " + std::to_string(model.Stats().TokenCount) +
                     ", \"distinct\": " + std::to_string(model.NextId() - 1) +
                     ", \"windows\": " + std::to_string(model.Model() ? model.Model()->Total : 0) +
                     ", \"depth\": " + std::to_string(model.Depth()) + ", \"nodes_per_level\": [";
  for (int32_t level = 1; level <= model.Depth(); ++level) {
    if (level > 1) json += ", ";
    json += std::to_string(model.Model() ? model.Stats().NodesPerLevel[level] : 0);
  }
  return json + "], \"encoding\": \"" + EncodingName(model.Encoding()) + "\", \"seed\": " +
         std::to_string(seed) + "}\n";
}

// The copy report as one line of JSON: the longest run of the text that
// stands in the file, and the share of its windows of 20 tokens that do,
// in the shortest form that reads back as the same number.
std::string CopyReportJson(const TCopyReport& report) {
  char share[32];
  const auto [end, error] = std::to_chars(share, share + sizeof share, report.CopiedShare());
  return "{\"longest_copy\": " + std::to_string(report.LongestCopy) + ", \"copied_windows_20\": " +
         std::string(share, end) + "}";
}

void Say(const std::string& line) { std::fprintf(stderr, "pastiche-cli: %s\n", line.c_str()); }

int Fail(const std::string& message) {
  Say(AsDisplayed(message));
  return 1;
}

int UsageFail(const std::string& message) {
  Say(message);
  std::fprintf(stderr, "%s\n", UsageHint);
  return 2;
}

// A number of the command line by the same conversion as the window's
// boxes, within [low, high].
int32_t NumberOption(const std::string& name, const std::string& text, int32_t low, int32_t high,
                     const std::string& range) {
  int32_t value = 0;
  try {
    value = StrToInt(text);
  } catch (const EModelError& error) {
    throw EUsageError{name + ": " + AsDisplayed(error.what())};
  }
  if (value < low || value > high) throw EUsageError{name + ": " + range};
  return value;
}

uint64_t SeedOption(const std::string& text) {
  uint64_t seed = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seed);
  if (text.empty() || error != std::errc() || at != end)
    throw EUsageError{"--seed: '" + text + "' is not an unsigned 64-bit decimal number"};
  return seed;
}

// A seed that differs from run to run, however many start at once.
uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
}

// The help with one line per option: its names and the name of its value,
// then what it does.
class THelpFormatter : public CLI::Formatter {
public:
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0 || option->get_type_name().empty() || option->get_positional()) return "";
    return " " + option->get_type_name();
  }
};

struct TSettings {
  std::vector<std::string> FileNames;
  std::string DepthText;
  std::string LengthText;
  std::string SeedText;
  std::string Start;
  std::string Separator = "\n\n";
  std::string CountText = "1";
  bool Stats = false;
  bool Backoff = false;
  bool CopyReport = false;
  std::string MaxCopyText;
  bool MaxCopyGiven = false;
  int32_t Threads = 0;
  std::string Encoding = "auto";
  std::string SavePath;
  std::string ModelPath;
  bool ModelGiven = false;
  bool SaveGiven = false;
  bool DepthGiven = false;
  bool EncodingGiven = false;
};

int Run(const TSettings& settings, const CLI::Option& lengthOption, const CLI::Option& seedOption,
        const CLI::Option& threadsOption) {
  TStandardOutput out;
  const bool fromModel = settings.ModelGiven;
  int32_t depth = 0, length = 0, count = 1, maxCopy = 0;
  uint64_t seed = 0;
  // The options whose bounds are the depth: before the analysis, or once
  // a saved model tells its depth.
  const auto parseByDepth = [&] {
    if (lengthOption) {
      length = NumberOption("--length", settings.LengthText, depth, INT32_MAX,
                            "Length of text must be longer than a depth.");
    }
    if (settings.MaxCopyGiven) {
      maxCopy = NumberOption("--max-copy", settings.MaxCopyText, depth, INT32_MAX,
                             "the longest copy allowed must be at least the depth, " + std::to_string(depth));
    }
  };
  try {
    if (fromModel) {
      if (!settings.FileNames.empty()) throw EUsageError{"--model: a saved model is generated from without FILE"};
      if (settings.SaveGiven) throw EUsageError{"--save: a model is saved from an analysis of FILE"};
      if (settings.EncodingGiven) throw EUsageError{"--encoding: a saved model keeps the way its text was read"};
    } else {
      if (settings.FileNames.empty()) throw EUsageError{"FILE is required"};
      if (!settings.DepthGiven) throw EUsageError{"--depth is required"};
    }
    if (settings.DepthGiven)
      depth = NumberOption("--depth", settings.DepthText, 1, MaxDepth, AsDisplayed("Depth must be from 1 to 100"));
    if (!fromModel) parseByDepth();
    count = NumberOption("--count", settings.CountText, 1, INT32_MAX, "the count must be at least 1");
    seed = seedOption ? SeedOption(settings.SeedText) : RandomSeed();
  } catch (const EUsageError& error) {
    return UsageFail(error.Message);
  }

  try {
    TTextModel model;
    if (threadsOption) model.Settings.Threads = settings.Threads;
    // The index of the file's text that the copy report and the copy limit
    // need is built from the file's tokens, which the model then keeps; a
    // saved model keeps them always.
    const bool indexed = settings.CopyReport || settings.MaxCopyGiven;
    model.Settings.KeepTokens = indexed || settings.SaveGiven;
    TRandom random(seed);
    std::shared_ptr<const TFrozenModel> loaded;
    if (fromModel) {
      try {
        loaded = LoadModel(settings.ModelPath);
      } catch (const EModelError& error) {
        return Fail(settings.ModelPath + ": " + error.what());
      }
      try {
        if (settings.DepthGiven && depth != loaded->Depth())
          throw EUsageError{"--depth: the model's depth is " + std::to_string(loaded->Depth())};
        depth = loaded->Depth();
        parseByDepth();
        if (indexed && loaded->Model() != nullptr && loaded->TokenSequence().empty())
          throw EUsageError{std::string(settings.CopyReport ? "--copy-report" : "--max-copy") +
                            ": the model holds no token sequence of its text"};
      } catch (const EUsageError& error) {
        return UsageFail(error.Message);
      }
    } else {
      std::vector<TInput> inputs;
      for (const std::string& name : settings.FileNames) inputs.push_back(name == "-" ? TInput{"", true} : TInput{name, false});
      TProgressBar bar("Analyzing");
      const TEncodingChoice encoding = settings.Encoding == "utf-8"    ? TEncodingChoice::Utf8
                                       : settings.Encoding == "cp1250" ? TEncodingChoice::Cp1250
                                                                       : TEncodingChoice::Auto;
      TAnalysisProgress progress;
      progress.Percent = bar.Sink();
      progress.Bytes = [&bar](uint64_t bytes) { bar.ShowBytes(bytes); };
      AnalyzeFiles(model, inputs, depth, progress, encoding);
    }
    const TFrozenModel& frozen = fromModel ? *loaded : model.Frozen();
    if (settings.SaveGiven) {
      try {
        SaveModel(frozen, settings.SavePath);
      } catch (const EModelError& error) {
        return Fail(settings.SavePath + ": " + error.what());
      }
    }
    if (settings.Stats) out.Write(StatsJson(frozen, seed));
    if (!lengthOption) return 0;
    if (const auto refusal = CheckLength(frozen, length)) return Fail(*refusal);
    TGenerationOptions options;
    options.Start = settings.Start;
    options.Backoff = settings.Backoff;
    TCopyIndex index;
    if (indexed) {
      const size_t used = frozen.Bytes();
      const size_t budget = model.Settings.MemoryBudget;
      index = TCopyIndex(frozen.TokenSequence(), frozen.NextId() - 1, budget > used ? budget - used : 0);
      options.CopyIndex = &index;
      options.MaxCopy = static_cast<uint32_t>(maxCopy);
    }
    for (int32_t k = 1; k <= count; ++k) {
      if (k > 1) out.Write(settings.Separator);
      TGenerated generated;
      TCopyReport report;
      options.CopyReport = &report;
      {
        TProgressBar bar("Creating");
        generated = GenerateText(frozen, random, length, bar.Sink(), out, options);
      }
      if (generated.Tokens < length) {
        const std::string which = count > 1 ? "text " + std::to_string(k) : std::string("the text");
        const std::string why =
            generated.StoppedByCopyLimit
                ? "every token that could follow, after any shorter context too, would copy more than " +
                      std::to_string(maxCopy) + " tokens of the file (--max-copy)"
                : "its last tokens end the file and start no window (--backoff goes on from shorter contexts)";
        Say("note: " + which + " stopped after " + std::to_string(generated.Tokens) + " of " +
            std::to_string(length) + " tokens: " + why);
      }
      // The report is output that was asked for: a failed write fails the
      // run, though there is nowhere left to say why.
      if (settings.CopyReport && std::fprintf(stderr, "%s\n", CopyReportJson(report).c_str()) < 0) return 1;
    }
  } catch (const EFileError& error) {
    const std::string& name = settings.FileNames[error.Index];
    const std::string shown = name == "-" ? std::string("standard input") : name;
    if (error.Error == EISDIR) return Fail(shown + " is a directory");
    return Fail(shown + ": " + error.what());
  } catch (const EStartTextError& error) {
    return Fail(std::string(error.what()) + (settings.Backoff ? "" : " (--backoff goes on from shorter contexts)"));
  } catch (const EModelError& error) {
    return Fail(error.what());
  } catch (const EWriteError& error) {
    return Fail(std::string("Cannot write to standard output: ") + std::strerror(error.Error));
  } catch (const std::exception& error) {
    return Fail(FailureMessage(error));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe ends the process quietly, whatever disposition it came with.
  std::signal(SIGPIPE, SIG_DFL);
  // A file size limit fails the write that passes it, which a save reports,
  // rather than ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // A save that a signal ends leaves no file behind; the signal then ends
  // the process as it would have.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    std::signal(signal, [](int number) {
      RemoveUnfinishedSave();
      std::signal(number, SIG_DFL);
      std::raise(number);
    });
  }

  CLI::App app{"Learns the token statistics of FILE and writes new texts that imitate it."};
  app.name("pastiche-cli");
  app.formatter(std::make_shared<THelpFormatter>());
  app.get_formatter()->column_width(24);
  app.set_version_flag("--version", std::string("pastiche-cli ") + PASTICHE_VERSION);
  app.footer(
      "Example:\n"
      "  pastiche-cli notes.txt -d 3 -n 200 --start 'The cat' --backoff\n"
      "    writes 200 tokens that begin with 'The cat' and imitate runs of 3 tokens of notes.txt.");
  TSettings settings;
  app.add_option("FILE", settings.FileNames, "the text files to analyse, read as one text; - is standard input");
  auto* depthOption =
      app.add_option("-d,--depth", settings.DepthText, "tokens per counted run (window), 1 to 100; required with FILE")
          ->type_name("D");
  auto* lengthOption =
      app.add_option("-n,--length", settings.LengthText, "write a text of N tokens (up to 2147483647)")
          ->type_name("N");
  app.add_option("--start", settings.Start, "begin the text with TEXT's tokens")->type_name("TEXT")->needs(lengthOption);
  app.add_flag("--backoff", settings.Backoff, "at a dead end, go on from a shorter context")->needs(lengthOption);
  app.add_option("--count", settings.CountText, "write K texts from one analysis (default 1)")
      ->type_name("K")
      ->needs(lengthOption);
  app.add_option("--separator", settings.Separator, "put TEXT between the texts (default an empty line)")
      ->type_name("TEXT")
      ->needs(lengthOption);
  auto* seedOption =
      app.add_option("-s,--seed", settings.SeedText, "seed of the generator (unsigned 64-bit)")->type_name("S");
  app.add_flag("--stats", settings.Stats, "first print the model's statistics as one line of JSON");
  app.add_flag("--copy-report", settings.CopyReport,
               "after each text, print on standard error how much of it stands in the file, as JSON")
      ->needs(lengthOption);
  auto* maxCopyOption = app.add_option("--max-copy", settings.MaxCopyText,
                                       "copy at most K consecutive tokens of the file (K >= depth)")
                           ->type_name("K")
                           ->needs(lengthOption);
  auto* threadsOption =
      app.add_option("--threads", settings.Threads, "threads the analysis may use, 1 to 1024 (default: all)")
          ->type_name("T")
          ->check(CLI::Range(1, 1024).description(""));
  app.add_option("--encoding", settings.Encoding,
                 "auto, utf-8 or cp1250: how the text is read (auto: UTF-8 if all of it is)")
      ->type_name("ENC")
      ->check(CLI::IsMember({"auto", "utf-8", "cp1250"}).description(""));
  auto* encodingOption = app.get_option("--encoding");
  auto* saveOption =
      app.add_option("--save", settings.SavePath, "save the model of the analysis to MODEL")->type_name("MODEL");
  auto* modelOption = app.add_option("--model", settings.ModelPath, "generate from the model saved in MODEL, without FILE")
                          ->type_name("MODEL");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    TStandardOutput out;
    try {
      std::string help = app.help();
      if (help.empty() || help.back() != '\n') help += '\n';
      out.Write(help);
    } catch (const EWriteError& error) {
      return Fail(std::string("Cannot write to standard output: ") + std::strerror(error.Error));
    }
    return 0;
  } catch (const CLI::CallForVersion& version) {
    TStandardOutput out;
    try {
      out.Write(std::string(version.what()) + "\n");
    } catch (const EWriteError& error) {
      return Fail(std::string("Cannot write to standard output: ") + std::strerror(error.Error));
    }
    return 0;
  } catch (const CLI::ParseError& error) {
    return UsageFail(error.what());
  }
  settings.MaxCopyGiven = maxCopyOption->count() > 0;
  settings.DepthGiven = depthOption->count() > 0;
  settings.ModelGiven = modelOption->count() > 0;
  settings.SaveGiven = saveOption->count() > 0;
  settings.EncodingGiven = encodingOption->count() > 0;
  return Run(settings, *lengthOption, *seedOption, *threadsOption);
}
