#include "model/tokenizer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace pastiche {

namespace {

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

}  // namespace

void TTokenizer::Feed(const char* bytes, size_t size) {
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

std::vector<std::string_view> CutTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i + 1;
    if (WordChars[static_cast<unsigned char>(text[i])])
      while (end < text.size() && WordChars[static_cast<unsigned char>(text[end])]) ++end;
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

void TTokenizer::Flush() {
  if (Pending.empty()) return;
  Model.AddToken(Pending);
  Pending.clear();
}

}  // namespace pastiche
