// The rules of units, the end of a unit followed token by token, and where
// the analysed text's units begin.
#include "model/text_units.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "model/errors.h"
#include "model/tokenizer.h"
#include "model/utf8.h"

namespace pastiche {

namespace {

uint8_t ByteClasses(unsigned char c) {
  if (WordChars[c]) return TUnitRules::Word;
  switch (c) {
    case '.':
    case '!':
    case '?':
      return TUnitRules::Terminal;
    case ')':
    case ']':
    case '}':
    case '"':
    case '\'':
    case 0x92:  // right single quote in code page 1250
    case 0x94:  // right double quote
    case 0xBB:  // right-pointing double angle quote
      return TUnitRules::Closing;
    case ',':
    case ';':
    case ':':
      return TUnitRules::Clause;
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case 0xA0:  // no-break space
      return TUnitRules::Blank;
    case '\n':
      return TUnitRules::LineFeed;
    case '\r':
      return TUnitRules::CarriageReturn;
    default:
      return 0;
  }
}

uint8_t CharacterClasses(char32_t c) {
  if (c == '\n') return TUnitRules::LineFeed;
  if (c == '\r') return TUnitRules::CarriageReturn;
  if (c == ',' || c == ';' || c == ':') return TUnitRules::Clause;
  if (c >= TUtf8WordChars::Limit) return 0;
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_S_TERM)) return TUnitRules::Terminal;
  const int8_t category = u_charType(code);
  if (category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION || c == '"' || c == '\'')
    return TUnitRules::Closing;
  if (u_hasBinaryProperty(code, UCHAR_WHITE_SPACE)) return TUnitRules::Blank;
  return 0;
}

}  // namespace

