/*
 * Checks the UTF-8 helpers on ordinary text and on bytes that are not UTF-8. Decoding, counting,
 * case mapping and the UTF-16 conversion share one rule: an invalid byte is one character and
 * reads as U+FFFD. Trimming and truncation use the same character boundaries but return the
 * original bytes, with nothing replaced. Most tests are tables of input and expected result, and
 * the bad sequences recur among them, so a change to the decoding rule shows up in several tests
 * at once.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

// Three bytes in UTF-8, so replacing one invalid byte makes a text two bytes longer.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(UnicodeTest, ValidityOfUTF8) {
  // U+FFFD written out is valid text, so validity cannot be judged by the decoded character alone;
  // the width tells them apart, 3 for the real character and 1 for an invalid byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"ёжик €😀", true},
      {"\xEF\xBF\xBD", true},  // U+FFFD itself
      {"\xff", false},
      {"a\x80", false},             // lone continuation byte
      {"\xE2\x82", false},          // cut multi-byte character
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(isValidUTF8(text), valid) << text;
}

TEST(UnicodeTest, ToValidReplacesEachInvalidByte) {
  // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
  EXPECT_EQ(toValidUTF8("a\xff\xfe"
                        "b"),
            "a" + kFFFD + kFFFD + "b");
  // A cut character gives one replacement for each of its bytes, not one for the whole sequence.
  EXPECT_EQ(toValidUTF8("\xE2\x82"), kFFFD + kFFFD);
  EXPECT_EQ(toValidUTF8("ёж\x80", "?"), "ёж?");
  EXPECT_EQ(toValidUTF8("ёж"), "ёж");
}

TEST(UnicodeTest, CaseMappingIsSimpleAndPerCodePoint) {
  // Each code point maps to exactly one other, but the byte length may change: "İ" takes two bytes
  // and its lower case "i" one, so the result cannot be written over the input byte for byte.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // text, lower, upper
      {"ЁЖ", "ёж", "ЁЖ"},
      {"Ёлка Москва", "ёлка москва", "ЁЛКА МОСКВА"},
      {"ABC xyz 123", "abc xyz 123", "ABC XYZ 123"},
      {"Straße", "straße", "STRAßE"},  // no one-to-one upper case of ß
      {"İ", "i", "İ"},                 // dotted capital I: simple mapping only
      {"ǅ", "ǆ", "Ǆ"},                 // title-case digraph
      {"a\xff"
       "b",
       "a" + kFFFD + "b", "A" + kFFFD + "B"},
      {"", "", ""},
  };
  for (const auto& [text, lower, upper] : cases) {
    EXPECT_EQ(toLower(text), lower) << text;
    EXPECT_EQ(toUpper(text), upper) << text;
  }
}

TEST(UnicodeTest, CaseFoldingAndEqualFold) {
  EXPECT_EQ(caseFold("ЁЛКА"), "ёлка");
  // Folding joins the final sigma with the ordinary one, which lower-casing alone would leave
  // apart.
  EXPECT_EQ(caseFold("ΣΑΣ ς"), "σασ σ");
  EXPECT_EQ(caseFold("ẞ"), "ß");  // capital sharp s folds to ß (simple folding)
  EXPECT_EQ(caseFold("\xff"), kFFFD);

  // Equal texts may differ in length: the Kelvin sign takes three bytes and matches the one-byte
  // "K", so sizes cannot be compared first. A text that is merely the start of the other is not
  // equal.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Ёлка", "ёЛКА", true},      {"ς", "Σ", true},       {"K", "\u212A", true},  // Kelvin sign
      {"Москва", "москвы", false}, {"abc", "abcd", false}, {"", "", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const auto& [a, b, equal] : cases)
    EXPECT_EQ(equalFold(a, b), equal) << a << " / " << b;
}

TEST(UnicodeTest, TrimSpaceRemovesWhiteSpaceAtBothEnds) {
  // White space goes by code point, not by byte, so the multi-byte spaces are removed whole from
  // either end, while blanks inside the text stay.
  const std::pair<std::string, std::string> cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\u00A0купить слона\u3000", "купить слона"},
      {"\u2003\u2028\u0085x\u202F\u205F", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is no White_Space
      {"\xff ", "\xff"},                   // an invalid byte stays, unreplaced
      {" \xE2\x82 ", "\xE2\x82"},
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(trimSpace(text), want) << text;
  EXPECT_TRUE(isSpace(U'\u3000'));
  EXPECT_TRUE(isSpace(U'\u00A0'));
  EXPECT_FALSE(isSpace(U'x'));
  EXPECT_FALSE(isSpace(U'\u200B'));
}

TEST(UnicodeTest, CountingTreatsAnInvalidByteAsOneCharacter) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"ёжик", 4},
      {"😀€", 2},
      {"a\xff"
       "b",
       3},
      {"\xE2\x82", 2},
  };
  for (const auto& [text, n] : cases)
    EXPECT_EQ(runeCount(text), n) << text;
}

TEST(UnicodeTest, TruncateNeverSplitsACharacter) {
  // The limit counts characters; one beyond the end gives the whole text, and an invalid byte uses
  // up one place and is kept.
  const std::tuple<std::string, std::size_t, std::string> byRunes[] = {
      {"ёжик", 2, "ёж"},
      {"ёжик", 10, "ёжик"},
      {"ёжик", 0, ""},
      {"a\xff"
       "b",
       2, "a\xff"},
  };
  for (const auto& [text, n, want] : byRunes)
    EXPECT_EQ(truncateRunes(text, n), want);

  // A limit inside a character falls back to its start: in "ёжик" the second letter takes bytes 3
  // and 4, so a limit of 3 leaves only "ё". The result is always a prefix, so "😀x" cut to 3 is
  // empty although "x" would fit.
  const std::tuple<std::string, std::size_t, std::string> byBytes[] = {
      {"ёжик", 3, "ё"},
      {"ёжик", 4, "ёж"},
      {"ёжик", 8, "ёжик"},
      {"ёжик", 100, "ёжик"},
      {"€", 2, ""},
      {"a€", 3, "a"},
      {"a€", 4, "a€"},
      {"😀x", 3, ""},
      {"a\xff"
       "b",
       2, "a\xff"},
      {"", 0, ""},
  };
  for (const auto& [text, n, want] : byBytes) {
    std::string got = truncateBytes(text, n);
    EXPECT_EQ(got, want) << text << " to " << n;
    EXPECT_LE(got.size(), n);
  }
}

TEST(UnicodeTest, DecodeRuneGivesWidthOneForEachInvalidByte) {
  const std::tuple<std::string, char32_t, std::size_t> cases[] = {
      {"a", U'a', 1},
      {"ё", U'ё', 2},
      {"€", U'€', 3},
      {"😀", U'😀', 4},
      {"\xff", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xC0\xAF", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
  };
  for (const auto& [text, rune, width] : cases) {
    // No case expects a width of 99, so a call that leaves w unset fails the check.
    std::size_t w = 99;
    EXPECT_EQ(decodeRune(text, 0, w), rune) << text;
    EXPECT_EQ(w, width) << text;
  }
  std::size_t w = 99;
  // At the end of the text the width is 0, so a loop that steps by the width must test for the end
  // itself or it would never finish.
  decodeRune("ab", 2, w);
  EXPECT_EQ(w, 0u);
  // The position is a byte offset: 1 is where "ж" starts, after the one-byte "a".
  EXPECT_EQ(decodeRune("aж", 1, w), U'ж');
  EXPECT_EQ(w, 2u);
}

TEST(UnicodeTest, AppendRuneEncodesAndReplacesWhatCannotBeEncoded) {
  // The last two values, a surrogate and the first number above U+10FFFF, have no UTF-8 form.
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "a"}, {U'ж', "ж"}, {U'€', "€"}, {U'😀', "😀"}, {0xD800, kFFFD}, {0x110000, kFFFD},
  };
  for (const auto& [rune, want] : cases) {
    // Text already in the string shows that the call adds to it and does not overwrite it.
    std::string out = ">";
    appendRune(out, rune);
    EXPECT_EQ(out, ">" + want);
  }
}

TEST(UnicodeTest, UTF16RoundTripAndLoneSurrogates) {
  EXPECT_EQ(toUTF16("ёж😀"), u"ёж😀");
  EXPECT_EQ(fromUTF16(u"ёж😀"), "ёж😀");
  EXPECT_EQ(toUTF16("a\xff"), u"a\uFFFD");
  // The closing 0 ends the array when it is read as a string and does not appear in the result.
  // Here 0xD800 is followed by "b", which is no low surrogate, so only the surrogate is replaced
  // and "b" survives.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(fromUTF16(lone), "a" + kFFFD + "b" + kFFFD);
  // A high surrogate as the last unit has no partner to read, so it is replaced by itself.
  const char16_t cut[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(fromUTF16(cut), "x" + kFFFD);
}

TEST(UnicodeTest, ControlCharactersAnywhere) {
  struct Case {
    const char* text;
    bool control;
  };
  // DEL and the C1 range count as controls too. NEL takes two bytes in UTF-8, so looking only for
  // bytes below 0x20 would miss it.
  const Case cases[] = {
      {"", false},         {"окна пвх", false}, {"a\tb", true},      {"line\n", true},
      {"\x1f", true},      {"a\x7f", true},     {"\xc2\x85x", true},  // NEL, a C1 control
      {"\xc2\xa0", false},  // no-break space is white space, not a control
      {"\xff\xfe", false},  // invalid bytes read as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasControlRune(c.text), c.control);
  }
}

}  // namespace
}  // namespace talvex
