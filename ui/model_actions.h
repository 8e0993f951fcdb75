// The two actions of the text model that the window runs, behind
// std::function so that tests can stand in for them or slow them down;
// the program uses the model's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "model/generation.h"
#include "model/progress.h"
#include "model/text_model.h"

namespace pastiche {

struct TModelActions {
  // Analyses fileName at the depth that depthText gives (AnalyzeFile).
  std::function<void(TTextModel& model, const std::string& fileName, std::string_view depthText,
                     const ProgressSink& progress)>
      Analyze;
  // Loads the model saved in fileName in place of an analysis
  // (LoadModelInto).
  std::function<void(TTextModel& model, const std::string& fileName, const ProgressSink& progress)> Load;
  // Draws a text of length tokens (GenerateText, with the memo's limit).
  std::function<std::string(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress)>
      Generate;
};

// The model's own actions, as the window runs them.
TModelActions ModelActions();

}  // namespace pastiche
