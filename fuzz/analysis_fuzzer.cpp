// Fuzz target for analysis and generation.
//
// Input layout:
//   depth text   the bytes before the first '\n' among the first 33 bytes (so
//                at most 32 bytes); without such a '\n', the first
//                min(size, 32) bytes, and no '\n' is skipped
//   8 bytes      seed (4, little endian), length (2), budget (1), flags (1);
//                missing bytes read as 0
//   the rest     the contents of the file that is analysed: at a valid
//                depth, only as many of its tokens as keep their count times
//                the depth within MaxPlainNodes (the plain model's trie is
//                that large at most)
// length: a value of 0xFF00 or more gives -(value & 0xFF), anything else
// value % 2001. budget: below 0xF0 a generous 64 MiB, else 1 KiB << (b & 15).
// flags bit 0: analyse the same file at depth 1 + ((flags >> 1) & 3), in the
// other layout, on the same model first, so that the real analysis starts
// from a used one. flags bit 3: build the edge layout at every depth (else
// from the model's own EdgeLayoutFrom on). flags bits 4 and 5, a value v:
// the analysis runs on 1 + v threads (1 to 4); bits 6 and 7, a value w:
// with w > 0 an input of any size is read in pieces of 3, 16 or 256 bytes
// (for w = 1, 2, 3) where the analysis reads in pieces (3 or 4 threads, in
// the edge layout or at depth 1), else only inputs of the default size; and
// with w > 0 the node layout from depth 2 counts its levels in parts on 2
// threads or more, whatever the number of windows.
// The model's threads are kept between inputs, so that one on 4 threads
// takes about a tenth longer than one on one. The node layout's counting
// stages run on threads of their own; the edge layout's crew, below the
// size where threads pay, takes its members' turns on one thread, so that
// the sharing of the work among them is tried but not the threads.
//
// After the analysis the model is compared with the plain model of the
// contents (tests/plain_model.h), which has a tokenizer and a trie of its
// own, reading the contents as UTF-8 text where the analysis does. Then,
// where CheckLength allows, a text is generated and compared with
// the plain model's walk for the same seed, and cut into tokens again.
//
// The file is written once per input, and an input makes a model of its own
// size: the thread count comes from the input, and the tables start small.
// This file is built without coverage instrumentation, so that only the
// model's own branches guide the search, and the checks run at full speed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/int_conversion.h"
#include "model/text_model.h"
#include "tests/plain_model.h"

