/*
 * Runs a position search against one service and reports it as a SearchResult. searchWithProgress
 * is the entry: it checks the request with supportsRequest, passes it to a single-request search
 * or a page-by-page one, and then adds the id, the duration and the error class and redacts the
 * error. Both searches build their address with buildURL, fetch it with get and give the body to
 * the parsers. Failures travel inside the result; one with neither error nor position means that
 * nothing was found within the depth. What a retry needs to resume is kept in the caller's
 * SearchPageProgress.
 */
#include "provider/client.h"

#include <algorithm>

#include "catalog/addresses.h"
#include "catalog/regions.h"
#include "catalog/url.h"
#include "core/quote.h"
#include "provider/parse.h"

namespace talvex::provider {
namespace {

constexpr std::string_view kDepthText = "глубина проверки должна быть от 1 до 100";
constexpr std::string_view kUnsupportedText =
    "источник не поддерживает выбранную поисковую систему или режим выдачи";

}  // namespace

ServiceEndpoints ServiceEndpoints::defaults() {
  return ServiceEndpoints{
      std::string(catalog::kXMLRiverAddress), std::string(catalog::kXMLStockAddress),
      std::string(catalog::kXMLStockMirrorAddress), std::string(catalog::kXMLProxyAddress)};
}

// The mirror shares the base too, so useMirror makes no difference to the address here.
ServiceEndpoints ServiceEndpoints::allAt(const std::string& base) {
  return ServiceEndpoints{base, base, base, base};
}

// The order of insertion does not matter: user "u" and key "k" give "key=k&user=u". Names and
// values are escaped separately, so an "&" or "=" inside a value cannot split the query.
std::string encodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {  // std::map: ascending byte order of the names
    if (!out.empty()) out += '&';
    out += catalog::queryEscape(name);
    out += '=';
    out += catalog::queryEscape(value);
  }
  return out;
}

// An empty result means that the table has no counterpart; searchPages then sends the Google id
// itself.
std::optional<std::int64_t> googleCountryToYandexRegion(std::int64_t googleCountryId) {
  switch (googleCountryId) {
  case 2643:
    return 225;  // Russia
  case 2112:
    return 149;  // Belarus
  case 2051:
    return 168;  // Armenia
  case 2268:
    return 169;  // Georgia
  case 2398:
    return 159;  // Kazakhstan
  case 2417:
    return 207;  // Kyrgyzstan
  case 2498:
    return 208;  // Moldova
  case 2762:
    return 209;  // Tajikistan
  case 2860:
    return 171;  // Uzbekistan
  default:
    return std::nullopt;
  }
}

APIProvider::APIProvider(Config config, std::shared_ptr<HttpClient> client,
                         ServiceEndpoints endpoints, Clock& clock,
                         const catalog::RegionCatalogs* regions)
    : config_(std::move(config)), client_(std::move(client)), endpoints_(std::move(endpoints)),
      clock_(clock), regions_(regions) {}

// A null pointer given to the constructor selects the shared catalogues.
const catalog::RegionCatalogs& APIProvider::regions() const {
  return regions_ != nullptr ? *regions_ : catalog::regionCatalogs();
}

// supportsRequest compares these words with the request's searchMode, so the two must keep the
// same spelling.
std::string APIProvider::sourceKind() const {
  if (config_.id == "xmlriver" || config_.id == "xmlstock") return "live";
  if (config_.id == "xmlproxy") return "search_api";
  return "unknown";
}

// Decides from the settings and the request alone, without any network access. Every condition
// must hold: engine not switched off, engine known to the service, service allowed, mode matching.
bool APIProvider::supportsRequest(const Request& request) const {
  if (config_.engineConcurrency) {
    auto it = config_.engineConcurrency->find(request.engine);
    // A limit below 1 switches the engine off: {"google": 0} refuses google, while yandex, not
    // listed, goes on to the next checks.
    if (it != config_.engineConcurrency->end() && it->second < 1) return false;
  }
  const std::string& id = config_.id;
  if (id == "xmlproxy") {
    if (request.engine != "yandex") return false;
  } else if (id == "xmlriver" || id == "xmlstock") {
    if (request.engine != "yandex" && request.engine != "google") return false;
  } else {
    return false;
  }
  // An empty list allows every service.
  if (!request.allowedProviders.empty() &&
      std::find(request.allowedProviders.begin(), request.allowedProviders.end(), id) ==
          request.allowedProviders.end()) {
    return false;
  }
  // Without a chosen mode any source will do. "live" fits XMLRiver and XMLStock, "search_api" fits
  // XMLProxy, and an unknown word is refused.
  if (request.searchMode.empty() || request.searchMode == "auto") return true;
  if (request.searchMode == "live" || request.searchMode == "search_api") {
    return request.searchMode == sourceKind();
  }
  return false;
}

