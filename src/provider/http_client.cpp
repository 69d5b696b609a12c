#include "provider/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/curl_transfer.h"
#include "provider/errors.h"

namespace talvex::provider {
namespace {

constexpr std::string_view kHeaderTimeoutText = "истекло время ожидания заголовков ответа";

// What the callbacks of one transfer fill.
struct Transfer {
  const HttpOptions* options = nullptr;
  Clock* clock = nullptr;  // the header limit's
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point start;
  std::string body;
  std::string retryAfter;
  bool truncated = false;
  bool headersDone = false;
  bool headerTimedOut = false;

  // Time left until the response-header limit, counted from the moment the request was sent
  // (curl's pre-transfer time; 0 while still connecting, when the connect limit governs);
  // nothing once the headers arrived.
  std::optional<std::chrono::milliseconds> headerTimeLeft() const {
    if (headersDone) return std::nullopt;
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
        pretransfer < 0) {
      pretransfer = 0;
    }
    auto sent = start + std::chrono::microseconds(pretransfer);
    auto elapsed = clock->steadyNow() - sent;
    return std::chrono::duration_cast<std::chrono::milliseconds>(options->responseHeaderTimeout -
                                                                 elapsed);
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->retryAfter.clear();  // a new response (after a 1xx) starts its own header block
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headersDone = true;
  } else if (startsWithNoCase(line, "retry-after:")) {
    t->retryAfter = std::string(trim(line.substr(12)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->options->maxBodyBytes - t->body.size();
  if (len > room) {
    // Keep what fits and stop reading: the answer is used as far as the limit.
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->done()) return 1;
  if (auto left = t->headerTimeLeft(); left && left->count() <= 0) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpOptions httpOptionsForSlots(int slots) {
  HttpOptions o;
  o.maxIdleConnections = std::max(32, 4 * slots);
  o.maxIdlePerHost = std::max(16, 2 * slots);
  return o;
}

struct HttpClient::Impl {
  // One share object for the client: DNS answers and TLS sessions are reused across handles.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMu;
  std::vector<std::unique_ptr<curl::Handle>> idle;  // guarded by poolMu

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();  // the handles leave the share before it is freed
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<curl::Handle> take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = curl::newHandle();
    if (h) curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 2L);
    return h;
  }

  void give(std::unique_ptr<curl::Handle> h, std::size_t limit) {
    std::lock_guard lock(poolMu);
    if (idle.size() < limit) idle.push_back(std::move(h));
  }
};

namespace {

// Why a transfer curl ended with `result` got no answer, in words the user reads (curl's own
// texts are English); `osErrno` is the system's error of the socket, when curl knows it.
std::string transportReason(CURLcode result, long osErrno, const std::string& detail) {
  switch (result) {
  case CURLE_COULDNT_CONNECT:
    switch (osErrno) {
    case ECONNREFUSED:
      return "сервер отклонил подключение";
    case ENETUNREACH:
      return "сеть недоступна";
    case EHOSTUNREACH:
      return "сервер недоступен в сети";
    case ETIMEDOUT:
      return "истекло время ожидания подключения";
    default:
      return "не удалось подключиться к серверу";
    }
  case CURLE_COULDNT_RESOLVE_HOST:
    return "адрес сервера не найден (DNS)";
  case CURLE_COULDNT_RESOLVE_PROXY:
    return "адрес прокси-сервера не найден";
  case CURLE_OPERATION_TIMEDOUT:
    return ErrNetworkTimeout.text;
  case CURLE_PEER_FAILED_VERIFICATION:
    return "сертификат сервера не принят";
  case CURLE_SSL_CONNECT_ERROR:
    return "не удалось установить защищённое соединение";
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
    return "не удалось прочитать сертификаты системы";
  case CURLE_GOT_NOTHING:
    return "сервер закрыл соединение без ответа";
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
    return osErrno == ETIMEDOUT ? "истекло время ожидания сети" : "соединение прервано";
  case CURLE_PARTIAL_FILE:
    return "ответ сервера оборван";
  default:
    return "сбой сети (" + (detail.empty() ? std::string(curl_easy_strerror(result)) : detail) +
           ")";
  }
}

// The failure of a transfer curl ended with `result`: no answer came (NetworkFailure). curl's own
// time-outs and a socket the system gave up on (a connect or a keep-alive probe) carry
// ErrNetworkTimeout.
Error transportError(CURL* easy, CURLcode result, const std::string& detail) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const bool socketFailed =
      result == CURLE_COULDNT_CONNECT || result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR;
  const bool timeout = result == CURLE_OPERATION_TIMEDOUT || (socketFailed && osErrno == ETIMEDOUT);
  std::string reason = transportReason(result, osErrno, detail);
  return networkFailure(reason, reason, timeout);
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(options) {
  curl::globalInit();
  impl_ = std::make_unique<Impl>();
}

HttpClient::~HttpClient() = default;

talvex::Result<HttpResponse> HttpClient::get(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers) {
  if (auto err = ctx.err()) return fail(std::move(*err));
  auto handle = impl_->take();
  if (!handle) return fail("не удалось подготовить HTTP-запрос");
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.options = &options_;
  t.clock = options_.headerClock != nullptr ? options_.headerClock : &Clock::system();
  t.ctx = &ctx;
  t.easy = easy;

  struct curl_slist* list = nullptr;
  for (const auto& h : headers)
    list = curl_slist_append(list, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A request given up while its name is still being resolved must not wait for the resolver
  // thread (several seconds when the name server is slow or unreachable): the thread is left to
  // finish on its own, and the request ends with its context.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  t.start = t.clock->steadyNow();
  const curl::TransferOutcome run = curl::runTransfer(ctx, *handle, [&]() -> std::optional<int> {
    auto headerLeft = t.headerTimeLeft();
    if (!headerLeft) return 1000;
    if (headerLeft->count() <= 0) {
      t.headerTimedOut = true;
      return std::nullopt;
    }
    return static_cast<int>(std::min<long long>(1000, headerLeft->count() + 1));
  });
  const CURLcode result = run.result;
  const bool finished = run.finished;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  std::string detail = errbuf;
  const bool reusable = finished && result == CURLE_OK;
  if (reusable) {
    impl_->give(std::move(handle), static_cast<std::size_t>(std::max(1, options_.maxIdlePerHost)));
  }

  if (run.cancelled || (ctx.done() && !(finished && (result == CURLE_OK || t.truncated)))) {
    return fail(*ctx.err());
  }
  if (t.headerTimedOut) {
    return fail(Error::withIdentity(std::string(kHeaderTimeoutText), ErrNetworkTimeout));
  }
  if (run.multiFailed) return fail("ошибка HTTP-клиента");
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    return fail(transportError(easy, result, detail));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.body = std::move(t.body);
  response.retryAfter = std::move(t.retryAfter);
  response.truncated = t.truncated;
  return response;
}

}  // namespace talvex::provider
