/*
 * Checks how provider failures are turned into an error class and a delay, and how those two then
 * steer retries. Service codes and HTTP statuses go in at one end, findServiceError reads the
 * class and delay back out, even through wrap, and retryDelay and retryableError act on them.
 * Errors without a service class fall back to rules on identity and text, and redaction has to
 * keep what those decisions need. Most tests walk a table of cases. Dates are measured against a
 * fixed now, except in one test that uses the real clock.
 */
#include "provider/errors.h"

#include <gtest/gtest.h>

#include <ctime>

namespace talvex::provider {
namespace {

using namespace std::chrono_literals;

// Builds a time point from UTC fields. timegm reads them as UTC whatever the machine's time zone
// is, which mktime would not. A tm counts years from 1900 and months from 0, so 2026 and 12 are
// stored as 126 and 11.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint(std::chrono::seconds(timegm(&tm)));
}

// Money words in the text outrank the code: 110 is normally rate_limit with 2s, but with "Баланс"
// in the text it becomes balance with no delay. The match ignores case for Cyrillic as well as
// Latin, as "Нет ДЕНЕГ" shows.
TEST(ApiError, ClassesByCodeAndMoneyWords) {
  struct Case {
    std::string code, text, errorClass;
    Duration delay;
  };
  // Rows with the text "x" show the code working alone. "+5" still reads as a number and gives
  // request, while 26, 15 and 99 are numbers that stay unknown, so neighbours such as 25 and 26
  // can differ.
  const Case cases[] = {
      {"110", "Превышен лимит запросов", "rate_limit", 2s},
      {"110", "Недостаточно средств: пополните Баланс", "balance", 0s},
      {"31", "NO FUNDS LEFT", "balance", 0s},
      {"500", "Нет ДЕНЕГ", "balance", 0s},
      {"500", "Деньги закончились", "balance", 0s},
      {"7", "Balance is low", "balance", 0s},
      {"31", "неверный ключ", "auth", 0s},
      {"-34", "x", "auth", 0s},
      {"200", "x", "balance", 0s},
      {"-32", "x", "balance", 0s},
      {"429", "x", "rate_limit", 2s},
      {"202", "x", "temporary", 10s},
      {"-55", "x", "temporary", 5min},
      {"101", "x", "temporary", 0s},
      {"21", "x", "temporary", 0s},
      {"20", "x", "temporary", 0s},
      {"25", "x", "temporary", 0s},
      {"26", "x", "unknown", 0s},
      {"2", "x", "request", 0s},
      {"7", "x", "request", 0s},
      {"16", "x", "request", 0s},
      {"3", "x", "request", 0s},
      {"14", "x", "request", 0s},
      {"+5", "x", "request", 0s},
      {"-132", "x", "request", 0s},
      {"15", "x", "unknown", 0s},
      {"99", "x", "unknown", 0s},
      {"abc", "x", "unknown", 0s},
      {" 31", "x", "unknown", 0s},  // no trimming: not in the table, not a number
      {"", "x", "unknown", 0s},
  };
  for (const auto& [code, text, errorClass, delay] : cases) {
    SCOPED_TRACE(code + " " + text);
    Error err = apiError(code, text);
    EXPECT_EQ(err.text(), "API " + code + ": " + text);
    const ServiceError* se = findServiceError(err);
    // A failed ASSERT leaves the whole test, so the null pointer is never dereferenced below, but
    // the remaining rows are not run either.
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->errorClass, errorClass);
    EXPECT_EQ(se->delay, delay);
  }
}

TEST(RetryAfter, SecondsAndTheThreeHTTPDateForms) {
  // A fixed Tuesday noon makes the date rows exact: from here to midnight on 1 January is 16 days
  // and 12 hours, which is the 396h expected below.
  const TimePoint now = at(2026, 12, 15, 12, 0, 0);
  struct Case {
    std::string value;
    Duration want;
  };
  // Whatever is negative, unreadable or not ahead of now comes back as zero, so a caller cannot
  // tell "soon" from a real "0". Spaces around a number are accepted, a fraction is not.
  const Case cases[] = {
      {"120", 120s},
      {"  120 ", 120s},
      {"0", 0s},
      {"-5", 0s},
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"Tue, 15 Dec 2026 12:01:00 GMT", 60s},     // IMF-fixdate
      {"Tuesday, 15-Dec-26 12:02:00 GMT", 120s},  // RFC 850
      {"Tue Dec 15 12:00:30 2026", 30s},          // asctime
      {"Fri Jan  1 00:00:00 2027", 396h},         // asctime, one-digit day
      {"Tue, 15 Dec 2026 11:59:00 GMT", 0s},      // in the past
      {"Tue, 15 Dec 2026 12:00:00 GMT", 0s},      // now is not the future
      {"Tue, 15 Dec 2026 12:01:00 UTC", 0s},      // IMF-fixdate is GMT only
      {"Tue, 32 Dec 2026 12:01:00 GMT", 0s},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(retryAfter(value, now), want);
  }
}

