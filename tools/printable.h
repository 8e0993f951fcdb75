// How pastiche-cli writes the texts it quotes in a message (file names,
// tokens, typed values) so that a message never puts raw bytes on the
// terminal.
#pragma once

#include <string>
#include <string_view>

namespace pastiche::cli {

// text with every character of well-formed UTF-8 as it stands, and every
// other byte as \xHH (two upper-case hexadecimal digits): a byte that begins
// no well-formed character, and each byte of a control character (U+0000 to
// U+001F, U+007F to U+009F), which would move the cursor or change the
// terminal's state.
std::string Printable(std::string_view text);

}  // namespace pastiche::cli
