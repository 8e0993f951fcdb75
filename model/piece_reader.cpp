// The pieces' tokenising, and the mapping of their Ids in text order.
#include "model/piece_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "model/model_builder.h"
#include "model/token_sink.h"
#include "model/tokenizer.h"
#include "model/vocabulary.h"
#include "model/workers.h"

namespace pastiche {

namespace {
// The bytes a tokenizer takes at a time, whose tokens' spans stay in the
// core's cache.
constexpr size_t Segment = size_t{1} << 16;
// Pieces a chunk is cut into, for each thread: enough that the threads end
// a chunk at about the same time, whatever else each had to do first.
constexpr size_t PiecesPerThread = 4;
// A thread's vocabulary starts again at a chunk when it holds more words
// than this and than twice the tokens it has lately cut: a text of ever new
// words would otherwise keep them all twice.
constexpr size_t KeptWords = size_t{1} << 16;
}  // namespace

// A piece's tokens as Ids of the vocabulary of the thread that cut it, and
// what the builder needs of them: the Ids below FirstNew had been met by
// that thread before, and those from FirstNew to End were new to it in this
// piece, in order of their first appearance. Of these, the texts of those
// that the builder's vocabulary had not met when they were looked up go to
// Unknown, so that handing them on reads nothing the thread may be
// changing. At depth 1, the Ids the piece holds (Met) and how many of each
// (MetCounts), which are its windows.
struct TPieceReader::TPiece {
  TMember* Member = nullptr;
  std::vector<TokenId> Ids;
  TokenId FirstNew = 1;
  TokenId End = 1;
  std::vector<TokenId> Unknown;
  std::string UnknownText;
  std::vector<size_t> UnknownEnds;
  std::vector<TokenId> Met;
  std::vector<uint32_t> MetCounts;

  size_t Bytes() const {
    return UnknownText.capacity() + UnknownEnds.capacity() * sizeof(size_t) +
           (Ids.capacity() + Unknown.capacity() + Met.capacity()) * sizeof(TokenId) +
           MetCounts.capacity() * sizeof(uint32_t);
  }
};

// What a thread keeps from chunk to chunk: its vocabulary, the builder's Ids
// of its words (those of a chunk's new words once the chunk has been looked
// up and handed on), and its tokenizer, whose tokens go to the piece being
// cut. Pieces lists those it cut of the chunk, in order.
struct TPieceReader::TMember final : TTokenSink {
  TVocabulary Vocabulary;
  std::vector<TokenId> Global;
  std::vector<uint32_t> Counts;
  std::optional<TTokenizer> Tokenizer;
  TPiece* Piece = nullptr;
  std::vector<TPiece*> Pieces;
  size_t PiecesBytes = 0;
  size_t Tokens = 0;
  size_t RecentTokens = 0;
  size_t Room = 0;
  // Whether the vocabulary may start again at this chunk: not where the
  // chunk is looked up before the chunk before is handed on, which needs
  // the Ids of the words it had.
  bool MayReset = true;

  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) override {
    std::vector<TokenId>& ids = Piece->Ids;
    const size_t at = ids.size();
    ids.resize(at + tokens.size());
    Vocabulary.FindOrAddWords(text, tokens, ids.data() + at);
  }
  void AddToken(std::string_view token) override { Piece->Ids.push_back(Vocabulary.FindOrAddWord(token)); }
  void CheckRoom(size_t extraBytes) const override {
    if (Held() + extraBytes > Room) throw EOutOfMemory();
  }
  size_t Bytes() const {
    return (Tokenizer ? Tokenizer->PendingBytes() : 0) + Vocabulary.VocabularyBytes() +
           Global.capacity() * sizeof(TokenId) + Counts.capacity() * sizeof(uint32_t);
  }
  // With the pieces it has cut of the chunk.
  size_t Held() const { return Bytes() + PiecesBytes + (Piece != nullptr ? Piece->Bytes() : 0); }

