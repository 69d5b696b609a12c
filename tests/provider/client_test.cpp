/*
 * Runs provider clients against a fake HTTP service and checks both ends of a search: the requests
 * sent and the SearchResult returned. The fake service either places the domain at a chosen
 * position in its result pages or replays queued answers. A client reads page after page until it
 * finds the domain, gets the marker for an empty result, reaches the requested depth or fails.
 * SearchPageProgress carries the next page from one attempt to the following one, so pages already
 * read are not asked for again. Refused requests are recognised by a request count of zero,
 * failures by their class, text and reachable cause.
 */
#include "provider/client.h"

#include <string>

#include <gtest/gtest.h>

#include "catalog/regions.h"
#include "provider/service_fixture.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using testkit::FakeResponse;
using testkit::FakeSearchService;

// Cyrillic letters, a space and an ampersand all need escaping; a bare ampersand would end the
// parameter early and cut the query short.
constexpr const char* kQuery = "слон & co";
constexpr const char* kQueryEscaped = "%D1%81%D0%BB%D0%BE%D0%BD+%26+co";
// The query form of the key "k+y/1 ok": the plus becomes %2B, the slash %2F and the space a plus.
constexpr const char* kKeyEscaped = "k%2By%2F1+ok";

// The default depth of 10 fits on one page, so a test that does not set a depth expects a single
// request. Google country and region keep their defaults until a test fills them in.
Request request(const std::string& engine, int depth = 10) {
  Request r;
  r.query = kQuery;
  r.domain = "example.com";
  r.engine = engine;
  r.yandexRegion = 213;
  r.depth = depth;
  return r;
}

class ClientTest : public fixture::ServiceTest {
protected:
  // Google geography of the tests: Russia with one region, Belarus, and the USA.
  ClientTest()
      : tables_{fixture::gzip("2643,2643\n1011969,2643\n2112,2112\n2840,2840\n"), "", "", ""},
        regions_(catalog::RegionTables{tables_[0], tables_[1], tables_[2], tables_[3]}) {}

  // Hides the base fixture's helper of the same name to pass this class's region catalogs along,
  // so the clients know the small geography set up above.
  std::unique_ptr<APIProvider> client(const std::string& id, const FakeSearchService& s,
                                      Config base = {}) {
    return ServiceTest::client(id, s, base, {}, &regions_);
  }

  // regions_ is built from tables_ in the constructor, and members are initialised in the order of
  // their declaration, so tables_ has to stay above it.
  std::string tables_[4];
  catalog::RegionCatalogs regions_;
  FakeSearchService service;
};

