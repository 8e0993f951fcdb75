// The n-gram model: a prefix tree (trie) of counts over every run of Depth
// consecutive token Ids of the analysed file, the sliding window that feeds
// it, and the vocabulary that names the Ids. One TTextModel holds all the
// state that analysis and generation share; the window owns one.
//
// TTextModel is the facade; the work is done in rooms of its own. While an
// analysis runs, the windows are counted level by level into count tables
// (node_counter.h, level_table.h), on several threads where it pays
// (counting_pipeline.h); when it ends, the levels are frozen into the node
// layout (node_layout.h), in which every list's nodes stand contiguous in
// their order from Head. From Settings.EdgeLayoutFrom on, the analysis
// keeps only the token sequence and builds the edge layout (edge_layout.h)
// instead. Generation and every reader see only the frozen layout, the same
// lists, counts and totals in either. memory_budget.h keeps the accounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/counting_pipeline.h"
#include "model/edge_layout.h"
#include "model/memory_budget.h"
#include "model/node_counter.h"
#include "model/node_layout.h"
#include "model/trie_records.h"
#include "model/trie_settings.h"
#include "model/vocabulary.h"

namespace pastiche {

// Statistics of an analysis, apart from the model's settings and state.
struct TTrieStats {
  uint64_t TokenCount = 0;  // tokens handed to AddToken
  // Nodes at each level 1 to MaxDepth (index 0 unused): the distinct runs of
  // that many tokens that begin a window, in either layout.
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};
};

class TTextModel {
public:
  TTextModel();
  ~TTextModel();
  TTextModel(const TTextModel&) = delete;
  TTextModel& operator=(const TTextModel&) = delete;

  TTrieSettings Settings;

  // The n-gram length fixed by the last analysis that got past its depth;
  // 0 before any.
  int32_t Depth = 0;
  // Slots 1 to Depth are used; slot 0 is unused so that indices read as the
  // window's positions. Once the tokens added so far are recorded, slots 1 to
  // WindowFill - 1 hold the most recent Ids (at most Depth - 1), oldest
  // first; generation reuses them as its context.
  std::array<TokenId, MaxDepth + 1> Window{};
  int32_t WindowFill = 1;
  // The root list, or nullptr until the first window of an analysis is
  // recorded (and after an analysis that failed at its depth). Its Total
  // counts the windows recorded so far; its Head is valid once frozen.
  TChoiceList* Model = nullptr;
  // The Ids of the last analysis and their texts.
  TVocabulary Vocabulary;

