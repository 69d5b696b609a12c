/*
 * A small HTTP/1.1 server on loopback sockets, and a fake search service built on it. The server
 * accepts on one thread and serves each connection on its own: it parses a request, asks the
 * handler for an answer, applies the delays, hangs and truncations that the answer asks for, and
 * writes it. The search service is such a handler: it names the engine from the path, picks a
 * scripted, default, failing or generated answer, and may compress it. Each class guards its
 * shared state with its own mutex, and handlers run outside the server's.
 */
#include "testkit/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace talvex::testkit {
namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char outside
// ASCII may have.
std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding, where "+" is a space. A malformed escape is copied as it stands: "%41"
// gives "A", while "%4" and "%zz" stay unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so that an encoded "&" or "=" stays inside its value. For a repeated
// name the last value wins, and a name without "=" gets an empty value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[unescape(part)] = "";
    } else {
      out[unescape(part.substr(0, eq))] = unescape(part.substr(eq + 1));
    }
    // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and parse the last
    // part for ever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 429:
    return "Too Many Requests";
  case 500:
    return "Internal Server Error";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  default:
    // Other codes, such as 201, get a placeholder phrase.
    return "Status";
  }
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process.
bool sendAnswer(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Enough for element text; quotes pass unchanged, so the result does not suit an attribute value.
std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

}  // namespace

