// Conversion between the model's texts, which follow code page 1250 or, for
// a file read as UTF-8, UTF-8, and the window's QStrings.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "model/encoding.h"

namespace pastiche {

// Whether Qt can decode code page 1250 ("windows-1250"). Qt's codecs come
// from ICU on Debian; a build without it cannot show the texts, and the
// program refuses to start rather than show them wrongly.
bool Cp1250Available();

// The bytes decoded as code page 1250, one character per byte. The five byte
// values the code page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98) come
// out as the C1 control characters of the same number (U+0081 and so on), so
// that no byte is lost or merged. Byte 0 becomes U+0000 and does not end the
// text. Throws std::runtime_error when the decoder is missing.
QString FromCp1250(std::string_view bytes);

// A generated text as the memo shows it: decoded as the analysis read its
// file (UTF-8 by Qt's decoder, code page 1250 by FromCp1250), with each CR LF
// pair, each lone CR and each lone LF made one line break ('\n'), the only
// break the memo knows. A text of a UTF-8 analysis is whole characters, so
// it always decodes.
QString MemoText(std::string_view bytes, TEncoding encoding = TEncoding::Cp1250);

// A typed text as the model reads it: encoded in code page 1250, with '?'
// for a character the code page does not have.
std::string ToCp1250(const QString& text);

}  // namespace pastiche
