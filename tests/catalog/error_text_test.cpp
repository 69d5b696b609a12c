/*
 * Checks two functions that make foreign text fit to show in an error. One hides secrets it is
 * given by value, the other finds addresses and credential pairs by their shape; both collapse
 * white space and cut at 180 bytes without splitting a UTF-8 character. The sanitised texts of the
 * table and of the two cuts at the hidden mark go through a second time and must not change.
 */
#include "catalog/error_text.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

namespace talvex::catalog {
namespace {

TEST(SafeSnippet, HidesSecretsCollapsesAndCutsAtACharacterBoundary) {
  const std::vector<std::string> secrets = {"ab+c/d e", "bob"};
  struct Case {
    std::string name, data;
    std::vector<std::string> secrets;
    std::string want;
  };
  // One secret has three spellings to find: as it is, query-escaped, where the space becomes +,
  // and path-escaped, where + stays and the space becomes %20. An empty secret must be skipped,
  // since an empty string matches at every position.
  const Case cases[] = {
      {"query-escaped key", "GET /x?key=ab%2Bc%2Fd+e&user=bob", secrets,
       "GET /x?key=[скрыто]&user=[скрыто]"},
      {"path-escaped key", "/ab+c%2Fd%20e/", secrets, "/[скрыто]/"},
      {"plain key", "ключ ab+c/d e неверен", secrets, "ключ [скрыто] неверен"},
      {"user inside words", "bobcat and kebob", secrets, "[скрыто]cat and ke[скрыто]"},
      {"empty user hides nothing", "user= here", {"k", ""}, "user= here"},
      {"white space", " a\tb\r\n\nc\u00a0\u2003d ", {}, "a b c d"},
  };
  for (const auto& [name, data, secretList, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safeSnippet(data, secretList), want);
  }

  std::string cyrillic;
  for (int i = 0; i < 100; ++i)
    cyrillic += "ж";  // 200 bytes
  EXPECT_EQ(safeSnippet(cyrillic, {}).size(), 180u);

  // Three-byte characters: a byte cut at 180 would split one; the cut falls before it.
  std::string euros = "a";
  for (int i = 0; i < 100; ++i)
    euros += "€";
  std::string cut = safeSnippet(euros, {});
  // One byte for the letter a plus 59 × 3 for whole characters makes 178; a sixtieth would end at
  // 181.
  EXPECT_EQ(cut.size(), 178u);
  EXPECT_TRUE(isValidUTF8(cut));
}

TEST(SanitizeErrorMessage, HidesAddressesThenCredentialPairs) {
  struct Case {
    std::string in, want;
  };
  // An address is hidden whole, so its key= part leaves no second mark, and a quote ends it. The
  // literal after \xff is split because c and d are hex digits and would join the escape.
  const Case cases[] = {
      {"ошибка https://api.example.com/search?key=abc&user=1 конец", "ошибка [адрес скрыт] конец"},
      {"HTTPS://Example.com/a\"b", "[адрес скрыт]\"b"},
      {"см. http://x.ru/?token=abc и token=def", "см. [адрес скрыт] и token=[скрыто]"},
      {"Authorization: Bearer abc.def", "Authorization: [скрыто]"},
      {"authorization=basic  Zm9v&x=1", "authorization=[скрыто]&x=1"},
      {"{\"api_key\": \"s3cr3t\"}", "{\"api_key\": \"[скрыто]\"}"},
      {"Access-Token = 'q1'", "Access-Token = '[скрыто]'"},
      {"password=hunter2&next=1", "password=[скрыто]&next=1"},
      {"mykey=v1", "mykey=[скрыто]"},
      {"SECRET:<x>", "SECRET:<x>"},
      {"key: \tvalue\n tail", "key: [скрыто] tail"},
      {"нет ничего   лишнего", "нет ничего лишнего"},
      {"token=ab\xff"
       "cd tail",
       "token=[скрыто] tail"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitizeErrorMessage(in), want);
    // The store cleans a text once, when it writes it: a cleaned text must read back as it is.
    EXPECT_EQ(sanitizeErrorMessage(want), want);
  }
  std::string longText(300, 'x');
  EXPECT_EQ(sanitizeErrorMessage(longText).size(), 180u);

  // The cut falls inside the hidden mark; cleaning the cut text again changes nothing.
  const std::string cutMark = sanitizeErrorMessage(std::string(173, 'x') + " token=abcdef tail");
  EXPECT_EQ(cutMark, std::string(173, 'x') + " token=");
  EXPECT_EQ(sanitizeErrorMessage(cutMark), cutMark);
  const std::string cutInside = sanitizeErrorMessage(std::string(167, 'x') + " token=abcdef");
  // After 167 letters and the 7 bytes of " token=" six bytes are left: [ takes one, с and к two
  // each, and the next letter would end at byte 181.
  EXPECT_EQ(cutInside, std::string(167, 'x') + " token=[ск");
  EXPECT_EQ(sanitizeErrorMessage(cutInside), cutInside);
}

}  // namespace
}  // namespace talvex::catalog
