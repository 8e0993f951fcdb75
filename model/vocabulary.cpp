#include "model/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace pastiche {

namespace {
// Small, so that a small file makes a small table; it doubles as it fills.
constexpr size_t InitialSlots = 64;
}  // namespace

uint64_t HeadOf(std::string_view bytes) {
  char padded[8] = {};
  std::memcpy(padded, bytes.data(), std::min<size_t>(bytes.size(), 8));
  return HeadOfReadable(padded, bytes.size());
}

namespace {
uint64_t Finish(uint64_t h) {
  h *= 0x94D049BB133111EBull;
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}
}  // namespace

uint64_t HashHead(uint64_t head, size_t length) { return Finish(head ^ (length * 0xC2B2AE3D27D4EB4Full)); }

uint64_t HashToken(uint64_t head, std::string_view bytes) {
  const size_t n = bytes.size();
  uint64_t h = head ^ (n * 0xC2B2AE3D27D4EB4Full);
  if (n > 8) {
    // Eight bytes at a time past the head, the last eight overlapping the
    // ones before when the length is not a multiple of eight.
    const char* p = bytes.data();
    for (size_t at = 8;; at += 8) {
      uint64_t w;
      std::memcpy(&w, p + std::min(at, n - 8), 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 29;
      if (at + 8 >= n) break;
    }
  }
  return Finish(h);
}

// Words grows as tokens come, within the memory budget of the analysis that
// adds them, rather than holding a table of MaxWords before any file is read.
TVocabulary::TVocabulary() { Words.emplace_back(); }

// The tables are cleared as whole blocks of memory: a piece of a reading in
// pieces starts a dictionary of its own for every chunk, and element by
// element (as assign and fill go in a build that checks each access) the
// clearing took longer than cutting a small piece.
void TVocabulary::ResetDictionary() {
  static_assert(std::is_trivially_copyable_v<TSlot>);
  Dictionary.resize(InitialSlots);
  std::memset(Dictionary.data(), 0, InitialSlots * sizeof(TSlot));
  Used = 0;
  std::memset(ByteIds.data(), 0, sizeof ByteIds);
  NextId = 1;
}

void TVocabulary::ReleaseDictionary() {
  std::vector<TSlot>().swap(Dictionary);
  Used = 0;
  std::memset(ByteIds.data(), 0, sizeof ByteIds);
}

void TVocabulary::ReleaseWords() {
  // Without allocating, as it runs where memory has run out: shrink_to_fit
  // keeps the storage when it cannot get a smaller one.
  Words.erase(Words.begin() + 1, Words.end());
  Words.shrink_to_fit();
  LongTextBytes = 0;
  NextId = 1;
}

void TVocabulary::Grow() {
  std::vector<TSlot> bigger(Dictionary.empty() ? InitialSlots : Dictionary.size() * 2, TSlot{0, 0, 0});
  const size_t mask = bigger.size() - 1;
  for (const TSlot& slot : Dictionary) {
    if (slot.Id == 0) continue;
    // A token of up to eight bytes is hashed without its text.
    const uint64_t h = slot.Length <= 8 ? HashHead(slot.Head, slot.Length) : HashToken(slot.Head, Words[slot.Id]);
    size_t i = h & mask;
    while (bigger[i].Id != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  Dictionary.swap(bigger);
}

void TVocabulary::FindOrAddWords(const char* text, std::span<const TTokenSpan> tokens, TokenId* ids) {
  // In runs of a few hundred tokens: first the heads and hashes of the run,
  // fetching each token's slot, then the look-ups in order, whose slots have
  // arrived by then. One-byte tokens need neither: ByteIds holds them.
  constexpr size_t Run = 256;
  std::array<uint64_t, Run> heads;
  std::array<uint64_t, Run> hashes;
  for (size_t from = 0; from < tokens.size(); from += Run) {
    const size_t n = std::min(Run, tokens.size() - from);
    const TTokenSpan* run = tokens.data() + from;
    if ((Used + n) * 2 > Dictionary.size()) Grow();
    const size_t mask = Dictionary.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      if (run[i].Length == 1) continue;
      const std::string_view word(text + run[i].Offset, run[i].Length);
      heads[i] = HeadOfReadable(word.data(), word.size());
      hashes[i] = HashToken(heads[i], word);
      __builtin_prefetch(&Dictionary[hashes[i] & mask]);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string_view word(text + run[i].Offset, run[i].Length);
      ids[from + i] = word.size() == 1 ? FindOrAddWord(word) : FindOrAddHashed(word, heads[i], hashes[i]);
    }
  }
}

TokenId TVocabulary::Find(std::string_view word) const {
  if (word.size() == 1) return ByteIds[static_cast<unsigned char>(word[0])];
  if (Dictionary.empty()) return 0;
  const uint64_t head = HeadOf(word);
  return Dictionary[Probe(word, head, HashToken(head, word))].Id;
}

void TVocabulary::Find(std::span<const std::string> words, TokenId* ids) const {
  // A vocabulary without a table has met no word.
  if (Dictionary.empty()) {
    std::fill(ids, ids + words.size(), 0);
    return;
  }
  constexpr size_t Run = 64;
  std::array<uint64_t, Run> heads;
  std::array<uint64_t, Run> hashes;
  const size_t mask = Dictionary.size() - 1;
  for (size_t from = 0; from < words.size(); from += Run) {
    const size_t n = std::min(Run, words.size() - from);
    const std::string* run = words.data() + from;
    for (size_t i = 0; i < n; ++i) {
      if (run[i].size() == 1) continue;
      heads[i] = HeadOf(run[i]);
      hashes[i] = HashToken(heads[i], run[i]);
      __builtin_prefetch(&Dictionary[hashes[i] & mask]);
    }
    for (size_t i = 0; i < n; ++i)
      ids[from + i] = run[i].size() == 1 ? ByteIds[static_cast<unsigned char>(run[i][0])]
                                         : Dictionary[Probe(run[i], heads[i], hashes[i])].Id;
  }
}

TokenId TVocabulary::FindOrAddHashed(std::string_view word, uint64_t head, uint64_t h) {
  if ((Used + 1) * 2 > Dictionary.size()) Grow();
  const size_t i = Probe(word, head, h);
  if (Dictionary[i].Id != 0) return Dictionary[i].Id;
  // A new token: its text goes to Words[NextId], over whatever an earlier
  // analysis left there.
  const TokenId id = NextId;
  if (static_cast<size_t>(id) < Words.size()) {
    if (Words[id].capacity() > std::string().capacity()) LongTextBytes -= Words[id].capacity();
    Words[id].assign(word);
  } else {
    Words.emplace_back(word);
  }
  if (Words[id].capacity() > std::string().capacity()) LongTextBytes += Words[id].capacity();
  Dictionary[i] = TSlot{head, id, SlotLength(word.size())};
  ++Used;
  ++NextId;
  return id;
}

}  // namespace pastiche
