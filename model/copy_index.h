// An index of the analysed file's token sequence that follows a text as it
// is written: after each token, the longest suffix of the text that stands
// somewhere in the file, and which next tokens would lengthen it. It is what
// keeps a generated text from copying long runs of the file verbatim, and
// what measures how much of a text was copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/big_array.h"
#include "model/trie_records.h"

namespace pastiche {

// The suffixes of the file's tokens in sorted order (a suffix array), its
// inverse, and how many leading tokens each suffix shares with the one
// before it. The places where a run of tokens P stands are the suffixes
// that begin with P, and those stand together in the sorted order: the
// match of a text is P, its longest suffix that stands in the file, as that
// range. Appending a token narrows the range to the suffixes whose next
// token it is (a binary search); where none is left, P loses its first
// token, and the range of the rest is found from one of its places through
// the inverse, widened while the neighbours share as many tokens. Each
// widening scans the common-prefix lengths, with the minimum of every 64 of
// them (and of every 64 of those, and so on) to step over long ranges.
//
// 12 bytes per token, besides the tokens themselves, which the index reads
// but does not own: they must outlive it, unchanged.
class TCopyIndex {
public:
  // The longest suffix of a text that stands in the file: its Length in
  // tokens, and the suffixes [Lo, End) of the sorted order that begin with
  // it (every suffix for Length 0).
  struct TMatch {
    uint32_t Length = 0;
    uint32_t Lo = 0;
    uint32_t End = 0;
  };

  TCopyIndex() = default;
  // Builds the index of tokens, whose Ids are 1 to maxId. Fails with
  // EOutOfMemory ("Out of memory") when it would need more than budget
  // bytes at its peak (BuildBytes) or the system refuses the memory.
  TCopyIndex(std::span<const TokenId> tokens, TokenId maxId, size_t budget);

  // The most bytes that building an index of that many tokens holds at
  // once, and what the finished index holds (Bytes).
  static size_t BuildBytes(size_t tokens);
  size_t Bytes() const;

  // The match of the empty text.
  TMatch Start() const { return {0, 0, static_cast<uint32_t>(Tokens.size())}; }
  // The match of the text after id is appended to the text whose match is
  // match; an id below 1 (a token the file never holds) ends every match.
  // Amortised over a text, O(log n) per token.
  TMatch After(TMatch match, TokenId id) const;
  // Whether the match followed by id stands in the file, so that appending
  // id would make the match one token longer.
  bool Extends(const TMatch& match, TokenId id) const;
  // The match of the text's last length tokens, length <= match.Length.
  TMatch Suffix(const TMatch& match, uint32_t length) const;
  // The distinct tokens that follow the match somewhere in the file, in
  // order of Id, appended to ids: one step through the range per token.
  void Continuations(const TMatch& match, std::vector<TokenId>& ids) const;
  // Whether some token that is not among sortedIds follows the match
  // somewhere in the file: at most sortedIds.size() + 2 steps.
  bool ContinuesOutside(const TMatch& match, std::span<const TokenId> sortedIds) const;
  // Whether appending id would make the match longer than limit tokens.
  bool ExceedsAfter(const TMatch& match, TokenId id, uint32_t limit) const {
    if (match.Length < limit) return false;
    return Extends(match.Length > limit ? Suffix(match, limit) : match, id);
  }

private:
  // The token after the first length tokens of the suffix at sorted
  // position x, 0 where the file ends first (so it sorts first, as the
  // shorter suffix does).
  TokenId NextToken(uint32_t x, uint32_t length) const {
    const size_t at = size_t{Sorted[x]} + length;
    return at < Tokens.size() ? Tokens[at] : 0;
  }
  // The last position x <= at, and the first x >= at, whose common-prefix
  // length is below length (length >= 1; positions 0 and n have 0).
  uint32_t PreviousBelow(uint32_t at, uint32_t length) const;
  uint32_t NextBelow(uint32_t at, uint32_t length) const;

  std::span<const TokenId> Tokens;
  TBigArray<uint32_t> Sorted;  // the suffix array
  TBigArray<uint32_t> Rank;    // its inverse: Rank[Sorted[x]] == x
  // Minima[0][x], 1 <= x < n: the tokens that the suffixes at x - 1 and x
  // share; 0 at x = 0 and x = n. Minima[k + 1][j] is the minimum of
  // Minima[k][64 j] to Minima[k][64 j + 63]; the last level has at most 64.
  std::vector<TBigArray<uint32_t>> Minima;
};

// What a text copies from the file, gathered token by token from the
// lengths of its matches.
struct TCopyReport {
  // The width of the windows counted in CopiedWindows.
  static constexpr uint32_t Window = 20;
  uint64_t Tokens = 0;
  uint32_t LongestCopy = 0;    // the longest run of the text that stands in the file
  uint64_t CopiedWindows = 0;  // windows of Window tokens that stand in the file

  // Adds the next token of the text, whose match has matchLength tokens.
  void Add(uint32_t matchLength) {
    ++Tokens;
    if (matchLength > LongestCopy) LongestCopy = matchLength;
    if (matchLength >= Window) ++CopiedWindows;
  }
  // The share of the text's windows of Window tokens that stand in the
  // file; 0 for a text shorter than a window.
  double CopiedShare() const {
    if (Tokens < Window) return 0;
    return static_cast<double>(CopiedWindows) / static_cast<double>(Tokens - Window + 1);
  }
};

}  // namespace pastiche
