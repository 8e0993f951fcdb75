// Text generation: a weighted random walk through a frozen model, drawing
// one token at a time from the counts that follow the last Depth - 1
// tokens. The model is only read: any number of texts may be drawn from one
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "model/errors.h"
#include "model/frozen_model.h"
#include "model/progress.h"

namespace pastiche {

class TCopyIndex;
struct TCopyReport;

// The program's one random generator: 64-bit Mersenne Twister, one draw per
// real, r = (next >> 11) * 2^-53, so 0 <= r < 1 and a seed fixes every text.
class TRandom {
public:
  explicit TRandom(uint64_t seed = 0) : Engine(seed) {}
  void Seed(uint64_t seed) { Engine.seed(seed); }
  double Next() { return static_cast<double>(Engine() >> 11) * 0x1.0p-53; }

private:
  std::mt19937_64 Engine;
};

// The current time of day in milliseconds (hours, minutes, seconds and
// milliseconds), the seed the program uses when none is given.
uint64_t TimeOfDaySeed();

// The most bytes a text that the window shows may hold: what its memo shows
// and still responds. The window's generation fails with "Text exceeds memo
// capacity" as soon as the text would pass it.
inline constexpr size_t MemoCapacity = size_t{4} << 20;

// The node of a list that the linear walk from Head picks for r:
// b = r * total rounded half to even, then the first node whose running sum
// of counts exceeds b, or the last node. cumulative holds the running sums
// in order from Head and is not empty.
size_t PickIndex(std::span<const int64_t> cumulative, int64_t total, double r);
size_t PickIndex(const TRunningSums& cumulative, int64_t total, double r);

// Draws one node of a non-empty list of the model, with one draw of random.
NodeRef PickChoice(const TFrozenModel& model, ListRef list, TRandom& random);

// The check the "Create" action makes before generating: the message to show
// when there is no usable model, or when length is below the model's Depth;
// nothing when generation may go ahead.
std::optional<std::string> CheckLength(const TFrozenModel& model, int32_t length);

// Where a generated text goes as it is drawn: Write receives its bytes in
// order, in blocks of about TextBlockBytes. A Write that throws ends the
// generation with that exception.
class TTextSink {
public:
  virtual ~TTextSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};
inline constexpr size_t TextBlockBytes = size_t{1} << 16;

// Says, token by token, where a text ends before its length: at the end of
// a unit, or at a bound in words or characters.
class TTextGate {
public:
  enum class TVerdict : uint8_t {
    Goes,        // the token is written and the text goes on
    EndsWith,    // the token is written and ends the text
    EndsBefore,  // the text ended before the token, which is not written
  };
  virtual ~TTextGate() = default;
  // A token of the start text: it is the user's, and never ends the text.
  // id is 0 for a token that the file never holds.
  virtual void Begin(TokenId id, std::string_view token) = 0;
  // A drawn token, before it is written.
  virtual TVerdict Next(TokenId id) = 0;
};

// What walks on one model keep for the next one: the long lists that the
// copy limit has read. A text drawn with it is the text drawn without; it
// only saves reading the lists again, which matters for many short texts
// (units). For the walks on one model, one at a time: it holds that
// model's lists, and must not outlive it.
class TWalkMemory {
public:
  TWalkMemory();
  ~TWalkMemory();
  TWalkMemory(const TWalkMemory&) = delete;
  TWalkMemory& operator=(const TWalkMemory&) = delete;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// What a text is drawn from beyond the plain walk.
struct TGenerationOptions {
  // The text begins with this text's tokens, cut as the file was, and goes
  // on from its last Depth - 1 tokens (all of them when it holds fewer: the
  // walk then goes down from where they lead, as the start of a text goes
  // down from the root). Its tokens count towards the length: one with more
  // tokens than the length fails, one with as many is the whole text, and
  // needs no continuation. Empty: the text starts with one recorded window
  // drawn from the root.
  std::string_view Start;
  // Where the last Depth - 1 tokens never begin a window (the text's path
  // ran into the end of the file), the next token is drawn from the longest
  // shorter context that does begin one: the last Depth - 2 tokens, then
  // Depth - 3, down to the root's list. Still one draw per token; the walk
  // returns to the full context as soon as it has a continuation again.
  // Without it the text stops there. From depth 2 on, a draw from the
  // root's list after a word (here, or after a start text that leads
  // nowhere) leaves the words out, so that the text always cuts back into
  // the tokens drawn; where the root's list holds words only, the text stops
  // (TGenerated::StoppedByWordJoin).
  bool Backoff = false;
  // When set, receives each drawn token's Id (not those of the start text)
  // with the number of context tokens it was drawn after: Depth - 1 on the
  // full context, fewer at the text's start and after a back-off.
  std::function<void(TokenId id, int32_t contextTokens)> OnDraw;
  // An index of the analysed file's tokens, which must outlive the walk:
  // with it the walk follows the text's match (its longest suffix that
  // stands in the file) from the first token on, start text included.
  const TCopyIndex* CopyIndex = nullptr;
  // With CopyIndex, gathers what each token of the text copies.
  TCopyReport* CopyReport = nullptr;
  // With CopyIndex, and from Depth on (0: no limit): the text never holds
  // more than this many consecutive tokens that stand consecutively in the
  // file, unless its start text does. A candidate that would make the
  // match longer is left out of the draw, which is over the counts of the
  // others (still one draw per token; where none is left out, the draw is
  // the one without the limit). Where every candidate is left out, the walk
  // backs off to shorter contexts as Backoff does, whether or not Backoff
  // is set; where it is left with none at the root, the text stops.
  uint32_t MaxCopy = 0;
  // Without a start text: the text begins with these tokens, which must
  // begin a window of the model, as if they had been drawn; the gate sees
  // them (OnDraw does not). A unit's first tokens, drawn from where the
  // file's units begin.
  std::span<const TokenId> StartIds;
  // With StartIds, the list that their last Depth - 1 tokens lead to, where
  // the caller knows it; UnknownContext: the walk finds it from the root.
  ListRef StartList = UnknownContext;
  // When set, ends the text where it says (TGenerated::Ended). It must
  // outlive the walk.
  TTextGate* Gate = nullptr;
  // When set, what this walk reads for the copy limit is kept there for
  // the next.
  TWalkMemory* Memory = nullptr;
};

// A start text that the model cannot go on from: a token that the file
// never holds, or last tokens that never begin a window.
class EStartTextError : public EModelError {
public:
  using EModelError::EModelError;
};

// How a generation ended.
struct TGenerated {
  int64_t Tokens = 0;  // tokens written, those of the start text among them
  // Whether the text stopped early because the copy limit left no
  // candidate, rather than at the end of the file.
  bool StoppedByCopyLimit = false;
  // Whether it stopped because the text's last token is a word that no
  // shorter context goes on from, and every token of the root's list is a
  // word, which would join it.
  bool StoppedByWordJoin = false;
  // Whether the gate ended the text.
  bool Ended = false;
};

// Draws a text of at most length tokens (length >= Depth) into sink.
// progress receives a percentage after each token past the first Depth.
// Stops early, without a message, when the last Depth - 1 tokens never
// started a recorded window and options.Backoff is off, or when the copy
// limit leaves no candidate; the result then holds fewer tokens than
// length. Throws EModelError without a usable model,
// and EStartTextError for a start text that cannot be gone on from (before
// writing anything). The text's bytes are not held beyond one block.
TGenerated GenerateText(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress,
                        TTextSink& sink, const TGenerationOptions& options = {});

// The same text appended to text, without progress: for many short texts
// (units), each kept whole until it is known to be wanted.
TGenerated GenerateInto(const TFrozenModel& model, TRandom& random, int32_t length, std::string& text,
                        const TGenerationOptions& options = {});

// The same text as one string, for the window: fails with "Text exceeds
// memo capacity" as soon as the text would pass maxBytes.
std::string GenerateText(const TFrozenModel& model, TRandom& random, int32_t length, const ProgressSink& progress,
                         size_t maxBytes = MemoCapacity, const TGenerationOptions& options = {});

}  // namespace pastiche
