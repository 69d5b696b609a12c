// The account data of one search service (balance, tariff, prices, thread limits, engines the
// account may use), asked for when the user refreshes the service statistics. Not part of
// routing: a failure never surfaces as an error of the call, it is reported inside the record.
//
// Thread contract: thread-safe (uses only the client's fixed settings and HTTP client).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/timefmt.h"
#include "provider/errors.h"

namespace talvex::provider {

class APIProvider;

struct AccountInfo {
  std::optional<double> balance;              // null until an answer gives it
  std::string currency;                       // "RUB" after a successful request
  std::map<std::string, double> costPer1000;  // by a key of the answer (an engine name)
  std::string tariff;
  std::map<std::string, std::int64_t> availableThreads;
  std::map<std::string, bool> engineAvailable;
  TimePoint checkedAt{};       // when the request began
  std::string status;          // "ready", "error" or "unknown"
  std::string message;         // a sentence for the user
  std::optional<Error> error;  // not serialised
  ErrorClass errorClass;
};

// The record's JSON: balance (null when absent), currency, costPer1000, tariff,
// availableThreads, engineAvailable (each left out when empty), checkedAt (RFC 3339, local time),
// status, message, errorClass (left out when empty).
Json toJson(const AccountInfo& info);

// Asks the service: XMLRiver's "/api/get_info/", XMLProxy's "/balance.php"; XMLStock gets a
// fixed "unknown" record without a request, as does any other id.
AccountInfo accountInfo(const APIProvider& client, const Context& ctx);

// Fills the failure fields: class of the error as it came, the error with the key and user
// hidden, its text as the message, status "error". Fields already filled stay.
AccountInfo accountFailure(const APIProvider& client, const Error& err, AccountInfo info);

// An amount: a JSON number, or a text read as a decimal floating-point number. Errors
// "неверная сумма" (unreadable or infinite) and "ожидается сумма" (any other type, or missing).
talvex::Result<double> accountNumber(const Json* value);

}  // namespace talvex::provider
