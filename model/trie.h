// The n-gram model: a prefix tree (trie) of counts over every run of Depth
// consecutive token Ids of the analysed file, the sliding window that feeds
// it, and the vocabulary that names the Ids. One TTextModel holds all the
// state that analysis and generation share; the window owns one.
//
// The trie lives in two shapes. While an analysis runs, each level is a
// table of (parent, Id, Count) records in order of creation with a hash
// index, and windows are counted in batches one level at a time, so that
// the memory accesses of many windows overlap. When the analysis ends the
// trie is frozen into a read-only layout in which every list's nodes stand
// contiguous in their order from Head; generation and every reader see only
// that layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "model/big_array.h"
#include "model/vocabulary.h"

namespace pastiche {

inline constexpr int32_t MaxDepth = 100;

// A node of the frozen trie is named by its position in the layout, 1 to the
// number of nodes: the root list's nodes first, then every level in turn,
// each list in the order of its owner. NodeRef 0 is nil. A list is named by
// the node that owns it: ListRef 0 is the root list, ListRef n the Children
// of node n.
using NodeRef = uint32_t;
using ListRef = uint32_t;
inline constexpr NodeRef Nil = 0;
inline constexpr ListRef RootList = 0;

// One level of choices, as read from the frozen trie.
struct TChoiceList {
  int64_t Total = 0;  // windows that passed through this list; the sum of Count
  NodeRef Head = Nil; // the most recently added node, Nil when empty
};

// One possible token at one level, as read from the frozen trie.
struct TChoice {
  TokenId Id = 0;
  NodeRef Next = Nil;         // the next older node of the same list
  int64_t Count = 0;          // windows with this token here after the same prefix
  TChoiceList Children;       // the next level; empty under level Depth
  ListRef Parent = RootList;  // the list this node belongs to
};

// The nodes of one frozen list, which stand at consecutive positions: a
// range of NodeRefs First to Last - 1.
class TNodeRange {
public:
  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeRef;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeRef*;
    using reference = NodeRef;
    iterator() = default;
    explicit iterator(NodeRef node) : Node(node) {}
    NodeRef operator*() const { return Node; }
    iterator& operator++() {
      ++Node;
      return *this;
    }
    iterator operator++(int) { return iterator(Node++); }
    bool operator==(const iterator& other) const { return Node == other.Node; }

  private:
    NodeRef Node = Nil;
  };

  TNodeRange(NodeRef first, NodeRef last) : First(first), Last(last) {}
  iterator begin() const { return iterator(First); }
  iterator end() const { return iterator(Last); }
  size_t size() const { return Last - First; }
  bool empty() const { return Last == First; }
  NodeRef operator[](size_t k) const { return First + static_cast<NodeRef>(k); }

private:
  NodeRef First;
  NodeRef Last;
};

class TTextModel : public TVocabulary {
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

  // Appends one token of the file being analysed, in file order. Its windows
  // are counted in batches: by RecordWindows, or when enough have gathered.
  void AddToken(std::string_view word) {
    Pending.push_back(FindOrAddWord(word));
    ++TokenCount;
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Appends many tokens at once, as AddToken one after another would.
  void AddTokens(std::span<const std::string_view> words) {
    const size_t at = Pending.size();
    Pending.resize(at + words.size());
    FindOrAddWords(words, Pending.data() + at);
    TokenCount += words.size();
    if (Pending.size() >= BatchTokens) RecordWindows();
  }
  // Records every complete window of the tokens added so far and brings
  // Window and WindowFill up to date. Fails with TooManyWindowsMessage,
  // recording none of the new windows, when the root's Total would pass
  // MaxWindows.
  void RecordWindows();

  // Drops the trie: Model becomes nullptr and its storage is released.
  void DropModel();
  // Called when an analysis ends, however it ends: records what is pending,
  // releases the dictionary and freezes the trie for generation.
  void FinishAnalysis();

  // Read access to the frozen trie (after FinishAnalysis). Node and List
  // compose a record from the layout; Node costs a binary search for the
  // node's list, the rest is O(1).
  TChoice Node(NodeRef node) const;
  TChoiceList List(ListRef list) const {
    if (list == RootList) return Root;
    const uint32_t begin = ChildBegin[list], end = ChildBegin[list + 1];
    return end > begin ? TChoiceList{Sums[end - 1], begin} : TChoiceList{};
  }
  TokenId IdOf(NodeRef node) const { return Ids[node]; }
  // The node of list whose Id is id, or Nil. O(1) expected for the root and
  // for the lists that generation searches (levels 2 to Depth - 1); a linear
  // scan elsewhere.
  NodeRef FindChoice(ListRef list, TokenId id) const;

  // The nodes of a list in order from Head, and the running sums of their
  // counts (Cumulative(list)[k] is the sum of Count over the first k + 1
  // nodes).
  TNodeRange Choices(ListRef list) const {
    return {ChildBegin[list], ChildBegin[list + 1]};
  }
  std::span<const uint32_t> Cumulative(ListRef list) const {
    return {Sums.data() + ChildBegin[list], Sums.data() + ChildBegin[list + 1]};
  }

  // Statistics of the last analysis.
  uint64_t TokenCount = 0;  // tokens handed to AddToken
  // Records created at each level 1 to MaxDepth (index 0 unused).
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};

