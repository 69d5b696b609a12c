/*
 * Checks how service answers in XML or JSON become a position, an address and an error, together
 * with helpers for ad marks, host comparison, empty answers and loosely typed JSON values. The
 * tests are tables: a row holds an input and its expected outcome, and SCOPED_TRACE puts the row's
 * name or input into a failure message. Answer bodies go through parseSearchResponse into check();
 * XML bodies are put together from the inside out by group, grouping and xml. The tests share no
 * state.
 */
#include "provider/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvex::provider {
namespace {

// Written {} in a row, this expects a page that was read without fault but does not hold the
// domain: no position, no address, no error. A message ending in '*' is compared as a prefix.
struct Expect {
  std::optional<int> position;
  std::string url;
  std::string error;  // empty: no error
  std::string errorClass;
};

// The ASSERT here returns from check() alone: a missing error skips the class comparison of that
// row, while the calling loop goes on with the next row.
void check(const SearchResult& r, const Expect& want) {
  EXPECT_EQ(r.position, want.position);
  EXPECT_EQ(r.url, want.url);
  // The empty case must be split off first, since back() below needs a non-empty text. The
  // streamed r.error->text() is evaluated only on failure, when there is an error to read.
  if (want.error.empty()) {
    EXPECT_FALSE(r.error.has_value()) << r.error->text();
  } else {
    ASSERT_TRUE(r.error.has_value());
    if (want.error.back() == '*') {
      EXPECT_TRUE(r.error->text().starts_with(want.error.substr(0, want.error.size() - 1)))
          << r.error->text();
    } else {
      EXPECT_EQ(r.error->text(), want.error);
    }
  }
  EXPECT_EQ(r.errorClass, want.errorClass);
}

Request requestFor(std::string domain, bool includeSubdomains = false) {
  Request r;
  r.domain = std::move(domain);
  r.includeSubdomains = includeSubdomains;
  r.engine = "yandex";
  r.depth = 10;
  return r;
}

// Takes the content of the root element, not of response, so a row can leave the response block
// out and still give a well-formed document.
std::string xml(const std::string& response) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><yandexsearch version=\"1.0\">" + response +
         "</yandexsearch>";
}

// Addresses go in as raw XML text: a row that needs an ampersand writes the entity itself, and
// outer blanks reach the parser.
std::string group(const std::vector<std::string>& urls) {
  std::string g = "<group>";
  for (const auto& u : urls)
    g += "<doc><url>" + u + "</url><title>t</title></doc>";
  return g + "</group>";
}

std::string grouping(const std::vector<std::string>& groups) {
  std::string g;
  for (const auto& x : groups)
    g += x;
  return xml("<response><results><grouping>" + g + "</grouping></results></response>");
}

