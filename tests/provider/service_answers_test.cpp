// Answers of the shapes the services really send, written by hand: the page past the end of the
// result list, the documented error codes in the XML and in Wordstat's JSON error layout, and
// answers that are not XML or JSON at all.
#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "provider/account.h"
#include "provider/parse.h"
#include "provider/router.h"
#include "provider/service_fixture.h"
#include "provider/wordstat.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using namespace std::chrono_literals;
using testkit::FakeResponse;
using testkit::FakeSearchService;

Request yandex(int depth = 10) {
  Request r;
  r.query = "купить слона";
  r.domain = "example.com";
  r.engine = "yandex";
  r.yandexRegion = 213;
  r.depth = depth;
  return r;
}

// The three priorities carry the same number, so a test's result does not hang on which of them
// the parser reads.
std::string counts(int n) {
  const std::string v = std::to_string(n);
  return "<found priority=\"phrase\">" + v + "</found><found priority=\"strict\">" + v +
         "</found><found priority=\"all\">" + v + "</found>";
}

// A Yandex answer page: the response's counts (none when negative), then a grouping with its own
// counts (none when negative) and `groups`.
std::string page(int responseFound, int groupingFound, const std::string& groups = "") {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yandexsearch version=\"1.0\">"
                     "<request><query>купить слона</query></request><response date=\"20261217\">"
                     "<reqid>1765950000-1</reqid>";
  // Zero is still written out as a count; a negative number is what leaves the elements away. "The
  // list has 0 results" and "the answer gives no count" are therefore two different pages.
  if (responseFound >= 0) body += counts(responseFound);
  body += "<found-human>Нашлось результатов</found-human><results><grouping attr=\"d\" "
          "mode=\"deep\" groups-on-page=\"10\" docs-in-group=\"1\" curcateg=\"-1\">";
  if (groupingFound >= 0) body += counts(groupingFound);
  body += groups + "</grouping></results></response></yandexsearch>";
  return body;
}

// `from` is the 1-based position of the first group: groupsOf(11, 5) writes site11.ru to
// site15.ru, the tail of a 15-result list. A count of 0 gives an empty string and so a grouping
// without groups.
std::string groupsOf(int from, int count) {
  std::string g;
  for (int i = from; i < from + count; ++i)
    g += "<group><doc><url>https://site" + std::to_string(i) + ".ru/</url></doc></group>";
  return g;
}

// A page whose grouping names its own range of positions.
std::string rangedPage(int found, int first, int last) {
  std::string body = page(found, found);
  const std::string range = "<page first=\"" + std::to_string(first) + "\" last=\"" +
                            std::to_string(last) + "\">2</page>";
  // The range goes in before the closing tag, which page() writes in every case, so find()
  // succeeds. page() gets no groups here, so the grouping names a range of positions and holds
  // none of them.
  body.insert(body.find("</grouping>"), range);
  return body;
}

// The offset is the number of positions before the page. At offset 110 of 110 nothing is left, so
// an empty page is a plain "not found"; at offset 100 positions 101 to 110 are still due, so the
// same empty page is a parse error.
TEST(EndOfResults, AnEmptyPageAtOrPastTheCountIsNotFound) {
  constexpr const char* kIncomplete =
      "неполный XML: нет групп выдачи или явного признака пустой выдачи";
  struct Case {
    const char* name;
    std::string body;
    int offset;
    const char* error;  // null: not found, no error
  };
  // With 110 under the response and 48 under the grouping, offset 50 is past the list because 50
  // >= 48, though 50 < 110. The range 21 to 20 ends before it starts, which marks the end even
  // though offset 20 is below the count of 40. With no count and no range there is nothing to
  // prove the end, so the page counts as incomplete.
  const Case cases[] = {
      {"counts at both levels, page at the count", page(110, 110), 110, nullptr},
      {"counts at both levels, page past the count", page(110, 110), 120, nullptr},
      {"count under the response only", page(110, -1), 110, nullptr},
      {"count under the grouping only", page(-1, 48), 50, nullptr},
      {"the grouping's count of positions decides", page(110, 48), 50, nullptr},
      {"a page before the count is damaged", page(110, 110), 100, kIncomplete},
      {"the page's range says it lies past the list", rangedPage(40, 21, 20), 20, nullptr},
      {"no count at all", page(-1, -1), 100, kIncomplete},
      {"a count but no grouping",
       "<yandexsearch><response>" + counts(5) + "<results/></response></yandexsearch>", 10,
       kIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r = parseSearchResponse(c.body, c.offset, yandex());
    EXPECT_FALSE(r.position);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is an
      // error to read. On success the empty optional is not dereferenced.
      EXPECT_FALSE(r.error) << r.error->text();
      EXPECT_EQ(r.errorClass, "");
    } else {
      // This must be an ASSERT: the lines below dereference the error, and an EXPECT would go on
      // to them with an empty optional.
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->text(), c.error);
      EXPECT_EQ(r.errorClass, "parse");
    }
  }
}

