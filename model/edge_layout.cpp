// Building the edge layout from the token sequence, and reading it.
#include "model/edge_layout.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "model/errors.h"
#include "model/window_sort.h"
#include "model/workers.h"

namespace pastiche {

void TEdgeLayout::AppendTokens(std::span<const TokenId> tokens, const TBudgetCheck& check) {
  const size_t total = TokenIds.size() + tokens.size();
  if (total > TokenIds.capacity()) {
    const size_t capacity = std::max(total, TokenIds.capacity() * 2);
    check((capacity - TokenIds.capacity()) * sizeof(TokenId));
    TokenIds.reserve(capacity);
  }
  TokenIds.insert(TokenIds.end(), tokens.begin(), tokens.end());
  TokenView = TokenIds;
}

namespace {

using edge_parts::TClosedNode;
using edge_parts::TEdgeStack;

// The layout of the parts goes in this many waves, each reported when done.
constexpr uint32_t LayoutWaves = 8;

// Below this many windows the threads' hand-overs cost more than they
// share: at depth 8 on 4 threads a file of 64 KB (some 10,000 windows)
// took longer than on one, one of 128 KB less.
constexpr size_t ThreadsFromWindows = 16384;

}  // namespace

uint32_t TEdgeLayout::BuildSteps(int32_t depth) {
  return SortSteps(static_cast<uint32_t>(depth), TWindowSortWay::Doubling) + 1 + LayoutWaves;
}

void TEdgeLayout::Build(int32_t depth, size_t windows, TokenId nextId,
                        std::array<uint64_t, MaxDepth + 1>& nodesPerLevel, const TBudgetCheck& check, int32_t threads,
                        const TBuildProgress& progress) {
  Depth = depth;
  Windows = windows;
  const uint32_t steps = BuildSteps(depth);
  const auto report = [&](uint32_t done) {
    if (progress) progress(done, steps);
  };
  // Below ThreadsFromWindows the crew's members take their turns on this
  // thread.
  TWorkers workers(std::max(threads, 1), windows >= ThreadsFromWindows);

  // The windows in order, with their common prefixes: the nodes of level k
  // are the runs of windows that share k tokens. The doubling is as fast
  // as the induced sort on one thread (faster at depth 8) and faster on
  // more, but needs more memory: where the budget leaves too little, the
  // induced sort does it.
  const auto maxId = static_cast<uint32_t>(nextId - 1);
  TWindowSortWay way = TWindowSortWay::Doubling;
  try {
    check(SortBytes(TokenIds.size(), maxId, way) + windows * (sizeof(uint32_t) + 1));
  } catch (const EOutOfMemory&) {
    way = TWindowSortWay::Induced;
  }
  if (way == TWindowSortWay::Induced) check(SortBytes(TokenIds.size(), maxId, way) + windows * (sizeof(uint32_t) + 1));
  // The induced sort has fewer steps than the doubling: its steps stand for
  // the doubling's last ones.
  const uint32_t sortSteps = SortSteps(static_cast<uint32_t>(depth), TWindowSortWay::Doubling);
  TSortedWindows sorted = SortWindows(TokenIds, windows, static_cast<uint32_t>(depth), maxId, way, workers,
                                      [&](uint32_t done, uint32_t of) { report(sortSteps - (of - done)); });
  uint64_t atLeast = 0;
  for (auto k = static_cast<uint32_t>(depth); k >= 1; --k) {
    atLeast += sorted.Sharing[k];
    nodesPerLevel[k] = windows - atLeast;
  }

  std::vector<TPart> parts = CutIntoParts(sorted.Common);
  MakeEdges(CountEdges(sorted.Common, parts, workers), windows, check);
  report(sortSteps + 1);
  LayOutEdges(sorted, parts, workers, [&](uint32_t wave) { report(sortSteps + 1 + wave); });
  // The sorted windows and their common prefixes go before the root's index
  // is made.
  sorted = TSortedWindows();
  IndexRoot(nextId, check);
}

std::vector<TEdgeLayout::TPart> TEdgeLayout::CutIntoParts(const TBigArray<uint8_t>& common) const {
  // The cuts depend on the windows alone, not on the threads.
  const size_t windows = common.size();
  std::vector<TPart> parts;
  edge_parts::CutSubtree(common.data(), 0, static_cast<uint32_t>(windows), 0, static_cast<uint32_t>(Depth),
                         edge_parts::LargestPart(windows), parts);
  return parts;
}

size_t TEdgeLayout::CountEdges(const TBigArray<uint8_t>& common, std::vector<TPart>& parts, TWorkers& workers) const {
  // Each part counts its own (edge_parts::CountPart); then the lists above
  // them are counted here.
  const auto depth = static_cast<uint32_t>(Depth);
  const size_t windows = common.size();
  const auto endOf = [&](uint32_t hi) -> uint32_t { return hi < windows ? common[hi] : 0; };
  std::atomic<size_t> next{0};
  workers.Run([&](int) {
    std::vector<uint8_t> open;
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts.size();)
      edge_parts::CountPart(common.data(), endOf(parts[k].Hi), depth, parts[k], open);
  });
  // The parts' lists take the edges from 1 on, in the order of the parts;
  // the lists above them follow, made of the parts' tops in order, the
  // tops of a part parted by its floor, its last by its end.
  size_t edges = 1;
  size_t tops = 0;
  for (TPart& part : parts) {
    part.First = static_cast<uint32_t>(std::min<size_t>(edges, UINT32_MAX));
    part.TopsFirst = static_cast<uint32_t>(tops);
    edges += part.Edges;
    tops += part.Tops;
  }
  std::vector<uint8_t> open{0};
  const auto closeTop = [&](uint32_t shared) {
    ++edges;
    while (open.back() > shared) open.pop_back();
    if (open.back() < shared) {
      open.push_back(static_cast<uint8_t>(shared));
      ++edges;
    }
  };
  for (const TPart& part : parts) {
    if (part.Tops > 1) {
      // The tops parted by the floor: the first opens the floor's node, if
      // the lists above have not; the others only join its list.
      closeTop(std::max<uint32_t>(common[part.Lo], endOf(part.Hi)));
      edges += part.Tops - 2;
    }
    closeTop(endOf(part.Hi));
  }
  return edges - 1;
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

namespace {

// Writes the edges laid out into the layout's arrays, and the contexts of
// the windows by their first positions.
struct TArraysOut : edge_parts::TEdgeColumns {
  uint32_t* WindowContext = nullptr;
  const uint32_t* Order = nullptr;

