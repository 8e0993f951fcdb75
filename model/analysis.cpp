#include "model/analysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "model/errors.h"
#include "model/int_conversion.h"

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

// Bit k tells whether p[k] is a word character, for k below n (at most 64);
// the bits from n up are 0.
uint64_t WordBits(const unsigned char* p, size_t n) {
#if defined(__SSE2__)
  if (n == 64) {
    uint64_t bits = 0;
    for (size_t part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      // Digits, and letters folded to lower case, by range: a signed compare
      // after an offset that takes the range's first byte to -128. Bytes
      // from 0x80 on fall outside both ranges and are looked up.
      const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                           _mm_set1_epi8(static_cast<char>(-128 + 10)));
      const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
      const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                            _mm_set1_epi8(static_cast<char>(-128 + 26)));
      auto word = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
      for (auto high = static_cast<uint32_t>(_mm_movemask_epi8(x)); high != 0; high &= high - 1) {
        const int k = __builtin_ctz(high);
        word |= static_cast<uint32_t>(WordChars[p[16 * part + static_cast<size_t>(k)]]) << k;
      }
      bits |= static_cast<uint64_t>(word) << (16 * part);
    }
    return bits;
  }
#endif
  uint64_t bits = 0;
  for (size_t k = 0; k < n; ++k) bits |= static_cast<uint64_t>(WordChars[p[k]]) << k;
  return bits;
}

// Cuts bytes into tokens: a maximal run of word characters, or one separator
// byte. A word may run across segments; its bytes wait in Pending.
class TTokenizer {
public:
  explicit TTokenizer(TTextModel& model) : Model(model) {}

  // The tokens of a segment are handed to the model together, as spans of
  // bytes, which must stay valid until Feed returns and be followed by
  // Padding readable bytes.
  static constexpr size_t Padding = 8;
  void Feed(const char* bytes, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    if (!Pending.empty()) {
      while (i < size && WordChars[p[i]]) ++i;
      Pending.append(bytes, i);
      if (i == size) return;
      Flush();
    }
    // 64 bytes at a time from a token's start: every token start in them
    // but the last begins a token that ends at the next start. The last is
    // a separator, complete, or a word that may go on past them, which
    // begins the next 64.
    Spans.clear();
    while (i < size) {
      const size_t n = std::min<size_t>(64, size - i);
      const uint64_t word = WordBits(p + i, n);
      const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
      uint64_t starts = (~word | (word & ~(word << 1))) & valid;
      size_t k = 0;  // i starts a token
      for (starts &= starts - 1; starts != 0; starts &= starts - 1) {
        const auto next = static_cast<size_t>(__builtin_ctzll(starts));
        Spans.push_back(TTokenSpan{static_cast<uint32_t>(i + k), static_cast<uint32_t>(next - k)});
        k = next;
      }
      if (((word >> k) & 1) == 0) {
        Spans.push_back(TTokenSpan{static_cast<uint32_t>(i + k), 1});
        i += k + 1;
      } else if (i + n == size) {
        Pending.assign(bytes + i + k, size - i - k);  // the word may go on in the next segment
        i = size;
      } else if (k > 0) {
        i += k;
      } else {
        // A word longer than the 64 bytes.
        size_t end = i + n;
        while (end < size && WordChars[p[end]]) ++end;
        if (end == size) Pending.assign(bytes + i, size - i);
        else Spans.push_back(TTokenSpan{static_cast<uint32_t>(i), static_cast<uint32_t>(end - i)});
        i = end;
      }
    }
    Model.AddTokens(bytes, Spans);
  }

  // Hands a pending word to the model.
  void Flush() {
    if (Pending.empty()) return;
    Model.AddToken(Pending);
    Pending.clear();
  }

  size_t PendingBytes() const { return Pending.capacity() + Spans.capacity() * sizeof(TTokenSpan); }

private:
  TTextModel& Model;
  std::string Pending;
  std::vector<TTokenSpan> Spans;
};

void ReadTokens(TTextModel& model, TFile& file, const ProgressSink& progress) {
  TTokenizer tokenizer(model);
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
    if (model.MemoryUsed() + tokenizer.PendingBytes() > model.MemoryBudget) throw EOutOfMemory();
  }
  tokenizer.Flush();
  model.RecordWindows();
}

void Analyze(TTextModel& model, const std::string& fileName, std::string_view depthText,
             const ProgressSink& progress) {
  TFile file(fileName);

  model.DropModel();
  model.ResetDictionary();
  try {
    const int32_t depth = StrToInt(depthText);
    if (depth < 1 || depth > MaxDepth) throw EModelError("Depth must be from 1 to 100");
    model.Depth = depth;
    model.WindowFill = 1;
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
                 const ProgressSink& progress) {
  try {
    Analyze(model, fileName, depthText, progress);
  } catch (const EOutOfMemory&) {
    model.ReleaseDictionary();
    model.DropModel();
    throw;
  } catch (const std::bad_alloc&) {
    model.ReleaseDictionary();
    model.DropModel();
    throw EOutOfMemory();
  }
}

}  // namespace pastiche
