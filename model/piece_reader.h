// Cutting a run of text into tokens on several threads: the text is cut
// into pieces where tokens begin, each piece is tokenised by a thread of its
// own into a vocabulary of its own, and the pieces' Ids are then mapped, in
// text order, to those the builder's vocabulary gives, so that the builder
// receives the very Ids of a reading by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "model/encoding.h"
#include "model/trie_records.h"

namespace pastiche {

class TModelBuilder;
class TWorkers;

class TPieceReader {
public:
  // Pieces of about pieceBytes each, on up to threads threads.
  TPieceReader(TModelBuilder& builder, TEncoding encoding, int threads, size_t pieceBytes);
  ~TPieceReader();
  TPieceReader(const TPieceReader&) = delete;
  TPieceReader& operator=(const TPieceReader&) = delete;

  // The bytes of text one Feed takes at most: a piece per thread.
  size_t ChunkBytes() const { return PieceBytes * Pieces.size(); }

  // The last position p of text[0, size), 0 < p < size, at which a token
  // begins whatever follows; 0 when there is none (one token may run on).
  size_t LastCut(const char* text, size_t size) const;

  // Hands the builder the tokens of text[0, size), whole tokens, followed
  // by TTokenizer::Padding readable bytes. Throws EOutOfMemory when the
  // pieces would pass the builder's budget besides extraBytes.
  void Feed(const char* text, size_t size, size_t extraBytes);

  // Bytes held by the pieces between feeds.
  size_t Bytes() const;

private:
  struct TPiece;

  TModelBuilder& Builder;
  TEncoding Encoding;
  size_t PieceBytes;
  std::vector<std::unique_ptr<TPiece>> Pieces;
  std::unique_ptr<TWorkers> Workers;
};

}  // namespace pastiche