// A missing parameter and an empty one look the same here.
std::string FakeRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string FakeRequest::header(const std::string& name) const {
  // serve() stores header names in lower case, so the lookup ignores the caller's case.
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeResponse FakeResponse::xml(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// ---- FakeHttpServer ----

FakeHttpServer::FakeHttpServer(Handler handler, std::function<void(const FakeRequest&)> finished)
    : handler_(std::move(handler)), finished_(std::move(finished)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so that tests can run side by side; getsockname()
  // below reads the choice back.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 256) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Stops in a fixed order: mark and shut down the connections, join the accepting thread, then join
// the connection threads, and close the listening socket when nothing polls it any more.
FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the shutdowns. acceptLoop() checks it under that lock before
    // adding a connection, so none can slip in afterwards.
    stop_ = true;
    for (int fd : fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Only this thread adds to threads_, so the list is final once it has been joined.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without the mutex, which each serve() needs in order to
    // finish.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
  ::close(listenFd_);
}

std::string FakeHttpServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::releaseHangs() {
  {
    std::lock_guard lock(mu_);
    // A counter and not a flag: it frees the answers hanging now, while requests that arrive later
    // hang again until the next release.
    ++hangEpoch_;
  }
  cv_.notify_all();
}

// Counts requests being answered, not open connections; an idle kept-alive connection adds
// nothing.
int FakeHttpServer::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

int FakeHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakeHttpServer::acceptLoop() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ without a connection arriving.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The server may have begun to stop during the poll, after its shutdown pass over fds_; this
    // descriptor would then be missed.
    if (stop_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    ++connections_;
    // The new thread cannot get past its first use of mu_ until this lock is released, so the
    // connection is fully registered by then.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// True when the client went away or the server stops; false when a release came after the
// request arrived (`epoch` is the release count seen then).
bool FakeHttpServer::waitHang(int fd, std::uint64_t epoch) {
  std::unique_lock lock(mu_);
  while (!stop_ && hangEpoch_ == epoch) {
    // Polls without the mutex, so that other connections and the test's calls go on. The poll
    // itself does not wait; the pause is the 10 ms wait below, which a release or a stop cuts
    // short.
    lock.unlock();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    // Readable data alone does not count as leaving: the client may have sent more bytes and still
    // be waiting.
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return stop_;
}

void FakeHttpServer::serve(int fd) {
  // Lives as long as the connection: bytes read past one request are the beginning of the next.
  std::string buffer;
  bool open = true;
  while (open) {
    // Read one request head.
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      {
        std::lock_guard lock(mu_);
        if (stop_) {
          open = false;
          break;
        }
      }
      pollfd p{fd, POLLIN, 0};
      // A short wait, so that an idle connection sees stop_ within about 20 ms.
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    FakeRequest request;
    request.received = std::chrono::steady_clock::now();
    std::string head = buffer.substr(0, end);
    // Drops the head and its four-byte terminator, leaving the body or the next request at the
    // front.
    buffer.erase(0, end + 4);

    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // The target lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" they are at 3
    // and 10, so the six characters "/a?b=1" are taken and then split at "?".
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    request.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.rawQuery = target.substr(q + 1);
    request.params = parseQuery(request.rawQuery);
    // A head that is only a request line has no line end left in it, so the header loop is
    // skipped.
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string h = head.substr(pos, next - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.erase(0, 1);
        // Lower-case names are what FakeRequest::header() relies on. A repeated header keeps its
        // last value.
        request.headers[lower(h.substr(0, colon))] = value;
      }
      pos = next + 2;
    }
    // The body, when the request declares one.
    if (std::size_t length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
        length > 0) {
      // Part of the body may already have come with the head, so only the rest is read.
      while (open && buffer.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
          std::lock_guard lock(mu_);
          if (stop_) open = false;
          // Goes back to the loop condition, which ends the wait if the server is stopping.
          continue;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      request.body = buffer.substr(0, length);
      // What follows the body stays for the next round.
      buffer.erase(0, length);
    }
    bool closeAfter = lower(request.header("connection")) == "close";

    // Taken before the handler records the request: a release that follows a test's wait for the
    // request must free this answer even when it comes before this thread starts to hang.
    std::uint64_t hangEpoch = 0;
    {
      std::lock_guard lock(mu_);
      ++active_;
      hangEpoch = hangEpoch_;
    }
    // Called without mu_, since handlers take locks of their own and may run for long.
    FakeResponse response = handler_(request);
    if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
    bool written = false;
    // A released hang goes on to write its answer below; if the client has left or the server
    // stops, nothing is written.
    if (response.hang) {
      if (waitHang(fd, hangEpoch)) open = false;
    }
    if (open && response.closeWithoutAnswer) open = false;
    // Before the write: once the first byte is out, the client may have its answer and send the
    // next request before this thread runs again.
    if (finished_) finished_(request);
    if (open) {
      std::string out =
          "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
      // A 204 or 1xx answer has no body, so it declares no length.
      if (response.status != 204 && response.status >= 200) {
        // missingBytes makes the declared length too long on purpose: a body of 10 bytes with 5
        // missing declares 15, sends 10 and closes, which the client sees as a cut-off answer.
        out += "Content-Length: " + std::to_string(response.body.size() + response.missingBytes) +
               "\r\n";
      }
      if (closeAfter || response.missingBytes > 0) out += "Connection: close\r\n";
      out += "\r\n";
      if (response.status != 204) out += response.body;
      written = sendAnswer(fd, out);
      if (!written || closeAfter || response.missingBytes > 0) open = false;
    }
    {
      std::lock_guard lock(mu_);
      --active_;
    }
  }
  // Held over both closing and removal. Otherwise the destructor could shut down a descriptor
  // number that is already closed and perhaps in use elsewhere.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(fds_, fd);
}

// ---- FakeSearchService ----

FakeSearchService::FakeSearchService(std::string user, std::string key)
    : user_(std::move(user)), key_(std::move(key)),
      server_([this](const FakeRequest& r) { return answer(r); },
              [this](const FakeRequest& r) {
                // Undoes the increment of answerFor(). Both name the engine with engineOf() from
                // the same request, so the counts balance.
                std::lock_guard lock(mu_);
                --inFlight_[engineOf(r)];
              }) {}

FakeSearchService::~FakeSearchService() = default;

// `position` counts from 1 over the whole result list, not within a page; without it the domain
// appears nowhere.
void FakeSearchService::setResults(const std::string& engine, std::optional<int> position,
                                   std::string domain, int total) {
  std::lock_guard lock(mu_);
  results_[engine] = Results{position, std::move(domain), total};
}

// Answers queue up and each is used once. The engine "*" serves requests for which the engine's
// own queue is empty.
void FakeSearchService::push(const std::string& engine, FakeResponse response) {
  std::lock_guard lock(mu_);
  scripted_[engine].push_back(std::move(response));
}

// Unlike a pushed answer, this one is copied for each request and never used up.
void FakeSearchService::setDefault(const std::string& engine, FakeResponse response) {
  std::lock_guard lock(mu_);
  defaults_[engine] = std::move(response);
}

std::vector<FakeRequest> FakeSearchService::requests() const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& [engine, r] : requests_)
    out.push_back(r);
  return out;
}

std::vector<FakeRequest> FakeSearchService::requests(const std::string& engine) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& [e, r] : requests_) {
    if (e == engine) out.push_back(r);
  }
  return out;
}

std::size_t FakeSearchService::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int FakeSearchService::maxInFlight(const std::string& engine) const {
  std::lock_guard lock(mu_);
  auto it = maxInFlight_.find(engine);
  return it == maxInFlight_.end() ? 0 : it->second;
}

std::string FakeSearchService::engineOf(const FakeRequest& r) {
  if (r.path == "/search_yandex/xml" || r.path == "/yandexlive/xml/") return "yandex";
  if (r.path == "/google/xml/") return "google";
  // Both engines share this path, so the presence of "hl" tells them apart.
  if (r.path == "/search/xml") return r.has("hl") ? "google" : "yandex";
  if (r.path == "/wordstat/new/json") return "frequency";
  if (r.path == "/api/get_info/" || r.path == "/balance.php") return "account";
  return "other";
}

// `found` is the total over all pages and may exceed the number of urls given.
std::string FakeSearchService::resultPage(const std::vector<std::string>& urls, int found) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yandexsearch version=\"1.0\"><request/>"
      "<response><found priority=\"all\">" +
      std::to_string(found) + "</found><results><grouping>";
  for (const auto& u : urls)
    xml += "<group><doc><url>" + escapeXml(u) + "</url></doc></group>";
  xml += "</grouping></results></response></yandexsearch>";
  return xml;
}

