// The plan of an analysis: every choice that depends on the depth and the
// settings (the layout, the level keyed by Ids, the deepest level's first
// children and contexts, the sharing of the levels among threads, the
// gauge's shares), made once when the analysis begins and read from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/trie_settings.h"

namespace pastiche {

// How the levels of a model in the node layout are shared out: Stages
// threads besides the reading one, which count levels First to the deepest
// between them; the reading thread counts the levels before First.
struct TCountingPlan {
  size_t Stages = 0;
  int32_t First = 0;
};
// The plan for a model of depth (at least 2) on threads threads (at least
// 2), with level keyedByIds counted by Ids (0: none).
TCountingPlan PlanCounting(int32_t depth, int32_t threads, int32_t keyedByIds);

struct TAnalysisPlan {
  int32_t Depth = 0;
  // The threads the analysis may use (at least 1).
  int32_t Threads = 1;
  // The edge layout (the token sequence kept, its windows sorted when the
  // file ends) rather than the node layout (the windows counted as they
  // come, level by level).
  bool EdgeLayout = false;
  // The node layout keeps the token sequence too, for an index of the text.
  bool KeepTokens = false;
  // The level counted by the windows' first Ids while every Id fits the
  // keys (0: every level counted by its owners), and the levels above it
  // that the freeze then derives and reports as steps, whether or not the
  // Ids still fit by then, so that the reports do not depend on them.
  int32_t KeyByIds = 0;
  int32_t DerivedLevels = 0;
  // The deepest level keeps each owner's first child apart, and links each
  // of its nodes to the context it leads to.
  bool FirstChildren = false;
  bool LinksContexts = false;
  // The windows are kept as they come and counted when the text ends, in
  // parts on every thread (parted_levels.h), rather than by the counting
  // threads as they come.
  bool CountsInParts = false;
  // The counting threads, as the levels are keyed by Ids or by owners;
  // none (Stages 0) where one thread counts everything.
  TCountingPlan CountingByIds;
  TCountingPlan CountingByOwners;
  // The share of the gauge that the reading of the inputs takes; the
  // freeze takes the rest.
  int ReadingShare = 80;
  // Inputs of at least PiecesFrom bytes are read in pieces of PieceBytes
  // on Threads threads (PieceBytes 0: by one thread, whatever their size).
  size_t PieceBytes = 0;
  uint64_t PiecesFrom = 0;
};

// The gauge's share for the reading in each layout, near what each part
// takes on a large file: in the node layout the levels are counted as the
// file is read and the freeze takes about a fifth; in the edge layout the
// windows are only kept while reading, and the sort and the building take
// most.
inline constexpr int NodeLayoutReadingShare = 80;
inline constexpr int EdgeLayoutReadingShare = 25;

// The plan of an analysis at depth (1 to MaxDepth) with settings.
TAnalysisPlan PlanAnalysis(int32_t depth, const TTrieSettings& settings);

}  // namespace pastiche