  // Counts are 32-bit: an analysis stops before the root's Total would pass
  // this (a file of about two thousand million tokens), keeping the windows
  // recorded before. Settable so that the limit can be tried on small files.
  int64_t MaxWindows = INT32_MAX;
  static constexpr const char* TooManyWindowsMessage =
      "The file is too long to analyse: it holds more than 2147483647 runs of Depth tokens";

  // The memory the model may hold, in bytes. An analysis that would pass it
  // fails with "Out of memory" and leaves no model. By default half of the
  // machine's physical memory, so that the system never has to kill the
  // program for memory the model took.
  size_t MemoryBudget;
  // Bytes held now by the trie, its indexes, the batch and the vocabulary.
  size_t MemoryUsed() const;

private:
  // The tokens of one batch; AddToken hands the batch over at this size.
  static constexpr size_t BatchTokens = size_t{1} << 18;

  // A record of the trie under construction. Parent is the index of the
  // owner in the level above (unused on level 1).
  struct TRecord {
    uint32_t Parent;
    TokenId Id;
    uint32_t Count;
  };
  // One level under construction: records in order of creation in chunks of
  // ChunkSize (the first chunk grows up to that size, so that a small file
  // holds little), and an open-addressing index keyed by (Parent, Id). Each
  // level has an index of its own, so that a growing index never copies more
  // than one level. An index of 2^Bits slots holds at most 2^(Bits - 1)
  // records; a slot holds record index + 1 in its low Bits bits (0 is an
  // empty slot) and in the bits above a tag from the key's hash, so that a
  // probe reads a record only when the tag matches.
  static constexpr unsigned ChunkBits = 19;
  static constexpr uint32_t ChunkSize = uint32_t{1} << ChunkBits;
  struct TLevel {
    std::vector<TBigArray<TRecord>> Chunks;
    uint32_t FirstChunkCapacity = 0;
    uint32_t Size = 0;
    TBigArray<uint32_t> Index;
    unsigned Bits = 0;
    TRecord& operator[](uint32_t i) { return Chunks[i >> ChunkBits][i & (ChunkSize - 1)]; }
    const TRecord& operator[](uint32_t i) const { return Chunks[i >> ChunkBits][i & (ChunkSize - 1)]; }
  };

  uint32_t NewRecord(TLevel& level, uint32_t parent, TokenId id);
  void ReserveIndex(TLevel& level, size_t extra);
  void CountFirstLevel(size_t windows);
  void CountLevel(int32_t level, size_t windows);
  void Freeze();
  void BuildContextIndex();
  void ReleaseConstruction();
  void CheckBudget(size_t extraBytes) const;

  TChoiceList Root;

  // Construction: the batch of Ids (led by the last Depth - 1 Ids of the
  // batch before, whose windows are not complete yet), the levels, level 1's
  // index by Id, and per window of the batch its node at the current level.
  std::vector<TokenId> Pending;
  std::vector<TLevel> Levels;  // Levels[k - 1] is level k
  std::vector<uint32_t> FirstLevelById;
  std::vector<uint32_t> Current;
  uint64_t NodeTotal = 0;

  // The frozen layout, positions 1 to the number of nodes (0 unused):
  // Ids[n] the Id of node n; Sums[n] the running sum of counts from the head
  // of n's list up to n; the Children of n are the nodes ChildBegin[n] to
  // ChildBegin[n + 1] - 1 (ChildBegin[0] begins the root list).
  TBigArray<TokenId> Ids;
  TBigArray<uint32_t> Sums;
  TBigArray<uint32_t> ChildBegin;
  // The root list by Id.
  std::vector<NodeRef> RootChoices;
  // An open-addressing index of node positions keyed by (list, Id) for the
  // lists that generation searches and a linear scan would be slow on:
  // those owned by nodes below ContextEnd holding more than LinearLimit
  // nodes. The key is compared through Ids and ChildBegin.
  static constexpr uint32_t LinearLimit = 8;
  TBigArray<NodeRef> ContextIndex;
  unsigned ContextShift = 64;
  NodeRef ContextEnd = 0;
};

}  // namespace pastiche
