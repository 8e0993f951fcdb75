// The pieces that the edge layout is laid out with, from windows sorted by
// their tokens and the common prefixes between them: the cut of the sorted
// windows into parts that can be laid out apart, the count of a part's
// edges, and the stack of open nodes that lays a part's lists out (and,
// from the parts' top nodes, the lists above them). The layout in memory
// and the layout written to a file on disk share them, so that both number
// the edges alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pastiche::edge_parts {

// The bit of an edge's last level that marks the first edge of a list, and
// the bits of the level.
inline constexpr uint8_t FirstOfList = 0x80;
inline constexpr uint8_t LevelMask = 0x7F;

// A part holds at most about this share of the windows where its subtree
// can be cut further: enough parts for any number of threads to share them
// evenly, few enough that the lists above them are laid out at once.
inline constexpr size_t PartsWanted = 2048;
inline constexpr size_t SmallestPart = 4096;

// The most windows a part holds where its subtree can be cut further.
inline size_t LargestPart(size_t windows) { return std::max(SmallestPart, windows / PartsWanted); }

// A node whose windows have all been met, waiting for its owner's list to
// be laid out: its first window, its count, its own list (laid out
// already), its run of sorted windows, its level, and whether its list was
// laid out above the parts.
struct TClosedNode {
  uint32_t Pos;
  uint32_t Count;
  uint32_t Children;
  uint32_t Lo;
  uint32_t Hi;
  uint16_t Level;
  uint16_t Above = 0;
};

// A run of sorted windows [Lo, Hi) whose common prefixes inside are all at
// least as long as the longer of those at its ends (Common[Lo], and
// Common[Hi] or 0 at the end), its floor: it holds whole subtrees of nodes
// below the floor, siblings, and can be laid out on its own. Its lists take
// the edges from First on, Edges of them; what is left are its Tops, the
// nodes that the lists above take as theirs, Tops of them from TopsFirst
// on in the parts' common store.
struct TPart {
  uint32_t Lo;
  uint32_t Hi;
  uint32_t Edges = 0;
  uint32_t First = 0;
  uint32_t Tops = 0;
  uint32_t TopsFirst = 0;
};

// Cuts the windows [lo, hi) under a node of level `level` (or, at level 0,
// all of them) into parts: the subtrees of its children, those next to each
// other together while they stay small, a large one cut in turn. common[i]
// is what window i shares with window i - 1.
inline void CutSubtree(const uint8_t* common, uint32_t lo, uint32_t hi, uint32_t level, uint32_t depth, size_t largest,
                       std::vector<TPart>& parts) {
  uint32_t from = lo;
  const auto child = [&](uint32_t begin, uint32_t end) {
    if (end - begin > largest && level + 1 < depth) {
      if (from < begin) parts.push_back(TPart{from, begin});
      CutSubtree(common, begin, end, level + 1, depth, largest, parts);
      from = end;
    } else if (end - from > largest) {
      if (from < begin) parts.push_back(TPart{from, begin});
      from = begin;
    }
  };
  // Inside the node every window shares at least level tokens with the
  // one before, so its children begin where one shares exactly level.
  uint32_t begin = lo;
  const uint8_t* const stop = common + hi;
  for (const uint8_t* at = common + lo + 1; at < stop;) {
    const void* found = std::memchr(at, static_cast<int>(level), static_cast<size_t>(stop - at));
    if (found == nullptr) break;
    const auto i = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - common);
    child(begin, i);
    begin = i;
    at = common + i + 1;
  }
  child(begin, hi);
  if (from < hi) parts.push_back(TPart{from, hi});
}

// Counts the edges that part lays out itself and its tops, given the
// common prefix at its end (endAtHi: Common[Hi], or 0 past the last
// window). One edge per run of equal windows (a node of level Depth) and
// one per node with more than one child. A new node begins wherever the
// windows share more than the nodes still open. A part counts from its
// floor; each node that closes onto the floor is one of its tops, whose
// edges the lists above lay out.
inline void CountPart(const uint8_t* common, uint32_t endAtHi, uint32_t depth, TPart& part,
                      std::vector<uint8_t>& open) {
  const uint32_t floor = std::max<uint32_t>(common[part.Lo], endAtHi);
  open.assign(1, static_cast<uint8_t>(floor));
  uint32_t edges = 0;
  uint32_t tops = 0;
  for (uint32_t i = part.Lo + 1; i <= part.Hi; ++i) {
    const uint32_t shared = i < part.Hi ? common[i] : floor;
    if (shared == depth) continue;
    ++edges;
    while (open.back() > shared) open.pop_back();
    if (open.back() < shared) {
      open.push_back(static_cast<uint8_t>(shared));
      ++edges;
    }
    if (shared == floor) ++tops;
  }
  part.Edges = edges - tops;
  part.Tops = tops;
}

// Where a layout writes its edges: five arrays, each indexed by an edge's
// number less First. What a TEdgeStack's TOut may take its Edge from.
struct TEdgeColumns {
  uint32_t* Pos = nullptr;
  uint32_t* Sums = nullptr;
  uint32_t* Children = nullptr;
  uint8_t* From = nullptr;
  uint8_t* To = nullptr;
  uint32_t First = 0;

