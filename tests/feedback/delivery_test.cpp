/*
 * Checks deliver(), which posts a finished message text once to the fake service and turns the
 * answer into a receipt or into an error with a text for the user. Responses are queued with
 * push() before the delivery that is to get them; with none queued the service answers with a
 * receipt of its own. The tests cover how answers are judged, what goes over the wire, proxies,
 * lost connections, cancellation and the time limit. The last one checks the media type rule by
 * itself.
 */
#include "feedback/delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "testkit/fake_feedback.h"

namespace talvex::feedback::testing {
namespace {

using testkit::FakeFeedbackService;
using testkit::FakeResponse;

// The escapes are literal backslashes, since these are raw strings. Together with the Cyrillic
// letters they would show any decoding and encoding again on the way.
constexpr const char* kWire =
    R"({"schema":2,"product":"talvex","requestId":"aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee",)"
    R"("title":"Позиции \"в топе\"\n"})";
// A valid receipt with duplicate false, which fits only status 201; cases that change one other
// thing start from it.
const std::string kReceipt =
    R"({"id":"TVX-20261215-0123456789ab","receivedAt":"2026-12-15T20:27:06Z","duplicate":false})";

// Headers passed in replace the default and are not added to it, so a case with another header
// must name Content-Type again, and an empty list sends no media type at all.
FakeResponse answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {
                        {"Content-Type", "application/json"}}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Blanks after a JSON value are allowed, so the text stays valid and only its length changes. The
// size must not be below the text's own length, or the unsigned subtraction would wrap.
std::string padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

