#include "model/copy_index.h"

#include <algorithm>
#include <new>

#include "model/errors.h"
#include "model/suffix_array.h"

namespace pastiche {

namespace {

constexpr uint32_t Group = 64;

// The sizes of the levels of minima above the common-prefix lengths.
std::vector<size_t> MinimaSizes(size_t lengths) {
  std::vector<size_t> sizes;
  for (size_t size = lengths; size > Group;) {
    size = (size + Group - 1) / Group;
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace

size_t TCopyIndex::BuildBytes(size_t tokens) {
  // The sort holds the tokens with an end mark and its result (and a bit
  // per token); then the result, the inverse and the common-prefix lengths
  // stand together, with the minima.
  size_t minima = 0;
  for (size_t size : MinimaSizes(tokens + 1)) minima += size * sizeof(uint32_t);
  return std::max((tokens + 1) * 2 * sizeof(uint32_t) + tokens / 8, (3 * tokens + 1) * sizeof(uint32_t) + minima);
}

size_t TCopyIndex::Bytes() const {
  size_t bytes = Sorted.Bytes() + Rank.Bytes();
  for (const auto& level : Minima) bytes += level.Bytes();
  return bytes;
}

TCopyIndex::TCopyIndex(std::span<const TokenId> tokens, TokenId maxId, size_t budget) : Tokens(tokens) {
  const size_t n = tokens.size();
  if (n == 0) return;
  if (n >= UINT32_MAX - 1 || BuildBytes(n) + static_cast<size_t>(maxId) * sizeof(uint32_t) > budget)
    throw EOutOfMemory();
  try {
    Sorted = SuffixArray(tokens, static_cast<uint32_t>(maxId));
    // The common-prefix lengths in text order first (each at least the one
    // before less one, so the comparisons take linear time in all), each
    // suffix against the one sorted before it; Rank holds that one's start
    // until the lengths are in place.
    Rank = TBigArray<uint32_t>(n);
    constexpr uint32_t NoneBefore = UINT32_MAX;
    Rank[Sorted[0]] = NoneBefore;
    for (size_t x = 1; x < n; ++x) Rank[Sorted[x]] = Sorted[x - 1];
    uint32_t shared = 0;
    for (size_t p = 0; p < n; ++p) {
      const uint32_t before = Rank[p];
      if (before == NoneBefore) {
        shared = 0;
      } else {
        while (p + shared < n && before + shared < n && tokens[p + shared] == tokens[before + shared]) ++shared;
      }
      Rank[p] = shared;
      if (shared > 0) --shared;
    }
    Minima.emplace_back(n + 1);
    TBigArray<uint32_t>& lengths = Minima[0];
    for (size_t x = 1; x < n; ++x) lengths[x] = Rank[Sorted[x]];
    for (size_t x = 0; x < n; ++x) Rank[Sorted[x]] = static_cast<uint32_t>(x);
    for (size_t size : MinimaSizes(n + 1)) {
      const TBigArray<uint32_t>& below = Minima.back();
      TBigArray<uint32_t> level(size);
      for (size_t j = 0; j < size; ++j) {
        const size_t from = j * Group, to = std::min(below.size(), from + Group);
        level[j] = *std::min_element(below.begin() + from, below.begin() + to);
      }
      Minima.push_back(std::move(level));
    }
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

uint32_t TCopyIndex::PreviousBelow(uint32_t at, uint32_t length) const {
  // Up the levels until a group before at holds a smaller length, then down
  // into the last such group at each level.
  size_t x = at;
  size_t k = 0;
  for (;;) {
    const uint32_t* level = Minima[k].data();
    const size_t first = x / Group * Group;
    size_t y = x + 1;
    while (y > first && level[y - 1] >= length) --y;
    if (y > first) {
      x = y - 1;
      break;
    }
    // first == 0 cannot happen on the way up: position 0 holds 0.
    x = first / Group - 1;
    ++k;
  }
  while (k-- > 0) {
    const uint32_t* level = Minima[k].data();
    size_t y = std::min(x * Group + Group, Minima[k].size());
    while (level[--y] >= length) {}
    x = y;
  }
  return static_cast<uint32_t>(x);
}

uint32_t TCopyIndex::NextBelow(uint32_t at, uint32_t length) const {
  size_t x = at;
  size_t k = 0;
  for (;;) {
    const uint32_t* level = Minima[k].data();
    const size_t end = std::min(x / Group * Group + Group, Minima[k].size());
    size_t y = x;
    while (y < end && level[y] >= length) ++y;
    if (y < end) {
      x = y;
      break;
    }
    // The last level holds position n, which holds 0.
    x = end / Group;
    ++k;
  }
  while (k-- > 0) {
    const uint32_t* level = Minima[k].data();
    size_t y = x * Group;
    while (level[y] >= length) ++y;
    x = y;
  }
  return static_cast<uint32_t>(x);
}

bool TCopyIndex::Extends(const TMatch& match, TokenId id) const {
  if (id < 1) return false;
  if (match.End - match.Lo <= 8) {
    for (uint32_t x = match.Lo; x < match.End; ++x)
      if (NextToken(x, match.Length) == id) return true;
    return false;
  }
  uint32_t lo = match.Lo, hi = match.End;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (NextToken(mid, match.Length) < id) lo = mid + 1;
    else hi = mid;
  }
  return lo < match.End && NextToken(lo, match.Length) == id;
}

void TCopyIndex::Continuations(const TMatch& match, std::vector<TokenId>& ids) const {
  // The suffixes of the range stand in order of their next token; the
  // first whose next token differs is the first that shares fewer tokens.
  for (uint32_t x = match.Lo; x < match.End; x = NextBelow(x + 1, match.Length + 1))
    if (const TokenId id = NextToken(x, match.Length); id != 0) ids.push_back(id);
}

bool TCopyIndex::ContinuesOutside(const TMatch& match, std::span<const TokenId> sortedIds) const {
  for (uint32_t x = match.Lo; x < match.End; x = NextBelow(x + 1, match.Length + 1)) {
    const TokenId id = NextToken(x, match.Length);
    if (id != 0 && !std::binary_search(sortedIds.begin(), sortedIds.end(), id)) return true;
  }
  return false;
}

TCopyIndex::TMatch TCopyIndex::Suffix(const TMatch& match, uint32_t length) const {
  if (length >= match.Length) return match;
  if (length == 0) return Start();
  // The suffix of the match stands where the match stands, shifted.
  const uint32_t at = Rank[Sorted[match.Lo] + (match.Length - length)];
  return {length, PreviousBelow(at, length), NextBelow(at + 1, length)};
}

TCopyIndex::TMatch TCopyIndex::After(TMatch match, TokenId id) const {
  // No token of the file has an Id below 1; 0 stands for one the file
  // never holds.
  if (id < 1) return Start();
  for (;;) {
    // The suffixes of the range whose next token is id, if any.
    uint32_t lo = match.Lo, hi = match.End;
    if (match.End - match.Lo <= 8) {
      while (lo < match.End && NextToken(lo, match.Length) < id) ++lo;
    } else {
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (NextToken(mid, match.Length) < id) lo = mid + 1;
        else hi = mid;
      }
    }
    if (lo < match.End && NextToken(lo, match.Length) == id)
      return {match.Length + 1, lo, NextBelow(lo + 1, match.Length + 1)};
    if (match.Length == 0) return match;
    // Dropping the first token widens the range, or leaves as many places,
    // which are the same places shifted by one: none of them is followed by
    // id either, so no search is needed until the range grows.
    const uint32_t places = match.End - match.Lo;
    do match = Suffix(match, match.Length - 1);
    while (match.Length > 0 && match.End - match.Lo == places);
  }
}

}  // namespace pastiche
