#include "ui/model_actions.h"

#include "model/analysis.h"
#include "model/model_file.h"

namespace pastiche {

TModelActions ModelActions() {
  TModelActions actions;
  actions.Analyze = [](TTextModel& model, const std::string& fileName, std::string_view depthText,
                       const ProgressSink& progress) { AnalyzeFile(model, fileName, depthText, progress); };
  actions.Load = [](TTextModel& model, const std::string& fileName, const ProgressSink& progress) {
    LoadModelInto(model, fileName, progress);
  };
  actions.Generate = [](const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress) {
    return GenerateText(model, random, length, progress);
  };
  return actions;
}

}  // namespace pastiche
