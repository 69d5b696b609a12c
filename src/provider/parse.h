// Reading the services' answer pages (the XML of Yandex's XML search interface, or JSON),
// matching result addresses against the project's domain list, and the readers of texts and
// whole numbers in decoded JSON that the Wordstat and account requests share.
//
// A page that is unreadable or incomplete never reads as "not found": it fails with class
// "parse" (or "temporary" when empty), so the router tries again.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "provider/types.h"

namespace talvex::provider {

// Decodes a service's JSON answer; every number becomes a double. Error: "<what> не в формате
// JSON (смещение N)" with the byte where the decoder gave up, or the refusal of nesting deeper
// than 512 levels.
talvex::Result<Json> decodeAnswerJson(std::string_view body, std::string_view what = "ответ");

// One answer page of a search. `offset` is the number of results on the pages before it. Fills
// position, url, error and errorClass (an error from a JSON error marker has an empty class;
// the client classes it).
SearchResult parseSearchResponse(std::string_view body, int offset, const Request& request);
// One answer page of a paged search, and whether the result list ends on it: an empty list, or
// a page short of ten positions that reaches the answer's own count of results. With
// `afterResults` (an earlier page of the same search held results) an empty grouping is the end
// of the list whatever the count says; without it only a page that says so (its `first` past its
// `last`) or a count the offset has reached makes it one.
struct SearchPage {
  SearchResult result;
  bool lastPage = false;
};
SearchPage readSearchPage(std::string_view body, int offset, const Request& request,
                          bool afterResults);
// The JSON branch of parseSearchResponse.
SearchResult parseJSONSearch(std::string_view body, int offset, const Request& request);

// The organic result addresses of a JSON answer, ads left out (the first present member of
// "organic", "results", "items").
talvex::Result<std::vector<std::string>> extractOrganicURLs(const Json& value);
bool jsonResultIsAd(const Json& object);

// The error marker of a JSON answer: its message, or nothing when there is none.
std::optional<std::string> jsonError(const Json& value);
// The service's code beside that marker ("error_code", "code", a numeric "error", or the "code"
// or "@code" of an "error" object); empty when there is none or it is "0".
std::string jsonErrorCode(const Json& value);
// That marker as an error: apiError when a non-zero code comes with it, else a plain error. The
// code is named once ("API 31: Неверный ключ"); a code with no text of its own is given
// kNoReasonText.
std::optional<Error> jsonAPIError(const Json& value);
inline constexpr std::string_view kNoReasonText = "сервис не сообщил причину ошибки";

// Whether the host of `url` is one of the domains (separated by commas or line breaks), or with
// `includeSubdomains` a subdomain of one.
bool domainMatches(std::string_view url, std::string_view domains, bool includeSubdomains);
// A host name in its compared form: lower case, no scheme, path, port, one leading "www." and
// one trailing dot removed, IDNA ASCII form; empty when it is no valid host name.
std::string normalizeHost(std::string_view text);

// Whether the answer's own top-level result list is explicitly empty: a JSON object whose
// result list ("organic", "results" or "items", the first present) is an empty array, or an XML
// answer with the error code "15" or a <found priority="all"> count of 0. Nested lists (inside
// a result) do not count.
bool responseIsEmpty(std::string_view body);

// The member `name` of a JSON object, or null (also when `object` is no object).
const Json* jsonMember(const Json& object, std::string_view name);

// A JSON number's whole part (cut towards zero) or a text as it is; "" for anything else.
// `value` may be null (a missing member).
std::string stringValue(const Json* value);
std::string stringValue(const Json& value);
// A non-negative whole number from a JSON number or text (blanks and no-break spaces inside a
// text are ignored). `value` may be null (a missing member).
talvex::Result<std::int64_t> intValue(const Json* value);
talvex::Result<std::int64_t> intValue(const Json& value);

}  // namespace talvex::provider