// Joins the parts as they are, so the slash between base and path must come from exactly one of
// them.
std::string APIProvider::buildURL(std::string_view base, std::string_view path,
                                  const QueryParams& params) {
  std::string url(base);
  url += path;
  url += '?';
  url += encodeQuery(params);
  return url;
}

// Gives the body only when the transport succeeded and httpStatusError found nothing wrong. A
// transport error gets a prefix; a status error is passed on as it is.
talvex::Result<std::string> APIProvider::get(const Context& ctx, const std::string& url) const {
  const std::vector<std::string> headers = {"User-Agent: " + std::string(kUserAgent),
                                            "Accept: " + std::string(kAccept)};
  auto response = client_->get(ctx, url, headers);
  if (!response) return fail(wrap("сетевой запрос", response.error()));
  if (auto err = httpStatusError(response->status, response->retryAfter, response->body, secrets(),
                                 clock_.now())) {
    return fail(std::move(*err));
  }
  // A member of a local is not moved implicitly on return, so the move avoids copying the whole
  // body.
  return std::move(response->body);
}

// `progress` may be null, which means starting at the first page; only the page-by-page search
// uses it.
SearchResult APIProvider::searchWithProgress(const Context& ctx, SearchPageProgress* progress,
                                             const Request& request) const {
  const auto start = clock_.steadyNow();
  const std::string& id = config_.id;
  // supportsRequest refuses this id, so without the exception its own message below would be
  // replaced by the general one.
  if (id != "parsec" && !supportsRequest(request)) {
    SearchResult r = failedResult(std::string(kUnsupportedText), errorclass::kRequest);
    r.provider = id;
    r.duration = clock_.steadyNow() - start;
    return r;
  }
  SearchResult r;
  if (id == "xmlproxy") {
    r = searchXMLProxy(ctx, request);
  } else if (id == "xmlriver" || id == "xmlstock") {
    r = searchPages(ctx, progress, request);
  } else if (id == "parsec") {
    r = failedResult(
        "Parsec: API временно не подключён — требуется действующая документация провайдера",
        errorclass::kRequest);
  } else {
    r = failedResult("неизвестный провайдер " + quote(id), errorclass::kUnknown);
  }
  r.provider = id;
  r.duration = clock_.steadyNow() - start;
  if (r.error) {
    // A class already set by the search is kept. Otherwise it is derived here, before redaction
    // changes the error.
    if (r.errorClass.empty()) r.errorClass = classifyError(*r.error);
    r.error = redactError(*r.error, secrets());
  }
  return r;
}

SearchResult APIProvider::searchXMLProxy(const Context& ctx, const Request& request) const {
  if (request.engine != "yandex") {
    return failedResult("XMLProxy поддерживает только Яндекс Search API", errorclass::kRequest);
  }
  if (request.depth < 1 || request.depth > 100) {
    return failedResult(std::string(kDepthText), errorclass::kRequest);
  }
  // One request covers the whole depth: depth 30 asks for "groups-on-page=30" on page 0.
  QueryParams params = {
      {"user", config_.user},
      {"key", config_.key},
      {"query", request.query},
      {"lr", std::to_string(request.yandexRegion)},
      {"l10n", "ru"},
      {"sortby", "rlv"},
      {"groupby",
       "attr=d.mode=deep.groups-on-page=" + std::to_string(request.depth) + ".docs-in-group=1"},
      {"page", "0"},
      {"ydomain", "ru"},
  };
  auto body = get(ctx, buildURL(endpoints_.xmlproxy, "/search/xml", params));
  if (!body) return failedResult(body.error());
  SearchResult r = parseSearchResponse(*body, 0, request);
  // The whole depth is asked for at once, but a service may answer with more groups than
  // asked; a position beyond the depth is not the project's position within the depth.
  if (r.position && *r.position > request.depth) {
    // The address goes together with the position, so the result reads as not found.
    r.position.reset();
    r.url.clear();
  }
  return r;
}

