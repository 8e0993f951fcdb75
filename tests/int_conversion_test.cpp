#include "model/int_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/errors.h"

namespace pastiche {
namespace {

struct TCase {
  std::string Text;
  std::optional<int32_t> Value;  // nothing: the conversion fails
};

TEST(StrToInt, AcceptsTheDocumentedFormsAndRejectsTheRest) {
  const TCase cases[] = {
      {"3", 3},
      {" 3", 3},
      {"   42", 42},
      {"+3", 3},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"101", 101},
      {"$10", 16},
      {"0x1F", 31},
      {"0X1f", 31},
      {"x1F", 31},
      {"X1f", 31},
      {"-$10", -16},
      {"+0x10", 16},
      {"$7FFFFFFF", 2147483647},
      {"-$80000000", -2147483647 - 1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"3 ", std::nullopt},
      {"\t3", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"- 3", std::nullopt},
      {"+-3", std::nullopt},
      {"3.0", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"5\xBF", std::nullopt},  // '5ż' in code page 1250
      {"1e3", std::nullopt},
      {"$G", std::nullopt},
      {"12a", std::nullopt},
      {"0b101", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"$FFFFFFFF", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x123456789ABCDEF0123", std::nullopt},
      {"3\x01", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("text '" + c.Text + "'");
    if (c.Value) {
      EXPECT_EQ(StrToInt(c.Text), *c.Value);
    } else {
      try {
        StrToInt(c.Text);
        ADD_FAILURE() << "no error";
      } catch (const EModelError& error) {
        EXPECT_EQ(error.what(), "'" + c.Text + "' is not a valid integer value");
      }
    }
  }
}

TEST(AsDisplayed, AddsAFullStopAfterCharactersBeyondTheDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"File not found", "File not found."},
      {"I/O error 5", "I/O error 5."},
      {"'x' is not a valid integer value", "'x' is not a valid integer value."},
      {"Done.", "Done."},
      {"Stop!", "Stop!"},
      {"(see above)", "(see above)"},
      {"a/", "a/."},
      {"a-", "a-"},
      {"'x'", "'x'"},
      {"b\xB3\xB9\x64 \xBF", "b\xB3\xB9\x64 \xBF."},  // a Polish letter of code page 1250 last
      {"'\xBF'", "'\xBF'"},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(AsDisplayed(message), shown) << message;
}

}  // namespace
}  // namespace pastiche
