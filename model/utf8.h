// UTF-8 text: a check of whether a stream of bytes is well-formed UTF-8 and,
// if not, where it first goes wrong; and which characters make up words
// when a file is read as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pastiche {

// How a byte stream fails to be well-formed UTF-8.
enum class TUtf8Fault : uint8_t {
  None,
  StrayContinuation,  // a byte 0x80 to 0xBF where a character should begin
  Overlong,           // 0xC0, 0xC1, or 0xE0 or 0xF0 before too small a continuation
  Surrogate,          // 0xED before 0xA0 to 0xBF: U+D800 to U+DFFF
  AboveMax,           // 0xF5 to 0xF7, or 0xF4 before 0x90 or more: above U+10FFFF
  NeverUsed,          // 0xF8 to 0xFF
  CutShort,           // a lead byte followed by too few continuation bytes
  CutByEnd,           // a lead byte whose continuation bytes the end of the stream cuts off
};

// Checks a stream of bytes block by block, as it is read; a character may
// run across blocks. Once a fault is found the rest of the stream is not
// looked at.
class TUtf8Validator {
public:
  // Checks the next size bytes. Returns false once the stream is known to be
  // ill-formed.
  bool Feed(const char* bytes, size_t size);
  // Ends the stream. Returns false when it is ill-formed, including a
  // character that the end cuts short.
  bool Finish();

  // Whether Feed may check with the processor's vector instructions
  // (SSSE3) where it has them, as it does by default; the verdict is the
  // same either way, and tests try both.
  static bool Vectors;

  bool Valid() const { return Fault == TUtf8Fault::None; }
  // Whether the stream held a byte from 0x80 on, as far as it was checked
  // (a fault is always at one): a valid stream that did holds a character
  // outside ASCII.
  bool NonAscii() const { return SawNonAscii; }

  // The first fault: its kind, the offset of the first byte of the sequence
  // it spoils (from 0), and that byte.
  TUtf8Fault Fault = TUtf8Fault::None;
  uint64_t FaultOffset = 0;
  unsigned char FaultByte = 0;

  // The fault in words, "byte N (0xXX) begins an overlong encoding", with N
  // counted from 1 as cmp counts bytes. Empty when the stream is valid.
  std::string Describe() const;

private:
  bool Fail(TUtf8Fault fault, uint64_t offset, unsigned char byte);

  uint64_t Offset = 0;  // of the block being checked
  bool SawNonAscii = false;
  // A character begun in an earlier block: its lead byte and where it
  // stands, the continuation bytes it still needs, and the range the next
  // one must fall in.
  unsigned char Lead = 0;
  uint64_t LeadOffset = 0;
  int Need = 0;
  unsigned char Low = 0x80;
  unsigned char High = 0xBF;
};

// The length of the sequence that byte lead begins in well-formed UTF-8; 1
// for ASCII and for bytes that begin none, so that a walk over ill-formed
// bytes still moves on.
constexpr size_t Utf8Length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The code point of the length bytes from p, which must be a well-formed
// sequence; ill-formed bytes give some value, possibly above U+10FFFF.
inline char32_t DecodeUtf8(const unsigned char* p, size_t length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
             (p[3] & 0x3Fu);
  }
}

// The word characters of UTF-8 text, one bit per code point from U+0000 to
// U+10FFFF: a letter, a mark or a decimal digit by its general category,
// unless its line-breaking class is ID, CJ or SA (the ideographs, kana, and
// the scripts of South-East Asia written without spaces between words),
// where each character is a token of its own. Built from ICU's character
// properties on first use; the library is the only source of the table.
class TUtf8WordChars {
public:
  static constexpr char32_t Limit = 0x110000;
  static const TUtf8WordChars& Get();

  bool Contains(char32_t c) const { return c < Limit && ((Bits[c >> 6] >> (c & 63)) & 1) != 0; }

private:
  TUtf8WordChars();
  uint64_t Bits[Limit / 64];
};

}  // namespace pastiche
