#include "model/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PASTICHE_UTF8_VECTORS 1
#endif

#include <unicode/uchar.h>
#include <unicode/ucpmap.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "model/errors.h"

namespace pastiche {

namespace {

// What a byte means where a character begins: the length of its sequence
// (0 when it begins none) and the range its first continuation byte must
// fall in, which rules out overlong forms, surrogates and code points above
// U+10FFFF (the table of well-formed sequences in the Unicode standard).
struct TLeadRule {
  uint8_t Length;
  unsigned char Low;
  unsigned char High;
};
constexpr std::array<TLeadRule, 256> LeadRules = [] {
  std::array<TLeadRule, 256> rules{};
  for (int b = 0; b < 0x80; ++b) rules[b] = {1, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) rules[b] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) rules[b] = {3, 0x80, 0xBF};
  rules[0xE0].Low = 0xA0;
  rules[0xED].High = 0x9F;
  for (int b = 0xF0; b <= 0xF4; ++b) rules[b] = {4, 0x80, 0xBF};
  rules[0xF0].Low = 0x90;
  rules[0xF4].High = 0x8F;
  return rules;
}();

// The top two bits of a sequence's third and fourth bytes, by its length,
// with the bytes read as one little-endian number: each must be 10.
constexpr std::array<uint32_t, 5> TailMasks = {0, 0, 0, 0x00C00000u, 0xC0C00000u};

// Why lead cannot begin a character.
TUtf8Fault LeadFault(unsigned char lead) {
  if (lead < 0xC0) return TUtf8Fault::StrayContinuation;
  if (lead < 0xC2) return TUtf8Fault::Overlong;
  if (lead < 0xF8) return TUtf8Fault::AboveMax;
  return TUtf8Fault::NeverUsed;
}

// Why next does not continue the sequence that lead begins: not a
// continuation byte at all, or (only the byte after the lead can be) one
// outside the lead's narrower range.
TUtf8Fault SecondByteFault(unsigned char lead, unsigned char next) {
  if ((next & 0xC0) != 0x80) return TUtf8Fault::CutShort;
  if (lead == 0xED) return TUtf8Fault::Surrogate;
  if (lead == 0xF4) return TUtf8Fault::AboveMax;
  return TUtf8Fault::Overlong;  // 0xE0 or 0xF0
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The offset of the first byte from 0x80 on in p[i, size), or size.
size_t SkipAscii(const unsigned char* p, size_t i, size_t size) {
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const auto high =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
  }
#endif
  while (i < size && p[i] < 0x80) ++i;
  return i;
}

#if defined(PASTICHE_UTF8_VECTORS)
bool VectorsAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return available;
}