TEST_F(ClientTest, RequestShapesSendTheirExactQueries) {
  struct Case {
    const char* id;
    const char* engine;
    std::int64_t googleCountry;
    std::int64_t googleRegion;
    std::string path;
    std::string query;
  };
  const std::string user = "user=user-7";
  const std::string key = std::string("key=") + kKeyEscaped;
  const std::string q = std::string("query=") + kQueryEscaped;
  // Parameters stand in alphabetical order, which lets the whole raw query be compared as one
  // string. For Google, XMLRiver sends the country and the region in separate parameters and
  // counts pages from 1. XMLStock has a single lr: country 2112 is translated to 149, 2840 has no
  // translation and goes as it is, and a region, when given, is sent in place of the country.
  const Case cases[] = {
      {"xmlriver", "yandex", 0, 0, "/search_yandex/xml",
       "device=desktop&domain=ru&groupby=10&" + key + "&lang=ru&lr=213&page=0&" + q + "&" + user},
      {"xmlriver", "google", 2112, 0, "/search/xml",
       "country=2112&device=desktop&hl=ru&" + key + "&lr=ru&page=1&" + q + "&" + user},
      {"xmlriver", "google", 2643, 1011969, "/search/xml",
       "country=2643&device=desktop&hl=ru&" + key + "&loc=1011969&lr=ru&page=1&" + q + "&" + user},
      {"xmlstock", "yandex", 0, 0, "/yandexlive/xml/",
       "device=desktop&domain=ru&" + key + "&lang=ru&lr=213&page=0&" + q + "&" + user},
      {"xmlstock", "google", 2112, 0, "/google/xml/",
       "device=desktop&hl=ru&" + key + "&lr=149&page=0&" + q + "&" + user},
      {"xmlstock", "google", 2840, 0, "/google/xml/",
       "device=desktop&hl=ru&" + key + "&lr=2840&page=0&" + q + "&" + user},
      {"xmlstock", "google", 2643, 1011969, "/google/xml/",
       "device=desktop&hl=ru&" + key + "&lr=1011969&page=0&" + q + "&" + user},
      {"xmlproxy", "yandex", 0, 0, "/search/xml",
       "groupby=attr%3Dd.mode%3Ddeep.groups-on-page%3D10.docs-in-group%3D1&" + key +
           "&l10n=ru&lr=213&page=0&" + q + "&sortby=rlv&" + user + "&ydomain=ru"},
  };
  for (const auto& [id, engine, country, region, path, query] : cases) {
    // A new service for each case keeps the request list to that case, so one entry proves that
    // one request was sent.
    FakeSearchService s;
    s.setResults(engine, 3);
    Request r = request(engine);
    r.googleCountry = country;
    r.googleRegion = region;
    SearchResult got = client(id, s)->searchWithProgress(Context::background(), nullptr, r);
    SCOPED_TRACE(std::string(id) + " " + engine + " " + std::to_string(region));
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.position, 3);
    // The request asks for example.com and the page lies on its www host: the two count as the
    // same site.
    EXPECT_EQ(got.url, "https://www.example.com/page-3");
    EXPECT_EQ(got.provider, id);
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, path);
    EXPECT_EQ(seen[0].rawQuery, query);
    EXPECT_EQ(seen[0].header("User-Agent"), "Talvex/0.1");
    EXPECT_EQ(seen[0].header("Accept"), "application/xml, application/json;q=0.9, */*;q=0.5");
  }
}

TEST_F(ClientTest, PagingReadsPagesUpToTheDepthAndDropsPositionsBeyondIt) {
  // Depth 25 needs three pages of ten. The third one covers places 21 to 30, so the domain at 27
  // is read and must still be reported as not found.
  service.setResults("yandex", 27);
  SearchResult got =
      client("xmlriver", service)
          ->searchWithProgress(Context::background(), nullptr, request("yandex", 25));
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.position);
  EXPECT_EQ(got.url, "");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(seen[p].param("page"), std::to_string(p));
}

TEST_F(ClientTest, MatchOnALaterPageStopsThePaging) {
  service.setResults("yandex", 15);
  SearchResult got =
      client("xmlstock", service)
          ->searchWithProgress(Context::background(), nullptr, request("yandex", 100));
  // Place 15 lies on the second page, so two requests are enough although depth 100 would allow
  // ten.
  EXPECT_EQ(got.position, 15);
  EXPECT_EQ(service.requestCount(), 2u);
}

TEST_F(ClientTest, ResumedAttemptStartsAtItsPage) {
  service.setResults("google", 24);
  // The progress counts pages from 0, so 2 means places 21 to 30. The position found is still 24,
  // counted from the top of the results and not from the page where the attempt began.
  SearchPageProgress progress{2};
  Request r = request("google", 30);
  SearchResult got =
      client("xmlriver", service)->searchWithProgress(Context::background(), &progress, r);
  EXPECT_EQ(got.position, 24);
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("page"), "3");  // XMLRiver's Google pages count from 1
}

TEST_F(ClientTest, FailedPageIsReadAgainByTheNextAttempt) {
  // The queued answers below are used up first: page 0 without the domain, then a 502 for page 1.
  // After them the service falls back to this setting, pages in which the domain does not occur.
  service.setResults("yandex", std::nullopt);
  service.push("yandex", FakeResponse::xml(FakeSearchService::resultPage(
                             {"https://a.org/", "https://b.org/"}, 20)));
  service.push("yandex", FakeResponse::xml("upstream down", 502));
  auto c = client("xmlriver", service);
  SearchPageProgress progress;
  SearchResult first =
      c->searchWithProgress(Context::background(), &progress, request("yandex", 30));
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.errorClass, "temporary");
  // Page 0 was read and counted; the failed page 1 was not, so the progress still points at it.
  EXPECT_EQ(progress.nextPage, 1);

  SearchResult second =
      c->searchWithProgress(Context::background(), &progress, request("yandex", 30));
  EXPECT_FALSE(second.error);
  EXPECT_EQ(progress.nextPage, 3);
  auto seen = service.requests();
  // Two requests from the first attempt and two from the second, which repeats page 1 and goes on
  // to page 2 without reading page 0 again.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].param("page"), "1");
  EXPECT_EQ(seen[2].param("page"), "1");
  EXPECT_EQ(seen[3].param("page"), "2");

  // Every page read: the next attempt sends nothing and reports not found.
  SearchResult third =
      c->searchWithProgress(Context::background(), &progress, request("yandex", 30));
  EXPECT_FALSE(third.error);
  EXPECT_FALSE(third.position);
  EXPECT_EQ(service.requestCount(), 4u);
}

