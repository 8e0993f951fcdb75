// Helpers shared by the fuzz targets: a second, separately written statement
// of the integer conversion and of the tokenizer (by bytes, and of UTF-8
// text straight from ICU's decoder and character properties), against which
// the model's own code is compared, and the way a target reports a broken
// invariant. The model's tests use the UTF-8 statement too.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace fuzzcheck {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "\n*** invariant violated: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// The text a failed conversion reports.
inline std::string InvalidIntegerMessage(std::string_view text) {
  std::string message = "'";
  message.append(text);
  message += "' is not a valid integer value";
  return message;
}

// The integer a typed text denotes, or nothing when it is not one.
// Grammar: ' '* [+-]? ( [0-9]+ | ('0x'|'0X'|'$'|'x'|'X') [0-9a-fA-F]+ ), and
// the signed value within [-2^31, 2^31 - 1]. The digits are converted with
// std::from_chars into an unsigned 64-bit magnitude; a magnitude that does
// not even fit there is out of range anyway.
inline std::optional<int32_t> ExpectedInteger(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

  bool minus = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    minus = rest.front() == '-';
    rest.remove_prefix(1);
  }

  int base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    base = 16;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;

  // from_chars on an unsigned type takes neither a sign nor a prefix nor
  // blanks, so it must consume every remaining character.
  uint64_t magnitude = 0;
  const char* const end = rest.data() + rest.size();
  const auto [stop, error] = std::from_chars(rest.data(), end, magnitude, base);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::nullopt;
  if (error != std::errc()) return std::nullopt;

  constexpr uint64_t Two31 = uint64_t{1} << 31;
  if (minus) {
    if (magnitude > Two31) return std::nullopt;
    return static_cast<int32_t>(0 - static_cast<int64_t>(magnitude));
  }
  if (magnitude >= Two31) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

// The bytes of which words are made: ASCII digits and letters, and the
// Polish letters of code page 1250 listed byte by byte.
inline bool IsWordByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  static constexpr unsigned char Polish[] = {
      0x8C /* Ś */, 0x8F /* Ź */, 0x9C /* ś */, 0x9F /* ź */, 0xA3 /* Ł */, 0xA5 /* Ą */,
      0xAF /* Ż */, 0xB3 /* ł */, 0xB9 /* ą */, 0xBF /* ż */, 0xC6 /* Ć */, 0xCA /* Ę */,
      0xD1 /* Ń */, 0xD3 /* Ó */, 0xE6 /* ć */, 0xEA /* ę */, 0xF1 /* ń */, 0xF3 /* ó */};
  for (unsigned char p : Polish)
    if (p == c) return true;
  return false;
}

// Cuts bytes into tokens: each maximal run of word bytes is one token, each
// other byte is a token of its own. The views point into bytes.
inline std::vector<std::string_view> Tokenize(std::string_view bytes) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool word = IsWordByte(static_cast<unsigned char>(bytes[i]));
    if (inWord && !word) {
      tokens.push_back(bytes.substr(start, i - start));
      inWord = false;
    }
    if (word) {
      if (!inWord) start = i;
      inWord = true;
    } else {
      tokens.push_back(bytes.substr(i, 1));
    }
  }
  if (inWord) tokens.push_back(bytes.substr(start));
  return tokens;
}

// Whether every sequence of bytes is well-formed by ICU's decoder.
inline bool IsWellFormedUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Whether bytes are read as UTF-8 text: well-formed, and at least one
// character outside ASCII.
inline bool ReadsAsUtf8(std::string_view bytes) {
  const bool outsideAscii = std::any_of(bytes.begin(), bytes.end(), [](char b) { return (b & 0x80) != 0; });
  return outsideAscii && IsWellFormedUtf8(bytes);
}

// The first code point of well-formed UTF-8 that is not empty.
inline UChar32 FirstCodePoint(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int64_t>(bytes.size()), c);
  return c;
}

// A word character of UTF-8 text, asked of ICU one code point at a time:
// a letter, a mark or a decimal digit, unless its line-breaking class is
// ideographic (ID), a conditional Japanese starter (CJ) or complex context
// (SA).
inline bool IsUtf8WordChar(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: break;
    default: return false;
  }
  const int32_t lineBreak = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
  return lineBreak != U_LB_IDEOGRAPHIC && lineBreak != U_LB_CONDITIONAL_JAPANESE_STARTER &&
         lineBreak != U_LB_COMPLEX_CONTEXT;
}

// Cuts well-formed UTF-8 into tokens: each maximal run of word characters,
// and each other character whole. The views point into bytes.
inline std::vector<std::string_view> TokenizeUtf8(std::string_view bytes) {
  std::vector<std::string_view> tokens;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  int64_t wordStart = -1;
  for (int64_t i = 0; i < n;) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool word = IsUtf8WordChar(c);
    if (wordStart >= 0 && !word) {
      tokens.push_back(bytes.substr(static_cast<size_t>(wordStart), static_cast<size_t>(at - wordStart)));
      wordStart = -1;
    }
    if (word) {
      if (wordStart < 0) wordStart = at;
    } else {
      tokens.push_back(bytes.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    }
  }
  if (wordStart >= 0) tokens.push_back(bytes.substr(static_cast<size_t>(wordStart)));
  return tokens;
}

}  // namespace fuzzcheck
