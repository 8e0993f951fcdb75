// The builder of a model: the counting state of one analysis, which takes
// the tokens of the text in order, counts every run of Depth consecutive
// token Ids, and freezes what it counted into a TFrozenModel when the
// analysis ends. It goes with the analysis.
//
// The work is done in rooms of its own. While an analysis runs, the windows
// are counted level by level into count tables (node_counter.h,
// level_table.h), on several threads where it pays (counting_pipeline.h);
// when it ends, the levels are frozen into the node layout (node_layout.h),
// in which every list's nodes stand contiguous in their order from Head.
// Where the plan says so (analysis_plan.h), the analysis keeps only the
// token sequence and builds the edge layout (edge_layout.h) instead.
// memory_budget.h keeps the accounts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/analysis_plan.h"
#include "model/counting_pipeline.h"
#include "model/edge_layout.h"
#include "model/frozen_model.h"
#include "model/memory_budget.h"
#include "model/node_counter.h"
#include "model/node_layout.h"
#include "model/token_sink.h"
#include "model/trie_records.h"
#include "model/trie_settings.h"
#include "model/vocabulary.h"

namespace pastiche {

class TModelBuilder final : public TTokenSink {
public:
  explicit TModelBuilder(const TTrieSettings& settings = {});
  ~TModelBuilder() override;
  TModelBuilder(const TModelBuilder&) = delete;
  TModelBuilder& operator=(const TModelBuilder&) = delete;

  const TTrieSettings Settings;

  // Starts counting at depth: a depth outside 1 to MaxDepth fails with
  // "Depth must be from 1 to 100" and begins nothing; else the plan is made
  // and the window empty.
  void BeginAnalysis(int32_t depth);
  bool Began() const { return Plan.Depth != 0; }
  const TAnalysisPlan& AnalysisPlan() const { return Plan; }
  int32_t Depth() const { return Plan.Depth; }

  // Slots 1 to Depth are used; slot 0 is unused so that indices read as the
  // window's positions. Once the tokens added so far are recorded, slots 1 to
  // WindowFill - 1 hold the most recent Ids (at most Depth - 1), oldest
  // first.
  std::array<TokenId, MaxDepth + 1> Window{};
  int32_t WindowFill = 1;
  // The Ids of the analysis and their texts; the encoding is the way the
  // text is read.
  TVocabulary Vocabulary;
  // Statistics of the analysis so far.
  TTrieStats Stats;

  // Appends one token of the text, in order. Its windows are counted in
  // batches: by RecordWindows, or when enough have gathered.
  void AddToken(std::string_view word) override {
    Pending.push_back(Vocabulary.FindOrAddWord(word));
    ++Stats.TokenCount;
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Appends many tokens of text at once, as AddToken one after another
  // would; every token must leave eight bytes of text readable from its
  // start.
  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) override {
    const size_t at = Pending.size();
    Pending.resize(at + tokens.size());
    Vocabulary.FindOrAddWords(text, tokens, Pending.data() + at);
    Stats.TokenCount += tokens.size();
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  void CheckRoom(size_t extraBytes) const override { CheckBudget(extraBytes); }
  // Appends the tokens of Ids already in the vocabulary, in order, as
  // AddToken of their texts would; their windows are counted in batches.
  void AddIds(std::span<const TokenId> ids) {
    while (!ids.empty()) {
      const size_t take = std::min(ids.size(), BatchTokens - std::min(BatchTokens, Pending.size()) + 1);
      Pending.insert(Pending.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take));
      Stats.TokenCount += take;
      ids = ids.subspan(take);
      if (Pending.size() >= BatchTokens) RecordWindows();
    }
  }
  // At depth 1: whether tokens tokens counted apart by their Ids may be
  // added by AddCountedIds; where not (the window limit near, the tokens
  // kept, or Ids pending), AddIds must take them.
  bool CanAddCountedIds(size_t tokens) const;
  // Appends tokens tokens counted apart by their Ids, counts[k] of Id ids[k]
  // for every k, as AddIds of them would.
  void AddCountedIds(std::span<const TokenId> ids, std::span<const uint32_t> counts, size_t tokens);
  // Records every complete window of the tokens added so far and brings
  // Window and WindowFill up to date; the counting threads, if any, may
  // still be at work on them until FinishAnalysis. Fails with
  // TooManyWindowsMessage, recording none of the new windows, when the
  // root's Total would pass Settings.MaxWindows, and with "Out of memory"
  // when a counting thread ran out.
  void RecordWindows();
  // Windows recorded so far.
  int64_t Windows() const { return Root.Total; }

