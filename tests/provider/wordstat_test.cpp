/*
 * Checks how Wordstat frequency requests are built, dated, validated, sent and parsed. The first
 * tests call the query, period, parsing and validation functions directly with tables of inputs
 * and expected texts. The later ones run a client against a fake loopback service and look at the
 * result, its error class and the request the service saw. Both groups rely on November 2026: the
 * helpers build daily answers for it, and the client fixture sets the clock in December so that
 * November is the previous month. A query with operators takes the daily form, whose entries are
 * summed, while a plain one takes the monthly form, which reads one total.
 */
#include "provider/wordstat.h"

#include <string>

#include <gtest/gtest.h>

#include "provider/client.h"
#include "provider/service_fixture.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using namespace std::chrono;
using testkit::FakeResponse;
using testkit::FakeSearchService;

// Midnight of `day` in UTC+3 as Unix milliseconds.
std::int64_t msOf(year_month_day day) {
  // sys_days gives 00:00 UTC, and midnight in UTC+3 comes three hours earlier. So 2026-11-01
  // becomes 2026-10-31T21:00:00Z, a moment that still belongs to October in UTC.
  return duration_cast<milliseconds>((sys_days(day) - hours(3)).time_since_epoch()).count();
}

// A daily answer with one entry per listed day, each worth `value`.
std::string dailyAnswer(const std::vector<std::int64_t>& stamps, int value = 1) {
  // The comma goes in front of each row but the first, so an empty list still gives a valid empty
  // array. Stamps are written as given, without sorting or checks, which lets a test pass in
  // broken days.
  std::string rows;
  for (auto ms : stamps) {
    if (!rows.empty()) rows += ',';
    rows += R"({"startTimestamp":)" + std::to_string(ms) + R"(,"absoluteValue":)" +
            std::to_string(value) + "}";
  }
  return R"({"graph":{"isQueryInvalid":false,"tableData":[)" + rows + "]}}";
}

// Midnights of 1 November up to `days`, in order. A smaller count leaves out the end of the month,
// so november(29) lacks only the 30th. Keep it within 30: day 31 would roll over to 1 December.
std::vector<std::int64_t> november(int days = 30) {
  std::vector<std::int64_t> out;
  for (int d = 1; d <= days; ++d)
    out.push_back(msOf(2026y / 11 / d));
  return out;
}

// Both bounds are days of the month itself: the last one is 30 November, not 1 December.
constexpr year_month_day kFirst = 2026y / 11 / 1;
constexpr year_month_day kLast = 2026y / 11 / 30;

// The basic mode, also meant by an empty mode, returns the text untouched, outer spaces and
// operators included. The phrase modes collapse runs of spaces and add their own quotes, brackets
// and exclamation marks, so they refuse text that already has operators or minus-words.
TEST(WordstatQuery, BuildsTheModesText) {
  struct Case {
    const char* query;
    const char* mode;
    std::string expected;  // the text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", "basic", "укажите запрос Wordstat", false},
      {"  ", "phrase", "укажите запрос Wordstat", false},
      {"купить\tслона", "basic", "запрос Wordstat содержит управляющие символы", false},
      {"  купить \"слона\" -дёшево", "", "  купить \"слона\" -дёшево", true},
      {"купить   слона", "phrase", "\"купить слона\"", true},
      {"купить слона", "exact", "\"!купить !слона\"", true},
      {"купить слона", "phrase_order", "\"[купить слона]\"", true},
      {"купить слона", "exact_order", "\"[!купить !слона]\"", true},
      {"купить -слона", "exact", "для выбранного режима Wordstat укажите фразу без минус-слов",
       false},
      {"купить +слона", "exact",
       "для выбранного режима Wordstat укажите фразу без операторов; готовые операторы "
       "поддерживает базовый режим",
       false},
      {"купить слона", "wide", "неподдерживаемый режим Wordstat", false},
  };
  for (const auto& [query, mode, expected, ok] : cases) {
    SCOPED_TRACE(std::string(query) + " / " + mode);
    auto got = wordstatQuery(query, mode);
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error depending on `ok`, and only one of them exists.
    ASSERT_EQ(got.has_value(), ok);
    EXPECT_EQ(ok ? *got : got.error().text(), expected);
  }
}

