// The readers of the frozen model, each passed to the layout in use.
#include "model/frozen_model.h"

#include "model/edge_layout.h"
#include "model/node_layout.h"

namespace pastiche {

// Defined here rather than in the header, which only forward-declares the two layouts: destroying
// the unique_ptr members needs their complete types.
TFrozenModel::TFrozenModel() = default;

TFrozenModel::TFrozenModel(TParts parts) : Parts(std::move(parts)) {
  // Without windows both layout pointers may be null, so neither is followed and Root keeps its
  // defaults.
  if (Parts.Windows <= 0) return;
  Root.Total = Parts.Windows;
  // Reads the member Parts, since the move left the argument's pointers null.
  Root.Head = Parts.EdgeLayout ? Parts.Edges->List(RootList).Head : Parts.Nodes->List(RootList).Head;
}

TFrozenModel::~TFrozenModel() = default;

// Follows the chosen layout's pointer unchecked, as the readers below do, so Model() must be set.
TChoice TFrozenModel::Node(NodeRef node) const {
  return Parts.EdgeLayout ? Parts.Edges->Node(node) : Parts.Nodes->Node(node);
}

TChoiceList TFrozenModel::List(ListRef list) const {
  // Answered from the copy made at construction, so the root can be asked for even where there is
  // no layout.
  if (list == RootList) return Root;
  return Parts.EdgeLayout ? Parts.Edges->List(list) : Parts.Nodes->List(list);
}

TokenId TFrozenModel::IdOf(NodeRef node) const {
  return Parts.EdgeLayout ? Parts.Edges->IdOf(node) : Parts.Nodes->IdOf(node);
}

NodeRef TFrozenModel::FindChoice(ListRef list, TokenId id) const {
  return Parts.EdgeLayout ? Parts.Edges->FindChoice(list, id) : Parts.Nodes->FindChoice(list, id);
}

TNodeRange TFrozenModel::Choices(ListRef list) const {
  return Parts.EdgeLayout ? Parts.Edges->Choices(list) : Parts.Nodes->Choices(list);
}

TRunningSums TFrozenModel::Cumulative(ListRef list) const {
  return Parts.EdgeLayout ? Parts.Edges->Cumulative(list) : Parts.Nodes->Cumulative(list);
}

ListRef TFrozenModel::ContextAfter(NodeRef deepest) const {
  return Parts.EdgeLayout ? Parts.Edges->ContextAfter(deepest) : Parts.Nodes->ContextAfter(deepest);
}

std::span<const TokenId> TFrozenModel::TokenSequence() const {
  // Tests the pointer, not EdgeLayout: beside a node layout, Edges may hold the sequence alone.
  if (!Parts.Edges) return {};
  return Parts.Edges->Tokens();
}

size_t TFrozenModel::Bytes() const {
  // Adds both layouts for the same reason, a null one counting 0.
  return (Parts.Nodes ? Parts.Nodes->Bytes() : 0) + (Parts.Edges ? Parts.Edges->Bytes() : 0) + Parts.WordEnds.Bytes() +
         Parts.WordText.Bytes();
}

}  // namespace pastiche
