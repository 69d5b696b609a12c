// The HTTPS exchange of updates over libcurl: one GET that follows redirects by hand (at most
// five, each target held to the address rule), streams the body of a 200 answer to a sink and
// observes the caller's context. Only https is ever spoken; proxies come from the environment as
// curl reads them (https_proxy, no_proxy).
//
// Thread contract: thread-safe; each call uses a transfer of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::updater {

// No answer arrived: network, time-out, cancellation before the headers, a refused redirect.
extern const ErrorIdentity ErrNoResponse;
// The answer's body broke off: network, time-out or cancellation while it streamed.
extern const ErrorIdentity ErrBodyBroken;

struct HttpLimits {
  std::chrono::milliseconds connectTimeout{30000};
  // The whole exchange, redirects and the body included.
  std::chrono::milliseconds total{90000};
  // Broken off when fewer than lowSpeedBytes per second arrive for lowSpeedTime; 0: no floor.
  std::int64_t lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // A PEM file of trusted certificates used in place of the system's; empty: the system's.
  std::string caFile;
};

// Receives the body of a 200 answer chunk by chunk; an error stops the exchange and is returned
// unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

// Sends GET `url` with `headers` ("Name: value"). Returns the final status; only a 200 answer's
// body reaches `sink`, any other body is left unread. Errors: ErrNoResponse or ErrBodyBroken (the
// cause's text inside, the redirect rule's among them: "слишком много перенаправлений" and the
// address rule's), or the sink's own error.
[[nodiscard]] Result<int> httpsGet(const Context& ctx, const HttpLimits& limits,
                                   const std::string& url, const std::vector<std::string>& headers,
                                   const BodySink& sink);

}  // namespace talvex::updater
