// The two ways the analysis reads a file's bytes: as UTF-8 text, cut into
// characters and words, or byte by byte with the word characters of code
// page 1250; and how a caller picks between them.
#pragma once

#include <cstdint>

namespace pastiche {

// How the texts of an analysis were read, and so how its tokens' bytes are
// to be shown.
enum class TEncoding : uint8_t { Cp1250, Utf8 };

// What the caller asks for. Auto reads a file as UTF-8 when the whole file is
// well-formed UTF-8 and holds at least one character outside ASCII, and by
// the byte rules otherwise; the other two force a way (Utf8 refusing a file
// that is not well-formed UTF-8).
enum class TEncodingChoice : uint8_t { Auto, Utf8, Cp1250 };

// "utf-8" or "cp1250", as pastiche-cli names them.
constexpr const char* EncodingName(TEncoding encoding) {
  return encoding == TEncoding::Utf8 ? "utf-8" : "cp1250";
}

}  // namespace pastiche