  void Context(uint32_t lo, uint32_t hi, uint32_t e) const {
    uint32_t* const contexts = WindowContext;
    const uint32_t* const order = Order;
    for (uint32_t i = lo; i <= hi; ++i) contexts[order[i]] = e;
  }
};

}  // namespace

void TEdgeLayout::LayOutEdges(const TSortedWindows& sorted, std::vector<TPart>& parts, TWorkers& workers,
                              const std::function<void(uint32_t wave)>& progress) {
  const auto depth = static_cast<uint32_t>(Depth);
  const TBigArray<uint32_t>& order = sorted.Order;
  const TBigArray<uint8_t>& common = sorted.Common;
  const size_t windows = order.size();
  const auto endOf = [&](uint32_t hi) -> uint32_t { return hi < windows ? common[hi] : 0; };
  TArraysOut out;
  out.Pos = EdgePos.data();
  out.Sums = Sums.data();
  out.Children = EdgeChildren.data();
  out.From = EdgeFrom.data();
  out.To = EdgeTo.data();
  out.WindowContext = WindowContext.data();
  out.Order = order.data();

  // The parts, in waves of about equal numbers of windows, each part on
  // one thread.
  std::vector<size_t> waveEnds;
  for (size_t k = 0, wave = 1; k < parts.size(); ++k)
    while (wave <= LayoutWaves && parts[k].Hi >= windows * wave / LayoutWaves) {
      waveEnds.push_back(k + 1);
      ++wave;
    }
  while (waveEnds.size() < LayoutWaves) waveEnds.push_back(parts.size());
  // The tops of one wave at a time, numbered from the wave's first.
  uint32_t mostTops = 0;
  for (size_t wave = 0, begin = 0; wave < LayoutWaves; begin = waveEnds[wave++])
    if (waveEnds[wave] > begin)
      mostTops = std::max(
          mostTops, parts[waveEnds[wave] - 1].TopsFirst + parts[waveEnds[wave] - 1].Tops - parts[begin].TopsFirst);
  // The lists above the parts are laid out from the parts' tops, as the
  // parts lay out theirs from the runs of equal windows, by the calling
  // thread, a wave behind the parts (its writes touch no edge and no
  // window of theirs), so that it works while the others lay out the next
  // wave; the root's list last. The tops of two waves are kept, by turns.
  std::vector<TClosedNode> tops[2] = {std::vector<TClosedNode>(mostTops), std::vector<TClosedNode>(mostTops)};
  TEdgeStack<TArraysOut> top(depth, out);
  top.Reset(0, parts.empty() ? 1 : parts.back().First + parts.back().Edges);
  const auto waveBeginOf = [&](uint32_t wave) { return wave == 0 ? size_t{0} : waveEnds[wave - 1]; };
  const auto topsBaseOf = [&](uint32_t wave) {
    return waveBeginOf(wave) < waveEnds[wave] ? parts[waveBeginOf(wave)].TopsFirst : 0;
  };
  const auto layOutAbove = [&](uint32_t wave) {
    const std::vector<TClosedNode>& waveTops = tops[wave % 2];
    const uint32_t topsBase = topsBaseOf(wave);
    for (size_t k = waveBeginOf(wave); k < waveEnds[wave]; ++k) {
      const TPart& part = parts[k];
      const uint32_t floor = std::max<uint32_t>(common[part.Lo], endOf(part.Hi));
      for (uint32_t j = 0; j < part.Tops; ++j)
        top.Close(waveTops[part.TopsFirst - topsBase + j], j + 1 < part.Tops ? floor : endOf(part.Hi));
    }
  };
  std::vector<TEdgeStack<TArraysOut>> stacks(static_cast<size_t>(workers.Count()), TEdgeStack<TArraysOut>(depth, out));
  for (uint32_t wave = 0; wave < LayoutWaves; ++wave) {
    std::atomic<size_t> next{waveBeginOf(wave)};
    const size_t waveEnd = waveEnds[wave];
    const uint32_t topsBase = topsBaseOf(wave);
    std::vector<TClosedNode>& waveTops = tops[wave % 2];
    workers.Run([&](int member) {
      if (member == 0 && wave > 0) layOutAbove(wave - 1);
      TEdgeStack<TArraysOut>& stack = stacks[static_cast<size_t>(member)];
      for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < waveEnd;) {
        TPart& part = parts[k];
        const uint32_t floor = std::max<uint32_t>(common[part.Lo], endOf(part.Hi));
        stack.Reset(floor, part.First);
        stack.LayOutPart(common.data(), order.data(), part.Lo, part.Hi, floor);
        std::copy(stack.Bottom().begin(), stack.Bottom().end(), waveTops.begin() + (part.TopsFirst - topsBase));
        stack.Bottom().clear();
      }
    });
    progress(wave + 1);
  }
  layOutAbove(LayoutWaves - 1);
  RootBegin = top.NextEdge();
  top.LayOutBottom();
  RootEnd = top.NextEdge();
  EdgeTo[top.NextEdge()] = FirstOfList;
}

