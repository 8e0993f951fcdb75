// The two ways the analysis reads a file's bytes: as UTF-8 text, cut into
// characters and words, or byte by byte with the word characters of code
// page 1250; and how a caller picks between them.
#pragma once

#include <cstdint>

namespace pastiche {

// How the texts of an analysis were read, and so how its tokens' bytes are
// to be shown. Cp1250 and Cp1250Letters are both the byte rules: the first
// with the window's word letters (ASCII and the eighteen Polish letters),
// the second with every letter of the code page (TByteLetters::All).
// The values are those a saved model's header holds.
enum class TEncoding : uint8_t { Cp1250 = 0, Utf8 = 1, Cp1250Letters = 2 };

// Whether a text read in encoding is cut byte by byte, its bytes code page
// 1250.
constexpr bool ByteRules(TEncoding encoding) { return encoding != TEncoding::Utf8; }

// What the caller asks for. Auto reads a file as UTF-8 when the whole file is
// well-formed UTF-8 and holds at least one character outside ASCII, and by
// the byte rules otherwise; the other two force a way (Utf8 refusing a file
// that is not well-formed UTF-8).
enum class TEncodingChoice : uint8_t { Auto, Utf8, Cp1250 };

// Which bytes of code page 1250 make words by the byte rules: the window's
// (ASCII letters and digits and the eighteen Polish letters), or every
// letter of the code page as its characters' Unicode categories say (the
// Czech, Slovak, Hungarian, Romanian, German... letters too), which cuts a
// text as its UTF-8 form would be cut.
enum class TByteLetters : uint8_t { Polish, All };

// "utf-8" or "cp1250", as pastiche-cli names them.
constexpr const char* EncodingName(TEncoding encoding) { return encoding == TEncoding::Utf8 ? "utf-8" : "cp1250"; }

}  // namespace pastiche