TEST_F(ClientTest, EmptyResultMarkerStopsThePaging) {
  service.setResults("yandex", std::nullopt, "example.com", 10);
  SearchResult got =
      client("xmlstock", service)
          ->searchWithProgress(Context::background(), nullptr, request("yandex", 100));
  // Code 15 means that there is nothing more to find. It must end the search as not found, not as
  // an error, even though depth 100 leaves eight pages unread.
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.position);
  EXPECT_EQ(service.requestCount(), 2u);  // page 0, then page 1 with code 15
}

TEST_F(ClientTest, XMLProxyPositionBeyondTheDepthIsNotKept) {
  // The service answers with more groups than asked for.
  std::vector<std::string> urls;
  for (int i = 1; i <= 12; ++i)
    urls.push_back("https://site-" + std::to_string(i) + ".org/");
  // Index 11 is place 12. The match is therefore on the page that was read, and it is the depth of
  // 10 that has to discard it, position and URL alike.
  urls[11] = "https://example.com/";
  service.push("yandex", FakeResponse::xml(FakeSearchService::resultPage(urls, 12)));
  SearchResult got =
      client("xmlproxy", service)
          ->searchWithProgress(Context::background(), nullptr, request("yandex", 10));
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.position);
  EXPECT_EQ(got.url, "");
}

// The service is shared by all cases, so the single count at the end covers the whole table: a
// refusal has to come before anything is sent.
TEST_F(ClientTest, RefusalsSendNothing) {
  struct Case {
    const char* id;
    Request request;
    std::map<EngineName, int> engines;
    const char* text;
    const char* cls;
  };
  Request google = request("google");
  Request live = request("yandex");
  live.searchMode = "live";
  Request api = request("yandex");
  api.searchMode = "search_api";
  Request other = request("yandex");
  other.allowedProviders = {"xmlstock"};
  Request bing = request("bing");
  const char* unsupported = "источник не поддерживает выбранную поисковую систему или режим выдачи";
  const char* depth = "глубина проверки должна быть от 1 до 100";
  // The cases refuse a depth outside 1 to 100, an engine or search mode that the source does not
  // offer, a source missing from allowedProviders, an engine whose concurrency is 0, and an
  // unknown source id. Parsec answers with its own text even for an engine that is unsupported
  // elsewhere.
  const Case cases[] = {
      {"xmlriver", request("yandex", 0), {}, depth, "request"},
      {"xmlstock", request("google", 101), {}, depth, "request"},
      {"xmlproxy", request("yandex", 101), {}, depth, "request"},
      {"xmlproxy", google, {}, unsupported, "request"},
      {"xmlproxy", live, {}, unsupported, "request"},
      {"xmlriver", api, {}, unsupported, "request"},
      {"xmlriver", other, {}, unsupported, "request"},
      {"xmlriver", bing, {}, unsupported, "request"},
      {"xmlstock", request("yandex"), {{"yandex", 0}}, unsupported, "request"},
      {"parsec",
       bing,
       {},
       "Parsec: API временно не подключён — требуется действующая документация провайдера",
       "request"},
      {"acme", request("yandex"), {}, unsupported, "request"},
  };
  for (const auto& [id, r, engines, text, cls] : cases) {
    SCOPED_TRACE(std::string(id) + " " + r.engine + " " + std::to_string(r.depth));
    Config base;
    // An empty map means that the case leaves the configuration at its defaults, which is not the
    // same as listing an engine with 0.
    if (!engines.empty()) base.engineConcurrency = engines;
    SearchResult got =
        client(id, service, base)->searchWithProgress(Context::background(), nullptr, r);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text(), text);
    EXPECT_EQ(got.errorClass, cls);
    EXPECT_EQ(got.provider, id);
  }
  EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(ClientTest, UnconfirmedGoogleGeographyIsRefusedBeforeSending) {
  Request r = request("google");
  r.googleCountry = 2112;
  // The table of this fixture puts 1011969 under 2643, so it does not belong to country 2112. The
  // pair is refused rather than sent with one half dropped.
  r.googleRegion = 1011969;  // a Russian region
  SearchResult got =
      client("xmlriver", service)->searchWithProgress(Context::background(), nullptr, r);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.errorClass, "request");
  EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(ClientTest, MirrorReplacesOnlyTheXMLStockAddress) {
  FakeSearchService mirrorService;
  // Both services hold the domain at place 1, so the position cannot tell which of them answered.
  // The request counts below do: two at the normal address, one at the mirror.
  mirrorService.setResults("yandex", 1);
  service.setResults("yandex", 1);
  mirror = mirrorService.baseUrl();
  Config base;
  base.useMirror = true;
  for (const char* id : {"xmlriver", "xmlproxy", "xmlstock"}) {
    SearchResult got = client(id, service, base)
                           ->searchWithProgress(Context::background(), nullptr, request("yandex"));
    EXPECT_EQ(got.position, 1) << id;
  }
  EXPECT_EQ(service.requestCount(), 2u);
  ASSERT_EQ(mirrorService.requestCount(), 1u);
  EXPECT_EQ(mirrorService.requests()[0].path, "/yandexlive/xml/");
}

