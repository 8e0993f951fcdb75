#include "model/vocabulary.h"

#include <cstring>

namespace pastiche {

namespace {
constexpr size_t InitialSlots = 1024;
}  // namespace

uint64_t HashBytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(p[i]) << (8 * i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

TVocabulary::TVocabulary() { Words.reserve(MaxWords + 1); Words.emplace_back(); }

void TVocabulary::ResetDictionary() {
  Dictionary.assign(InitialSlots, TSlot{0, 0});
  Used = 0;
  ByteIds.fill(0);
  NextId = 1;
}

void TVocabulary::ReleaseDictionary() {
  std::vector<TSlot>().swap(Dictionary);
  std::vector<uint64_t>().swap(Hashes);
  Used = 0;
  ByteIds.fill(0);
}

void TVocabulary::Grow() {
  std::vector<TSlot> bigger(Dictionary.empty() ? InitialSlots : Dictionary.size() * 2, TSlot{0, 0});
  const size_t mask = bigger.size() - 1;
  for (const TSlot& slot : Dictionary) {
    if (slot.Id == 0) continue;
    size_t i = HashBytes(Words[slot.Id]) & mask;
    while (bigger[i].Id != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  Dictionary.swap(bigger);
}

void TVocabulary::FindOrAddWords(std::span<const std::string_view> words, TokenId* ids) {
  constexpr size_t SlotLead = 32;
  constexpr size_t TextLead = 16;
  const size_t n = words.size();
  Hashes.resize(n);
  for (size_t i = 0; i < n; ++i) Hashes[i] = words[i].size() == 1 ? 0 : HashBytes(words[i]);
  for (size_t i = 0; i < n; ++i) {
    // The slot of a word a little ahead, and the text of the word that the
    // slot of one nearer ahead names (the likely match).
    const size_t mask = Dictionary.size() - 1;
    if (i + SlotLead < n && words[i + SlotLead].size() > 1 && !Dictionary.empty())
      __builtin_prefetch(&Dictionary[Hashes[i + SlotLead] & mask]);
    if (i + TextLead < n && words[i + TextLead].size() > 1 && !Dictionary.empty()) {
      const TokenId likely = Dictionary[Hashes[i + TextLead] & mask].Id;
      if (likely != 0) __builtin_prefetch(&Words[likely]);
    }
    const std::string_view word = words[i];
    if (word.size() == 1) {
      ids[i] = FindOrAddWord(word);
    } else {
      ids[i] = FindOrAddHashed(word, Hashes[i]);
    }
  }
}

TokenId TVocabulary::FindOrAddHashed(std::string_view word, uint64_t h) {
  if ((Used + 1) * 2 > Dictionary.size()) Grow();
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = Dictionary.size() - 1;
  size_t i = h & mask;
  while (Dictionary[i].Id != 0) {
    if (Dictionary[i].Tag == tag && Words[Dictionary[i].Id] == word) return Dictionary[i].Id;
    i = (i + 1) & mask;
  }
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
  Dictionary[i] = TSlot{id, tag};
  ++Used;
  ++NextId;
  return id;
}

}  // namespace pastiche
