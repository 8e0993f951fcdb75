// The model the window and the command-line tool hold: the settings of the
// next analysis, and the frozen model of the last one with what its
// analysis left behind. An analysis (analysis.h) replaces the frozen model
// whole; generation reads it and never changes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/frozen_model.h"
#include "model/trie_records.h"
#include "model/trie_settings.h"

namespace pastiche {

class TModelBuilder;

class TTextModel {
public:
  TTextModel();
  ~TTextModel();
  TTextModel(const TTextModel&) = delete;
  TTextModel& operator=(const TTextModel&) = delete;

  // The settings the next analysis runs with.
  TTrieSettings Settings;

  // The n-gram length fixed by the last analysis that got past its depth;
  // 0 before any.
  int32_t Depth() const { return LastDepth; }
  // The window as the last analysis that got past its depth left it: slots
  // 1 to WindowFill() - 1 hold the last Ids of its text (at most Depth - 1),
  // oldest first.
  const std::array<TokenId, MaxDepth + 1>& Window() const { return LastWindow; }
  int32_t WindowFill() const { return LastWindowFill; }

  // The frozen model of the last analysis: the model of no analysis before
  // any, and after one that failed at its depth or ran out of memory.
  const TFrozenModel& Frozen() const { return *Current; }
  // The same, to keep beyond the next analysis.
  std::shared_ptr<const TFrozenModel> Share() const { return Current; }
  // The root list, or nullptr when there is nothing to generate from.
  const TChoiceList* Model() const { return Current->Model(); }
  // Bytes held by the frozen model.
  size_t MemoryUsed() const { return Current->Bytes(); }

  // Lets the frozen model go (its memory with it, unless it is shared).
  void DropModel();
  // Takes what an analysis left: its frozen model, and, if it began, its
  // depth and window.
  void Adopt(TModelBuilder& builder);
  // Takes a model made elsewhere (a saved one), with its depth and an
  // empty window.
  void Adopt(std::shared_ptr<const TFrozenModel> model);

private:
  int32_t LastDepth = 0;
  std::array<TokenId, MaxDepth + 1> LastWindow{};
  int32_t LastWindowFill = 1;
  std::shared_ptr<const TFrozenModel> Current;
};

}  // namespace pastiche
