// Saved pieces of a text: what `pastiche-cli --piece` reads of a text,
// written to a file to be merged later, on this machine or another, with
// the other pieces into the model of the whole. The format is described in
// docs/model-format.md; a piece may come from anywhere and is checked whole
// before it is used.
#pragma once

#include <string>

#include "model/text_piece.h"

namespace pastiche {

// The format this build writes, and the newest it reads.
inline constexpr uint32_t PieceFormatVersion = 1;

// Writes piece to path, as SaveModel writes a model: whole or not at all.
// Throws EModelFileError with what the system said.
void SavePiece(const TTextPiece& piece, const std::string& path);

// What the piece saved at path is, from its header alone, which is checked:
// throws EModelFileError for a file that is not a sound piece ("not a
// piece of a text", "is damaged (...)"), EModelError with the message of an
// analysis for one that cannot be opened.
TPieceInfo ReadPieceInfo(const std::string& path);

// The piece saved at path, checked whole: every checksum, every Id, and the
// vocabulary's order of first appearance. Throws as ReadPieceInfo.
TTextPiece LoadPiece(const std::string& path);

// The same of a piece's bytes in memory, for the fuzzer.
TTextPiece ParsePiece(std::span<const std::byte> bytes);

// Recomputes in place the checksums of a saved piece's bytes (the
// sections' as the header's sizes place them, then the header's), so that
// a fuzzer that changed them reaches the checks behind the checksums.
// Leaves bytes that hold no whole header as they are.
void ResealPiece(std::span<std::byte> bytes);

}  // namespace pastiche
