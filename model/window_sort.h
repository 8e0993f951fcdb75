// The order that the edge layout of the trie is built from: the windows of
// a token sequence (the run of Depth tokens that begins at each position)
// sorted by their tokens, with the length that each shares with the one
// before it, on as many threads as the analysis may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/big_array.h"
#include "model/workers.h"

namespace pastiche {

struct TSortedWindows {
  // The first positions of the windows in order of their first Depth
  // tokens. Equal windows stand together, in an order that depends on the
  // way of sorting but not on the number of threads.
  TBigArray<uint32_t> Order;
  // Common[i]: how many leading tokens window Order[i] shares with window
  // Order[i - 1], at most Depth; Common[0] is 0.
  TBigArray<uint8_t> Common;
  // Sharing[d]: how many i from 1 on have Common[i] == d, d from 0 to Depth.
  std::vector<uint64_t> Sharing;
};

enum class TWindowSortWay {
  // A suffix array by induced sorting, linear time on one thread; its
  // suffixes that begin a window are the windows in order.
  Induced,
  // Prefix doubling: the windows grouped by their first token, then each
  // group that holds equal windows split by the rank of the tokens k
  // further on, k doubling from round to round (capped so that the last
  // round reaches Depth), until no group is left or Depth is reached. Each
  // round's groups are sorted at once on every thread, a large one by a
  // radix sort shared among the threads; real text needs few rounds past
  // the first ones, as most windows are told apart after a few tokens.
  Doubling,
};

// Sorts the windows beginning at positions 0 to windows - 1 of tokens,
// windows <= tokens.size() - depth + 1, by their first depth tokens (1 to
// 255). The Ids are 1 to maxId. tokens.size() < 2^32 - 1. progress, if set,
// is called on the calling thread after each step with the steps done and
// SortSteps of them.
TSortedWindows SortWindows(std::span<const int32_t> tokens, size_t windows, uint32_t depth, uint32_t maxId,
                           TWindowSortWay way, TWorkers& workers,
                           const std::function<void(uint32_t done, uint32_t steps)>& progress = {});

// The steps that SortWindows reports at most, and the bytes it holds at
// most besides tokens and its result.
uint32_t SortSteps(uint32_t depth, TWindowSortWay way);
size_t SortBytes(size_t tokens, uint32_t maxId, TWindowSortWay way);

}  // namespace pastiche