// Reads pages of ten in order and stops at the first match, the first error, the end of the list
// or the requested depth. To resume, pass the same progress with the same request, since the
// progress holds only a page number.
SearchResult APIProvider::searchPages(const Context& ctx, SearchPageProgress* progress,
                                      const Request& request) const {
  if (request.engine != "yandex" && request.engine != "google") {
    return failedResult("неподдерживаемая поисковая система", errorclass::kRequest);
  }
  if (request.depth < 1 || request.depth > 100) {
    return failedResult(std::string(kDepthText), errorclass::kRequest);
  }
  const bool google = request.engine == "google";
  const bool river = config_.id == "xmlriver";
  catalog::GoogleGeography geo;
  // The geography is resolved before the first request, so an unknown country or region costs no
  // call. For Yandex it stays unused.
  if (google) {
    auto g = regions().googleGeography(request.googleCountry, request.googleRegion);
    if (!g) return failedResult(g.error(), errorclass::kRequest);
    geo = *g;
  }
  // Rounds up to whole pages: depth 10 gives 1, 11 gives 2, 25 gives 3 and 100 gives 10.
  const int pages = (request.depth + 9) / 10;
  const std::string& stockBase =
      config_.useMirror ? endpoints_.xmlstockMirror : endpoints_.xmlstock;
  // If the saved page already equals the page count, no request is made and the empty result is
  // returned.
  for (int p = progress ? progress->nextPage : 0; p < pages; ++p) {
    QueryParams params = {
        {"user", config_.user}, {"key", config_.key},        {"query", request.query},
        {"device", "desktop"},  {"page", std::to_string(p)},
    };
    std::string url;
    if (!google) {
      params["lr"] = std::to_string(request.yandexRegion);
      params["lang"] = "ru";
      params["domain"] = "ru";
      if (river) {
        params["groupby"] = "10";
        url = buildURL(endpoints_.xmlriver, "/search_yandex/xml", params);
      } else {
        url = buildURL(stockBase, "/yandexlive/xml/", params);
      }
    } else {
      params["hl"] = "ru";
      if (river) {
        params["page"] = std::to_string(p + 1);  // XMLRiver counts Google pages from 1
        params["country"] = std::to_string(geo.countryId);
        params["lr"] = "ru";
        // Region 0 means that no region was chosen; the country alone then sets the place.
        if (geo.regionId != 0) params["loc"] = std::to_string(geo.regionId);
        url = buildURL(endpoints_.xmlriver, "/search/xml", params);
      } else {
        std::int64_t lr = geo.regionId;
        // XMLStock gets the place as the single number "lr". A region is sent as it is; without
        // one, country 2643 becomes 225, and a country outside the table keeps its Google id.
        if (lr == 0) lr = googleCountryToYandexRegion(geo.countryId).value_or(geo.countryId);
        params["lr"] = std::to_string(lr);
        url = buildURL(stockBase, "/google/xml/", params);
      }
    }
    auto body = get(ctx, url);
    if (!body)
      return failedResult(body.error());  // the progress stays at p: a retry reads it again
    // A page after the first is asked for only when the page before it held results.
    SearchPage page = readSearchPage(*body, p * 10, request, p > 0);
    SearchResult& r = page.result;
    // The last page can reach past the depth: depth 25 reads three pages, up to place 30, so a
    // match at 28 is dropped.
    if (r.position && *r.position > request.depth) {
      r.position.reset();
      r.url.clear();
    }
    // Comes after the depth check, so a match beyond the depth does not end the search as a hit.
    // The explicit move is needed because `r` refers to a member of `page`.
    if (r.error || r.position) return std::move(r);
    // No page after the end of the list is paid for.
    if (page.lastPage || responseIsEmpty(*body)) break;
    // Advanced only after a page was read without error or match and the list goes on, so a retry
    // does not ask again for pages already searched.
    if (progress) progress->nextPage = p + 1;
  }
  return SearchResult{};
}

}  // namespace talvex::provider
