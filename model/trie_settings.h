// The settings of an analysis, apart from the model's state: what each one
// limits or enables, and what it costs. The defaults suit the program;
// tests change them to try every way on small files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "model/memory_budget.h"

namespace pastiche {

// The machine's hardware threads, at least 1. Asked of the system once: it
// reads a file of the kernel's for the answer, which took a few per cent of
// the time of many small analyses, each on a new model.
inline int32_t HardwareThreads() {
  static const auto threads = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  return threads;
}

struct TTrieSettings {
  // Counts are 32-bit: an analysis stops before the root's Total would pass
  // this, keeping the windows recorded before. Costs nothing.
  int64_t MaxWindows = INT32_MAX;
  // The bytes the model may hold; an analysis that would pass it fails with
  // "Out of memory" and leaves no model. Costs a sum of a few sizes per
  // allocation and per read block.
  size_t MemoryBudget = DefaultMemoryBudget();
  // The depth from which an analysis builds the edge layout: about a tenth
  // of the node layout's memory at depth 20, and a sort of the windows when
  // the file ends. Both layouts give the same results. Measured on a large
  // English text, the edge layout is as fast as the node layout at depth 6
  // on one thread and faster on more (and takes less memory), slower at
  // depth 5 on any.
  int32_t EdgeLayoutFrom = 6;
  // While every Id is below this, a model of depth 4 or more in the node
  // layout counts one level by the windows' first Ids and derives the levels
  // above it when the analysis ends: fewer look-ups per window, for a
  // derivation at the end. An Id that reaches it turns the analysis to
  // counting by owners on the spot.
  int32_t PackedIdLimit = (int32_t{1} << 21);
  // The threads an analysis may use: in the node layout one per share of
  // the levels, for a batch of Ids per thread in flight; in the edge layout
  // all of them for the sort of the windows and the building of the edges,
  // about 20 bytes per token while sorting on any number. Faster on a
  // machine of several cores; 1 does everything on the reading thread. By
  // default the machine's hardware threads.
  int32_t Threads = HardwareThreads();
  // Whether an analysis in the node layout keeps the file's token sequence
  // too (TTextModel::TokenSequence), for an index of the file's text: 4
  // bytes per token, within MemoryBudget. The edge layout always keeps it.
  bool KeepTokens = false;
  // With more than one thread, inputs of at least PiecesFrom bytes in all,
  // of sizes known ahead, are read in pieces of PieceBytes, one per thread,
  // each cut into tokens by a thread of its own (piece_reader.h); the Ids,
  // and so the model, are those of a reading by one thread. Costs a buffer
  // of a piece per thread and the pieces' Ids and vocabularies.
  size_t PieceBytes = size_t{1} << 18;
  uint64_t PiecesFrom = uint64_t{2} << 20;
  // On PartsFromThreads threads or more (0: from 3 at depths 4 and 5, from
  // 8 below, where the counting threads of the levels do as well), a model
  // in the node layout past the first level keeps its windows' tokens (4
  // bytes each) as the text is read, and counts them when it ends: in parts
  // on every thread from PartsFromWindows windows (parted_levels.h), by one
  // thread below, where the parts cost more than they share. The model is
  // the same either way.
  int32_t PartsFromThreads = 0;
  size_t PartsFromWindows = size_t{1} << 16;
};

}  // namespace pastiche
