// Helpers shared by the fuzz targets: a second, separately written statement
// of the integer conversion, against which the model's own code is compared,
// and the way a target reports a broken invariant. (The tokenizers' and the
// trie's are the tests' plain model, tests/plain_model.h.)
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace fuzzcheck
