/*
 * Checks the strict JSON reader, the two writers and the check for unknown fields. The reader
 * refuses duplicate keys, trailing data and documents that are too deep or too large, each with an
 * exact message. Values it accepts go on to dumpJson or checkKnownKeys, whose expected results
 * depend on keys keeping their document order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

// Turns success into "<parsed>", so that one string comparison covers both outcomes.
std::string parseError(std::string_view text, JsonLimits limits = {}) {
  auto r = parseStrictJson(text, limits);
  return r ? "<parsed>" : r.error().text();
}

TEST(StrictJsonTest, RefusesDuplicateKeysAtAnyDepth) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"id":2})", R"(неверный JSON: повторяющийся ключ "id")"},
      {R"({"a":{"b":[{"x":1},{"id":1,"name":"n","id":2}]}})",
       R"(неверный JSON: повторяющийся ключ "id")"},
      {R"({"a":1,"\u0061":2})", R"(неверный JSON: повторяющийся ключ "a")"},
      {R"({"ключ\n":1,"ключ\n":2})", R"(неверный JSON: повторяющийся ключ "ключ\n")"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseError(text), want) << text;
}

TEST(StrictJsonTest, SameKeyInSiblingObjectsIsFine) {
  // Duplicates are counted per object: "id" occurs three times here, each time in a different
  // object.
  auto r = parseStrictJson(R"([{"id":1},{"id":2},{"a":{"id":3}}])");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)[1]["id"], 2);
  EXPECT_EQ((*r)[2]["a"]["id"], 3);
}

TEST(StrictJsonTest, RefusesDataAfterTheDocument) {
  // In "01" the 0 is already a complete number, so the 1 counts as data after the document and not
  // as a syntax error.
  for (const char* text : {"{} x", "{}{}", "1 2", "01", "[1]]", R"("a" "b")", "null,"}) {
    EXPECT_EQ(parseError(text), "неверный JSON: данные после документа") << text;
  }
  for (const char* text : {"{}", " {} \n\t", "1", "\"a\"", "null \r\n"}) {
    EXPECT_TRUE(parseStrictJson(text).has_value()) << text;
  }
}

TEST(StrictJsonTest, SyntaxErrorsGiveTheirPosition) {
  // Positions count from 1: the closing brace is the sixth byte of the text.
  EXPECT_EQ(parseError(R"({"a":})"), "неверный JSON: синтаксическая ошибка в позиции 6");
  for (const char* text :
       {"", "   ", "{", "[1,]", "{'a':1}", "tru", "[1 2]", "{\"a\":1 \"b\":2}", "//x\n1"}) {
    // With a start of 0, rfind can match only at the beginning, so this tests the prefix and
    // leaves the position open.
    EXPECT_EQ(parseError(text).rfind("неверный JSON: синтаксическая ошибка в позиции ", 0), 0u)
        << text << " -> " << parseError(text);
  }
}

TEST(StrictJsonTest, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseStrictJson(nested(64)).has_value());
  EXPECT_EQ(parseError(nested(65)), "неверный JSON: вложенность глубже 64");
  // These brackets are never closed, so the depth must be refused while reading, before the end of
  // the text is reached and before deep recursion could exhaust the stack.
  EXPECT_EQ(parseError(std::string(1'000'000, '[')), "неверный JSON: вложенность глубже 64");
  // Objects count like arrays: the one holding "c" is the third level, one over the limit of 2.
  EXPECT_EQ(parseError(R"({"a":{"b":{"c":1}}})", {.maxDepth = 2}),
            "неверный JSON: вложенность глубже 2");
  EXPECT_TRUE(parseStrictJson(R"({"a":{"b":1}})", {.maxDepth = 2}).has_value());
}

TEST(StrictJsonTest, RefusesDocumentsLargerThanTheLimit) {
  // The document has 13 bytes, so a limit of 12 refuses it and 13 accepts it: the limit itself is
  // allowed.
  EXPECT_EQ(parseError(R"({"a":"12345"})", {.maxBytes = 12}),
            "неверный JSON: документ больше 12 байт");
  EXPECT_TRUE(parseStrictJson(R"({"a":"12345"})", {.maxBytes = 13}).has_value());
}

TEST(StrictJsonTest, KeepsKeyOrderAndValueTypes) {
  // The keys are not in alphabetical order, so getting the same text back proves that nothing
  // sorts them. The big number is 2^64-1, which would lose digits as a double.
  const std::string text = R"({"z":1,"a":-2,"m":[true,null,1.5,"ё"],"big":18446744073709551615})";
  auto r = parseStrictJson(text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(dumpJson(*r), text);
  EXPECT_TRUE((*r)["a"].is_number_integer());
  EXPECT_TRUE((*r)["big"].is_number_unsigned());
  EXPECT_TRUE((*r)["m"][2].is_number_float());
}

TEST(StrictJsonTest, InvalidUTF8InAStringIsReadAsReplacement) {
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape.
  auto r = parseStrictJson("{\"t\":\"a\xff"
                           "b\"}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)["t"], "a\xEF\xBF\xBD"
                       "b");
  // Outside a string an invalid byte is still an error.
  EXPECT_NE(parseError("{\"t\":1\xff}"), "<parsed>");
}

TEST(JsonDumpTest, ReplacesInvalidUTF8AndKeepsOrder) {
  Json v = Json::object();
  v["title"] = "a\xff"
               "b";
  v["id"] = 7;
  // The first byte of a two-byte character with its second cut off; it becomes one replacement
  // character, EF BF BD.
  v["cut"] = "\xD0";
  EXPECT_EQ(dumpJson(v), "{\"title\":\"a\xEF\xBF\xBD"
                         "b\",\"id\":7,\"cut\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonDumpTest, IndentedForConfigurationFiles) {
  Json v = Json::object();
  v["deviceId"] = "device-0123456789ab";
  v["list"] = Json::array({1});
  EXPECT_EQ(dumpJsonIndented(v),
            "{\n  \"deviceId\": \"device-0123456789ab\",\n  \"list\": [\n    1\n  ]\n}");
  // The first six characters are the brace, the line break and four spaces; without the argument
  // the indent is two.
  EXPECT_EQ(dumpJsonIndented(v, 4).substr(0, 6), "{\n    ");
}

TEST(CheckKnownKeysTest, RefusesTheFirstUnknownKey) {
  auto r = parseStrictJson(R"({"id":"p1","extra":1,"more\"":2})");
  ASSERT_TRUE(r.has_value());
  // "name" is allowed but absent, which is no error. Keys are checked in document order, so
  // "extra" is reported before the key that follows it.
  Status st = checkKnownKeys(*r, {"id", "name"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(неизвестное поле "extra")");
  EXPECT_TRUE(checkKnownKeys(*r, {"more\"", "extra", "id"}).has_value());
  EXPECT_TRUE(checkKnownKeys(Json::object(), {}).has_value());
  // With "extra" allowed, the next unknown key is reported, its own quote escaped.
  Status quoted = checkKnownKeys(*r, {"id", "extra"});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().text(), R"(неизвестное поле "more\"")");
}

}  // namespace
}  // namespace talvex
