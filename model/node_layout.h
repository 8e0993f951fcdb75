// The node layout of the frozen trie, which models below the edge layout's
// depth take: every node in one array, each list's nodes contiguous in their
// order from Head, each beside its Id, running sum and link, and the freeze
// that builds it from the counted levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "model/big_array.h"
#include "model/memory_budget.h"
#include "model/trie_records.h"

namespace pastiche {

class TNodeCounter;
class TWorkers;

// A NodeRef here is the node's position, 1 to the number of nodes: the root
// list's nodes first, then every level in turn, each list in the order of
// its owner. ListRef n is the Children of node n.
class TNodeLayout {
public:
  // Freezes the levels of counter, a model of depth whose Ids are 1 to
  // nextId - 1, taking their storage as it goes. Fills nodesPerLevel[1] to
  // [depth]. Every allocation is passed to check first. progress, if set,
  // is called as the steps finish (each of derivedLevels levels derived,
  // each level laid out, and the sums), with the steps done and the steps
  // there are.
  using TBuildProgress = std::function<void(uint32_t done, uint32_t steps)>;
  // A large trie is laid out on threads threads.
  void Build(TNodeCounter& counter, TMemoryBudget& budget, int32_t depth, int32_t derivedLevels, TokenId nextId,
             std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, const TBudgetCheck& check,
             const TBuildProgress& progress = {}, int threads = 1);

  // The readers, as TTextModel's. Node costs a binary search for the
  // node's list, the rest is O(1), but O(list size) for FindChoice of a
  // list past the root. Those that every draw calls stand here, to inline
  // into generation.
  TChoiceList List(ListRef list) const {
    const uint32_t begin = ListBegin(list.Owner), end = ListBegin(list.Owner + 1);
    return end > begin ? TChoiceList{Frozen[end - 1].Sum, begin} : TChoiceList{};
  }
  TChoice Node(NodeRef node) const;
  TokenId IdOf(NodeRef node) const { return Frozen[node].Id; }
  NodeRef FindChoice(ListRef list, TokenId id) const;
  TNodeRange Choices(ListRef list) const { return {ListBegin(list.Owner), ListBegin(list.Owner + 1)}; }
  TRunningSums Cumulative(ListRef list) const {
    const uint32_t begin = ListBegin(list.Owner);
    return {&Frozen[begin].Sum, ListBegin(list.Owner + 1) - begin, 0, sizeof(TFrozenNode) / sizeof(uint32_t)};
  }
  ListRef ContextAfter(NodeRef deepest) const {
    if (Depth == 1) return RootList;
    if (Depth == 2) {
      const NodeRef context = RootChoices[Frozen[deepest].Id];
      return context != Nil ? ListRef(context) : UnknownContext;
    }
    const uint32_t context = Frozen[deepest].Link;
    return context != 0 ? ListRef(context) : UnknownContext;
  }

  size_t Bytes() const { return Frozen.Bytes() + RootChoices.Bytes(); }
  void Clear();

  // Frozen[n] holds the Id of node n, the running sum of counts from the
  // head of n's list up to n, and a link, side by side, so that a draw that
  // finds a node by its sum has in the same cache line its Id and where to
  // go next. Above the deepest level the link is where n's children begin:
  // they are the nodes ListBegin(n) to ListBegin(n + 1) - 1, the lists
  // standing in the order of their owners (ListBegin(Nil) begins the root
  // list). On the deepest level of a model of depth 3 or more it is the list
  // to draw from after n (0 when the text ended before its next window).
  // DeepBegin is the first deepest node; the deepest nodes' lists are empty
  // and begin where the last list ends.
  struct TFrozenNode {
    TokenId Id;
    uint32_t Sum;
    uint32_t Link;
  };
  // What a saved model keeps of the layout: the nodes (slot 0 unused) and
  // the root list by Id.
  struct TImage {
    int32_t Depth = 0;
    NodeRef DeepBegin = 0;
    std::span<const TFrozenNode> Nodes;
    std::span<const NodeRef> RootChoices;
  };
  TImage Image() const {
    return {Depth, DeepBegin, {Frozen.data(), Frozen.size()}, {RootChoices.data(), RootChoices.size()}};
  }
  // A layout that reads image where it lies (which must outlive it), after
  // CheckImage found it sound.
  static TNodeLayout View(const TImage& image);
  // Where image is not a layout that a model of Ids 1 to nextId - 1,
  // windows windows and nodesPerLevel nodes could have: what is wrong and
  // where; "" when every list, Id, link and running sum is sound, so that
  // no reader can go out of bounds or draw from an empty list. With
  // releasePages (for an image in a read-only mapping) the pages read are
  // given back as the check goes.
  static std::string CheckImage(const TImage& image, TokenId nextId, int64_t windows,
                                const std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, bool releasePages = false);

private:
  // Lays out the deepest level, whose nodes begin at base, below the level
  // above, whose nodes begin at baseAbove and stand at placeAbove from
  // there; releases the level's storage.
  void FreezeDeepest(TNodeCounter& counter, TMemoryBudget& budget, int32_t levelNumber,
                     const TBigArray<uint32_t>& placeAbove, uint32_t baseAbove, uint32_t base,
                     const TBudgetCheck& check, TWorkers* crew);
  // Turns the sizes of the lists of owners owners (next[p + 1] for owner
  // p) into where each begins, and links each owner, at baseAbove + p, to
  // its list, whose nodes begin at base.
  void LinkLists(TBigArray<uint32_t>& next, uint32_t owners, uint32_t baseAbove, uint32_t base);

  // Where the list of owner begins.
  uint32_t ListBegin(NodeRef owner) const {
    if (owner == Nil) return 1;
    if (owner < DeepBegin) return Frozen[owner].Link;
    return static_cast<uint32_t>(Frozen.size());
  }

  int32_t Depth = 0;
  TBigArray<TFrozenNode> Frozen;
  NodeRef DeepBegin = 0;
  // The root list by Id.
  TBigArray<NodeRef> RootChoices;
};

}  // namespace pastiche
