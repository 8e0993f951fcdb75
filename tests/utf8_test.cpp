#include "model/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plain_model.h"

namespace pastiche {
namespace {

struct TVerdict {
  bool Valid;
  bool NonAscii;
  TUtf8Fault Fault;
  uint64_t FaultOffset;
  friend bool operator==(const TVerdict&, const TVerdict&) = default;
};

std::ostream& operator<<(std::ostream& out, const TVerdict& v) {
  return out << "{valid " << v.Valid << ", non-ASCII " << v.NonAscii << ", fault " << static_cast<int>(v.Fault)
             << " at " << v.FaultOffset << "}";
}

// The verdict on bytes fed in pieces that end at the given offsets.
TVerdict Check(std::string_view bytes, const std::vector<size_t>& cuts = {}) {
  TUtf8Validator validator;
  size_t from = 0;
  for (size_t cut : cuts) {
    validator.Feed(bytes.data() + from, cut - from);
    from = cut;
  }
  validator.Feed(bytes.data() + from, bytes.size() - from);
  validator.Finish();
  return {validator.Valid(), validator.NonAscii(), validator.Fault, validator.FaultOffset};
}

// Runs check once with the vector instructions and once byte-wise only.
template <class TCheck>
void BothWays(TCheck check) {
  for (const bool vectors : {true, false}) {
    SCOPED_TRACE(vectors ? "with vectors" : "byte-wise");
    TUtf8Validator::Vectors = vectors;
    check();
  }
  TUtf8Validator::Vectors = true;
}

struct TCase {
  const char* Name;
  std::string Bytes;
  TVerdict Expected;
};

const std::vector<TCase>& Cases() {
  using F = TUtf8Fault;
  static const std::vector<TCase> cases = {
      {"empty", "", {true, false, F::None, 0}},
      {"ASCII", "plain text\r\n", {true, false, F::None, 0}},
      {"two bytes", "caf\xC3\xA9", {true, true, F::None, 0}},
      {"three bytes", "\xE2\x82\xAC", {true, true, F::None, 0}},
      {"four bytes", "\xF0\x9F\x98\x80", {true, true, F::None, 0}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {true, true, F::None, 0}},
      {"U+FFFF", "\xEF\xBF\xBF", {true, true, F::None, 0}},
      {"just below the surrogates", "\xED\x9F\xBF", {true, true, F::None, 0}},
      {"just above the surrogates", "\xEE\x80\x80", {true, true, F::None, 0}},
      {"a BOM", "\xEF\xBB\xBFx", {true, true, F::None, 0}},
      {"stray continuation", "ab\x80", {false, true, F::StrayContinuation, 2}},
      {"overlong slash, two bytes", "x\xC0\xAF", {false, true, F::Overlong, 1}},
      {"overlong, 0xC1", "\xC1\xBF", {false, true, F::Overlong, 0}},
      {"overlong, three bytes", "\xC3\xA9\xE0\x80\xAF", {false, true, F::Overlong, 2}},
      {"overlong, four bytes", "\xF0\x8F\xBF\xBF", {false, true, F::Overlong, 0}},
      {"surrogate", "ok \xED\xA0\x80", {false, true, F::Surrogate, 3}},
      {"last surrogate", "\xED\xBF\xBF", {false, true, F::Surrogate, 0}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {false, true, F::AboveMax, 0}},
      {"lead 0xF5", "\xF5\x80\x80\x80", {false, true, F::AboveMax, 0}},
      {"byte 0xFF", "abc\xFF", {false, true, F::NeverUsed, 3}},
      {"byte 0xF8", "\xF8\x88\x80\x80\x80", {false, true, F::NeverUsed, 0}},
      {"cut short by ASCII", "\xE2\x82x", {false, true, F::CutShort, 0}},
      {"cut short by a lead", "\xF0\x9F\x98\xC3\xA9", {false, true, F::CutShort, 0}},
      {"cut by the end", "caf\xC3", {false, true, F::CutByEnd, 3}},
      {"cut by the end, four bytes", "\xF0\x9F\x98", {false, true, F::CutByEnd, 0}},
      {"code page 1250 Polish", "\xBF\xF3\xB3w", {false, true, F::StrayContinuation, 0}},
      {"one invalid byte at the end", "za\xC5\xBC\xC3\xB3\xC5\x82w \xE9", {false, true, F::CutByEnd, 10}},
  };
  return cases;
}

TEST(Utf8Validator, JudgesEachKindOfSequence) {
  BothWays([] {
    for (const TCase& c : Cases()) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(Check(c.Bytes), c.Expected);
    }
  });
}

TEST(Utf8Validator, GivesTheSameVerdictWhereverTheBlocksEnd) {
  BothWays([] {
    for (const TCase& c : Cases()) {
      SCOPED_TRACE(c.Name);
      for (size_t cut = 0; cut <= c.Bytes.size(); ++cut)
        EXPECT_EQ(Check(c.Bytes, {cut}), c.Expected) << "cut at " << cut;
      std::vector<size_t> everyByte;
      for (size_t cut = 1; cut < c.Bytes.size(); ++cut) everyByte.push_back(cut);
      EXPECT_EQ(Check(c.Bytes, everyByte), c.Expected);
      // A long ASCII run first takes the fast path up to the fault.
      const std::string padded = std::string(100, 'a') + c.Bytes;
      TVerdict shifted = c.Expected;
      if (!shifted.Valid) shifted.FaultOffset += 100;
      EXPECT_EQ(Check(padded), shifted);
      EXPECT_EQ(Check(padded, {99, std::min<size_t>(101, padded.size())}), shifted);
    }
  });
}

// ICU's decoder as the judge of every sequence of one and two bytes, and of
// three and four bytes over every lead and second byte with continuations
// at and around the edges of their range.
TEST(Utf8Validator, AgreesWithIcuOnShortSequences) {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC3, 0xFF};
  for (int a = 0xC0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      for (unsigned char c : tails) {
        inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        if (a >= 0xF0)
          for (unsigned char d : tails)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
  BothWays([&] {
    size_t valid = 0;
    for (const std::string& input : inputs) {
      const bool icu = plain::IsWellFormedUtf8(input);
      valid += icu ? 1 : 0;
      TUtf8Validator validator;
      validator.Feed(input.data(), input.size());
      ASSERT_EQ(validator.Finish(), icu) << ::testing::PrintToString(input);
      // Followed by more text, a sequence is checked where four bytes are at
      // hand, another way.
      const std::string followed = input + "xyz\xC3\xA9";
      TUtf8Validator inText;
      inText.Feed(followed.data(), followed.size());
      ASSERT_EQ(inText.Finish(), plain::IsWellFormedUtf8(followed)) << ::testing::PrintToString(followed);
    }
    EXPECT_GT(valid, 128u + 1920u);  // at least the ASCII bytes and the two-byte characters
  });
}

// One fault at every place of a longer text, so that it falls at every
// position of a 16-byte vector and across blocks: the two ways agree on the
// kind and place of the fault, and ICU on the verdict.
TEST(Utf8Validator, FindsOneFaultAnywhereInALongerText) {
  std::string text;
  for (int k = 0; k < 12; ++k) text += "ab \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xD0\x96\xE6\x97\xA5";
  const std::vector<std::string> faults = {"\x80",     "\xFF",         "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                           "\xE2\x82", "\xF0\x9F\x98", "\xC3",     "\xE0\x9F\xBF"};
  size_t tried = 0;
  for (const std::string& fault : faults) {
    for (size_t at = 0; at <= text.size(); ++at) {
      const std::string bytes = text.substr(0, at) + fault + text.substr(at);
      for (const size_t block : {size_t{7}, size_t{16}, size_t{61}, bytes.size()}) {
        std::vector<size_t> cuts;
        for (size_t cut = block; cut < bytes.size(); cut += block) cuts.push_back(cut);
        TUtf8Validator::Vectors = true;
        const TVerdict fast = Check(bytes, cuts);
        TUtf8Validator::Vectors = false;
        const TVerdict plain = Check(bytes, cuts);
        TUtf8Validator::Vectors = true;
        ASSERT_EQ(fast, plain) << ::testing::PrintToString(bytes) << " in blocks of " << block;
        ASSERT_EQ(fast.Valid, plain::IsWellFormedUtf8(bytes)) << ::testing::PrintToString(bytes);
        ++tried;
      }
    }
  }
  // The text alone is valid, both ways.
  BothWays([&] { EXPECT_EQ(Check(text, {16, 33}), (TVerdict{true, true, TUtf8Fault::None, 0})); });
  EXPECT_GT(tried, 1000u);
}

TEST(Utf8Validator, DescribesTheFaultWithTheByteCountedFromOne) {
  struct TMessage {
    std::string Bytes;
    const char* Text;
  } const messages[] = {
      {"plain", ""},
      {"ab\x80", "byte 3 (0x80) is a continuation byte where a character should begin"},
      {"x\xC0\xAF", "byte 2 (0xC0) begins an overlong encoding"},
      {"\xED\xA0\x80", "byte 1 (0xED) begins an encoded surrogate (U+D800 to U+DFFF)"},
      {"\xF4\x90\x80\x80", "byte 1 (0xF4) begins a code point above U+10FFFF"},
      {"abc\xFF", "byte 4 (0xFF) never occurs in UTF-8"},
      {"\xE2\x82x", "byte 1 (0xE2) begins a sequence that is cut short"},
      {std::string(1233, 'a') + "\xC3", "byte 1234 (0xC3) begins a sequence that the end of the file cuts short"},
  };
  for (const TMessage& m : messages) {
    TUtf8Validator validator;
    validator.Feed(m.Bytes.data(), m.Bytes.size());
    validator.Finish();
    EXPECT_EQ(validator.Describe(), m.Text);
  }
}

// The Unicode Character Database as Debian ships it (package unicode-data,
// the version of the system's ICU): each code point's general category from
// UnicodeData.txt, its line-breaking class from LineBreak.txt.
constexpr const char* UnicodeDataFile = "/usr/share/unicode/UnicodeData.txt";
constexpr const char* LineBreakFile = "/usr/share/unicode/LineBreak.txt";

TEST(Utf8WordChars, AgreesWithTheUnicodeCharacterDatabase) {
  std::ifstream data(UnicodeDataFile);
  std::ifstream lineBreaks(LineBreakFile);
  ASSERT_TRUE(data && lineBreaks) << UnicodeDataFile << " or " << LineBreakFile
                                  << " is missing: install unicode-data (scripts/install-deps.sh)";
  // Unlisted code points are unassigned (Cn); "<..., First>" and
  // "<..., Last>" lines bound a range that shares one line's properties.
  std::vector<std::string> category(TUtf8WordChars::Limit, "Cn");
  std::string line;
  char32_t first = 0;
  while (std::getline(data, line)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    ASSERT_GE(fields.size(), 3u) << line;
    const auto c = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
    if (fields[1].ends_with(", First>")) {
      first = c;
      continue;
    }
    const char32_t from = fields[1].ends_with(", Last>") ? first : c;
    for (char32_t k = from; k <= c; ++k) category[k] = fields[2];
  }
  // Classes other than the three that matter here are left out; a code
  // point the file does not list is unassigned, so its category decides.
  std::vector<bool> apart(TUtf8WordChars::Limit, false);
  while (std::getline(lineBreaks, line)) {
    const size_t hash = line.find('#');
    const std::string entry = line.substr(0, hash);
    const size_t semicolon = entry.find(';');
    if (semicolon == std::string::npos) continue;
    const std::string range = entry.substr(0, semicolon);
    std::string value = entry.substr(semicolon + 1);
    value.erase(value.find_last_not_of(' ') + 1);
    value.erase(0, value.find_first_not_of(' '));
    const size_t dots = range.find("..");
    const auto from = static_cast<char32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    const auto to =
        dots == std::string::npos ? from : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    if (value == "ID" || value == "CJ" || value == "SA")
      for (char32_t k = from; k <= to; ++k) apart[k] = true;
  }
  const TUtf8WordChars& words = TUtf8WordChars::Get();
  size_t wordCount = 0;
  size_t mismatches = 0;
  for (char32_t c = 0; c < TUtf8WordChars::Limit; ++c) {
    const std::string& gc = category[c];
    const bool expected = (gc[0] == 'L' || gc[0] == 'M' || gc == "Nd") && !apart[c];
    wordCount += expected ? 1 : 0;
    if (words.Contains(c) != expected && ++mismatches <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << " (" << gc << ")";
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(wordCount, 10000u);
  EXPECT_FALSE(words.Contains(TUtf8WordChars::Limit));
  EXPECT_FALSE(words.Contains(0xFFFFFFFF));
}

}  // namespace
}  // namespace pastiche