TEST(RetryAfter, DateOneMinuteAheadOfTheRealClock) {
  // The header carries whole seconds and std::time drops the fraction, so the result lies a little
  // under 60s. The lower bound of 55s leaves room for a slow run.
  std::time_t t = std::time(nullptr) + 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // %a and %b follow the C locale. The date parses because a program starts in the "C" locale,
  // which gives English day and month names.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  Duration d = retryAfter(buf);
  EXPECT_GT(d, 55s);
  EXPECT_LE(d, 60s);
}

// The wait is the larger of 500ms doubled once per round and the delay the service asked for. With
// 10s asked, round 0 gives 10s over 500ms, but round 5 gives 500ms × 32 = 16s.
TEST(RetryDelay, DoublesPerRoundUnlessTheServiceAskedForLonger) {
  struct Case {
    std::optional<Error> err;
    int round;
    Duration want;
  };
  const Case cases[] = {
      {Error("сетевой запрос: EOF"), 0, 500ms},
      {Error("сетевой запрос: EOF"), 1, 1s},
      {Error("сетевой запрос: EOF"), 2, 2s},
      {std::nullopt, 0, 500ms},
      {serviceError("HTTP 429: x", "rate_limit", 10s), 0, 10s},
      {wrap("поиск", serviceError("HTTP 429: x", "rate_limit", 10s)), 0, 10s},
      {serviceError("HTTP 429: x", "rate_limit", 10s), 5, 16s},
  };
  for (const auto& [err, round, want] : cases) {
    SCOPED_TRACE(round);
    EXPECT_EQ(retryDelay(err, round), want);
  }
}

// The class is passed separately from the error and decides first; a service delay above 60s then
// vetoes even a retryable class. Exactly 60s still passes. Code -55 is temporary but carries 5min,
// so it is refused, and the delay is found through the wrap.
TEST(RetryableError, ClassesAndTheSixtySecondBoundary) {
  struct Case {
    std::optional<Error> err;
    std::string errorClass;
    bool want;
  };
  const Case cases[] = {
      {serviceError("x", "temporary", 60s), "temporary", true},
      {serviceError("x", "temporary", 60s + 1ns), "temporary", false},
      {wrap("поиск", apiError("-55", "очередь")), "temporary", false},
      {Error("x"), "temporary", true},
      {Error("x"), "rate_limit", true},
      {Error("x"), "parse", true},
      {Error("x"), "request", false},
      {Error("x"), "auth", false},
      {Error("x"), "balance", false},
      {Error("x"), "unknown", false},
      {Error("x"), "", false},
      {std::nullopt, "temporary", true},
  };
  for (const auto& [err, errorClass, want] : cases) {
    SCOPED_TRACE(errorClass + (err ? " " + err->text() : std::string()));
    EXPECT_EQ(retryableError(err, errorClass), want);
  }
}

TEST(RedactError, KeepsUnchangedErrorsAndServiceClasses) {
  const std::vector<std::string> secrets = {"SECRET", "bob"};

  Error clean = wrap("поиск", Error("сетевой запрос: EOF"));
  Error same = redactError(clean, secrets);
  EXPECT_EQ(same.text(), clean.text());
  EXPECT_EQ(same.cause(), clean.cause());  // the very same chain

  // The inner error's text also holds the secret, so the redacted error must drop its cause:
  // keeping the chain would leave SECRET readable through cause(). Class and delay are carried
  // over to the new error, because retry decisions still need them.
  Error wrapped = wrap("поиск", serviceError("HTTP 403: key=SECRET", "auth", 5s));
  Error hidden = redactError(wrapped, secrets);
  EXPECT_EQ(hidden.text(), "поиск: HTTP 403: key=[скрыто]");
  EXPECT_EQ(hidden.cause(), nullptr);
  const ServiceError* se = findServiceError(hidden);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->errorClass, "auth");
  EXPECT_EQ(se->delay, 5s);

  // The line break becomes a space along with the redaction. An error that had no service class or
  // time-out identity must not gain one.
  Error plain = redactError(Error("user bob\nfailed"), secrets);
  EXPECT_EQ(plain.text(), "user [скрыто] failed");
  EXPECT_EQ(findServiceError(plain), nullptr);
  EXPECT_FALSE(is(plain, ErrNetworkTimeout));

  // A redacted time-out is still a time-out, so the run still puts its cell aside.
  Error slow = redactError(
      wrap("сетевой запрос", Error::withIdentity("bob waited too long", ErrNetworkTimeout)),
      secrets);
  EXPECT_EQ(slow.text(), "сетевой запрос: [скрыто] waited too long");
  EXPECT_TRUE(is(slow, ErrNetworkTimeout));
}