// A minus counts only at the start of a word: "слон -дёшево" needs the daily form, the hyphen in
// "купить-слона" does not. A plus alone does not need it either.
TEST(WordstatQuery, OperatorsAndMinusWordsNeedTheDailyForm) {
  const std::pair<const char*, bool> cases[] = {
      {"купить +слона", false}, {"купить слона", false}, {"купить-слона", false},
      {"!купить", true},        {"\"слон\"", true},      {"слон -дёшево", true},
      {"(слон|кит)", true},     {"[слон кит]", true},
  };
  for (const auto& [query, daily] : cases)
    EXPECT_EQ(wordstatNeedsDaily(query), daily) << query;
}

// The daily form covers one previous month and the monthly form three, both ending on the last day
// of the month before now. The month is chosen by the UTC+3 date: 20:59:59Z on 31 December is
// 23:59:59 there, so November is still the previous month, while 21:30Z is already January and
// gives December.
TEST(WordstatPeriodTest, DaysOfThePreviousMonthsInUTCPlus3) {
  struct Case {
    const char* now;
    bool daily;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"2026-12-14T12:00:00Z", true, "01.11.2026", "30.11.2026"},
      {"2026-12-14T12:00:00Z", false, "01.09.2026", "30.11.2026"},
      {"2027-01-05T09:00:00Z", true, "01.12.2026", "31.12.2026"},
      {"2027-01-05T09:00:00Z", false, "01.10.2026", "31.12.2026"},
      {"2027-02-10T09:00:00Z", false, "01.11.2026", "31.01.2027"},
      // 2027-01-01 00:30 in UTC+3, still 2026 in UTC.
      {"2026-12-31T21:30:00Z", true, "01.12.2026", "31.12.2026"},
      {"2026-12-31T20:59:59Z", true, "01.11.2026", "30.11.2026"},
  };
  for (const auto& [now, daily, first, last] : cases) {
    SCOPED_TRACE(now);
    auto p = wordstatPeriod(*parseRFC3339(now), daily);
    EXPECT_EQ(formatWordstatDate(p.first), first);
    EXPECT_EQ(formatWordstatDate(p.last), last);
  }
}

