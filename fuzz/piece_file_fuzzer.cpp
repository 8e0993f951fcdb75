// libFuzzer target for the loader of saved pieces of a text. An input is a
// piece file, as a user may be handed one: damaged, cut short, or crafted.
// Its first byte says whether its checksums are first made to hold (so
// that a mutation reaches the checks behind them). Whatever the bytes,
// loading must end in a piece or an EModelError, never a crash or a read
// outside the bytes; a piece that loads and is a whole text must merge
// into a model whose texts are of its tokens, and join with itself as one
// piece of the same tokens.
//
// The seed corpus is made by the build itself: make_model_seeds DIR pieces
// writes pieces of both encodings (scripts/fuzz.sh runs it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "model/analysis.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/piece_file.h"

using namespace pastiche;
using fuzzcheck::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::byte> bytes(size - 1);
  if (size > 1) std::memcpy(bytes.data(), data + 1, size - 1);
  if ((data[0] & 1) != 0) ResealPiece(bytes);
  TTextPiece piece;
  try {
    piece = ParsePiece(bytes);
  } catch (const EModelError&) {
    return 0;
  }
  Require(piece.Ids.size() == piece.Info.Tokens + piece.Info.LookAhead, "the tokens are counted");
  const std::vector<TTextPiece> one = {piece};
  if (piece.Info.Whole()) {
    TTextPiece joined;
    try {
      joined = JoinPieces(one);
    } catch (const EPieceError&) {
      return 0;
    }
    Require(joined.Info.Tokens == piece.Info.Tokens, "a joined piece keeps its tokens");
    TTextModel model;
    model.Settings.Threads = 1;
    model.Settings.MemoryBudget = size_t{256} << 20;
    const std::vector<TPieceInfo> infos = {piece.Info};
    try {
      AnalyzePieces(model, infos, [&](size_t) { return piece; }, {});
    } catch (const EModelError&) {
      return 0;
    }
    Require(model.Frozen().Stats().TokenCount == piece.Info.Tokens, "the merge counts the piece's tokens");
    if (model.Model() != nullptr) {
      TRandom random(1);
      TGenerationOptions options;
      options.Backoff = (data[0] & 2) != 0;
      options.OnDraw = [&](TokenId id, int32_t) {
        Require(id >= 1 && id < model.Frozen().NextId(), "a drawn Id names no token");
      };
      try {
        std::string text;
        GenerateInto(model.Frozen(), random, model.Depth() + 20, text, options);
      } catch (const EModelError&) {}
    }
  }
  return 0;
}
