/*
 * Runs a real HttpClient against a local fake server whose handler lambda scripts the answer for
 * each test. A get yields either a response or an error: statuses such as 429 and 302 come back as
 * ordinary responses, while time-outs, cancellation and broken transfers are errors. The identity
 * of an error, tested with is(), tells time-outs and cancellation from other failures. Handlers
 * run while the test waits in get, so state they share with the test needs care.
 */
#include "provider/http_client.h"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "provider/errors.h"
#include "provider/service_fixture.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

class HttpClientTest : public ::testing::Test {
protected:
  // Runs before each test body, and so before any HttpClient in it exists.
  void SetUp() override { fixture::noProxyForLoopback(); }
};

TEST_F(HttpClientTest, BodyLongerThanLimitIsCutNotRefused) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    // 20u << 20 is 20,971,520 bytes, 4 MiB over the 16,777,216 the client keeps. The rest is
    // dropped and the truncated flag is the one sign of it, as the call still succeeds.
    r.body = std::string(20u << 20, 'a');
    return r;
  });
  HttpClient client;
  auto got = client.get(Context::background(), server.baseUrl() + "/big", {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), 16777216u);
  EXPECT_TRUE(got->truncated);
}

TEST_F(HttpClientTest, GzipAnswerIsDecodedAndRetryAfterKept) {
  std::string seenEncoding;
  // Guards seenEncoding, which the handler writes and the test reads after the answer has arrived.
  std::mutex mu;
  FakeHttpServer server([&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    seenEncoding = r.header("Accept-Encoding");
    FakeResponse resp;
    resp.status = 429;
    resp.headers = {{"Content-Encoding", "gzip"}, {"Retry-After", "7"}};
    resp.body = fixture::gzip("сжатый ответ");
    return resp;
  });
  HttpClient client;
  auto got = client.get(Context::background(), server.baseUrl() + "/z", {"X-Test: 1"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->body, "сжатый ответ");
  EXPECT_EQ(got->retryAfter, "7");
  std::lock_guard lock(mu);
  EXPECT_NE(seenEncoding.find("gzip"), std::string::npos);
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequests) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse::json("{}"); });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto got = client.get(Context::background(), server.baseUrl() + "/k", {});
    ASSERT_TRUE(got);
  }
  // One connection for three requests shows that the client keeps it open between calls to get; a
  // new one each time would count 3.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, MissingResponseHeadersTimeOut) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.hang = true;
    return r;
  });
  HttpOptions options;
  // Shortens just the wait for headers, so this limit fires and not the one for the whole request.
  // Its own message, checked below, tells the two apart.
  options.responseHeaderTimeout = std::chrono::milliseconds(200);
  HttpClient client(options);
  auto got = client.get(Context::background(), server.baseUrl() + "/slow", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "истекло время ожидания заголовков ответа");
  EXPECT_TRUE(is(got.error(), ErrNetworkTimeout));
}

// A time-out is known by its identity, whatever curl's text says; other failures are not one.
TEST_F(HttpClientTest, TransportTimeOutsCarryTheirIdentity) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.hang = true;
    return r;
  });
  HttpOptions options;
  // Here the limit on the whole request is the short one. The message must differ from the header
  // time-out's, while the identity is the same.
  options.requestTimeout = std::chrono::milliseconds(200);
  HttpClient client(options);
  auto slow = client.get(Context::background(), server.baseUrl() + "/slow", {});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is(slow.error(), ErrNetworkTimeout)) << slow.error().text();
  EXPECT_NE(slow.error().text(), "истекло время ожидания заголовков ответа");

  std::string closedUrl;
  {
    // The server is destroyed at the end of this block and its URL is kept, so the next request
    // finds nobody listening and fails without being a time-out.
    FakeHttpServer gone([](const FakeRequest&) { return FakeResponse::json("{}"); });
    closedUrl = gone.baseUrl() + "/x";
  }
  auto refused = client.get(Context::background(), closedUrl, {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(is(refused.error(), ErrNetworkTimeout)) << refused.error().text();
}

TEST_F(HttpClientTest, CancellationEndsARequestInFlight) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.hang = true;
    return r;
  });
  HttpClient client;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The lambda holds client and server by reference. That works because pending is declared after
  // them: it is destroyed first, and the destructor of a future from std::async waits for the
  // task. The context is copied into c.
  auto pending = std::async(std::launch::async,
                            [&, c = ctx] { return client.get(c, server.baseUrl() + "/hang", {}); });
  // Cancelling before the server holds the request would test the case of an already ended context
  // instead, so the test first waits for it to become active: 6000 rounds of 10 ms.
  for (int i = 0; i < 6000 && server.active() == 0; ++i) {  // a one-minute ceiling
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.active(), 1);
  cancel();
  // A bounded wait reports a cancellation that had no effect; get() alone would block for as long
  // as the request hangs.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled));
  EXPECT_EQ(got.error().text(), "context canceled");
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  int calls = 0;
  FakeHttpServer server([&](const FakeRequest&) {
    ++calls;
    return FakeResponse::json("{}");
  });
  HttpClient client;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the call, so get must fail without reaching the server, and the handler's
  // counter stays at 0.
  cancel();
  auto got = client.get(ctx, server.baseUrl() + "/x", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled));
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpClientTest, CutAnswerIsANetworkFailure) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeResponse r;
    r.body = "<yandexsearch>";
    // The answer ends 100 bytes short. Unlike a body cut at the client's own limit, this is an
    // error and not a truncated response, so a partial page is never taken for a whole one.
    r.missingBytes = 100;
    return r;
  });
  HttpClient client;
  auto got = client.get(Context::background(), server.baseUrl() + "/cut?key=secret", {});
  ASSERT_FALSE(got);
  // The query string carries the key, so the error text must not repeat it from the URL.
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeResponse resp;
    if (r.path == "/from") {
      resp.status = 302;
      resp.headers = {{"Location", "/to"}};
    }
    resp.body = r.path;
    return resp;
  });
  HttpClient client;
  auto got = client.get(Context::background(), server.baseUrl() + "/from", {});
  ASSERT_TRUE(got);
  // Following the redirect would have fetched /to, which this handler answers with the default
  // status 200, so a 302 shows that the client stopped at the first answer.
  EXPECT_EQ(got->status, 302);
}

}  // namespace
}  // namespace talvex::provider
