#include "model/tokenizer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "model/cp1250.h"
#include "model/errors.h"

namespace pastiche {

namespace {

#if defined(__SSE2__)
// 0xFF in each byte of x that is an ASCII digit or letter, 0 elsewhere:
// digits, and letters folded to lower case, by range, each a signed compare
// after an offset that takes the range's first byte to -128.
inline __m128i AsciiWordBytes(__m128i x) {
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 10)));
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                        _mm_set1_epi8(static_cast<char>(-128 + 26)));
  return _mm_or_si128(digit, letter);
}
#endif

// Bit k tells whether p[k] is a word character, for k below n (at most 64);
// the bits from n up are 0.
uint64_t WordBits(const unsigned char* p, size_t n, const std::array<bool, 256>& wordChars) {
#if defined(__SSE2__)
  if (n == 64) {
    uint64_t bits = 0;
    for (size_t part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      // Bytes from 0x80 on fall outside the ASCII ranges and are looked up.
      auto word = static_cast<uint32_t>(_mm_movemask_epi8(AsciiWordBytes(x)));
      for (auto high = static_cast<uint32_t>(_mm_movemask_epi8(x)); high != 0; high &= high - 1) {
        const int k = __builtin_ctz(high);
        word |= static_cast<uint32_t>(wordChars[p[16 * part + static_cast<size_t>(k)]]) << k;
      }
      bits |= static_cast<uint64_t>(word) << (16 * part);
    }
    return bits;
  }
#endif
  uint64_t bits = 0;
  for (size_t k = 0; k < n; ++k) bits |= static_cast<uint64_t>(wordChars[p[k]]) << k;
  return bits;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The bits of up to 64 bytes of UTF-8 text from a character's start, as
// WordBits gives them for bytes: Word for every byte of a word character,
// Continuation for the bytes 0x80 to 0xBF. readable (at least n) bytes may
// be read from p, which a character that begins among the n bytes may need.
struct TUtf8Bits {
  uint64_t Word;
  uint64_t Continuation;
};
TUtf8Bits Utf8WordBits(const unsigned char* p, size_t n, size_t readable, const TUtf8WordChars& words) {
  uint64_t word = 0;
  uint64_t high = 0;
  uint64_t continuation = 0;
#if defined(__SSE2__)
  if (n == 64) {
    for (size_t part = 0; part < 4; ++part) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      // 0x80 to 0xBF are the signed bytes below -64.
      const unsigned shift = 16 * static_cast<unsigned>(part);
      word |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(AsciiWordBytes(x)))) << shift;
      high |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x))) << shift;
      continuation |= static_cast<uint64_t>(static_cast<uint32_t>(
                          _mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(0xC0))))))
                      << shift;
    }
  } else
#endif
  {
    for (size_t k = 0; k < n; ++k) {
      const unsigned char b = p[k];
      if (b < 0x80) word |= static_cast<uint64_t>(WordChars[b]) << k;
      else high |= uint64_t{1} << k;
      if ((b & 0xC0) == 0x80) continuation |= uint64_t{1} << k;
    }
  }
  // Each character outside ASCII by its lead byte, all its bytes at once.
  for (uint64_t leads = high & ~continuation; leads != 0; leads &= leads - 1) {
    const auto k = static_cast<size_t>(__builtin_ctzll(leads));
    const size_t length = std::min(Utf8Length(p[k]), readable - k);
    if (words.Contains(DecodeUtf8(p + k, length))) word |= ((uint64_t{1} << length) - 1) << k;
  }
  return {word, continuation};
}

}  // namespace

void TTokenizer::FeedBytes(const char* bytes, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const std::array<bool, 256>& wordChars = *Bytes;
  size_t i = 0;
  if (!Pending.empty()) {
    while (i < size && wordChars[p[i]]) ++i;
    Pending.append(bytes, i);
    if (i == size) return;
    FlushWord();
  }
  // 64 bytes at a time from a token's start: every token start in them
  // but the last begins a token that ends at the next start. The last is
  // a separator, complete, or a word that may go on past them, which
  // begins the next 64.
  Spans.clear();
  while (i < size) {
    const size_t n = std::min<size_t>(64, size - i);
    const uint64_t word = WordBits(p + i, n, wordChars);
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
      while (end < size && wordChars[p[end]]) ++end;
      if (end == size) Pending.assign(bytes + i, size - i);
      else Spans.push_back(TTokenSpan{static_cast<uint32_t>(i), static_cast<uint32_t>(end - i)});
      i = end;
    }
  }
  Sink.AddTokens(bytes, Spans);
}