void TEdgeLayout::IndexRoot(TokenId nextId, const TBudgetCheck& check) {
  check(static_cast<size_t>(nextId) * sizeof(NodeRef));
  RootChoices = TBigArray<NodeRef>(static_cast<size_t>(nextId));
  for (uint32_t e = RootBegin; e < RootEnd; ++e) RootChoices[TokenIds[EdgePos[e]]] = EdgeNode(e, 1);
}

size_t TEdgeLayout::Bytes() const {
  return std::max(TokenIds.capacity(), TokenView.size()) * sizeof(TokenId) + EdgePos.Bytes() + Sums.Bytes() +
         EdgeChildren.Bytes() + EdgeFrom.Bytes() + EdgeTo.Bytes() + WindowContext.Bytes() + RootChoices.Bytes();
}

void TEdgeLayout::Clear() {
  Depth = 0;
  Windows = 0;
  std::vector<TokenId>().swap(TokenIds);
  TokenView = {};
  EdgePos = TBigArray<uint32_t>();
  Sums = TBigArray<uint32_t>();
  EdgeChildren = TBigArray<uint32_t>();
  EdgeFrom = TBigArray<uint8_t>();
  EdgeTo = TBigArray<uint8_t>();
  WindowContext = TBigArray<uint32_t>();
  RootChoices = TBigArray<NodeRef>();
  RootBegin = RootEnd = 0;
}

