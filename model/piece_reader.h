// Cutting a run of text into tokens on several threads: the text is cut
// into pieces where tokens begin, each piece is tokenised by a thread of its
// own into a vocabulary of its own, and the pieces' Ids are then mapped, in
// text order, to those the builder's vocabulary gives, so that the builder
// receives the very Ids of a reading by one thread. The pieces of one chunk
// are cut apart from the reading thread, which meanwhile hands the builder
// those of the chunk before.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "model/encoding.h"
#include "model/thread_pool.h"
#include "model/trie_records.h"

namespace pastiche {

class TModelBuilder;
class TWorkers;

class TPieceReader {
public:
  // Pieces of about pieceBytes each, cut on up to threads - 1 threads (one
  // at least) while the calling thread hands the builder those cut before.
  TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes);
  // Waits for a chunk being cut, if any.
  ~TPieceReader();
  TPieceReader(const TPieceReader&) = delete;
  TPieceReader& operator=(const TPieceReader&) = delete;

  // The bytes of text one chunk holds at most: a piece per cutting thread.
  size_t ChunkBytes() const { return PieceBytes * Members; }

  // The last position p of text[0, size), 0 < p < size, at which a token
  // begins whatever follows; 0 when there is none (one token may run on).
  size_t LastCut(const char* text, size_t size) const;

  // Starts cutting the tokens of text[0, size) (whole tokens, followed by
  // TTokenizer::Padding readable bytes, which must stay until Wait), apart
  // from the calling thread; the chunk before must have been waited for.
  // extraBytes are held besides the builder and the pieces, for their
  // share of the budget.
  void Start(const char* text, size_t size, size_t extraBytes);
  // Waits for the chunk started last; its failure (EOutOfMemory when its
  // pieces would pass the budget) is thrown here.
  void Wait();
  // Looks up the words of the oldest chunk waited for, if any, in the
  // builder's vocabulary, on every cutting thread, which must be idle (no
  // chunk being cut): those it has already need no look-up in Hand.
  void Look();
  // Hands the builder the tokens of the oldest chunk waited for, if any.
  void Hand(size_t extraBytes);
  // The three at once.
  void Feed(const char* text, size_t size, size_t extraBytes);

  // Bytes held by the pieces (those of a chunk being cut: as many as when
  // it was started).
  size_t Bytes() const;

private:
  struct TPiece;
  struct TChunk {
    std::vector<std::unique_ptr<TPiece>> Pieces;
    const char* Text = nullptr;
    std::vector<size_t> Begin;
    size_t Room = 0;
    size_t HeldAtStart = 0;
    // Whether Look has found its pieces' known words.
    bool Looked = false;
  };
  void Cut(TChunk& chunk);

  TModelBuilder& Builder;
  TEncoding Encoding;
  size_t PieceBytes;
  int Members = 1;
  bool CountsIds = false;
  std::unique_ptr<TWorkers> Workers;
  TChunk Chunks[2];
  int NextChunk = 0;
  // The chunk being cut on Driver (a kept thread, which costs far less than
  // a new one per chunk), and those cut, in text order.
  TChunk* Cutting = nullptr;
  std::deque<TChunk*> CutChunks;
  TPooledThread Driver;
  std::exception_ptr Failure;
};

}  // namespace pastiche
