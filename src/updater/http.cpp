/*
 * Performs an HTTPS GET through libcurl and passes the body of a 200 answer to the caller's sink
 * piece by piece. httpsGet owns the handles, the header list and the overall time limit, and calls
 * perform once per address, because redirects are followed by hand so that each target passes
 * httpsURL first. perform drives the transfer through curl's multi interface, whose wait can be
 * woken when the context ends. The callbacks note in a Hop what happened, and perform uses those
 * notes to tell a sink's error from a missing or broken answer.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "updater/catalog.h"
#include "updater/errors.h"

namespace talvex::updater {

const ErrorIdentity ErrNoResponse{"нет ответа сервера"};
const ErrorIdentity ErrBodyBroken{"ответ сервера прерван"};

namespace {

// Redirects followed at most: the sixth fails the exchange.
constexpr int kMaxRedirects = 5;

// curl needs its global set-up before other use. Concurrent first calls wait here until the one
// initialisation is finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One pair serves all hops of an exchange, so a connection kept by the multi handle can be used
// again after a redirect.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// What the callbacks of one request fill.
struct Hop {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  bool answered = false;  // the final status line and headers arrived
  bool skipped = false;   // not a 200: the body was left unread
  // curl reports only a generic write error when the sink refuses data, so the real error is kept
  // here and perform returns it unchanged.
  std::optional<Error> sinkError;

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    // A blank line ends each header block, including that of an interim answer such as 100. Only a
    // status from 200 up counts as the real answer.
    if (hop->status() >= 200) hop->answered = true;
  }
  return size * n;
}

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR. The Hop records
// why: `skipped` for a status such as 404, which is still a valid result, or `sinkError` for a
// refusal by the sink.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * n;
  const long status = hop->status();
  if (isRedirect(status)) return length;  // a redirect's own body is not wanted
  if (status != 200) {
    hop->skipped = true;
    return 0;
  }
  if (auto st = (*hop->sink)(std::string_view(data, length)); !st) {
    hop->sinkError = std::move(st.error());
    return 0;
  }
  return length;
}

// A nonzero return aborts the transfer, so an ended context also takes effect while data is
// flowing.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(user)->ctx->done() ? 1 : 0;
}

Error failure(const Hop& hop, std::string text) {
  return Error::withIdentity(std::move(text), hop.answered ? ErrBodyBroken : ErrNoResponse);
}

// One request without following its redirect. The status, or the failure.
Result<long> perform(const Context& ctx, const HttpLimits& limits, const std::string& url,
                     curl_slist* headers, const BodySink& sink, Handles& h, Hop& hop) {
  CURL* easy = h.easy;
  // Clears the options of the previous hop, including pointers to its Hop, while live connections
  // are kept.
  curl_easy_reset(easy);
  hop.easy = easy;
  hop.ctx = &ctx;
  hop.sink = &sink;
  // The shorter of the two limits wins: a total of 30000 ms with 12000 ms left to the deadline
  // gives 12000.
  auto left = std::chrono::milliseconds(limits.total);
  if (auto deadline = ctx.deadline()) {
    left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                              *deadline - Context::Clock::now()));
  }
  // curl reads a timeout of 0 as no limit, so an expired deadline becomes 1 ms.
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The redirect status goes back to httpsGet, which checks the target before asking for it.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  if (limits.lowSpeedBytes > 0 && limits.lowSpeedTime.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytes));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  }
  if (!limits.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, limits.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);

  CURLM* multi = h.multi;
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool multiFailed = false;
  curl_multi_add_handle(multi, easy);
  {
    // Wakes the wait below at once when the context ends.
    OnDoneGuard wake(ctx, [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        multiFailed = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Completion is looked at after the message queue is drained, so a transfer that finished in
      // this round is seen even if the context ended too.
      if (finished || ctx.done()) break;
      // Sleeps until there is network activity, a wake-up or a second has passed, and then looks
      // at the context again.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  // errbuf lives on this stack frame while the easy handle outlives it, so the pointer must be
  // withdrawn before returning.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (hop.sinkError) return fail(*hop.sinkError);
  // A transfer that completed well is kept even if the context has just ended. Otherwise the
  // context's own error explains the stop better than curl's abort code.
  if (!(finished && result == CURLE_OK)) {
    if (auto err = ctx.err()) return fail(failure(hop, err->text()));
  }
  if (!finished) return fail(failure(hop, multiFailed ? "ошибка HTTP-клиента" : "запрос прерван"));
  // The write error caused by skipping an unwanted body counts as success, so the caller receives
  // the status, for example 404.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && hop.skipped)) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return fail(failure(hop, std::move(detail)));
  }
  return hop.status();
}

}  // namespace

Result<int> httpsGet(const Context& parent, const HttpLimits& limits, const std::string& first,
                     const std::vector<std::string>& headers, const BodySink& sink) {
  globalInit();
  if (auto err = parent.err()) return fail(Error::withIdentity(err->text(), ErrNoResponse));
  // One time limit covers the whole chain, so redirects cannot extend it.
  auto [ctx, cancel] = Context::withTimeout(parent, limits.total);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  Handles h;
  if (h.multi == nullptr || h.easy == nullptr) {
    return fail(Error::withIdentity("не удалось подготовить HTTP-запрос", ErrNoResponse));
  }
  curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 2L);
  curl_slist* list = nullptr;
  for (const std::string& header : headers)
    list = curl_slist_append(list, header.c_str());
  struct FreeList {
    curl_slist* l;
    ~FreeList() { curl_slist_free_all(l); }
  } freeList{list};

  std::string url = first;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    auto status = perform(ctx, limits, url, list, sink, h, hop);
    if (!status) return fail(std::move(status.error()));
    if (!isRedirect(*status)) return static_cast<int>(*status);
    char* location = nullptr;
    curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return static_cast<int>(*status);  // a redirect that names no target
    // `redirects` counts those already followed: the first answer is seen with 0, and a sixth
    // redirect arrives with 5 and fails.
    if (redirects >= kMaxRedirects) {
      return fail(Error::withIdentity(text::kTooManyRedirects, ErrNoResponse));
    }
    // Copied because the string belongs to the easy handle, which the next perform resets.
    std::string next = location;
    if (auto st = httpsURL(next); !st) {
      return fail(Error::withIdentity(st.error().text(), ErrNoResponse));
    }
    url = std::move(next);
  }
}

}  // namespace talvex::updater