  // Starts counting at depth, after DropModel and the vocabulary's
  // ResetDictionary: a depth outside 1 to MaxDepth fails with "Depth must
  // be from 1 to 100" and leaves Depth as it was; else Depth is depth and
  // the window empty.
  void BeginAnalysis(int32_t depth);
  // Appends one token of the file being analysed, in file order. Its windows
  // are counted in batches: by RecordWindows, or when enough have gathered.
  void AddToken(std::string_view word) {
    Pending.push_back(Vocabulary.FindOrAddWord(word));
    ++Stats.TokenCount;
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Appends many tokens of text at once, as AddToken one after another
  // would; every token must leave eight bytes of text readable from its
  // start.
  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) {
    const size_t at = Pending.size();
    Pending.resize(at + tokens.size());
    Vocabulary.FindOrAddWords(text, tokens, Pending.data() + at);
    Stats.TokenCount += tokens.size();
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Records every complete window of the tokens added so far and brings
  // Window and WindowFill up to date; the counting threads, if any, may
  // still be at work on them until FinishAnalysis. Fails with
  // TooManyWindowsMessage, recording none of the new windows, when the
  // root's Total would pass Settings.MaxWindows, and with "Out of memory"
  // when a counting thread ran out.
  void RecordWindows();

  // Ends the analysis under way, however it ends: failure is what stopped
  // the reading (nullptr when the file was read to its end). This alone
  // decides what a failure leaves behind:
  //  - "Out of memory", or an allocation the system refused: the trie goes
  //    (DropModel), the token texts with it, and "Out of memory" is thrown;
  //  - any other failure (a read error, the window limit, a depth out of
  //    range): what was recorded is frozen for generation, as at the end of
  //    a file, and the failure is thrown again; should the freeze fail, the
  //    trie goes;
  //  - none: the windows pending are recorded and the trie is frozen; the
  //    window limit met now keeps what was recorded before it and is thrown
  //    after the freeze, and a failure of memory is met as above.
  // The dictionary is released in every case. progress, if set, is called
  // as the steps of the freeze finish (in the edge layout: the sort of the
  // windows and the building of the edges), with the steps done and the
  // steps there are; never when nothing was recorded.
  using TStepSink = std::function<void(uint32_t done, uint32_t steps)>;
  void FinishAnalysis(std::exception_ptr failure = nullptr, const TStepSink& progress = {});
  // Drops the trie: Model becomes nullptr and its storage is released.
  void DropModel();

  // Read access to the frozen trie (after FinishAnalysis), in whichever
  // layout it was built. Node composes a record from the layout; in the
  // node layout it costs a binary search for the node's list, the rest is
  // O(1) (O(list size) for the Choices and Cumulative of an edge layout list
  // past the root).
  TChoice Node(NodeRef node) const { return EdgeLayout ? Edges.Node(node) : Nodes.Node(node); }
  TChoiceList List(ListRef list) const {
    if (list == RootList) return Root;
    return EdgeLayout ? Edges.List(list) : Nodes.List(list);
  }
  TokenId IdOf(NodeRef node) const { return EdgeLayout ? Edges.IdOf(node) : Nodes.IdOf(node); }
  // The node of list whose Id is id, or Nil. O(1) for the root, a linear
  // scan elsewhere: generation needs it only where ContextAfter cannot tell.
  NodeRef FindChoice(ListRef list, TokenId id) const {
    return EdgeLayout ? Edges.FindChoice(list, id) : Nodes.FindChoice(list, id);
  }
  // The nodes of a list in order from Head, and the running sums of their
  // counts.
  TNodeRange Choices(ListRef list) const { return EdgeLayout ? Edges.Choices(list) : Nodes.Choices(list); }
  TRunningSums Cumulative(ListRef list) const {
    return EdgeLayout ? Edges.Cumulative(list) : Nodes.Cumulative(list);
  }
  // The list to draw from after the deepest node `deepest` was drawn: the
  // Children of the node reached by the last Depth - 1 tokens of its path.
  // O(1). UnknownContext for the path that ends the analysed text, whose
  // last tokens may begin no window; the caller then walks from the root.
  static constexpr ListRef UnknownContext = pastiche::UnknownContext;
  ListRef ContextAfter(NodeRef deepest) const {
    return EdgeLayout ? Edges.ContextAfter(deepest) : Nodes.ContextAfter(deepest);
  }

  // Statistics of the last analysis.
  TTrieStats Stats;
  // Bytes held now by the trie, its indexes, the batch and the vocabulary.
  size_t MemoryUsed() const;
  // The Ids of the analysed file in order, up to the end of the last
  // window recorded: after FinishAnalysis of a model in the edge layout, or
  // with Settings.KeepTokens.
  std::span<const TokenId> TokenSequence() const { return Edges.Tokens(); }
  // Throws EOutOfMemory when extraBytes more than the model holds would
  // pass Settings.MemoryBudget.
  void CheckBudget(size_t extraBytes) const { Budget.Check(OwnBytes(), extraBytes); }

  // Counts are 32-bit: an analysis stops with this message, keeping the
  // windows recorded before, when the root's Total would pass
  // Settings.MaxWindows (by default a file of about two thousand million
  // tokens).
  static constexpr const char* TooManyWindowsMessage =
      "The file is too long to analyse: it holds more than 2147483647 runs of Depth tokens";

private:
  // The tokens of one batch; AddToken hands the batch over at this size.
  static constexpr size_t BatchTokens = size_t{1} << 18;

  // The edge layout's way of recording: the tokens are kept.
  void RecordTokens();
  // The level to count by Ids in a new analysis, 0 for none.
  int32_t LevelToKeyByIds() const;
  bool IdsFitKeys() const { return Vocabulary.NextId <= std::min(Settings.PackedIdLimit, MaxPackedId + 1); }
  // Starts the counting threads where they pay and the system has them.
  void StartPipeline();
  void StopPipeline();
  // Records what is pending, stops the counting threads and freezes what
  // was recorded; returns the window limit's failure if it was met, after
  // the freeze.
  std::exception_ptr FreezeRecorded(const TStepSink& progress);
  void ReleaseConstruction();
  // Bytes held besides the levels under construction.
  size_t OwnBytes() const;
  TBudgetCheck BudgetCheck() {
    return [this](size_t extraBytes) { CheckBudget(extraBytes); };
  }

  TChoiceList Root;
  TMemoryBudget Budget{Settings.MemoryBudget};

  // Construction: the Ids not counted yet (led by the last Depth - 1 Ids of
  // the batch before, whose windows are not complete yet), the levels, and
  // the batch that one thread counts in.
  std::vector<TokenId> Pending;
  // The first Pending Ids that the token sequence holds already, with
  // Settings.KeepTokens.
  size_t PendingKept = 0;
  TNodeCounter Counter{Budget};
  TBatch Work;

  // The frozen layout in use.
  bool EdgeLayout = false;
  TNodeLayout Nodes;
  TEdgeLayout Edges;

  // The counting threads of the analysis under way, if any. Last, so that
  // they are stopped before anything they use goes.
  std::unique_ptr<TCountingPipeline> Pipeline;
};

}  // namespace pastiche
