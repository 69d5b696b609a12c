/*
 * Checks quote() against a table of printable text, short escapes, control characters, broken
 * UTF-8 and code points that do not print.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(QuoteTest, QuotesAsGoDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"ёжик в тумане", "\"ёжик в тумане\""},
      {"😀 €", "\"😀 €\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xE2\x82z", R"("a\xe2\x82z")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u00A0", R"("\u00a0")"},
      {"\u3000", R"("\u3000")"},
      {"\u200B", R"("\u200b")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\uE000", R"("\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(quote(text), want) << want;
}

}  // namespace
}  // namespace talvex
