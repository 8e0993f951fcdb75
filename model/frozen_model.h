// The frozen model: what generation reads of an analysis and nothing else,
// the depth, the way the text was read, the token texts by Id, the lists in
// the layout they were frozen into, the statistics and, where kept, the
// token sequence. It never changes once made, so any number of readers may
// share it; the analysis that builds it hands it over whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/big_array.h"
#include "model/encoding.h"
#include "model/trie_records.h"

namespace pastiche {

class TEdgeLayout;
class TNodeLayout;

// Statistics of an analysis.
struct TTrieStats {
  uint64_t TokenCount = 0;  // tokens read
  // Nodes at each level 1 to MaxDepth (index 0 unused): the distinct runs of
  // that many tokens that begin a window, in either layout.
  std::array<uint64_t, MaxDepth + 1> NodesPerLevel{};
};

class TFrozenModel {
public:
  // What an analysis hands over.
  struct TParts {
    int32_t Depth = 0;
    TEncoding Encoding = TEncoding::Cp1250;
    // The text of token Id is WordText[WordEnds[Id - 1], WordEnds[Id]),
    // 1 <= Id < WordEnds.size(); WordEnds[0] is 0.
    TBigArray<uint64_t> WordEnds = TBigArray<uint64_t>(1);
    TBigArray<char> WordText;
    TTrieStats Stats;
    // The windows recorded: the root's Total; 0 when there are no lists.
    int64_t Windows = 0;
    // The lists are in the edge layout (Edges) rather than the node layout
    // (Nodes). Edges may hold the token sequence alone beside a node
    // layout; either may be null where there is nothing in it.
    bool EdgeLayout = false;
    std::unique_ptr<TNodeLayout> Nodes;
    std::unique_ptr<TEdgeLayout> Edges;
    // What the arrays above may be views of (a saved model's mapping): it
    // lives as long as the model.
    std::shared_ptr<const void> Storage;
  };

  // The model of no analysis: depth 0, no token, no list.
  TFrozenModel();
  explicit TFrozenModel(TParts parts);
  ~TFrozenModel();
  TFrozenModel(const TFrozenModel&) = delete;
  TFrozenModel& operator=(const TFrozenModel&) = delete;

  int32_t Depth() const { return Parts.Depth; }
  // How the token texts are encoded: as UTF-8 text, or by the byte rules
  // of code page 1250. A window shows the texts decoded this way.
  TEncoding Encoding() const { return Parts.Encoding; }
  const TTrieStats& Stats() const { return Parts.Stats; }
  // The Id that a next token would have received: the Ids are 1 to
  // NextId() - 1.
  TokenId NextId() const { return static_cast<TokenId>(Parts.WordEnds.size()); }
  std::string_view Word(TokenId id) const {
    const uint64_t begin = Parts.WordEnds[static_cast<size_t>(id) - 1], end = Parts.WordEnds[static_cast<size_t>(id)];
    return {Parts.WordText.data() + begin, static_cast<size_t>(end - begin)};
  }

  // The root list, or nullptr when the analysis recorded no window (or
  // what it recorded was dropped): there is nothing to generate from.
  const TChoiceList* Model() const { return Root.Total > 0 ? &Root : nullptr; }

  // Read access to the lists, in whichever layout they were frozen. Node
  // composes a record from the layout; in the node layout it costs a binary
  // search for the node's list, the rest is O(1) (O(list size) for the
  // Choices and Cumulative of an edge layout list past the root, and for
  // FindChoice of any list past the root).
  TChoice Node(NodeRef node) const;
  TChoiceList List(ListRef list) const;
  TokenId IdOf(NodeRef node) const;
  NodeRef FindChoice(ListRef list, TokenId id) const;
  TNodeRange Choices(ListRef list) const;
  TRunningSums Cumulative(ListRef list) const;
  // The list to draw from after the deepest node `deepest` was drawn: the
  // Children of the node reached by the last Depth - 1 tokens of its path;
  // UnknownContext for the path that ends the analysed text.
  ListRef ContextAfter(NodeRef deepest) const;

  // The layout the lists are in, for a reader that goes to it directly
  // (generation does, once per text): exactly one of them while Model()
  // is set.
  const TNodeLayout* NodeLayout() const { return Model() && !Parts.EdgeLayout ? Parts.Nodes.get() : nullptr; }
  const TEdgeLayout* EdgeLayout() const { return Model() && Parts.EdgeLayout ? Parts.Edges.get() : nullptr; }

  // The Ids of the analysed text in order, up to the end of the last window
  // recorded: in the edge layout, or where the analysis kept them.
  std::span<const TokenId> TokenSequence() const;
  // Bytes held by the lists, the token sequence and the token texts.
  size_t Bytes() const;
  // What the model is made of, to be saved.
  const TParts& Contents() const { return Parts; }

private:
  TParts Parts;
  TChoiceList Root;
};

}  // namespace pastiche