TEdgeLayout::TEdgeRange TEdgeLayout::EdgesOf(ListRef list) const {
  if (list == RootList) return {RootBegin, RootEnd, 1};
  const uint32_t edge = EdgeOf(list.Owner), level = LevelOf(list.Owner);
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
  return ListRef(EdgeNode(WindowContext[next], static_cast<uint32_t>(Depth - 1)));
}

NodeRef TEdgeLayout::FindChoice(ListRef list, TokenId id) const {
  if (list == RootList) return id > 0 && static_cast<size_t>(id) < RootChoices.size() ? RootChoices[id] : Nil;
  const TEdgeRange edges = EdgesOf(list);
  for (uint32_t e = edges.First; e < edges.End; ++e)
    if (TokenView[EdgePos[e] + edges.Level - 1] == id) return EdgeNode(e, edges.Level);
  return Nil;
}

TChoice TEdgeLayout::Node(NodeRef node) const {
  const uint32_t edge = EdgeOf(node), level = LevelOf(node);
  TChoice choice;
  choice.Id = IdOf(node);
  // Only the first node of an edge has siblings; the others are alone.
  if (level == EdgeFrom[edge] && (EdgeTo[edge + 1] & FirstOfList) == 0) choice.Next = EdgeNode(edge + 1, level);
  choice.Count = EdgeCount(edge);
  choice.Children = List(ListRef(node));
  return choice;
}

TEdgeLayout::TImage TEdgeLayout::Image() const {
  TImage image;
  image.Depth = Depth;
  image.Windows = Windows;
  image.RootBegin = RootBegin;
  image.RootEnd = RootEnd;
  image.Tokens = TokenView;
  image.EdgePos = {EdgePos.data(), EdgePos.size()};
  image.Sums = {Sums.data(), Sums.size()};
  image.EdgeChildren = {EdgeChildren.data(), EdgeChildren.size()};
  image.EdgeFrom = {EdgeFrom.data(), EdgeFrom.size()};
  image.EdgeTo = {EdgeTo.data(), EdgeTo.size()};
  image.WindowContext = {WindowContext.data(), WindowContext.size()};
  image.RootChoices = {RootChoices.data(), RootChoices.size()};
  return image;
}

TEdgeLayout TEdgeLayout::View(const TImage& image) {
  TEdgeLayout layout;
  layout.Depth = image.Depth;
  layout.Windows = image.Windows;
  layout.RootBegin = image.RootBegin;
  layout.RootEnd = image.RootEnd;
  layout.TokenView = image.Tokens;
  layout.EdgePos = TBigArray<uint32_t>::View(image.EdgePos.data(), image.EdgePos.size());
  layout.Sums = TBigArray<uint32_t>::View(image.Sums.data(), image.Sums.size());
  layout.EdgeChildren = TBigArray<uint32_t>::View(image.EdgeChildren.data(), image.EdgeChildren.size());
  layout.EdgeFrom = TBigArray<uint8_t>::View(image.EdgeFrom.data(), image.EdgeFrom.size());
  layout.EdgeTo = TBigArray<uint8_t>::View(image.EdgeTo.data(), image.EdgeTo.size());
  layout.WindowContext = TBigArray<uint32_t>::View(image.WindowContext.data(), image.WindowContext.size());
  layout.RootChoices = TBigArray<NodeRef>::View(image.RootChoices.data(), image.RootChoices.size());
  return layout;
}

