// Texts in the units and lengths a reader counts: one unit at a time
// (a sentence, a line, a paragraph, a record), begun as the file's units
// begin and drawn again until it ends within its bounds; and texts of a
// number of words, or of at most a number of characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/copy_index.h"
#include "model/frozen_model.h"
#include "model/generation.h"
#include "model/text_units.h"

namespace pastiche {

// How long a unit may be; 0 leaves a bound out. Characters are those of the
// text as read: code points in UTF-8 text, bytes by the byte rules.
struct TUnitBounds {
  int32_t MaxTokens = 1000;  // a unit that has not ended by then fails its try
  int64_t MinChars = 0;
  int64_t MaxChars = 0;
  int64_t MaxWords = 0;
};

// How many times a unit is drawn before the generator gives up on it.
inline constexpr int32_t UnitTries = 100;

// One unit as drawn.
struct TUnitDraw {
  // Why a try did not give a unit that fits.
  enum class TMiss : uint8_t {
    None,
    NoEnd,      // it did not end within MaxTokens tokens
    CopyLimit,  // the copy limit left no token to go on with
    TooShort,   // fewer than MinChars characters
    TooLong,    // more than MaxChars characters
    TooManyWords,
  };
  // The unit that fits, without the end mark of a line, a paragraph or a
  // custom unit (its line break, the white space that ends it, its end
  // text); when none fits, the last try as far as it went. Chars and Words
  // are those of Text.
  std::string Text;
  bool Fits = false;
  int32_t Tries = 0;
  TMiss LastMiss = TMiss::None;
  int64_t Tokens = 0;
  int64_t Chars = 0;
  int64_t Words = 0;
  TCopyReport Report;  // of Text, when the options have a copy index
};

// Draws units of one kind from a model. The model, the rules and the start
// table must outlive it.
class TUnitGenerator {
public:
  TUnitGenerator(const TFrozenModel& model, const TUnitRules& rules, const TUnitStartTable& starts,
                 const TUnitBounds& bounds);

  // Draws tries until one ends within the bounds, at most UnitTries.
  // options are those of a text (Start, Backoff, CopyIndex, MaxCopy); the
  // generator sets their StartIds, Gate and CopyReport. Without a start
  // text a unit's first max(Depth - 1, 1) tokens are drawn from the start
  // table (one draw), and the walk goes on after them. Throws as
  // GenerateText does. Not for draws on several threads at once.
  TUnitDraw Draw(TRandom& random, TGenerationOptions options) const;

private:
  ListRef StartList(size_t k) const;

  const TFrozenModel& Model;
  const TUnitRules& Rules;
  const TUnitStartTable& Starts;
  TUnitBounds Bounds;
  // The lists the copy limit read, kept from unit to unit.
  std::unique_ptr<TWalkMemory> Memory = std::make_unique<TWalkMemory>();
  // The list that each start context leads to, once a unit has begun with
  // it (UnknownContext before): the walk from the root to it is the most
  // a unit costs beyond its tokens.
  std::unique_ptr<std::vector<ListRef>> StartLists;
};

// A gate for a text without units: it ends after its words-th word (0: no
// such bound), or before the token that would take it past maxChars
// characters (0: none), and reports the words written as a percentage of
// words to progress. The rules give the tokens' classes and must outlive it.
class TLengthGate : public TTextGate {
public:
  TLengthGate(const TUnitRules& rules, int64_t words, int64_t maxChars, ProgressSink progress = {})
      : Rules(rules), Words(words), MaxChars(maxChars), Progress(std::move(progress)) {}
  void Begin(TokenId id, std::string_view token) override;
  TVerdict Next(TokenId id) override;
  int64_t WordsWritten() const { return WordCount; }
  int64_t CharsWritten() const { return CharCount; }

private:
  const TUnitRules& Rules;
  int64_t Words;
  int64_t MaxChars;
  ProgressSink Progress;
  int64_t WordCount = 0;
  int64_t CharCount = 0;
};

}  // namespace pastiche
