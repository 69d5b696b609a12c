// The search request and its result, shared by the answer parsers, the service clients and the
// router.
//
// Thread contract: thread-compatible (plain values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "provider/errors.h"

namespace talvex::provider {

// "yandex", "google" or "frequency"; a search uses the first two.
using EngineName = std::string;

// One search of one phrase in one engine.
struct Request {
  std::string query;   // the keyword phrase, sent as it is
  std::string domain;  // the project's domain list: host names separated by commas or line breaks
  EngineName engine;
  std::int64_t yandexRegion = 0;   // Yandex "lr" code
  std::int64_t googleRegion = 0;   // Google criteria id; 0 = the whole country
  std::int64_t googleCountry = 0;  // Google criteria id; 0 = Russia (2643)
  int depth = 0;                   // results to look through, 1 to 100
  bool includeSubdomains = false;  // subdomains of the listed domains count as the project's
  std::string searchMode;          // "", "auto", "live" or "search_api"
  bool verifyNotFound = false;     // read by the router only
  std::vector<std::string> allowedProviders;  // empty = every service
};

// The outcome of one search. Neither position nor error: the domain is not within the depth.
struct SearchResult {
  std::optional<int> position;  // 1-based position of the first result of the project
  std::string url;              // that result's address as the service gave it
  std::string provider;         // id of the service whose client produced the result
  Duration duration{};
  std::optional<Error> error;
  ErrorClass errorClass;   // empty when there is no error
  int retry = 0;           // set by the router: failed attempts before this one
  std::string verifiedBy;  // set by the router: the service that confirmed a not-found result
};

// A result that carries only a failure of `errorClass`.
inline SearchResult failedResult(Error err, std::string_view errorClass = {}) {
  SearchResult r;
  r.error = std::move(err);
  r.errorClass = std::string(errorClass);
  return r;
}
inline SearchResult failedResult(std::string text, std::string_view errorClass) {
  return failedResult(Error(std::move(text)), errorClass);
}

}  // namespace talvex::provider
