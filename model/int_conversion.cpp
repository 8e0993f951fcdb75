/*
 * Reads the text in one forward pass: an index steps over blanks, sign and base prefix, the digits
 * build an unsigned magnitude, and the sign is applied last.
 */
#include "model/int_conversion.h"

#include <string>

#include "model/errors.h"

namespace pastiche {

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // Also turns away digits too large for the base: 'a' gives 10, kept in base 16 but -1 in base
  // 10.
  return v < base ? v : -1;
}

[[noreturn]] void Invalid(std::string_view text) {
  throw EModelError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Without this, "-" or "0x" would skip the loop and return 0.
  if (i == text.size()) Invalid(text);

  // The magnitude may reach 2^31 for a negative value; anything larger fails.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) Invalid(text);
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked at each digit, so the next product stays below 2^36 and cannot wrap.
    if (magnitude > limit) Invalid(text);
  }
  // Negated in 64 bits, as a magnitude of 2^31 has no positive int32_t.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
}

}  // namespace pastiche