  // Ends the analysis under way, however it ends: failure is what stopped
  // the reading (nullptr when the text was read to its end). This alone
  // decides what a failure leaves behind:
  //  - "Out of memory", or an allocation the system refused: the lists go,
  //    the token texts with them, and "Out of memory" is thrown;
  //  - any other failure (a read error, the window limit, a depth out of
  //    range): what was recorded is frozen for generation, as at the end of
  //    a file, and the failure is thrown again; should the freeze fail, the
  //    lists go;
  //  - none: the windows pending are recorded and frozen; the window limit
  //    met now keeps what was recorded before it and is thrown after the
  //    freeze, and a failure of memory is met as above.
  // The frozen model is made in every case, and TakeModel hands it over.
  // progress, if set, is called as the steps of the freeze finish (in the
  // edge layout: the sort of the windows and the building of the edges),
  // with the steps done and the steps there are; never when nothing was
  // recorded.
  using TStepSink = std::function<void(uint32_t done, uint32_t steps)>;
  void FinishAnalysis(std::exception_ptr failure = nullptr, const TStepSink& progress = {});
  // The model that FinishAnalysis froze (once; nullptr after).
  std::shared_ptr<const TFrozenModel> TakeModel() { return std::move(Frozen); }

  // Bytes held now by the lists, their indexes, the batch and the
  // vocabulary.
  size_t MemoryUsed() const;
  // Throws EOutOfMemory when extraBytes more than the builder holds would
  // pass Settings.MemoryBudget.
  void CheckBudget(size_t extraBytes) const { Budget.Check(OwnBytes(), extraBytes); }

private:
  // The tokens of one batch; AddToken hands the batch over at this size.
  static constexpr size_t BatchTokens = size_t{1} << 18;

  // The edge layout's way of recording: the tokens are kept.
  void RecordTokens();
  bool IdsFitKeys() const { return Vocabulary.NextId <= std::min(Settings.PackedIdLimit, MaxPackedId + 1); }
  // Starts the counting threads where they pay and the system has them.
  void StartPipeline();
  void StopPipeline();
  // With Plan.CountsInParts: keeps the tokens of the next windows windows
  // of Pending, and counts those kept when the analysis ends.
  void KeepWindows(size_t windows);
  void CountKept();
  // Counts the next windows windows of Pending into the levels as they
  // come, on the counting threads where there are some.
  void CountBatch(size_t windows);
  // Records what is pending, stops the counting threads and freezes what
  // was recorded; returns the window limit's failure if it was met, after
  // the freeze.
  std::exception_ptr FreezeRecorded(const TStepSink& progress);
  void ReleaseConstruction();
  // Drops what was counted and frozen.
  void DropLists();
  // Hands what is frozen to a TFrozenModel.
  void MakeModel();
  // Bytes held besides the levels under construction.
  size_t OwnBytes() const;
  TBudgetCheck BudgetCheck() {
    return [this](size_t extraBytes) { CheckBudget(extraBytes); };
  }

  TAnalysisPlan Plan;
  TChoiceList Root;
  TMemoryBudget Budget{Settings.MemoryBudget};

  // Construction: the Ids not counted yet (led by the last Depth - 1 Ids of
  // the batch before, whose windows are not complete yet), the levels, and
  // the batch that one thread counts in.
  std::vector<TokenId> Pending;
  // The first Pending Ids that the token sequence holds already, with
  // Plan.KeepTokens.
  size_t PendingKept = 0;
  TNodeCounter Counter{Budget};
  TBatch Work;
  // With Plan.CountsInParts, the tokens of the windows recorded, with the
  // Depth - 1 that end the last: the first KeptTokens values of Kept.
  TBigArray<TokenId> Kept;
  size_t KeptTokens = 0;

  // The layouts, until the frozen model takes them.
  std::unique_ptr<TNodeLayout> Nodes = std::make_unique<TNodeLayout>();
  std::unique_ptr<TEdgeLayout> Edges = std::make_unique<TEdgeLayout>();
  std::shared_ptr<const TFrozenModel> Frozen;

  // The counting threads of the analysis under way, if any. Last, so that
  // they are stopped before anything they use goes.
  std::unique_ptr<TCountingPipeline> Pipeline;
};

}  // namespace pastiche