TEST(FeedbackDelivery, AnswerTable) {
  // The text for a 200 or 201 whose receipt fails a check. The next one is for statuses without a
  // text of their own, here 202, 302 and 500.
  const char* refused = "Квитанция не подтверждена. Сообщение сохранено";
  const char* notAccepted = "Сервис не подтвердил получение. Сообщение сохранено";
  struct Case {
    const char* name;
    FakeResponse response;
    const char* error;  // "" for a receipt
  };
  // Status and flag must agree: 201 goes with duplicate false, 200 with duplicate true. The object
  // must have exactly its three members, each once. A body of 65,536 bytes passes and one byte
  // more is refused, though the receipt in it is the same. Encoding and media type are compared
  // without regard to case, and an empty Location counts as none.
  const Case cases[] = {
      {"201 with duplicate false", FakeFeedbackService::receipt(201, false), ""},
      {"200 with duplicate true", FakeFeedbackService::receipt(200, true), ""},
      {"201 with duplicate true", FakeFeedbackService::receipt(201, true), refused},
      {"200 with duplicate false", FakeFeedbackService::receipt(200, false), refused},
      {"202", FakeFeedbackService::receipt(202, false), notAccepted},
      {"409", answer(409, R"({"code":"conflict"})"),
       "Сервис обнаружил конфликт номера сообщения. Сообщение сохранено"},
      {"429", answer(429, R"({"code":"rate_limited"})"),
       "Достигнут лимит отправки. Сообщение сохранено; повторите позже"},
      {"302 to elsewhere", answer(302, "", {{"Location", "/elsewhere"}}), notAccepted},
      {"500", answer(500, "oops", {{"Content-Type", "text/plain"}}), notAccepted},
      {"gzip",
       answer(201, testkit::FakeSearchService::gzip(kReceipt),
              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       refused},
      {"identity encoding",
       answer(201, kReceipt,
              {{"Content-Type", "application/json"}, {"Content-Encoding", " Identity "}}),
       ""},
      {"a Location header",
       answer(201, kReceipt,
              {{"Content-Type", "application/json"},
               {"Location", "/wp-json/talvex-feedback/v1/reports/1"}}),
       refused},
      {"an empty Location header",
       answer(201, kReceipt, {{"Content-Type", "application/json"}, {"Location", ""}}), ""},
      {"charset parameter",
       answer(201, kReceipt, {{"Content-Type", "Application/JSON; charset=utf-8"}}), ""},
      {"broken parameter", answer(201, kReceipt, {{"Content-Type", "application/json; charset"}}),
       refused},
      {"text media type", answer(201, kReceipt, {{"Content-Type", "text/json"}}), refused},
      {"no media type", answer(201, kReceipt, {}), refused},
      {"an extra member",
       answer(201, R"({"id":"TVX-20261215-0123456789ab","receivedAt":"2026-12-15T20:27:06Z",)"
                   R"("duplicate":false,"note":""})"),
       refused},
      {"a repeated key",
       answer(201, R"({"id":"TVX-20261215-0123456789ab","id":"TVX-20261215-0123456789ab",)"
                   R"("receivedAt":"2026-12-15T20:27:06Z","duplicate":false})"),
       refused},
      {"a missing member",
       answer(201, R"({"id":"TVX-20261215-0123456789ab","receivedAt":"2026-12-15T20:27:06Z"})"),
       refused},
      {"duplicate null",
       answer(201, R"({"id":"TVX-20261215-0123456789ab","receivedAt":"2026-12-15T20:27:06Z",)"
                   R"("duplicate":null})"),
       refused},
      {"a bad receipt id",
       answer(201, R"({"id":"TVX-1","receivedAt":"2026-12-15T20:27:06Z","duplicate":false})"),
       refused},
      {"an array", answer(201, "[" + kReceipt + "]"), refused},
      {"65,536 bytes", answer(201, padded(kReceipt, 65536)), ""},
      {"65,537 bytes", answer(201, padded(kReceipt, 65537)), refused},
      {"a megabyte", answer(201, padded(kReceipt, 1 << 20)), refused},
  };
  // One service and one client serve all cases, so a refused answer, even an oversized one, must
  // not spoil the delivery after it.
  FakeFeedbackService service;
  HttpPostClient client;
  std::size_t sent = 0;
  for (const auto& [name, response, error] : cases) {
    service.push(response);
    auto receipt = deliver(Context::background(), client, service.endpoint(), kWire);
    // Counts deliveries, to be compared with the requests received. A followed 302 would make the
    // requests one more than this.
    ++sent;
    if (std::string(error).empty()) {
      ASSERT_TRUE(receipt.has_value()) << name << ": " << receipt.error().text();
      EXPECT_EQ(receipt->id, "TVX-20261215-0123456789ab") << name;
      EXPECT_TRUE(receipt->duplicate.has_value()) << name;
    } else {
      ASSERT_FALSE(receipt.has_value()) << name;
      EXPECT_EQ(receipt.error().text(), error) << name;
    }
    // Redirects are never followed.
    EXPECT_EQ(service.requests().size(), sent) << name;
  }
}

TEST(FeedbackDelivery, PostsTheWireTextAsItIs) {
  FakeFeedbackService service;
  HttpPostClient client;
  auto receipt = deliver(Context::background(), client, service.endpoint(), kWire);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->duplicate, std::optional<bool>(false));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/wp-json/talvex-feedback/v1/reports");
  // Byte for byte the text handed in, with no new formatting or escaping.
  EXPECT_EQ(r.body, kWire);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json");
  // Asks for an uncompressed answer, which matches the refusal of a gzip answer in the table
  // above.
  EXPECT_EQ(r.header("accept-encoding"), "identity");
  EXPECT_EQ(r.header("user-agent"), "Talvex/0.4.12");
  // An Expect header would have the client wait for the service's go-ahead before sending the
  // body.
  EXPECT_EQ(r.header("expect"), "");
}

