// The units a reader counts a text in: sentences, lines, paragraphs and
// records that end with a text of the user's own. Says, token by token,
// where a unit ends, and finds where the units of the analysed text begin,
// so that a generated unit begins as the file's units begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/frozen_model.h"
#include "model/generation.h"

namespace pastiche {

class TRandom;

enum class TUnitKind : uint8_t { Sentence, Line, Paragraph, Custom };

// What a unit's rules read of each token of a model, by Id, and the tokens
// of a custom end. Every rule looks at whole tokens:
//
// - A sentence ends with a terminal (by the byte rules '.', '!' or '?'; in
//   UTF-8 text any character with Unicode's Sentence_Terminal property,
//   such as U+3002 and U+0964) together with the terminals and closing
//   marks that follow it directly (')', ']', '}', '"', '\''; by the byte
//   rules also code page 1250's right quotes and '»'; in UTF-8 text the
//   closing punctuation and final quotes, general categories Pe and Pf),
//   when the token after them is a separator other than ',', ';' or ':'
//   (a space, a line break, an opening bracket, a character of a script
//   written without spaces), or the text ends. "3.5" and "e.g., a" do not
//   end a sentence; "Wait..." ends after its third dot. The end of a
//   paragraph ends a sentence too, so that a title above an empty line is
//   a sentence of its own, terminal or not.
// - A line ends with its line break: LF, CR LF or a CR not followed by LF.
// - A paragraph ends with an empty line: a line break, then a line of
//   blanks only (spaces, tabs, other white space that is no line break) and
//   its line break.
// - A custom unit ends with the tokens of its end text, cut by the file's
//   rules, standing in a row.
// The end of the text ends a unit of any kind, as its start begins one.
class TUnitRules {
public:
  // Fails with EModelError for an empty custom end.
  TUnitRules(const TFrozenModel& model, TUnitKind kind, std::string_view customEnd = {});

  TUnitKind Kind() const { return Kind_; }
  TEncoding Encoding() const { return Encoding_; }
  const std::vector<TokenId>& EndIds() const { return EndIds_; }
  // Whether the custom end holds a token that the file never holds.
  bool EndUnknown() const { return EndUnknown_; }
  // The custom end's text, and its characters and words.
  const std::string& EndText() const { return EndText_; }
  uint32_t EndChars() const { return EndChars_; }
  uint32_t EndWords() const { return EndWords_; }
  // For each k, the longest proper prefix of the end's first k + 1 tokens
  // that also ends them: where a search for the end goes on after a miss.
  std::vector<size_t> EndFallback() const;

  // The classes of a token; an Id outside the model (0 for a start text's
  // token the file never holds) has the classes of its text as cut.
  enum : uint8_t {
    Word = 1,       // a run of word characters
    Terminal = 2,   // ends a sentence
    Closing = 4,    // a closing bracket or quote
    Clause = 8,     // ',', ';' or ':'
    Blank = 16,     // white space other than a line break
    LineFeed = 32,  // LF
    CarriageReturn = 64,
  };
  uint8_t Classes(TokenId id) const { return Known(id) ? Facts[static_cast<size_t>(id)].Classes : 0; }
  // The characters of a token: its bytes by the byte rules, its code points
  // in UTF-8 text.
  uint32_t Chars(TokenId id) const { return Known(id) ? Facts[static_cast<size_t>(id)].Chars : 0; }

  // The classes of a text that is one token, cut by encoding's rules.
  static uint8_t ClassesOf(std::string_view token, TEncoding encoding);
  static uint32_t CharsOf(std::string_view token, TEncoding encoding);

private:
  TUnitKind Kind_;
  TEncoding Encoding_;
  // Side by side, as every drawn token reads both.
  struct TFacts {
    uint32_t Chars = 0;
    uint8_t Classes = 0;
  };
  bool Known(TokenId id) const { return id > 0 && static_cast<size_t>(id) < Facts.size(); }
  std::vector<TFacts> Facts;
  std::vector<TokenId> EndIds_;
  bool EndUnknown_ = false;
  std::string EndText_;
  uint32_t EndChars_ = 0;
  uint32_t EndWords_ = 0;
};

// Follows a text token by token and says where its unit ends. The rules
// must outlive it.
class TUnitEnd : public TTextGate {
public:
  explicit TUnitEnd(const TUnitRules& rules) : Rules(rules) {}
  // Forgets the text so far: the next token begins a unit.
  void Reset();
  void Begin(TokenId id, std::string_view token) override;
  TVerdict Next(TokenId id) override;

private:
  TVerdict Step(TokenId id, uint8_t classes, bool mayEnd);
  TVerdict ParagraphStep(uint8_t classes, bool mayEnd);
  bool BreakEndsParagraph();

  const TUnitRules& Rules;
  // Sentences: inside a terminal and the marks after it.
  bool InTerminalRun = false;
  // Lines, paragraphs and sentences: a CR whose line break is not yet
  // known to be CR LF; and, for paragraphs and sentences, the line that the
  // next token stands on.
  bool AfterCr = false;
  enum class TLine : uint8_t { First, Empty, Text } Line = TLine::First;
  // Custom ends: how many of the end's tokens the text ends with, and the
  // end's fallback table (TUnitRules::EndFallback).
  size_t Matched = 0;
  std::vector<size_t> Fallback;
};

// The words of a text cut by encoding's rules: its tokens that are words.
int64_t WordsIn(std::string_view text, TEncoding encoding);

// The bytes of white space that a text ends with: what is left out of a
// paragraph at its end.
size_t TrailingSpace(std::string_view text, TEncoding encoding);

// Where the units of a token sequence begin: at its start and after each
// unit's end, past the white space between sentences and past blank lines
// before a line or a paragraph (a custom unit begins right after its end).
// Only those at which a window of depth tokens begins are kept, since a
// unit's first tokens are drawn from them.
// ends, if given, receives the number of unit ends in the sequence (its
// end not counted).
std::vector<uint32_t> UnitStarts(const TUnitRules& rules, std::span<const TokenId> tokens, int32_t depth,
                                 uint64_t* ends = nullptr);

// The contexts that units begin with in a model's text, each of
// max(Depth - 1, 1) tokens, with how often a unit begins with it: a draw
// picks one by those counts. The token sequence must outlive it.
class TUnitStartTable {
public:
  TUnitStartTable() = default;
  TUnitStartTable(const TUnitRules& rules, std::span<const TokenId> tokens, int32_t depth);

  bool Empty() const { return Sums.empty(); }
  // The unit ends found in the text, its end not counted.
  uint64_t Ends() const { return Ends_; }
  // The distinct contexts, and the units begun in all.
  size_t Distinct() const { return Sums.size(); }
  int64_t Total() const { return Sums.empty() ? 0 : Sums.back(); }
  // The Ids of context k; the contexts stand in the order of their Ids.
  std::span<const TokenId> Context(size_t k) const { return Tokens.subspan(At[k], Width); }
  // The count of context k.
  int64_t Count(size_t k) const { return Sums[k] - (k == 0 ? 0 : Sums[k - 1]); }
  // One context drawn by the counts, with one draw of random: its k.
  size_t Draw(TRandom& random) const;

private:
  std::span<const TokenId> Tokens;
  size_t Width = 0;
  std::vector<uint32_t> At;   // where each context first stands
  std::vector<int64_t> Sums;  // running sums of the counts
  uint64_t Ends_ = 0;
};

}  // namespace pastiche
