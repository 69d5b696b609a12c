// The feedback client's own HTTP transport: POST over libcurl with one overall time limit per
// exchange, no proxy whatever the environment says, redirects handed back as answers, no
// content decoding (the answer's encoding is the caller's to judge), and the body read up to a
// limit.
//
// Thread contract: thread-safe. A request runs on the calling thread and blocks it until the
// answer, the time limit or the end of its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::feedback {

// The request could not be made at all (no handle, a malformed or unsupported address).
extern const ErrorIdentity ErrRequestNotBuilt;  // "запрос не создан"

struct HttpPostOptions {
  std::chrono::milliseconds timeout{25000};  // the whole exchange
  std::size_t maxBodyBytes = 65537;          // read at most this much of an answer
};

struct HttpPostResponse {
  int status = 0;
  // The first value of each header of the final answer; absent when it was not sent.
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::string body;      // at most maxBodyBytes, as sent
  bool bodyCut = false;  // the answer had more than maxBodyBytes
};

class HttpPostClient {
public:
  explicit HttpPostClient(HttpPostOptions options = {});
  ~HttpPostClient();
  HttpPostClient(const HttpPostClient&) = delete;
  HttpPostClient& operator=(const HttpPostClient&) = delete;

  // Posts `body` with the header lines ("Name: value"). Any status is an answer. Errors: one
  // carrying ErrRequestNotBuilt, the context's error when it ended first, or the transport's
  // own text (no answer: refused connection, time limit, a broken answer).
  [[nodiscard]] Result<HttpPostResponse> post(const Context& ctx, const std::string& url,
                                              std::string_view body,
                                              const std::vector<std::string>& headers);

  // Closes the kept-alive connections.
  void closeIdleConnections();

private:
  struct Impl;
  const HttpPostOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvex::feedback
