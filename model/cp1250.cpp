/*
 * Builds the tables between code page 1250 and Unicode by putting each of the 256 byte values
 * through ICU's converter once, then answers from those tables alone. The constructor fills the
 * forward tables by byte and Back by character; FromUtf8 walks a text one character at a time,
 * searches Back for each and stops at the first it cannot convert.
 */
#include "model/cp1250.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/utf8.h"

namespace pastiche {

namespace {

// The UTF-8 form of c, which is below U+10000.
std::string EncodeUtf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+0104 gives 0xC0 | 4 = 0xC4 and then 0x80 | 4 = 0x84.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

const TCp1250& TCp1250::Get() {
  // Initialised once even when threads race here; if the constructor throws, the next call tries
  // again.
  static const TCp1250 table;
  return table;
}

TCp1250::TCp1250() {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, TConverterCloser> converter(ucnv_open("windows-1250", &status));
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("Code page 1250 is not available: ") + u_errorName(status));
  const TUtf8WordChars& words = TUtf8WordChars::Get();
  for (int b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    UChar out[4];
    // ICU calls do nothing when status already holds a failure, so one unmapped byte would
    // otherwise spoil all those after it.
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    const int32_t length = ucnv_toUChars(converter.get(), out, 4, &in, 1, &status);
    // Each byte is one character of the Basic Multilingual Plane; a byte
    // ICU would not map keeps the character of its own number.
    const char32_t c = U_SUCCESS(status) && length == 1 && out[0] != 0xFFFD ? out[0] : static_cast<char32_t>(b);
    Characters[static_cast<size_t>(b)] = c;
    Utf8[static_cast<size_t>(b)] = EncodeUtf8(c);
    Words[static_cast<size_t>(b)] = words.Contains(c);
    Back.emplace_back(c, static_cast<unsigned char>(b));
  }
  // FromUtf8's binary search needs this order.
  std::sort(Back.begin(), Back.end());
}

TCp1250::TConversion TCp1250::FromUtf8(std::string_view text) const {
  TConversion result;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    // A sequence cut short by the end of the text is clipped to the bytes left.
    const size_t length = std::min(Utf8Length(p[i]), text.size() - i);
    TUtf8Validator validator;
    const bool wellFormed = validator.Feed(text.data() + i, length) && validator.Finish();
    const char32_t c = DecodeUtf8(p + i, length);
    // Paired with byte 0, the lowest, the search lands on the first entry for c, or on a larger
    // character when c is absent, hence the comparison below.
    const auto found = std::lower_bound(Back.begin(), Back.end(), std::make_pair(c, static_cast<unsigned char>(0)));
    if (!wellFormed || found == Back.end() || found->first != c) {
      // Bytes keeps what was converted before this point.
      result.Converted = false;
      result.BadAt = i;
      result.BadLength = length;
      return result;
    }
    result.Bytes += static_cast<char>(found->second);
    i += length;
  }
  return result;
}

}  // namespace pastiche
