// Units drawn try by try, and the gate of texts bounded in words or
// characters.
#include "model/unit_generation.h"

#include <algorithm>
#include <utility>

#include "model/errors.h"

namespace pastiche {

namespace {

// The end of a unit, and its length as it is written: a try is given up as
// soon as it is too long.
class TUnitGate : public TTextGate {
public:
  TUnitGate(const TUnitRules& rules, const TUnitBounds& bounds) : End(rules), Rules(rules), Bounds(bounds) {}

  void Begin(TokenId id, std::string_view token) override {
    End.Begin(id, token);
    Chars += TUnitRules::CharsOf(token, Rules.Encoding());
    const uint8_t classes = id > 0 ? Rules.Classes(id) : TUnitRules::ClassesOf(token, Rules.Encoding());
    Words += (classes & TUnitRules::Word) != 0;
  }

  TVerdict Next(TokenId id) override {
    const TVerdict verdict = End.Next(id);
    if (verdict == TVerdict::EndsBefore) return verdict;
    const uint8_t classes = Rules.Classes(id);
    Chars += Rules.Chars(id);
    Words += (classes & TUnitRules::Word) != 0;
    constexpr uint8_t Space = TUnitRules::Blank | TUnitRules::LineFeed | TUnitRules::CarriageReturn;
    SpaceChars = (classes & Space) != 0 ? SpaceChars + Rules.Chars(id) : 0;
    // What the end of the unit may take off again: the white space that
    // ends a sentence, a line or a paragraph, the end text of a custom unit.
    int64_t markChars = 0, markWords = 0;
    if (Rules.Kind() != TUnitKind::Custom) {
      markChars = SpaceChars;
    } else {
      markChars = Rules.EndChars();
      markWords = Rules.EndWords();
    }
    if (Bounds.MaxChars > 0 && Chars - markChars > Bounds.MaxChars) Over = TUnitDraw::TMiss::TooLong;
    else if (Bounds.MaxWords > 0 && Words - markWords > Bounds.MaxWords) Over = TUnitDraw::TMiss::TooManyWords;
    if (Over == TUnitDraw::TMiss::None) return verdict;
    // The token is not written: the counts are those of the text.
    Chars -= Rules.Chars(id);
    Words -= (classes & TUnitRules::Word) != 0;
    return TVerdict::EndsBefore;
  }

