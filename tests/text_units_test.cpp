// Units: where sentences, lines, paragraphs and custom units end in small
// fixtures of both encodings, where the file's units begin against a plain
// count, and units drawn from a model, each checked against the rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/text_units.h"
#include "model/unit_generation.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

struct TAnalysed {
  TAnalysed(const std::string& bytes, int32_t depth, TEncodingChoice encoding = TEncodingChoice::Auto) {
    model.Settings.KeepTokens = true;
    const std::string file = dir.Write("in.txt", bytes);
    const TInput input{file, false};
    AnalyzeFiles(model, std::span<const TInput>(&input, 1), depth, {}, encoding);
  }
  const TFrozenModel& Frozen() const { return model.Frozen(); }
  pastiche::testing::TTempDir dir;
  TTextModel model;
};

// The file cut into its units by the end that TUnitEnd follows: each unit
// from the token after the last end (white space and blank lines included)
// through its end; what follows the last end is the last unit.
std::vector<std::string> Split(const TFrozenModel& model, const TUnitRules& rules) {
  std::vector<std::string> units(1);
  TUnitEnd end(rules);
  const std::span<const TokenId> tokens = model.TokenSequence();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TTextGate::TVerdict verdict = end.Next(tokens[i]);
    if (verdict == TTextGate::TVerdict::EndsBefore) {
      units.emplace_back();
      end.Reset();
      end.Next(tokens[i]);
    }
    units.back() += model.Word(tokens[i]);
    if (verdict == TTextGate::TVerdict::EndsWith) {
      units.emplace_back();
      end.Reset();
    }
  }
  if (units.back().empty()) units.pop_back();
  return units;
}

struct TSplitCase {
  const char* Name;
  TUnitKind Kind;
  std::string Text;
  std::vector<std::string> Units;
  std::string End = {};
};

TEST(UnitEnds, EachRuleCutsItsFixtureWhereItSays) {
  const std::vector<TSplitCase> cases = {
      {"terminals", TUnitKind::Sentence, "Go. Now! Why? Yes.", {"Go.", " Now!", " Why?", " Yes."}},
      {"a terminal before a word, a comma or the end",
       TUnitKind::Sentence,
       "Pi is 3.14, e.g., a b.",
       {"Pi is 3.14, e.g., a b."}},
      {"runs of terminals and closing marks",
       TUnitKind::Sentence,
       "Wait... \"Go!\" he said (twice.) Ok?!",
       {"Wait...", " \"Go!\"", " he said (twice.)", " Ok?!"}},
      {"a line break and an opening bracket are separators",
       TUnitKind::Sentence,
       "One.\nTwo.(Three.)",
       {"One.", "\nTwo.", "(Three.)"}},
      {"no end at all", TUnitKind::Sentence, "no end here", {"no end here"}},
      {"the end of a paragraph",
       TUnitKind::Sentence,
       "Title\n\nText one. Two\n \nEnd",
       {"Title\n\n", "Text one.", " Two\n \n", "End"}},
      {"ideographic full stop", TUnitKind::Sentence, "你好。我很好！谢谢", {"你好。", "我很好！", "谢谢"}},
      {"danda", TUnitKind::Sentence, "नमस्ते। आप कैसे हैं॥ ठीक", {"नमस्ते।", " आप कैसे हैं॥", " ठीक"}},
      {"full-width question mark and a final quote",
       TUnitKind::Sentence,
       "“Tak？” – Nie. ",
       {"“Tak？”", " – Nie.", " "}},
      {"LF, CR LF and a lone CR",
       TUnitKind::Line,
       "a b\nc\r\nd\re\r\n\nf",
       {"a b\n", "c\r\n", "d\r", "e\r\n", "\n", "f"}},
      {"a CR before a CR", TUnitKind::Line, "x\r\ry", {"x\r", "\r", "y"}},
      {"blank lines with blanks in them",
       TUnitKind::Paragraph,
       "a\nb\n  \nc\n\t\n\nd\r\n\r\ne\n\nf",
       {"a\nb\n  \n", "c\n\t\n", "\nd\r\n\r\n", "e\n\n", "f"}},
      {"an empty line of a lone CR", TUnitKind::Paragraph, "a\r\rb", {"a\r\r", "b"}},
      {"a fortune file",
       TUnitKind::Custom,
       "one\n%\ntwo\nlines\n%\nthree",
       {"one\n%\n", "two\nlines\n%\n", "three"},
       "\n%\n"},
      {"an end whose first tokens repeat", TUnitKind::Custom, "a--b---c", {"a--", "b--", "-c"}, "--"},
      {"an end of tokens as the file cuts them",
       TUnitKind::Custom,
       "<p>x</p><p>y</pa></p>",
       {"<p>x</p>", "<p>y</pa></p>"},
       "</p>"},
  };
  for (const TSplitCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const TAnalysed analysed(test.Text, 1);
    const TUnitRules rules(analysed.Frozen(), test.Kind, test.End);
    EXPECT_EQ(Split(analysed.Frozen(), rules), test.Units);
  }
}