uint8_t TUnitRules::ClassesOf(std::string_view token, TEncoding encoding) {
  if (token.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  if (encoding == TEncoding::Cp1250) return token.size() > 1 ? uint8_t{Word} : ByteClasses(p[0]);
  const size_t first = std::min(Utf8Length(p[0]), token.size());
  const char32_t c = DecodeUtf8(p, first);
  if (TUtf8WordChars::Get().Contains(c)) return Word;
  // A separator is one character; anything longer is ill-formed bytes.
  return first == token.size() ? CharacterClasses(c) : 0;
}

uint32_t TUnitRules::CharsOf(std::string_view token, TEncoding encoding) {
  if (encoding == TEncoding::Cp1250) return static_cast<uint32_t>(token.size());
  uint32_t chars = 0;
  for (const char c : token) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

TUnitRules::TUnitRules(const TFrozenModel& model, TUnitKind kind, std::string_view customEnd)
    : Kind_(kind), Encoding_(model.Encoding()) {
  const auto count = static_cast<size_t>(std::max<TokenId>(model.NextId(), 1));
  Facts.assign(count, {});
  for (TokenId id = 1; static_cast<size_t>(id) < count; ++id)
    Facts[static_cast<size_t>(id)] = {CharsOf(model.Word(id), Encoding_), ClassesOf(model.Word(id), Encoding_)};
  if (kind != TUnitKind::Custom) return;
  if (customEnd.empty()) throw EModelError("The end of a unit must not be empty");
  const std::vector<std::string_view> tokens = CutTokens(customEnd, Encoding_);
  std::unordered_map<std::string_view, TokenId> ids;
  for (const std::string_view token : tokens) ids.emplace(token, 0);
  for (TokenId id = 1; static_cast<size_t>(id) < count; ++id)
    if (const auto found = ids.find(model.Word(id)); found != ids.end()) found->second = id;
  EndText_ = customEnd;
  EndChars_ = CharsOf(customEnd, Encoding_);
  for (const std::string_view token : tokens) {
    EndIds_.push_back(ids[token]);
    if (EndIds_.back() == 0) EndUnknown_ = true;
    EndWords_ += (ClassesOf(token, Encoding_) & Word) != 0;
  }
}

int64_t WordsIn(std::string_view text, TEncoding encoding) {
  int64_t words = 0;
  for (const std::string_view token : CutTokens(text, encoding))
    words += (TUnitRules::ClassesOf(token, encoding) & TUnitRules::Word) != 0;
  return words;
}

size_t TrailingSpace(std::string_view text, TEncoding encoding) {
  constexpr uint8_t Space = TUnitRules::Blank | TUnitRules::LineFeed | TUnitRules::CarriageReturn;
  size_t end = text.size();
  while (end > 0) {
    size_t begin = end - 1;
    if (encoding == TEncoding::Utf8)
      while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    if ((TUnitRules::ClassesOf(text.substr(begin, end - begin), encoding) & Space) == 0) break;
    end = begin;
  }
  return text.size() - end;
}

void TUnitEnd::Reset() {
  InTerminalRun = false;
  AfterCr = false;
  Line = TLine::First;
  Matched = 0;
}

// A line break has ended a line: it ends the paragraph when that line was
// empty; otherwise the next token stands on a new line, empty so far.
bool TUnitEnd::BreakEndsParagraph() {
  if (Line == TLine::Empty) return true;
  Line = TLine::Empty;
  return false;
}

void TUnitEnd::Begin(TokenId id, std::string_view token) {
  Step(id, id > 0 ? Rules.Classes(id) : TUnitRules::ClassesOf(token, Rules.Encoding()), false);
}

TTextGate::TVerdict TUnitEnd::Next(TokenId id) { return Step(id, Rules.Classes(id), true); }

TTextGate::TVerdict TUnitEnd::ParagraphStep(uint8_t classes, bool mayEnd) {
  if (AfterCr) {
    AfterCr = false;
    if ((classes & TUnitRules::LineFeed) != 0) {
      // CR LF: one line break, which ends with this token.
      return BreakEndsParagraph() && mayEnd ? TVerdict::EndsWith : TVerdict::Goes;
    }
    // The CR was a line break of its own, and this token is after it.
    if (BreakEndsParagraph() && mayEnd) return TVerdict::EndsBefore;
  }
  if ((classes & TUnitRules::CarriageReturn) != 0) {
    AfterCr = true;
  } else if ((classes & TUnitRules::LineFeed) != 0) {
    if (BreakEndsParagraph() && mayEnd) return TVerdict::EndsWith;
  } else if ((classes & TUnitRules::Blank) == 0) {
    Line = TLine::Text;
  }
  return TVerdict::Goes;
}

TTextGate::TVerdict TUnitEnd::Step(TokenId id, uint8_t classes, bool mayEnd) {
  switch (Rules.Kind()) {
    case TUnitKind::Sentence: {
      // A sentence ends after its terminal run, or with the paragraph.
      bool runEnds = false;
      if (InTerminalRun) {
        if ((classes & (TUnitRules::Terminal | TUnitRules::Closing)) == 0) {
          InTerminalRun = false;
          runEnds = (classes & (TUnitRules::Word | TUnitRules::Clause)) == 0;
        }
      } else {
        InTerminalRun = (classes & TUnitRules::Terminal) != 0;
      }
      const TVerdict paragraph = ParagraphStep(classes, mayEnd);
      return runEnds && mayEnd ? TVerdict::EndsBefore : paragraph;
    }

    case TUnitKind::Line:
      if (AfterCr) {
        AfterCr = (classes & TUnitRules::CarriageReturn) != 0;
        if (!mayEnd) return TVerdict::Goes;
        return (classes & TUnitRules::LineFeed) != 0 ? TVerdict::EndsWith : TVerdict::EndsBefore;
      }
      AfterCr = (classes & TUnitRules::CarriageReturn) != 0;
      return (classes & TUnitRules::LineFeed) != 0 && mayEnd ? TVerdict::EndsWith : TVerdict::Goes;

    case TUnitKind::Paragraph:
      return ParagraphStep(classes, mayEnd);

    case TUnitKind::Custom: {
      // The longest prefix of the end that the text ends with, followed as
      // the Knuth-Morris-Pratt search follows it.
      const std::vector<TokenId>& end = Rules.EndIds();
      if (Fallback.empty()) Fallback = Rules.EndFallback();
      while (Matched > 0 && end[Matched] != id) Matched = Fallback[Matched - 1];
      if (end[Matched] == id) ++Matched;
      if (Matched < end.size()) return TVerdict::Goes;
      Matched = Fallback[Matched - 1];
      return mayEnd ? TVerdict::EndsWith : TVerdict::Goes;
    }
  }
  return TVerdict::Goes;
}

std::vector<size_t> TUnitRules::EndFallback() const {
  // fallback[k]: the longest proper prefix of the end's first k + 1 tokens
  // that is also their suffix.
  std::vector<size_t> fallback(EndIds_.size(), 0);
  size_t k = 0;
  for (size_t i = 1; i < EndIds_.size(); ++i) {
    while (k > 0 && EndIds_[i] != EndIds_[k]) k = fallback[k - 1];
    if (EndIds_[i] == EndIds_[k]) ++k;
    fallback[i] = k;
  }
  return fallback;
}

namespace {

// The first position at or after at where a unit may begin: past white
// space for a sentence, past blank lines for a line or a paragraph.
size_t SkipToUnit(const TUnitRules& rules, std::span<const TokenId> tokens, size_t at) {
  const size_t n = tokens.size();
  constexpr uint8_t Space = TUnitRules::Blank | TUnitRules::LineFeed | TUnitRules::CarriageReturn;
  switch (rules.Kind()) {
    case TUnitKind::Sentence:
      while (at < n && (rules.Classes(tokens[at]) & Space) != 0) ++at;
      return at;
    case TUnitKind::Line:
    case TUnitKind::Paragraph:
      for (;;) {
        size_t j = at;
        while (j < n && (rules.Classes(tokens[j]) & TUnitRules::Blank) != 0) ++j;
        if (j == n) return n;
        const uint8_t classes = rules.Classes(tokens[j]);
        if ((classes & TUnitRules::LineFeed) != 0) {
          at = j + 1;
        } else if ((classes & TUnitRules::CarriageReturn) != 0) {
          at = j + 1;
          if (at < n && (rules.Classes(tokens[at]) & TUnitRules::LineFeed) != 0) ++at;
        } else {
          return at;
        }
      }
    case TUnitKind::Custom:
      return at;
  }
  return at;
}

}  // namespace

std::vector<uint32_t> UnitStarts(const TUnitRules& rules, std::span<const TokenId> tokens, int32_t depth,
                                 uint64_t* ends) {
  std::vector<uint32_t> starts;
  const size_t n = tokens.size();
  const auto width = static_cast<size_t>(std::max(depth, 1));
  const auto keep = [&](size_t at) {
    if (at + width <= n) starts.push_back(static_cast<uint32_t>(at));
  };
  uint64_t found = 0;
  TUnitEnd end(rules);
  size_t i = SkipToUnit(rules, tokens, 0);
  keep(i);
  while (i < n) {
    const TTextGate::TVerdict verdict = end.Next(tokens[i]);
    if (verdict == TTextGate::TVerdict::Goes) {
      ++i;
      continue;
    }
    // The next unit begins after the end, or at the token that showed it.
    ++found;
    i = SkipToUnit(rules, tokens, verdict == TTextGate::TVerdict::EndsWith ? i + 1 : i);
    end.Reset();
    keep(i);
  }
  if (ends != nullptr) *ends = found;
  return starts;
}

TUnitStartTable::TUnitStartTable(const TUnitRules& rules, std::span<const TokenId> tokens, int32_t depth)
    : Tokens(tokens), Width(static_cast<size_t>(std::max(depth - 1, 1))) {
  std::vector<uint32_t> starts = UnitStarts(rules, tokens, depth, &Ends_);
  // The equal contexts together, in the order of their Ids and, among
  // equals, of where they stand: 4 bytes per start, whatever their number.
  const auto before = [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < Width; ++k)
      if (tokens[a + k] != tokens[b + k]) return tokens[a + k] < tokens[b + k];
    return a < b;
  };
  std::sort(starts.begin(), starts.end(), before);
  const auto same = [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < Width; ++k)
      if (tokens[a + k] != tokens[b + k]) return false;
    return true;
  };
  int64_t sum = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i == 0 || !same(starts[i - 1], starts[i])) {
      At.push_back(starts[i]);
      Sums.push_back(sum);
    }
    Sums.back() = ++sum;
  }
}

size_t TUnitStartTable::Draw(TRandom& random) const { return PickIndex(Sums, Total(), random.Next()); }

}  // namespace pastiche
