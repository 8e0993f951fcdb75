// The n-gram model: a prefix tree (trie) of counts over every run of Depth
// consecutive token Ids of the analysed file, the sliding window that feeds
// it, and the vocabulary that names the Ids. One TTextModel holds all the
// state that analysis and generation share; the window owns one.
//
// The trie lives in two shapes. While an analysis runs, each level is a
// hash table whose cache-line buckets hold the nodes themselves (owner, Id,
// count and order of creation), the deepest level keeping each owner's
// first child apart, and windows are counted in batches one level at a
// time, so that the memory accesses of many windows overlap (from depth 4
// one level is keyed by the window's first Ids, and the levels above it
// are derived from it at the end). When the analysis ends the trie is
// frozen into a read-only layout in which every list's nodes stand
// contiguous in their order from Head; generation and every reader see
// only that layout.
//
// Deep models take another way: from Settings.EdgeLayoutFrom on, the
// analysis keeps only the token sequence and builds the edge layout
// (edge_layout.h) when it ends. The readers below see the same lists,
// counts and totals in either layout.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/big_array.h"
#include "model/edge_layout.h"
#include "model/trie_records.h"
#include "model/trie_settings.h"
#include "model/vocabulary.h"

namespace pastiche {

class TTextModel {
public:
  TTextModel();
  ~TTextModel();
  TTextModel(const TTextModel&) = delete;
  TTextModel& operator=(const TTextModel&) = delete;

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

  // Appends one token of the file being analysed, in file order. Its windows
  // are counted in batches: by RecordWindows, or when enough have gathered.
  void AddToken(std::string_view word) {
    Pending.push_back(Vocabulary.FindOrAddWord(word));
    ++TokenCount;
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Appends many tokens of text at once, as AddToken one after another
  // would; every token must leave eight bytes of text readable from its
  // start.
  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) {
    const size_t at = Pending.size();
    Pending.resize(at + tokens.size());
    Vocabulary.FindOrAddWords(text, tokens, Pending.data() + at);
    TokenCount += tokens.size();
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Records every complete window of the tokens added so far and brings
  // Window and WindowFill up to date; the counting threads, if any, may
  // still be at work on them until FinishAnalysis. Fails with
  // TooManyWindowsMessage, recording none of the new windows, when the
  // root's Total would pass Settings.MaxWindows, and with "Out of memory"
  // when a counting thread ran out.
  void RecordWindows();

  // Drops the trie: Model becomes nullptr and its storage is released.
  void DropModel();
  // Called when an analysis ends, however it ends: records what is pending,
  // releases the dictionary and freezes the trie for generation (in the
  // edge layout: sorts the windows and builds the edges). progress, if set,
  // is called as the steps of the freeze finish, with the steps done and
  // the steps there are; none when nothing was recorded.
  using TStepSink = std::function<void(uint32_t done, uint32_t steps)>;
  void FinishAnalysis(const TStepSink& progress = {});

  // Read access to the frozen trie (after FinishAnalysis). Node composes a
  // record from the layout; in the node layout it costs a binary search for
  // the node's list, the rest is O(1) (O(list size) for the Choices and
  // Cumulative of an edge layout list past the root).
  TChoice Node(NodeRef node) const { return EdgeLayout ? Edges.Node(node) : FrozenNode(node); }
  TChoiceList List(ListRef list) const {
    if (list == RootList) return Root;
    return EdgeLayout ? Edges.List(list) : FrozenList(list);
  }
  TokenId IdOf(NodeRef node) const { return EdgeLayout ? Edges.IdOf(node) : Frozen[node].Id; }
  // The node of list whose Id is id, or Nil. O(1) for the root, a linear
  // scan elsewhere: generation needs it only where ContextAfter cannot tell.
  NodeRef FindChoice(ListRef list, TokenId id) const {
    return EdgeLayout ? Edges.FindChoice(list, id) : FrozenFindChoice(list, id);
  }

  // The nodes of a list in order from Head, and the running sums of their
  // counts.
  TNodeRange Choices(ListRef list) const { return EdgeLayout ? Edges.Choices(list) : FrozenChoices(list); }
  TRunningSums Cumulative(ListRef list) const {
    return EdgeLayout ? Edges.Cumulative(list) : FrozenCumulative(list);
  }

  // The list to draw from after the deepest node `deepest` was drawn: the
  // Children of the node reached by the last Depth - 1 tokens of its path.
  // O(1). UnknownContext for the path that ends the analysed text, whose
  // last tokens may begin no window; the caller then walks from the root.
  static constexpr ListRef UnknownContext = pastiche::UnknownContext;
  ListRef ContextAfter(NodeRef deepest) const {
    return EdgeLayout ? Edges.ContextAfter(deepest) : FrozenContextAfter(deepest);
  }

  // Statistics of the last analysis.
  uint64_t TokenCount = 0;  // tokens handed to AddToken
  // Nodes at each level 1 to MaxDepth (index 0 unused): the distinct runs of
  // that many tokens that begin a window, in either layout.
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};

