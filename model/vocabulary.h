// The vocabulary: gives every distinct token of an analysis a small integer Id
// in order of first appearance, and keeps the token texts by Id for
// generation.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/encoding.h"
#include "model/token_sink.h"
#include "model/trie_records.h"

namespace pastiche {

// Historical size of the token table. The table here grows as needed, so an
// analysis may meet any number of distinct tokens.
inline constexpr int32_t MaxWords = 30000;

// The first bytes of a token, up to eight, as one little-endian number with
// zeros above them: the dictionary compares most tokens by this alone. The
// second form may read all eight bytes from p, even past size.
uint64_t HeadOf(std::string_view bytes);
inline uint64_t HeadOfReadable(const char* p, size_t size) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return size >= 8 ? w : w & ((uint64_t{1} << (8 * size)) - 1);
}

// A fast non-cryptographic hash of a token's bytes, from its head (HeadOf)
// and, past the first eight, the rest of its bytes. A token of at most
// eight bytes is hashed by its head and length alone (HashHead).
uint64_t HashToken(uint64_t head, std::string_view bytes);
uint64_t HashHead(uint64_t head, size_t length);

class TVocabulary {
public:
  TVocabulary();

  // Words[Id] is the text of token Id for 1 <= Id < NextId. Slot 0 is unused.
  // Slots at and above NextId may still hold texts of an earlier analysis;
  // nothing refers to them.
  std::vector<std::string> Words;

  // The Id that the next new token receives.
  TokenId NextId = 1;

  // How the texts in Words are encoded: the way the last analysis that got
  // past its depth read its file (as UTF-8 text, or by the byte rules of
  // code page 1250). A window shows the texts decoded this way.
  TEncoding Encoding = TEncoding::Cp1250;

  // Returns the Id of word, giving it the next Id and a slot in Words if the
  // current analysis has not met it yet. word is never empty.
  TokenId FindOrAddWord(std::string_view word) {
    if (word.size() == 1) {
      TokenId& id = ByteIds[static_cast<unsigned char>(word[0])];
      if (id == 0) id = FindOrAddLongerWord(word);
      return id;
    }
    return FindOrAddLongerWord(word);
  }

  // The Id of word if the current analysis has met it, else 0. It changes
  // nothing, so that threads may look words up at once while none adds.
  TokenId Find(std::string_view word) const;
  // Find of many words at once (ids receives words.size() Ids), their
  // look-ups fetched ahead as FindOrAddWords fetches them.
  void Find(std::span<const std::string> words, TokenId* ids) const;

  // The Ids of many tokens of text at once, in order, as FindOrAddWord one
  // after another would give them (ids receives tokens.size() Ids). Every
  // token must leave eight bytes of text readable from its start. The
  // look-ups are fetched ahead, so that the cache misses of many tokens
  // overlap.
  void FindOrAddWords(const char* text, std::span<const TTokenSpan> tokens, TokenId* ids);

  // Starts an analysis: an empty dictionary and NextId 1. Words keeps its
  // texts; the new analysis overwrites them from Id 1 upward.
  void ResetDictionary();

  // Ends an analysis: the lookup table is released, Words stays.
  void ReleaseDictionary();

  // Releases every token text (an analysis that ran out of memory keeps
  // none): Words holds slot 0 alone, and NextId is 1.
  void ReleaseWords();

  // Bytes held by the lookup table and the token texts, for the memory
  // budget.
  size_t VocabularyBytes() const {
    return Dictionary.capacity() * sizeof(TSlot) + Words.capacity() * sizeof(std::string) + LongTextBytes;
  }

private:
  // Open-addressing hash table standing in for the dictionary tree: each slot
  // holds an Id (0 when empty) with the length and the head of its text, so
  // that a lookup settles a token of up to eight bytes without reading its
  // text, compares longer ones only on a likely match, and never allocates.
  // The length is SlotLength's: a token of 4 GiB or more keeps the largest
  // value, and is told apart by its text's whole length.
  struct TSlot {
    uint64_t Head;
    TokenId Id;
    uint32_t Length;
  };
  std::vector<TSlot> Dictionary;
  size_t Used = 0;
  // The Ids of the one-byte tokens met so far (0 when not yet met): every
  // separator is one, so about half of all tokens are found here without
  // hashing.
  std::array<TokenId, 256> ByteIds{};
  // Heap bytes of the texts too long to be stored inside their string.
  size_t LongTextBytes = 0;

  static uint32_t SlotLength(size_t size) { return static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)); }
  // The slot of word (of head and hash h): the one that holds it, or the
  // empty one where it would go. The table must not be empty. Every look-up
  // runs through it, inlined.
  [[gnu::always_inline]] size_t Probe(std::string_view word, uint64_t head, uint64_t h) const {
    const uint32_t length = SlotLength(word.size());
    const size_t mask = Dictionary.size() - 1;
    size_t i = h & mask;
    while (Dictionary[i].Id != 0) {
      const TSlot& slot = Dictionary[i];
      if (slot.Head == head && slot.Length == length &&
          (word.size() <= 8 || (Words[slot.Id].size() == word.size() &&
                                std::memcmp(Words[slot.Id].data() + 8, word.data() + 8, word.size() - 8) == 0)))
        return i;
      i = (i + 1) & mask;
    }
    return i;
  }
  void Grow();
  TokenId FindOrAddLongerWord(std::string_view word) {
    const uint64_t head = HeadOf(word);
    return FindOrAddHashed(word, head, HashToken(head, word));
  }
  TokenId FindOrAddHashed(std::string_view word, uint64_t head, uint64_t h);
};

}  // namespace pastiche
