// Conversion of a typed text to a 32-bit integer, as the "Depth" and "Length"
// boxes and the command-line tool read their numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace pastiche {

// Accepts leading blanks (spaces), an optional '+' or '-', then either decimal
// digits or, after '$', 'x', 'X', '0x' or '0X', hexadecimal digits of either
// case. Nothing may follow the digits. The signed value must lie within the
// 32-bit range; hexadecimal digits give a magnitude like decimal ones, so
// '$80000000' is out of range while '-$80000000' is not.
// Throws EModelError "'<text>' is not a valid integer value" otherwise,
// including for an empty text.
int32_t StrToInt(std::string_view text);

}  // namespace pastiche