  // Counts are 32-bit: an analysis stops with this message, keeping the
  // windows recorded before, when the root's Total would pass
  // Settings.MaxWindows (by default a file of about two thousand million
  // tokens).
  static constexpr const char* TooManyWindowsMessage =
      "The file is too long to analyse: it holds more than 2147483647 runs of Depth tokens";

  // Bytes held now by the trie, its indexes, the batch and the vocabulary.
  size_t MemoryUsed() const;

  // The Ids of the analysed file in order, up to the end of the last
  // window recorded: after FinishAnalysis of a model in the edge layout, or
  // with Settings.KeepTokens.
  std::span<const TokenId> TokenSequence() const { return Edges.Tokens(); }

  // The largest Id that a key by Ids can hold (21 bits).
  static constexpr int32_t MaxPackedId = (int32_t{1} << 21) - 1;

  TTrieSettings Settings;

private:
  // The tokens of one batch; AddToken hands the batch over at this size.
  static constexpr size_t BatchTokens = size_t{1} << 18;

  // A node of one level as the frozen layout is built from it. Parent is
  // the node's owner in the level above (unused on level 1).
  struct TRecord {
    uint32_t Parent;
    TokenId Id;
    uint32_t Count;
  };
  // The same above the deepest level, where the freeze adds the counts up.
  struct TInnerRecord {
    uint32_t Parent;
    TokenId Id;
  };
  // One level past the first under construction: an open-addressing table
  // of buckets, probed bucket by bucket, each holding its nodes in one cache
  // line: the key (the owner's number in the level above and the Id), on
  // the deepest level the count, and the node's number in its level, which
  // is its order of creation (on the deepest level of a deep model, its
  // order among the nodes of the table). Counting a window reads one line.
  // A table of 2^Bits buckets holds at most Limit nodes (7/8 of its slots)
  // before it doubles. The first level needs no table: its node of Id is
  // node Id - 1; FirstCounts has an entry for each, its count in a model of
  // depth 1 (deeper models add the counts up at the freeze, as below).
  //
  // Above the deepest level every window goes on to a child, so a node's
  // count is the sum of its children's, which the freeze adds up: those
  // levels keep no counts, five nodes to a line (TInnerBucket), and a
  // window that finds its node there only reads the line. The deepest
  // level keeps four counted nodes to a line (TBucket).
  struct alignas(64) TBucket {
    using TKey = uint64_t;
    static constexpr size_t Slots = 4;
    static constexpr bool Counted = true;
    uint64_t Keys[Slots];  // (owner << 32) | Id; 0 is a free slot, as Ids start at 1
    uint32_t Counts[Slots];
    uint32_t Nodes[Slots];
  };
  struct alignas(64) TInnerBucket {
    using TKey = uint64_t;
    static constexpr size_t Slots = 5;
    static constexpr bool Counted = false;
    uint64_t Keys[Slots];
    uint32_t Nodes[Slots];
  };
  // A level keyed by four Ids: the last three in the low 64 bits, as a
  // triple, the first in High. Four uncounted nodes to a line.
  struct TWideKey {
    uint64_t Low;
    uint32_t High;
  };
  struct alignas(64) TWideBucket {
    using TKey = TWideKey;
    static constexpr size_t Slots = 4;
    static constexpr bool Counted = false;
    uint64_t Keys[Slots];  // the low bits; 0 is a free slot
    uint32_t Highs[Slots];
    uint32_t Nodes[Slots];
  };
  // On the deepest level of a deep model most windows go to the first child
  // their owner received, so from depth 5 that child stands in
  // FirstChildren by the owner's number, read in one access, and only the
  // later children go to Table (Tabled of them, numbered in their order of
  // creation). An owner's first child is its oldest, so the order of each
  // list follows from the two.
  // On the deepest level of a model of depth 3 or more every node has a
  // context: the node of the level above that the last Depth - 1 tokens of
  // its path reach (the one of the window after the window that created
  // it), plus one, or 0 while that window has not come. Contexts[i] holds
  // it for node i, or in a deep model for the i-th node of Table, and
  // FirstContexts by owner for the first children, which keeps them out of
  // the line that nearly every window reads. Waiting is the node that the
  // last window counted created, whose context the next window brings
  // (NoNode if none): in a deep model, a first child's owner, or a later
  // child's number in Table with TabledChild set.
  static constexpr uint32_t NoNode = UINT32_MAX;
  static constexpr uint32_t TabledChild = uint32_t{1} << 31;
  struct TFirstChild {
    TokenId Id;  // 0: the owner has no child yet
    uint32_t Count;
  };
  struct TLevel {
    TBigArray<TBucket> Table;            // the deepest level
    TBigArray<TInnerBucket> InnerTable;  // the levels above it
    TBigArray<TWideBucket> WideTable;    // the fourth, while keyed by Ids
    unsigned Bits = 0;
    uint32_t Limit = 0;
    uint32_t Size = 0;
    TBigArray<TFirstChild> FirstChildren;
    TBigArray<uint32_t> FirstContexts;
    uint32_t Tabled = 0;
    TBigArray<uint32_t> Contexts;
    uint32_t Waiting = NoNode;
  };