// Depth 30 allows three pages of ten. The second one brings 5 groups, and 10 + 5 = 15 reaches the
// count, so paging has to stop there with no error and no position.
TEST(EndOfResults, AShortListPagedToTheDepthIsNotFound) {
  fixture::noProxyForLoopback();
  FakeSearchService service;
  service.push("yandex", FakeResponse::xml(page(15, 15, groupsOf(1, 10))));
  service.push("yandex", FakeResponse::xml(page(15, 15, groupsOf(11, 5))));
  service.push("yandex", FakeResponse::xml(page(15, 15)));
  testkit::FakeClock clock;
  // The client is declared after the service and the clock it is built from, so it is destroyed
  // before them. Keep this order when adding locals.
  APIProvider client(fixture::config("xmlriver", service), std::make_shared<HttpClient>(),
                     ServiceEndpoints::allAt(service.baseUrl()), clock, nullptr);
  SearchResult r = client.searchWithProgress(Context::background(), nullptr, yandex(30));
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_FALSE(r.position);
  // The short second page reaches the count: the empty third one is never asked for.
  EXPECT_EQ(service.requests("yandex").size(), 2u);
}

// readSearchPage() also learns whether earlier pages had results. That turns an empty page below
// the count into the end of the list: offset 20 of an estimated 40 is accepted here, while
// parseSearchResponse() rejects an empty page at offset 100 of 110.
TEST(EndOfResults, AnEmptyPageBeforeTheEstimateEndsTheListItFollows) {
  struct Case {
    const char* name;
    std::string body;
    int offset;
    bool afterResults;
    bool lastPage;
    bool parseError;
  };
  const std::string json = R"({"organic":[]})";
  // A short page ends the list only if it reaches the count: 10 + 5 = 15 of 15 does, 15 of 40 does
  // not, and without a count it cannot be told. A full page does not set lastPage even at 10 + 10
  // = 20 of 20. A first page that names positions 1 to 10 but holds no group contradicts itself,
  // so it is an error and not an end.
  const Case cases[] = {
      {"empty grouping after a page with results, estimate 40", page(40, 40), 20, true, true,
       false},
      {"the page's range says it lies past the list", rangedPage(40, 21, 20), 20, false, true,
       false},
      // The estimate is no promise: a first page with nothing in it is the end.
      {"a first page with an estimate and no groups", page(40, 40), 0, false, true, false},
      {"a first page that names a range and leaves it empty", rangedPage(40, 1, 10), 0, false,
       false, true},
      {"a short page reaching the count", page(15, 15, groupsOf(11, 5)), 10, true, true, false},
      {"a short page below the estimate", page(40, 40, groupsOf(11, 5)), 10, true, false, false},
      {"a short page without a count", page(-1, -1, groupsOf(11, 5)), 10, true, false, false},
      {"a full page at the count", page(20, 20, groupsOf(11, 10)), 10, true, false, false},
      {"the empty-result code", FakeSearchService::errorPage("15", "Sorry, no results"), 20, true,
       true, false},
      {"an empty JSON list", json, 20, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Depth 100 lies far beyond the offsets 0, 10 and 20 used in the table, so it is the page's
    // content that decides lastPage, not the depth.
    SearchPage got = readSearchPage(c.body, c.offset, yandex(100), c.afterResults);
    EXPECT_FALSE(got.result.position);
    EXPECT_EQ(got.lastPage, c.lastPage);
    EXPECT_EQ(got.result.error.has_value(), c.parseError);
    if (c.parseError) {
      EXPECT_EQ(got.result.errorClass, "parse");
    }
  }
}

// Yandex pages of a list of `length` results whose count is `estimate`, read at depth 100: the
// page past the list is an empty grouping with the counts, without the empty-result code.
std::size_t requestsForList(int length, int estimate) {
  FakeSearchService service;
  // Ten pages are queued whatever the length, so the number of requests shows where the client
  // stopped and not where the answers ran out. For length 15 the pages hold 10, 5 and then 0
  // groups: at first = 20 the difference is -5, which the clamp raises to 0.
  for (int first = 0; first < 100; first += 10) {
    const int n = std::clamp(length - first, 0, 10);
    service.push("yandex", FakeResponse::xml(page(estimate, estimate, groupsOf(first + 1, n))));
  }
  testkit::FakeClock clock;
  APIProvider client(fixture::config("xmlriver", service), std::make_shared<HttpClient>(),
                     ServiceEndpoints::allAt(service.baseUrl()), clock, nullptr);
  SearchResult r = client.searchWithProgress(Context::background(), nullptr, yandex(100));
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and do not
  // compile in a function that returns one.
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_FALSE(r.position);
  return service.requests("yandex").size();
}

TEST(EndOfResults, NoPageAfterTheListEndsIsPaidFor) {
  fixture::noProxyForLoopback();
  struct Case {
    int length;
    int estimate;
    std::size_t requests;
  };
  // A 45-result list takes four full pages and a fifth with 5 groups that reaches the count. A
  // 100-result list is ended by the depth after ten full pages. With 15 results and an estimate of
  // 40, the second page stops at 15 < 40, so a third request is needed to meet the empty page.
  const Case cases[] = {
      {5, 5, 1},
      {15, 15, 2},
      {45, 45, 5},
      {100, 100, 10},
      // An estimate above the list: the short page does not end it, the empty page after it does.
      {15, 40, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " results, estimate " + std::to_string(c.estimate));
    EXPECT_EQ(requestsForList(c.length, c.estimate), c.requests);
  }
}

// What the router does with the service after a failure: nothing, a block, a pause of the
// failed engine for the delay, or a wait of the delay on every engine of the account.
enum class Pause { kNone, kBlocked, kFor, kAccount };

// `delay` is what the error itself carries, while `pause` is what the router makes of it. The two
// are separate: code 115 without a named time has a delay of 2s and yet pauses nothing.
struct CodeCase {
  const char* code;
  const char* text;
  const char* errorClass;
  Duration delay;
  bool retryable;
  Pause pause;
};

// Code 115 stands here three times because its delay comes from the wording: 30 seconds gives 30s
// and a retry, 90 seconds gives 90s and no retry, and a text without a time falls back to 2s. The
// texts are therefore input to the parser and not just labels; rewording one can change the
// expected delay.
const CodeCase kDocumentedCodes[] = {
    {"33", "Ваш IP-адрес не входит в список разрешённых для этого аккаунта", "auth", 0s, false,
     Pause::kBlocked},
    {"43", "Неверная версия ключа", "auth", 0s, false, Pause::kBlocked},
    {"115",
     "Ваше ПО слишком часто отправляет большее количество параллельных запросов, чем вам "
     "доступно. Доступ откроется через 30 секунд",
     "rate_limit", 30s, true, Pause::kAccount},
    {"115",
     "Ваше ПО слишком часто отправляет большее количество параллельных запросов, чем вам "
     "доступно. Доступ откроется через 90 секунд",
     "rate_limit", 90s, false, Pause::kAccount},
    {"115",
     "Ваше ПО слишком часто отправляет большее количество параллельных запросов, чем вам "
     "доступно",
     "rate_limit", 2s, true, Pause::kNone},
    {"120", "Недопустимые символы или операторы в запросе", "request", 0s, false, Pause::kNone},
    {"121", "Bad request id, повторите запрос с другим идентификатором", "request", 0s, false,
     Pause::kNone},
    {"201",
     "Ваше ПО не забирает ответы по запросам! Прием запросов приостановлен на 20 минут, денег "
     "за них не списано",
     "temporary", 20min, false, Pause::kAccount},
    {"34", "Пользователь не зарегистрирован в сервисе или его аккаунт отключён", "auth", 0s, false,
     Pause::kBlocked},
    {"44", "Адрес, на который отправлен запрос, не совпадает с указанным при регистрации", "auth",
     0s, false, Pause::kBlocked},
    {"48", "Используемый тип поиска не совпадает с указанным при регистрации", "auth", 0s, false,
     Pause::kBlocked},
    {"1", "Синтаксическая ошибка: ошибка в языке запросов", "request", 0s, false, Pause::kNone},
    {"18", "Невозможно проверить запрос: ошибка в параметрах", "request", 0s, false, Pause::kNone},
    {"10002", "Слишком много слов в запросе", "request", 0s, false, Pause::kNone},
    {"100", "Запрос, вероятно, отправлен автоматически: пройдите проверку на робота", "temporary",
     0s, true, Pause::kNone},
};

class DocumentedCodes : public fixture::ServiceTest {
protected:
  // The error's class, delay and retry as the router reads them, and what its failure does to a
  // fresh router's service.
  void expectHandled(const CodeCase& c, const std::optional<Error>& err, const ErrorClass& cls,
                     const EngineName& engine) {
    // A fatal assertion leaves only this helper, not the calling test, so the loop there goes on
    // with the next code.
    ASSERT_TRUE(err);
    EXPECT_EQ(cls, c.errorClass) << err->text();
    const ServiceError* se = findServiceError(*err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->delay, c.delay);
    EXPECT_EQ(retryableError(err, cls), c.retryable);

    // Clock and router are made anew on each call, so a block or pause from one code cannot show
    // up in the next. The clock comes first because the router's options hold a pointer to it and
    // it must outlive the router.
    testkit::FakeClock routerClock;
    RouterOptions o;
    o.clock = &routerClock;
    auto router = newRouterWithClient({fixture::config("xmlriver", service)}, nullptr, o);
    ManagedProvider& p = *router->providers().front();
    router->failure(p, engine, cls);
    // failure() is given only the error's class, so a time named by the service can reach the
    // router only through the error passed here. Both calls are needed before the state is
    // checked.
    router->pauseForPending(p, engine, *err);
    switch (c.pause) {
    case Pause::kNone:
      EXPECT_TRUE(router->available(p, engine));
      EXPECT_NE(router->healthSnapshot()["xmlriver"].status, "paused");
      break;
    case Pause::kBlocked:
      EXPECT_EQ(router->healthSnapshot()["xmlriver"].status, "paused");
      // A block is not a timed pause: a whole day later the engine is still unavailable.
      routerClock.advance(24h);
      EXPECT_FALSE(router->available(p, engine));
      break;
    case Pause::kFor:
      EXPECT_FALSE(router->available(p, engine));
      EXPECT_EQ(router->healthSnapshot()["xmlriver"].status, "paused");
      // The clock moves by exactly the delay, so the engine must be free at the end of the pause
      // itself and not a moment after it.
      routerClock.advance(c.delay);
      EXPECT_TRUE(router->available(p, engine));
      break;
    case Pause::kAccount:
      // The account is locked out: no engine of the service sends a request before the named
      // time, and a wait within the router's horizon is waited out, not failed.
      for (const char* e : {"yandex", "google", "frequency"}) {
        SCOPED_TRACE(e);
        // Being available does not mean that a request may go out now. With a 30s delay the
        // service stays available but hands out no slot; with 90s or 20 minutes it is unavailable
        // as well. The limit between the two is 45s.
        EXPECT_EQ(router->available(p, e), c.delay <= 45s);
        Router::SlotTry slot = router->trySearchSlot(p, e);
        EXPECT_FALSE(slot.taken);
        if (c.delay <= 45s) {
          // The clock has not moved since the pause was set, so the wait still equals the full
          // delay.
          EXPECT_EQ(slot.wait, c.delay);
        }
      }
      // The status reads "paused" for the short wait too, although available() is true during it.
      EXPECT_EQ(router->healthSnapshot()["xmlriver"].status, "paused");
      routerClock.advance(c.delay);
      for (const char* e : {"yandex", "google", "frequency"}) {
        SCOPED_TRACE(e);
        EXPECT_TRUE(router->available(p, e));
        Router::SlotTry slot = router->trySearchSlot(p, e);
        EXPECT_TRUE(slot.taken);
        // A slot that was taken is given back before the next engine's turn, so each check starts
        // with no slot held.
        if (slot.taken) router->release(p, e);
      }
      break;
    }
  }

  // GoogleTest builds a new fixture object for each test, so queued answers and recorded requests
  // do not pass from one test to another. Within one test the table rows share them.
  FakeSearchService service;
};

TEST_F(DocumentedCodes, InTheXMLErrorLayout) {
  for (const CodeCase& c : kDocumentedCodes) {
    SCOPED_TRACE(std::string(c.code) + " " + c.text);
    // The error page is built and parsed directly, with no request sent; the service member is
    // used in this test only to make the router's configuration.
    SearchResult r = parseSearchResponse(FakeSearchService::errorPage(c.code, c.text), 0, yandex());
    EXPECT_FALSE(r.position);
    expectHandled(c, r.error, r.errorClass, "yandex");
  }
}

TEST_F(DocumentedCodes, InWordstatsJSONErrorLayout) {
  auto wordstat = client("xmlriver", service);
  for (const CodeCase& c : kDocumentedCodes) {
    SCOPED_TRACE(std::string(c.code) + " " + c.text);
    // The code is written as a bare JSON number and the text is pasted in without escaping. A text
    // with a quote or a backslash in the table would break this answer.
    service.push("frequency", FakeResponse::json(std::string(R"({"code":)") + c.code +
                                                 R"(,"error":")" + c.text + "\"}"));
    FrequencyRequest request;
    request.query = "купить слона";
    // The same client serves the whole table, so an error answer to one row must not keep it from
    // sending the next row's request.
    FrequencyResult r = wordstat->frequencyRequest(Context::background(), request);
    EXPECT_FALSE(r.frequency);
    expectHandled(c, r.error, r.errorClass, "frequency");
  }
}