TEST(WordstatParse, DailyAnswersMustCoverTheWholeMonthOnce) {
  // Each broken list keeps 30 entries, so a count alone would not reveal the fault. Here day 4
  // appears twice and day 5 is gone.
  auto repeated = november();
  repeated[4] = repeated[3];
  auto utcMidnight = november();
  utcMidnight[0] += 3 * 3600 * 1000;  // 00:00 UTC instead of 00:00 UTC+3
  auto outside = november();
  outside[0] = msOf(2026y / 10 / 31);
  struct Case {
    std::string answer;
    std::optional<std::int64_t> value;
    const char* error;
  };
  // An empty table counts as zero only when the answer says noData and its period matches the
  // requested month exactly. The second answer ends one day early, on the 29th, and must be
  // refused.
  const std::string emptyPeriod =
      R"({"graph":{"isQueryInvalid":false,"tableData":[],"noData":true,"info":{"period":{"startDate":)" +
      std::to_string(msOf(kFirst)) + R"(,"endDate":)" + std::to_string(msOf(kLast)) + "}}}}";
  const std::string offPeriod =
      R"({"graph":{"isQueryInvalid":false,"tableData":[],"noData":true,"info":{"period":{"startDate":)" +
      std::to_string(msOf(kFirst)) + R"(,"endDate":)" + std::to_string(msOf(2026y / 11 / 29)) +
      "}}}}";
  // The full month sums to 30 × 3 = 90. The rows without isQueryInvalid show that an absent flag
  // is not taken as a valid query.
  const Case cases[] = {
      {dailyAnswer(november(), 3), 90, nullptr},
      {dailyAnswer(november(29)), std::nullopt,
       "Wordstat вернул неполный месяц: частотность не подтверждена"},
      {dailyAnswer(repeated), std::nullopt, "Wordstat вернул повторяющиеся дни динамики"},
      {dailyAnswer(utcMidnight), std::nullopt,
       "Wordstat вернул другой период вместо прошлого месяца"},
      {dailyAnswer(outside), std::nullopt, "Wordstat вернул другой период вместо прошлого месяца"},
      {dailyAnswer(november(), -1), std::nullopt, "неверная дневная частотность Wordstat"},
      {emptyPeriod, 0, nullptr},
      {offPeriod, std::nullopt, "Wordstat не подтвердил период пустой дневной динамики"},
      {R"({"graph":{"isQueryInvalid":false,"tableData":[]}})", std::nullopt,
       "Wordstat вернул неполную дневную динамику"},
      {R"({"graph":{"tableData":[]}})", std::nullopt,
       "Wordstat не подтвердил запрос с операторами"},
      {R"({"graph":{"isQueryInvalid":false}})", std::nullopt,
       "Wordstat не вернул дневные значения"},
      {R"({"graph":[]})", std::nullopt,
       "Wordstat не вернул дневную динамику для проверки операторов"},
      {R"({"graph":{"isQueryInvalid":false,"tableData":[{"startTimestamp":1.5}]}})", std::nullopt,
       "Wordstat не подтвердил дату дневной частотности"},
  };
  for (const auto& [answer, value, error] : cases) {
    SCOPED_TRACE(answer.substr(0, 120));
    auto got = parseWordstatDailyMonthFrequency(answer, kFirst, kLast);
    // This tests whether a value is present, not whether it is nonzero, so the empty period with
    // its expected 0 takes the success branch.
    if (value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), error);
    }
  }
  // A query the service itself marks invalid is a request error, and sending it again would not
  // help, so it must not be retryable.
  auto unconfirmed =
      parseWordstatDailyMonthFrequency(R"({"graph":{"isQueryInvalid":true}})", kFirst, kLast);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(classifyError(unconfirmed.error()), "request");
  EXPECT_FALSE(retryableError(unconfirmed.error(), classifyError(unconfirmed.error())));
}

// The total may be a number or a string with spaces between digits, at the top level or inside
// graph. A top-level totalValue wins by being present: a null there is an error even though graph
// holds 7. Fractions are refused, not rounded.
TEST(WordstatParse, MonthlyAnswerReadsTotalValue) {
  struct Case {
    const char* answer;
    std::optional<std::int64_t> value;
    const char* errorPrefix;
  };
  const Case cases[] = {
      {R"({"totalValue":1200})", 1200, nullptr},
      {R"({"totalValue":"12 345"})", 12345, nullptr},
      {R"({"graph":{"totalValue":7}})", 7, nullptr},
      {R"({"totalValue":null,"graph":{"totalValue":7}})", std::nullopt,
       "неверная частотность Wordstat: "},
      {R"({"totalValue":12.5})", std::nullopt, "неверная частотность Wordstat: "},
      {R"({"graph":{}})", std::nullopt, "Wordstat не вернул totalValue"},
      {R"([1,2])", std::nullopt, "Wordstat вернул неожиданный ответ"},
      {R"({"totalValue":)", std::nullopt, "ошибка JSON Wordstat: "},
      {R"({"error":"нет доступа"})", std::nullopt, "нет доступа"},
  };
  for (const auto& [answer, value, prefix] : cases) {
    SCOPED_TRACE(answer);
    auto got = parseWordstatFrequency(answer);
    if (value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got);
      // Some expected texts end where a variable detail follows, so only the beginning is
      // compared.
      EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
    }
  }
}

