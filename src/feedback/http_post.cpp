/*
 * Runs one blocking POST per call on a libcurl handle borrowed from a small pool, and gathers the
 * answer in a structure on the caller's stack. post resets the handle, sets every option anew,
 * runs the transfer while onHeader and onBody fill the structure, then sorts the outcome into an
 * answer or an error. A handle returns to the pool only after a transfer that ended without error.
 * The pool is the one thing calls share, and its mutex is not held during a transfer.
 */
#include "feedback/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/curl_transfer.h"

namespace talvex::feedback {

const ErrorIdentity ErrRequestNotBuilt{"запрос не создан"};

namespace {

// Handed to both callbacks by pointer; it lives in post's frame, which outlasts the blocking
// transfer.
struct Transfer {
  std::size_t maxBody = 0;
  HttpPostResponse response;
};

std::string_view trimHeaderBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  // libcurl passes header lines with their line ending, so CR and LF are stripped at this end as
  // well.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// `name` must be given in lower case, because only the line's side is folded. The colon has to
// follow the name directly.
bool nameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

void keepFirst(std::optional<std::string>& slot, std::string_view line, std::size_t nameSize) {
  // Skips the name and its colon: for "Content-Type: text/html\r\n" and size 12 the value starts
  // at index 13 and trims to "text/html".
  if (!slot) slot = std::string(trimHeaderBlanks(line.substr(nameSize + 1)));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  HttpPostResponse& r = t->response;
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx) starts its own header block.
    r.contentType.reset();
    r.location.reset();
    r.contentEncoding.reset();
  } else if (nameIs(line, "content-type")) {
    keepFirst(r.contentType, line, 12);
  } else if (nameIs(line, "location")) {
    keepFirst(r.location, line, 8);
  } else if (nameIs(line, "content-encoding")) {
    keepFirst(r.contentEncoding, line, 16);
  }
  // Any other return value makes libcurl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Cannot wrap, as the body never grows past maxBody. With 65537 allowed and 65000 held, a chunk
  // of 1000 has room for 537: those are kept and the body is marked cut.
  const size_t room = t->maxBody - t->response.body.size();
  if (len > room) {
    t->response.body.append(data, room);
    t->response.bodyCut = true;
    return 0;  // stop reading: the answer is already too long
  }
  t->response.body.append(data, len);
  return len;
}

}  // namespace

struct HttpPostClient::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<curl::Handle>> idle;  // guarded by mu

  std::unique_ptr<curl::Handle> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    // Made outside the lock, so a slow creation does not hold up other threads.
    return curl::newHandle();
  }

  void give(std::unique_ptr<curl::Handle> h) {
    std::lock_guard lock(mu);
    // At most two idle handles are kept; a further one is dropped instead of pooled.
    if (idle.size() < 2) idle.push_back(std::move(h));
  }
};

HttpPostClient::HttpPostClient(HttpPostOptions options) : options_(options) {
  curl::globalInit();
  impl_ = std::make_unique<Impl>();
}

HttpPostClient::~HttpPostClient() = default;

void HttpPostClient::closeIdleConnections() {
  // The handles are swapped out under the lock and destroyed after it is released. One in use by a
  // running post is not in the list and may be pooled later.
  std::vector<std::unique_ptr<curl::Handle>> idle;
  {
    std::lock_guard lock(impl_->mu);
    idle.swap(impl_->idle);
  }
}

Result<HttpPostResponse> HttpPostClient::post(const Context& ctx, const std::string& url,
                                              std::string_view body,
                                              const std::vector<std::string>& headers) {
  if (auto err = ctx.err()) return fail(std::move(*err));
  auto handle = impl_->take();
  if (!handle) return fail(ErrRequestNotBuilt);
  CURL* easy = handle->easy;
  // Clears the previous request's options but keeps the handle's live connections for reuse.
  curl_easy_reset(easy);

  Transfer t;
  t.maxBody = options_.maxBodyBytes;
  struct curl_slist* list = nullptr;
  for (const auto& h : headers)
    list = curl_slist_append(list, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so `body` must stay valid until the transfer ends. The
  // explicit size is needed because a view has no terminating zero.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, the environment's included.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Keeps libcurl from using signals, which would be unsuitable in a threaded program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  const curl::TransferOutcome run = curl::runTransfer(ctx, *handle);
  const CURLcode result = run.result;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle may go back to the pool, so it must not keep pointers to the freed list or to this
  // frame's error buffer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  std::string detail = errbuf;
  if (run.finished && result == CURLE_OK) impl_->give(std::move(handle));

  // The write error that onBody provoked itself counts as an answer, with the kept part of the
  // body.
  const bool cut = result == CURLE_WRITE_ERROR && t.response.bodyCut;
  // An answer that is complete, or cut by the limit, wins over a context that ended just
  // afterwards. In other cases an ended context hides the transport's own error.
  if (run.cancelled || (ctx.done() && !(run.finished && (result == CURLE_OK || cut)))) {
    return fail(*ctx.err());
  }
  if (run.multiFailed) return fail("ошибка HTTP-клиента");
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(Error::withIdentity(detail.empty() ? curl_easy_strerror(result) : detail,
                                    ErrRequestNotBuilt));
  }
  if (result != CURLE_OK && !cut) {
    return fail(detail.empty() ? std::string(curl_easy_strerror(result)) : detail);
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace talvex::feedback
