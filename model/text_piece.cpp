// The checks that pieces follow one another, and their joining into the
// Ids of one vocabulary.
#include "model/text_piece.h"

#include <algorithm>
#include <vector>

#include "model/vocabulary.h"

namespace pastiche {

namespace {

// Checks that pieces of a text fit together, then renumbers their tokens into one vocabulary.
// CheckPieces compares only the descriptions in TPieceInfo; TPieceJoiner compares the tokens
// themselves, each piece against the look-ahead left by those before it, which Expected carries
// from one Add to the next. Add must be called in text order, and Finish after the last piece;
// JoinPieces runs that sequence and gathers the result into a new piece.
std::string EncodingWords(TEncoding encoding) {
  switch (encoding) {
    case TEncoding::Utf8:
      return "as UTF-8";
    case TEncoding::Cp1250Letters:
      return "by the byte rules of code page 1250 with every letter a word letter";
    case TEncoding::Cp1250:
      break;
  }
  return "by the byte rules of code page 1250";
}

std::string Numbered(uint32_t piece, uint32_t count) {
  return "piece " + std::to_string(piece + 1) + " of " + std::to_string(count);
}

}  // namespace

std::string PieceName(const TPieceInfo& piece) {
  if (piece.First == piece.Last) return Numbered(piece.First, piece.Count);
  return "pieces " + std::to_string(piece.First + 1) + " to " + std::to_string(piece.Last + 1) + " of " +
         std::to_string(piece.Count);
}

void CheckPieces(std::span<const TPieceInfo> pieces, bool whole) {
  // An empty list passes even where whole is set; the code below needs a first piece to compare
  // with.
  if (pieces.empty()) return;
  const TPieceInfo& first = pieces.front();
  for (size_t k = 1; k < pieces.size(); ++k) {
    const TPieceInfo& piece = pieces[k];
    if (piece.Count != first.Count)
      throw EPieceError("is one of " + std::to_string(piece.Count) + " pieces, not of " + std::to_string(first.Count) +
                            " as " + PieceName(first) + " is",
                        k);
    if (piece.Depth != first.Depth)
      throw EPieceError("was read at depth " + std::to_string(piece.Depth) + ", not at depth " +
                            std::to_string(first.Depth) + " as " + PieceName(first) + " was",
                        k);
    if (piece.Encoding != first.Encoding)
      throw EPieceError("was read " + EncodingWords(piece.Encoding) + ", not " + EncodingWords(first.Encoding) +
                            " as " + PieceName(first) + " was",
                        k);
    if (piece.TextBytes != first.TextBytes || piece.Fingerprint != first.Fingerprint)
      throw EPieceError(
          "is a piece of another text than " + PieceName(first) + " (or of its files, changed or copied since)", k);
  }
  // A piece given twice first, then the order, then what is missing, so
  // that each fault is named for what it is. A piece may stand for a run
  // of pieces of any length: the runs are compared, never counted out.
  std::vector<size_t> byFirst(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) byFirst[k] = k;
  std::stable_sort(byFirst.begin(), byFirst.end(),
                   [&](size_t a, size_t b) { return pieces[a].First < pieces[b].First; });
  for (size_t k = 1; k < byFirst.size(); ++k) {
    const TPieceInfo &before = pieces[byFirst[k - 1]], &after = pieces[byFirst[k]];
    // Once sorted by First, runs that overlap anywhere show it between neighbours too. Runs 0 to 2
    // and 2 to 4 share index 2, reported as piece 3, against whichever of the two was given later.
    if (after.First <= before.Last)
      throw EPieceError(Numbered(after.First, first.Count) + " is given twice", std::max(byFirst[k - 1], byFirst[k]));
  }
  for (size_t k = 1; k < pieces.size(); ++k)
    if (pieces[k].First < pieces[k - 1].First)
      throw EPieceError("is given after " + PieceName(pieces[k - 1]) + ": give the pieces in the order of the text", k);
  // A missing piece has no position among those given, so the index is SIZE_MAX.
  if (whole && first.First > 0) throw EPieceError(Numbered(0, first.Count) + " is missing", SIZE_MAX);
  for (size_t k = 1; k < pieces.size(); ++k)
    if (pieces[k].First > pieces[k - 1].Last + 1)
      throw EPieceError(Numbered(pieces[k - 1].Last + 1, first.Count) + " is missing", SIZE_MAX);
  if (whole && pieces.back().Last + 1 < first.Count)
    throw EPieceError(Numbered(pieces.back().Last + 1, first.Count) + " is missing", SIZE_MAX);
  // Consecutive pieces of one text meet where one ends.
  for (size_t k = 1; k < pieces.size(); ++k)
    if (pieces[k].Begin != pieces[k - 1].End)
      throw EPieceError("is a piece of another text than " + PieceName(pieces[k - 1]), k);
  if (whole && (first.Begin != 0 || pieces.back().End != first.TextBytes))
    throw EPieceError("is a piece of another text than its count says", 0);
}

TPieceJoiner::TPieceJoiner(TVocabulary& vocabulary, int32_t depth) : Vocabulary(vocabulary), Depth(depth) {}

void TPieceJoiner::Add(const TTextPiece& piece, size_t index, const TTake& take) {
  const auto fail = [&] {
    throw EPieceError("does not go on from the pieces before it: it is a piece of another text", index);
  };
  // Ids start at 1, so slot 0 stays unused. Adding the words in the order of the piece's own Ids
  // keeps the vocabulary in order of first appearance.
  Map.assign(static_cast<size_t>(piece.NextId()), 0);
  for (TokenId id = 1; id < piece.NextId(); ++id)
    Map[static_cast<size_t>(id)] = Vocabulary.FindOrAddWord(piece.Word(id));

  // At most 65536 Ids are handed over at a time. Batch is refilled each round, so take must not
  // keep the span, and it may already have received part of a piece that then fails.
  constexpr size_t BatchSize = size_t{1} << 16;
  const auto own = static_cast<size_t>(piece.Info.Tokens);
  for (size_t from = 0; from < own; from += BatchSize) {
    const size_t to = std::min(own, from + BatchSize);
    Batch.resize(to - from);
    for (size_t i = from; i < to; ++i) {
      const TokenId id = Map[static_cast<size_t>(piece.Ids[i])];
      // Own tokens must first repeat what was expected; past that, any token is one too many if
      // the text was said to end there. With two expected and the end known, a third own token
      // fails.
      if (i < Expected.size() ? id != Expected[i] : EndsAfterExpected) fail();
      Batch[i - from] = id;
    }
    take(Batch);
  }

  // What the pieces before say follows this one, and what it says itself.
  std::vector<TokenId> before(Expected.begin() + static_cast<std::ptrdiff_t>(std::min(own, Expected.size())),
                              Expected.end());
  std::vector<TokenId> after;
  for (size_t i = own; i < piece.Ids.size(); ++i) after.push_back(Map[static_cast<size_t>(piece.Ids[i])]);
  // The known end still holds only if this piece's own tokens did not run past it.
  const bool beforeEnds = EndsAfterExpected && own <= Expected.size();
  // A look-ahead shorter than Depth - 1 means the text ended: at depth 4, two tokens show the end,
  // three do not.
  const bool afterEnds = after.size() + 1 < static_cast<size_t>(Depth);
  if (!std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), after.size())),
                  after.begin()))
    fail();
  // Both agree on their common part, but the side that knows where the text ends may not be the
  // shorter one.
  if ((beforeEnds && after.size() > before.size()) || (afterEnds && before.size() > after.size())) fail();
  Expected = before.size() >= after.size() ? std::move(before) : std::move(after);
  EndsAfterExpected = beforeEnds || afterEnds;
}

