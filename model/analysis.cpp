#include "model/analysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "model/errors.h"
#include "model/int_conversion.h"
#include "model/utf8.h"

namespace pastiche {

namespace {

constexpr size_t BlockSize = size_t{1} << 18;

[[noreturn]] void ThrowIoError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      throw EModelError("File not found");
    case EACCES:
    case EPERM:
    case EISDIR:
      throw EModelError("File access denied");
    default:
      throw EModelError("I/O error " + std::to_string(error));
  }
}

// An open file descriptor, closed on every way out.
class TFile {
public:
  // Opens without blocking, so that a FIFO with no writer cannot hang the
  // analysis, and accepts only regular files: a directory, a device or a
  // FIFO would never end or never start.
  explicit TFile(const std::string& name) {
    if (name.empty()) ThrowIoError(ENOENT);
    do Fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (Fd < 0 && errno == EINTR);
    if (Fd < 0) ThrowIoError(errno);
    struct stat info {};
    if (::fstat(Fd, &info) != 0) ThrowIoError(errno);
    if (!S_ISREG(info.st_mode)) {
      ::close(Fd);
      Fd = -1;
      ThrowIoError(EACCES);
    }
  }
  ~TFile() {
    if (Fd >= 0) ::close(Fd);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  uint64_t Size() const {
    struct stat info {};
    if (::fstat(Fd, &info) != 0) ThrowIoError(errno);
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }

  // Reads up to size bytes from offset, leaving the file's position as it
  // is; 0 at the end of the file.
  size_t ReadAt(char* buffer, size_t size, uint64_t offset) {
    for (;;) {
      const ssize_t n = ::pread(Fd, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) ThrowIoError(errno);
    }
  }

  // Reads up to size bytes; 0 at the end of the file.
  size_t Read(char* buffer, size_t size) {
    for (;;) {
      const ssize_t n = ::read(Fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) ThrowIoError(errno);
    }
  }

private:
  int Fd = -1;
};

// The smallest byte count after done at which the rounded percentage of size
// exceeds shown; UINT64_MAX once 100 has been shown.
uint64_t NextReportAt(int shown, uint64_t done, uint64_t size) {
  if (shown >= 100) return UINT64_MAX;
  const TUint128 halfStep = static_cast<TUint128>(2 * shown + 1) * size;
  uint64_t at = static_cast<uint64_t>((halfStep + 199) / 200);
  if (at <= done) at = done + 1;
  while (PercentOf(at, size) <= shown) ++at;
  return at;
}

// How the file is to be read. Auto and Utf8 check the whole file first, a
// block at a time without moving the file's position: the choice must be
// made before the first token, and one ill-formed byte anywhere makes a
// file code page 1250. Utf8 fails on such a file with where it goes wrong.
TEncoding ChooseEncoding(TFile& file, TEncodingChoice choice) {
  if (choice == TEncodingChoice::Cp1250) return TEncoding::Cp1250;
  TUtf8Validator validator;
  std::vector<char> buffer(BlockSize);
  for (uint64_t offset = 0;;) {
    const size_t got = file.ReadAt(buffer.data(), buffer.size(), offset);
    if (got == 0) {
      validator.Finish();
      break;
    }
    if (!validator.Feed(buffer.data(), got)) break;
    offset += got;
  }
  if (choice == TEncodingChoice::Utf8) {
    if (!validator.Valid()) throw EModelError("The file is not valid UTF-8: " + validator.Describe());
    return TEncoding::Utf8;
  }
  return validator.Valid() && validator.NonAscii() ? TEncoding::Utf8 : TEncoding::Cp1250;
}

void ReadTokens(TTextModel& model, TFile& file, const ProgressSink& progress) {
  TTokenizer tokenizer(model, model.Vocabulary.Encoding);
  const uint64_t size = file.Size();
  uint64_t done = 0;
  int shown = 0;
  uint64_t nextReport = NextReportAt(shown, done, size);

  std::vector<char> buffer(BlockSize + TTokenizer::Padding);
  for (;;) {
    const size_t got = file.Read(buffer.data(), BlockSize);
    if (got == 0) break;
    // The whole block is tokenised and its windows counted in one batch;
    // then the percentages due within it are reported, in order, each with
    // the value it has at its own byte.
    tokenizer.Feed(buffer.data(), got);
    model.RecordWindows();
    done += got;
    while (nextReport <= done) {
      shown = PercentOf(nextReport, size);
      if (progress) progress(shown);
      nextReport = NextReportAt(shown, nextReport, size);
    }
    if (model.MemoryUsed() + tokenizer.PendingBytes() > model.Settings.MemoryBudget) throw EOutOfMemory();
  }
  tokenizer.Flush();
  model.RecordWindows();
}

void Analyze(TTextModel& model, const std::string& fileName, std::string_view depthText,
             const ProgressSink& progress, TEncodingChoice encoding) {
  TFile file(fileName);

  model.DropModel();
  model.Vocabulary.ResetDictionary();
  try {
    const int32_t depth = StrToInt(depthText);
    if (depth < 1 || depth > MaxDepth) throw EModelError("Depth must be from 1 to 100");
    model.Depth = depth;
    model.WindowFill = 1;
    model.Vocabulary.Encoding = ChooseEncoding(file, encoding);
    if (progress) progress(0);
    ReadTokens(model, file, progress);
  } catch (const EOutOfMemory&) {
    throw;  // AnalyzeFile drops the model; a half-counted batch is not worth freezing
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // However the analysis ends, generation must find a consistent model:
    // the dictionary goes and what was recorded is prepared for generation.
    try {
      model.FinishAnalysis();
    } catch (...) {
      model.DropModel();
    }
    throw;
  }
  model.FinishAnalysis();
}

}  // namespace

void AnalyzeFile(TTextModel& model, const std::string& fileName, std::string_view depthText,
                 const ProgressSink& progress, TEncodingChoice encoding) {
  try {
    Analyze(model, fileName, depthText, progress, encoding);
  } catch (const EOutOfMemory&) {
    model.Vocabulary.ReleaseDictionary();
    model.DropModel();
    throw;
  } catch (const std::bad_alloc&) {
    model.Vocabulary.ReleaseDictionary();
    model.DropModel();
    throw EOutOfMemory();
  }
}

}  // namespace pastiche
