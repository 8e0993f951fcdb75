// Code page 1250 in Unicode terms, against glibc's iconv for the characters
// of the bytes and the Unicode Character Database for which are letters.
#include "model/cp1250.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/tokenizer.h"

namespace pastiche {
namespace {

// The UTF-8 form of one byte by glibc's iconv, or "" for a byte it refuses
// (the five the code page leaves undefined).
std::string IconvUtf8(unsigned char b) {
  const iconv_t converter = iconv_open("UTF-8", "CP1250");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
  char in[1] = {static_cast<char>(b)};
  char out[8];
  char* from = in;
  char* to = out;
  size_t left = 1, room = sizeof out;
  const size_t done = iconv(converter, &from, &left, &to, &room);
  iconv_close(converter);
  return done == static_cast<size_t>(-1) ? std::string() : std::string(out, static_cast<size_t>(to - out));
}

TEST(Cp1250, EachByteIsTheCharacterIconvGivesAndConvertsBack) {
  const TCp1250& table = TCp1250::Get();
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::string expected = IconvUtf8(byte);
    const bool undefined = b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
    EXPECT_EQ(expected.empty(), undefined) << "byte " << b;
    if (undefined) {
      EXPECT_EQ(table.Character(byte), static_cast<char32_t>(b)) << "byte " << b;  // the C1 control of its number
    } else {
      EXPECT_EQ(table.Utf8Of(byte), expected) << "byte " << b;
    }
    // Every byte comes back from its UTF-8 form.
    const TCp1250::TConversion back = table.FromUtf8(table.Utf8Of(byte));
    EXPECT_TRUE(back.Converted) << "byte " << b;
    EXPECT_EQ(back.Bytes, std::string(1, static_cast<char>(b)));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string utf8;
  table.AppendUtf8(all, utf8);
  EXPECT_EQ(table.FromUtf8(utf8).Bytes, all);
}

TEST(Cp1250, RefusesWhatHasNoByteSayingWhere) {
  struct TCase {
    std::string Text;
    bool Converted;
    size_t At, Length;
  } const cases[] = {
      {"", true, 0, 0},
      {"Ka\xC5\xBC"
       "dy \xC5\x99",
       true, 0, 0},
      {"ab\xE6\x97\xA5"
       "c",
       false, 2, 3},                       // U+65E5
      {"\xC3\xA5", false, 0, 2},           // å, not in the code page
      {"a\xF0\x9F\x98\x80", false, 1, 4},  // an emoji
      {"ab\xC3", false, 2, 1},             // cut short
      {"a\xBF"
       "b",
       false, 1, 1},  // a stray continuation byte
  };
  for (const TCase& c : cases) {
    const TCp1250::TConversion conversion = TCp1250::Get().FromUtf8(c.Text);
    EXPECT_EQ(conversion.Converted, c.Converted) << c.Text;
    if (!c.Converted) {
      EXPECT_EQ(conversion.BadAt, c.At) << c.Text;
      EXPECT_EQ(conversion.BadLength, c.Length) << c.Text;
    }
  }
  EXPECT_EQ(TCp1250::Get()
                .FromUtf8("Ka\xC5\xBC"
                          "dy \xC5\x99")
                .Bytes,
            "Ka\xBF"
            "dy \xF8");
}

TEST(Cp1250, TheWordBytesAreTheLettersMarksAndDigitsOfTheUnicodeCharacterDatabase) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt");
  ASSERT_TRUE(data) << "UnicodeData.txt is missing: install unicode-data (scripts/install-deps.sh)";
  std::map<char32_t, std::string> category;
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    const auto c = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
    if (c < 0x10000) category[c] = fields[2];
  }
  const TCp1250& table = TCp1250::Get();
  const std::array<bool, 256>& all = ByteWordChars(TEncoding::Cp1250Letters);
  int letters = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string& kind = category[table.Character(static_cast<unsigned char>(b))];
    const bool word = kind[0] == 'L' || kind[0] == 'M' || kind == "Nd";
    EXPECT_EQ(table.IsWordByte(static_cast<unsigned char>(b)), word) << "byte " << b << " " << kind;
    EXPECT_EQ(all[static_cast<size_t>(b)], word) << "byte " << b;
    // The window's letters are among them.
    if (WordChars[static_cast<size_t>(b)]) {
      EXPECT_TRUE(word) << "byte " << b;
    }
    letters += word ? 1 : 0;
  }
  // Beside the 62 ASCII letters and digits, the Polish eighteen and the
  // others of Czech, Slovak, Hungarian, Romanian, German...: ř, ů, ő, ş, ß.
  for (const int b : {0xF8, 0xF9, 0xF5, 0xBA, 0xDF, 0x8A, 0x9E, 0xC4})
    EXPECT_TRUE(table.IsWordByte(static_cast<unsigned char>(b))) << "byte " << b;
  for (const int b : {0xA0, 0xD7, 0xF7, 0x96, 0x84, 0xA7, 0x81})
    EXPECT_FALSE(table.IsWordByte(static_cast<unsigned char>(b))) << "byte " << b;
  EXPECT_GT(letters, 62 + 18);
  // The tokenizer's default stays the window's.
  EXPECT_EQ(&ByteWordChars(TEncoding::Cp1250), &WordChars);
}

}  // namespace
}  // namespace pastiche
