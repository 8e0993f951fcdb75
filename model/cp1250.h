// Code page 1250 in Unicode terms: the character each byte stands for, as
// ICU's converter for the code page gives it, the way back from UTF-8 text,
// and which bytes are letters by their characters' Unicode categories.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pastiche {

class TCp1250 {
public:
  // The table, built from ICU on first use (it throws std::runtime_error
  // when ICU has no converter for the code page).
  static const TCp1250& Get();

  // The character of byte b. The five bytes the code page leaves undefined
  // (0x81, 0x83, 0x88, 0x90, 0x98) stand for the C1 control characters of
  // the same number, as ICU and the window decode them, so that every byte
  // has a character and no two bytes share one.
  char32_t Character(unsigned char b) const { return Characters[b]; }

  // The bytes as UTF-8 text, appended to out: one character per byte.
  void AppendUtf8(std::string_view bytes, std::string& out) const {
    for (const char b : bytes) out += Utf8[static_cast<unsigned char>(b)];
  }
  // The UTF-8 form of byte b's character (one to three bytes).
  const std::string& Utf8Of(unsigned char b) const { return Utf8[b]; }

  // Whether byte b's character is a word character of UTF-8 text (a
  // letter, mark or decimal digit by its general category): the word
  // bytes of TByteLetters::All.
  bool IsWordByte(unsigned char b) const { return Words[b]; }
  const std::array<bool, 256>& WordBytes() const { return Words; }

  // A UTF-8 text converted to code page 1250. Where a character has no byte
  // in the code page (or the text is not well-formed UTF-8), Converted is
  // false and Bad is the offset and length of its bytes in the text.
  struct TConversion {
    std::string Bytes;
    bool Converted = true;
    size_t BadAt = 0;
    size_t BadLength = 0;
  };
  TConversion FromUtf8(std::string_view text) const;

private:
  TCp1250();
  std::array<char32_t, 256> Characters{};
  std::array<std::string, 256> Utf8;
  std::array<bool, 256> Words{};
  // The way back, sorted by character, searched per character.
  std::vector<std::pair<char32_t, unsigned char>> Back;
};

}  // namespace pastiche