TEST(UnitEnds, TheByteRulesEndSentencesOnlyAtTheirThreeTerminals) {
  // In code page 1250 the bytes of U+3002 are three separators, and 0x85
  // (an ellipsis) ends nothing; the right double quote 0x94 closes.
  const std::string text = "Tak\x94. \xE3\x80\x82 x\x85 Nie?\x94 Dobrze";
  const TAnalysed analysed(text, 1, TEncodingChoice::Cp1250);
  ASSERT_EQ(analysed.Frozen().Encoding(), TEncoding::Cp1250);
  const TUnitRules rules(analysed.Frozen(), TUnitKind::Sentence);
  EXPECT_EQ(Split(analysed.Frozen(), rules),
            (std::vector<std::string>{"Tak\x94.", " \xE3\x80\x82 x\x85 Nie?\x94", " Dobrze"}));
}

TEST(UnitEnds, TheCharactersOfATokenAreItsCodePointsInUtf8AndItsBytesOtherwise) {
  EXPECT_EQ(TUnitRules::CharsOf("żółw", TEncoding::Utf8), 4u);
  EXPECT_EQ(TUnitRules::CharsOf("żółw", TEncoding::Cp1250), 7u);
  EXPECT_EQ(TUnitRules::CharsOf("日本", TEncoding::Utf8), 2u);
  EXPECT_EQ(WordsIn("Zażółć gęślą, 日本 x1!", TEncoding::Utf8), 3);  // each kanji is a token, not a word
  EXPECT_EQ(TrailingSpace("a.\n \t\n", TEncoding::Cp1250), 4u);
  EXPECT_EQ(TrailingSpace("a\u3000\n", TEncoding::Utf8), 4u);
}

// The contexts that follow the units' ends, counted plainly: for each
// start, the next width tokens of the file as text.
std::map<std::string, int64_t> ContextsOf(const TFrozenModel& model, const TUnitStartTable& table) {
  std::map<std::string, int64_t> contexts;
  for (size_t k = 0; k < table.Distinct(); ++k) {
    std::string text;
    for (const TokenId id : table.Context(k)) text += model.Word(id);
    contexts[text] += table.Count(k);
  }
  return contexts;
}

TEST(UnitStarts, TheStartsAreTheContextsAfterTheEndsByAPlainCount) {
  // Sentences begin after ". " or ".\n" and blanks; the file's first one
  // begins it, after its leading blanks; the last has no window at depth 3.
  const std::string text = "  Alpha one. Beta two!\n\n Beta one. Gamma beta? Beta two. A";
  const TAnalysed analysed(text, 3);
  const TUnitRules rules(analysed.Frozen(), TUnitKind::Sentence);
  const TUnitStartTable table(rules, analysed.Frozen().TokenSequence(), 3);
  // Plainly: every word that comes after a terminal and white space, or
  // first in the file, with the separator and word after it.
  std::map<std::string, int64_t> plain;
  const std::vector<std::string_view> tokens = plain::TokenizeAsRead(text);
  const auto space = [&](size_t k) { return tokens[k] == " " || tokens[k] == "\n"; };
  const auto terminal = [&](size_t k) { return tokens[k] == "." || tokens[k] == "!" || tokens[k] == "?"; };
  for (size_t i = 0; i + 3 <= tokens.size(); ++i) {
    if (space(i)) continue;
    size_t j = i;  // where the white space before token i begins
    while (j > 0 && space(j - 1)) --j;
    if (j == 0 || (j < i && terminal(j - 1))) plain[std::string(tokens[i]) + std::string(tokens[i + 1])]++;
  }
  EXPECT_EQ(ContextsOf(analysed.Frozen(), table), plain);
  EXPECT_EQ(plain, (std::map<std::string, int64_t>{{"Alpha ", 1}, {"Beta ", 3}, {"Gamma ", 1}}));
  EXPECT_EQ(table.Ends(), 5u);
}

