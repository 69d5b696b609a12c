// Failures of the search services: the class words, the service error that carries a class and
// the wait a service asked for, the retry rules, and the redaction that keeps the account's user
// name and API key out of every error text (the redaction itself: catalog/error_text.h).
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace talvex::provider {

// The kind of a failed service operation; the empty text means no failure.
using ErrorClass = std::string;

namespace errorclass {
inline constexpr std::string_view kTemporary = "temporary";
inline constexpr std::string_view kRateLimit = "rate_limit";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kBalance = "balance";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kParse = "parse";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace errorclass

using Duration = std::chrono::nanoseconds;

// The transport gave up waiting for a service: the HTTP client's header time-out and curl's
// time-outs carry it whatever their text says, so callers test it with is(), never the wording.
extern const ErrorIdentity ErrNetworkTimeout;  // "истекло время ожидания сетевого ответа"

// A request that got no answer at all: the connection, the name look-up or the TLS handshake
// failed, or the transport broke off before an answer came. It rides on the error as an
// ErrorDetail, so it stays findable (findNetworkFailure) after other layers wrap the error.
struct NetworkFailure final : ErrorDetail {
  explicit NetworkFailure(std::string reason) : reason(std::move(reason)) {}
  std::string reason;  // in Russian words, as the error's text has it
};

// An error whose text is `text` (the reason itself unless a wrapping was folded in), carrying a
// NetworkFailure with `reason`; with `timeout` it also carries ErrNetworkTimeout.
Error networkFailure(std::string text, std::string reason, bool timeout);
// The first network failure met along the chain of causes, `err` itself first; null when none.
const NetworkFailure* findNetworkFailure(const Error& err);

// What a service error carries besides its text. It rides on the error as an ErrorDetail, so it
// stays findable (findServiceError) after other layers wrap the error with a prefix.
struct ServiceError final : ErrorDetail {
  ServiceError(std::string message, ErrorClass errorClass, Duration delay, bool wholeAccount)
      : message(std::move(message)), errorClass(std::move(errorClass)), delay(delay),
        wholeAccount(wholeAccount) {}
  std::string message;  // the whole text of the error
  ErrorClass errorClass;
  Duration delay{};  // the wait the service asked for (or the code table gives); 0 = none
  // The wait holds the whole account (every engine of the service), not only the engine whose
  // request met it.
  bool wholeAccount = false;
};

// An error whose text is `message`, carrying a ServiceError.
Error serviceError(std::string message, ErrorClass errorClass, Duration delay = {},
                   bool wholeAccount = false);
// The first service error met along the chain of causes, `err` itself first; null when none.
const ServiceError* findServiceError(const Error& err);

// The service error for an error code and text a service returned inside an answer: money words
// in the text give "balance"; otherwise the code (exactly as sent) decides the class and delay.
// Text "API <code>: <text>".
Error apiError(std::string_view code, std::string_view text);

// The wait named by an HTTP Retry-After value: whole seconds above 0, or an HTTP date (any of
// the three HTTP forms) in the future; zero otherwise.
Duration retryAfter(std::string_view value);
Duration retryAfter(std::string_view value, TimePoint now);

// The pause before retry round `round` (from 0): 0.5 s doubled each round, or the service
// error's delay when that is longer.
Duration retryDelay(const std::optional<Error>& err, int round);

// Whether a failed attempt may be tried again later: never when the service asked for more than
// 60 seconds; otherwise for "temporary", "rate_limit" and "parse".
bool retryableError(const std::optional<Error>& err, std::string_view errorClass);

// The same failure with the secrets hidden (catalog::safeSnippet of its text). Returns `err`
// itself when its text needs no change; a service error keeps its class and delay, a network
// time-out its identity (the outer wrapping is dropped).
Error redactError(const Error& err, const std::vector<std::string>& secrets);

// The class of any error: a carried service error's class; otherwise rules over the lower-cased
// text (cancellations, deadlines and network time-outs are "temporary"). Empty for no error; never
// "request".
ErrorClass classifyError(const Error& err);
ErrorClass classifyError(const std::optional<Error>& err);

// The service error an HTTP status gives (after the body was read), or nothing for a success
// (below 400, 202 excepted). Text "HTTP <status>: <catalog::safeSnippet of body>"; the delay
// comes from the Retry-After value (for 202 at least 10 seconds).
std::optional<Error> httpStatusError(int status, std::string_view retryAfterValue,
                                     std::string_view body,
                                     const std::vector<std::string>& secrets);
std::optional<Error> httpStatusError(int status, std::string_view retryAfterValue,
                                     std::string_view body, const std::vector<std::string>& secrets,
                                     TimePoint now);

// The class an HTTP status gives: empty for a success (below 400, 202 excepted).
ErrorClass httpStatusClass(int status);

}  // namespace talvex::provider
