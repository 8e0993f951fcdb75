// The edge layout of the frozen trie, which deep models take: the token
// sequence of the analysis, and the trie built from its sorted windows with
// each chain of single-child nodes stored once, as an edge of a suffix tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model/big_array.h"
#include "model/edge_parts.h"
#include "model/memory_budget.h"
#include "model/trie_records.h"

namespace pastiche {

struct TSortedWindows;
class TWorkers;

// Past a few levels nearly every window of a real text is unique, so nearly
// every node has one child, and a trie of separate nodes would hold about
// Depth nodes per token. The edge layout keeps only the tokens while the
// file is read; when it ends, the windows are sorted by their tokens and
// the trie is built as edges: each edge holds the levels it spans and a
// window whose tokens spell it. The readers see the same lists, counts and
// totals as in the node layout.
//
// A NodeRef here is an edge (low 32 bits) and a level on it (the bits
// above); a ListRef names the list under such a node.
class TEdgeLayout {
public:
  // The tokens kept so far, in file order; they stay, as the labels of the
  // edges.
  std::span<const TokenId> Tokens() const { return TokenView; }
  // Appends tokens to the sequence; its storage doubles when it grows, after
  // check has passed the bytes it adds.
  void AppendTokens(std::span<const TokenId> tokens, const TBudgetCheck& check);

  // Builds the edges of a model of depth from the tokens kept, whose first
  // windows positions begin a window (at least one); the Ids are 1 to
  // nextId - 1. Fills nodesPerLevel[1] to [depth]. Every allocation is
  // passed to check first. Uses up to threads threads; the layout is the
  // same for any number. progress, if set, is called on the calling thread
  // as the steps finish, with the steps done and BuildSteps of them.
  using TBuildProgress = std::function<void(uint32_t done, uint32_t steps)>;
  void Build(int32_t depth, size_t windows, TokenId nextId, std::array<uint64_t, MaxDepth + 1>& nodesPerLevel,
             const TBudgetCheck& check, int32_t threads = 1, const TBuildProgress& progress = {});
  static uint32_t BuildSteps(int32_t depth);

  // The readers of the built layout, as TTextModel's. O(1), but O(list
  // size) for Choices, Cumulative and FindChoice of a list past the root.
  TChoiceList List(ListRef list) const;
  TChoice Node(NodeRef node) const;
  TokenId IdOf(NodeRef node) const { return TokenView[EdgePos[EdgeOf(node)] + LevelOf(node) - 1]; }
  NodeRef FindChoice(ListRef list, TokenId id) const;
  TNodeRange Choices(ListRef list) const;
  TRunningSums Cumulative(ListRef list) const;
  ListRef ContextAfter(NodeRef deepest) const;

  // Bytes held by the tokens and the edges.
  size_t Bytes() const;
  // Releases everything.
  void Clear();

  // What a saved model keeps of the layout: the token sequence, and, once
  // built, the edges (slot 0 unused, a last one past them), the contexts of
  // the windows and the root list by Id.
  struct TImage {
    int32_t Depth = 0;
    uint64_t Windows = 0;
    uint32_t RootBegin = 0;
    uint32_t RootEnd = 0;
    std::span<const TokenId> Tokens;
    std::span<const uint32_t> EdgePos;
    std::span<const uint32_t> Sums;
    std::span<const uint32_t> EdgeChildren;
    std::span<const uint8_t> EdgeFrom;
    std::span<const uint8_t> EdgeTo;
    std::span<const uint32_t> WindowContext;
    std::span<const NodeRef> RootChoices;
  };
  TImage Image() const;
  // A layout that reads image where it lies (which must outlive it), after
  // CheckImage found it sound.
  static TEdgeLayout View(const TImage& image);
  // Where image is not the edges that a model of Ids 1 to nextId - 1 could
  // have: what is wrong and where; "" when every edge, Id, link and running
  // sum is sound, so that no reader can go out of bounds or draw from an
  // empty list. The tokens alone (no edge) are checked as a token sequence.
  // With releasePages (for an image in a read-only mapping) the pages read
  // in order are given back as the check goes.
  static std::string CheckImage(const TImage& image, TokenId nextId, bool releasePages = false);

private:
  using TPart = edge_parts::TPart;
  // Cuts the sorted windows into parts that can be laid out apart.
  std::vector<TPart> CutIntoParts(const TBigArray<uint8_t>& common) const;
  // The number of edges each part lays out, and the number of all.
  size_t CountEdges(const TBigArray<uint8_t>& common, std::vector<TPart>& parts, TWorkers& workers) const;
  // Makes the arrays for that many edges.
  void MakeEdges(size_t edges, size_t windows, const TBudgetCheck& check);
  // Lays out the edges from the sorted windows and their common prefixes:
  // the parts on the threads, then the lists above them.
  void LayOutEdges(const TSortedWindows& sorted, std::vector<TPart>& parts, TWorkers& workers,
                   const std::function<void(uint32_t wave)>& progress);
  void IndexRoot(TokenId nextId, const TBudgetCheck& check);

  // Edges are numbered 1 to their number; the edges of one list stand at
  // consecutive numbers in order from Head. Edge e holds the nodes of levels
  // EdgeFrom[e] to EdgeTo[e] & LevelMask of one path, all with the same
  // count; EdgePos[e] is the first window that passes through them, so the
  // node of level k has Id TokenIds[EdgePos[e] + k - 1]. EdgeTo[e] has
  // FirstOfList set when e is the Head of its list (an extra entry past the
  // last edge has it too). Sums[e] is the running sum of counts within e's
  // list. When an edge ends before level Depth, the list under its last node
  // is the edges from EdgeChildren[e] to the next Head. WindowContext[w] is
  // the edge that holds level Depth - 1 of window w.
  static constexpr uint8_t FirstOfList = edge_parts::FirstOfList;
  static constexpr uint8_t LevelMask = edge_parts::LevelMask;
  static uint32_t EdgeOf(NodeRef node) { return static_cast<uint32_t>(node); }
  static uint32_t LevelOf(NodeRef node) { return static_cast<uint32_t>(node >> 32); }
  static NodeRef EdgeNode(uint32_t edge, uint32_t level) { return (NodeRef{level} << 32) | edge; }
  // The running sum of counts in edge's list before edge.
  uint32_t SumBefore(uint32_t edge) const { return (EdgeTo[edge] & FirstOfList) != 0 ? 0 : Sums[edge - 1]; }
  uint32_t EdgeCount(uint32_t edge) const { return Sums[edge] - SumBefore(edge); }
  // The edges [First, End) that hold the nodes of a list, and their level.
  struct TEdgeRange {
    uint32_t First;
    uint32_t End;
    uint32_t Level;
  };
  TEdgeRange EdgesOf(ListRef list) const;
  uint32_t ListEnd(uint32_t head) const {
    uint32_t e = head + 1;
    while ((EdgeTo[e] & FirstOfList) == 0) ++e;
    return e;
  }

  int32_t Depth = 0;
  size_t Windows = 0;
  std::vector<TokenId> TokenIds;
  // What the readers read the tokens through: TokenIds, or a saved model's.
  std::span<const TokenId> TokenView;
  TBigArray<uint32_t> EdgePos;
  TBigArray<uint32_t> Sums;
  TBigArray<uint32_t> EdgeChildren;
  TBigArray<uint8_t> EdgeFrom;
  TBigArray<uint8_t> EdgeTo;
  TBigArray<uint32_t> WindowContext;
  uint32_t RootBegin = 0;
  uint32_t RootEnd = 0;
  // The root list by Id.
  TBigArray<NodeRef> RootChoices;
};

}  // namespace pastiche
