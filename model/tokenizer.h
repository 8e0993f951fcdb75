// The tokenizer: cuts a file's bytes into the tokens the model counts, runs
// of word characters and single separator bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/trie.h"

namespace pastiche {

// The 80 byte values that make up words: ASCII digits and letters and the
// eighteen Polish letters of code page 1250. Every other byte is a separator
// and a token of its own.
inline constexpr std::array<bool, 256> WordChars = [] {
  std::array<bool, 256> set{};
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c : {0x8C, 0x8F, 0x9C, 0x9F, 0xA3, 0xA5, 0xAF, 0xB3, 0xB9, 0xBF, 0xC6, 0xCA, 0xD1, 0xD3,
                0xE6, 0xEA, 0xF1, 0xF3})
    set[c] = true;
  return set;
}();

// The tokens of a short text cut by the same rules as a file, in order, as
// views of text: the start text of a generation, say.
std::vector<std::string_view> CutTokens(std::string_view text);

// Cuts bytes into tokens: a maximal run of word characters, or one separator
// byte. A word may run across segments; its bytes wait in Pending.
class TTokenizer {
public:
  explicit TTokenizer(TTextModel& model) : Model(model) {}

  // The tokens of a segment are handed to the model together, as spans of
  // bytes, which must stay valid until Feed returns and be followed by
  // Padding readable bytes.
  static constexpr size_t Padding = 8;
  void Feed(const char* bytes, size_t size);

  // Hands a pending word to the model.
  void Flush();

  size_t PendingBytes() const { return Pending.capacity() + Spans.capacity() * sizeof(TTokenSpan); }

private:
  TTextModel& Model;
  std::string Pending;
  std::vector<TTokenSpan> Spans;
};

}  // namespace pastiche