// Answers in the other shapes the services send: XML without the <yandexsearch> wrapper, an
// empty first grouping whose count is an estimate, Wordstat's error element turned into JSON
// ("@code", "#text"), a bare code, and an account status without a text. Each is read through
// the client from a service on loopback, with the class and code (or value) it must give.
class AnswerShapes : public fixture::ServiceTest {
protected:
  FakeSearchService service;
};

TEST_F(AnswerShapes, ReadWithTheirClassAndCode) {
  // The route selects the queue the body is put in, the client call that reads it and what `value`
  // means: a position for a search, a frequency for Wordstat, and nothing for an account.
  enum class Via { kSearch, kWordstat, kAccount };
  struct Case {
    const char* name;
    Via via;
    std::string body;
    // For an account answer this text is expected twice, as the error's text and as the account's
    // message.
    const char* text;  // null: no error
    const char* cls;
    Duration delay;
    // Empty and 0 are different results. Code 15 means no position in a search, but a frequency of
    // exactly 0 in Wordstat.
    std::optional<std::int64_t> value;  // a position or a frequency
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  // The example.com group follows site1.ru and site2.ru, hence position 3. The empty page with a
  // count of 1234 is a first page, so it ends the list without an error in spite of the estimate.
  // Where an answer has a code but no text, a fixed Russian phrase stands in for the reason.
  const Case cases[] = {
      {"a bare error element", Via::kSearch,
       decl + "<error code=\"110\">Превышен лимит запросов</error>",
       "API 110: Превышен лимит запросов", "rate_limit", 2s, std::nullopt},
      {"a bare error element with no results", Via::kSearch,
       "<error code=\"15\">Sorry, no results</error>", nullptr, "", 0s, std::nullopt},
      {"a bare response with an error", Via::kSearch,
       decl + "<response><error code=\"31\">Неверный ключ</error></response>",
       "API 31: Неверный ключ", "auth", 0s, std::nullopt},
      {"a bare response with results", Via::kSearch,
       "<response><results><grouping>" + groupsOf(1, 2) +
           "<group><doc><url>https://example.com/a</url></doc></group>" +
           "</grouping></results></response>",
       nullptr, "", 0s, 3},
      {"an empty first grouping with a count", Via::kSearch, page(1234, 1234), nullptr, "", 0s,
       std::nullopt},
      {"the error element as JSON: balance", Via::kWordstat,
       R"({"error":{"@code":"200","#text":"Нет средств на счёте"}})",
       "API 200: Нет средств на счёте", "balance", 0s, std::nullopt},
      {"the error element as JSON: key", Via::kWordstat,
       R"({"error":{"@code":"31","#text":"Неверный ключ"}})", "API 31: Неверный ключ", "auth", 0s,
       std::nullopt},
      {"the error element as JSON: limit", Via::kWordstat,
       R"({"error":{"@code":"110","#text":"Превышен лимит запросов"}})",
       "API 110: Превышен лимит запросов", "rate_limit", 2s, std::nullopt},
      {"the error element as JSON: no data", Via::kWordstat,
       R"({"error":{"@code":"15","#text":"Нет данных"}})", nullptr, "", 0s, 0},
      {"no data in the code layout", Via::kWordstat, R"({"code":15,"error":"Нет данных"})", nullptr,
       "", 0s, 0},
      {"a bare code of a bad request", Via::kWordstat, R"({"code":"400"})",
       "API 400: сервис не сообщил причину ошибки", "request", 0s, std::nullopt},
      {"an account status without a text", Via::kAccount, R"({"status":"31"})",
       "API 31: сервис не сообщил причину ошибки", "auth", 0s, std::nullopt},
  };
  for (const Case& c : cases) {
    // Wordstat answers are read alike in the daily form (operators) and the monthly one.
    for (const char* query : {"купить слона", "!купить слона"}) {
      // The query is used only by the Wordstat route, so a second pass would repeat the same
      // search or account call. Comparing the first byte is enough, since '!' is a single byte and
      // the other query starts with a Cyrillic letter.
      if (c.via != Via::kWordstat && query[0] == '!') continue;
      SCOPED_TRACE(std::string(c.name) + " / " + query);
      // The service is shared by the rows and its count keeps growing, so each row is measured by
      // the difference.
      const std::size_t before = service.requestCount();
      std::optional<Error> err;
      ErrorClass cls;
      std::optional<std::int64_t> value;
      if (c.via == Via::kSearch) {
        service.push("yandex", FakeResponse::xml(c.body));
        // Depth 100 leaves room for ten pages, so the single request expected below shows that the
        // first answer settled the search.
        SearchResult r = client("xmlriver", service)
                             ->searchWithProgress(Context::background(), nullptr, yandex(100));
        err = r.error;
        cls = r.errorClass;
        // Copied only when a position exists, so that `value` stays empty for "not found".
        if (r.position) value = *r.position;
      } else if (c.via == Via::kWordstat) {
        service.push("frequency", FakeResponse::json(c.body));
        FrequencyRequest request;
        request.query = query;
        FrequencyResult r =
            client("xmlriver", service)->frequencyRequest(Context::background(), request);
        err = r.error;
        cls = r.errorClass;
        value = r.frequency;
      } else {
        service.push("account", FakeResponse::json(c.body));
        AccountInfo r = accountInfo(*client("xmlproxy", service), Context::background());
        err = r.error;
        cls = r.errorClass;
        EXPECT_EQ(r.message, c.text == nullptr ? "" : c.text);
      }
      // Each shape is the whole answer: the search pays for its one page.
      EXPECT_EQ(service.requestCount() - before, 1u);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(cls, c.cls);
      if (c.text == nullptr) {
        EXPECT_FALSE(err) << err->text();
        // Rows without an error stop here; their `delay` column is not checked.
        continue;
      }
      if (!err) {
        // Reports and moves on to the next row, where an ASSERT would end the test and leave the
        // remaining shapes unchecked.
        ADD_FAILURE() << "no error";
        continue;
      }
      EXPECT_EQ(err->text(), c.text);
      const ServiceError* se = findServiceError(*err);
      // The null check comes first and short-circuits, so a missing service error fails the
      // expectation without dereferencing the pointer.
      EXPECT_TRUE(se != nullptr && se->delay == c.delay);
    }
  }
}

// The expected texts are patterns because the offset depends on where the parser gave up; `\d+`
// accepts any number there. The rest has to match in full, since regex_match() compares the whole
// text.
TEST(ForeignAnswers, ReadInRussianWithTheirOffset) {
  struct Case {
    const char* name;
    std::string text;
    const char* pattern;
  };
  const std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>502</title>"
                           "</head><body><h1>Bad Gateway</body></html>";
  // HTML and plain text share one message, "not XML", while an answer that starts as a proper
  // <yandexsearch> and breaks off is reported as cut or damaged. That difference tells a foreign
  // answer from a broken one.
  const Case cases[] = {
      {"an HTML error page", html, R"(ошибка XML: сервис вернул не XML-ответ \(смещение \d+\))"},
      {"plain text", "Service Unavailable",
       R"(ошибка XML: сервис вернул не XML-ответ \(смещение \d+\))"},
      {"a cut XML answer", "<yandexsearch><response><results>",
       R"(ошибка XML: XML-ответ оборван или повреждён \(смещение \d+\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r = parseSearchResponse(c.text, 0, yandex());
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(std::regex_match(r.error->text(), std::regex(c.pattern))) << r.error->text();
    EXPECT_EQ(r.errorClass, "parse");
  }

  // Both Wordstat parsers are held to this one pattern, so the monthly and the daily form must
  // report an unreadable answer in the same words.
  const std::regex wordstat(
      R"(ошибка JSON Wordstat: ответ Wordstat не в формате JSON \(смещение \d+\))");
  // One answer is foreign, the other is JSON cut off after its first key; Wordstat's message does
  // not tell them apart.
  for (const std::string& answer : {html, std::string(R"({"totalValue":)")}) {
    SCOPED_TRACE(answer);
    auto monthly = parseWordstatFrequency(answer);
    ASSERT_FALSE(monthly);
    EXPECT_TRUE(std::regex_match(monthly.error().text(), wordstat)) << monthly.error().text();
    // The dates span the whole of November, a valid range, so the failure has to come from the
    // answer.
    auto daily = parseWordstatDailyMonthFrequency(answer, std::chrono::year(2026) / 11 / 1,
                                                  std::chrono::year(2026) / 11 / 30);
    ASSERT_FALSE(daily);
    EXPECT_TRUE(std::regex_match(daily.error().text(), wordstat)) << daily.error().text();
  }
}

}  // namespace
}  // namespace talvex::provider
