#include "model/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "model/analysis.h"
#include "model/cp1250.h"
#include "model/errors.h"
#include "model/generation.h"
#include "model/token_sink.h"
#include "plain_model.h"
#include "test_files.h"

namespace pastiche {
namespace {

using pastiche::testing::TTempDir;

// The token texts of bytes, in file order, and the way they were read:
// analysed at a depth equal to the expected number of tokens, the trie holds
// one window whose chain from the root is the whole token sequence.
struct TTokens {
  std::vector<std::string> Texts;
  TEncoding Encoding;
};
TTokens TokensOf(std::string_view bytes, size_t count, TEncodingChoice choice = TEncodingChoice::Auto) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("in.txt", bytes), std::to_string(count), nullptr, choice);
  const TFrozenModel& frozen = model.Frozen();
  if (frozen.Model() == nullptr || frozen.Model()->Total != 1)
    return {{"<not " + std::to_string(count) + " tokens>"}, frozen.Encoding()};
  TTokens tokens{{}, frozen.Encoding()};
  for (NodeRef n = frozen.Model()->Head; n != Nil; n = frozen.List(ListRef(n)).Head)
    tokens.Texts.emplace_back(frozen.Word(frozen.Node(n).Id));
  return tokens;
}

TEST(Utf8Tokens, CutsUtf8TextIntoCharactersAndWords) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::vector<std::string> Tokens;
  } const cases[] = {
      {"German", "Grüße aus Köln", {"Grüße", " ", "aus", " ", "Köln"}},
      {"Polish", "Zażółć gęślą jaźń.", {"Zażółć", " ", "gęślą", " ", "jaźń", "."}},
      {"Russian", "Привет, мир", {"Привет", ",", " ", "мир"}},
      {"a combining accent", "cafe\u0301 noir", {"cafe\u0301", " ", "noir"}},
      {"a mark after a space", "a \u0301b", {"a", " ", "\u0301b"}},
      {"kanji and kana, each apart", "日本語のテキスト", {"日", "本", "語", "の", "テ", "キ", "ス", "ト"}},
      {"the prolonged sound mark (CJ)", "コーヒー", {"コ", "ー", "ヒ", "ー"}},
      {"Japanese after a Latin word", "Qtの本", {"Qt", "の", "本"}},
      {"Thai, its marks too", "สวัสดี", {"ส", "ว", "ั", "ส", "ด", "ี"}},
      {"Hangul syllables stay one word", "안녕하세요 세계", {"안녕하세요", " ", "세계"}},
      {"an emoji", "hi😀!", {"hi", "😀", "!"}},
      {"a flag is two regional indicators", "🇵🇱", {"🇵", "🇱"}},
      {"a no-break space", "a\u00A0b", {"a", "\u00A0", "b"}},
      {"a byte order mark", "\uFEFFabc", {"\uFEFF", "abc"}},
      {"CR LF", "één\r\ntwee", {"één", "\r", "\n", "twee"}},
      {"other decimal digits", "٣٤٥ ४२", {"٣٤٥", " ", "४२"}},
      {"a superscript digit is no decimal digit", "x²", {"x", "²"}},
      {"the underscore and the dash", "naïve_café–bar", {"naïve", "_", "café", "–", "bar"}},
      {"a word at the end", "€5", {"€", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTokens tokens = TokensOf(c.Bytes, c.Tokens.size());
    EXPECT_EQ(tokens.Texts, c.Tokens);
    EXPECT_EQ(tokens.Encoding, TEncoding::Utf8);
    // The reference cut, straight from ICU, agrees, and so does the cut of
    // a start text.
    const std::vector<std::string_view> reference = plain::TokenizeUtf8(c.Bytes);
    EXPECT_EQ(std::vector<std::string>(reference.begin(), reference.end()), c.Tokens);
    const std::vector<std::string_view> start = CutTokens(c.Bytes, TEncoding::Utf8);
    EXPECT_EQ(std::vector<std::string>(start.begin(), start.end()), c.Tokens);
  }
}

TEST(Utf8Tokens, TheWholeFileDecidesHowItIsRead) {
  using C = TEncodingChoice;
  using E = TEncoding;
  struct TCase {
    const char* Name;
    std::string Bytes;
    C Choice;
    E Encoding;
    std::vector<std::string> Tokens;
  } const cases[] = {
      {"ASCII reads the same either way", "ab cd", C::Auto, E::Cp1250, {"ab", " ", "cd"}},
      {"ASCII forced to UTF-8", "ab cd", C::Utf8, E::Utf8, {"ab", " ", "cd"}},
      {"UTF-8", "Bär", C::Auto, E::Utf8, {"Bär"}},
      {"UTF-8 forced to the byte rules", "Bär", C::Cp1250, E::Cp1250, {"B", "\xC3", "\xA4", "r"}},
      {"code page 1250", "\xBF\xF3\xB3w", C::Auto, E::Cp1250, {"\xBF\xF3\xB3w"}},
      // One invalid byte at the very end: the byte rules from the first
      // token on.
      {"an invalid byte at the end", "Bär \xE9", C::Auto, E::Cp1250, {"B", "\xC3", "\xA4", "r", " ", "\xE9"}},
      {"an overlong encoding",
       "a\xC0\xAF b\xC3\xA4",
       C::Auto,
       E::Cp1250,
       {"a", "\xC0", "\xAF", " ", "b", "\xC3", "\xA4"}},
      {"a surrogate", "\xED\xA0\x80 \xC3\xA4", C::Auto, E::Cp1250, {"\xED", "\xA0", "\x80", " ", "\xC3", "\xA4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTokens tokens = TokensOf(c.Bytes, c.Tokens.size(), c.Choice);
    EXPECT_EQ(tokens.Texts, c.Tokens);
    EXPECT_EQ(tokens.Encoding, c.Encoding);
  }
}

TEST(Utf8Tokens, ForcedUtf8RefusesAnInvalidFileAndSaysWhere) {
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("good.txt", "gut und schön"), "1", nullptr);
  ASSERT_EQ(model.Frozen().Encoding(), TEncoding::Utf8);
  std::vector<int> progress;
  const std::string bad = std::string(1233, 'a') + "\xE9t\xE9";
  try {
    AnalyzeFile(
        model, dir.Write("bad.txt", bad), "2", [&](int p) { progress.push_back(p); }, TEncodingChoice::Utf8);
    FAIL() << "an invalid file was read as UTF-8";
  } catch (const EModelError& error) {
    EXPECT_STREQ(error.what(), "The file is not valid UTF-8: byte 1234 (0xE9) begins a sequence that is cut short");
  }
  // The old model is gone, as after a depth that cannot be used, and no
  // progress was reported.
  EXPECT_EQ(model.Model(), nullptr);
  EXPECT_EQ(model.Depth(), 2);
  EXPECT_TRUE(progress.empty());
  // The same file in auto is read by the byte rules.
  AnalyzeFile(model, dir.Write("bad.txt", bad), "2", nullptr);
  EXPECT_EQ(model.Frozen().Encoding(), TEncoding::Cp1250);
  ASSERT_NE(model.Model(), nullptr);
}

// Text in many scripts, well-formed UTF-8: words of every length around 64
// bytes and the block sizes, separators of one to four bytes.
std::string MixedUtf8(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> letters = {"a", "Z", "7",  "ż",  "ó",      "é",          "ß", "Ж", "я",
                                            "ק", "ع", "한", "글", "\u0301", "\U0001D49C", "٣", "ğ", "Ω"};
  const std::vector<std::string> separators = {" ", "\n", "\r", ",", "\u00A0", "日", "の", "ー",
                                               "ส", "😀",  "🇵",  "€", "\uFEFF", "_",  "–",  std::string(1, '\0')};
  const int lengths[] = {1, 1, 2, 3, 5, 8, 15, 16, 17, 21, 22, 31, 32, 33, 63, 64, 65, 100, 300};
  std::string bytes;
  while (bytes.size() < size) {
    const int length = lengths[random() % std::size(lengths)];
    std::mt19937 spelling(static_cast<unsigned>(length * 8 + random() % 3));
    for (int k = 0; k < length; ++k) bytes += letters[spelling() % letters.size()];
    for (auto k = random() % 3 + 1; k > 0; --k) bytes += separators[random() % separators.size()];
  }
  return bytes + "köniec";
}

// Checks that model holds bytes's tokens as the reference cuts them: the
// Ids in order of first appearance, and each token's count.
void ExpectTokensOfReference(const TTextModel& model, std::string_view bytes) {
  std::vector<std::string_view> firstSeen;
  std::map<std::string_view, int64_t> counts;
  const std::vector<std::string_view> tokens = plain::TokenizeUtf8(bytes);
  for (std::string_view token : tokens)
    if (counts[token]++ == 0) firstSeen.push_back(token);
  const TFrozenModel& frozen = model.Frozen();
  EXPECT_EQ(frozen.Stats().TokenCount, tokens.size());
  ASSERT_EQ(frozen.NextId(), static_cast<TokenId>(firstSeen.size()) + 1);
  for (size_t id = 1; id <= firstSeen.size(); ++id)
    ASSERT_EQ(frozen.Word(static_cast<TokenId>(id)), firstSeen[id - 1]) << "Id " << id;
  for (const NodeRef n : frozen.Choices(RootList)) {
    const TChoice choice = frozen.Node(n);
    EXPECT_EQ(choice.Count, counts[frozen.Word(choice.Id)]) << frozen.Word(choice.Id);
  }
}

// A sink of the tokenizer's own: the tokens in the order they came, and
// room for at most RoomBytes besides.
class TCollected final : public TTokenSink {
public:
  std::vector<std::string> Tokens;
  size_t RoomBytes = SIZE_MAX;

  void AddTokens(const char* text, std::span<const TTokenSpan> tokens) override {
    for (const TTokenSpan& token : tokens) Tokens.emplace_back(text + token.Offset, token.Length);
  }
  void AddToken(std::string_view token) override { Tokens.emplace_back(token); }
  void CheckRoom(size_t extraBytes) const override {
    if (extraBytes > RoomBytes) throw EOutOfMemory();
  }
};

// Feeds bytes to tokenizer in segments of 1 to most bytes, each followed
// by the padding the tokenizer may read.
void FeedInSegments(TTokenizer& tokenizer, std::string_view bytes, size_t most, std::mt19937& random) {
  std::vector<char> segment;
  for (size_t at = 0; at < bytes.size();) {
    const size_t size = std::min<size_t>(bytes.size() - at, 1 + random() % most);
    segment.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    segment.resize(size + TTokenizer::Padding, '\xFF');
    tokenizer.Feed(segment.data(), size);
    at += size;
  }
  tokenizer.Flush();
}

TEST(Utf8Tokens, CutsLargeTextAsIcuDoesAcrossReadBlocks) {
  const std::string bytes = MixedUtf8((size_t{5} << 18) + 12345, 7);
  TTempDir dir;
  TTextModel model;
  AnalyzeFile(model, dir.Write("mixed.txt", bytes), "1", nullptr);
  EXPECT_EQ(model.Frozen().Encoding(), TEncoding::Utf8);
  ExpectTokensOfReference(model, bytes);
}

TEST(Utf8Tokens, CutsTheSameWhereverTheSegmentsEnd) {
  // Segments of one byte and up, so that characters and words are cut at
  // every byte of theirs; each segment is followed by the padding the
  // tokenizer may read.
  const std::string bytes = MixedUtf8(60000, 11);
  for (const size_t most : {size_t{1}, size_t{3}, size_t{70}, size_t{300}}) {
    SCOPED_TRACE(most);
    std::mt19937 random(static_cast<unsigned>(most));
    TCollected sink;
    TTokenizer tokenizer(sink, TEncoding::Utf8);
    FeedInSegments(tokenizer, bytes, most, random);
    const std::vector<std::string_view> reference = plain::TokenizeUtf8(bytes);
    ASSERT_EQ(sink.Tokens, std::vector<std::string>(reference.begin(), reference.end()));
  }
}

TEST(Tokens, TheByteRulesCutTheSameWhereverTheSegmentsEnd) {
  // Polish words of code page 1250 between one-byte separators, a word
  // longer than any segment among them.
  const std::string bytes = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9, ja\x9F\xF1!\r\n" + std::string(700, 'w') + "\x80x";
  const std::vector<std::string> expected = {"Za\xBF\xF3\xB3\xE6",
                                             " ",
                                             "g\xEA\x9Cl\xB9",
                                             ",",
                                             " ",
                                             "ja\x9F\xF1",
                                             "!",
                                             "\r",
                                             "\n",
                                             std::string(700, 'w'),
                                             "\x80",
                                             "x"};
  for (const size_t most : {size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(most);
    std::mt19937 random(static_cast<unsigned>(most));
    TCollected sink;
    TTokenizer tokenizer(sink, TEncoding::Cp1250);
    FeedInSegments(tokenizer, bytes, most, random);
    EXPECT_EQ(sink.Tokens, expected);
  }
}

// With every letter of the code page (--letters all), a code page 1250 text
// is cut as its UTF-8 form is, by the tokenizer wherever its segments end,
// by CutTokens, by an analysis on one thread and by one in pieces.
TEST(Tokens, EveryLetterOfTheCodePageCutsAsTheTextsUtf8Form) {
  const std::string utf8 =
      "P\u0159\u00EDli\u0161 \u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148 \u00FAp\u011Bl \u010F\u00E1belsk\u00E9 "
      "\u00F3dy; \u0150rz\u0151 \u015Fi \u0163ar\u0103, Stra\u00DFe \u00B5m \u02C7 "
      "\u201Equote\u201D \u2013 x\u00D7y\r\n";
  std::string text;
  for (int i = 0; i < 40; ++i) text += utf8 + (i % 9 ? "" : std::string(200, 'w')) + std::to_string(i);
  std::string bytes;
  {
    const TCp1250::TConversion conversion = TCp1250::Get().FromUtf8(text);
    ASSERT_TRUE(conversion.Converted);
    bytes = conversion.Bytes;
  }
  const std::vector<std::string_view> reference = plain::TokenizeUtf8(text);
  const auto asUtf8 = [](const auto& tokens) {
    std::vector<std::string> converted;
    for (const auto& token : tokens) {
      std::string one;
      TCp1250::Get().AppendUtf8(token, one);
      converted.push_back(one);
    }
    return converted;
  };
  const std::vector<std::string> expected(reference.begin(), reference.end());
  for (const size_t most : {size_t{1}, size_t{3}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(most);
    std::mt19937 random(static_cast<unsigned>(most));
    TCollected sink;
    TTokenizer tokenizer(sink, TEncoding::Cp1250Letters);
    FeedInSegments(tokenizer, bytes, most, random);
    EXPECT_EQ(asUtf8(sink.Tokens), expected);
  }
  EXPECT_EQ(asUtf8(CutTokens(bytes, TEncoding::Cp1250Letters)), expected);
  // The window's letters cut the same bytes otherwise.
  EXPECT_NE(asUtf8(CutTokens(bytes, TEncoding::Cp1250)), expected);

  TTempDir dir;
  const std::vector<TInput> input = {{dir.Write("cz.txt", bytes), false}};
  for (const int32_t threads : {1, 3}) {
    TTextModel model;
    model.Settings.Threads = threads;
    model.Settings.EdgeLayoutFrom = 1;  // the layout that reads in pieces
    model.Settings.PieceBytes = 7;
    model.Settings.PiecesFrom = 0;
    model.Settings.KeepTokens = true;
    AnalyzeFiles(model, input, 3, {}, TEncodingChoice::Auto, TByteLetters::All);
    ASSERT_EQ(model.Frozen().Encoding(), TEncoding::Cp1250Letters);
    std::vector<std::string> tokens;
    for (const TokenId id : model.Frozen().TokenSequence()) tokens.emplace_back(model.Frozen().Word(id));
    EXPECT_EQ(asUtf8(tokens), expected) << threads << " threads";
  }
}

// A word that runs across segments is copied before it goes to the sink:
// the tokenizer asks the sink for room first, and hands over nothing when
// it has none.
TEST(Tokens, AWordAcrossSegmentsNeedsTheSinksRoom) {
  for (const TEncoding encoding : {TEncoding::Cp1250, TEncoding::Utf8}) {
    TCollected sink;
    sink.RoomBytes = 1000;
    TTokenizer tokenizer(sink, encoding);
    std::string half(3000, 'a');
    half.resize(half.size() + TTokenizer::Padding);
    tokenizer.Feed(half.data(), 3000);
    tokenizer.Feed(half.data(), 3000);
    EXPECT_THROW(tokenizer.Flush(), EOutOfMemory);
    EXPECT_TRUE(sink.Tokens.empty());
  }
}

TEST(Utf8Tokens, CutsIllFormedBytesWithoutReadingPastThem) {
  // The tokenizer is handed only UTF-8 that was checked, but a file may
  // change between the check and the reading: whatever the bytes, every
  // byte lands in exactly one token (under the sanitizers, nothing is read
  // out of bounds).
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    for (auto n = random() % 200; n > 0; --n)
      bytes += static_cast<char>(random() % 3 ? 0x80 + random() % 128 : random() % 128);
    TCollected sink;
    TTokenizer tokenizer(sink, TEncoding::Utf8);
    FeedInSegments(tokenizer, bytes, 90, random);
    std::string joined;
    for (const std::string& token : sink.Tokens) {
      EXPECT_FALSE(token.empty());
      joined += token;
    }
    EXPECT_EQ(joined, bytes);
  }
}

// The UTF-8 corpus that bench/build-corpus.sh builds, when it is there.
std::string Utf8Corpus() {
  const char* dir = std::getenv("PASTICHE_CORPUS_DIR");
  const std::filesystem::path path = dir != nullptr                   ? std::filesystem::path(dir) / "utf8-man.txt"
                                     : std::getenv("HOME") != nullptr ? std::filesystem::path(std::getenv("HOME")) /
                                                                            ".cache/pastiche-corpus/utf8-man.txt"
                                                                      : std::filesystem::path();
  return std::filesystem::is_regular_file(path) ? path.string() : std::string();
}

TEST(Utf8Tokens, EveryTextGeneratedFromUtf8TextIsUtf8) {
  TTempDir dir;
  std::vector<std::string> files = {dir.Write("mixed.txt", MixedUtf8(300000, 3))};
  if (const std::string corpus = Utf8Corpus(); !corpus.empty()) files.push_back(corpus);
  else std::cerr << "(the UTF-8 corpus is not built: only the mixed text is tried)\n";
  for (const std::string& file : files) {
    for (const int depth : {1, 2, 3}) {
      SCOPED_TRACE(file + " at depth " + std::to_string(depth));
      TTextModel model;
      AnalyzeFile(model, file, std::to_string(depth), nullptr);
      ASSERT_EQ(model.Frozen().Encoding(), TEncoding::Utf8);
      for (const uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        TRandom random(seed);
        const std::string text = GenerateText(model.Frozen(), random, 20000, nullptr);
        EXPECT_GE(text.size(), 20000u / 2);
        EXPECT_TRUE(plain::IsWellFormedUtf8(text)) << "seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace pastiche