  TUnitEnd End;
  const TUnitRules& Rules;
  const TUnitBounds& Bounds;
  int64_t Chars = 0;
  int64_t Words = 0;
  int64_t SpaceChars = 0;  // of the white space the text ends with
  TUnitDraw::TMiss Over = TUnitDraw::TMiss::None;
};

// The bytes of the end mark that a unit's text leaves out: a line's line
// break, the white space that closes a paragraph (or a sentence that a
// paragraph's end ended), a custom unit's end text.
size_t MarkBytes(const TUnitRules& rules, std::string_view text) {
  switch (rules.Kind()) {
    case TUnitKind::Line: {
      size_t bytes = 0;
      if (text.size() > bytes && text[text.size() - 1 - bytes] == '\n') ++bytes;
      if (text.size() > bytes && text[text.size() - 1 - bytes] == '\r') ++bytes;
      return bytes;
    }
    case TUnitKind::Sentence:
    case TUnitKind::Paragraph:
      return TrailingSpace(text, rules.Encoding());
    case TUnitKind::Custom:
      return text.ends_with(rules.EndText()) ? rules.EndText().size() : 0;
  }
  return 0;
}

}  // namespace

TUnitGenerator::TUnitGenerator(const TFrozenModel& model, const TUnitRules& rules, const TUnitStartTable& starts,
                               const TUnitBounds& bounds)
    : Model(model),
      Rules(rules),
      Starts(starts),
      Bounds(bounds),
      StartLists(std::make_unique<std::vector<ListRef>>(starts.Distinct(), UnknownContext)) {}

ListRef TUnitGenerator::StartList(size_t k) const {
  ListRef& list = (*StartLists)[k];
  if (list != UnknownContext) return list;
  const std::span<const TokenId> context = Starts.Context(k);
  const size_t tokens = std::min(context.size(), static_cast<size_t>(std::max(Model.Depth() - 1, 0)));
  ListRef found = RootList;
  for (size_t level = 0; level < tokens && found != UnknownContext; ++level) {
    const NodeRef node = Model.FindChoice(found, context[level]);
    found = node != Nil ? ListRef(node) : UnknownContext;
  }
  return list = found;
}

TUnitDraw TUnitGenerator::Draw(TRandom& random, TGenerationOptions options) const {
  if (options.Start.empty() && Starts.Empty() && Model.Model() != nullptr)
    throw EModelError("No unit of the text begins a run of " + std::to_string(Model.Depth()) + " tokens");
  TUnitDraw draw;
  draw.Text.reserve(256);  // most units are shorter; a try reuses the room
  for (draw.Tries = 1; draw.Tries <= UnitTries; ++draw.Tries) {
    TUnitGate gate(Rules, Bounds);
    TCopyReport report;
    draw.Text.clear();
    options.Gate = &gate;
    options.CopyReport = options.CopyIndex != nullptr ? &report : nullptr;
    options.StartIds = {};
    options.StartList = UnknownContext;
    options.Memory = Memory.get();
    if (options.Start.empty()) {
      const size_t k = Starts.Draw(random);
      options.StartIds = Starts.Context(k);
      options.StartList = StartList(k);
    }
    const TGenerated generated = GenerateInto(Model, random, Bounds.MaxTokens, draw.Text, options);
    draw.Tokens = generated.Tokens;
    draw.Chars = gate.Chars;
    draw.Words = gate.Words;
    draw.Report = report;
    // Whatever ended the unit, its own end or the file's (where the walk
    // ran into it, or could go on only by joining two words), leaves out
    // its end mark: a unit that the end of the file
    // ended leaves out the file's last line break too. A unit cut short
    // stays as it was cut.
    const bool ended = gate.Over == TUnitDraw::TMiss::None && !generated.StoppedByCopyLimit &&
                       (generated.Ended || generated.Tokens < Bounds.MaxTokens);
    if (ended) {
      const size_t mark = MarkBytes(Rules, draw.Text);
      draw.Chars -= TUnitRules::CharsOf(std::string_view(draw.Text).substr(draw.Text.size() - mark), Rules.Encoding());
      if (Rules.Kind() == TUnitKind::Custom && mark > 0) draw.Words -= Rules.EndWords();
      draw.Text.resize(draw.Text.size() - mark);
    }
    // A walk that ran into the end of the file ended its unit there.
    using TMiss = TUnitDraw::TMiss;
    if (gate.Over != TMiss::None) draw.LastMiss = gate.Over;
    else if (generated.StoppedByCopyLimit) draw.LastMiss = TMiss::CopyLimit;
    else if (!generated.Ended && generated.Tokens >= Bounds.MaxTokens) draw.LastMiss = TMiss::NoEnd;
    else if (Bounds.MaxChars > 0 && draw.Chars > Bounds.MaxChars) draw.LastMiss = TMiss::TooLong;
    else if (Bounds.MaxWords > 0 && draw.Words > Bounds.MaxWords) draw.LastMiss = TMiss::TooManyWords;
    else if (draw.Chars < Bounds.MinChars) draw.LastMiss = TMiss::TooShort;
    else draw.LastMiss = TMiss::None;
    if (draw.LastMiss == TUnitDraw::TMiss::None) {
      draw.Fits = true;
      return draw;
    }
  }
  draw.Tries = UnitTries;
  return draw;
}

void TLengthGate::Begin(TokenId id, std::string_view token) {
  CharCount += TUnitRules::CharsOf(token, Rules.Encoding());
  const uint8_t classes = id > 0 ? Rules.Classes(id) : TUnitRules::ClassesOf(token, Rules.Encoding());
  WordCount += (classes & TUnitRules::Word) != 0;
}

TTextGate::TVerdict TLengthGate::Next(TokenId id) {
  if (Words > 0 && WordCount >= Words) return TVerdict::EndsBefore;
  const int64_t chars = CharCount + Rules.Chars(id);
  if (MaxChars > 0 && chars > MaxChars) return TVerdict::EndsBefore;
  CharCount = chars;
  if ((Rules.Classes(id) & TUnitRules::Word) == 0) return TVerdict::Goes;
  ++WordCount;
  if (Words > 0 && Progress) Progress(PercentOf(static_cast<uint64_t>(WordCount), static_cast<uint64_t>(Words)));
  return Words > 0 && WordCount == Words ? TVerdict::EndsWith : TVerdict::Goes;
}

}  // namespace pastiche