// The settings' braces hold the mode, regions and devices in that order. An empty query passes
// here, although wordstatQuery refuses one, so settings can be checked before a phrase exists. A
// given query is checked against the mode, as the last row shows.
TEST(WordstatValidate, RefusesBadSettingsAndUnknownRegions) {
  struct Case {
    model::WordstatSettings settings;
    std::int64_t region;
    const char* query;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{"", {}, {}}, 0, "", nullptr},
      {{"wide", {}, {}}, 0, "", "выберите режим частотности Wordstat"},
      {{"basic", {213, 2}, {}},
       0,
       "",
       "для Wordstat выберите один регион: объединение регионов API пока не подтверждено"},
      {{"basic", {-1}, {}}, 0, "", "укажите корректный регион Wordstat"},
      {{"basic", {}, {"desktop", "tv"}}, 0, "", "выберите поддерживаемые устройства Wordstat"},
      {{"basic", {}, {}}, 999999999, "", "регион Wordstat не подтверждён справочником"},
      {{"basic", {213}, {}}, 999999999, "", nullptr},  // the settings' region wins
      {{"exact", {}, {}},
       0,
       "слон -кит",
       "для выбранного режима Wordstat укажите фразу без минус-слов"},
  };
  for (const auto& [settings, region, query, error] : cases) {
    FrequencyRequest r;
    r.query = query;
    r.yandexRegion = region;
    r.settings = settings;
    auto st = validateFrequencyRequest(r);
    SCOPED_TRACE(settings.mode + " " + std::to_string(region));
    if (error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), error);
    }
  }
}

class WordstatClientTest : public fixture::ServiceTest {
protected:
  // Advancing by the difference lands on the wanted time wherever the fake clock starts. It is
  // noon on 14 December in UTC+3, so the previous month is the one november() builds; another
  // month here would make the daily answers fail as a wrong period.
  WordstatClientTest() { clock.advance(*parseRFC3339("2026-12-14T09:00:00Z") - clock.now()); }
  FakeSearchService service;
};

// The settings override the request: region 213 replaces 2. The repeated "phone" is dropped with
// the order kept, the double space is collapsed and the phrase mode adds quotes. Thirty days of 2
// give 60.
TEST_F(WordstatClientTest, DailyFormSendsThePreviousMonthAndSumsIt) {
  service.push("frequency", FakeResponse::json(dailyAnswer(november(), 2)));
  FrequencyRequest r;
  r.query = "купить  слона";
  r.yandexRegion = 2;
  r.settings = {"phrase", {213}, {"phone", "desktop", "phone"}};
  FrequencyResult got = client("xmlriver", service)->frequencyRequest(Context::background(), r);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.frequency, 60);
  EXPECT_EQ(got.provider, "xmlriver");
  auto seen = service.requests();
  // One request is expected, and the assertion also guards the seen[0] reads below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/wordstat/new/json");
  // The whole raw string is compared, so parameter order and escaping count too: a space is sent
  // as a plus, a comma as %2C and a quote as %22.
  EXPECT_EQ(seen[0].rawQuery,
            "device=phone%2Cdesktop&end=30.11.2026&key=k%2By%2F1+ok&pagetype=history&period=day"
            "&query=%22%D0%BA%D1%83%D0%BF%D0%B8%D1%82%D1%8C+%D1%81%D0%BB%D0%BE%D0%BD%D0%B0%22"
            "&regions=213&start=01.11.2026&user=user-7");
}

// A plus does not force the daily form, so the phrase goes out unchanged with the three-month
// range, September to November.
TEST_F(WordstatClientTest, MonthlyFormForAPlainBasicPhrase) {
  service.push("frequency", FakeResponse::json(R"({"graph":{"totalValue":"1 024"}})"));
  FrequencyRequest r;
  r.query = "купить +слона";
  FrequencyResult got = client("xmlriver", service)->frequencyRequest(Context::background(), r);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.frequency, 1024);
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("period"), "month");
  EXPECT_EQ(seen[0].param("start"), "01.09.2026");
  EXPECT_EQ(seen[0].param("end"), "30.11.2026");
  EXPECT_EQ(seen[0].param("query"), "купить +слона");
  // Without a chosen region the parameter is still sent, with an empty value.
  EXPECT_TRUE(seen[0].has("regions"));
  EXPECT_EQ(seen[0].param("regions"), "");
  EXPECT_EQ(seen[0].param("device"), "");
}

