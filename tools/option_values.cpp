/*
 * Turns the text of a command-line option into a checked value, or throws EUsageError with a
 * message that names the option. Number parsing goes through WholeNumber: MemorySize strips the
 * unit, hands it the remaining digits and scales the result. Words are matched on their own path,
 * sharing only the ASCII case folding. The functions keep no state between calls.
 */
#include "tools/option_values.h"

#include <limits>

namespace pastiche::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Not below either base, so the one test digit >= base rejects foreign characters as well as a-f
  // in a decimal number.
  return 99;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint64_t WholeNumber(std::string_view name, std::string_view text, uint64_t low, uint64_t high,
                     const std::string& below) {
  const auto notANumber = [&] {
    return EUsageError{std::string(name) + ": '" + std::string(text) +
                       "' is not a whole number (decimal digits, or hexadecimal digits after 0x)"};
  };
  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed, so a bare "0x" stays decimal and fails at its 'x'.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty()) throw notANumber();
  // The magnitude, saturated: a number past 64 bits is out of every range.
  uint64_t magnitude = 0;
  bool huge = false;
  for (const char c : rest) {
    const int digit = DigitValue(c);
    if (digit >= base) throw notANumber();
    // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161, a digit 5 gives
    // exactly 2^64 - 1, while a 6 sets huge. The loop still runs on, so a bad character later is
    // reported as not a number.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      huge = true;
    else magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // A minus sign is accepted only for zero: "-0" gives 0 when low is 0, and any other negative
  // number counts as under.
  const bool under = negative ? magnitude != 0 || low > 0 : !huge && magnitude < low;
  const bool over = !negative && (huge || magnitude > high);
  if (!under && !over) return negative ? 0 : magnitude;
  const std::string range = std::string(name) + " must be from " + std::to_string(low) + " to " + std::to_string(high);
  if (below.empty()) throw EUsageError{range};
  if (under) throw EUsageError{below};
  throw EUsageError{std::string(name) + " must be at most " + std::to_string(high)};
}

uint64_t MemorySize(std::string_view name, std::string_view text, uint64_t low) {
  const auto wrong = [&] {
    return EUsageError{std::string(name) + ": '" + std::string(text) +
                       "' is not an amount of memory (a whole number of bytes, or one followed by K, M, G or T)"};
  };
  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  const auto endsWith = [&](std::string_view suffix) {
    if (rest.size() < suffix.size()) return false;
    for (size_t k = 0; k < suffix.size(); ++k)
      if (Lower(rest[rest.size() - suffix.size() + k]) != suffix[k]) return false;
    return true;
  };
  const auto unitBefore = [&](size_t suffix) {
    if (rest.size() <= suffix) return false;
    const char c = Lower(rest[rest.size() - suffix - 1]);
    return c == 'k' || c == 'm' || c == 'g' || c == 't';
  };
  // The B goes only when a unit letter stands before it, so "0x1B" remains the number 27 and "12B"
  // is refused.
  if (endsWith("ib") && unitBefore(2)) rest.remove_suffix(2);
  else if (endsWith("b") && unitBefore(1)) rest.remove_suffix(1);
  unsigned shift = 0;
  if (!rest.empty()) {
    const char unit = Lower(rest.back());
    shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : unit == 't' ? 40 : 0;
    if (shift != 0) rest.remove_suffix(1);
  }
  uint64_t number = 0;
  try {
    // The upper bound shrinks with the unit so that the shift below loses no bits. "2 MiB" becomes
    // "2 " with shift 20, then 2097152; WholeNumber drops the blank.
    number = WholeNumber(name, rest, 0, UINT64_MAX >> shift);
  } catch (const EUsageError&) {
    throw wrong();
  }
  const uint64_t bytes = number << shift;
  if (bytes < low) throw EUsageError{std::string(name) + " must be at least " + std::to_string(low)};
  return bytes;
}

std::string WordValue(std::string_view name, std::string_view text, std::initializer_list<const char*> choices) {
  std::string listed;
  for (const char* choice : choices) {
    const std::string_view word(choice);
    bool same = word.size() == text.size();
    // Only the text is folded, so choices must be listed in lower case to match.
    for (size_t k = 0; same && k < word.size(); ++k) same = Lower(text[k]) == word[k];
    if (same) return std::string(word);
    listed += listed.empty() ? "" : ", ";
    listed += word;
  }
  throw EUsageError{std::string(name) + ": '" + std::string(text) + "' is not one of " + listed};
}

}  // namespace pastiche::cli
