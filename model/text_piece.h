// A piece of a text, read apart from the rest: which piece it is and of
// what text, its tokens as Ids of a vocabulary of its own, and the tokens
// that follow it, up to a window's worth; and the joining of consecutive
// pieces, in text order, into the Ids of one vocabulary, which the model of
// the whole text is counted from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/encoding.h"
#include "model/errors.h"
#include "model/trie_records.h"

namespace pastiche {

class TVocabulary;

// What a piece is: pieces First to Last (from 0) of Count cut from a text,
// read at a depth in an encoding.
struct TPieceInfo {
  uint32_t First = 0;
  uint32_t Last = 0;
  uint32_t Count = 1;
  int32_t Depth = 1;
  TEncoding Encoding = TEncoding::Cp1250;
  // The whole text: its bytes, and a checksum of its sizes and of the
  // bytes at its cuts, which every piece of it computes alike.
  uint64_t TextBytes = 0;
  uint64_t Fingerprint = 0;
  // The bytes of the text the piece covers, [Begin, End).
  uint64_t Begin = 0;
  uint64_t End = 0;
  // Its own tokens, then those that follow them in the text: Depth - 1 of
  // them, fewer where the text ends first.
  uint64_t Tokens = 0;
  uint64_t LookAhead = 0;

  // Whether the pieces are the whole text.
  bool Whole() const { return First == 0 && Last + 1 == Count; }
};

// A piece with its tokens. Its vocabulary gives Ids in order of first
// appearance in the piece's tokens, the look-ahead included.
struct TTextPiece {
  TPieceInfo Info;
  // The text of Id is WordText[WordEnds[Id - 1], WordEnds[Id]); WordEnds[0]
  // is 0.
  std::vector<uint64_t> WordEnds{0};
  std::vector<char> WordText;
  // Info.Tokens + Info.LookAhead Ids.
  std::vector<TokenId> Ids;

  TokenId NextId() const { return static_cast<TokenId>(WordEnds.size()); }
  std::string_view Word(TokenId id) const {
    const uint64_t begin = WordEnds[static_cast<size_t>(id) - 1], end = WordEnds[static_cast<size_t>(id)];
    return {WordText.data() + begin, static_cast<size_t>(end - begin)};
  }
  size_t Bytes() const {
    return WordEnds.capacity() * sizeof(uint64_t) + WordText.capacity() + Ids.capacity() * sizeof(TokenId);
  }
};

// Where a piece may not be merged with the others, by its position among
// them: the message says why ("piece 3 of 7 is missing").
class EPieceError : public EModelError {
public:
  EPieceError(const std::string& message, size_t index) : EModelError(message), Index(index) {}
  size_t Index;
};

// Pieces name themselves as people count them: "piece 3 of 7", "pieces 1
// to 4 of 7".
std::string PieceName(const TPieceInfo& piece);

// Checks that pieces, in the order given, follow one another in one text
// read one way, and, where whole, that they make all of it. Throws
// EPieceError naming the first piece that does not: one that comes before
// another it follows, one given twice, a gap, pieces of another count,
// depth, way of reading or text.
void CheckPieces(std::span<const TPieceInfo> pieces, bool whole);

// Joins pieces that CheckPieces passed, one after another, into the Ids of
// vocabulary (which gives them in order of first appearance in the text
// joined), handing the Ids of each piece's own tokens to take in text order.
// Each piece's look-ahead must be the tokens that follow it: a piece whose
// text does not go on from those before fails with EPieceError.
class TPieceJoiner {
public:
  TPieceJoiner(TVocabulary& vocabulary, int32_t depth);

  using TTake = std::function<void(std::span<const TokenId> ids)>;
  void Add(const TTextPiece& piece, size_t index, const TTake& take);
  // The look-ahead of the pieces joined: the tokens that follow the last,
  // as Ids of the vocabulary. At the text's end there are none.
  std::span<const TokenId> LookAhead() const { return Expected; }
  // Ends the joining of the pieces up to index: where they end the text,
  // no token may have been expected after them.
  void Finish(size_t index, bool textEnds) const;

private:
  TVocabulary& Vocabulary;
  int32_t Depth;
  // The tokens that the pieces so far say follow them, and whether the text
  // ends after them.
  std::vector<TokenId> Expected;
  bool EndsAfterExpected = false;
  std::vector<TokenId> Map;
  std::vector<TokenId> Batch;
};

// Joins consecutive pieces into one piece of them all, with the Ids of one
// vocabulary: what a merge of some of the pieces of a text saves, to be
// merged with the rest later.
TTextPiece JoinPieces(std::span<const TTextPiece> pieces);

}  // namespace pastiche
