// The tokenizer: cuts bytes into the tokens the model counts, runs of word
// characters and single separators, by the byte rules of code page 1250 or
// by the characters of UTF-8 text, and hands them to a sink of the
// caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/encoding.h"
#include "model/token_sink.h"
#include "model/utf8.h"

namespace pastiche {

// The 80 byte values that make up words: ASCII digits and letters and the
// eighteen Polish letters of code page 1250. Every other byte is a separator
// and a token of its own.
inline constexpr std::array<bool, 256> WordChars = [] {
  std::array<bool, 256> set{};
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c :
       {0x8C, 0x8F, 0x9C, 0x9F, 0xA3, 0xA5, 0xAF, 0xB3, 0xB9, 0xBF, 0xC6, 0xCA, 0xD1, 0xD3, 0xE6, 0xEA, 0xF1, 0xF3})
    set[c] = true;
  return set;
}();

// The word bytes of a text read by the byte rules in encoding: WordChars
// for TEncoding::Cp1250, every letter of the code page (TCp1250::WordBytes)
// for TEncoding::Cp1250Letters.
const std::array<bool, 256>& ByteWordChars(TEncoding encoding);

// Whether token, a token of a text read in encoding, is a word: a run of
// word characters rather than a separator. Two words never stand side by
// side in a cut text: together they would be one token.
bool IsWordToken(std::string_view token, TEncoding encoding);

// The tokens of a short text cut by the same rules as a file read in
// encoding, in order, as views of text: the start text of a generation,
// say. Ill-formed bytes in a text cut as UTF-8 still land in some token.
std::vector<std::string_view> CutTokens(std::string_view text, TEncoding encoding = TEncoding::Cp1250);

// Whether a token of text[0, size), cut as a file read in encoding, begins
// at position p (0 < p < size) whatever bytes follow the text: p begins a
// whole character, and not both it and the character before are word
// characters. A text may be cut there into parts that are tokenised apart.
bool BeginsToken(const char* text, size_t size, size_t p, TEncoding encoding);

// Cuts bytes into tokens: a maximal run of word characters, or one separator.
// By the byte rules a word character is a byte of ByteWordChars(encoding)
// and a separator is one byte. In UTF-8 text a word character is a
// character of TUtf8WordChars and a separator is one character, all its
// bytes; the text must be well-formed UTF-8 (ill-formed bytes are cut in
// some way, without reading past a segment). A word, and in UTF-8 text a
// character, may run across segments; its bytes wait in Pending (Partial).
// The tokens go to sink, which must outlive the tokenizer.
class TTokenizer {
public:
  explicit TTokenizer(TTokenSink& sink, TEncoding encoding = TEncoding::Cp1250)
      : Sink(sink),
        Encoding(encoding),
        Utf8Words(encoding == TEncoding::Utf8 ? &TUtf8WordChars::Get() : nullptr),
        Bytes(&ByteWordChars(encoding)) {}

  // The tokens of a segment are handed to the sink together, as spans of
  // bytes, which must stay valid until Feed returns and be followed by
  // Padding readable bytes.
  static constexpr size_t Padding = 8;
  void Feed(const char* bytes, size_t size) {
    if (Encoding == TEncoding::Utf8) FeedUtf8(bytes, size);
    else FeedBytes(bytes, size);
  }

  // Hands a pending word to the sink (and, in UTF-8 text, the bytes of a
  // character that the input ended before completing, as a token of their
  // own: only ill-formed input leaves one). Fails with "Out of memory" when
  // the sink has no room for the word's copy.
  void Flush();

  size_t PendingBytes() const { return Pending.capacity() + Spans.capacity() * sizeof(TTokenSpan); }

private:
  void FeedBytes(const char* bytes, size_t size);
  void FeedUtf8(const char* bytes, size_t size);
  void FlushWord();
  void TakePartial();
  bool IsWordChar(const unsigned char* p, size_t length) const { return Utf8Words->Contains(DecodeUtf8(p, length)); }

  TTokenSink& Sink;
  TEncoding Encoding;
  const TUtf8WordChars* Utf8Words;
  const std::array<bool, 256>* Bytes;  // the word bytes by the byte rules
  std::string Pending;
  std::vector<TTokenSpan> Spans;
  // The first bytes of a character that a segment ended in, in UTF-8 text.
  std::string Partial;
};

}  // namespace pastiche