namespace {

using fuzzcheck::Fail;
using fuzzcheck::Require;
using pastiche::TTextModel;
using pastiche::plain::TPlainModel;

constexpr size_t MaxDepthText = 32;
constexpr int32_t MaxLength = 2000;
constexpr size_t GenerousBudget = size_t{64} << 20;
// The plain model takes a node per token per level, so that deep models of a
// few KB would take most of the time; they are cut to this size.
constexpr size_t MaxPlainNodes = 3000;

// ---------------------------------------------------------------------------
// The scratch file, one per process, rewritten for every input.

std::string ScratchName;
int ScratchFd = -1;
size_t ScratchSize = 0;

void RemoveScratch() {
  if (!ScratchName.empty()) ::unlink(ScratchName.c_str());
}

// In TMPDIR when it is set, else in memory (/dev/shm) where there is such a
// directory, else in /tmp: on a disk's file system the truncation and the
// write of every input took up to a tenth of a small input's time, and now
// and then waited for the disk.
std::string ScratchDirectory() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

void CreateScratch() {
  std::string pattern = ScratchDirectory();
  pattern += "/pastiche-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ScratchFd = ::mkstemp(name.data());
  if (ScratchFd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ScratchName = name.data();
  std::atexit(RemoveScratch);
}

// The bytes are written over the old ones, and the file is cut only where
// the old ones were more: a truncation is a call as dear as the write.
void WriteScratch(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(ScratchFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  if (ScratchSize > bytes.size() && ::ftruncate(ScratchFd, static_cast<off_t>(bytes.size())) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  ScratchSize = bytes.size();
}

// ---------------------------------------------------------------------------
// The input, cut into its parts.

struct TCase {
  std::string_view DepthText;
  uint64_t Seed = 0;
  int32_t Length = 0;
  size_t Budget = GenerousBudget;
  bool Prepare = false;
  int32_t PrepareDepth = 1;
  bool EdgesAtEveryDepth = false;  // else the model's own choice of layout
  int32_t Threads = 1;
  size_t PieceBytes = 0;  // 0: the model's own choice of pieces
  std::string_view Contents;
};

TCase Parse(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  TCase c;
  size_t at = 0;
  const size_t newline = all.substr(0, MaxDepthText + 1).find('\n');
  if (newline != std::string_view::npos) {
    c.DepthText = all.substr(0, newline);
    at = newline + 1;
  } else {
    c.DepthText = all.substr(0, MaxDepthText);
    at = c.DepthText.size();
  }
  uint8_t header[8] = {};
  const size_t headerBytes = std::min(sizeof header, size - at);
  std::memcpy(header, data + at, headerBytes);
  at += headerBytes;

  c.Seed = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
           static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
  const unsigned length = header[4] | static_cast<unsigned>(header[5]) << 8;
  c.Length = length >= 0xFF00 ? -static_cast<int32_t>(length & 0xFF) : static_cast<int32_t>(length % (MaxLength + 1));
  c.Budget = header[6] < 0xF0 ? GenerousBudget : size_t{1024} << (header[6] & 15);
  c.Prepare = (header[7] & 1) != 0;
  c.PrepareDepth = 1 + ((header[7] >> 1) & 3);
  c.EdgesAtEveryDepth = (header[7] & 8) != 0;
  c.Threads = 1 + ((header[7] >> 4) & 3);
  constexpr size_t PieceSizes[] = {0, 3, 16, 256};
  c.PieceBytes = PieceSizes[(header[7] >> 6) & 3];
  c.Contents = all.substr(at);
  if (const std::optional<int32_t> depth = fuzzcheck::ExpectedInteger(c.DepthText); depth && *depth >= 1) {
    const size_t tokens = MaxPlainNodes / static_cast<size_t>(*depth);
    const std::vector<std::string_view> cut = pastiche::plain::TokenizeAsRead(c.Contents);
    if (cut.size() > tokens)
      c.Contents = c.Contents.substr(0, static_cast<size_t>(cut[tokens].data() - c.Contents.data()));
  }
  return c;
}

// ---------------------------------------------------------------------------
// The analysis against the plain model.

bool IsPrefix(const std::vector<int>& part, const std::vector<int>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Analyses the scratch file, which holds contents, at depthText on model and
// checks everything the analysis must leave but the model itself. Returns
// the depth when the model holds a finished analysis.
std::optional<int32_t> AnalyzeAndCheck(TTextModel& model, std::string_view depthText, std::string_view contents) {
  const int32_t previousDepth = model.Depth();
  std::vector<int> progress;
  std::optional<std::string> failure;
  bool outOfMemory = false;
  try {
    pastiche::AnalyzeFile(model, ScratchName, depthText, [&](int percent) { progress.push_back(percent); });
  } catch (const pastiche::EOutOfMemory& error) {
    outOfMemory = true;
    failure = error.what();
  } catch (const pastiche::EModelError& error) {
    failure = error.what();
  } catch (...) {
    Fail("AnalyzeFile threw something other than EModelError");
  }

  const std::optional<int32_t> depth = fuzzcheck::ExpectedInteger(depthText);
  if (!depth || *depth < 1 || *depth > pastiche::MaxDepth) {
    const std::string expected =
        depth ? std::string("Depth must be from 1 to 100") : fuzzcheck::InvalidIntegerMessage(depthText);
    Require(failure.has_value(), "AnalyzeFile accepted a bad depth text");
    Require(!outOfMemory && std::strcmp(failure->c_str(), expected.c_str()) == 0,
            "AnalyzeFile refused a bad depth with the wrong message");
    Require(model.Model() == nullptr, "a refused depth left a model");
    Require(model.Depth() == previousDepth, "a refused depth changed Depth");
    Require(model.Frozen().NextId() == 1, "a refused depth did not reset NextId");
    Require(progress.empty(), "a refused depth reported progress");
    return std::nullopt;
  }

  Require(model.Depth() == *depth, "Depth is not the depth text's value");
  // The reading takes 80 of the gauge in the node layout, 25 in the edge
  // layout, where the sort and the building take the rest.
  const int readingShare = *depth >= model.Settings.EdgeLayoutFrom ? 25 : 80;
  const std::vector<int> expectedProgress = pastiche::plain::ReadingReports(contents.size(), readingShare);
  if (failure) {
    Require(outOfMemory, "AnalyzeFile of a readable file failed with a message other than out of memory");
    Require(model.Model() == nullptr, "an analysis out of memory left a model");
    // The reading's reports, or all of them and then some of the freeze's,
    // rising; never a full gauge, which means a model.
    Require(IsPrefix(progress, expectedProgress) ||
                (IsPrefix(expectedProgress, progress) && std::is_sorted(progress.begin(), progress.end()) &&
                 std::adjacent_find(progress.begin(), progress.end()) == progress.end() && progress.back() < 100),
            "an analysis out of memory reported wrong progress");
    Require(model.MemoryUsed() <= model.Settings.MemoryBudget, "an analysis out of memory holds more than its budget");
    // An input within the fuzzer's length limit needs far less than the
    // generous budget; running out there means the accounting is wrong.
    Require(model.Settings.MemoryBudget < GenerousBudget || contents.size() * static_cast<size_t>(*depth) > 400000,
            "a small input ran out of the generous memory budget");
    return std::nullopt;
  }
  // The reading's reports, then the freeze's, rising, and 100 last once
  // the model is ready (an empty file leaves the gauge at 0).
  Require(IsPrefix(expectedProgress, progress), "the analysis reported wrong progress while reading");
  Require(std::is_sorted(progress.begin(), progress.end()) &&
              std::adjacent_find(progress.begin(), progress.end()) == progress.end(),
          "the analysis reported progress that does not rise");
  Require(progress.back() == (contents.empty() ? 0 : 100), "the analysis did not end its progress at 100");
  Require(model.MemoryUsed() <= model.Settings.MemoryBudget, "a finished analysis holds more than its budget");
  return depth;
}

// Compares the finished model of contents at depth, its window too, with the
// plain model, and returns that.
TPlainModel CompareWithPlain(const TTextModel& model, std::string_view contents, int32_t depth) {
  TPlainModel plain(contents, depth);
  // The window holds the last Depth - 1 Ids (or all of them, when fewer).
  const size_t kept = std::min(plain.Ids.size(), static_cast<size_t>(depth) - 1);
  Require(model.WindowFill() == static_cast<int32_t>(kept) + 1, "WindowFill is wrong after the analysis");
  for (size_t k = 1; k <= kept; ++k)
    Require(model.Window()[k] == plain.Ids[plain.Ids.size() - kept + k - 1], "the window does not hold the last Ids");

  const std::string difference = pastiche::plain::FirstDifference(model.Frozen(), plain);
  if (!difference.empty()) Fail(("the model differs from the plain model: " + difference).c_str());
  return plain;
}

// ---------------------------------------------------------------------------
// Generation.

void GenerateAndCheck(TTextModel& model, const TPlainModel& plain, uint64_t seed, int32_t length) {
  const std::optional<std::string> refusal = pastiche::CheckLength(model.Frozen(), length);
  if (model.Model() == nullptr) {
    Require(refusal.has_value(), "CheckLength allows generating without a model");
    bool threw = false;
    try {
      pastiche::TRandom random(seed);
      pastiche::GenerateText(model.Frozen(), random, std::max(length, 1), nullptr);
    } catch (const pastiche::EModelError&) {
      threw = true;
    }
    Require(threw, "GenerateText without a model did not fail");
    return;
  }
  if (length < model.Depth()) {
    Require(refusal == std::optional<std::string>("Length of text must be longer than a depth."),
            "CheckLength does not refuse a length below Depth with its message");
    return;
  }
  Require(!refusal.has_value(), "CheckLength refuses a length of at least Depth");

  pastiche::TRandom random(seed);
  std::vector<int> progress;
  std::string text;
  std::optional<std::string> failure;
  try {
    text = pastiche::GenerateText(model.Frozen(), random, length, [&](int percent) { progress.push_back(percent); });
  } catch (const pastiche::EModelError& error) {
    failure = error.what();
  } catch (...) {
    Fail("GenerateText threw something other than EModelError");
  }

  const TPlainModel::TText expected = plain.Generate(length, seed);
  if (expected.OverCapacity) {
    Require(failure == std::optional<std::string>("Text exceeds memo capacity"),
            "GenerateText did not fail on passing the memo capacity");
  } else {
    Require(!failure.has_value(), "GenerateText failed on a usable model");
    Require(text == expected.Text, "GenerateText differs from the plain model's walk");
    Require(
        expected.Ids.size() >= static_cast<size_t>(plain.Depth) && expected.Ids.size() <= static_cast<size_t>(length),
        "the generated text does not hold between Depth and length tokens");
    // Cut again, the text gives back the tokens drawn when no two words
    // were drawn side by side: with Depth >= 2 every pair drawn stands in a
    // window of the input, where words never touch.
    // Whole tokens of UTF-8 text make UTF-8 text.
    if (plain.Utf8) Require(pastiche::plain::IsWellFormedUtf8(text), "a text generated from UTF-8 text is not UTF-8");
    if (plain.Depth >= 2) {
      const std::vector<std::string_view> tokens =
          plain.Utf8 ? pastiche::plain::TokenizeUtf8(text) : pastiche::plain::Tokenize(text);
      Require(tokens.size() == expected.Ids.size(), "the generated text cuts into other tokens than were drawn");
      for (size_t k = 0; k < tokens.size(); ++k)
        Require(tokens[k] == plain.Words[static_cast<size_t>(expected.Ids[k]) - 1],
                "the generated text cuts into other tokens than were drawn");
    }
  }
  Require(progress == expected.Reports, "GenerateText reported wrong progress");

  // Generation reads the model and must leave it as it was (its upper
  // levels are checked again; a change lower down would have to come from
  // a write that misses them).
  const std::string difference = pastiche::plain::FirstDifference(model.Frozen(), plain, 2);
  if (!difference.empty()) Fail(("generation changed the model: " + difference).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int words = 0;
  for (int c = 0; c < 256; ++c) words += pastiche::plain::IsWordByte(static_cast<unsigned char>(c)) ? 1 : 0;
  if (words != 80) Fail("there are not 80 word bytes");
  CreateScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TCase c = Parse(data, size);
  WriteScratch(c.Contents);
  TTextModel model;
  model.Settings.Threads = c.Threads;
  if (c.PieceBytes > 0) {
    model.Settings.PieceBytes = c.PieceBytes;
    model.Settings.PiecesFrom = 0;
    // The levels counted in parts, on any number of threads and windows.
    model.Settings.PartsFromThreads = 2;
    model.Settings.PartsFromWindows = 1;
  }
  const int32_t ownEdgeLayoutFrom = model.Settings.EdgeLayoutFrom;

  if (c.Prepare) {
    // The other layout first, so that the real analysis meets what the
    // earlier one left of either.
    model.Settings.EdgeLayoutFrom = c.EdgesAtEveryDepth ? pastiche::MaxDepth + 1 : 1;
    model.Settings.MemoryBudget = GenerousBudget;
    // Its model is not compared with the plain one: inputs of its depth
    // alone do that, and what it is for is the analysis that follows.
    Require(AnalyzeAndCheck(model, std::to_string(c.PrepareDepth), c.Contents).has_value(),
            "the preparing analysis failed");
  }

  model.Settings.EdgeLayoutFrom = c.EdgesAtEveryDepth ? 1 : ownEdgeLayoutFrom;
  model.Settings.MemoryBudget = c.Budget;
  if (const std::optional<int32_t> depth = AnalyzeAndCheck(model, c.DepthText, c.Contents)) {
    GenerateAndCheck(model, CompareWithPlain(model, c.Contents, *depth), c.Seed, c.Length);
  } else {
    GenerateAndCheck(model, TPlainModel({}, 1), c.Seed, c.Length);
  }
  return 0;
}
