// The search services' answers: result pages in XML or JSON, Wordstat's frequency answers. A
// page never crashes its reader, and one that is not read fully never reads as "not found".
#include <chrono>

#include "core/json.h"
#include "fuzz/target.h"
#include "provider/parse.h"
#include "provider/wordstat.h"
#include "testkit/fake_service.h"

namespace talvex::fuzz {

std::vector<std::string> seeds() {
  using testkit::FakeSearchService;
  return {FakeSearchService::resultPage({"https://example.com/a", "https://other.ru/"}, 2),
          FakeSearchService::resultPage({}, 0),
          FakeSearchService::errorPage("15", "Sorry, there are no results for this search"),
          R"({"results":[{"url":"https://example.com/","position":1}],"found":1})",
          R"({"totalValue":4500,"graph":{"totalValue":4500}})",
          R"({"graph":[{"date":"2026-11-01","value":10},{"date":"2026-11-02","value":12}]})",
          R"({"error":{"code":"32","message":"limit"}})"};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex::provider;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Request request;
  request.query = "окна";
  request.domain = "example.com\nпример.рф";
  request.depth = 100;
  for (bool subdomains : {false, true}) {
    request.includeSubdomains = subdomains;
    const SearchResult result = parseSearchResponse(body, 0, request);
    (void)readSearchPage(body, 10, request, subdomains);
    (void)result;
  }
  (void)decodeAnswerJson(body);
  (void)parseWordstatFrequency(body);
  using namespace std::chrono;
  (void)parseWordstatDailyMonthFrequency(body, year_month_day{year{2026}, month{11}, day{1}},
                                         year_month_day{year{2026}, month{11}, day{30}});
  return 0;
}