  // A batch of windows on its way through the levels: the Ids of its
  // windows (Windows + Depth - 1 of them) and per window its node at the
  // level counted last.
  struct TBatch {
    std::vector<TokenId> Ids;
    std::vector<uint32_t> Current;
    size_t Windows = 0;
  };
  class TPipeline;

  template <class TTable>
  static TBigArray<TTable>& TableOf(TLevel& level);
  // Doubles a level's table, or makes its first one, large enough for
  // atLeast nodes.
  template <class TTable>
  void GrowTable(int32_t levelNumber, TLevel& level, uint32_t atLeast = 0);
  void CountFirstLevel(TBatch& batch);
  // The level that the analysis under way counts by Ids, 3 or 4, with no
  // levels from 2 up to it yet; 0 when every level is counted by owner.
  int32_t KeyedByIds = 0;
  bool IdsFitKeys() const { return Vocabulary.NextId <= std::min(Settings.PackedIdLimit, MaxPackedId + 1); }
  // The keys by Ids of the window whose Ids begin at ids.
  static uint64_t TripleKey(const TokenId* ids) {
    return (static_cast<uint64_t>(ids[0]) << 42) | (static_cast<uint64_t>(ids[1]) << 21) |
           static_cast<uint64_t>(ids[2]);
  }
  static TWideKey QuadKey(const TokenId* ids) { return {TripleKey(ids + 1), static_cast<uint32_t>(ids[0])}; }
  // Derives the level above the one counted by Ids: takes that level's
  // nodes out of its table, in order of creation, counts the level above
  // from them (by Ids if it is the third) and returns them keyed by their
  // owners in it. The level above is then the one counted by Ids, if any.
  TBigArray<TInnerRecord> DeriveLevelAbove();
  template <class TTable>
  TBigArray<TInnerRecord> DeriveLevelAbove(int32_t levelNumber);
  // Goes on counting every level by owner: the levels keyed by Ids derived
  // and their tables keyed by owners again.
  void StopCountingByIds();
  void CountLevel(int32_t level, TBatch& batch);
  // Where a level's table stands while windows are counted in it, and the
  // fetch of a key's bucket and the one after it (where a key goes when its
  // home is full) into the cache.
  template <class TTable>
  struct TTableView {
    explicit TTableView(TLevel& level)
        : Table(TableOf<TTable>(level).data()),
          Mask(TableOf<TTable>(level).size() - 1),
          Shift(64 - level.Bits) {}
    inline void Fetch(typename TTable::TKey key) const;
    TTable* Table;
    size_t Mask;
    unsigned Shift;
  };
  // Counts key in level's table (where the table keeps counts), creating
  // its node if the table holds none, numbered held, the nodes the table
  // holds, after growing the table when held has reached its limit; at
  // follows the table. Returns the node and whether it was created.
  template <class TTable>
  [[gnu::always_inline]] inline std::pair<uint32_t, bool> CountKey(int32_t levelNumber, TLevel& level,
                                                                   TTableView<TTable>& at,
                                                                   typename TTable::TKey key, uint32_t held);
  template <class TTable, bool LinkContexts, bool ByIds = false>
  void CountWindows(int32_t levelNumber, TLevel& level, TBatch& batch);
  void CountDeepest(int32_t levelNumber, TLevel& level, TBatch& batch);
  void GrowDeepest(int32_t levelNumber, TLevel& level, size_t owners, size_t nodes);
  bool LinksContexts(int32_t levelNumber) const { return levelNumber == Depth && Depth >= 3; }
  // Below depth 5 too few windows go to the first child for it to pay.
  bool KeepsFirstChildren(int32_t levelNumber) const { return levelNumber == Depth && Depth >= 5; }
  void StopPipeline();
  size_t OwnBytes() const;
  // The budget check of a level's table, which may run on a counting
  // thread: it sees the other threads' memory as last published.
  void CheckLevelBudget(size_t extraBytes) const;
  void Freeze(const TStepSink& progress);
  // The records of the first count nodes of a level's table, by number,
  // with their counts where the table keeps them. Of a table keyed by four
  // Ids, a record holds the first three as a key by Ids, and the last goes
  // to lastIds.
  template <class TTable>
  using TRecordOf = std::conditional_t<TTable::Counted, TRecord, TInnerRecord>;
  template <class TTable>
  TBigArray<TRecordOf<TTable>> TakeRecords(const TBigArray<TTable>& table, uint32_t count,
                                           TokenId* lastIds = nullptr) const;
  // Lays out the deepest level, whose nodes begin at base, below the level
  // above, whose nodes begin at baseAbove and stand at placeAbove from
  // there; releases the level's storage.
  void FreezeDeepest(int32_t levelNumber, TLevel& level, const TBigArray<uint32_t>& placeAbove,
                     uint32_t baseAbove, uint32_t base);
  void RecordTokens();
  void ReleaseConstruction();
  void CheckBudget(size_t extraBytes) const;

