// Suffix sorting of a sequence of token Ids, for the deep layout of the
// trie: every run of Depth tokens is a prefix of a suffix, so the suffixes
// in sorted order bring every group of equal prefixes together.
#pragma once

#include <cstdint>
#include <span>

#include "model/big_array.h"

namespace pastiche {

// The start positions of the suffixes of text in lexicographic order of
// their Ids (a suffix that is a prefix of another sorts first). The Ids are
// 1 to maxId. Linear time (induced sorting, as SA-IS); besides the result it
// holds a copy of text and a bit per position. text.size() < 2^32 - 1.
TBigArray<uint32_t> SuffixArray(std::span<const int32_t> text, uint32_t maxId);

}  // namespace pastiche
