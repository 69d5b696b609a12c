/*
 * Checks how the account answers of the search services become an AccountInfo with status,
 * message, balance, prices, thread counts and engine flags. The helper queues one answer on a fake
 * HTTP service, asks for the account through a client pointed at it and returns what was made of
 * the answer. Failures come back inside the AccountInfo, as status "error" with a message and a
 * class, while services without an account request give "unknown" and send nothing. Two further
 * tests cover the reading of amounts and the JSON form on their own.
 */
#include "provider/account.h"

#include <nlohmann/json.hpp>

#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "provider/client.h"
#include "provider/service_fixture.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using testkit::FakeResponse;
using testkit::FakeSearchService;

class AccountTest : public fixture::ServiceTest {
protected:
  // The answer is queued before the call because accountInfo sends its request and reads the reply
  // before it returns.
  AccountInfo ask(const std::string& id, FakeResponse answer) {
    service.push("account", std::move(answer));
    return accountInfo(*client(id, service), Context::background());
  }
  FakeSearchService service;
};

TEST_F(AccountTest, XMLProxyBalance) {
  // The balance comes as text and the price as a number. The answer names no engine, yet price and
  // availability must both end up under yandex.
  AccountInfo got =
      ask("xmlproxy", FakeResponse::json(R"({"status":0,"data":"123.45","cur_cost":0.9})"));
  EXPECT_EQ(got.status, "ready");
  EXPECT_EQ(got.message, "Данные получены из API провайдера");
  EXPECT_EQ(got.balance, 123.45);
  EXPECT_EQ(got.currency, "RUB");
  EXPECT_EQ(got.costPer1000, (std::map<std::string, double>{{"yandex", 0.9}}));
  EXPECT_EQ(got.engineAvailable, (std::map<std::string, bool>{{"yandex", true}}));
  EXPECT_EQ(got.checkedAt, clock.now());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/balance.php");
  // A plus sign in the key has to travel as %2B, since a bare plus in a query stands for a space,
  // as it does before "ok".
  EXPECT_EQ(seen[0].rawQuery,
            "key=k%2By%2F1+ok&user=user-7");  // key first, as the services take it
}

TEST_F(AccountTest, XMLProxyStatusCodesAreServiceErrors) {
  AccountInfo request =
      ask("xmlproxy", FakeResponse::json(R"({"status":4,"err_msg":"нет такого метода"})"));
  EXPECT_EQ(request.status, "error");
  EXPECT_EQ(request.errorClass, "request");
  EXPECT_EQ(request.message, "API 4: нет такого метода");
  ASSERT_TRUE(request.error);
  EXPECT_FALSE(request.balance);

  // The code may come as text as well as a number. Without err_msg a fixed phrase fills the
  // message, and code 31 gives the class auth where code 4 gave request.
  AccountInfo auth = ask("xmlproxy", FakeResponse::json(R"({"status":"31"})"));
  EXPECT_EQ(auth.errorClass, "auth");
  EXPECT_EQ(auth.message, "API 31: сервис не сообщил причину ошибки");

  // A missing status is not read as 0: the answer counts as unreadable even though it has a data
  // field.
  AccountInfo noStatus = ask("xmlproxy", FakeResponse::json(R"({"data":1})"));
  EXPECT_EQ(noStatus.message, "API баланса XMLProxy не вернул статус");
  EXPECT_EQ(noStatus.errorClass, "parse");

  AccountInfo noSum = ask("xmlproxy", FakeResponse::json(R"({"status":0,"data":"много"})"));
  EXPECT_EQ(noSum.message, "API баланса XMLProxy не вернул сумму");
}

TEST_F(AccountTest, XMLRiverAccountData) {
  // The maps mix good and unusable values on purpose: an unusable entry is dropped alone and the
  // rest of the answer stays valid.
  AccountInfo got = ask("xmlriver", FakeResponse::json(R"({
    "balance": 512.5,
    "tarif": {"name": "Бизнес"},
    "cost": {"yandex": 15, "google": "18.5", "wordstat": true},
    "threads": {"yandex": 10, "google": 2.5, "wordstat": "1 0"},
    "engine": {"yandex": 1, "google": 0, "wordstat": "x"}
  })"));
  EXPECT_EQ(got.status, "ready");
  EXPECT_EQ(got.balance, 512.5);
  EXPECT_EQ(got.tariff, "Бизнес");
  // The text "18.5" is read as a price, while true is no amount and leaves wordstat out.
  EXPECT_EQ(got.costPer1000, (std::map<std::string, double>{{"google", 18.5}, {"yandex", 15}}));
  // A thread count must be whole, so 2.5 drops google, while the space inside "1 0" is ignored and
  // gives 10.
  EXPECT_EQ(got.availableThreads,
            (std::map<std::string, std::int64_t>{{"wordstat", 10}, {"yandex", 10}}));
  // 1 and 0 become true and false; "x" is neither, so wordstat is left out rather than reported as
  // unavailable.
  EXPECT_EQ(got.engineAvailable,
            (std::map<std::string, bool>{{"google", false}, {"yandex", true}}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].path, "/api/get_info/");
}