  // Before its first piece of a chunk.
  void Begin(size_t room) {
    Pieces.clear();
    PiecesBytes = 0;
    Room = room;
    RecentTokens = (RecentTokens + Tokens) / 2;
    Tokens = 0;
    const auto words = static_cast<size_t>(Vocabulary.NextId);
    if (MayReset && words > KeptWords && words > 2 * RecentTokens) Vocabulary.ResetDictionary();
  }
  // At depth 1: the piece's Ids and their counts, the counts cleared for
  // the next piece.
  void CountIds(TPiece& piece) {
    const auto size = static_cast<size_t>(Vocabulary.NextId);
    if (Counts.size() < size) {
      CheckRoom((size - Counts.size()) * sizeof(uint32_t));
      Counts.resize(size, 0);
    }
    piece.Met.clear();
    for (const TokenId id : piece.Ids)
      if (Counts[static_cast<size_t>(id)]++ == 0) piece.Met.push_back(id);
    piece.MetCounts.resize(piece.Met.size());
    for (size_t k = 0; k < piece.Met.size(); ++k) {
      uint32_t& count = Counts[static_cast<size_t>(piece.Met[k])];
      piece.MetCounts[k] = count;
      count = 0;
    }
  }
};

TPieceReader::TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes)
    : Builder(builder),
      Encoding(encoding),
      PieceBytes(std::max<size_t>(pieceBytes, 1)),
      Workers(std::make_unique<TWorkers>(std::max(threads - 1, 1))) {
  Members = Workers->Count();
  // At depth 1 a piece's windows are its tokens: the thread that cuts it
  // counts them, and the builder only adds the counts up.
  const TAnalysisPlan& plan = Builder.AnalysisPlan();
  CountsIds = plan.Depth == 1 && !plan.EdgeLayout && !plan.KeepTokens;
  for (int k = 0; k <= Members; ++k) MemberState.push_back(std::make_unique<TMember>());
  for (TChunk& chunk : Chunks)
    for (size_t k = 0; k < MemberState.size() * PiecesPerThread; ++k)
      chunk.Pieces.push_back(std::make_unique<TPiece>());
}

TPieceReader::~TPieceReader() { Join(); }

size_t TPieceReader::MemberBytes() const {
  size_t bytes = 0;
  for (const auto& member : MemberState) bytes += member->Bytes();
  return bytes;
}

size_t TPieceReader::Bytes() const {
  // A chunk being cut counts what it held when it was started, with the
  // threads' vocabularies: they are the threads' until it is waited for,
  // and each thread keeps to its room.
  size_t bytes = Cutting != nullptr ? Cutting->HeldAtStart : MemberBytes();
  for (const TChunk& chunk : Chunks)
    if (&chunk != Cutting)
      for (const auto& piece : chunk.Pieces) bytes += piece->Bytes();
  return bytes;
}

size_t TPieceReader::LastCut(const char* text, size_t size) const {
  for (size_t p = size; p-- > 1;)
    if (BeginsToken(text, size, p, Encoding)) return p;
  return 0;
}

void TPieceReader::CutPiece(TChunk& chunk, size_t k, TMember& member) const {
  TPiece& piece = *chunk.Pieces[k];
  piece.Member = &member;
  piece.Ids.clear();
  piece.Met.clear();
  piece.Unknown.clear();
  piece.UnknownText.clear();
  piece.UnknownEnds.clear();
  piece.FirstNew = member.Vocabulary.NextId;
  member.Piece = &piece;
  const size_t from = chunk.Begin[k], to = chunk.Begin[k + 1];
  if (from < to) {
    if (!member.Tokenizer) member.Tokenizer.emplace(member, Encoding);
    for (size_t at = from; at < to; at += std::min(to - at, Segment))
      member.Tokenizer->Feed(chunk.Text + at, std::min(to - at, Segment));
    member.Tokenizer->Flush();
  }
  piece.End = member.Vocabulary.NextId;
  member.Tokens += piece.Ids.size();
  if (CountsIds) member.CountIds(piece);
  member.Piece = nullptr;
  member.Pieces.push_back(&piece);
  member.PiecesBytes += piece.Bytes();
  if (member.Held() > member.Room) throw EOutOfMemory();
}