std::string TEdgeLayout::CheckImage(const TImage& image, TokenId nextId, bool releasePages) {
  TPassedPages tokensRead(image.Tokens.data(), releasePages);
  for (size_t k = 0; k < image.Tokens.size(); ++k) {
    if (k % 4096 == 0) tokensRead.Reached(&image.Tokens[k]);
    if (image.Tokens[k] < 1 || image.Tokens[k] >= nextId) return "an Id out of range at token " + std::to_string(k);
  }
  if (image.EdgePos.empty() && image.Windows == 0) {
    if (!image.Sums.empty() || !image.EdgeChildren.empty() || !image.EdgeFrom.empty() || !image.EdgeTo.empty() ||
        !image.WindowContext.empty() || !image.RootChoices.empty())
      return "edges without windows";
    return {};
  }
  const auto depth = static_cast<uint32_t>(image.Depth);
  const size_t slots = image.EdgePos.size();
  const uint64_t windows = image.Windows;
  if (slots < 3 || slots >= UINT32_MAX || image.Sums.size() != slots || image.EdgeChildren.size() != slots ||
      image.EdgeFrom.size() != slots || image.EdgeTo.size() != slots)
    return "the edges' arrays differ in size";
  if (windows == 0 || windows >= UINT32_MAX || image.Tokens.size() != windows + depth - 1)
    return "the token sequence does not hold the windows";
  if (image.WindowContext.size() != (depth >= 2 ? windows : 0)) return "the contexts are not one per window";
  if (image.RootChoices.size() != static_cast<size_t>(nextId)) return "the index of the root list has the wrong size";
  const auto edges = static_cast<uint32_t>(slots - 2);
  const auto at = [](const char* what, uint64_t e) { return std::string(what) + " at edge " + std::to_string(e); };
  const auto first = [&](uint32_t e) { return (image.EdgeTo[e] & FirstOfList) != 0; };
  if (image.RootEnd != edges + 1 || image.RootBegin < 1 || image.RootBegin > edges || !first(1) ||
      !first(image.RootBegin) || !first(edges + 1))
    return "the root list is not where it should be";
  // Each edge spans levels of one path within the depth; the edges of a
  // list begin at one level, and the root's at the first; the running sums
  // rise within each list, and the root's last is the number of windows.
  // In order over the edges, and over the sums and levels of the edge
  // before.
  TPassedPages posRead(image.EdgePos.data(), releasePages), sumsRead(image.Sums.data(), releasePages),
      childrenRead(image.EdgeChildren.data(), releasePages), fromRead(image.EdgeFrom.data(), releasePages),
      toRead(image.EdgeTo.data(), releasePages);
  for (uint32_t e = 1; e <= edges; ++e) {
    if (e % 4096 == 0) {
      posRead.Reached(&image.EdgePos[e]);
      sumsRead.Reached(&image.Sums[e]);
      childrenRead.Reached(&image.EdgeChildren[e]);
      fromRead.Reached(&image.EdgeFrom[e]);
      toRead.Reached(&image.EdgeTo[e]);
    }
    const uint32_t from = image.EdgeFrom[e], to = image.EdgeTo[e] & LevelMask;
    if (from < 1 || from > to || to > depth) return at("levels out of range", e);
    if (image.EdgePos[e] >= windows) return at("a window out of range", e);
    const bool head = first(e);
    if (e >= image.RootBegin && (from != 1 || (head && e != image.RootBegin))) return at("a root edge out of place", e);
    if (!head && from != image.EdgeFrom[e - 1]) return at("a list that changes level", e);
    if (image.Sums[e] == 0 || (!head && image.Sums[e] <= image.Sums[e - 1]))
      return at("a running sum that does not rise", e);
    // Under an edge that ends above the deepest level is a list outside the
    // root's. (Where it begins is not checked against the levels: the
    // readers stay in bounds and find a list that is not empty wherever a
    // link in range points, and a look at every child would cost a cache
    // miss per edge.)
    if (to < depth && (image.EdgeChildren[e] < 1 || image.EdgeChildren[e] >= image.RootBegin))
      return at("a link out of range", e);
  }
  if (image.Sums[edges] != windows) return "the root list does not count every window";
  TPassedPages contextsRead(image.WindowContext.data(), releasePages);
  for (uint64_t w = 0; w < image.WindowContext.size(); ++w) {
    if (w % 4096 == 0) contextsRead.Reached(&image.WindowContext[w]);
    const uint32_t e = image.WindowContext[w];
    if (e < 1 || e > edges) return "a context out of range at window " + std::to_string(w);
  }
  TPassedPages rootRead(image.RootChoices.data(), releasePages);
  for (size_t id = 0; id < image.RootChoices.size(); ++id) {
    if (id % 4096 == 0) rootRead.Reached(&image.RootChoices[id]);
    const NodeRef node = image.RootChoices[id];
    if (node == Nil) continue;
    const uint32_t e = EdgeOf(node);
    if (LevelOf(node) != 1 || e < image.RootBegin || e > edges ||
        image.Tokens[image.EdgePos[e]] != static_cast<TokenId>(id))
      return "the index of the root list is wrong at Id " + std::to_string(id);
  }
  return {};
}

}  // namespace pastiche
