// The redaction of error texts: secrets, web addresses and credential values kept out of every
// error text that is shown, stored or exported, white space collapsed and the length capped.
// The search services apply safeSnippet with their account's secrets; the store applies
// sanitizeErrorMessage to every error text it keeps, shows or exports.
//
// Thread contract: thread-safe (pure functions; the redaction patterns are compiled once and
// shared read-only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex::catalog {

// An excerpt fit to show: every non-empty secret hidden by "[скрыто]" (its query-escaped and
// path-escaped forms too), white space collapsed to single blanks, at most 180 bytes, cut at a
// character boundary.
std::string safeSnippet(std::string_view data, const std::vector<std::string>& secrets);

// Web addresses become "[адрес скрыт]", values of key-, token-, authorization-, password- and
// secret-named pairs "[скрыто]"; then collapsed and cut like safeSnippet. A text it returned
// comes back unchanged, so a text cleaned when it was written needs no second pass.
std::string sanitizeErrorMessage(std::string_view text);

}  // namespace talvex::catalog