// Restores the proxy variables of the process when it goes.
class ProxyEnvironment {
public:
  // The values are copied, because a pointer from getenv may no longer hold after the variable is
  // set again. An unset variable is kept apart from an empty one.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set before is removed; setting it to an empty text would not be
      // the same.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Both spellings of each name, since HTTP clients differ in which they read. The names the test
  // changes must all be here, or they would stay changed for later tests.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FeedbackDelivery, TakesNoProxyFromTheEnvironment) {
  // Declared first and so destroyed last, after the client is gone. It also restores the variables
  // when a failed assertion leaves the test early.
  ProxyEnvironment restore;
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The proxy named here is a loopback port where none is expected to listen, so a client that
  // used it would fail. The exception lists are removed above, because an entry for the loopback
  // address would hide such use.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  FakeFeedbackService service;
  HttpPostClient client;
  auto receipt = deliver(Context::background(), client, service.endpoint(), kWire);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(FeedbackDelivery, NoAnswerAndUnbuildableRequests) {
  const char* noAnswer = "Получение не подтверждено. Сообщение сохранено; повторите отправку позже";
  FakeFeedbackService service;
  HttpPostClient client;

  FakeResponse dropped;
  dropped.closeWithoutAnswer = true;
  service.push(dropped);
  auto closed = deliver(Context::background(), client, service.endpoint(), kWire);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), noAnswer);

  // The status and the receipt are good, but the body ends 10 bytes short. A 201 alone confirms
  // nothing: the answer has to arrive whole.
  FakeResponse cut = FakeFeedbackService::receipt(201, false);
  cut.missingBytes = 10;
  service.push(cut);
  auto shortBody = deliver(Context::background(), client, service.endpoint(), kWire);
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_EQ(shortBody.error().text(), noAnswer);

  auto refusedPort = deliver(Context::background(), client,
                             "http://127.0.0.1:1/wp-json/talvex-feedback/v1/reports", kWire);
  ASSERT_FALSE(refusedPort.has_value());
  EXPECT_EQ(refusedPort.error().text(), noAnswer);

  // An empty address and a scheme other than HTTP get a different text from a lost answer. It does
  // not advise trying later, since a repeat would end the same way.
  for (const char* endpoint : {"", "ftp://127.0.0.1/wp-json/talvex-feedback/v1/reports"}) {
    auto unbuilt = deliver(Context::background(), client, endpoint, kWire);
    ASSERT_FALSE(unbuilt.has_value()) << endpoint;
    EXPECT_EQ(unbuilt.error().text(), "Не удалось отправить сообщение") << endpoint;
  }
}

TEST(FeedbackDelivery, CancellationAndTheTimeLimitEndAHangingAnswer) {
  const char* noAnswer = "Получение не подтверждено. Сообщение сохранено; повторите отправку позже";
  FakeFeedbackService service;
  FakeResponse hang;
  hang.hang = true;
  // Two hanging answers are queued, one for the cancelled delivery and one for the delivery that
  // runs into its time limit.
  service.push(hang);
  service.push(hang);

  HttpPostClient client;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The thread gets its own copy of the context. The copy is named in the capture because before
  // C++20 a lambda could not capture a structured binding directly.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return deliver(ctx, client, service.endpoint(), kWire);
  });
  // Cancelling only after the request has arrived tests a delivery in flight, not one that never
  // began.
  ASSERT_TRUE(service.waitRequests(1));
  cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().text(), noAnswer);

  HttpPostOptions shortLimit;
  // 300 ms keeps the test short. Nothing cancels this delivery, so only the limit can end it, and
  // the user gets the same text as after a cancellation.
  shortLimit.timeout = std::chrono::milliseconds(300);
  HttpPostClient impatient(shortLimit);
  auto timedOut = deliver(Context::background(), impatient, service.endpoint(), kWire);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().text(), noAnswer);
  service.releaseHangs();
}

TEST(FeedbackDelivery, MediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Case, blanks around the type and a lone trailing semicolon do not matter. A parameter without
  // a value or a name given twice spoils the whole header, and related types such as
  // application/problem+json do not count as JSON.
  for (const auto& [value, json] :
       {Case{"application/json", true}, Case{"application/json; charset=utf-8", true},
        Case{" APPLICATION/JSON ;charset=\"utf-8\"", true}, Case{"application/json;", true},
        Case{"application/json; charset", false}, Case{"application/json; a=1; a=2", false},
        Case{"application/json x", false}, Case{"application/problem+json", false},
        Case{"text/html", false}, Case{"", false}}) {
    EXPECT_EQ(isJSONMediaType(value), json) << value;
  }
}

}  // namespace
}  // namespace talvex::feedback::testing
