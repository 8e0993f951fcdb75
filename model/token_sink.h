// Where the tokenizer hands the tokens it cuts: a token as a span of the
// bytes it was cut from, and the interface of whatever receives them (the
// model's builder, a piece's own vocabulary, a test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pastiche {

// One token of a text as the tokenizer cuts it: Length bytes from Offset.
struct TTokenSpan {
  uint32_t Offset;
  uint32_t Length;
};

// Receives the tokens of a text in order. A segment's tokens come together,
// as spans of its bytes; a token that ran across segments comes alone.
class TTokenSink {
public:
  virtual ~TTokenSink() = default;
  // The tokens of a segment, as spans of text. Every token leaves eight
  // bytes of text readable from its start.
  virtual void AddTokens(const char* text, std::span<const TTokenSpan> tokens) = 0;
  // One token whose bytes were gathered across segments.
  virtual void AddToken(std::string_view token) = 0;
  // Throws EOutOfMemory when the sink cannot take extraBytes more besides
  // what it holds: the tokenizer asks before it copies a long word.
  virtual void CheckRoom(size_t extraBytes) const = 0;
};

}  // namespace pastiche