TEST(UnitStarts, LinesAndParagraphsBeginPastBlankLinesAndCustomUnitsRightAfterTheirEnd) {
  struct TCase {
    TUnitKind Kind;
    std::string End;
    std::map<std::string, int64_t> Contexts;
  };
  const std::string text = "  x y\n\n \ny z\r\n\tx y\n%\nz\n";
  const std::vector<TCase> cases = {
      // The last line, "z\n", begins no window of 3 tokens.
      {TUnitKind::Line, "", {{"  ", 1}, {"y ", 1}, {"\tx", 1}, {"%\n", 1}}},
      {TUnitKind::Paragraph, "", {{"  ", 1}, {"y ", 1}}},
      {TUnitKind::Custom, "\n%\n", {{"  ", 1}}},
  };
  const TAnalysed analysed(text, 3);
  for (const TCase& test : cases) {
    const TUnitRules rules(analysed.Frozen(), test.Kind, test.End);
    const TUnitStartTable table(rules, analysed.Frozen().TokenSequence(), 3);
    EXPECT_EQ(ContextsOf(analysed.Frozen(), table), test.Contexts) << static_cast<int>(test.Kind);
  }
}

// Every unit drawn ends as its rule says, begins as one of the file's units
// begins, and holds no end before its last token.
TEST(UnitGeneration, DrawnUnitsBeginAtAStartAndEndAtTheirOnlyEnd) {
  const std::string text =
      "The cat sat. The dog ran off! A cat ran? The mat sat still.\r\nA dog sat on the mat. Off it ran.\r\n"
      "The end came.\r\nIt did. Did it? Yes.";
  struct TCase {
    TUnitKind Kind;
    int32_t Depth;
  };
  for (const TCase test : {TCase{TUnitKind::Sentence, 2}, TCase{TUnitKind::Sentence, 4}, TCase{TUnitKind::Line, 3},
                           TCase{TUnitKind::Line, 1}}) {
    const TAnalysed analysed(text, test.Depth);
    const TUnitRules rules(analysed.Frozen(), test.Kind);
    const TUnitStartTable table(rules, analysed.Frozen().TokenSequence(), test.Depth);
    std::map<std::string, int64_t> starts = ContextsOf(analysed.Frozen(), table);
    const TUnitGenerator generator(analysed.Frozen(), rules, table, TUnitBounds{});
    TRandom random(5);
    for (int k = 0; k < 200; ++k) {
      const TUnitDraw draw = generator.Draw(random, {});
      ASSERT_TRUE(draw.Fits);
      SCOPED_TRACE(draw.Text);
      bool begins = false;
      for (const auto& [context, count] : starts) begins = begins || draw.Text.starts_with(context);
      // A unit shorter than the context ends inside it.
      for (const auto& [context, count] : starts) begins = begins || context.starts_with(draw.Text);
      EXPECT_TRUE(begins);
      if (test.Kind == TUnitKind::Line) {
        EXPECT_EQ(draw.Text.find_first_of("\r\n"), std::string::npos);
        continue;
      }
      // The text of a sentence, cut again, is one sentence, ending with a
      // terminal unless it ran into the end of the file.
      const TAnalysed again(draw.Text + " ", 1);
      const TUnitRules againRules(again.Frozen(), TUnitKind::Sentence);
      EXPECT_EQ(Split(again.Frozen(), againRules), (std::vector<std::string>{draw.Text, " "}));
      EXPECT_TRUE(draw.Text.ends_with(".") || draw.Text.ends_with("!") || draw.Text.ends_with("?"));
    }
  }
}

