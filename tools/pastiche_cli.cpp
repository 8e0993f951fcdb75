// pastiche-cli: analyses a file and writes generated texts to standard
// output as they are drawn, for scripting, batch use and measurement.
//
//   pastiche-cli FILE -d D [-n N] [--start TEXT] [--backoff] [--count K]
//                [--separator TEXT] [-s S] [--stats] [--threads T]
//                [--encoding auto|utf-8|cp1250] [--letters polish|all]
//                [--output-encoding raw|utf-8] [--copy-report] [--max-copy K]
//                [--words N] [--max-chars C]
//   pastiche-cli FILE -d D --unit sentence|line|paragraph | --unit-end TEXT
//                [--count K] [--max-tokens N] [--min-chars C] [--max-chars C]
//                [--words N] [...]

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "model/analysis.h"
#include "model/atomic_file.h"
#include "model/copy_index.h"
#include "model/cp1250.h"
#include "model/disk_analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/model_file.h"
#include "model/piece_file.h"
#include "model/text_units.h"
#include "model/unit_generation.h"
#include "model/utf8.h"
#include "tools/option_values.h"
#include "tools/printable.h"

#ifndef PASTICHE_VERSION
#define PASTICHE_VERSION "unknown"
#endif

namespace {

using namespace pastiche;
using cli::EUsageError;
using cli::Printable;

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
        // An output left non-blocking by whoever opened it is waited for
        // until it drains.
        if (errno == EAGAIN) {
          pollfd wait{STDOUT_FILENO, POLLOUT, 0};
          if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
        }
        throw EWriteError{errno};
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// A text of code page 1250 written as UTF-8 (--output-encoding utf-8):
// each byte becomes its character, as the window shows the text.
class TUtf8Output : public TTextSink {
public:
  explicit TUtf8Output(TTextSink& out) : Out(out) {}
  void Write(std::string_view bytes) override {
    Converted.clear();
    TCp1250::Get().AppendUtf8(bytes, Converted);
    Out.Write(Converted);
  }

private:
  TTextSink& Out;
  std::string Converted;
};

// Whether every token of the model is ASCII: such a text is cut the same
// way by either rule, and --stats calls its encoding "ascii".
bool AsciiAlone(const TFrozenModel& model) {
  for (TokenId id = 1; id < model.NextId(); ++id)
    for (const char c : model.Word(id))
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string StatsJson(const TFrozenModel& model, uint64_t seed) {
  std::string json = "{\"tokens\": " + std::to_string(model.Stats().TokenCount) +
                     ", \"distinct\": " + std::to_string(model.NextId() - 1) +
                     ", \"windows\": " + std::to_string(model.Model() ? model.Model()->Total : 0) +
                     ", \"depth\": " + std::to_string(model.Depth()) + ", \"nodes_per_level\": [";
  for (int32_t level = 1; level <= model.Depth(); ++level) {
    if (level > 1) json += ", ";
    json += std::to_string(model.Model() ? model.Stats().NodesPerLevel[level] : 0);
  }
  const char* encoding = AsciiAlone(model) ? "ascii" : EncodingName(model.Encoding());
  return json + "], \"encoding\": \"" + encoding + "\", \"seed\": " + std::to_string(seed) + "}\n";
}

// The copy report as one line of JSON: the longest run of the text that
// stands in the file, and the share of its windows of 20 tokens that do,
// in the shortest form that reads back as the same number.
std::string CopyReportJson(const TCopyReport& report) {
  char share[32];
  const auto [end, error] = std::to_chars(share, share + sizeof share, report.CopiedShare());
  return "{\"longest_copy\": " + std::to_string(report.LongestCopy) +
         ", \"copied_windows_20\": " + std::string(share, end) + "}";
}

// Every message goes out through Say: what it quotes is made printable.
void Say(const std::string& line) { std::fprintf(stderr, "pastiche-cli: %s\n", Printable(line).c_str()); }

int Fail(const std::string& message) {
  Say(AsDisplayed(message));
  return 1;
}

int UsageFail(const std::string& message) {
  Say(message);
  std::fprintf(stderr, "%s\n", UsageHint);
  return 2;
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

// The options as given, each value still text: they are read once the
// command line has parsed, by the rules of option_values.h.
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
  std::string ThreadsText;
  std::string Encoding = "auto";
  std::string Letters = "polish";
  std::string OutputEncoding = "raw";
  std::string SavePath;
  std::string ModelPath;
  // Pieces of a text: one read apart (--piece I/N), or pieces merged.
  std::string PieceText;
  bool PieceGiven = false;
  std::string MemoryText, TempDir;
  bool MemoryGiven = false, TempGiven = false;
  bool Merge = false;
  bool Partial = false;
  bool LengthGiven = false;
  bool SeedGiven = false;
  bool ThreadsGiven = false;
  bool MaxCopyGiven = false;
  bool ModelGiven = false;
  bool SaveGiven = false;
  bool DepthGiven = false;
  bool EncodingGiven = false;
  bool LettersGiven = false;
  bool SeparatorGiven = false;
  // Units and lengths a reader counts.
  std::string Unit;
  std::string UnitEnd;
  bool UnitGiven = false;
  bool UnitEndGiven = false;
  std::string MaxTokensText, MinCharsText, MaxCharsText, WordsText;
  bool MaxTokensGiven = false, MinCharsGiven = false, MaxCharsGiven = false, WordsGiven = false;
  // The options that need a text to write, in the order of the help, and
  // whether each was given.
  std::vector<std::pair<std::string, bool>> NeedText;
  // Whether a text is asked for: by -n, by a length a reader counts, or in
  // units.
  bool Writes() const { return LengthGiven || UnitGiven || UnitEndGiven || WordsGiven || MaxCharsGiven; }
};

// The first option given that needs a text to write when none is asked for,
// as "--start requires --length"; "" when there is none.
std::string MissingText(const TSettings& settings) {
  if (settings.Writes()) return "";
  for (const auto& [name, given] : settings.NeedText)
    if (given) return name + " requires --length";
  return "";
}

// The note for a unit that no try gave within its bounds.
std::string UnitMissNote(const TUnitDraw& draw, const TUnitBounds& bounds, int32_t maxCopy) {
  const std::string tries = "in " + std::to_string(draw.Tries) + " tries";
  switch (draw.LastMiss) {
    case TUnitDraw::TMiss::NoEnd:
      return "did not end within " + std::to_string(bounds.MaxTokens) + " tokens " + tries +
             "; it stops there (--max-tokens)";
    case TUnitDraw::TMiss::CopyLimit:
      return "was left out: " + tries + ", every token that could follow would copy more than " +
             std::to_string(maxCopy) + " tokens of the file (--max-copy)";
    case TUnitDraw::TMiss::TooShort:
      return "was left out: no unit of at least " + std::to_string(bounds.MinChars) + " characters " + tries +
             " (--min-chars)";
    case TUnitDraw::TMiss::TooLong:
      return "was left out: no unit of at most " + std::to_string(bounds.MaxChars) + " characters " + tries +
             " (--max-chars)";
    case TUnitDraw::TMiss::TooManyWords:
      return "was left out: no unit of at most " + std::to_string(bounds.MaxWords) + " words " + tries + " (--words)";
    case TUnitDraw::TMiss::None:
      break;
  }
  return "";
}

// The inputs as a message names them: "notes.txt", "standard input", or
// "the files a.txt, b.txt".
std::string InputsNamed(const std::vector<std::string>& names) {
  const auto named = [](const std::string& name) { return name == "-" ? std::string("standard input") : name; };
  if (names.size() == 1) return named(names.front());
  std::string list = "the files ";
  for (size_t k = 0; k < names.size(); ++k) list += (k > 0 ? ", " : "") + named(names[k]);
  return list;
}

// Why a model has no windows to draw from: its text is shorter than the
// depth. where names the text: the inputs, or the saved model.
std::string TooShort(const std::string& where, bool several, uint64_t tokens, int32_t depth) {
  return where + (several ? " hold " : " holds ") + std::to_string(tokens) + (tokens == 1 ? " token" : " tokens") +
         (several ? " in all" : "") + ", fewer than the depth " + std::to_string(depth);
}

// A start text typed in a UTF-8 terminal, for a model read by the byte
// rules: converted to code page 1250 when it is well-formed UTF-8 with a
// character outside ASCII; any other text is taken as the bytes it is.
// Sets converted when it converts it.
std::string StartInCodePage(const std::string& start, bool& converted) {
  converted = false;
  TUtf8Validator validator;
  if (!validator.Feed(start.data(), start.size()) || !validator.Finish() || !validator.NonAscii()) return start;
  const TCp1250::TConversion conversion = TCp1250::Get().FromUtf8(start);
  if (!conversion.Converted) {
    const std::string character = start.substr(conversion.BadAt, conversion.BadLength);
    const char32_t code = DecodeUtf8(reinterpret_cast<const unsigned char*>(character.data()), character.size());
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
    throw EModelError("The start text's character '" + character + "' (" + number +
                      ") has no form in code page 1250, by whose byte rules the file was read");
  }
  converted = true;
  return conversion.Bytes;
}

// A new name in dir for a model saved only to be generated from.
std::string TemporaryModelName(const std::string& dir) {
  std::string name = dir + "/pastiche-model-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw EModelError("The temporary files in " + dir + ": " + std::strerror(errno));
  ::close(fd);
  return name;
}

int Run(const TSettings& settings) {
  TStandardOutput standardOutput;
  const bool fromModel = settings.ModelGiven;
  const bool merging = settings.Merge;
  const bool readsPiece = settings.PieceGiven;
  uint32_t pieceIndex = 0, pieceCount = 1;
  int32_t depth = 0, length = 0, count = 1, maxCopy = 0, threads = 0;
  uint64_t seed = 0;
  size_t memory = 0;
  std::string tempDir = "/tmp";
  TEncodingChoice encoding = TEncodingChoice::Auto;
  TByteLetters letters = TByteLetters::Polish;
  bool utf8Output = false;
  const bool units = settings.UnitGiven || settings.UnitEndGiven;
  std::string unit;
  TUnitBounds bounds;
  int32_t words = 0, maxChars = 0;
  // The options whose bounds are the depth: before the analysis, or once
  // a saved model tells its depth.
  const auto parseByDepth = [&] {
    const std::string atLeastDepth = " must be at least the depth (" + std::to_string(depth) + ")";
    if (settings.LengthGiven)
      length = static_cast<int32_t>(cli::WholeNumber("--length", settings.LengthText, static_cast<uint64_t>(depth),
                                                     INT32_MAX, "--length" + atLeastDepth));
    if (settings.MaxCopyGiven)
      maxCopy = static_cast<int32_t>(cli::WholeNumber("--max-copy", settings.MaxCopyText, static_cast<uint64_t>(depth),
                                                      INT32_MAX, "--max-copy" + atLeastDepth));
    if (settings.MaxTokensGiven)
      bounds.MaxTokens =
          static_cast<int32_t>(cli::WholeNumber("--max-tokens", settings.MaxTokensText, static_cast<uint64_t>(depth),
                                                INT32_MAX, "--max-tokens" + atLeastDepth));
    else bounds.MaxTokens = std::max(bounds.MaxTokens, depth);
  };
  try {
    if (fromModel) {
      if (!settings.FileNames.empty()) throw EUsageError{"--model: a saved model is generated from without FILE"};
      if (merging) throw EUsageError{"--merge: the pieces to merge are FILE, not a saved model"};
      if (readsPiece) throw EUsageError{"--piece: a piece is read from FILE, not from a saved model"};
      if (settings.SaveGiven) throw EUsageError{"--save: a model is saved from an analysis of FILE"};
      if (settings.EncodingGiven) throw EUsageError{"--encoding: a saved model keeps the way its text was read"};
      if (settings.LettersGiven) throw EUsageError{"--letters: a saved model keeps the way its text was read"};
    } else {
      if (settings.FileNames.empty()) throw EUsageError{"FILE is required"};
      if (!settings.DepthGiven && !merging) throw EUsageError{"--depth is required"};
    }
    if (merging) {
      if (readsPiece) throw EUsageError{"--piece: pieces are read from the text, then merged with --merge"};
      if (settings.EncodingGiven) throw EUsageError{"--encoding: pieces keep the way their text was read"};
      if (settings.LettersGiven) throw EUsageError{"--letters: pieces keep the way their text was read"};
      for (const std::string& name : settings.FileNames)
        if (name == "-") throw EUsageError{"--merge: a piece is a file saved with --piece, not standard input"};
    }
    if (settings.Partial && !merging) throw EUsageError{"--partial: it is a way of --merge"};
    if (readsPiece || settings.Partial) {
      const std::string option = readsPiece ? "--piece" : "--partial";
      if (settings.Writes() || settings.Stats || settings.CopyReport || settings.MaxCopyGiven)
        throw EUsageError{option + ": a piece is not generated from; merge the pieces with --merge first"};
      if (!settings.SaveGiven) throw EUsageError{option + ": the piece is saved with --save PIECE"};
    }
    if (readsPiece) {
      const std::string rule = "--piece must be I/N, piece I of N, with 1 <= I <= N <= 1000000";
      const size_t slash = settings.PieceText.find('/');
      if (slash == std::string::npos) throw EUsageError{rule};
      pieceCount =
          static_cast<uint32_t>(cli::WholeNumber("--piece", settings.PieceText.substr(slash + 1), 1, 1000000, rule));
      const uint64_t index = cli::WholeNumber("--piece", settings.PieceText.substr(0, slash), 1, UINT32_MAX, rule);
      if (index > pieceCount) throw EUsageError{rule};
      pieceIndex = static_cast<uint32_t>(index - 1);
    }
    if (settings.UnitGiven && settings.UnitEndGiven)
      throw EUsageError{"--unit-end: a unit ends by --unit or with TEXT, not both"};
    if (units && settings.LengthGiven)
      throw EUsageError{"--length: a unit is as long as it runs; bound it with --max-tokens, --max-chars or --words"};
    if (!units && settings.LengthGiven && settings.WordsGiven)
      throw EUsageError{"--words: the length is in tokens (-n) or in words (--words), not both"};
    if (!units && settings.MaxTokensGiven) throw EUsageError{"--max-tokens bounds a unit: give --unit or --unit-end"};
    if (!units && settings.MinCharsGiven) throw EUsageError{"--min-chars bounds a unit: give --unit or --unit-end"};
    if (settings.UnitEndGiven && settings.UnitEnd.empty()) throw EUsageError{"--unit-end: the end must not be empty"};
    if (settings.WordsGiven)
      words = static_cast<int32_t>(cli::WholeNumber("--words", settings.WordsText, 1, INT32_MAX));
    if (settings.MaxCharsGiven)
      maxChars = static_cast<int32_t>(cli::WholeNumber("--max-chars", settings.MaxCharsText, 1, INT32_MAX));
    if (settings.MinCharsGiven) {
      bounds.MinChars = static_cast<int64_t>(cli::WholeNumber("--min-chars", settings.MinCharsText, 1, INT32_MAX));
      if (settings.MaxCharsGiven && bounds.MinChars > maxChars) throw EUsageError{"--min-chars: more than --max-chars"};
    }
    bounds.MaxChars = maxChars;
    bounds.MaxWords = words;
    if (settings.DepthGiven) depth = static_cast<int32_t>(cli::WholeNumber("--depth", settings.DepthText, 1, MaxDepth));
    if (!fromModel && !merging) parseByDepth();
    count = static_cast<int32_t>(cli::WholeNumber("--count", settings.CountText, 1, INT32_MAX));
    if (settings.ThreadsGiven)
      threads = static_cast<int32_t>(cli::WholeNumber("--threads", settings.ThreadsText, 1, 1024));
    if (settings.MemoryGiven) {
      if (fromModel) throw EUsageError{"--memory bounds an analysis of FILE; a saved model is mapped"};
      memory = static_cast<size_t>(cli::MemorySize("--memory", settings.MemoryText, uint64_t{1} << 20));
    }
    if (settings.TempGiven && !settings.MemoryGiven)
      throw EUsageError{"--temp: the folder of the temporary files of --memory"};
    if (settings.TempGiven && settings.TempDir.empty()) throw EUsageError{"--temp: the folder must not be empty"};
    if (settings.TempGiven) tempDir = settings.TempDir;
    else if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') tempDir = dir;
    seed = settings.SeedGiven ? cli::WholeNumber("--seed", settings.SeedText, 0, UINT64_MAX) : RandomSeed();
    const std::string encodingName =
        cli::WordValue("--encoding", settings.Encoding, {"auto", "utf-8", "utf8", "cp1250", "windows-1250"});
    encoding = encodingName == "auto"                              ? TEncodingChoice::Auto
               : encodingName == "utf-8" || encodingName == "utf8" ? TEncodingChoice::Utf8
                                                                   : TEncodingChoice::Cp1250;
    letters = cli::WordValue("--letters", settings.Letters, {"polish", "all"}) == "all" ? TByteLetters::All
                                                                                        : TByteLetters::Polish;
    const std::string output = cli::WordValue("--output-encoding", settings.OutputEncoding, {"raw", "utf-8", "utf8"});
    if (settings.UnitGiven) unit = cli::WordValue("--unit", settings.Unit, {"sentence", "line", "paragraph"});
    utf8Output = output != "raw";
    if (!settings.Writes() && !settings.Stats && !settings.SaveGiven)
      throw EUsageError{fromModel ? "nothing to do: give --length N for a text, or --stats for the model's statistics"
                                  : "nothing to do: give --length N for a text, --stats for the model's statistics, "
                                    "or --save MODEL to keep the model"};
  } catch (const EUsageError& error) {
    return UsageFail(error.Message);
  }

  // Whether the start text was converted from UTF-8: a message that quotes
  // its tokens then shows them as they were typed.
  bool startConverted = false;
  try {
    TTextModel model;
    if (settings.ThreadsGiven) model.Settings.Threads = threads;
    // The index of the file's text that the copy report and the copy limit
    // need is built from the file's tokens, which the model then keeps; a
    // saved model keeps them always.
    const bool indexed = settings.CopyReport || settings.MaxCopyGiven;
    // Where units begin is found in the file's tokens too.
    model.Settings.KeepTokens = indexed || settings.SaveGiven || units;
    TRandom random(seed);
    std::shared_ptr<const TFrozenModel> loaded;
    // Whether an analysis on disk saved the model already.
    bool savedOnDisk = false;
    if (settings.MemoryGiven) model.Settings.MemoryBudget = memory;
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
        if (units && loaded->Model() != nullptr && loaded->TokenSequence().empty())
          throw EUsageError{std::string(settings.UnitGiven ? "--unit" : "--unit-end") +
                            ": the model holds no token sequence of its text"};
      } catch (const EUsageError& error) {
        return UsageFail(error.Message);
      }
    } else if (merging) {
      // The pieces' headers first: what they are decides the depth, and
      // whether they make one text, before any is read whole.
      std::vector<TPieceInfo> pieces;
      for (const std::string& name : settings.FileNames) {
        try {
          pieces.push_back(ReadPieceInfo(name));
        } catch (const EModelError& error) {
          return Fail(name + ": " + error.what());
        }
      }
      CheckPieces(pieces, !settings.Partial);
      try {
        if (settings.DepthGiven && depth != pieces.front().Depth)
          throw EUsageError{"--depth: the pieces' depth is " + std::to_string(pieces.front().Depth)};
        depth = pieces.front().Depth;
        parseByDepth();
      } catch (const EUsageError& error) {
        return UsageFail(error.Message);
      }
      const auto load = [&](size_t k) {
        try {
          return LoadPiece(settings.FileNames[k]);
        } catch (const EPieceError&) {
          throw;
        } catch (const EModelError& error) {
          throw EPieceError(error.what(), k);
        }
      };
      if (settings.Partial) {
        std::vector<TTextPiece> pieceFiles;
        for (size_t k = 0; k < pieces.size(); ++k) pieceFiles.push_back(load(k));
        const TTextPiece joined = JoinPieces(pieceFiles);
        pieceFiles.clear();
        try {
          SavePiece(joined, settings.SavePath);
        } catch (const EModelError& error) {
          return Fail(settings.SavePath + ": " + error.what());
        }
        return 0;
      }
      TProgressBar bar("Merging");
      TAnalysisProgress progress;
      progress.Percent = bar.Sink();
      AnalyzePieces(model, pieces, load, progress);
    } else if (readsPiece) {
      std::vector<TInput> inputs;
      for (const std::string& name : settings.FileNames)
        inputs.push_back(name == "-" ? TInput{"", true} : TInput{name, false});
      TTextPiece piece;
      {
        TProgressBar bar("Reading");
        TAnalysisProgress progress;
        progress.Percent = bar.Sink();
        piece = ReadTextPiece(model.Settings, inputs, depth, pieceIndex, pieceCount, progress, encoding, letters);
      }
      try {
        SavePiece(piece, settings.SavePath);
      } catch (const EModelError& error) {
        return Fail(settings.SavePath + ": " + error.what());
      }
      return 0;
    } else {
      std::vector<TInput> inputs;
      bool streams = false;
      for (const std::string& name : settings.FileNames) {
        inputs.push_back(name == "-" ? TInput{"", true} : TInput{name, false});
        streams = streams || name == "-";
      }
      // A text that auto reads by the byte rules for a byte that is not
      // UTF-8 gets a note, once the bar is gone, whether or not the
      // analysis then succeeds.
      std::string note;
      const auto sayNote = [&] {
        if (!note.empty()) Say(note);
      };
      TAnalysisProgress progress;
      progress.NotUtf8 = [&](size_t input, const std::string& fault) {
        const std::string& name = settings.FileNames[input];
        note = "note: " + (name == "-" ? std::string("standard input") : name) + " is not valid UTF-8 (" + fault +
               "); " + (settings.FileNames.size() > 1 ? "the files are" : "it is") +
               " read by the byte rules of code page 1250";
      };
      // Under --memory, a model that would not fit is counted on disk,
      // straight into its file, which generation then maps.
      const bool diskPossible = settings.MemoryGiven && !streams;
      bool disk = diskPossible && InMemoryAnalysisBytes(InputBytes(inputs), depth) > memory;
      const auto inMemory = [&] {
        TProgressBar bar("Analyzing");
        progress.Percent = bar.Sink();
        progress.Bytes = [&bar](uint64_t bytes) { bar.ShowBytes(bytes); };
        AnalyzeFiles(model, inputs, depth, progress, encoding, letters);
      };
      // The model counted on disk, mapped; false, with nothing written, for
      // a text shorter than the depth.
      const auto onDisk = [&] {
        const std::string target = settings.SaveGiven ? settings.SavePath : TemporaryModelName(tempDir);
        // A model saved only to be generated from goes once it is mapped,
        // or when the analysis fails.
        struct TRemoval {
          const std::string& Name;
          bool Active;
          ~TRemoval() {
            if (Active) ::unlink(Name.c_str());
          }
        } const removal{target, !settings.SaveGiven};
        {
          TProgressBar bar("Analyzing");
          progress.Percent = bar.Sink();
          progress.Bytes = {};
          try {
            if (!AnalyzeOnDisk(model.Settings, inputs, depth, target, TDiskPlan{memory, tempDir}, progress, encoding,
                               letters))
              return false;
          } catch (const EModelFileError& error) {
            // The model's file could not be written.
            throw EModelError(target + ": " + error.what());
          }
        }
        try {
          loaded = LoadModel(target);
        } catch (const EModelError& error) {
          throw EModelError(target + ": " + error.what());
        }
        savedOnDisk = settings.SaveGiven;
        return true;
      };
      try {
        if (!disk) {
          try {
            inMemory();
          } catch (const EOutOfMemory&) {
            if (!diskPossible) throw;
            disk = true;
          }
        }
        if (disk && !onDisk()) inMemory();
      } catch (...) {
        sayNote();
        throw;
      }
      sayNote();
    }
    const TFrozenModel& frozen = loaded ? *loaded : model.Frozen();
    if (settings.SaveGiven && !savedOnDisk) {
      try {
        SaveModel(frozen, settings.SavePath);
      } catch (const EModelError& error) {
        return Fail(settings.SavePath + ": " + error.what());
      }
    }
    if (settings.Stats) standardOutput.Write(StatsJson(frozen, seed));
    if (!settings.Writes()) return 0;
    if (frozen.Model() == nullptr) {
      if (fromModel) return Fail(TooShort(settings.ModelPath + "'s text", false, frozen.Stats().TokenCount, depth));
      return Fail(
          TooShort(InputsNamed(settings.FileNames), settings.FileNames.size() > 1, frozen.Stats().TokenCount, depth));
    }
    TGenerationOptions options;
    std::string start = settings.Start;
    if (ByteRules(frozen.Encoding())) start = StartInCodePage(settings.Start, startConverted);
    options.Start = start;
    options.Backoff = settings.Backoff;
    TCopyIndex index;
    if (indexed) {
      const size_t used = frozen.Bytes();
      const size_t budget = model.Settings.MemoryBudget;
      index = TCopyIndex(frozen.TokenSequence(), frozen.NextId() - 1, budget > used ? budget - used : 0);
      options.CopyIndex = &index;
      options.MaxCopy = static_cast<uint32_t>(maxCopy);
    }
    // The texts go out as they are drawn, converted from the code page
    // where asked; the separators are the user's and go out as given.
    TUtf8Output converted(standardOutput);
    const bool converting = utf8Output && ByteRules(frozen.Encoding());
    TTextSink& text = converting ? static_cast<TTextSink&>(converted) : standardOutput;
    const auto reportCopy = [&](const TCopyReport& report) {
      // The report is output that was asked for: a failed write fails the
      // run, though there is nowhere left to say why.
      return !settings.CopyReport || std::fprintf(stderr, "%s\n", CopyReportJson(report).c_str()) >= 0;
    };
    if (units) {
      const TUnitKind kind = settings.UnitEndGiven ? TUnitKind::Custom
                             : unit == "line"      ? TUnitKind::Line
                             : unit == "paragraph" ? TUnitKind::Paragraph
                                                   : TUnitKind::Sentence;
      // The end text is matched with the file's tokens: typed as UTF-8 for
      // a file read by the byte rules, it is converted as a start text is.
      std::string end = settings.UnitEnd;
      if (ByteRules(frozen.Encoding())) {
        try {
          bool endConverted = false;
          end = StartInCodePage(settings.UnitEnd, endConverted);
        } catch (const EModelError& error) {
          const std::string message = error.what();
          const std::string prefix = "The start text's";
          return Fail("The end of a unit's" + message.substr(message.starts_with(prefix) ? prefix.size() : 0));
        }
      }
      const TUnitRules rules(frozen, kind, end);
      const TUnitStartTable starts(rules, frozen.TokenSequence(), frozen.Depth());
      if (kind == TUnitKind::Custom && (rules.EndUnknown() || starts.Ends() == 0))
        return Fail("The text never holds the end of a unit '" + settings.UnitEnd + "'");
      // Each unit is followed by the separator: by default what ends a unit
      // of its kind, which the unit's text leaves out (the end text as the
      // user gave it).
      const std::string separator = settings.SeparatorGiven        ? settings.Separator
                                    : kind == TUnitKind::Custom    ? settings.UnitEnd
                                    : kind == TUnitKind::Paragraph ? std::string("\n\n")
                                                                   : std::string("\n");
      const TUnitGenerator generator(frozen, rules, starts, bounds);
      TProgressBar bar("Creating");
      // Units are short: they go out in blocks (unless they are converted),
      // and before anything that standard error says about them.
      std::string block;
      const auto flush = [&] {
        if (block.empty()) return;
        standardOutput.Write(block);
        block.clear();
      };
      try {
        for (int32_t k = 1; k <= count; ++k) {
          const TUnitDraw draw = generator.Draw(random, options);
          const bool written = draw.Fits || draw.LastMiss == TUnitDraw::TMiss::NoEnd;
          if (written && converting) {
            text.Write(draw.Text);
            standardOutput.Write(separator);
          } else if (written) {
            block += draw.Text;
            block += separator;
            if (block.size() >= TextBlockBytes) flush();
          }
          if (!draw.Fits) {
            flush();
            const std::string which = count > 1 ? "text " + std::to_string(k) : std::string("the text");
            Say("note: " + which + " " + UnitMissNote(draw, bounds, maxCopy));
          }
          if (written && settings.CopyReport) {
            flush();
            if (!reportCopy(draw.Report)) return 1;
          }
          bar(PercentOf(static_cast<uint64_t>(k), static_cast<uint64_t>(count)));
        }
      } catch (const EWriteError&) {
        throw;
      } catch (...) {
        flush();
        throw;
      }
      flush();
      return 0;
    }
    // A length a reader counts: a number of words, a most of characters.
    std::unique_ptr<TUnitRules> lengthRules;
    std::unique_ptr<TLengthGate> lengthGate;
    if (words > 0 || maxChars > 0) {
      lengthRules = std::make_unique<TUnitRules>(frozen, TUnitKind::Sentence);
      if (!settings.LengthGiven) length = INT32_MAX;
      if (words > 0 && !options.Start.empty()) {
        const int64_t startWords = WordsIn(options.Start, frozen.Encoding());
        if (startWords > words)
          return Fail("The start text holds " + std::to_string(startWords) + " words, more than the " +
                      std::to_string(words) + " of --words");
      }
    }
    for (int32_t k = 1; k <= count; ++k) {
      if (k > 1) standardOutput.Write(settings.Separator);
      TGenerated generated;
      TCopyReport report;
      options.CopyReport = &report;
      {
        TProgressBar bar("Creating");
        if (lengthRules) {
          lengthGate =
              std::make_unique<TLengthGate>(*lengthRules, words, maxChars, words > 0 ? bar.Sink() : ProgressSink());
          options.Gate = lengthGate.get();
        }
        generated = GenerateText(frozen, random, length,
                                 lengthRules && !settings.LengthGiven ? ProgressSink() : bar.Sink(), text, options);
      }
      if (generated.Tokens < length && !generated.Ended) {
        const std::string which = count > 1 ? "text " + std::to_string(k) : std::string("the text");
        const std::string why =
            generated.StoppedByCopyLimit
                ? "every token that could follow, after any shorter context too, would copy more than " +
                      std::to_string(maxCopy) + " tokens of the file (--max-copy)"
            : generated.StoppedByWordJoin
                ? "its last token is a word that no shorter context goes on from, and every token that could "
                  "follow it is a word, which would join it"
                : "its last tokens end the file and start no window (--backoff goes on from shorter contexts)";
        // The length that was asked for, in its own unit.
        const std::string stopped =
            settings.LengthGiven ? std::to_string(generated.Tokens) + " of " + std::to_string(length) + " tokens"
            : words > 0
                ? std::to_string(lengthGate->WordsWritten()) + " of " + std::to_string(words) + " words"
                : std::to_string(lengthGate->CharsWritten()) + " of " + std::to_string(maxChars) + " characters";
        Say("note: " + which + " stopped after " + stopped + ": " + why);
      }
      if (!reportCopy(report)) return 1;
    }
  } catch (const EFileError& error) {
    const std::string& name = settings.FileNames[error.Index];
    const std::string shown = name == "-" ? std::string("standard input") : name;
    switch (error.Kind) {
      case TFileKind::Directory:
        return Fail(shown + " is a directory");
      case TFileKind::CharacterDevice:
        return Fail(shown + " is a character device, which is not read: give a pipe as - or a path");
      case TFileKind::BlockDevice:
        return Fail(shown + " is a block device, which is not read: give a pipe as - or a path");
      case TFileKind::Socket:
        return Fail(shown + " is a socket, which is not read: give a pipe as - or a path");
      case TFileKind::Other:
        break;
    }
    if (name == "-" && error.Error == EBADF) return Fail("standard input is closed");
    return Fail(shown + ": " + error.what());
  } catch (const EPieceError& error) {
    return Fail((error.Index < settings.FileNames.size() ? settings.FileNames[error.Index] : std::string("--merge")) +
                ": " + error.what());
  } catch (const EStartTextError& error) {
    // The tokens it quotes are those of the converted start text: shown as
    // typed, in UTF-8, since the rest of the message is ASCII.
    std::string message = error.what();
    if (startConverted) {
      std::string shown;
      TCp1250::Get().AppendUtf8(message, shown);
      message = shown;
    }
    return Fail(message + (settings.Backoff ? "" : " (--backoff goes on from shorter contexts)"));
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
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", std::string("pastiche-cli ") + PASTICHE_VERSION);
  app.footer(std::string(cli::WholeNumberRule) +
             " Word values (auto, utf-8, all...) may be given in any case. Each option may be given once.\n"
             "A --start typed as UTF-8 is converted to code page 1250 for a file read by the byte rules.\n"
             "\n"
             "Example:\n"
             "  pastiche-cli notes.txt -d 3 -n 200 --start 'The cat' --backoff\n"
             "    writes 200 tokens that begin with 'The cat' and imitate runs of 3 tokens of notes.txt.");
  TSettings settings;
  // Every option takes its last value, so that CLI11 does not refuse a
  // repeat in its own words: a repeat is refused below, naming the option.
  const auto once = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("FILE", settings.FileNames, "the text files to analyse, read as one text; - is standard input");
  auto* depthOption =
      app.add_option("-d,--depth", settings.DepthText, "tokens per counted run (window), 1 to 100; required with FILE")
          ->type_name("D")
          ->multi_option_policy(once);
  auto* lengthOption =
      app.add_option("-n,--length", settings.LengthText, "write a text of N tokens, from the depth up to 2147483647")
          ->type_name("N")
          ->multi_option_policy(once);
  auto* wordsOption = app.add_option("--words", settings.WordsText,
                                     "write a text of N words instead of -n tokens; with a unit, its most words")
                          ->type_name("N")
                          ->multi_option_policy(once);
  auto* maxCharsOption =
      app.add_option("--max-chars", settings.MaxCharsText, "a text or a unit of at most C characters")
          ->type_name("C")
          ->multi_option_policy(once);
  auto* unitOption = app.add_option("--unit", settings.Unit, "write whole units: sentence, line or paragraph")
                         ->type_name("UNIT")
                         ->multi_option_policy(once);
  auto* unitEndOption = app.add_option("--unit-end", settings.UnitEnd, "write whole units that end with TEXT")
                            ->type_name("TEXT")
                            ->multi_option_policy(once);
  auto* minCharsOption = app.add_option("--min-chars", settings.MinCharsText, "a unit of at least C characters")
                             ->type_name("C")
                             ->multi_option_policy(once);
  auto* maxTokensOption = app.add_option("--max-tokens", settings.MaxTokensText,
                                         "a unit that has not ended after N tokens is drawn again (default 1000)")
                              ->type_name("N")
                              ->multi_option_policy(once);
  // The options that need a text are checked once the line has parsed
  // (a text may be asked for in several ways), in this order.
  auto* startOption = app.add_option("--start", settings.Start, "begin the text with TEXT's tokens")
                          ->type_name("TEXT")
                          ->multi_option_policy(once);
  auto* backoffOption = app.add_flag("--backoff", settings.Backoff, "at a dead end, go on from a shorter context");
  auto* countOption = app.add_option("--count", settings.CountText, "write K texts from one analysis (default 1)")
                          ->type_name("K")
                          ->multi_option_policy(once);
  auto* separatorOption = app.add_option("--separator", settings.Separator,
                                         "put TEXT between the texts (default an empty line), or after each unit")
                              ->type_name("TEXT")
                              ->multi_option_policy(once);
  auto* seedOption = app.add_option("-s,--seed", settings.SeedText, "seed of the generator, 0 to 2^64 - 1")
                         ->type_name("S")
                         ->multi_option_policy(once);
  app.add_flag("--stats", settings.Stats, "first print the model's statistics as one line of JSON");
  auto* copyReportOption =
      app.add_flag("--copy-report", settings.CopyReport,
                   "after each text, print on standard error how much of it stands in the file, as JSON");
  auto* maxCopyOption =
      app.add_option("--max-copy", settings.MaxCopyText, "copy at most K consecutive tokens of the file (K >= depth)")
          ->type_name("K")
          ->multi_option_policy(once);
  auto* threadsOption =
      app.add_option("--threads", settings.ThreadsText, "threads the analysis may use, 1 to 1024 (default: all)")
          ->type_name("T")
          ->multi_option_policy(once);
  auto* encodingOption = app.add_option("--encoding", settings.Encoding,
                                        "auto, utf-8 or cp1250: how the text is read (auto: UTF-8 if all of it is)")
                             ->type_name("ENC")
                             ->multi_option_policy(once);
  auto* lettersOption =
      app.add_option("--letters", settings.Letters,
                     "polish or all: the word letters of code page 1250 by the byte rules (default polish)")
          ->type_name("SET")
          ->multi_option_policy(once);
  auto* outputEncodingOption =
      app.add_option("--output-encoding", settings.OutputEncoding,
                     "raw or utf-8: write a text read by the byte rules as it stands or as UTF-8 (default raw)")
          ->type_name("ENC")
          ->multi_option_policy(once);
  auto* saveOption = app.add_option("--save", settings.SavePath, "save the model of the analysis to MODEL")
                         ->type_name("MODEL")
                         ->multi_option_policy(once);
  app.add_option("--piece", settings.PieceText,
                 "read piece I of N of the text alone and save it with --save, to merge later (--merge)")
      ->type_name("I/N")
      ->multi_option_policy(once);
  app.add_flag("--merge", settings.Merge, "FILE... are pieces saved with --piece, in text order: merge them");
  app.add_flag("--partial", settings.Partial, "with --merge, save pieces that are not the whole text as one piece");
  auto* memoryOption =
      app.add_option("--memory", settings.MemoryText,
                     "hold at most SIZE (K, M, G), counting on disk a model that does not fit (default: half the "
                     "memory, within the process's limits)")
          ->type_name("SIZE")
          ->multi_option_policy(once);
  auto* tempOption = app.add_option("--temp", settings.TempDir,
                                    "with --memory, the folder of the temporary files (default: $TMPDIR, or /tmp)")
                         ->type_name("DIR")
                         ->multi_option_policy(once);
  auto* modelOption =
      app.add_option("--model", settings.ModelPath, "generate from the model saved in MODEL, without FILE")
          ->type_name("MODEL")
          ->multi_option_policy(once);
  // Which options were given, once the line has parsed.
  const auto noteGiven = [&] {
    settings.LengthGiven = lengthOption->count() > 0;
    settings.SeparatorGiven = separatorOption->count() > 0;
    settings.UnitGiven = unitOption->count() > 0;
    settings.UnitEndGiven = unitEndOption->count() > 0;
    settings.WordsGiven = wordsOption->count() > 0;
    settings.MaxCharsGiven = maxCharsOption->count() > 0;
    settings.MinCharsGiven = minCharsOption->count() > 0;
    settings.MaxTokensGiven = maxTokensOption->count() > 0;
    settings.NeedText.clear();
    for (const CLI::Option* option : {startOption, backoffOption, countOption, separatorOption, copyReportOption,
                                      maxCopyOption, outputEncodingOption})
      settings.NeedText.emplace_back(option->get_name(), option->count() > 0);
  };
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
    // An option that needs a text is reported before arguments that were
    // not expected, as the parser itself did.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      noteGiven();
      if (const std::string missing = MissingText(settings); !missing.empty()) return UsageFail(missing);
    }
    return UsageFail(error.what());
  }
  noteGiven();
  if (const std::string missing = MissingText(settings); !missing.empty()) return UsageFail(missing);
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional() || option->count() < 2) continue;
    const std::string& name = option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames().front();
    return UsageFail(
        name + (option->count() == 2 ? " is given twice" : " is given " + std::to_string(option->count()) + " times"));
  }
  settings.SeedGiven = seedOption->count() > 0;
  settings.ThreadsGiven = threadsOption->count() > 0;
  settings.MaxCopyGiven = maxCopyOption->count() > 0;
  settings.DepthGiven = depthOption->count() > 0;
  settings.ModelGiven = modelOption->count() > 0;
  settings.SaveGiven = saveOption->count() > 0;
  settings.MemoryGiven = memoryOption->count() > 0;
  settings.TempGiven = tempOption->count() > 0;
  settings.PieceGiven = !settings.PieceText.empty() || app.get_option("--piece")->count() > 0;
  settings.EncodingGiven = encodingOption->count() > 0;
  settings.LettersGiven = lettersOption->count() > 0;
  return Run(settings);
}
