// Building the edge layout from the token sequence, and reading it.
#include "model/edge_layout.h"

#include <algorithm>

#include "model/errors.h"
#include "model/suffix_array.h"

namespace pastiche {

void TEdgeLayout::AppendTokens(std::span<const TokenId> tokens, const TBudgetCheck& check) {
  const size_t total = TokenIds.size() + tokens.size();
  if (total > TokenIds.capacity()) {
    const size_t capacity = std::max(total, TokenIds.capacity() * 2);
    check((capacity - TokenIds.capacity()) * sizeof(TokenId));
    TokenIds.reserve(capacity);
  }
  TokenIds.insert(TokenIds.end(), tokens.begin(), tokens.end());
}

void TEdgeLayout::Build(int32_t depth, size_t windows, TokenId nextId,
                        std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, const TBudgetCheck& check) {
  Depth = depth;
  Windows = windows;
  TBigArray<uint32_t> sorted = SortWindows(windows, nextId, check);
  TBigArray<uint8_t> common = CommonPrefixes(sorted, windows, nodesPerLevel, check);
  MakeEdges(CountEdges(common, windows), windows, check);
  LayOutEdges(sorted, common, windows);
  // The sorted windows and their common prefixes go before the root's index
  // is made.
  sorted = TBigArray<uint32_t>();
  common = TBigArray<uint8_t>();
  IndexRoot(nextId, check);
}

TBigArray<uint32_t> TEdgeLayout::SortWindows(size_t windows, TokenId nextId, const TBudgetCheck& check) const {
  const size_t tokens = TokenIds.size();
  check((tokens + 1) * 2 * sizeof(uint32_t) + tokens / 8 + static_cast<size_t>(nextId) * sizeof(uint32_t));
  TBigArray<uint32_t> sorted = SuffixArray(std::span<const int32_t>(TokenIds), static_cast<uint32_t>(nextId - 1));
  size_t kept = 0;
  for (size_t i = 0; i < tokens; ++i)
    if (sorted[i] < windows) sorted[kept++] = sorted[i];
  return sorted;
}

TBigArray<uint8_t> TEdgeLayout::CommonPrefixes(const TBigArray<uint32_t>& sorted, size_t windows,
                                               std::array<uint64_t, MaxDepth + 1>& nodesPerLevel,
                                               const TBudgetCheck& check) const {
  // The nodes of level k are the runs of windows that share k tokens.
  const auto depth = static_cast<uint32_t>(Depth);
  check(windows);
  TBigArray<uint8_t> common(windows);
  std::array<uint64_t, MaxDepth + 2> sharing{};
  for (size_t i = 1; i < windows; ++i) {
    if (i + 16 < windows) __builtin_prefetch(&TokenIds[sorted[i + 16]]);
    const TokenId* a = TokenIds.data() + sorted[i - 1];
    const TokenId* b = TokenIds.data() + sorted[i];
    uint32_t d = 0;
    while (d < depth && a[d] == b[d]) ++d;
    common[i] = static_cast<uint8_t>(d);
    ++sharing[d];
  }
  uint64_t atLeast = 0;
  for (uint32_t k = depth; k >= 1; --k) {
    atLeast += sharing[k];
    nodesPerLevel[k] = windows - atLeast;
  }
  return common;
}

size_t TEdgeLayout::CountEdges(const TBigArray<uint8_t>& common, size_t windows) const {
  // One edge per run of equal windows (a node of level Depth) and one per
  // node with more than one child. A new node begins wherever the windows
  // share more than the nodes still open.
  const auto depth = static_cast<uint32_t>(Depth);
  std::vector<uint8_t> open{0};
  size_t edges = 0;
  for (size_t i = 1; i <= windows; ++i) {
    const uint32_t shared = i < windows ? common[i] : 0;
    if (shared == depth) continue;
    ++edges;
    while (open.back() > shared) open.pop_back();
    if (open.back() < shared) {
      open.push_back(static_cast<uint8_t>(shared));
      ++edges;
    }
  }
  return edges;
}

void TEdgeLayout::MakeEdges(size_t edges, size_t windows, const TBudgetCheck& check) {
  if (edges + 2 >= UINT32_MAX) throw EOutOfMemory();
  const bool contexts = Depth >= 2;
  check((edges + 2) * (3 * sizeof(uint32_t) + 2) + (contexts ? windows * sizeof(uint32_t) : 0));
  EdgePos = TBigArray<uint32_t>(edges + 2);
  Sums = TBigArray<uint32_t>(edges + 2);
  EdgeChildren = TBigArray<uint32_t>(edges + 2);
  EdgeFrom = TBigArray<uint8_t>(edges + 2);
  EdgeTo = TBigArray<uint8_t>(edges + 2);
  if (contexts) WindowContext = TBigArray<uint32_t>(windows);
}

void TEdgeLayout::LayOutEdges(const TBigArray<uint32_t>& sorted, const TBigArray<uint8_t>& common, size_t windows) {
  const auto depth = static_cast<uint32_t>(Depth);
  // A node whose windows have all been met, waiting for its owner's list to
  // be laid out: its first window, its count, its own list (laid out
  // already), its run of sorted windows and its level.
  struct TClosedNode {
    uint32_t Pos;
    uint32_t Count;
    uint32_t Children;
    uint32_t Lo;
    uint32_t Hi;
    uint32_t Level;
  };
  // The nodes still open, from the root down, each with the closed nodes
  // below it. A list is laid out when its owner closes: its edges newest
  // first (the latest first window first), so that every list takes
  // consecutive numbers and stands in its order from Head.
  struct TOpenNode {
    uint32_t Level;
    std::vector<TClosedNode> Below;
  };
  std::vector<TOpenNode> stack(depth + 1);
  size_t height = 1;
  stack[0].Level = 0;
  uint32_t next = 1;
  const auto layOut = [&](TOpenNode& owner) {
    std::sort(owner.Below.begin(), owner.Below.end(),
              [](const TClosedNode& a, const TClosedNode& b) { return a.Pos > b.Pos; });
    TClosedNode self{UINT32_MAX, 0, next, UINT32_MAX, 0, owner.Level};
    bool head = true;
    for (const TClosedNode& node : owner.Below) {
      const uint32_t e = next++;
      self.Count += node.Count;
      EdgePos[e] = node.Pos;
      Sums[e] = self.Count;
      EdgeChildren[e] = node.Children;
      EdgeFrom[e] = static_cast<uint8_t>(owner.Level + 1);
      EdgeTo[e] = static_cast<uint8_t>(node.Level | (head ? FirstOfList : 0));
      head = false;
      if (depth >= 2 && owner.Level < depth - 1 && node.Level >= depth - 1)
        for (uint32_t i = node.Lo; i <= node.Hi; ++i) WindowContext[sorted[i]] = e;
      self.Pos = std::min(self.Pos, node.Pos);
      self.Lo = std::min(self.Lo, node.Lo);
      self.Hi = std::max(self.Hi, node.Hi);
    }
    owner.Below.clear();
    return self;
  };

  size_t runStart = 0;
  for (size_t i = 1; i <= windows; ++i) {
    const uint32_t shared = i < windows ? common[i] : 0;
    if (shared == depth) continue;
    TClosedNode carry{UINT32_MAX, static_cast<uint32_t>(i - runStart), 0, static_cast<uint32_t>(runStart),
                      static_cast<uint32_t>(i - 1), depth};
    for (size_t j = runStart; j < i; ++j) carry.Pos = std::min(carry.Pos, sorted[j]);
    runStart = i;
    while (stack[height - 1].Level > shared) {
      stack[height - 1].Below.push_back(carry);
      carry = layOut(stack[--height]);
    }
    if (stack[height - 1].Level < shared) {
      stack[height].Level = shared;
      ++height;
    }
    stack[height - 1].Below.push_back(carry);
  }
  RootBegin = next;
  layOut(stack[0]);
  RootEnd = next;
  EdgeTo[next] = FirstOfList;
}

void TEdgeLayout::IndexRoot(TokenId nextId, const TBudgetCheck& check) {
  check(static_cast<size_t>(nextId) * sizeof(NodeRef));
  RootChoices.assign(static_cast<size_t>(nextId), Nil);
  for (uint32_t e = RootBegin; e < RootEnd; ++e) RootChoices[TokenIds[EdgePos[e]]] = EdgeNode(e, 1);
}

size_t TEdgeLayout::Bytes() const {
  return TokenIds.capacity() * sizeof(TokenId) + EdgePos.Bytes() + Sums.Bytes() + EdgeChildren.Bytes() +
         EdgeFrom.Bytes() + EdgeTo.Bytes() + WindowContext.Bytes() + RootChoices.capacity() * sizeof(NodeRef);
}

void TEdgeLayout::Clear() {
  Depth = 0;
  Windows = 0;
  std::vector<TokenId>().swap(TokenIds);
  EdgePos = TBigArray<uint32_t>();
  Sums = TBigArray<uint32_t>();
  EdgeChildren = TBigArray<uint32_t>();
  EdgeFrom = TBigArray<uint8_t>();
  EdgeTo = TBigArray<uint8_t>();
  WindowContext = TBigArray<uint32_t>();
  std::vector<NodeRef>().swap(RootChoices);
  RootBegin = RootEnd = 0;
}

TEdgeLayout::TEdgeRange TEdgeLayout::EdgesOf(ListRef list) const {
  if (list == RootList) return {RootBegin, RootEnd, 1};
  const uint32_t edge = EdgeOf(list), level = LevelOf(list);
  // Along an edge a list is the edge's next node alone; under level Depth
  // it is empty; at the end of an edge it is the edges from EdgeChildren.
  if (level < (EdgeTo[edge] & LevelMask)) return {edge, edge + 1, level + 1};
  if (level == static_cast<uint32_t>(Depth)) return {0, 0, level + 1};
  const uint32_t head = EdgeChildren[edge];
  return {head, ListEnd(head), level + 1};
}

TChoiceList TEdgeLayout::List(ListRef list) const {
  const TEdgeRange edges = EdgesOf(list);
  if (edges.First == edges.End) return TChoiceList{};
  return TChoiceList{Sums[edges.End - 1] - SumBefore(edges.First), EdgeNode(edges.First, edges.Level)};
}

TNodeRange TEdgeLayout::Choices(ListRef list) const {
  const TEdgeRange edges = EdgesOf(list);
  return {EdgeNode(edges.First, edges.Level), EdgeNode(edges.End, edges.Level)};
}

TRunningSums TEdgeLayout::Cumulative(ListRef list) const {
  const TEdgeRange edges = EdgesOf(list);
  if (edges.First == edges.End) return {};
  return {Sums.data() + edges.First, edges.End - edges.First, SumBefore(edges.First)};
}

ListRef TEdgeLayout::ContextAfter(NodeRef deepest) const {
  if (Depth == 1) return RootList;
  // The path of the deepest node is the window EdgePos[e]; the last Depth - 1
  // tokens of it begin the next window, if there is one.
  const uint64_t next = uint64_t{EdgePos[EdgeOf(deepest)]} + 1;
  if (next >= Windows) return UnknownContext;
  return EdgeNode(WindowContext[next], static_cast<uint32_t>(Depth - 1));
}

NodeRef TEdgeLayout::FindChoice(ListRef list, TokenId id) const {
  if (list == RootList) return id > 0 && static_cast<size_t>(id) < RootChoices.size() ? RootChoices[id] : Nil;
  const TEdgeRange edges = EdgesOf(list);
  for (uint32_t e = edges.First; e < edges.End; ++e)
    if (TokenIds[EdgePos[e] + edges.Level - 1] == id) return EdgeNode(e, edges.Level);
  return Nil;
}

TChoice TEdgeLayout::Node(NodeRef node) const {
  const uint32_t edge = EdgeOf(node), level = LevelOf(node);
  TChoice choice;
  choice.Id = IdOf(node);
  // Only the first node of an edge has siblings; the others are alone.
  if (level == EdgeFrom[edge] && (EdgeTo[edge + 1] & FirstOfList) == 0) choice.Next = EdgeNode(edge + 1, level);
  choice.Count = EdgeCount(edge);
  choice.Children = List(node);
  return choice;
}

}  // namespace pastiche