TEST(UnitGeneration, BoundsInCharactersAndWordsHoldAndAMissSaysWhy) {
  const std::string text =
      "Żółw je. Kot śpi długo i smacznie. Żółć źdźbła. Pies biega po łące i szczeka. Ja też. Żółć źdźbła.";
  const TAnalysed analysed(text, 3);
  const TUnitRules rules(analysed.Frozen(), TUnitKind::Sentence);
  const TUnitStartTable table(rules, analysed.Frozen().TokenSequence(), 3);
  struct TCase {
    TUnitBounds Bounds;
    bool AnyFits;
    TUnitDraw::TMiss Miss;
  };
  const std::vector<TCase> cases = {
      {{1000, 0, 12, 0}, true, TUnitDraw::TMiss::None},       {{1000, 20, 40, 0}, true, TUnitDraw::TMiss::None},
      {{1000, 0, 0, 3}, true, TUnitDraw::TMiss::None},        {{1000, 0, 5, 0}, false, TUnitDraw::TMiss::TooLong},
      {{1000, 500, 0, 0}, false, TUnitDraw::TMiss::TooShort}, {{2, 0, 0, 0}, false, TUnitDraw::TMiss::NoEnd},
  };
  for (const TCase& test : cases) {
    const TUnitGenerator generator(analysed.Frozen(), rules, table, test.Bounds);
    TRandom random(9);
    bool longerInBytes = false;
    for (int k = 0; k < 50; ++k) {
      const TUnitDraw draw = generator.Draw(random, {});
      ASSERT_EQ(draw.Fits, test.AnyFits);
      if (!draw.Fits) {
        EXPECT_EQ(draw.LastMiss, test.Miss);
        EXPECT_EQ(draw.Tries, UnitTries);
        break;
      }
      const auto chars = static_cast<int64_t>(TUnitRules::CharsOf(draw.Text, TEncoding::Utf8));
      EXPECT_EQ(draw.Chars, chars);
      EXPECT_EQ(draw.Words, WordsIn(draw.Text, TEncoding::Utf8));
      if (test.Bounds.MaxChars > 0) {
        EXPECT_LE(chars, test.Bounds.MaxChars) << draw.Text;
      }
      if (test.Bounds.MaxWords > 0) {
        EXPECT_LE(draw.Words, test.Bounds.MaxWords) << draw.Text;
      }
      EXPECT_GE(chars, test.Bounds.MinChars) << draw.Text;
      longerInBytes = longerInBytes || static_cast<int64_t>(draw.Text.size()) > test.Bounds.MaxChars;
    }
    // Characters, not bytes: some unit that fits 12 characters has more bytes.
    if (test.Bounds.MaxChars == 12) {
      EXPECT_TRUE(longerInBytes);
    }
  }
}

TEST(LengthGate, WordsAreCountedAsAPlainCountCountsThem) {
  const std::string text = "one, two three. Four-five six; seven!\n8 nine ten.";
  const TAnalysed analysed(text, 2);
  const TUnitRules rules(analysed.Frozen(), TUnitKind::Sentence);
  for (const int64_t words : {1, 2, 7, 40}) {
    TLengthGate gate(rules, words, 0);
    TGenerationOptions options;
    options.Gate = &gate;
    options.Backoff = true;
    TRandom random(static_cast<uint64_t>(words));
    const std::string drawn = GenerateText(analysed.Frozen(), random, INT32_MAX, nullptr, SIZE_MAX, options);
    int64_t plain = 0;
    for (const std::string_view token : plain::Tokenize(drawn))
      plain += plain::IsWordByte(static_cast<unsigned char>(token[0]));
    EXPECT_EQ(plain, words) << drawn;
    // It ends with its last word.
    EXPECT_TRUE(plain::IsWordByte(static_cast<unsigned char>(drawn.back()))) << drawn;
  }
}

}  // namespace
}  // namespace pastiche
