// The n-gram model: a prefix tree (trie) of counts over every run of Depth
// consecutive token Ids of the analysed file, the sliding window that feeds
// it, and the vocabulary that names the Ids. One TTextModel holds all the
// state that analysis and generation share; the window owns one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/vocabulary.h"

namespace pastiche {

inline constexpr int32_t MaxDepth = 100;

// Records are addressed by index into storage the model owns, so that a
// model of millions of records is dropped by freeing a few large blocks.
// NodeRef 0 is nil. A list is named by the node that owns it: ListRef 0 is
// the root list, ListRef n the Children of node n.
using NodeRef = uint32_t;
using ListRef = uint32_t;
inline constexpr NodeRef Nil = 0;
inline constexpr ListRef RootList = 0;

// One level of choices. Counts are 64-bit so that no file can overflow them.
struct TChoiceList {
  int64_t Total = 0;  // windows that passed through this list; the sum of Count
  NodeRef Head = Nil; // the most recently added node, Nil when empty
};

// One possible token at one level.
struct TChoice {
  TokenId Id = 0;
  NodeRef Next = Nil;      // the next older node of the same list
  int64_t Count = 0;       // windows with this token here after the same prefix
  TChoiceList Children;    // the next level; stays empty under level Depth
  ListRef Parent = RootList;  // the list this node belongs to (for the index)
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
  // window's positions. During an analysis slots 1 to WindowFill - 1 hold the
  // most recent Ids, oldest first; generation reuses them as its context.
  std::array<TokenId, MaxDepth + 1> Window{};
  int32_t WindowFill = 1;
  // The root list, or nullptr until the first window of an analysis is
  // recorded (and after an analysis that failed at its depth).
  TChoiceList* Model = nullptr;

  // Appends one token of the file being analysed, in file order.
  void AddToken(std::string_view word);
  // Records Window[1..Depth] in the trie and slides the window by one.
  void RecordWindow();

  // Drops the trie: Model becomes nullptr and its storage is released.
  void DropModel();
  // Called when an analysis ends, however it ends: releases the dictionary
  // and prepares the finished trie for generation.
  void FinishAnalysis();

  // Read access to the records.
  const TChoice& Node(NodeRef node) const { return Blocks[node >> BlockBits][node & BlockMask]; }
  const TChoiceList& List(ListRef list) const { return list == RootList ? Root : Node(list).Children; }
  // The node of list whose Id is id, or Nil; O(1) expected.
  NodeRef FindChoice(ListRef list, TokenId id) const;

  // After FinishAnalysis: the nodes of a list in order from Head, and the
  // running sums of their counts (Cumulative(list)[k] is the sum of Count
  // over the first k + 1 nodes).
  std::span<const NodeRef> Choices(ListRef list) const;
  std::span<const int64_t> Cumulative(ListRef list) const;

  // Statistics of the last analysis.
  uint64_t TokenCount = 0;  // tokens handed to AddToken
  // Records created at each level 1 to MaxDepth (index 0 unused).
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};

  // The memory the model may hold, in bytes. An analysis that would pass it
  // fails with "Out of memory" and leaves no model. By default half of the
  // machine's physical memory, so that the system never has to kill the
  // program for memory the model took.
  size_t MemoryBudget;
  // Bytes held now by the trie, its index and the vocabulary.
  size_t MemoryUsed() const;

private:
  static constexpr unsigned BlockBits = 16;
  static constexpr NodeRef BlockMask = (NodeRef{1} << BlockBits) - 1;

  TChoice& MutableNode(NodeRef node) { return Blocks[node >> BlockBits][node & BlockMask]; }
  TChoiceList& MutableList(ListRef list) { return list == RootList ? Root : MutableNode(list).Children; }
  NodeRef NewNode(ListRef list, TokenId id);
  void GrowIndex();
  void Freeze();
  void CheckBudget(size_t extraBytes) const;

  TChoiceList Root;
  std::vector<std::unique_ptr<TChoice[]>> Blocks;
  NodeRef NodeCount = 1;  // node 0 is the nil record

  // Open-addressing index from (list, Id) to node. A slot holds the node and
  // the low bits of the key's hash; the key itself is read from the node.
  struct TIndexSlot {
    NodeRef Node;
    uint32_t Tag;
  };
  std::vector<TIndexSlot> Index;
  unsigned IndexShift = 64;
  // The root list is keyed by Id alone, so its index is a plain table.
  std::vector<NodeRef> RootChoices;

  // The frozen layout for generation, built by FinishAnalysis.
  std::vector<uint32_t> ListBegin;  // per list, into Order and Sums
  std::vector<NodeRef> Order;
  std::vector<int64_t> Sums;
};

}  // namespace pastiche