void TPieceReader::CutPieces(TChunk& chunk, TMember& member) const {
  member.Begin(chunk.Room);
  for (;;) {
    const size_t k = chunk.Next.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunk.Pieces.size()) break;
    CutPiece(chunk, k, member);
  }
}

void TPieceReader::LookUp(TPiece& piece) const {
  TMember& member = *piece.Member;
  const std::vector<std::string>& words = member.Vocabulary.Words;
  std::vector<TokenId>& globals = member.Global;
  const auto first = static_cast<size_t>(piece.FirstNew), end = static_cast<size_t>(piece.End);
  if (globals.size() < end) {
    member.CheckRoom((end - globals.size()) * sizeof(TokenId));
    globals.resize(end, 0);
  }
  Builder.Vocabulary.Find(std::span(words).subspan(first, end - first), globals.data() + first);
  for (size_t id = first; id < end; ++id) {
    if (globals[id] != 0) continue;
    piece.Unknown.push_back(static_cast<TokenId>(id));
    piece.UnknownText += words[id];
    piece.UnknownEnds.push_back(piece.UnknownText.size());
  }
  if (member.Held() > member.Room) throw EOutOfMemory();
}

void TPieceReader::Cut(TChunk& chunk, bool waits) {
  Workers->Run([&](int k) {
    TMember& member = *MemberState[static_cast<size_t>(k)];
    member.MayReset = waits;
    CutPieces(chunk, member);
    if (waits) {
      std::unique_lock lock(Mutex);
      HandedChanged.wait(lock, [&] { return Handed; });
    }
    for (TPiece* piece : member.Pieces) LookUp(*piece);
  });
}

void TPieceReader::Release() {
  {
    const std::lock_guard lock(Mutex);
    Handed = true;
  }
  HandedChanged.notify_all();
}

void TPieceReader::Join() {
  if (!Driver.joinable()) return;
  Release();
  Driver.join();
}

void TPieceReader::CutOwn(TChunk& chunk) {
  // The builder's vocabulary changes only in Hand, on this thread, which
  // has handed the chunk before on.
  TMember& member = *MemberState.back();
  CutPieces(chunk, member);
  for (TPiece* piece : member.Pieces) LookUp(*piece);
}

