// The pieces' tokenising, and the mapping of their Ids in text order.
#include "model/piece_reader.h"

#include <algorithm>

#include "model/model_builder.h"
#include "model/token_sink.h"
#include "model/tokenizer.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

// A piece's tokens as Ids of its own vocabulary, in order of their first
// appearance in the piece, and then as the builder's Ids.
struct TPieceReader::TPiece final : TTokenSink {
  TVocabulary Vocabulary;
  std::vector<TokenId> Ids;
  std::vector<TokenId> Global;
  size_t Room = 0;

  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) override {
    const size_t at = Ids.size();
    Ids.resize(at + tokens.size());
    Vocabulary.FindOrAddWords(text, tokens, Ids.data() + at);
  }
  void AddToken(std::string_view token) override { Ids.push_back(Vocabulary.FindOrAddWord(token)); }
  void CheckRoom(size_t extraBytes) const override {
    if (extraBytes > Room) throw EOutOfMemory();
  }
  size_t Bytes() const {
    return Vocabulary.VocabularyBytes() + (Ids.capacity() + Global.capacity()) * sizeof(TokenId);
  }
};

TPieceReader::TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes)
    : Builder(builder), Encoding(encoding), PieceBytes(std::max<size_t>(pieceBytes, 1)),
      Workers(std::make_unique<TWorkers>(threads)) {
  for (int k = 0; k < Workers->Count(); ++k) Pieces.push_back(std::make_unique<TPiece>());
}

TPieceReader::~TPieceReader() = default;

size_t TPieceReader::Bytes() const {
  size_t bytes = 0;
  for (const auto& piece : Pieces) bytes += piece->Bytes();
  return bytes;
}

size_t TPieceReader::LastCut(const char* text, size_t size) const {
  for (size_t p = size; p-- > 1;)
    if (BeginsToken(text, size, p, Encoding)) return p;
  return 0;
}

void TPieceReader::Feed(const char* text, size_t size, size_t extraBytes) {
  if (size == 0) return;
  // Where the pieces begin: at or after an equal share of the text each,
  // where a token begins.
  const size_t count = Pieces.size();
  std::vector<size_t> begin(count + 1, size);
  begin[0] = 0;
  for (size_t k = 1; k < count; ++k) {
    size_t p = std::max(begin[k - 1], size / count * k);
    if (p == 0) p = 1;
    while (p < size && !BeginsToken(text, size, p, Encoding)) ++p;
    begin[k] = p;
  }
  // Each piece's room: what the budget leaves, shared out.
  const size_t used = Builder.MemoryUsed() + extraBytes;
  const size_t budget = Builder.Settings.MemoryBudget;
  const size_t room = (budget > used ? budget - used : 0) / count;
  Workers->Run([&](int member) {
    TPiece& piece = *Pieces[static_cast<size_t>(member)];
    piece.Ids.clear();
    piece.Vocabulary.ResetDictionary();
    piece.Room = room;
    const size_t from = begin[static_cast<size_t>(member)], to = begin[static_cast<size_t>(member) + 1];
    if (from == to) return;
    TTokenizer tokenizer(piece, Encoding);
    tokenizer.Feed(text + from, to - from);
    tokenizer.Flush();
    if (piece.Bytes() > room) throw EOutOfMemory();
  });
  // In text order, each piece's new tokens take the next Ids; the texts of
  // those the builder has met already are looked up once per piece.
  for (size_t k = 0; k < count; ++k) {
    TPiece& piece = *Pieces[k];
    piece.Global.resize(static_cast<size_t>(piece.Vocabulary.NextId));
    for (TokenId id = 1; id < piece.Vocabulary.NextId; ++id)
      piece.Global[static_cast<size_t>(id)] = Builder.Vocabulary.FindOrAddWord(piece.Vocabulary.Words[static_cast<size_t>(id)]);
    Builder.CheckBudget(Bytes() + extraBytes);
  }
  Workers->Run([&](int member) {
    TPiece& piece = *Pieces[static_cast<size_t>(member)];
    for (TokenId& id : piece.Ids) id = piece.Global[static_cast<size_t>(id)];
  });
  for (size_t k = 0; k < count; ++k) Builder.AddIds(Pieces[k]->Ids);
}

}  // namespace pastiche