// While more pieces are to come, leftover expected tokens are simply the look-ahead, so nothing is
// checked.
void TPieceJoiner::Finish(size_t index, bool textEnds) const {
  if (textEnds && !Expected.empty())
    throw EPieceError("ends the text, but the pieces before it say that more follows", index);
}

TTextPiece JoinPieces(std::span<const TTextPiece> pieces) {
  TTextPiece joined;
  if (pieces.empty()) return joined;
  // First, Begin and what all the pieces share come from the first piece; Tokens, Last, End and
  // LookAhead are set anew below.
  joined.Info = pieces.front().Info;
  TVocabulary vocabulary;
  TPieceJoiner joiner(vocabulary, joined.Info.Depth);
  joined.Info.Tokens = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    joiner.Add(pieces[k], k,
               [&](std::span<const TokenId> ids) { joined.Ids.insert(joined.Ids.end(), ids.begin(), ids.end()); });
    joined.Info.Tokens += pieces[k].Info.Tokens;
  }
  joined.Info.Last = pieces.back().Info.Last;
  joined.Info.End = pieces.back().Info.End;
  joiner.Finish(pieces.size() - 1, joined.Info.Last + 1 == joined.Info.Count);
  // The span views the joiner's own storage, and goes after all own tokens, as the layout of Ids
  // requires.
  const std::span<const TokenId> lookAhead = joiner.LookAhead();
  joined.Ids.insert(joined.Ids.end(), lookAhead.begin(), lookAhead.end());
  joined.Info.LookAhead = lookAhead.size();
  // WordEnds already holds its leading 0, so the words "ab" and "c" give 0, 2, 3.
  for (TokenId id = 1; id < vocabulary.NextId; ++id) {
    const std::string& word = vocabulary.Words[static_cast<size_t>(id)];
    joined.WordText.insert(joined.WordText.end(), word.begin(), word.end());
    joined.WordEnds.push_back(joined.WordText.size());
  }
  return joined;
}

}  // namespace pastiche