// The balance is required, so an unreadable one fails the whole answer, unlike the map entries
// above. The inner space that a thread count may have is not accepted here.
TEST_F(AccountTest, XMLRiverBalanceMustBeAnAmount) {
  AccountInfo got = ask("xmlriver", FakeResponse::json(R"({"balance":"1 000"})"));
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.message, "API XMLRiver не вернул баланс");
  EXPECT_EQ(got.errorClass, "parse");
}

TEST_F(AccountTest, FailuresHideTheKeyAndKeepTheirClass) {
  FakeResponse refused;
  refused.status = 401;
  refused.body = "bad key k+y/1 ok";
  AccountInfo http = ask("xmlriver", refused);
  EXPECT_EQ(http.status, "error");
  EXPECT_EQ(http.errorClass, "auth");
  // The body repeats the key as it was given, and the message must show the mask in its place
  // while the rest of the body stays readable.
  EXPECT_EQ(http.message, "HTTP 401: bad key [скрыто]");

  AccountInfo garbage = ask("xmlriver", FakeResponse::json("<html>"));
  EXPECT_EQ(garbage.message, "API баланса вернул неверный JSON");
  EXPECT_EQ(garbage.errorClass, "parse");

  // Here the failure is told by the error field of a JSON answer, and the user id is masked in it
  // just like the key.
  AccountInfo marked = ask("xmlriver", FakeResponse::json(R"({"error":"Неверный ключ user-7"})"));
  EXPECT_EQ(marked.message, "Неверный ключ [скрыто]");
  EXPECT_EQ(marked.errorClass, "auth");
}

TEST_F(AccountTest, XMLStockAndOtherServicesAskNothing) {
  AccountInfo stock = accountInfo(*client("xmlstock", service), Context::background());
  EXPECT_EQ(stock.status, "unknown");
  EXPECT_EQ(stock.message,
            "API статистики XMLStock требует отдельный ключ и документацию из кабинета");
  AccountInfo other = accountInfo(*client("parsec", service), Context::background());
  EXPECT_EQ(other.status, "unknown");
  EXPECT_EQ(other.message, "API баланса не подключён");
  EXPECT_EQ(service.requestCount(), 0u);
}

TEST(AccountNumber, ReadsNumbersAndDecimalTexts) {
  struct Case {
    Json value;
    std::optional<double> number;
    const char* error;
  };
  // White space around a number is allowed, inside it is not. 1e400 is beyond the range of a
  // double, and "inf" is refused although it names a floating-point value. Texts that are no
  // amount and values of another type get different messages.
  const Case cases[] = {
      {Json(12.5), 12.5, nullptr},
      {Json(" 7.25 "), 7.25, nullptr},
      {Json("1e400"), std::nullopt, "неверная сумма"},
      {Json("inf"), std::nullopt, "неверная сумма"},
      {Json("12 000"), std::nullopt, "неверная сумма"},
      {Json(true), std::nullopt, "ожидается сумма"},
      {Json::object(), std::nullopt, "ожидается сумма"},
  };
  for (const auto& [value, number, error] : cases) {
    SCOPED_TRACE(dumpJson(value));
    auto got = accountNumber(&value);
    if (number) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *number);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), error);
    }
  }
  // A null pointer gives the same error as a value of the wrong type.
  EXPECT_EQ(accountNumber(nullptr).error().text(), "ожидается сумма");
}

TEST(AccountJson, LeavesOutEmptyFields) {
  AccountInfo info;
  info.status = "unknown";
  info.message = "API баланса не подключён";
  info.checkedAt = *parseRFC3339("2026-12-14T09:00:00Z");
  Json j = toJson(info);
  EXPECT_TRUE(j["balance"].is_null());
  // These fields were not set above, so their keys must be absent altogether, not present as null
  // or as an empty object.
  for (const char* key :
       {"currency", "costPer1000", "tariff", "availableThreads", "engineAvailable", "errorClass"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["status"], "unknown");
  EXPECT_TRUE(j.contains("checkedAt"));
}

}  // namespace
}  // namespace talvex::provider
