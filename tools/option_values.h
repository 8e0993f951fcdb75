// How pastiche-cli reads the values of its options: every whole number by
// one rule, and every word value in any case. A value that breaks the rule
// is a wrong use of the command line (EUsageError).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pastiche::cli {

// A wrong use of the command line: the tool says Message on one line and
// exits with status 2.
struct EUsageError {
  std::string Message;
};

// The rule of whole numbers, for every option that takes one: blanks
// (spaces and tabs) around the number are ignored; then an optional '+' or
// '-', then decimal digits, or "0x" or "0X" and hexadecimal digits of either
// case. The value must lie within [low, high]. Fails with "<name>: '<text>'
// is not a whole number (...)" for any other text, and for a number out of
// range with "<name> must be from <low> to <high>", or with below (when not
// empty) for a number under low and "<name> must be at most <high>" for one
// over high.
uint64_t WholeNumber(std::string_view name, std::string_view text, uint64_t low, uint64_t high,
                     const std::string& below = "");

// The rule in words, for the help.
inline constexpr const char* WholeNumberRule =
    "Whole numbers are decimal, or hexadecimal after 0x; blanks around them are ignored.";

// An amount of memory: a whole number by the rule above, then optionally
// K, M, G or T (in any case, alone or followed by "iB" or "B"), each 1024
// times the one before; at least low. Fails with "<name>: '<text>' is not an
// amount of memory (...)" for any other text, or "<name> must be at least
// <low>".
uint64_t MemorySize(std::string_view name, std::string_view text, uint64_t low);

// The value of a word option matched to one of choices in any case; the
// choice is returned as it is listed. A value that matches none fails with
// "<name>: '<text>' is not one of <choices>".
std::string WordValue(std::string_view name, std::string_view text, std::initializer_list<const char*> choices);

}  // namespace pastiche::cli
