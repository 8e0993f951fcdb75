// libFuzzer target for the loader of saved models. An input is a model
// file, as a user may be handed one: damaged, cut short, or crafted. Its
// first byte says whether its checksums are first made to hold (so that a
// mutation reaches the checks behind them) or left as they came. Whatever
// the bytes, loading must end in a model or an EModelError, never a crash,
// a hang or a read outside the file; a model that loads must generate
// texts of whole tokens of its own, with every option that reads it, and
// units of every kind, which read its token sequence.
//
// The seed corpus is made by the build itself: make_model_seeds writes
// small models of both layouts and both encodings (scripts/fuzz.sh runs it).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "model/copy_index.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/model_file.h"
#include "model/text_units.h"
#include "model/unit_generation.h"

using namespace pastiche;
using fuzzcheck::Require;

namespace {

// Texts drawn from a model that loaded: each holds at most its length in
// tokens, and its bytes are those of the model's tokens.
void Generate(const TFrozenModel& model, uint8_t options) {
  if (CheckLength(model, model.Depth() + 20).has_value()) {
    Require(model.Model() == nullptr, "a model with windows is refused");
    return;
  }
  TCopyIndex index;
  const bool indexed = (options & 4) != 0 && !model.TokenSequence().empty();
  if (indexed) index = TCopyIndex(model.TokenSequence(), model.NextId() - 1, size_t{64} << 20);
  for (uint64_t seed = 0; seed < 3; ++seed) {
    TRandom random(seed);
    TGenerationOptions generation;
    generation.Backoff = (options & 2) != 0;
    if ((options & 8) != 0 && model.NextId() > 1) generation.Start = model.Word(1);
    if (indexed) {
      generation.CopyIndex = &index;
      generation.MaxCopy = static_cast<uint32_t>(model.Depth()) + 1;
    }
    int64_t tokens = 0, bytes = 0;
    generation.OnDraw = [&](TokenId id, int32_t) {
      Require(id >= 1 && id < model.NextId(), "a drawn Id names no token");
      ++tokens;
      bytes += static_cast<int64_t>(model.Word(id).size());
    };
    const int32_t length = model.Depth() + 20;
    try {
      const std::string text = GenerateText(model, random, length, nullptr, MemoCapacity, generation);
      Require(tokens <= length, "a text longer than its length");
      Require(static_cast<int64_t>(text.size()) >= bytes, "a text shorter than its drawn tokens");
    } catch (const EModelError&) {
      // A start text the model cannot go on from.
    }
  }
}

// Units drawn from a model that loaded: a kind by options' bits 4 and 5,
// bounds in characters by bit 6. Each unit that fits holds no more bytes
// than its tokens and keeps within its bounds.
void DrawUnits(const TFrozenModel& model, uint8_t options) {
  if (model.Model() == nullptr || model.TokenSequence().empty()) return;
  const auto kind = static_cast<TUnitKind>((options >> 4) & 3);
  const TUnitRules rules(model, kind, kind == TUnitKind::Custom ? model.Word(1) : std::string_view());
  const TUnitStartTable starts(rules, model.TokenSequence(), model.Depth());
  TUnitBounds bounds;
  bounds.MaxTokens = model.Depth() + 30;
  if ((options & 64) != 0) bounds.MaxChars = 12;
  const TUnitGenerator generator(model, rules, starts, bounds);
  TRandom random(options);
  for (int k = 0; k < 3; ++k) {
    try {
      const TUnitDraw draw = generator.Draw(random, {});
      Require(draw.Tokens <= bounds.MaxTokens, "a unit longer than its most tokens");
      Require(!draw.Fits || bounds.MaxChars == 0 || draw.Chars <= bounds.MaxChars, "a unit past its characters");
      Require(draw.Chars == TUnitRules::CharsOf(draw.Text, model.Encoding()), "a unit's characters miscounted");
    } catch (const EModelError&) {
      // No unit begins a window of the model.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1,
                               reinterpret_cast<const std::byte*>(data) + size);
  if ((options & 1) != 0) ResealModel(bytes);

  const int fd = ::memfd_create("model", MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create failed");
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    Require(n > 0, "write to memfd failed");
    at += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const std::shared_ptr<const TFrozenModel> model = LoadModel(path);
    Generate(*model, options);
    DrawUnits(*model, options);
  } catch (const EModelError& error) {
    Require(std::strlen(error.what()) > 0, "a refusal without words");
  }
  ::close(fd);
  return 0;
}