TEST_F(WordstatClientTest, FailuresCarryTheirClasses) {
  struct Case {
    FakeResponse answer;
    const char* cls;
    const char* text;
  };
  FakeResponse unavailable;
  unavailable.status = 503;
  // The query below starts with an operator, so these answers go through the daily parser. An
  // unconfirmed query is the request's fault, a short month or broken JSON is a parse failure, and
  // a 503 is classed with rate limits. A null text means that only the class is checked.
  const Case cases[] = {
      {FakeResponse::json(R"({"graph":{"tableData":[]}})"), "request",
       "Wordstat не подтвердил запрос с операторами"},
      {FakeResponse::json(dailyAnswer(november(28))), "parse",
       "Wordstat вернул неполный месяц: частотность не подтверждена"},
      {FakeResponse::json("not json"), "parse", nullptr},
      {unavailable, "rate_limit", "HTTP 503:"},
  };
  auto c = client("xmlriver", service);
  for (const auto& [answer, cls, text] : cases) {
    service.push("frequency", answer);
    FrequencyRequest r;
    r.query = "!купить слона";
    FrequencyResult got = c->frequencyRequest(Context::background(), r);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.errorClass, cls);
    EXPECT_FALSE(got.frequency);
    if (text != nullptr) {
      EXPECT_EQ(got.error->text(), text);
    }
  }
}

TEST_F(WordstatClientTest, ErrorAnswersReadAsTheServiceSentThem) {
  struct Case {
    const char* answer;
    const char* cls;
    const char* text;
  };
  // The code may be a number or a string and may come as code or error_code, with the text in
  // error or message. Code 0 is not an error, so the last answer yields its total.
  const Case cases[] = {
      // A code without a text is the service's refusal, not an unreadable answer; one outside
      // the code table that is an HTTP status reads as that status (a bad request).
      {R"({"code":"400"})", "request", "API 400: сервис не сообщил причину ошибки"},
      // A code outside the table is "unknown", as in a search answer.
      {R"({"code":99,"error":"Неизвестная ошибка сервиса"})", "unknown",
       "API 99: Неизвестная ошибка сервиса"},
      {R"({"error_code":31,"message":"Неверный ключ"})", "auth", "API 31: Неверный ключ"},
      {R"({"code":0,"totalValue":12})", "", nullptr},
  };
  auto c = client("xmlriver", service);
  // The daily form (operators) and the monthly form (a plain phrase) read errors alike.
  for (const char* query : {"!купить слона", "купить слона"}) {
    for (const auto& [answer, cls, text] : cases) {
      SCOPED_TRACE(std::string(query) + " " + answer);
      if (text == nullptr && query[0] == '!') continue;  // a monthly answer
      service.push("frequency", FakeResponse::json(answer));
      FrequencyRequest r;
      r.query = query;
      FrequencyResult got = c->frequencyRequest(Context::background(), r);
      EXPECT_EQ(got.errorClass, cls);
      if (text == nullptr) {
        EXPECT_FALSE(got.error) << got.error->text();
        EXPECT_EQ(got.frequency, 12);
        // The checks below read got.error, which is empty after a success.
        continue;
      }
      ASSERT_TRUE(got.error);
      EXPECT_FALSE(got.frequency);
      EXPECT_EQ(got.error->text(), text);
      // Neither retried nor counted against the circuit.
      EXPECT_FALSE(retryableError(got.error, got.errorClass));
    }
  }
}

// Three separate reasons to refuse: a service other than xmlriver, a frequency concurrency of 0,
// and a request whose allowed providers leave this one out. They share one text and the request
// class.
TEST_F(WordstatClientTest, OnlyXMLRiverWithWordstatServesFrequency) {
  Config off;
  off.engineConcurrency = std::map<EngineName, int>{{"frequency", 0}};
  FrequencyRequest r;
  r.query = "слон";
  // Copied after the query is set, so the two requests differ only in their allowed providers.
  FrequencyRequest elsewhere = r;
  elsewhere.allowedProviders = {"xmlstock"};
  for (auto [id, base, request] :
       {std::tuple{"xmlstock", Config{}, r}, std::tuple{"xmlriver", off, r},
        std::tuple{"xmlriver", Config{}, elsewhere}}) {
    FrequencyResult got =
        client(id, service, base)->frequencyRequest(Context::background(), request);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text(), "источник не поддерживает частотность проекта");
    EXPECT_EQ(got.errorClass, "request");
  }
  // The refusal must come before anything is sent, so the service sees no request from the three
  // calls.
  EXPECT_EQ(service.requestCount(), 0u);
}

}  // namespace
}  // namespace talvex::provider