std::string FakeSearchService::errorPage(const std::string& code, const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yandexsearch version=\"1.0\"><response>"
         "<error code=\"" +
         code + "\">" + escapeXml(text) + "</error></response></yandexsearch>";
}

void FakeSearchService::setLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}

void FakeSearchService::setFailures(const std::string& engine, double share, FakeResponse failure) {
  std::lock_guard lock(mu_);
  failures_[engine] = Failures{share, std::move(failure)};
}

void FakeSearchService::setGzip(bool on) {
  std::lock_guard lock(mu_);
  gzip_ = on;
}

int FakeSearchService::gzipAnswers() const {
  std::lock_guard lock(mu_);
  return gzipAnswers_;
}

std::string FakeSearchService::gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound() gives the worst case, so a single deflate() call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Tested after deflateEnd(), so that zlib's state is freed before the throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Looks for a gzip coding, or "*", with a weight above zero: "br, gzip;q=0.5" is accepted,
// "gzip;q=0" and an empty header are not.
bool FakeSearchService::acceptsGzip(const std::string& acceptEncoding) {
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item = lower(std::string(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string coding = item.substr(0, item.find(';'));
    std::erase(coding, ' ');
    std::erase(coding, '\t');
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    auto q = item.find("q=");
    // No weight means full preference. atof() stops at the first character that is not part of the
    // number.
    if (q == std::string::npos || std::atof(item.c_str() + q + 2) > 0) return true;
  }
  return false;
}

FakeResponse FakeSearchService::answer(const FakeRequest& request) {
  const std::string engine = engineOf(request);
  FakeResponse response = answerFor(request, engine);
  bool compress = false;
  {
    std::lock_guard lock(mu_);
    // Added to the answer's own delay, so scripted answers are slowed as well. The server does the
    // sleeping.
    response.delay += latency_;
    compress = gzip_;
  }
  // An answer that already names a content encoding is left alone, or its body would be encoded
  // twice.
  for (const auto& [name, value] : response.headers)
    compress = compress && lower(name) != "content-encoding";
  if (compress && !response.body.empty() && acceptsGzip(request.header("accept-encoding"))) {
    response.body = gzip(response.body);  // outside the mutex: bodies may be large
    response.headers.emplace_back("Content-Encoding", "gzip");
    std::lock_guard lock(mu_);
    ++gzipAnswers_;
  }
  return response;
}

// Picks the answer in a fixed order: scripted for the engine, scripted for "*", the engine's
// default, the credentials check, a random failure, then a page made from the results. Scripted
// and default answers thus ignore the user and key.
FakeResponse FakeSearchService::answerFor(const FakeRequest& request, const std::string& engine) {
  std::unique_lock lock(mu_);
  requests_.emplace_back(engine, request);
  // Raised under the lock that records the request, so the maximum misses no overlap. The server's
  // finished callback lowers it before the answer is written.
  int now = ++inFlight_[engine];
  maxInFlight_[engine] = std::max(maxInFlight_[engine], now);

  for (const std::string& key : {engine, std::string("*")}) {
    auto it = scripted_.find(key);
    if (it != scripted_.end() && !it->second.empty()) {
      FakeResponse r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  if (auto it = defaults_.find(engine); it != defaults_.end()) return it->second;

  const bool json = engine == "frequency" || engine == "account";
  if (request.param("user") != user_ || request.param("key") != key_) {
    if (json) return FakeResponse::json(R"({"error_code":31,"message":"неверный ключ"})");
    return FakeResponse::xml(errorPage("42", "Invalid key or user"));
  }
  // These two engines have no generated answer: with valid credentials a test must push one or set
  // a default.
  if (json) return FakeResponse::json(R"({"error":"нет сценария"})", 500);
  if (engine != "yandex" && engine != "google") return FakeResponse::xml("not found", 404);

  for (const std::string& key : {engine, std::string("*")}) {
    auto it = failures_.find(key);
    if (it == failures_.end()) continue;
    if (std::uniform_real_distribution<double>(0, 1)(random_) < it->second.share) {
      return it->second.failure;
    }
    // Only the first entry found is drawn: an engine with its own failure share is not also
    // subject to that of "*".
    break;
  }
  Results results;
  if (auto it = results_.find(engine); it != results_.end()) results = it->second;
  // What follows works on the copied results and the request, so the page is built without holding
  // up other requests.
  lock.unlock();

  int perPage = 10;
  std::string groupby = request.param("groupby");
  if (auto at = groupby.find("groups-on-page="); at != std::string::npos) {
    // 15 is the length of "groups-on-page="; atoi() stops at whatever follows the number.
    perPage = std::atoi(groupby.c_str() + at + 15);
  }
  int page = std::atoi(request.param("page").c_str());
  if (request.path == "/search/xml" && engine == "google") page -= 1;  // XMLRiver's Google: from 1
  const int first = page * perPage;
  // A page past the end gets an error document, not an empty list. With a total of 0 that includes
  // the first page.
  if (first >= results.total) return FakeResponse::xml(errorPage("15", "Sorry, no results"));
  std::vector<std::string> urls;
  // Positions count from 1. With 10 a page and a total of 15, page 1 has first = 10 and lists
  // positions 11 to 15.
  for (int i = first + 1; i <= std::min(results.total, first + perPage); ++i) {
    // For position 13 this matches on page 1, third in the list; the other places get filler
    // addresses that differ by number.
    if (results.position && *results.position == i) {
      urls.push_back("https://www." + results.domain + "/page-" + std::to_string(i));
    } else {
      urls.push_back("https://site-" + std::to_string(i) + ".example.org/");
    }
  }
  return FakeResponse::xml(resultPage(urls, results.total));
}

}  // namespace talvex::testkit