// Whether the n bytes from p, which begin where a character begins, are
// well-formed UTF-8 and end where a character ends; sets nonAscii when one
// of them is 0x80 or more. 16 bytes at a time, by the lookup method of
// Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte", 2021): three tables, looked up by the high and low half of each
// byte's predecessor and the high half of the byte, give the faults that
// each pair of bytes may be part of; a fault is one that all three name.
// false tells only that something is wrong: the byte-wise check then finds
// what and where.
__attribute__((target("ssse3"))) bool VectorValid(const unsigned char* p, size_t n, bool& nonAscii) {
  constexpr int TooShort = 1 << 0;      // a lead byte, then no continuation
  constexpr int TooLong = 1 << 1;       // ASCII, then a continuation
  constexpr int Overlong3 = 1 << 2;     // 0xE0, then 0x80 to 0x9F
  constexpr int TooLarge = 1 << 3;      // 0xF4 and up, then 0x90 and up
  constexpr int Surrogate = 1 << 4;     // 0xED, then 0xA0 and up
  constexpr int Overlong2 = 1 << 5;     // 0xC0 or 0xC1, then a continuation
  constexpr int TooLarge1000 = 1 << 6;  // 0xF5 and up, then 0x80 to 0x8F
  constexpr int Overlong4 = 1 << 6;     // 0xF0, then 0x80 to 0x8F
  constexpr int TwoConts = 1 << 7;      // two continuations: a fault unless third or fourth
  constexpr int Carry = TooShort | TooLong | TwoConts;
  const auto c = [](int v) { return static_cast<char>(v); };
  const __m128i byte1High =
      _mm_setr_epi8(c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong), c(TooLong),
                    c(TwoConts), c(TwoConts), c(TwoConts), c(TwoConts), c(TooShort | Overlong2), c(TooShort),
                    c(TooShort | Overlong3 | Surrogate), c(TooShort | TooLarge | TooLarge1000 | Overlong4));
  const int large = Carry | TooLarge | TooLarge1000;
  const __m128i byte1Low =
      _mm_setr_epi8(c(Carry | Overlong3 | Overlong2 | Overlong4), c(Carry | Overlong2), c(Carry), c(Carry),
                    c(Carry | TooLarge), c(large), c(large), c(large), c(large), c(large), c(large), c(large), c(large),
                    c(large | Surrogate), c(large), c(large));
  const int cont = TooLong | Overlong2 | TwoConts;
  const __m128i byte2High = _mm_setr_epi8(
      c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort), c(TooShort),
      c(cont | Overlong3 | TooLarge1000 | Overlong4), c(cont | Overlong3 | TooLarge), c(cont | Surrogate | TooLarge),
      c(cont | Surrogate | TooLarge), c(TooShort), c(TooShort), c(TooShort), c(TooShort));
  // A lead byte among the last three that wants more bytes than follow it.
  const __m128i incompleteAbove =
      _mm_setr_epi8(c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF), c(0xFF),
                    c(0xFF), c(0xFF), c(0xF0 - 1), c(0xE0 - 1), c(0xC0 - 1));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i previous = _mm_setzero_si128();
  __m128i errors = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  for (size_t at = 0; at < n; at += 16) {
    __m128i input;
    if (at + 16 <= n) {
      input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    } else {
      // The last bytes, followed by zeros: a character cut short by the end
      // is then cut short by ASCII.
      unsigned char last[16] = {};
      std::memcpy(last, p + at, n - at);
      input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    }
    if (_mm_movemask_epi8(input) == 0) {
      errors = _mm_or_si128(errors, _mm_subs_epu8(previous, incompleteAbove));
      previous = input;
      continue;
    }
    high = _mm_or_si128(high, input);
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    const __m128i faults =
        _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                                    _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, nibble))),
                      _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
    // The third and fourth bytes of a character must be continuations,
    // which the pair tables mark as two continuations in a row.
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(c(0xE0 - 1)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(c(0xF0 - 1)));
    const __m128i mustContinue =
        _mm_and_si128(_mm_cmpgt_epi8(_mm_or_si128(third, fourth), _mm_setzero_si128()), _mm_set1_epi8(c(0x80)));
    errors = _mm_or_si128(errors, _mm_xor_si128(faults, mustContinue));
    previous = input;
  }
  errors = _mm_or_si128(errors, _mm_subs_epu8(previous, incompleteAbove));
  nonAscii = _mm_movemask_epi8(high) != 0;
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

bool TUtf8Validator::Vectors = true;

bool TUtf8Validator::Fail(TUtf8Fault fault, uint64_t offset, unsigned char byte) {
  Fault = fault;
  FaultOffset = offset;
  FaultByte = byte;
  Need = 0;
  return false;
}

