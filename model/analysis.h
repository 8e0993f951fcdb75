// The analysis pass: reads a file (or several, as one text), cuts its bytes
// into tokens, counts them in a builder of its own and hands the frozen
// model it builds to the model, reporting progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "model/encoding.h"
#include "model/errors.h"
#include "model/progress.h"
#include "model/text_model.h"
#include "model/text_piece.h"

namespace pastiche {

// Analyses fileName at the depth that depthText gives, replacing the model's
// previous frozen model. In this order, which decides what a failure leaves
// behind:
//  - the file is opened and taken as it stands (its size, identity and time
//    of change); a name that cannot be opened, a directory, a device other
//    than a terminal or a socket fails with "File not found", "File access
//    denied" or "I/O error <errno>: <the system's words for it>" and
//    changes nothing, as does a named pipe or a terminal (which may never
//    start or end); a pseudo-file of /proc or /sys is read as a stream;
//  - the previous frozen model is dropped (Model() nullptr, no token);
//  - depthText is converted: a text that is not an integer fails with
//    "'<text>' is not a valid integer value", one outside 1 to MaxDepth with
//    "Depth must be from 1 to 100"; Model() stays nullptr, Depth()
//    unchanged;
//  - the way the file is read is chosen (see TEncodingChoice; Auto and
//    Utf8 read the whole file once for it) and is the frozen model's
//    Encoding();
//    Utf8 on a file that is not well-formed UTF-8 fails with "The file is
//    not valid UTF-8: byte <N> (<byte>) <what is wrong>", with no model;
//  - progress(0), then the bytes are read, tokenised and recorded, with
//    progress reported whenever the rounded percentage grows; a read error
//    fails with "I/O error <errno>: ..." and leaves the windows recorded so
//    far; each pass over a regular file (the check for UTF-8, the reading)
//    opens it again and reads exactly the bytes it had when it was taken,
//    and a file that is not the same at the start or the end of a pass (it
//    shrank, grew, was written or replaced, or its name is gone before it
//    is opened again) fails with "The file changed while it was read" and
//    leaves them too;
//  - an analysis that would pass the model's memory budget fails with
//    "Out of memory" and drops what it built, the token texts included.
// Throws EModelError with the message the user sees.
void AnalyzeFile(TTextModel& model, const std::string& fileName, std::string_view depthText,
                 const ProgressSink& progress, TEncodingChoice encoding = TEncodingChoice::Auto);

// One input of an analysis: a file by name, or the process's standard input.
struct TInput {
  std::string FileName;
  bool StandardInput = false;
  // Whether a named pipe or a terminal by this name is read as it comes,
  // its writer waited for; else it is refused as "File access denied",
  // since it may never start or never end (AnalyzeFile, which the window
  // calls, refuses them).
  bool Streams = true;
};

// How an analysis reports its progress: Percent as AnalyzeFile does, over
// the sizes of all its inputs together; where an input's size is not known
// ahead (standard input from a pipe), Percent reports nothing while it is
// read (only its 0 before and the freeze after) and Bytes receives the bytes
// read so far after each block instead.
// NotUtf8, where Auto reads the inputs by the byte rules because one of
// them holds a byte from 0x80 on that is not well-formed UTF-8, receives
// the first such input's position and its fault in words
// (TUtf8Validator::Describe), before the reading begins. Opening, where
// given, is called with an input's position just before its bytes are read
// for tokens (after any check for UTF-8), for the tests of a file that
// changes meanwhile.
struct TAnalysisProgress {
  ProgressSink Percent;
  std::function<void(uint64_t bytesRead)> Bytes;
  std::function<void(size_t input, const std::string& fault)> NotUtf8;
  std::function<void(size_t input)> Opening;
};

// The kinds of file an analysis refuses for what they are.
enum class TFileKind { Other, Directory, CharacterDevice, BlockDevice, Socket };

// A failure of one input, by its position among the inputs; Error is the
// errno that caused it (EISDIR for a directory), or 0; Kind says whether
// the input was refused for its kind (a directory, a device other than a
// terminal, a socket).
class EFileError : public EModelError {
public:
  EFileError(const std::string& message, size_t index, int error, TFileKind kind = TFileKind::Other)
      : EModelError(message), Index(index), Error(error), Kind(kind) {}
  size_t Index;
  int Error;
  TFileKind Kind;
};

// Analyses inputs read in order as one text, as if they were one file
// (a window runs on from one input into the next), with the steps and
// failures of AnalyzeFile: every input is taken before the previous trie
// is dropped, and the regular files are then opened one at a time, so that
// many inputs need no descriptor each. Standard input may be of any kind
// but a directory: a regular file is read from its current offset (and
// left after what was read), anything else as it comes; a second standard
// input gets what the first left, nothing. Where Auto or Utf8 must check a
// stream before its first token, it is held in memory (within the model's
// budget) as it is read, and checked, first. The text is UTF-8 when every
// input is (Utf8 names the first that is not). A file that changes, as in
// AnalyzeFile, fails with "The file changed while it was read" and leaves
// the windows recorded so far, as a read error does. File failures are
// EFileError. letters says which bytes make words where the text is read
// by the byte rules (the frozen model's Encoding() is then Cp1250 or
// Cp1250Letters).
void AnalyzeFiles(TTextModel& model, std::span<const TInput> inputs, std::string_view depthText,
                  const TAnalysisProgress& progress, TEncodingChoice encoding = TEncodingChoice::Auto,
                  TByteLetters letters = TByteLetters::Polish);
// The same at a depth already converted; one outside 1 to MaxDepth fails
// where the text's conversion would.
void AnalyzeFiles(TTextModel& model, std::span<const TInput> inputs, int32_t depth, const TAnalysisProgress& progress,
                  TEncodingChoice encoding = TEncodingChoice::Auto, TByteLetters letters = TByteLetters::Polish);

// Reads piece index (from 0) of count of inputs read as one text, for a
// model of depth: the text is cut into count equal shares of its bytes,
// each cut moved forward to where a token begins whatever follows (never
// inside a word or a character), and the piece is the tokens between its
// two cuts, with the Depth - 1 tokens that follow them (fewer at the
// text's end), as Ids of a vocabulary of its own. The inputs must be files
// whose size is known ahead: a stream fails with EFileError. The way the
// text is read is chosen for the whole text, as AnalyzeFiles chooses it
// (Auto and Utf8 check every input whole); the progress is that of the
// piece's own bytes; the pieces' bytes and vocabularies keep to the
// settings' budget. The failures are those of AnalyzeFiles; no piece is
// left by one.
TTextPiece ReadTextPiece(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth, uint32_t index,
                         uint32_t count, const TAnalysisProgress& progress,
                         TEncodingChoice encoding = TEncodingChoice::Auto, TByteLetters letters = TByteLetters::Polish);

// Reads pieces first to last of count of inputs, as ReadTextPiece reads
// each, handing each to take in order on the calling thread: the way the
// text is read is chosen, and its fingerprint taken, once for them all, and
// the progress is that of their bytes together. Up to settings.Threads
// pieces are cut into tokens at once, each on a thread of its own from
// bytes read on the calling thread, and each within the budget; the pieces
// are the same for any number of threads.
void ReadTextPieces(const TTrieSettings& settings, std::span<const TInput> inputs, int32_t depth, uint32_t first,
                    uint32_t last, uint32_t count, const TAnalysisProgress& progress,
                    const std::function<void(TTextPiece&& piece)>& take,
                    TEncodingChoice encoding = TEncodingChoice::Auto, TByteLetters letters = TByteLetters::Polish);

// Analyses the text that pieces make, which CheckPieces found whole, into
// the model, as AnalyzeFiles would analyse the text itself: the same Ids,
// lists and counts, and so the same texts for every seed. load(k) reads
// piece k, one at a time and in order; pieces whose text does not go on
// from the pieces before fail with EPieceError. The progress is that of the
// tokens of the pieces taken, then of the freeze; the other failures, and
// what they leave behind, are those of an analysis.
void AnalyzePieces(TTextModel& model, std::span<const TPieceInfo> pieces,
                   const std::function<TTextPiece(size_t index)>& load, const TAnalysisProgress& progress);

}  // namespace pastiche