void TTokenizer::FeedUtf8(const char* bytes, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  if (!Partial.empty()) {
    // The rest of the character that the last segment ended in.
    const size_t length = Utf8Length(static_cast<unsigned char>(Partial[0]));
    while (Partial.size() < length && i < size && IsContinuation(p[i])) Partial += bytes[i++];
    if (Partial.size() < length && i == size) return;
    TakePartial();
  }
  // The segment's last character, when the segment ends before it does,
  // waits in Partial for the next one; the rest is cut up to end.
  size_t end = size;
  for (size_t back = 1; back <= 3 && back <= size - i; ++back) {
    const unsigned char b = p[size - back];
    if (IsContinuation(b)) continue;
    if (Utf8Length(b) > back) end = size - back;
    break;
  }
  if (!Pending.empty()) {
    const size_t from = i;
    while (i < end) {
      const size_t length = std::min(Utf8Length(p[i]), end - i);
      if (!IsWordChar(p + i, length)) break;
      i += length;
    }
    Pending.append(bytes + from, i - from);
    if (i < end) FlushWord();
  }
  // As by the byte rules, 64 bytes at a time from a token's start, with
  // the bits of whole characters: a word character's bytes are all word
  // bytes, and a continuation byte never starts a token.
  Spans.clear();
  while (i < end) {
    const size_t n = std::min<size_t>(64, end - i);
    const TUtf8Bits bits = Utf8WordBits(p + i, n, end - i, *Utf8Words);
    const uint64_t word = bits.Word;
    const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    uint64_t starts = (((~word & ~bits.Continuation) | (word & ~(word << 1))) & valid) | 1;
    size_t k = 0;  // i starts a token
    for (starts &= starts - 1; starts != 0; starts &= starts - 1) {
      const auto next = static_cast<size_t>(__builtin_ctzll(starts));
      Spans.push_back(TTokenSpan{static_cast<uint32_t>(i + k), static_cast<uint32_t>(next - k)});
      k = next;
    }
    if (((word >> k) & 1) == 0) {
      // A separator: one character, which may go on past the 64 bytes.
      const size_t length = std::min(Utf8Length(p[i + k]), end - i - k);
      Spans.push_back(TTokenSpan{static_cast<uint32_t>(i + k), static_cast<uint32_t>(length)});
      i += k + length;
    } else if (i + n == end) {
      Pending.assign(bytes + i + k, end - i - k);  // the word may go on in the next segment
      i = end;
    } else if (k > 0) {
      i += k;
    } else {
      // A word longer than the 64 bytes, whose last character there may
      // go on past them.
      size_t at = i + n;
      while (at < end && IsContinuation(p[at])) ++at;
      while (at < end) {
        const size_t length = std::min(Utf8Length(p[at]), end - at);
        if (!IsWordChar(p + at, length)) break;
        at += length;
      }
      if (at == end) Pending.assign(bytes + i, end - i);
      else Spans.push_back(TTokenSpan{static_cast<uint32_t>(i), static_cast<uint32_t>(at - i)});
      i = at;
    }
  }
  Sink.AddTokens(bytes, Spans);
  Partial.assign(bytes + end, size - end);
}

void TTokenizer::TakePartial() {
  const auto* c = reinterpret_cast<const unsigned char*>(Partial.data());
  if (IsWordChar(c, Partial.size())) {
    Pending += Partial;
  } else {
    FlushWord();
    Sink.AddToken(Partial);
  }
  Partial.clear();
}

const std::array<bool, 256>& ByteWordChars(TEncoding encoding) {
  return encoding == TEncoding::Cp1250Letters ? TCp1250::Get().WordBytes() : WordChars;
}

bool IsWordToken(std::string_view token, TEncoding encoding) {
  if (token.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  if (ByteRules(encoding)) return ByteWordChars(encoding)[p[0]];
  return TUtf8WordChars::Get().Contains(DecodeUtf8(p, std::min(Utf8Length(p[0]), token.size())));
}

bool BeginsToken(const char* text, size_t size, size_t p, TEncoding encoding) {
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  if (ByteRules(encoding)) {
    const std::array<bool, 256>& wordChars = ByteWordChars(encoding);
    return !(wordChars[b[p - 1]] && wordChars[b[p]]);
  }
  if (IsContinuation(b[p])) return false;
  const size_t length = Utf8Length(b[p]);
  if (length > size - p) return false;
  size_t before = p - 1;
  while (before > 0 && p - before < 4 && IsContinuation(b[before])) --before;
  const TUtf8WordChars& words = TUtf8WordChars::Get();
  return !(words.Contains(DecodeUtf8(b + p, length)) && words.Contains(DecodeUtf8(b + before, p - before)));
}

std::vector<std::string_view> CutTokens(std::string_view text, TEncoding encoding) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  if (encoding == TEncoding::Utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const TUtf8WordChars& words = TUtf8WordChars::Get();
    const auto wordAt = [&](size_t at, size_t length) { return words.Contains(DecodeUtf8(p + at, length)); };
    while (i < text.size()) {
      const size_t first = std::min(Utf8Length(p[i]), text.size() - i);
      size_t end = i + first;
      if (wordAt(i, first)) {
        while (end < text.size()) {
          const size_t length = std::min(Utf8Length(p[end]), text.size() - end);
          if (!wordAt(end, length)) break;
          end += length;
        }
      }
      tokens.push_back(text.substr(i, end - i));
      i = end;
    }
    return tokens;
  }
  const std::array<bool, 256>& wordChars = ByteWordChars(encoding);
  while (i < text.size()) {
    size_t end = i + 1;
    if (wordChars[static_cast<unsigned char>(text[i])])
      while (end < text.size() && wordChars[static_cast<unsigned char>(text[end])]) ++end;
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

void TTokenizer::Flush() {
  if (!Partial.empty()) TakePartial();
  FlushWord();
}

void TTokenizer::FlushWord() {
  if (Pending.empty()) return;
  // The word's copy into Words is counted against the budget before it is
  // made: for a moment the word is held twice, here and there, and a word
  // may be as long as the file.
  const size_t copy = Pending.size() > std::string().capacity() ? Pending.size() + 1 : 0;
  Sink.CheckRoom(PendingBytes() + copy);
  Sink.AddToken(Pending);
  Pending.clear();
}

}  // namespace pastiche
