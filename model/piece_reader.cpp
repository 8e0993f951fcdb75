// The pieces' tokenising, and the mapping of their Ids in text order.
#include "model/piece_reader.h"

#include <algorithm>
#include <system_error>

#include "model/model_builder.h"
#include "model/token_sink.h"
#include "model/tokenizer.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

// A piece's tokens as Ids of its own vocabulary, in order of their first
// appearance in the piece, and then as the builder's Ids; at depth 1, how
// many of each Id it holds, which are its windows.
struct TPieceReader::TPiece final : TTokenSink {
  TVocabulary Vocabulary;
  std::vector<TokenId> Ids;
  std::vector<TokenId> Global;
  std::vector<uint32_t> Counts;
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
    return Vocabulary.VocabularyBytes() + (Ids.capacity() + Global.capacity()) * sizeof(TokenId) +
           Counts.capacity() * sizeof(uint32_t);
  }
  void CountIds() {
    CheckRoom(Bytes() + static_cast<size_t>(Vocabulary.NextId) * sizeof(uint32_t));
    Counts.assign(static_cast<size_t>(Vocabulary.NextId), 0);
    for (const TokenId id : Ids) ++Counts[static_cast<size_t>(id)];
  }
};

TPieceReader::TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes)
    : Builder(builder),
      Encoding(encoding),
      PieceBytes(std::max<size_t>(pieceBytes, 1)),
      // The calling thread hands the builder one chunk while the others
      // cut the next: threads in all.
      Workers(std::make_unique<TWorkers>(std::max(threads - 1, 1))) {
  Members = Workers->Count();
  // At depth 1 a piece's windows are its tokens: the thread that cuts it
  // counts them, and the builder only adds the counts up.
  const TAnalysisPlan& plan = Builder.AnalysisPlan();
  CountsIds = plan.Depth == 1 && !plan.EdgeLayout && !plan.KeepTokens;
  for (TChunk& chunk : Chunks)
    for (int k = 0; k < Members; ++k) chunk.Pieces.push_back(std::make_unique<TPiece>());
}

TPieceReader::~TPieceReader() {
  if (Driver.joinable()) Driver.join();
}

size_t TPieceReader::Bytes() const {
  // A chunk being cut counts what it held when it was started: its pieces
  // are the crew's until it is waited for, and each keeps to its room.
  size_t bytes = 0;
  for (const TChunk& chunk : Chunks) {
    if (&chunk == Cutting) {
      bytes += chunk.HeldAtStart;
      continue;
    }
    for (const auto& piece : chunk.Pieces) bytes += piece->Bytes();
  }
  return bytes;
}

size_t TPieceReader::LastCut(const char* text, size_t size) const {
  for (size_t p = size; p-- > 1;)
    if (BeginsToken(text, size, p, Encoding)) return p;
  return 0;
}

void TPieceReader::Cut(TChunk& chunk) {
  Workers->Run([&](int member) {
    TPiece& piece = *chunk.Pieces[static_cast<size_t>(member)];
    piece.Ids.clear();
    piece.Vocabulary.ResetDictionary();
    piece.Room = chunk.Room;
    const size_t from = chunk.Begin[static_cast<size_t>(member)], to = chunk.Begin[static_cast<size_t>(member) + 1];
    if (from == to) return;
    TTokenizer tokenizer(piece, Encoding);
    tokenizer.Feed(chunk.Text + from, to - from);
    tokenizer.Flush();
    if (CountsIds) piece.CountIds();
    if (piece.Bytes() > chunk.Room) throw EOutOfMemory();
  });
}

void TPieceReader::Start(const char* text, size_t size, size_t extraBytes) {
  TChunk& chunk = Chunks[NextChunk];
  NextChunk ^= 1;
  chunk.Text = text;
  // Where the pieces begin: at or after an equal share of the text each,
  // where a token begins.
  const auto count = static_cast<size_t>(Members);
  chunk.Begin.assign(count + 1, size);
  chunk.Begin[0] = 0;
  for (size_t k = 1; k < count; ++k) {
    size_t p = std::max(chunk.Begin[k - 1], size / count * k);
    if (p == 0) p = 1;
    while (p < size && !BeginsToken(text, size, p, Encoding)) ++p;
    chunk.Begin[k] = p;
  }
  // Each piece's room: what the budget leaves, shared out.
  size_t held = 0;
  for (const auto& piece : chunk.Pieces) held += piece->Bytes();
  chunk.HeldAtStart = held;
  const size_t used = Builder.MemoryUsed() + Bytes() - held + extraBytes;
  const size_t budget = Builder.Settings.MemoryBudget;
  chunk.Room = (budget > used ? budget - used : 0) / count;
  chunk.Looked = false;
  Cutting = &chunk;
  try {
    Driver = TPooledThread([this, &chunk] {
      try {
        Cut(chunk);
      } catch (...) {
        Failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the chunk is cut here, now.
    Cut(chunk);
  }
}

void TPieceReader::Wait() {
  if (Cutting == nullptr) return;
  if (Driver.joinable()) Driver.join();
  TChunk* chunk = std::exchange(Cutting, nullptr);
  if (Failure) std::rethrow_exception(std::exchange(Failure, nullptr));
  CutChunks.push_back(chunk);
}

void TPieceReader::Look() {
  if (CutChunks.empty() || CutChunks.front()->Looked) return;
  TChunk& chunk = *CutChunks.front();
  const TVocabulary& vocabulary = Builder.Vocabulary;
  Workers->Run([&](int member) {
    for (size_t k = static_cast<size_t>(member); k < chunk.Pieces.size(); k += static_cast<size_t>(Members)) {
      TPiece& piece = *chunk.Pieces[k];
      piece.Global.assign(static_cast<size_t>(piece.Vocabulary.NextId), 0);
      for (TokenId id = 1; id < piece.Vocabulary.NextId; ++id)
        piece.Global[static_cast<size_t>(id)] = vocabulary.Find(piece.Vocabulary.Words[static_cast<size_t>(id)]);
    }
  });
  chunk.Looked = true;
}

void TPieceReader::Hand(size_t extraBytes) {
  if (CutChunks.empty()) return;
  TChunk& chunk = *CutChunks.front();
  CutChunks.pop_front();
  // In text order, each piece's new tokens take the next Ids; the texts of
  // those the builder has met already are looked up once per piece (by
  // Look, if it ran, on every cutting thread).
  for (const auto& owned : chunk.Pieces) {
    TPiece& piece = *owned;
    if (!chunk.Looked) piece.Global.assign(static_cast<size_t>(piece.Vocabulary.NextId), 0);
    for (TokenId id = 1; id < piece.Vocabulary.NextId; ++id) {
      TokenId& global = piece.Global[static_cast<size_t>(id)];
      if (global == 0) global = Builder.Vocabulary.FindOrAddWord(piece.Vocabulary.Words[static_cast<size_t>(id)]);
    }
    Builder.CheckBudget(Bytes() + extraBytes);
    if (CountsIds && Builder.AddCountedIds(piece.Global, piece.Counts, piece.Ids.size())) continue;
    for (TokenId& id : piece.Ids) id = piece.Global[static_cast<size_t>(id)];
    Builder.AddIds(piece.Ids);
  }
}

void TPieceReader::Feed(const char* text, size_t size, size_t extraBytes) {
  Wait();
  Look();
  Hand(extraBytes);
  if (size == 0) return;
  Start(text, size, extraBytes);
  Wait();
  Look();
  Hand(extraBytes);
}

}  // namespace pastiche