TEST_F(ClientTest, HTTPStatusesGiveTheirClasses) {
  struct Case {
    FakeResponse response;
    const char* cls;
    Duration delay;
    const char* prefix;
  };
  auto status = [](int code, std::string body = "oops") {
    FakeResponse r;
    r.status = code;
    r.body = std::move(body);
    return r;
  };
  FakeResponse limited = status(429);
  limited.headers = {{"Retry-After", "7"}};
  // A 202 is not taken for a result: it is temporary and brings a delay of 10 seconds without any
  // header. For 429 the delay comes from Retry-After. A 204 has no HTTP error to report, so the
  // empty body becomes the error.
  const Case cases[] = {
      {status(202, ""), "temporary", std::chrono::seconds(10), "HTTP 202:"},
      {limited, "rate_limit", std::chrono::seconds(7), "HTTP 429: oops"},
      {status(401), "auth", {}, "HTTP 401: oops"},
      {status(403), "auth", {}, "HTTP 403: oops"},
      {status(404), "request", {}, "HTTP 404: oops"},
      {status(502), "temporary", {}, "HTTP 502: oops"},
      {status(204, ""), "temporary", {}, "пустой ответ сервиса"},
  };
  auto c = client("xmlriver", service);
  for (const auto& [response, cls, delay, prefix] : cases) {
    SCOPED_TRACE(response.status);
    service.push("yandex", response);
    SearchResult got = c->searchWithProgress(Context::background(), nullptr, request("yandex"));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.errorClass, cls);
    // The text is compared as a whole, despite the field's name, so nothing may follow it. With an
    // empty body the 202 text ends at the colon.
    EXPECT_EQ(got.error->text(), prefix);
    const ServiceError* se = findServiceError(*got.error);
    // An error that carries no ServiceError counts as having no delay.
    EXPECT_EQ(se != nullptr ? se->delay : Duration{}, delay);
  }
}

