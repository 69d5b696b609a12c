// The client of one search-result service: turns a search of one phrase in one engine into the
// service's HTTPS requests, hands every answer page to the parser and returns one SearchResult. It
// also carries the HTTP step that the Wordstat and account requests share.
//
// Thread contract: thread-safe. A client holds only its fixed settings and its HTTP client; any
// number of workers may call it at once. A page progress record belongs to one routed search and
// is used by one attempt at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "provider/http_client.h"
#include "provider/types.h"

namespace talvex::catalog {
class RegionCatalogs;
}  // namespace talvex::catalog

namespace talvex::provider {

struct FrequencyRequest;
struct FrequencyResult;

// The settings of one service as the application passes them to the router.
struct Config {
  std::string id;          // "xmlriver", "xmlstock" or "xmlproxy" (other ids are not routed)
  std::string name;        // display name
  std::string user;        // the account's user id, sent as `user`
  std::string key;         // the API key, sent as `key`
  int priority = 0;        // smaller comes first in the router's order
  int maxConcurrency = 0;  // slots of each pool and the bound of a per-engine count; <= 0 means 5
  bool useMirror = false;  // XMLStock only: send requests to the mirror address
  // A smaller slot count for one engine; an entry of 0 or less switches the engine off.
  std::optional<std::map<EngineName, int>> engineConcurrency;
};

// The base addresses (scheme and host) of the services; the request paths are appended. The
// program uses defaults(); tests point them at 127.0.0.1.
struct ServiceEndpoints {
  std::string xmlriver;
  std::string xmlstock;
  std::string xmlstockMirror;
  std::string xmlproxy;

  static ServiceEndpoints defaults();
  // Every service at the same address (a test's single fake server).
  static ServiceEndpoints allAt(const std::string& base);
};

// Where a routed search continues on one service: the 0-based index of the next page of ten
// results to fetch. Advanced after each page read completely without a match.
struct SearchPageProgress {
  int nextPage = 0;
};

// The parameters of one request, sent sorted by name (byte order), each name and value
// query-escaped, joined by "&".
using QueryParams = std::map<std::string, std::string>;
std::string encodeQuery(const QueryParams& params);

// The Yandex region id of a Google country, for XMLStock's Google requests; nothing for a
// country outside the table.
std::optional<std::int64_t> googleCountryToYandexRegion(std::int64_t googleCountryId);

inline constexpr std::string_view kUserAgent = "Talvex/0.1";
inline constexpr std::string_view kAccept = "application/xml, application/json;q=0.9, */*;q=0.5";

class APIProvider {
public:
  // `clock` (and `regions`, when given) must outlive the client. Without `regions` the
  // process-wide catalogues confirm Google geography and Wordstat regions.
  APIProvider(Config config, std::shared_ptr<HttpClient> client, ServiceEndpoints endpoints,
              Clock& clock, const catalog::RegionCatalogs* regions = nullptr);

  const std::string& id() const { return config_.id; }
  const Config& config() const { return config_; }
  Clock& clock() const { return clock_; }
  const ServiceEndpoints& endpoints() const { return endpoints_; }
  const catalog::RegionCatalogs& regions() const;

  // "live" for "xmlriver" and "xmlstock", "search_api" for "xmlproxy", "unknown" otherwise.
  std::string sourceKind() const;
  // Whether this service may serve the request: engine switched on and served, allowed by the
  // request's list, search mode fitting the source kind.
  bool supportsRequest(const Request& request) const;

  // One attempt of a search. `progress` (may be null) is read at the start and advanced after
  // each page read without a match, so a later attempt resumes there. Every error that leaves
  // has its class set and the key and user hidden.
  SearchResult searchWithProgress(const Context& ctx, SearchPageProgress* progress,
                                  const Request& request) const;

  // One attempt of a Wordstat frequency request (wordstat.cpp).
  FrequencyResult frequencyRequest(const Context& ctx, const FrequencyRequest& request) const;

  // The HTTP step of every request of the service: GET with the service's headers. A network
  // failure is "сетевой запрос: <cause>" (never the URL); a status of 400 or more, or 202, is a
  // service error classed by status; otherwise the body, cut at 16 MiB.
  talvex::Result<std::string> get(const Context& ctx, const std::string& url) const;

  // The service's key and user, in that order: the secrets every error text hides.
  std::vector<std::string> secrets() const { return {config_.key, config_.user}; }

  // The address + path + "?" + the encoded parameters.
  static std::string buildURL(std::string_view base, std::string_view path,
                              const QueryParams& params);

private:
  SearchResult searchXMLProxy(const Context& ctx, const Request& request) const;
  SearchResult searchPages(const Context& ctx, SearchPageProgress* progress,
                           const Request& request) const;

  const Config config_;
  const std::shared_ptr<HttpClient> client_;
  const ServiceEndpoints endpoints_;
  Clock& clock_;
  const catalog::RegionCatalogs* const regions_;
};

}  // namespace talvex::provider