// A class carried by the error is returned as it is, even from under a wrap. Otherwise identity
// and text decide: "ответ не пришёл" names no time-out, yet is temporary through
// ErrNetworkTimeout. No error gives an empty class.
TEST(ClassifyError, ServiceClassesThenTheTextRules) {
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  // Rule order matters where several words match: "timeout with key" is temporary, not auth, and
  // "invalid api key 202" is rate_limit. Matching is by substring, so "monkey" counts as "key" and
  // offset 1105 contains 110. Reordering the rules changes these results.
  const Case cases[] = {
      {std::nullopt, ""},
      {wrap("сетевой запрос", Error(ErrCanceled)), "temporary"},
      {wrap("сетевой запрос", Error(ErrDeadline)), "temporary"},
      {wrap("поиск", Error::withIdentity("ответ не пришёл", ErrNetworkTimeout)), "temporary"},
      {Error("HTTP 502: bad gateway"), "temporary"},
      {Error("Read TIMEOUT"), "temporary"},
      {Error("задача в очереди"), "temporary"},
      {Error("ошибка 429"), "rate_limit"},
      {Error("сервис перегружен"), "rate_limit"},
      {Error("неверный API-ключ"), "auth"},
      {Error("HTTP 401"), "auth"},
      {Error("low Balance"), "balance"},
      {Error("ошибка XML: EOF"), "parse"},
      {Error("ничего не подошло"), "unknown"},
      {wrap("поиск", serviceError("x", "request")), "request"},
      // The substring rules are kept as they are, quirks included.
      {Error("ошибка JSON: offset 1105"), "rate_limit"},
      {Error("invalid api key 202"), "rate_limit"},
      {Error("monkey business"), "auth"},
      {Error("timeout with key"), "temporary"},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err ? err->text() : "none");
    EXPECT_EQ(classifyError(err), want);
  }
}

// Redirects and 2xx answers other than 202 give no error. A 202 means the answer is not ready and
// waits at least 10s: a header of "5" is raised to 10s, "30" is kept. 503 is rate_limit, unlike
// 500 and 502.
TEST(HttpStatusError, ClassesAndDelaysByStatus) {
  const TimePoint now = at(2026, 12, 15, 12, 0, 0);
  struct Case {
    int status;
    std::string retryAfterValue;
    std::optional<std::string> errorClass;  // none: success
    Duration delay;
  };
  const Case cases[] = {
      {200, "", std::nullopt, 0s},  {204, "", std::nullopt, 0s},
      {302, "", std::nullopt, 0s},  {202, "", "temporary", 10s},
      {202, "5", "temporary", 10s}, {202, "30", "temporary", 30s},
      {429, "7", "rate_limit", 7s}, {503, "", "rate_limit", 0s},
      {401, "", "auth", 0s},        {403, "3", "auth", 3s},
      {404, "", "request", 0s},     {499, "", "request", 0s},
      {500, "", "temporary", 0s},   {502, "Tue, 15 Dec 2026 12:01:00 GMT", "temporary", 60s},
  };
  for (const auto& [status, retry, errorClass, delay] : cases) {
    SCOPED_TRACE(status);
    auto err = httpStatusError(status, retry, "body", {"KEY", "user"}, now);
    // Both sides must agree on whether there is an error before either optional is dereferenced;
    // success rows then skip the remaining checks.
    ASSERT_EQ(err.has_value(), errorClass.has_value());
    if (!err) continue;
    EXPECT_EQ(err->text(), "HTTP " + std::to_string(status) + ": body");
    const ServiceError* se = findServiceError(*err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->errorClass, *errorClass);
    EXPECT_EQ(se->delay, delay);
  }
  // The break and the space after it collapse into one space. Secrets match by case: "key" stays
  // while "KEY" is hidden.
  auto err = httpStatusError(401, "", "bad key\n KEY for user", {"KEY", "user"}, now);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "HTTP 401: bad key [скрыто] for [скрыто]");
}

}  // namespace
}  // namespace talvex::provider
