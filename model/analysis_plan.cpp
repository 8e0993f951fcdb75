// The choices an analysis makes by its depth and settings.
#include "model/analysis_plan.h"

#include <algorithm>

namespace pastiche {

TCountingPlan PlanCounting(int32_t depth, int32_t threads, int32_t keyedByIds) {
  // Reading and tokenizing cost about two levels' counting: the reading
  // thread takes that much less than an equal share of the levels it
  // counts, and the levels above the one keyed by Ids, which cost nothing,
  // besides.
  const auto levels = static_cast<size_t>(depth);
  const size_t skipped = keyedByIds > 2 ? static_cast<size_t>(keyedByIds) - 2 : 0;
  const size_t counted = levels - skipped;
  const size_t stages = std::min(static_cast<size_t>(threads) - 1, counted - 1);
  // With one counting thread from depth 4, the deepest level (which keeps
  // the counts, the contexts and the first children) costs about as much
  // as the reading and every level above it: that thread takes it alone
  // (measured on the English corpus on two threads at depths 4 and 5).
  if (stages == 1 && depth >= 4) return {stages, depth};
  // A lone stage may take the first level too, where the reading costs as
  // much as both levels of depth 2 (measured on the English corpus on two
  // threads); more stages split the levels in equal numbers, so that the
  // first level, which costs little, would leave a stage idle.
  const auto share = static_cast<int64_t>(((counted + 2) * 2 / (stages + 1) + 1) / 2);
  const auto own = std::clamp<int64_t>(share - 2, stages == 1 ? 0 : 1, static_cast<int64_t>(counted - stages)) +
                   static_cast<int64_t>(skipped);
  return {stages, static_cast<int32_t>(own) + 1};
}

TAnalysisPlan PlanAnalysis(int32_t depth, const TTrieSettings& settings) {
  TAnalysisPlan plan;
  plan.Depth = depth;
  plan.Threads = std::max(settings.Threads, 1);
  plan.EdgeLayout = depth >= settings.EdgeLayoutFrom;
  plan.ReadingShare = plan.EdgeLayout ? EdgeLayoutReadingShare : NodeLayoutReadingShare;
  // Reading in pieces pays where the reading thread would do all the
  // reading's work: in the edge layout, which only keeps the tokens until
  // the text ends, and at depth 1, whose pieces count their own windows.
  // Below, the counting threads work while the reading thread cuts the next
  // block, and pieces read in turn with the counting would gain nothing.
  // Counting in parts costs the sort of the windows into them and a second
  // pass over the tokens; it gains where the parts have threads enough
  // (measured on the English corpus: depths 4 and 5 from 4 threads, depths
  // 2 and 3 from 8).
  const int32_t partsFrom = settings.PartsFromThreads > 0 ? settings.PartsFromThreads : depth >= 4 ? 3 : 8;
  plan.CountsInParts = !plan.EdgeLayout && depth >= 2 && plan.Threads >= std::max(partsFrom, 2);
  if ((plan.EdgeLayout || depth == 1 || plan.CountsInParts) && plan.Threads > 1) {
    plan.PieceBytes = std::max<size_t>(settings.PieceBytes, 1);
    plan.PiecesFrom = settings.PiecesFrom;
  }
  if (plan.EdgeLayout) return plan;
  plan.KeepTokens = settings.KeepTokens;
  // Keying a level by Ids spares the lookups of the levels above it but
  // adds their derivation to the end of the analysis: where every level has
  // a thread of its own, the deepest is the longest, and nothing is gained.
  // The freeze reports the derivations from depth 4 on in any case.
  if (depth >= 4) {
    plan.DerivedLevels = std::min(depth - 1, 4) - 2;
    if (plan.Threads < depth) plan.KeyByIds = std::min(depth - 1, 4);
  }
  // Below depth 5 too few windows go to the first child for it to pay;
  // from depth 3 the deepest nodes know the list to draw from next.
  plan.FirstChildren = depth >= 5;
  plan.LinksContexts = depth >= 3;
  if (plan.Threads > 1 && depth > 1) {
    plan.CountingByIds = PlanCounting(depth, plan.Threads, plan.KeyByIds);
    plan.CountingByOwners = PlanCounting(depth, plan.Threads, 0);
  }
  return plan;
}

}  // namespace pastiche
