// What the model keeps of each analysis.
#include "model/text_model.h"

#include "model/model_builder.h"

namespace pastiche {

namespace {

// Shares one empty model for when there is no other, so the constructor, DropModel and the
// builder's Adopt never leave Current null and the accessors can dereference it unchecked.
const std::shared_ptr<const TFrozenModel>& NoModel() {
  static const auto none = std::make_shared<const TFrozenModel>();
  return none;
}

}  // namespace

TTextModel::TTextModel() : Current(NoModel()) {}

TTextModel::~TTextModel() = default;

void TTextModel::DropModel() { Current = NoModel(); }

void TTextModel::Adopt(TModelBuilder& builder) {
  if (builder.Began()) {
    LastDepth = builder.Depth();
    LastWindow = builder.Window;
    LastWindowFill = builder.WindowFill;
  }
  std::shared_ptr<const TFrozenModel> frozen = builder.TakeModel();
  Current = frozen ? std::move(frozen) : NoModel();
}

// model must not be null, and its depth has to be read before the pointer is moved from.
void TTextModel::Adopt(std::shared_ptr<const TFrozenModel> model) {
  LastDepth = model->Depth();
  LastWindow = {};
  LastWindowFill = 1;
  Current = std::move(model);
}

}  // namespace pastiche
