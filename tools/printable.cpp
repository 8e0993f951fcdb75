#include "tools/printable.h"

#include <algorithm>
#include <cstdio>

#include "model/utf8.h"

namespace pastiche::cli {

std::string Printable(std::string_view text) {
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto escape = [&](size_t from, size_t length) {
    for (size_t k = from; k < from + length; ++k) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[k]);
      shown += hex;
    }
  };
  for (size_t i = 0; i < text.size();) {
    const size_t length = std::min(Utf8Length(p[i]), text.size() - i);
    TUtf8Validator validator;
    if (!validator.Feed(text.data() + i, length) || !validator.Finish()) {
      escape(i, 1);
      ++i;
      continue;
    }
    const char32_t c = DecodeUtf8(p + i, length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) escape(i, length);
    else shown.append(text.substr(i, length));
    i += length;
  }
  return shown;
}

}  // namespace pastiche::cli