bool TUtf8Validator::Feed(const char* bytes, size_t size) {
  if (!Valid()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  // The rest of a character begun in an earlier block.
  for (; Need > 0 && i < size; ++i) {
    if (p[i] < Low || p[i] > High) return Fail(SecondByteFault(Lead, p[i]), LeadOffset, Lead);
    Low = 0x80;
    High = 0xBF;
    --Need;
  }
#if defined(PASTICHE_UTF8_VECTORS)
  if (i < size && Vectors && VectorsAvailable()) {
    // Up to the last character that ends in this block at vector speed; a
    // character the block cuts, or a fault anywhere, goes the byte-wise way.
    size_t end = size;
    for (size_t back = 1; back <= 3 && back <= size - i; ++back) {
      const unsigned char b = p[size - back];
      if (IsContinuation(b)) continue;
      if (b >= 0xC0 && Utf8Length(b) > back) end = size - back;
      break;
    }
    bool nonAscii = false;
    if (VectorValid(p + i, end - i, nonAscii)) {
      SawNonAscii = SawNonAscii || nonAscii;
      i = end;
    }
  }
#endif
  while (i < size) {
    i = SkipAscii(p, i, size);
    if (i == size) break;
    SawNonAscii = true;
    // Characters outside ASCII one after another, while four bytes are at
    // hand: the bytes after the second are checked together.
    while (i + 4 <= size && p[i] >= 0x80) {
      const unsigned char lead = p[i];
      const TLeadRule rule = LeadRules[lead];
      if (rule.Length == 0) return Fail(LeadFault(lead), Offset + i, lead);
      if (p[i + 1] < rule.Low || p[i + 1] > rule.High) return Fail(SecondByteFault(lead, p[i + 1]), Offset + i, lead);
      uint32_t word;
      std::memcpy(&word, p + i, 4);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
      const uint32_t tail = TailMasks[rule.Length];
      if ((word & tail) != (0x80808080u & tail)) return Fail(TUtf8Fault::CutShort, Offset + i, lead);
      i += rule.Length;
    }
    if (i == size || p[i] < 0x80) continue;
    const unsigned char lead = p[i];
    const TLeadRule rule = LeadRules[lead];
    if (rule.Length == 0) return Fail(LeadFault(lead), Offset + i, lead);
    if (i + rule.Length <= size) {
      if (p[i + 1] < rule.Low || p[i + 1] > rule.High) return Fail(SecondByteFault(lead, p[i + 1]), Offset + i, lead);
      for (size_t k = 2; k < rule.Length; ++k)
        if (!IsContinuation(p[i + k])) return Fail(TUtf8Fault::CutShort, Offset + i, lead);
      i += rule.Length;
      continue;
    }
    // The character goes on in the next block: what is here is checked now,
    // the rest then.
    Lead = lead;
    LeadOffset = Offset + i;
    Need = rule.Length - 1;
    Low = rule.Low;
    High = rule.High;
    for (++i; i < size; ++i) {
      if (p[i] < Low || p[i] > High) return Fail(SecondByteFault(Lead, p[i]), LeadOffset, Lead);
      Low = 0x80;
      High = 0xBF;
      --Need;
    }
  }
  Offset += size;
  return true;
}

bool TUtf8Validator::Finish() {
  if (Valid() && Need > 0) return Fail(TUtf8Fault::CutByEnd, LeadOffset, Lead);
  return Valid();
}

std::string TUtf8Validator::Describe() const {
  const char* what = "";
  switch (Fault) {
    case TUtf8Fault::None:
      return {};
    case TUtf8Fault::StrayContinuation:
      what = "is a continuation byte where a character should begin";
      break;
    case TUtf8Fault::Overlong:
      what = "begins an overlong encoding";
      break;
    case TUtf8Fault::Surrogate:
      what = "begins an encoded surrogate (U+D800 to U+DFFF)";
      break;
    case TUtf8Fault::AboveMax:
      what = "begins a code point above U+10FFFF";
      break;
    case TUtf8Fault::NeverUsed:
      what = "never occurs in UTF-8";
      break;
    case TUtf8Fault::CutShort:
      what = "begins a sequence that is cut short";
      break;
    case TUtf8Fault::CutByEnd:
      what = "begins a sequence that the end of the file cuts short";
      break;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", FaultByte);
  return "byte " + std::to_string(FaultOffset + 1) + " (" + hex + ") " + what;
}

const TUtf8WordChars& TUtf8WordChars::Get() {
  static const TUtf8WordChars table;
  return table;
}

TUtf8WordChars::TUtf8WordChars() : Bits{} {
  // Walks ICU's maps of the two properties range by range: the letters,
  // marks and decimal digits go in, then the characters whose line-breaking
  // class sets them apart come out again.
  UErrorCode status = U_ZERO_ERROR;
  const UCPMap* category = u_getIntPropertyMap(UCHAR_GENERAL_CATEGORY, &status);
  const UCPMap* lineBreak = u_getIntPropertyMap(UCHAR_LINE_BREAK, &status);
  // ICU builds the maps on first use: under a tight memory limit that is
  // an allocation refused like any other.
  if (status == U_MEMORY_ALLOCATION_ERROR) throw EOutOfMemory();
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("The Unicode character data could not be read (ICU: ") + u_errorName(status) +
                             ")");
  const auto setRange = [this](UChar32 from, UChar32 to, bool on) {
    for (auto c = static_cast<char32_t>(from); c <= static_cast<char32_t>(to); ++c) {
      const uint64_t bit = uint64_t{1} << (c & 63);
      Bits[c >> 6] = on ? Bits[c >> 6] | bit : Bits[c >> 6] & ~bit;
    }
  };
  uint32_t value = 0;
  for (UChar32 from = 0, to;
       (to = ucpmap_getRange(category, from, UCPMAP_RANGE_NORMAL, 0, nullptr, nullptr, &value)) >= 0; from = to + 1) {
    switch (static_cast<UCharCategory>(value)) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_NON_SPACING_MARK:
      case U_ENCLOSING_MARK:
      case U_COMBINING_SPACING_MARK:
      case U_DECIMAL_DIGIT_NUMBER:
        setRange(from, to, true);
        break;
      default:
        break;
    }
  }
  for (UChar32 from = 0, to;
       (to = ucpmap_getRange(lineBreak, from, UCPMAP_RANGE_NORMAL, 0, nullptr, nullptr, &value)) >= 0; from = to + 1) {
    if (value == U_LB_IDEOGRAPHIC || value == U_LB_CONDITIONAL_JAPANESE_STARTER || value == U_LB_COMPLEX_CONTEXT)
      setRange(from, to, false);
  }
}

}  // namespace pastiche