TEST_F(ClientTest, LongAnswerIsCutBeforeParsing) {
  // Complete only past 16 MiB: read whole, this page would hold the domain at 1.
  std::string body =
      "<yandexsearch><response><results><grouping><group><doc><url>https://example.com/</url>"
      "</doc></group></grouping></results></response><!-- " +
      std::string(20u << 20, 'x') + " --></yandexsearch>";
  // The 20 MiB of padding sit in an XML comment ahead of the closing root tag. The cut falls
  // inside that comment, so the parser sees an unfinished document and reports an error, although
  // the match near the top had already arrived.
  service.push("yandex", FakeResponse::xml(body));
  SearchResult got = client("xmlriver", service)
                         ->searchWithProgress(Context::background(), nullptr, request("yandex"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.errorClass, "parse");
  EXPECT_TRUE(got.error->text().starts_with("ошибка XML: ")) << got.error->text();
}

TEST_F(ClientTest, NoErrorTextCarriesTheKeyOrUser) {
  // Answers that echo the request in every form, and a connection that fails.
  const std::string echo = "user-7 k+y/1 ok k%2By%2F1+ok k+y%2F1%20ok user=user-7";
  // The three answers bring the echo in by different ways: the body of an HTTP failure, an error
  // code in the XML, and an error field in JSON.
  service.push("yandex", [&] {
    FakeResponse r;
    r.status = 401;
    r.body = echo;
    return r;
  }());
  service.push("yandex", FakeResponse::xml(FakeSearchService::errorPage("31", echo)));
  service.push("yandex", FakeResponse::json(R"({"error":"bad key k+y/1 ok for user-7"})"));
  auto c = client("xmlriver", service);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    SearchResult got = c->searchWithProgress(Context::background(), nullptr, request("yandex"));
    ASSERT_TRUE(got.error);
    texts.push_back(got.error->text());
  }
  // The user id and the three spellings of the key are masked one by one. The key with a space in
  // it becomes a single mask, and the harmless name before the equals sign stays.
  EXPECT_EQ(texts[0], "HTTP 401: [скрыто] [скрыто] [скрыто] [скрыто] user=[скрыто]");
  EXPECT_EQ(texts[1], "API 31: [скрыто] [скрыто] [скрыто] [скрыто] user=[скрыто]");

  // A refused connection: the URL with the key never shows.
  std::string deadBase;
  {
    // The address outlives the service, which is gone at the end of this block, so the client
    // below finds nobody to connect to.
    FakeSearchService gone;
    deadBase = gone.baseUrl();
  }
  ServiceEndpoints e = ServiceEndpoints::allAt(deadBase);
  Config cfg = fixture::config("xmlriver", service);
  // Built directly and not through the helper, because all endpoints must point at the dead
  // address.
  APIProvider dead(cfg, std::make_shared<HttpClient>(), e, clock);
  SearchResult got = dead.searchWithProgress(Context::background(), nullptr, request("yandex"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.errorClass, "temporary");
  EXPECT_TRUE(got.error->text().starts_with("сетевой запрос: ")) << got.error->text();
  texts.push_back(got.error->text());
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    for (const char* secret : {"user-7", "k+y/1 ok", "k%2By%2F1", "k+y%2F1%20ok", "127.0.0.1:"}) {
      // The address is looked for in the network error alone; the other strings are checked in all
      // four texts.
      if (std::string(secret) == "127.0.0.1:" && !t.starts_with("сетевой")) continue;
      EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(t.find("key="), std::string::npos);
  }
}

TEST_F(ClientTest, CancelledAttemptKeepsTheCancellationReachable) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the search starts, so the attempt meets a context that has already ended.
  cancel();
  SearchResult got =
      client("xmlriver", service)->searchWithProgress(ctx, nullptr, request("yandex"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "сетевой запрос: context canceled");
  // The class is "temporary", the same as for a passing network fault, so a caller has to look for
  // ErrCanceled in the error to recognise a cancellation.
  EXPECT_TRUE(is(*got.error, ErrCanceled));
  EXPECT_EQ(got.errorClass, "temporary");
}

TEST(GoogleCountryTable, MapsTheNineCountries) {
  const std::pair<std::int64_t, std::int64_t> rows[] = {
      {2643, 225}, {2112, 149}, {2051, 168}, {2268, 169}, {2398, 159},
      {2417, 207}, {2498, 208}, {2762, 209}, {2860, 171},
  };
  for (const auto& [google, yandex] : rows)
    EXPECT_EQ(googleCountryToYandexRegion(google), yandex);
  // A country outside the table gives an empty result, not a guess. The XMLStock request with
  // lr=2840 above is the case where the Google number is then sent unchanged.
  EXPECT_FALSE(googleCountryToYandexRegion(2840));
}

}  // namespace
}  // namespace talvex::provider
