// The records in which the frozen trie is read, whatever its layout: the
// names of its nodes and lists, a list and a node as composed for a reader,
// the range of a list's nodes and the running sums of their counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace pastiche {

// Token Ids are 1-based and dense within one analysis.
using TokenId = int32_t;

inline constexpr int32_t MaxDepth = 100;

// A node of the frozen trie. In the node layout it is the node's position,
// 1 to the number of nodes: the root list's nodes first, then every level in
// turn, each list in the order of its owner. In the edge layout it is an edge
// (low 32 bits) and a level on it (the bits above). NodeRef 0 is nil.
using NodeRef = uint64_t;
inline constexpr NodeRef Nil = 0;

// A list of the frozen trie, named by the node that owns it: the Children
// of Owner, or the root list for Nil. A type of its own, so that a node
// passes for a list only where the code says so: ListRef(node).
struct ListRef {
  NodeRef Owner = Nil;
  constexpr ListRef() = default;
  constexpr explicit ListRef(NodeRef owner) : Owner(owner) {}
  friend constexpr bool operator==(ListRef, ListRef) = default;
};
inline constexpr ListRef RootList{};
// What ContextAfter gives for the path that ends the analysed text, whose
// last tokens may begin no window.
inline constexpr ListRef UnknownContext{~NodeRef{0}};

// One level of choices, as read from the frozen trie.
struct TChoiceList {
  int64_t Total = 0;   // windows that passed through this list; the sum of Count
  NodeRef Head = Nil;  // the most recently added node, Nil when empty
};

// One possible token at one level, as read from the frozen trie.
struct TChoice {
  TokenId Id = 0;
  NodeRef Next = Nil;    // the next older node of the same list
  int64_t Count = 0;     // windows with this token here after the same prefix
  TChoiceList Children;  // the next level; empty under level Depth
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

  TNodeRange() = default;
  TNodeRange(NodeRef first, NodeRef last) : First(first), Last(last) {}
  iterator begin() const { return iterator(First); }
  iterator end() const { return iterator(Last); }
  size_t size() const { return Last - First; }
  bool empty() const { return Last == First; }
  NodeRef operator[](size_t k) const { return First + static_cast<NodeRef>(k); }

private:
  NodeRef First = Nil;
  NodeRef Last = Nil;
};

// The running sums of the counts of one list in order from Head: [k] is the
// sum of Count over the first k + 1 nodes. A view of the frozen layout, whose
// sums stand stride values apart.
class TRunningSums {
public:
  TRunningSums() = default;
  // sums[k * stride] - before for k < size.
  TRunningSums(const uint32_t* sums, size_t size, uint32_t before = 0, size_t stride = 1)
      : Sums(sums), Size(size), Stride(stride), Before(before) {}
  size_t size() const { return Size; }
  bool empty() const { return Size == 0; }
  uint32_t operator[](size_t k) const { return Sums[k * Stride] - Before; }
  uint32_t back() const { return (*this)[Size - 1]; }
  // The first k whose running sum exceeds b, or size().
  size_t UpperBound(uint64_t b) const {
    const uint64_t raw = b + Before;
    size_t lo = 0, hi = Size;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (Sums[mid * Stride] > raw) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

private:
  const uint32_t* Sums = nullptr;
  size_t Size = 0;
  size_t Stride = 1;
  uint32_t Before = 0;
};

}  // namespace pastiche