  void Edge(uint32_t e, const TClosedNode& node, uint32_t sum, uint8_t from, uint8_t to) const {
    // Locals, as the stores of the levels may alias anything, this too.
    const size_t at = e - First;
    uint32_t* const pos = Pos;
    uint32_t* const sums = Sums;
    uint32_t* const children = Children;
    uint8_t* const froms = From;
    uint8_t* const tos = To;
    pos[at] = node.Pos;
    sums[at] = sum;
    children[at] = node.Children;
    froms[at] = from;
    tos[at] = to;
  }
};

// The nodes still open, from a part's floor (or the root) down, each with
// the closed nodes below it. A list is laid out when its owner closes: its
// edges newest first (the latest first window first), so that every list
// takes consecutive numbers and stands in its order from Head. TOut takes
// what is laid out:
//   Edge(e, node, sum, from, to): edge e holds node from level `from`, with
//     the running sum `sum` and the last level (and FirstOfList) `to`;
//   Context(lo, hi, e): the sorted windows lo to hi have the edge e as the
//     one that holds their level Depth - 1.
template <class TOut>
class TEdgeStack {
public:
  TEdgeStack(uint32_t depth, TOut& out, bool above = false) : Depth(depth), Out(&out), Above(above) {
    Nodes.resize(depth + 2);
  }

  // Starts laying out at a floor, the edges from next on.
  void Reset(uint32_t floor, uint32_t next) {
    Nodes[0].Level = floor;
    Height = 1;
    Next = next;
  }
  uint32_t NextEdge() const { return Next; }

  // Closes carry, the node that ends before a point where the windows share
  // `shared` tokens, and the open nodes deeper than that.
  void Close(TClosedNode carry, uint32_t shared) {
    while (Nodes[Height - 1].Level > shared) {
      Nodes[Height - 1].Below.push_back(carry);
      carry = LayOut(Nodes[--Height]);
    }
    if (Nodes[Height - 1].Level < shared) {
      Nodes[Height].Level = shared;
      ++Height;
    }
    Nodes[Height - 1].Below.push_back(carry);
  }

  // Lays out the part [lo, hi) of the sorted windows, whose first windows
  // are order, from its floor: what closes onto the floor is left in
  // Bottom().
  void LayOutPart(const uint8_t* common, const uint32_t* order, uint32_t lo, uint32_t hi, uint32_t floor) {
    size_t runStart = lo;
    for (size_t i = lo + 1; i <= hi; ++i) {
      const uint32_t shared = i < hi ? common[i] : floor;
      if (shared == Depth) continue;
      TClosedNode carry{UINT32_MAX,
                        static_cast<uint32_t>(i - runStart),
                        0,
                        static_cast<uint32_t>(runStart),
                        static_cast<uint32_t>(i - 1),
                        static_cast<uint16_t>(Depth)};
      for (size_t j = runStart; j < i; ++j) carry.Pos = std::min(carry.Pos, order[j]);
      runStart = i;
      Close(carry, shared);
    }
  }

  std::vector<TClosedNode>& Bottom() { return Nodes[0].Below; }
  // Lays out the list of the bottom node (the root's, at the end).
  TClosedNode LayOutBottom() { return LayOut(Nodes[0]); }

private:
  struct TOpenNode {
    uint32_t Level;
    std::vector<TClosedNode> Below;
  };

  TClosedNode LayOut(TOpenNode& owner) {
    std::sort(owner.Below.begin(), owner.Below.end(),
              [](const TClosedNode& a, const TClosedNode& b) { return a.Pos > b.Pos; });
    TClosedNode self{
        UINT32_MAX, 0, Next, UINT32_MAX, 0, static_cast<uint16_t>(owner.Level), static_cast<uint16_t>(Above ? 1 : 0)};
    bool head = true;
    // Locals, as the stores of the edges' levels may alias anything.
    TOut& out = *Out;
    const uint32_t depth = Depth;
    const auto from = static_cast<uint8_t>(owner.Level + 1);
    const bool contexts = depth >= 2 && owner.Level < depth - 1;
    uint32_t e = Next;
    for (const TClosedNode& node : owner.Below) {
      self.Count += node.Count;
      out.Edge(e, node, self.Count, from, static_cast<uint8_t>(node.Level | (head ? FirstOfList : 0)));
      head = false;
      if (contexts && node.Level >= depth - 1) out.Context(node.Lo, node.Hi, e);
      self.Pos = std::min(self.Pos, node.Pos);
      self.Lo = std::min(self.Lo, node.Lo);
      self.Hi = std::max(self.Hi, node.Hi);
      ++e;
    }
    Next = e;
    owner.Below.clear();
    return self;
  }

  uint32_t Depth;
  TOut* Out;
  bool Above;
  std::vector<TOpenNode> Nodes;
  size_t Height = 1;
  uint32_t Next = 1;
};

}  // namespace pastiche::edge_parts
