// The HTTP client of one search service: GET requests over libcurl with the service layer's
// time-outs, its own pool of kept-alive connections, the proxy taken from the environment as curl
// reads it (http_proxy, https_proxy, no_proxy), HTTP/2 attempted over TLS, compressed answers
// accepted, and bodies read up to a limit (a longer body is cut, not refused).
//
// Redirects are not followed: a 3xx answer is returned as it is. The URLs carry the account's
// key, and a redirect would hand them to whatever host the answer names.
//
// Thread contract: thread-safe. A request runs on the calling thread and blocks it; any number
// of threads may call get() at once, each taking a connection handle of its own from the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace talvex::provider {

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{8000};  // TCP connect and TLS handshake
  std::chrono::seconds keepAlive{30};              // TCP keep-alive probes
  // From the moment the request is sent until the status line and headers have arrived.
  std::chrono::milliseconds responseHeaderTimeout{85000};
  // The clock the response-header limit is counted on; the system's when null. Tests move their
  // own, so an answer that hangs is cut when they say and no other answer is cut at all.
  Clock* headerClock = nullptr;
  std::chrono::milliseconds requestTimeout{90000};  // the whole request
  std::chrono::seconds idleTimeout{90};             // an idle connection is closed after this
  int maxIdleConnections = 32;
  int maxIdlePerHost = 16;
  std::size_t maxBodyBytes = 16u << 20;  // 16 MiB
};

// The options of a service with `slots` slots per pool: at most max(32, 4 × slots) idle
// connections, max(16, 2 × slots) per host.
HttpOptions httpOptionsForSlots(int slots);

struct HttpResponse {
  int status = 0;
  std::string body;        // at most maxBodyBytes, decompressed
  std::string retryAfter;  // the Retry-After header's value, empty when absent
  bool truncated = false;  // the body was longer than maxBodyBytes and was cut
};

class HttpClient {
public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET with the given header lines ("Name: value") and reads the answer. Fails when no
  // answer arrives: the transport's failure in Russian words, carrying NetworkFailure (never the
  // URL; curl's own text only for failures without words of their own), the header time-out's text
  // "истекло время ожидания заголовков ответа", or, when `ctx` ended, a wrap of the context's
  // error so that cancellations and deadlines stay recognisable. The header time-out and the
  // transport's time-outs carry ErrNetworkTimeout (provider/errors.h). A status of any value is
  // a success here; the caller judges it.
  talvex::Result<HttpResponse> get(const Context& ctx, const std::string& url,
                                   const std::vector<std::string>& headers);

  const HttpOptions& options() const { return options_; }

private:
  struct Impl;
  const HttpOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvex::provider