// The position is the offset plus the group's number counted from 1, however many docs a group
// has: a match in the third group at offset 20 gives 23. The address comes back with its blanks.
// The whole page is checked, so an empty fourth group turns a match in the first into an error.
TEST(ParseSearchResponse, XMLAnswers) {
  struct Case {
    std::string name, body;
    int offset;
    Expect want;
  };
  // A page without groups passes as empty when its found counts are all zero; counts of 0, 12, 0
  // or no count make it incomplete. Code 15 has to match exactly: with a leading blank it is an
  // API error that keeps the blank, hence two spaces in "API  15". An API error wins over results
  // beside it. A blank body is temporary, broken XML is a parse failure.
  const Case cases[] = {
      {"blank body", " \n\t\r\n ", 0, {std::nullopt, "", "пустой ответ сервиса", "temporary"}},
      {"code 15 is no results",
       xml("<response><error code=\"15\">Нет результатов</error></response>"),
       0,
       {}},
      {"code with a blank is an API error",
       xml("<response><error code=\" 15\">Нет</error></response>"),
       0,
       {std::nullopt, "", "API  15: Нет", "unknown"}},
      {"API error before results",
       xml("<response><error code=\"31\">  Неверный ключ </error><results><grouping>" +
           group({"https://example.com/"}) + "</grouping></results></response>"),
       0,
       {std::nullopt, "", "API 31: Неверный ключ", "auth"}},
      {"match in the third group, second doc",
       grouping({group({"https://a.com/"}), group({"https://b.com/", "https://c.com/"}),
                 group({"https://d.com/", " https://www.example.com/page "})}),
       20,
       {23, " https://www.example.com/page ", "", ""}},
      {"a group with several docs is one position",
       grouping({group({"https://a.com/", "https://b.com/"}), group({"https://example.com/"})}),
       0,
       {2, "https://example.com/", "", ""}},
      {"no match", grouping({group({"https://a.com/"})}), 0, {}},
      {"a later group without docs fails the page",
       grouping({group({"https://example.com/"}), group({"https://a.com/"}),
                 group({"https://b.com/"}), "<group></group>"}),
       0,
       {std::nullopt, "", "неполный XML: в группе выдачи нет документов", "parse"}},
      {"a doc with a blank url",
       grouping({group({"https://a.com/"}), group({"  "})}),
       0,
       {std::nullopt, "", "неполный XML: у документа отсутствует URL", "parse"}},
      {"a doc without url",
       xml("<response><results><grouping><group><doc><title>t</title></doc></group></grouping>"
           "</results></response>"),
       0,
       {std::nullopt, "", "неполный XML: у документа отсутствует URL", "parse"}},
      {"all found counts zero",
       xml("<response><results><found priority=\"phrase\">0</found><found> 0 </found>"
           "<found priority=\"all\">0</found></results></response>"),
       0,
       {}},
      {"a non-zero count without groups",
       xml("<response><results><found>0</found><found>12</found><found>0</found></results>"
           "</response>"),
       0,
       {std::nullopt, "", "неполный XML: нет групп выдачи или явного признака пустой выдачи",
        "parse"}},
      {"no count and no groups",
       xml("<response><results><grouping/></results></response>"),
       0,
       {std::nullopt, "", "неполный XML: нет групп выдачи или явного признака пустой выдачи",
        "parse"}},
      {"no response",
       xml("<request/>"),
       0,
       {std::nullopt, "", "неполный XML: отсутствует блок response", "parse"}},
      {"no results",
       xml("<response><reqid>1</reqid></response>"),
       0,
       {std::nullopt, "", "неполный XML: отсутствует блок results", "parse"}},
      {"another declared encoding",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><yandexsearch><response><results>"
       "<found>0</found></results></response></yandexsearch>",
       0,
       {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"another encoding behind a byte-order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"koi8-r\"?><yandexsearch><response>"
       "<results><found>0</found></results></response></yandexsearch>",
       0,
       {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"UTF-8 declared in capitals",
       "<?xml version='1.0' encoding='UTF-8'?><yandexsearch><response><results>"
       "<found>0</found></results></response></yandexsearch>",
       0,
       {}},
      {"invalid UTF-8",
       xml("<response><results><found>0\xff</found></results></response>"),
       0,
       {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"another root element",
       "<html><body>502</body></html>",
       0,
       {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"malformed", "<yandexsearch><response>", 0, {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"not XML at all", "Service Unavailable", 0, {std::nullopt, "", "ошибка XML: *", "parse"}},
      {"a DTD is not processed",
       "<!DOCTYPE yandexsearch [<!ENTITY host \"example.com\">]><yandexsearch><response>"
       "<results><grouping>" +
           group({"https://&host;/"}) +
           "</grouping></results></response>"
           "</yandexsearch>",
       0,
       {}},
      {"escaped address",
       grouping({group({"https://example.com/?a=1&amp;b=2"})}),
       0,
       {1, "https://example.com/?a=1&b=2", "", ""}},
  };
  // A declared windows-1251 or koi8-r is refused even though the bytes are plain ASCII, while
  // UTF-8 in capitals passes. In the DTD row the entity must stay unexpanded: replaced, it would
  // turn the address into example.com and produce a position where none is expected.
  for (const auto& [name, body, offset, want] : cases) {
    SCOPED_TRACE(name);
    check(parseSearchResponse(body, offset, requestFor("example.com")), want);
  }
}

// Ads are left out of the count: at offset 10, an element behind two ads gets position 11. Unlike
// in XML, the address comes back trimmed. Messages number elements from 1, so the bare 7 in second
// place is result 2.
TEST(ParseSearchResponse, JSONAnswers) {
  struct Case {
    std::string name, body;
    int offset;
    Expect want;
  };
  // An organic field that is null is refused; the results list beside it is not used instead. A
  // list with nothing but ads is incomplete, whereas an empty list is a valid page without
  // results. A url that is a number or a blank link counts as absent, and doc.url is used.
  const Case cases[] = {
      {"top-level array",
       "[{\"url\":\"https://example.com\"}]",
       0,
       {std::nullopt, "",
        "неподдерживаемая схема JSON: ожидается объект с массивом органической выдачи", "parse"}},
      {"organic null",
       "{\"organic\":null,\"results\":[]}",
       0,
       {std::nullopt, "", "неподдерживаемая схема JSON: поле organic должно быть массивом",
        "parse"}},
      {"no list",
       "{\"data\":[]}",
       0,
       {std::nullopt, "", "неподдерживаемая схема JSON: отсутствует массив органической выдачи",
        "parse"}},
      {"ads take no position",
       R"({"organic":[{"url":"https://example.com/ad","is_ad":true},)"
       R"({"url":"https://example.com/ad2","block_type":" ADS "},)"
       R"({"url":" https://example.com/p "}]})",
       10,
       {11, "https://example.com/p", "", ""}},
      {"only ads",
       R"({"organic":[{"url":"https://a.com","sponsored":true}]})",
       0,
       {std::nullopt, "", "неполный JSON: есть только реклама, органическая выдача не подтверждена",
        "parse"}},
      {"empty list", R"({"organic":[]})", 0, {}},
      {"results then items",
       R"({"results":[{"link":"https://a.com"},{"link":"example.com/x"}]})",
       0,
       {2, "example.com/x", "", ""}},
      {"doc url when url and link are blank or not text",
       R"({"items":[{"url":5,"link":" ","doc":{"url":"https://example.com/d"}}]})",
       0,
       {1, "https://example.com/d", "", ""}},
      {"an element that is no object",
       R"({"organic":[{"url":"https://a.com"},7]})",
       0,
       {std::nullopt, "", "неполный JSON: результат 2 должен быть объектом", "parse"}},
      {"an element without address",
       R"({"organic":[{"title":"x"}]})",
       0,
       {std::nullopt, "", "неполный JSON: у результата 1 отсутствует URL", "parse"}},
      {"unfinished task",
       R"({"status":" Processing ","organic":[]})",
       0,
       {std::nullopt, "", "неполный JSON: результат задачи ещё не готов", "parse"}},
      {"finished task", R"({"status":"done","organic":[]})", 0, {}},
      {"error true without message",
       R"({"error":true,"organic":[]})",
       0,
       {std::nullopt, "", "сервис сообщил об ошибке API", ""}},
      {"error true with message",
       R"({"error":true,"message":"лимит"})",
       0,
       {std::nullopt, "", "лимит", ""}},
      {"error number",
       R"({"error":31})",
       0,
       {std::nullopt, "", "API 31: сервис не сообщил причину ошибки", ""}},
      {"error object",
       R"({"error":{"code":110,"msg":"too many"}})",
       0,
       {std::nullopt, "", "API 110: too many", ""}},
      {"error object without text",
       R"({"error":{"code":"x1"}})",
       0,
       {std::nullopt, "", "API x1: сервис вернул неполное сообщение об ошибке API", ""}},
      {"error false, zero and blank pass",
       R"({"error":false,"error_message":"  ","organic":[]})",
       0,
       {}},
      {"error_message text",
       R"({"error":0,"error_message":"бан"})",
       0,
       {std::nullopt, "", "бан", ""}},
      {"error_code with message",
       R"({"error_code":"42","message":"bad key"})",
       0,
       {std::nullopt, "", "API 42: bad key", ""}},
      {"error_code 0 is no error", R"({"error_code":0,"organic":[]})", 0, {}},
      {"error_code 0.0 is no error", R"({"error_code":0.0,"organic":[]})", 0, {}},
      {"error_code null is no error", R"({"error_code":null,"organic":[]})", 0, {}},
      {"error_code 12.0",
       R"({"error_code":12.0,"organic":[]})",
       0,
       {std::nullopt, "", "API 12: сервис не сообщил причину ошибки", ""}},
      {"unreadable", "{oops", 0, {std::nullopt, "", "ошибка JSON: *", "parse"}},
      {"trailing data", "{\"organic\":[]} x", 0, {std::nullopt, "", "ошибка JSON: *", "parse"}},
      {"too deep",
       std::string(1000, '[') + std::string(1000, ']'),
       0,
       {std::nullopt, "", "ошибка JSON: *", "parse"}},
      {"broken UTF-8 in a text",
       "{\"organic\":[{\"url\":\"https://example.com\",\"t\":\"\xff\"}]}",
       0,
       {1, "https://example.com", "", ""}},
  };
  // API errors expect an empty errorClass here, as the class travels inside the error itself;
  // CodesDecideTheClass looks for it there and finds auth for code 31. A thousand nested arrays
  // must fail as unreadable JSON, not as a top-level array. A broken byte inside a JSON text is
  // tolerated, while in XML it fails the page.
  for (const auto& [name, body, offset, want] : cases) {
    SCOPED_TRACE(name);
    check(parseSearchResponse(body, offset, requestFor("example.com")), want);
  }
}

// The code may be the error value itself, sit inside the error object or stand beside it. Code 0
// counts as no code, so that row gives a plain error, for which findServiceError returns null.
TEST(JsonAPIError, CodesDecideTheClass) {
  struct Case {
    std::string body;
    std::optional<std::string> errorClass;  // none: a plain error without a service class
  };
  const Case cases[] = {
      {R"({"error":31})", "auth"},
      {R"({"error":{"code":110,"msg":"x"}})", "rate_limit"},
      {R"({"error":true,"code":"-55"})", "temporary"},
      {R"({"error":"Недостаточно средств","code":0})", std::nullopt},
      {R"({"error":"нет денег","code":7})", "balance"},
  };
  for (const auto& [body, errorClass] : cases) {
    SCOPED_TRACE(body);
    auto value = decodeAnswerJson(body);
    // An ASSERT in a test body ends the test, so later rows are not run; the dereferences below
    // depend on it.
    ASSERT_TRUE(value);
    auto err = jsonAPIError(*value);
    ASSERT_TRUE(err);
    const ServiceError* se = findServiceError(*err);
    ASSERT_EQ(se != nullptr, errorClass.has_value());
    if (se) {
      EXPECT_EQ(se->errorClass, *errorClass);
    }
  }
}

// A flag counts only as the JSON boolean true, so the text "true" is no mark. The type texts
// tolerate capitals and outer blanks, and a number in type is ignored.
TEST(JsonResultIsAd, MarkersAndTypes) {
  struct Case {
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {R"({"is_ad":true})", true},        {R"({"is_sponsored":true})", true},
      {R"({"sponsored":true})", true},    {R"({"is_ad":"true"})", false},
      {R"({"is_ad":false})", false},      {R"({"type":"Paid"})", true},
      {R"({"type":" shopping "})", true}, {R"({"block_type":"advertisement"})", true},
      {R"({"type":"organic"})", false},   {R"({"type":1})", false},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(jsonResultIsAd(*decodeAnswerJson(body)), want);
  }
}

TEST(DomainMatches, HostsAgainstTheDomainList) {
  struct Case {
    std::string url, domains;
    bool includeSubdomains, want;
  };
  // Commas and line breaks separate the domains, and a list of separators alone matches nothing.
  // An IPv6 host or a name with an underscore fails even if the list holds the same text.
  const Case cases[] = {
      {"https://www.example.com/page", "example.com", false, true},
      {"https://example.com./", "example.com", false, true},
      {"https://example.com:8443/x", "example.com", false, true},
      {"HTTPS://EXAMPLE.COM", "Example.Com.", false, true},
      {"example.com/path", "example.com", false, true},
      {"https://shop.example.com/", "example.com", false, false},
      {"https://shop.example.com/", "example.com", true, true},
      {"https://notexample.com/", "example.com", true, false},
      {"https://www.www.example.com/", "example.com", false, false},
      {"https://пример.рф/путь", "xn--e1afmkfd.xn--p1ai", false, true},
      {"https://xn--e1afmkfd.xn--p1ai/", "ПРИМЕР.РФ", false, true},
      {"https://WWW.Пример.РФ./", "https://xn--e1afmkfd.xn--p1ai:443/path", false, true},
      {"https://b.org/", "example.com,\r\nb.org", false, true},
      {"https://example.com/", ", ,\n", false, false},
      {"http://[::1]:8080/", "::1", false, false},
      {"http://[2001:db8::1]/", "example.com", false, false},
      {"https://my_site.com/", "my_site.com", false, false},
      {"", "example.com", false, false},
      {"https://exa mple.com/", "example.com", false, false},
  };
  for (const auto& [url, domains, include, want] : cases) {
    SCOPED_TRACE(url + " | " + domains);
    EXPECT_EQ(domainMatches(url, domains, include), want);
  }
}

// An empty result means that no usable host was found. A leading hyphen or an underscore makes a
// name unusable, and a doubled scheme in front of a.com still gives a.com.
TEST(NormalizeHost, ComparedForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  HTTPS://WWW.Пример.РФ.:8080/x ", "xn--e1afmkfd.xn--p1ai"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"www.www.a.com", "www.a.com"},
      {"http://a.com/", "a.com"},
      {"https://http://a.com", "a.com"},
      {"", ""},
      {"-bad.com", ""},
      {"a_b.com", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizeHost(in), want);
  }
}

// The first list present at the top level decides, even if a later one is empty; nested lists and
// quoted text do not count. In XML the zero must stand in the count with priority "all", and the
// code is compared whole: 15 is empty, 150 is not. Unreadable input is not empty.
TEST(ResponseIsEmpty, JudgedFromTheTopLevelResultList) {
  struct Case {
    std::string name, body;
    bool want;
  };
  const Case cases[] = {
      {"results", R"({"results":[]})", true},
      {"organic", R"({"organic":[]})", true},
      {"items", R"({"items":[]})", true},
      {"blank after the colon", R"({"results": []})", true},
      {"nested empty list", R"({"organic":[{"url":"https://a.com","results":[]}]})", false},
      {"first present list is not empty", R"({"organic":[{"url":"x"}],"results":[]})", false},
      {"marker inside a text", R"({"organic":[{"snippet":"\"results\":[]"}]})", false},
      {"no list", R"({"status":"ok"})", false},
      {"top-level array", "[]", false},
      {"XML found all zero",
       xml("<response><results><found priority=\"all\">0</found></results></response>"), true},
      {"XML found phrase zero only",
       xml("<response><results><found priority=\"phrase\">0</found></results></response>"), false},
      {"XML found all non-zero",
       xml("<response><results><found priority=\"all\">10</found></results></response>"), false},
      {"XML code 15", xml("<response><error code=\"15\">нет</error></response>"), true},
      {"XML code 150", xml("<response><error code=\"150\">x</error></response>"), false},
      {"empty", "", false},
      {"garbage", "<<<", false},
  };
  for (const auto& [name, body, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(responseIsEmpty(body), want);
  }
}

// Numbers are cut towards zero, not rounded: 12.9 gives 12, and -0.5 gives 0 without a minus sign.
// 1e20 does not fit into 64 bits and must still be printed in full.
TEST(StringValue, NumbersAndTexts) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {"12.9", "12"},     {"-3.7", "-3"}, {"-0.5", "0"}, {"1e20", "100000000000000000000"},
      {"\"abc\"", "abc"}, {"null", ""},   {"true", ""},  {"[1]", ""},
      {"{}", ""},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(stringValue(*decodeAnswerJson(json)), want);
  }
  EXPECT_EQ(stringValue(nullptr), "");
}

// Ordinary and no-break spaces inside a text are taken as digit grouping, so " 12 345 " is 12345.
// A fraction is refused as a number and as a text. 9.3e18 is whole but above the largest signed
// 64-bit value, about 9.22e18, so it must fail instead of wrapping round.
TEST(IntValue, NonNegativeWholeNumbers) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
    std::string error;  // empty: any error text
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"\"1\u00a0234\"", 1234, ""},
      {"\" 12 345 \"", 12345, ""},
      {"12.5", std::nullopt, "ожидается неотрицательное целое число"},
      {"-1", std::nullopt, "ожидается неотрицательное целое число"},
      {"9.3e18", std::nullopt, "ожидается неотрицательное целое число"},
      {"\"-5\"", std::nullopt, "ожидается неотрицательное число"},
      {"\"abc\"", std::nullopt, ""},
      {"\"\"", std::nullopt, ""},
      {"\"1.5\"", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {"true", std::nullopt, ""},
      {"[]", std::nullopt, ""},
  };
  for (const auto& [json, want, error] : cases) {
    SCOPED_TRACE(json);
    auto v = intValue(*decodeAnswerJson(json));
    ASSERT_EQ(v.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*v, *want);
    } else {
      EXPECT_FALSE(v.error().text().empty());
      if (!error.empty()) {
        EXPECT_EQ(v.error().text(), error);
      }
    }
  }
  // The table accepts any wording for null; here the message has to contain the word itself.
  EXPECT_NE(intValue(*decodeAnswerJson("null")).error().text().find("null"), std::string::npos);
  EXPECT_FALSE(intValue(nullptr).has_value());
}

}  // namespace
}  // namespace talvex::provider
