// Fuzz target for StrToInt. Each input is used twice:
//  - as a text of its own, whose outcome is compared with ExpectedInteger, a
//    separately written parser of the same grammar;
//  - as a recipe (blanks, sign, prefix, leading zeros, digit case and a
//    magnitude) from which a well-formed text is built, whose value is then
//    known by arithmetic rather than by parsing.
// Both must agree with StrToInt on success or failure, on the value, and on
// the exact message of a failure.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "model/errors.h"
#include "model/int_conversion.h"

namespace {

using fuzzcheck::Fail;
using fuzzcheck::Require;

// The outcome of StrToInt on text, with its failure message checked.
std::optional<int32_t> Convert(std::string_view text) {
  try {
    return pastiche::StrToInt(text);
  } catch (const pastiche::EModelError& error) {
    // what() ends at the first NUL byte, so compare only up to there.
    const std::string expected = fuzzcheck::InvalidIntegerMessage(text);
    if (std::strcmp(error.what(), expected.c_str()) != 0) Fail("StrToInt failed with the wrong message");
    return std::nullopt;
  } catch (...) {
    Fail("StrToInt threw something other than EModelError");
  }
}

void CheckText(std::string_view text) {
  const std::optional<int32_t> expected = fuzzcheck::ExpectedInteger(text);
  const std::optional<int32_t> actual = Convert(text);
  if (expected.has_value() != actual.has_value())
    Fail(expected ? "StrToInt refused a valid integer text" : "StrToInt accepted an invalid text");
  if (expected && *expected != *actual) Fail("StrToInt gave a different value");
}

std::string Digits(uint64_t magnitude, int base, bool upper) {
  const char* digitChars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string reversed;
  do {
    reversed += digitChars[magnitude % static_cast<uint64_t>(base)];
    magnitude /= static_cast<uint64_t>(base);
  } while (magnitude != 0);
  return {reversed.rbegin(), reversed.rend()};
}

// Builds a well-formed integer text from the first bytes of data and checks
// StrToInt against the value it was built from.
void CheckBuiltText(const uint8_t* data, size_t size) {
  uint8_t recipe[10] = {};
  std::memcpy(recipe, data, size < sizeof recipe ? size : sizeof recipe);

  const int blanks = recipe[0] & 3;
  const int signKind = (recipe[0] >> 2) & 3;  // none, '+', '-', none
  const int prefixKind = (recipe[0] >> 4) & 7;
  const bool upper = (recipe[0] & 0x80) != 0;
  const int zeros = recipe[1] & 7;
  const int shift = (recipe[1] >> 3) & 31;  // spreads the magnitudes over all sizes

  uint64_t magnitude = 0;
  for (int i = 0; i < 8; ++i) magnitude |= static_cast<uint64_t>(recipe[2 + i]) << (8 * i);
  magnitude >>= shift * 2;

  static const char* const Prefixes[] = {"", "$", "x", "X", "0x", "0X", "", ""};
  const int base = prefixKind >= 1 && prefixKind <= 5 ? 16 : 10;

  std::string text(static_cast<size_t>(blanks), ' ');
  if (signKind == 1) text += '+';
  if (signKind == 2) text += '-';
  text += Prefixes[prefixKind];
  text.append(static_cast<size_t>(zeros), '0');
  text += Digits(magnitude, base, upper);

  const bool negative = signKind == 2;
  const bool inRange = negative ? magnitude <= (uint64_t{1} << 31) : magnitude <= INT32_MAX;
  const std::optional<int32_t> actual = Convert(text);
  if (!inRange) {
    if (actual) Fail("StrToInt accepted a built text outside the 32-bit range");
    return;
  }
  if (!actual) Fail("StrToInt refused a built text within the 32-bit range");
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  Require(*actual == value, "StrToInt gave a built text a different value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckBuiltText(data, size);
  return 0;
}