  TChoiceList Root;

  // Construction: the Ids not counted yet (led by the last Depth - 1 Ids of
  // the batch before, whose windows are not complete yet), the levels, the
  // entries of the first level, the batch that one thread counts in, and the
  // bytes each level holds and that the reading thread holds besides, as
  // last published.
  std::vector<TokenId> Pending;
  // The first Pending Ids that the token sequence holds already, with
  // KeepTokens.
  size_t PendingKept = 0;
  std::vector<TLevel> Levels;  // Levels[k - 1] is level k
  std::vector<uint32_t> FirstCounts;
  TBatch Work;
  std::array<std::atomic<size_t>, MaxDepth + 1> LevelBytes{};
  std::atomic<size_t> PublishedBytes{0};

  // The frozen layout, positions 1 to the number of nodes (0 unused):
  // Frozen[n] holds the Id of node n, the running sum of counts from the
  // head of n's list up to n, and a link, side by side, so that a draw that
  // finds a node by its sum has in the same cache line its Id and where to
  // go next. Above the deepest level the link is where n's children begin:
  // they are the nodes ListBegin(n) to ListBegin(n + 1) - 1, the lists
  // standing in the order of their owners (ListBegin(0) begins the root
  // list). On the deepest level of a model of depth 3 or more it is the list
  // to draw from after n (0 when the text ended before its next window).
  // DeepBegin is the first deepest node; the deepest nodes' lists are empty
  // and begin where the last list ends.
  struct TFrozenNode {
    TokenId Id;
    uint32_t Sum;
    uint32_t Link;
  };
  TBigArray<TFrozenNode> Frozen;
  NodeRef DeepBegin = 0;
  uint32_t ListBegin(ListRef list) const {
    if (list == RootList) return 1;
    if (list < DeepBegin) return Frozen[list].Link;
    return static_cast<uint32_t>(Frozen.size());
  }
  // The root list by Id.
  std::vector<NodeRef> RootChoices;
  // The readers of the frozen layout.
  TChoice FrozenNode(NodeRef node) const;
  TChoiceList FrozenList(ListRef list) const;
  NodeRef FrozenFindChoice(ListRef list, TokenId id) const;
  TNodeRange FrozenChoices(ListRef list) const;
  TRunningSums FrozenCumulative(ListRef list) const;
  ListRef FrozenContextAfter(NodeRef deepest) const;

  // The edge layout, built instead of the frozen one from
  // Settings.EdgeLayoutFrom on.
  bool EdgeLayout = false;
  TEdgeLayout Edges;

  // The counting threads of the analysis under way, if any. Last, so that
  // they are stopped before anything they use goes.
  std::unique_ptr<TPipeline> Pipeline;
};

}  // namespace pastiche
