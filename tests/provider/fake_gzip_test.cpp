// The fake services' gzip switch: a service client reads a compressed answer end to end, and
// the fake compresses only for requests whose Accept-Encoding takes gzip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "provider/client.h"
#include "provider/service_fixture.h"
#include "testkit/fake_service.h"
#include "testkit/gunzip.h"

namespace talvex::provider {
namespace {

using testkit::FakeResponse;
using testkit::FakeSearchService;

// A page request of the fake's default account, in XMLRiver's Yandex form.
constexpr const char* kTarget = "/search_yandex/xml?user=user-7&key=k%2By%2F1+ok&query=q&page=0";

// One GET over a plain socket; the answer as it came over the wire (head and body).
std::string rawGet(const std::string& baseUrl, const std::string& headerLines) {
  const int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // ASSERT macros need a function returning void, so the checks in this helper are EXPECTs and the
  // code carries on after a failure.
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Each line in headerLines must bring its own \r\n; the final \r\n here is the blank line that
  // ends the head. "Connection: close" asks the server to hang up after the answer, which is what
  // ends the recv loop below.
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}\r\n", kTarget, headerLines);
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
  // that would kill the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  // Stops at 0, when the peer has closed, and also at -1 on an error, so a failed read yields
  // whatever had arrived by then.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

Request gzipSearch() {
  Request r;
  r.query = "купить слона";
  r.domain = "example.com";
  r.engine = "yandex";
  r.yandexRegion = 213;
  r.depth = 10;
  return r;
}

TEST(FakeGzipTest, ClientReadsCompressedAnswerEndToEnd) {
  fixture::noProxyForLoopback();
  FakeSearchService service;
  service.setGzip(true);
  service.setResults("yandex", 7);
  testkit::FakeClock clock;
  APIProvider client(fixture::config("xmlriver", service), std::make_shared<HttpClient>(),
                     ServiceEndpoints::allAt(service.baseUrl()), clock);

  SearchResult r = client.searchWithProgress(Context::background(), nullptr, gzipSearch());

  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.position, 7);
  EXPECT_EQ(r.url, "https://www.example.com/page-7");
  ASSERT_EQ(service.requestCount(), 1u);
  // The position alone would also come out right from a plain answer. These two checks show that
  // the client offered gzip and that the fake really compressed.
  EXPECT_NE(service.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(service.gzipAnswers(), 1);
}

// The page is compressed by hand and labelled before it is queued, with the switch still on.
// Compressing it again would leave gzip bytes after one decoding, so the fake has to leave it
// alone and count no answer of its own.
TEST(FakeGzipTest, AnAnswerThatNamesItsEncodingIsNotCompressedTwice) {
  fixture::noProxyForLoopback();
  FakeSearchService service;
  service.setGzip(true);
  FakeResponse page =
      FakeResponse::xml(fixture::gzip(FakeSearchService::resultPage({"https://example.com/a"}, 1)));
  page.headers.emplace_back("Content-Encoding", "gzip");
  service.push("yandex", page);
  testkit::FakeClock clock;
  APIProvider client(fixture::config("xmlriver", service), std::make_shared<HttpClient>(),
                     ServiceEndpoints::allAt(service.baseUrl()), clock);

  SearchResult r = client.searchWithProgress(Context::background(), nullptr, gzipSearch());

  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.position, 1);
  EXPECT_EQ(service.gzipAnswers(), 0);
}

TEST(FakeGzipTest, CompressesOnlyForRequestsThatTakeGzip) {
  struct Case {
    const char* name;
    bool on;
    const char* headerLines;
    bool compressed;
  };
  // Looking for the word gzip is not enough: "gzip;q=0.5" accepts it, "gzip;q=0" refuses it, and
  // "*" accepts it without naming it. A request without the header gets a plain answer.
  const Case cases[] = {
      {"gzip", true, "Accept-Encoding: gzip\r\n", true},
      {"gzip among others", true, "Accept-Encoding: deflate, br, gzip;q=0.5\r\n", true},
      {"any coding", true, "Accept-Encoding: *\r\n", true},
      {"gzip refused", true, "Accept-Encoding: gzip;q=0\r\n", false},
      {"identity only", true, "Accept-Encoding: identity\r\n", false},
      {"no header", true, "", false},
      {"switch off", false, "Accept-Encoding: gzip\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSearchService service;
    service.setGzip(c.on);
    service.setResults("yandex", 2);

    const std::string answer = rawGet(service.baseUrl(), c.headerLines);

    // The first blank line ends the head; adding 4 skips the \r\n\r\n itself, so the body is
    // exactly the bytes sent, compressed or not.
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd);
    const std::string body = answer.substr(headEnd + 4);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, c.compressed) << head;
    // Content-Length must count the bytes after compression. The length of the original page would
    // make a client wait for data that never comes or cut the body short.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    // Both forms must hold the same page, so a compressed body is unpacked first and the same
    // result is looked for.
    const std::string page = c.compressed ? testkit::gunzip(body) : body;
    EXPECT_NE(page.find("<url>https://www.example.com/page-2</url>"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace talvex::provider