void TPieceReader::Start(const char* text, size_t size, size_t extraBytes) {
  TChunk& chunk = Chunks[NextChunk];
  NextChunk ^= 1;
  chunk.Text = text;
  chunk.Size = size;
  chunk.Alone = Alone;
  Cutting = &chunk;
  if (Alone) return;
  // Where the pieces begin: at or after an equal share of the text each,
  // where a token begins.
  const size_t count = chunk.Pieces.size();
  chunk.Begin.assign(count + 1, size);
  chunk.Begin[0] = 0;
  for (size_t k = 1; k < count; ++k) {
    size_t p = std::max(chunk.Begin[k - 1], size / count * k);
    if (p == 0) p = 1;
    while (p < size && !BeginsToken(text, size, p, Encoding)) ++p;
    chunk.Begin[k] = p;
  }
  chunk.Next.store(0, std::memory_order_relaxed);
  // Each thread's room: what the budget leaves, shared out.
  size_t held = MemberBytes();
  for (const auto& piece : chunk.Pieces) held += piece->Bytes();
  chunk.HeldAtStart = held;
  const size_t used = Builder.MemoryUsed() + Bytes() - held + extraBytes;
  const size_t budget = Builder.Settings.MemoryBudget;
  chunk.Room = (budget > used ? budget - used : 0) / MemberState.size();
  // The crew looks its pieces' words up once the chunks before have been
  // handed on to the builder, whose vocabulary then stays as it is until
  // Wait.
  Handed = CutChunks.empty();
  try {
    Driver = TPooledThread([this, &chunk] {
      try {
        Cut(chunk, true);
      } catch (...) {
        Failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the chunk is cut here, now, its words looked up
    // before the chunk before is handed on.
    Cut(chunk, false);
  }
}

void TPieceReader::Wait() {
  if (Cutting == nullptr) return;
  TChunk& chunk = *Cutting;
  std::exception_ptr failure;
  if (!chunk.Alone) {
    try {
      CutOwn(chunk);
    } catch (const EOutOfMemory&) {
      failure = std::current_exception();
    } catch (...) {
      Join();
      Cutting = nullptr;
      Failure = nullptr;
      throw;
    }
    Join();
  }
  Cutting = nullptr;
  // The crew's failure first, which may be other than the lack of room.
  if (Failure) failure = std::exchange(Failure, nullptr);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const EOutOfMemory&) {
      // The threads' pieces and vocabularies do not fit beside the model:
      // this chunk and the rest go to the builder from the calling thread,
      // as a reading by one thread gives them, and their memory is given
      // back.
      LeaveAlone();
      chunk.Alone = true;
    }
  }
  CutChunks.push_back(&chunk);
}

void TPieceReader::LeaveAlone() {
  Alone = true;
  for (auto& member : MemberState) member = std::make_unique<TMember>();
  for (TChunk& chunk : Chunks)
    for (auto& piece : chunk.Pieces) piece = std::make_unique<TPiece>();
}

void TPieceReader::Hand(size_t extraBytes) {
  if (CutChunks.empty()) return;
  TChunk& chunk = *CutChunks.front();
  CutChunks.pop_front();
  if (chunk.Alone) {
    HandAlone(chunk, 0);
    return;
  }
  // In text order, each piece's new tokens take the next Ids.
  for (size_t k = 0; k < chunk.Pieces.size(); ++k) {
    try {
      Builder.CheckBudget(Bytes() + extraBytes);
    } catch (const EOutOfMemory&) {
      // The model has grown past what leaves room for the pieces: the rest
      // of the text goes to it from this thread alone, from this piece on.
      HandAlone(chunk, chunk.Begin[k]);
      return;
    }
    TPiece& piece = *chunk.Pieces[k];
    std::vector<TokenId>& global = piece.Member->Global;
    for (size_t u = 0, from = 0; u < piece.Unknown.size(); from = piece.UnknownEnds[u++]) {
      const std::string_view word(piece.UnknownText.data() + from, piece.UnknownEnds[u] - from);
      global[static_cast<size_t>(piece.Unknown[u])] = Builder.Vocabulary.FindOrAddWord(word);
    }
    if (CountsIds) {
      for (TokenId& id : piece.Met) id = global[static_cast<size_t>(id)];
      if (Builder.CanAddCountedIds(piece.Ids.size())) {
        Builder.AddCountedIds(piece.Met, piece.MetCounts, piece.Ids.size());
        continue;
      }
    }
    for (TokenId& id : piece.Ids) id = global[static_cast<size_t>(id)];
    Builder.AddIds(piece.Ids);
  }
  if (CutChunks.empty() && Cutting != nullptr) Release();
}

void TPieceReader::HandAlone(TChunk& chunk, size_t from) {
  if (!Alone) {
    // The crew ends the chunk it cuts, which then goes to the builder whole
    // too, and every piece's memory is given back.
    Join();
    Failure = nullptr;
    if (Cutting != nullptr) Cutting->Alone = true;
    LeaveAlone();
  }
  TTokenizer tokenizer(Builder, Encoding);
  tokenizer.Feed(chunk.Text + from, chunk.Size - from);
  tokenizer.Flush();
}

void TPieceReader::Feed(const char* text, size_t size, size_t extraBytes) {
  Wait();
  Hand(extraBytes);
  if (size == 0) return;
  Start(text, size, extraBytes);
  Wait();
  Hand(extraBytes);
}

}  // namespace pastiche
