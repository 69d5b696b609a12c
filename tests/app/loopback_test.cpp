// The loopback interface over real sockets on 127.0.0.1: exact request bytes written to a plain
// POSIX socket, replies read back raw.
#include "loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/dispatch.h"
#include "app_fixture.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "importer/run.h"
#include "testkit/gunzip.h"

namespace talvex::app::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client connection, reads bounded in real time so that a fault fails instead of hanging.
class RawClient {
public:
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // The client's own port.
  int localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done(received)` holds, the peer ends the connection or `limit` passes.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done(received)) {
      if (ended) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
      } else {
        received.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  bool readToEnd(std::chrono::milliseconds limit = 5s) {
    readUntil([](const std::string&) { return false; }, limit);
    return ended;
  }
  // Waits until the peer's first bytes have come, without taking any of them.
  bool arrivingWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // Whether the peer has ended the connection, without waiting (what it sent is kept).
  bool endedNow() {
    char buf[4096];
    for (pollfd p{fd_, POLLIN, 0}; !ended && ::poll(&p, 1, 0) > 0;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
      } else {
        received.append(buf, static_cast<std::size_t>(n));
      }
    }
    return ended;
  }
  // Reads to the end at no more than `perSecond` bytes a second (a reader slower than the server).
  bool readAtRate(double perSecond, std::chrono::milliseconds limit) {
    char buf[65536];
    const auto began = Clock::now();
    const std::size_t start = received.size();
    while (!ended && Clock::now() - began < limit) {
      const double due = perSecond * std::chrono::duration<double>(Clock::now() - began).count();
      const double room = due - static_cast<double>(received.size() - start);
      if (room < 1) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, static_cast<std::size_t>(room)), 0);
      if (n <= 0) {
        ended = true;
      } else {
        received.append(buf, static_cast<std::size_t>(n));
      }
    }
    return ended;
  }
  bool readFor(std::string_view text, std::chrono::milliseconds limit = 5s) {
    return readUntil([&](const std::string& r) { return r.find(text) != std::string::npos; },
                     limit);
  }

  std::string received;
  bool ended = false;

private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return true;
    return false;
  }
};

std::string dechunk(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out.append(s.substr(eol + 2, size));
    s.remove_prefix(std::min(s.size(), eol + 2 + size + 2));
  }
  return out;
}

Reply parseReply(const std::string& raw) {
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  if (lower(r.header("Transfer-Encoding")) == "chunked") r.body = dechunk(r.body);
  return r;
}

// Writes `request` on a new connection and reads until the server ends it.
// Generous by default: a loaded machine under the sanitizers can take seconds over a 2 MiB body.
Reply roundTrip(int port, const std::string& request, std::chrono::milliseconds limit = 30s) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send(request));
  c.shutdownWrite();
  EXPECT_TRUE(c.readToEnd(limit)) << "no end of the reply";
  return parseReply(c.received);
}

LoopbackTimings fastTimings() {
  LoopbackTimings t;
  t.headerTimeout = 300ms;
  t.idleTimeout = 1s;
  t.shutdownGrace = 300ms;
  t.writeTimeout = 5s;
  t.keepAliveInterval = 20s;
  return t;
}

// Threads of this process.
int threadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The socket tables with every row's owner replaced: as if each client ran as another user.
std::optional<std::string> tablesOfAnotherUser(const std::string& path) {
  auto table = readSocketTable(path);
  if (!table) return table;
  std::istringstream in(*table);
  std::string out;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!header) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;)
        f.push_back(w);
      if (f.size() >= 8) f[7] = std::to_string(::geteuid() + 1);
      line.clear();
      for (const auto& w : f)
        line += w + " ";
    }
    header = false;
    out += line + "\n";
  }
  return out;
}

class LoopbackTest : public ::testing::Test {
protected:
  void TearDown() override {
    releaseHeld(1 << 20);
    stop();
  }

  void start(InterfaceFiles files, LoopbackTimings timings = fastTimings()) {
    auto l = listenLoopback(0);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    listener = std::move(*l);
    port = listener.port();
    host = fmt::format("127.0.0.1:{}", port);
    auto made = newLocalInterface(
        [this](std::string_view name, const Json& args) { return stub(name, args); }, host, "",
        std::move(files));
    ASSERT_TRUE(made.has_value());
    // The same interface, with the answer of "Big" made once instead of encoded on every call.
    iface = std::make_shared<LocalInterface>(
        [this](std::string_view name, const Json& args) {
          if (name == "Big") return APIReply{200, bigBody()};
          if (name == "GetLatestProject") {
            // A report of kBigAnswer bytes, made for each call as the App's are.
            {
              std::lock_guard lock(holdMu);
              ++reportsMade;
            }
            holdCv.notify_all();
            return APIReply{200, bigBody()};
          }
          return writeAPI(stub(name, args));
        },
        host, "", (*made)->files(), (*made)->cookie());
    timings.callWaitsForTesting = [this](std::string_view) {
      {
        std::lock_guard lock(holdMu);
        ++callsWaiting;
      }
      holdCv.notify_all();
    };
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    cancelServe = cancel;
    server = std::thread([this, timings] {
      served = serveLocalInterface(*iface, listener, ctx, timings);
      slowFinishedAtReturn = slowFinished.load();
      serveEnded = true;
    });
  }
  void start() { start(files()); }

  // Lets `n` more of the held calls end.
  void releaseHeld(int n) {
    {
      std::lock_guard lock(holdMu);
      releases += n;
    }
    holdCv.notify_all();
  }
  // Waits until `pred` holds (under holdMu) or `limit` passes; whether it holds.
  bool waitHolds(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(holdMu);
    return holdCv.wait_for(lock, limit, pred);
  }
  // Waits until `n` held calls have started; their count then.
  std::size_t waitHeld(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(holdMu);
    holdCv.wait_for(lock, limit, [&] { return heldOrder.size() >= n; });
    return heldOrder.size();
  }

  void stop() {
    if (server.joinable()) {
      cancelServe();
      server.join();
    }
  }

  static InterfaceFiles files() {
    return {{"index.html", "<html><head><title>T</title></head><body><head></body></html>"},
            {"assets/app.js", "console.log(1)"},
            {"assets/style.css", "body{}"},
            {"logo.svg", "<svg/>"}};
  }

  Result<Json> stub(std::string_view name, const Json& args) {
    if (name == "Echo") return Json{{"name", "Echo"}, {"args", args}};
    if (name == "Fail") return fail("операция не удалась");
    if (name == "Mark") {
      ++marks;
      return Json(nullptr);
    }
    if (name == "Slow") {
      slowStarted = true;
      {
        // Its time passes unless the test ends it sooner.
        std::unique_lock lock(holdMu);
        holdCv.wait_for(lock, slowFor, [&] { return slowReleased; });
      }
      slowFinished = true;
      return Json(nullptr);
    }
    if (name == "RefreshProviderStats" || name == "GetProject") {
      // Held as with the services unreachable, until the test lets it end; its first argument
      // tells the calls apart.
      std::unique_lock lock(holdMu);
      heldOrder.push_back(args.is_array() && !args.empty() ? args[0].get<int>() : 0);
      holdCv.notify_all();
      holdCv.wait_for(lock, 20s, [&] { return releases > 0; });
      if (releases > 0) --releases;
      return Json::array();
    }
    return fail(fmt::format("метод недоступен: [{}]", name));
  }
  static constexpr std::size_t kBigAnswer = 16u << 20;
  // writeAPI's answer of a text of kBigAnswer letters.
  static const std::string& bigBody() {
    static const std::string body = "{\"data\":\"" + std::string(kBigAnswer, 'x') + "\"}\n";
    return body;
  }

  // A request with the right Host and cookie unless `extra` says otherwise.
  std::string call(const std::string& name, const std::string& body,
                   const std::string& extra = "") {
    return fmt::format("POST /api/{} HTTP/1.1\r\nHost: {}\r\nCookie: talvex_session={}\r\n"
                       "X-Talvex-Preview: 1\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       name, host, iface->cookie(), extra, body.size(), body);
  }
  std::string eventsRequest() {
    return fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nCookie: talvex_session={}\r\n\r\n",
                       host, iface->cookie());
  }

  LocalListener listener;
  int port = 0;
  std::string host;
  std::shared_ptr<LocalInterface> iface;
  Context ctx;
  CancelFunc cancelServe;
  std::thread server;
  Status served;
  std::atomic<bool> serveEnded{false};
  std::atomic<bool> slowStarted{false};
  std::atomic<bool> slowFinished{false};
  bool slowFinishedAtReturn = false;
  std::chrono::milliseconds slowFor = 700ms;  // how long Slow takes unless released
  bool slowReleased = false;                  // guarded by holdMu
  std::mutex holdMu;
  std::condition_variable holdCv;
  std::vector<int> heldOrder;  // guarded by holdMu
  int releases = 0;            // guarded by holdMu
  int callsWaiting = 0;        // calls that began to wait for their turn; guarded by holdMu
  int reportsMade = 0;         // answers of GetLatestProject made; guarded by holdMu
  std::atomic<int> marks{0};   // calls of Mark run
};

TEST_F(LoopbackTest, GuardsRefuseInTheirOrder) {
  start();
  const std::string cookie = "talvex_session=" + iface->cookie();
  const std::string json = "Content-Type: application/json\r\nX-Talvex-Preview: 1\r\n";
  auto post = [&](const std::string& path, const std::string& headers) {
    return fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: 11\r\nConnection: close\r\n\r\n"
                       "{{\"args\":[]}}",
                       path, headers);
  };
  const std::string goodHost = "Host: " + host + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"localhost",
       post("/api/Echo", fmt::format("Host: localhost:{}\r\nCookie: {}\r\n{}", port, cookie, json)),
       403, "Недопустимый адрес\n"},
      {"trailing dot",
       post("/api/Echo",
            fmt::format("Host: 127.0.0.1.:{}\r\nCookie: {}\r\n{}", port, cookie, json)),
       403, "Недопустимый адрес\n"},
      {"no host", "GET / HTTP/1.0\r\n\r\n", 403, "Недопустимый адрес\n"},
      {"foreign origin before the cookie",
       post("/api/Echo", goodHost + "Origin: http://evil.example\r\n" + json), 403,
       "Запрос с другого сайта запрещён\n"},
      {"cross-site fetch", post("/api/Echo", goodHost + "Sec-Fetch-Site: cross-site\r\n" + json),
       403, "Запрос с другого сайта запрещён\n"},
      {"no cookie", post("/api/Echo", goodHost + json), 401,
       "Откройте локальный интерфейс для подключения\n"},
      {"short cookie",
       post("/api/Echo",
            goodHost + "Cookie: " + cookie.substr(0, cookie.size() - 1) + "\r\n" + json),
       401, "Откройте локальный интерфейс для подключения\n"},
      {"first cookie of the name counts",
       post("/api/Echo", goodHost + "Cookie: talvex_session=x; " + cookie + "\r\n" + json), 401,
       "Откройте локальный интерфейс для подключения\n"},
      {"events without cookie",
       fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host), 401,
       "Откройте локальный интерфейс для подключения\n"},
      {"GET of a call",
       fmt::format("GET /api/Echo HTTP/1.1\r\n{}Cookie: {}\r\nConnection: close\r\n\r\n", goodHost,
                   cookie),
       405, "Нужен POST с JSON\n"},
      {"no preview header",
       post("/api/Echo", goodHost + "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n"),
       405, "Нужен POST с JSON\n"},
      {"plain text",
       post("/api/Echo", goodHost + "Cookie: " + cookie +
                             "\r\nX-Talvex-Preview: 1\r\nContent-Type: text/plain\r\n"),
       405, "Нужен POST с JSON\n"},
      {"content type case",
       post("/api/Echo", goodHost + "Cookie: " + cookie +
                             "\r\nX-Talvex-Preview: 1\r\nContent-Type: Application/JSON\r\n"),
       405, "Нужен POST с JSON\n"},
      {"POST of events", post("/events", goodHost + "Cookie: " + cookie + "\r\n"), 405,
       "Нужен GET\n"},
      {"POST of a file", post("/logo.svg", goodHost), 405, "Метод недоступен\n"},
      {"charset after the type",
       post("/api/Echo", goodHost + "Cookie: " + cookie +
                             "\r\nX-Talvex-Preview: 1\r\nContent-Type: application/json; "
                             "charset=utf-8\r\n"),
       200, "{\"data\":{\"name\":\"Echo\",\"args\":[]}}\n"},
      {"own origin, same-origin fetch",
       post("/api/Echo", goodHost + "Origin: http://" + host +
                             "\r\nSec-Fetch-Site: same-origin\r\n" + "Cookie: " + cookie + "\r\n" +
                             json),
       200, "{\"data\":{\"name\":\"Echo\",\"args\":[]}}\n"},
      {"encoded name", post("/api/%45cho?x=1", goodHost + "Cookie: " + cookie + "\r\n" + json), 200,
       "{\"data\":{\"name\":\"Echo\",\"args\":[]}}\n"},
  };
  for (const auto& [what, request, status, body] : cases) {
    SCOPED_TRACE(what);
    Reply r = roundTrip(port, request);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_FALSE(r.has("Set-Cookie"));
    if (status != 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(LoopbackTest, CallBodiesAndAnswers) {
  start();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"Echo", R"({"args":["a",1,{"k":null}]})", 200,
       R"({"data":{"name":"Echo","args":["a",1,{"k":null}]}})"},
      {"Echo", R"({"args":[],"x":1})", 400, R"({"error":"неверный JSON"})"},
      {"Echo", R"({"ARGS":[7]})", 200, R"({"data":{"name":"Echo","args":[7]}})"},
      {"Echo", R"({"args":null})", 200, R"({"data":{"name":"Echo","args":[]}})"},
      {"Echo", "{\"args\":[]}  \r\n", 200, R"({"data":{"name":"Echo","args":[]}})"},
      {"Echo", R"({"args":[]} {})", 400, R"({"error":"после JSON есть лишние данные"})"},
      {"Echo", R"({"args":[]}x)", 400, R"({"error":"после JSON есть лишние данные"})"},
      {"Echo", "", 400, R"({"error":"неверный JSON"})"},
      {"Echo", "[]", 400, R"({"error":"неверный JSON"})"},
      {"Echo", R"({"args":{}})", 400, R"({"error":"неверный JSON"})"},
      {"Echo", R"({"args":[1],"args":[2]})", 400, R"({"error":"неверный JSON"})"},
      {"Echo", R"({"args":[)", 400, R"({"error":"неверный JSON"})"},
      {"Fail", R"({"args":[]})", 400, R"({"error":"операция не удалась"})"},
      {"", R"({"args":[]})", 400, R"({"error":"метод недоступен: []"})"},
  };
  for (const auto& [name, body, status, answer] : cases) {
    SCOPED_TRACE(name + " " + body);
    Reply r = roundTrip(port, call(name, body));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, answer + "\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST_F(LoopbackTest, ContinueIsSentBeforeTheBodyIsRead) {
  start();
  RawClient c(port);
  const std::string body = R"({"args":[1]})";
  std::string request = call("Echo", body, "Expect: 100-continue\r\n");
  request.resize(request.size() - body.size());
  ASSERT_TRUE(c.send(request));
  ASSERT_TRUE(c.readFor("HTTP/1.1 100 Continue\r\n\r\n"));
  c.received.clear();
  ASSERT_TRUE(c.send(body));
  c.shutdownWrite();
  ASSERT_TRUE(c.readToEnd());
  Reply r = parseReply(c.received);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{\"name\":\"Echo\",\"args\":[1]}}\n");
}

TEST_F(LoopbackTest, BodyLimitIsTwoMebibytes) {
  start();
  auto bodyOf = [](std::size_t size) {
    const std::string open = "{\"args\":[\"";
    const std::string close = "\"]}";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
  };
  Reply atLimit = roundTrip(port, call("Fail", bodyOf(2097152)));
  EXPECT_EQ(atLimit.status, 400);
  EXPECT_EQ(atLimit.body, "{\"error\":\"операция не удалась\"}\n");
  Reply over = roundTrip(port, call("Fail", bodyOf(2097153)));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"неверный JSON\"}\n");

  // The same over a chunked body, whose size is learnt only while reading.
  const std::string big = bodyOf(2097153);
  const std::string chunked = fmt::format(
      "POST /api/Fail HTTP/1.1\r\nHost: {}\r\nCookie: talvex_session={}\r\nX-Talvex-Preview: 1\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "{:x}\r\n{}\r\n0\r\n\r\n",
      host, iface->cookie(), big.size(), big);
  Reply overChunked = roundTrip(port, chunked);
  EXPECT_EQ(overChunked.status, 400);
  EXPECT_EQ(overChunked.body, "{\"error\":\"неверный JSON\"}\n");
}

TEST_F(LoopbackTest, PageCarriesTheMarkerAndTheCookie) {
  start();
  const std::string get =
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
  Reply page = roundTrip(port, get);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<html><head><meta name=\"talvex-transport\" content=\"http\"><title>T</title>"
            "</head><body><head></body></html>");
  EXPECT_EQ(page.header("Set-Cookie"),
            "talvex_session=" + iface->cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // No other page may frame it, and it runs under its own policy.
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"), pagePolicy(files().at("index.html")));
  EXPECT_NE(page.header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(iface->cookie().size(), 64u);
  EXPECT_EQ(iface->cookie().find_first_not_of("0123456789abcdef"), std::string::npos);

  Reply head = roundTrip(port, fmt::format("HEAD /index.html HTTP/1.1\r\nHost: {}\r\nConnection: "
                                           "close\r\n\r\n",
                                           host));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Set-Cookie"), page.header("Set-Cookie"));

  EXPECT_EQ(injectTransportMarker("<html><body></body></html>"), "<html><body></body></html>");
}

TEST_F(LoopbackTest, InterfaceFiles) {
  start();
  auto get = [&](const std::string& path, const std::string& extra = "") {
    return roundTrip(port, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n",
                                       path, host, extra));
  };
  struct Case {
    std::string path;
    std::string extra;
    int status;
    std::string contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/assets/app.js", "", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/style.css", "", 200, "text/css; charset=utf-8", "body{}"},
      {"/logo.svg?v=2", "", 200, "image/svg+xml", "<svg/>"},
      {"/assets/app.js", "Range: bytes=0-6\r\n", 206, "text/javascript; charset=utf-8", "console"},
      {"/missing.js", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/app.js/", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& [path, extra, status, type, body] : cases) {
    SCOPED_TRACE(path);
    Reply r = get(path, extra);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Content-Type"), type);
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  Reply folder = get("/assets");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "assets/");
  Reply listing = get("/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
  EXPECT_EQ(get("/assets/app.js", "Range: bytes=0-6\r\n").header("Content-Range"), "bytes 0-6/14");
}

// The program's built files: each compressed form goes to a client that takes it, stands for
// exactly its file, and every answer of such a file says that it varies with Accept-Encoding;
// hashed assets may be cached for good, the page never.
TEST_F(LoopbackTest, BuiltFilesGoOutCompressedWhereTheClientTakesThem) {
  const InterfaceFiles& built = embeddedInterfaceFiles();
  const EncodedInterfaceFiles& encoded = embeddedEncodedFiles();
  ASSERT_FALSE(encoded.empty()) << "the build compressed none of the interface's files";
  start(built);
  auto get = [&](const std::string& name, const std::string& extra) {
    return roundTrip(port,
                     fmt::format("GET /{} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n",
                                 name, host, extra));
  };
  for (const auto& [name, forms] : encoded) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(built.contains(name));
    const std::string& file = built.at(name);
    ASSERT_FALSE(forms.gzip.empty() && forms.brotli.empty());
    if (!forms.gzip.empty()) {
      Reply gz = get(name, "Accept-Encoding: gzip, deflate\r\n");
      EXPECT_EQ(gz.status, 200);
      EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
      EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(gz.header("Content-Length"), std::to_string(gz.body.size()));
      EXPECT_LT(gz.body.size(), file.size());
      EXPECT_EQ(testkit::gunzip(gz.body), file);
    }
    if (!forms.brotli.empty()) {
      Reply br = get(name, "Accept-Encoding: gzip, deflate, br\r\n");
      EXPECT_EQ(br.header("Content-Encoding"), "br");
      EXPECT_EQ(br.body, forms.brotli);
      EXPECT_LT(br.body.size(), file.size());
    }
    const std::vector<std::pair<std::string, std::string>> plainCases = {
        {"", file},
        {"Accept-Encoding: identity\r\n", file},
        {"Accept-Encoding: gzip;q=0, br;q=0\r\n", file},
        {"Accept-Encoding: gzip, br\r\nRange: bytes=0-0\r\n", file.substr(0, 1)},
    };
    for (const auto& [extra, body] : plainCases) {
      Reply plain = get(name, extra);
      EXPECT_FALSE(plain.has("Content-Encoding")) << extra;
      EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << extra;
      EXPECT_EQ(plain.body, body) << extra;
    }
  }
  for (const auto& [name, file] : built) {
    if (name == "index.html") continue;
    SCOPED_TRACE(name);
    Reply r = get(name, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"),
              isHashedAsset(name) ? "public, max-age=31536000, immutable" : "");
  }
  Reply page = get("", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_FALSE(page.has("Content-Encoding"));

  // A form stands only for the bytes it was made from.
  InterfaceFiles changed = built;
  const std::string some = encoded.begin()->first;
  changed[some] += " ";
  EXPECT_FALSE(encodedFormsOf(changed).contains(some));
  EXPECT_EQ(encodedFormsOf(changed).size(), encoded.size() - 1);
  EXPECT_TRUE(encodedFormsOf(files()).empty());
}

TEST(LoopbackFiles, ContentCodingFollowsAcceptEncoding) {
  const EncodedForms both{"g", "b"};
  const EncodedForms gzipOnly{"g", ""};
  struct Case {
    std::string header;
    const EncodedForms* forms;
    std::string coding;
  };
  const std::vector<Case> cases = {
      {"", &both, ""},
      {"gzip", &both, "gzip"},
      {"GZip", &both, "gzip"},
      {"x-gzip", &both, "gzip"},
      {"gzip, deflate, br", &both, "br"},
      {"gzip, deflate, br", &gzipOnly, "gzip"},
      {"br", &gzipOnly, ""},
      {"br;q=0, gzip", &both, "gzip"},
      {"br; q=0.5, gzip;q=0.8", &both, "gzip"},
      {"gzip;q=0", &both, ""},
      {"gzip;q=0.000", &both, ""},
      {"gzip;q=1.000", &both, "gzip"},
      {"gzip;q=2", &both, ""},
      {"gzip;q=abc", &both, ""},
      {"*", &both, "br"},
      {"*;q=0, gzip", &both, "gzip"},
      {"identity", &both, ""},
      {"deflate, identity;q=0.5", &both, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(chooseContentCoding(c.header, *c.forms), c.coding);
  }
}

// The page's policy allows its own origin's scripts, styles and connections, its inline scripts by
// their digests only, and no frame around it.
TEST(LoopbackFiles, ThePagesPolicyNamesItsInlineScriptsByTheirDigests) {
  const std::string policy =
      pagePolicy("<html><head><script>window.a = 1;</script><script type=\"module\" crossorigin "
                 "src=\"/assets/index-1.js\"></script><script></script></head></html>");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' "
            "'sha256-ShPZs6SyOIfeOg7tsGkUC0BIIQiM/4HlSLumBwNEK6k=' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; style-src 'self'; img-src "
            "'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri "
            "'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(pagePolicy("<html></html>").find("script-src 'self';"), 20u);
  // The window's page carries it in a meta element, without the frames' rule a meta cannot give.
  const std::string page = "<html><head><script>window.a = 1;</script></head></html>";
  std::string meta = pagePolicy(page);
  meta.resize(meta.find("; frame-ancestors"));
  EXPECT_EQ(withPolicyMeta(page),
            "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"" + meta +
                "\"><script>window.a = 1;</script></head></html>");
  EXPECT_EQ(withPolicyMeta("<html></html>"), "<html></html>");
}

TEST(LoopbackFiles, HashedAssetsAreToldByTheirNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"assets/index-BWr-LnLa.js", true},
      {"assets/index-Du-jRWIv.css", true},
      {"assets/chunk-a1b2c3d4.js", true},
      {"assets/deep/report-X_y-9zQw.js", true},
      {"assets/brand-icon.svg", false},
      {"assets/app.js", false},
      {"assets/words-abcdefgh.js", false},
      {"assets/index-BWr+LnLa.js", false},
      {"assets/index-BWrLnLa.js", false},
      {"index-BWr-LnLa.js", false},
      {"fonts/inter-cyrillic-400-normal.woff2", false},
      {"index.html", false},
  };
  for (const auto& [name, hashed] : cases)
    EXPECT_EQ(isHashedAsset(name), hashed) << name;
}

TEST_F(LoopbackTest, WithoutBuiltFilesThePageIsMissing) {
  start(InterfaceFiles{});
  for (const std::string path : {"/", "/index.html"}) {
    Reply r = roundTrip(
        port, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Интерфейс не собран\n");
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
}

TEST_F(LoopbackTest, HeaderLimitTimeOutAndKeepAlive) {
  start();
  Reply big = roundTrip(port, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Pad: {}\r\n\r\n", host,
                                          std::string(9000, 'a')));
  EXPECT_EQ(big.status, 431);

  // A header that never completes loses its connection (the fixture's header time is 300 ms).
  RawClient slow(port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(slow.readToEnd(5s));
  EXPECT_EQ(slow.received, "");

  // Two requests on one kept-alive connection.
  RawClient kept(port);
  const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  ASSERT_TRUE(kept.send(get));
  ASSERT_TRUE(kept.readFor("<svg/>"));
  kept.received.clear();
  ASSERT_TRUE(kept.send(get));
  ASSERT_TRUE(kept.readFor("<svg/>"));
  EXPECT_EQ(kept.received.substr(0, 15), "HTTP/1.1 200 OK");
}

// Requests whose framing is faulty or ambiguous are answered with a refusal and their connection
// closed: what follows the header is never taken for a request of its own (a call smuggled in a
// body the server did not count as one), and a chunk line or trailer is never held beyond a few
// kilobytes however long it grows.
TEST_F(LoopbackTest, FaultyFramingIsRefusedAndEndsTheConnection) {
  start();
  const std::string cookie = "Cookie: talvex_session=" + iface->cookie() + "\r\n";
  const std::string json = "X-Talvex-Preview: 1\r\nContent-Type: application/json\r\n";
  // A call of its own: run, it would be counted.
  const std::string smuggled = fmt::format(
      "POST /api/Mark HTTP/1.1\r\nHost: {}\r\n{}{}Content-Length: 11\r\n\r\n{{\"args\":[]}}", host,
      cookie, json);
  auto request = [&](const std::string& target, const std::string& headers,
                     const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}{}{}\r\n{}", target, host, cookie, json,
                       headers, body);
  };
  auto withCoding = [&](const std::string& coding) {
    return request("/api/Mark", "Transfer-Encoding: " + coding + "\r\n", smuggled);
  };
  const std::string args = "{\"args\":[]}";
  const std::string chunk = fmt::format("{:x}", args.size());
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"xchunked", withCoding("xchunked"), 400},
      {"gzip", withCoding("gzip"), 400},
      {"identity", withCoding("identity"), 400},
      {"chunked, identity", withCoding("chunked, identity"), 400},
      {"chunked twice", withCoding("chunked, chunked"), 400},
      {"gzip with a length",
       request("/api/Mark",
               fmt::format("Transfer-Encoding: gzip\r\nContent-Length: {}\r\n", smuggled.size()),
               smuggled),
       400},
      {"a file asked with gzip",
       fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: gzip\r\n\r\n{}", host,
                   smuggled),
       400},
      {"a coding before chunked", withCoding("gzip, chunked"), 501},
      {"a 64 KiB chunk extension",
       request("/api/Mark", "Transfer-Encoding: chunked\r\n",
               chunk + ";x=" + std::string(64 << 10, 'a') + "\r\n" + args + "\r\n0\r\n\r\n"),
       400},
      {"a chunk extension that never ends",
       request("/api/Mark", "Transfer-Encoding: chunked\r\n",
               chunk + ";x=" + std::string(4 << 20, 'a')),
       400},
      {"a 64 KiB trailer",
       request("/api/Mark", "Transfer-Encoding: chunked\r\n",
               chunk + "\r\n" + args + "\r\n0\r\nX-Pad: " + std::string(64 << 10, 'a') +
                   "\r\n\r\n"),
       400},
      {"a chunk size past 64 bits",
       request("/api/Mark", "Transfer-Encoding: chunked\r\n",
               "ffffffffffffffffff1\r\n" + args + "\r\n0\r\n\r\n"),
       400},
      {"two origins, the first empty",
       request("/api/Mark", "Origin: \r\nOrigin: http://evil.example\r\nContent-Length: 11\r\n",
               args),
       403},
      {"two origins, both its own",
       request(
           "/api/Mark",
           fmt::format("Origin: http://{0}\r\nOrigin: http://{0}\r\nContent-Length: 11\r\n", host),
           args),
       403},
      {"two hosts",
       fmt::format("POST /api/Mark HTTP/1.1\r\nHost: {0}\r\nHost: {0}\r\n{1}{2}Content-Length: "
                   "11\r\n\r\n{3}",
                   host, cookie, json, args),
       403},
  };
  for (const auto& [what, bytes, status] : cases) {
    SCOPED_TRACE(what);
    const int marksBefore = marks.load();
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // Sent whole, without ending the sending side: the server must answer what it has and close,
    // not wait for the client to stop.
    c.send(bytes);
    EXPECT_TRUE(c.readToEnd(20s)) << "the connection was kept";
    const Reply r = parseReply(c.received);
    EXPECT_EQ(r.status, status) << c.received.substr(0, 200);
    EXPECT_EQ(lower(r.header("Connection")), "close");
    EXPECT_EQ(c.received.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
    EXPECT_EQ(marks.load(), marksBefore) << "the call in the body was run";
  }
  // The server is sound afterwards.
  const int marksBefore = marks.load();
  EXPECT_EQ(roundTrip(port, call("Mark", args)).status, 200);
  EXPECT_EQ(marks.load(), marksBefore + 1);
}

TEST_F(LoopbackTest, StreamFramesEventsAndKeepsAlive) {
  LoopbackTimings t = fastTimings();
  t.keepAliveInterval = 200ms;
  start(files(), t);
  RawClient stream(port);
  ASSERT_TRUE(stream.send(eventsRequest()));
  ASSERT_TRUE(stream.readFor(": подключено\n\n"));
  Reply head = parseReply(stream.received);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-store");
  EXPECT_EQ(head.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(head.body, ": подключено\n\n");

  iface->broadcast("check:event", Json{{"text", "<b>&"}, {"bad", "a\xff"}});
  EXPECT_TRUE(stream.readFor(
      "data: {\"name\":\"check:event\",\"payload\":{\"text\":\"\\u003cb\\u003e\\u0026\","
      "\"bad\":\"a\xEF\xBF\xBD\"}}\n\n"));
  EXPECT_TRUE(stream.readFor(": связь\n\n"));
}

TEST_F(LoopbackTest, FullQueueDropsOnlyThatSubscriber) {
  start();
  RawClient stream(port);
  ASSERT_TRUE(stream.send(eventsRequest()));
  ASSERT_TRUE(stream.readFor(": подключено\n\n"));
  // A subscriber that never takes its messages.
  auto stuck = std::make_shared<LocalInterface::Subscriber>();
  iface->subscribe(stuck);
  ASSERT_EQ(iface->subscriberCount(), 2u);

  for (int i = 0; i < 128; ++i)
    iface->broadcast("e", Json(i));
  ASSERT_TRUE(stream.readFor("\"payload\":127}"));
  EXPECT_EQ(iface->subscriberCount(), 2u);
  iface->broadcast("e", Json(128));
  EXPECT_TRUE(stream.readFor("\"payload\":128}"));
  EXPECT_EQ(iface->subscriberCount(), 1u);
  std::lock_guard lock(stuck->mu);
  EXPECT_TRUE(stuck->closed);
  EXPECT_EQ(stuck->queue.size(), 128u);
}

TEST_F(LoopbackTest, ClientThatStopsReadingIsDroppedAndItsConnectionEnds) {
  LoopbackTimings t = fastTimings();
  t.writeTimeout = 60s;  // only the full queue may end the stalled stream here
  start(files(), t);
  RawClient reader(port);
  ASSERT_TRUE(reader.send(eventsRequest()));
  ASSERT_TRUE(reader.readFor(": подключено\n\n"));
  RawClient stalled(port, 4096);
  ASSERT_TRUE(stalled.send(eventsRequest()));
  for (int i = 0; i < 200 && iface->subscriberCount() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iface->subscriberCount(), 2u);

  const std::string big(64 * 1024, 'x');
  int sent = 0;
  while (iface->subscriberCount() == 2 && sent < 2000) {
    iface->broadcast("e", Json{{"n", sent}, {"pad", big}});
    ASSERT_TRUE(reader.readFor(fmt::format("{{\"n\":{},", sent))) << sent;
    reader.received.clear();
    ++sent;
  }
  ASSERT_EQ(iface->subscriberCount(), 1u) << "never dropped after " << sent << " events";
  // The stalled stream's connection ends at once, not after a write deadline.
  EXPECT_TRUE(stalled.readToEnd(20s));
  iface->broadcast("e", Json{{"n", -1}});
  EXPECT_TRUE(reader.readFor("{\"n\":-1}"));
}

TEST_F(LoopbackTest, WriteDeadlineEndsAStalledStream) {
  LoopbackTimings t = fastTimings();
  t.writeTimeout = 300ms;
  start(files(), t);
  RawClient stalled(port, 4096);
  ASSERT_TRUE(stalled.send(eventsRequest()));
  for (int i = 0; i < 200 && iface->subscriberCount() < 1; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iface->subscriberCount(), 1u);
  const std::string big(256 * 1024, 'x');
  // Far more than the socket buffers hold, far fewer than the queue's 128.
  for (int i = 0; i < 24; ++i)
    iface->broadcast("e", Json(big));
  for (int i = 0; i < 500 && iface->subscriberCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(iface->subscriberCount(), 0u);
}

TEST_F(LoopbackTest, ShutdownEndsOpenStreams) {
  start();
  RawClient stream(port);
  ASSERT_TRUE(stream.send(eventsRequest()));
  ASSERT_TRUE(stream.readFor(": подключено\n\n"));
  const auto began = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - began, 8s);
  EXPECT_TRUE(served.has_value());
  EXPECT_TRUE(stream.readToEnd(2s));
  EXPECT_EQ(iface->subscriberCount(), 0u);
}

// A quit while the page is connected (its event stream open, a kept-alive connection between
// calls) does not wait out the grace time: the stream ends as the shutdown begins.
TEST_F(LoopbackTest, AQuitWithThePageConnectedEndsAtOnce) {
  LoopbackTimings t = fastTimings();
  t.shutdownGrace = 60s;
  start(files(), t);
  auto stream = std::make_unique<RawClient>(port);
  ASSERT_TRUE(stream->send(eventsRequest()));
  ASSERT_TRUE(stream->readFor(": подключено\n\n"));
  auto idle = std::make_unique<RawClient>(port);
  ASSERT_TRUE(idle->send(fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host)));
  ASSERT_TRUE(idle->readFor("<svg/>"));
  const auto began = Clock::now();
  cancelServe();
  // Each client closes once the server has ended its connection, as a browser does.
  EXPECT_TRUE(stream->readToEnd(500ms)) << "the stream outlived the shutdown's start";
  EXPECT_TRUE(idle->readToEnd(500ms)) << "the idle connection outlived the shutdown's start";
  stream.reset();
  idle.reset();
  while (!serveEnded && Clock::now() - began < 500ms)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(serveEnded) << "serving went on past half a second";
  stop();
  EXPECT_TRUE(served.has_value());
}

TEST_F(LoopbackTest, ServeReturnsOnlyAfterRunningCallsEnd) {
  start();  // grace 300 ms; the call takes 700 ms
  RawClient client(port);
  ASSERT_TRUE(client.send(call("Slow", R"({"args":[]})")));
  for (int i = 0; i < 500 && !slowStarted; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slowStarted);
  stop();
  EXPECT_TRUE(slowFinishedAtReturn);
  EXPECT_TRUE(served.has_value());
}

// A client that holds its connection without finishing anything loses it; the others go on.
TEST_F(LoopbackTest, ConnectionsAreCappedAndIdleOnesMakeRoom) {
  LoopbackTimings t = fastTimings();
  t.headerTimeout = 400ms;
  t.idleTimeout = 60s;  // only the cap may end the kept-alive ones below
  t.maxConnections = 4;
  start(files(), t);
  const int before = threadCount();
  const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);

  // Far more silent clients than places: no thread for each of them.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(silent.back()->connected());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(threadCount(), before + 4);
  // A client after them is served once their header time has run out.
  Reply late = roundTrip(port, fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\nConnection: "
                                           "close\r\n\r\n",
                                           host));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "<svg/>");
  silent.clear();

  // Kept-alive connections waiting for their next request give their places up.
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(kept.back()->send(get));
    ASSERT_TRUE(kept.back()->readFor("<svg/>"));
  }
  RawClient next(port);
  ASSERT_TRUE(next.send(get));
  EXPECT_TRUE(next.readFor("<svg/>", 10s));
  bool anyEnded = false;
  for (const auto until = Clock::now() + 10s; !anyEnded && Clock::now() < until;) {
    for (auto& k : kept)
      anyEnded = k->readToEnd(20ms) || anyEnded;
  }
  EXPECT_TRUE(anyEnded);
}

TEST_F(LoopbackTest, StreamsAreCountedApart) {
  LoopbackTimings t = fastTimings();
  t.maxConnections = 1;
  t.maxStreams = 2;
  t.settleTime = 60s;  // the open streams are too young to give way
  start(files(), t);
  RawClient first(port);
  RawClient second(port);
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send(eventsRequest()));
    ASSERT_TRUE(c->readFor(": подключено\n\n"));
  }
  // Both streams open: a call still has its place.
  Reply call1 = roundTrip(port, call("Echo", R"({"args":[1]})"));
  EXPECT_EQ(call1.status, 200);
  // A third stream is refused.
  Reply third = roundTrip(port, eventsRequest());
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "Слишком много открытых потоков событий\n");
  EXPECT_EQ(iface->subscriberCount(), 2u);
}

// The drain after a refusal has a deadline of its own: a client that keeps sending a byte now and
// then is cut off all the same.
TEST_F(LoopbackTest, DrainAfterARefusalEndsInTime) {
  LoopbackTimings t = fastTimings();
  t.lingerTimeout = 300ms;
  start(files(), t);
  RawClient c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.readFor("Недопустимый адрес\n"));
  // The server's end is closed for good once a byte sent meets a reset.
  const auto began = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - began < 10s) {
    closed = !c.send("x");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed) << "the drain never ended";
}

TEST_F(LoopbackTest, BodyThatNeverCompletesLosesItsConnection) {
  LoopbackTimings t = fastTimings();
  t.bodyTimeout = 300ms;
  start(files(), t);
  RawClient c(port);
  std::string request = call("Echo", std::string(100, ' '));
  request.resize(request.size() - 90);  // the header and ten bytes of the body
  ASSERT_TRUE(c.send(request));
  EXPECT_TRUE(c.readToEnd(10s));
  EXPECT_EQ(c.received, "");
  // Others are served meanwhile and after.
  EXPECT_EQ(roundTrip(port, call("Echo", R"({"args":[]})")).status, 200);
}

// Once the serving ends the socket stops listening, while open calls still finish.
TEST_F(LoopbackTest, ShutdownStopsListeningAtOnce) {
  // The call runs until the test has seen the refusal: the refusal cannot wait for its end.
  slowFor = 60s;
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(call("Slow", R"({"args":[]})")));
  for (int i = 0; i < 500 && !slowStarted; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slowStarted);
  cancelServe();
  bool refused = false;
  for (const auto until = Clock::now() + 20s; !refused && Clock::now() < until;) {
    RawClient late(port);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(slowFinished);
  {
    std::lock_guard lock(holdMu);
    slowReleased = true;
  }
  holdCv.notify_all();
  stop();
  EXPECT_TRUE(slowFinishedAtReturn);
}

TEST_F(LoopbackTest, ClientsOfAnotherUserAreRefusedBeforeTheirRequest) {
  struct Case {
    std::string what;
    SocketTableReader tables;
  };
  const std::vector<Case> cases = {
      {"another owner", tablesOfAnotherUser},
      {"no tables", [](const std::string&) { return std::optional<std::string>(); }},
      {"no row of the client",
       [](const std::string&) { return std::optional<std::string>("  sl  local_address\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackTimings t = fastTimings();
    t.socketTables = c.tables;
    start(files(), t);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // Nothing sent: the refusal comes before any request.
    ASSERT_TRUE(client.readToEnd());
    Reply r = parseReply(client.received);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Доступ разрешён только программам текущего пользователя\n");
    EXPECT_FALSE(r.has("Set-Cookie"));
    stop();
  }
}

// The process may open `n` descriptors (the clients and the server's ends share it here).
bool allowDescriptors(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Still connected: the server has not ended the connection (what it sent is kept).
bool stillOpen(RawClient& c) {
  return !c.readToEnd(std::chrono::milliseconds(1));
}

// Calls that stay long inside the App hold up only their own connections: another call is
// answered while two of them still run.
TEST_F(LoopbackTest, LongCallsHoldUpOnlyTheirOwnConnections) {
  start();
  RawClient first(port);
  RawClient second(port);
  // Held until the test lets them end, so a slow machine cannot finish them before the check.
  ASSERT_TRUE(first.send(call("RefreshProviderStats", R"({"args":[1]})")));
  ASSERT_TRUE(second.send(call("RefreshProviderStats", R"({"args":[2]})")));
  ASSERT_EQ(waitHeld(2), 2u);  // both inside the App, and they stay there until released
  Reply r = roundTrip(port, call("Echo", R"({"args":[]})"));
  EXPECT_EQ(r.status, 200);
  releaseHeld(2);
  EXPECT_TRUE(first.readFor("{\"data\":[]}\n"));
  EXPECT_TRUE(second.readFor("{\"data\":[]}\n"));
}

// Thousands of kept-alive clients that only wait cost the server neither a thread each nor the
// place of a newcomer: a call is answered while every one of them stays connected.
TEST_F(LoopbackTest, ACallIsAnsweredWhileThousandsOfIdleConnectionsAreHeld) {
  constexpr int kIdle = 3000;
  if (!allowDescriptors(2 * kIdle + 512)) GTEST_SKIP() << "too few descriptors allowed";
  LoopbackTimings t = fastTimings();
  t.idleTimeout = 120s;
  start(files(), t);
  const int before = threadCount();
  const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    ASSERT_TRUE(idle.back()->send(get)) << i;
    ASSERT_TRUE(idle.back()->readFor("<svg/>", 30s)) << i;
  }
  Reply r = roundTrip(port, call("Echo", R"({"args":[7]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{\"name\":\"Echo\",\"args\":[7]}}\n");
  EXPECT_LT(threadCount(), before + 16);
  int open = 0;
  for (auto& c : idle)
    open += stillOpen(*c) ? 1 : 0;
  EXPECT_EQ(open, kIdle);
}

// Clients that send their header, or a call's body, a byte now and then hold no place that a
// call needs: a call is answered while all of them are still connected.
TEST_F(LoopbackTest, ACallIsAnsweredWhileSlowClientsTrickle) {
  if (!allowDescriptors(2048)) GTEST_SKIP() << "too few descriptors allowed";
  LoopbackTimings t = fastTimings();
  // Longer than the test: only a fault of the server may end the slow clients here.
  t.headerTimeout = 60s;
  t.bodyTimeout = 60s;
  t.bodyRateGrace = 60s;
  start(files(), t);
  struct Slow {
    std::unique_ptr<RawClient> client;
    std::string rest;  // sent a byte at a time
  };
  std::vector<Slow> slow;
  const std::string header =
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Pad: {}\r\n\r\n", host, std::string(2000, 'a'));
  const std::string body = call("Echo", R"({"args":[)" + std::string(1000, ' ') + "]}");
  const std::size_t bodyStart = body.find("\r\n\r\n") + 4;
  for (int i = 0; i < 500; ++i) {
    const std::string& whole = i < 300 ? header : body;
    const std::size_t first = i < 300 ? 1 : bodyStart + 1;
    Slow s{std::make_unique<RawClient>(port), whole.substr(first)};
    ASSERT_TRUE(s.client->connected());
    ASSERT_TRUE(s.client->send(whole.substr(0, first)));
    slow.push_back(std::move(s));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) {
        if (s.rest.size() > 1) {
          s.client->send(s.rest.substr(0, 1));
          s.rest.erase(0, 1);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  ScopeExit stopTrickle([&] {
    done = true;
    trickle.join();
  });
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    Reply r = roundTrip(port, call("Echo", R"({"args":[1]})"));
    EXPECT_EQ(r.status, 200);
  }
  done = true;
  trickle.join();
  stopTrickle.release();
  int open = 0;
  for (auto& s : slow)
    open += stillOpen(*s.client) ? 1 : 0;
  EXPECT_EQ(open, 500);
}

// A body that comes slower than the minimum rate loses its connection once its first seconds
// have passed, long before the body's whole time; a body sent at once is answered.
TEST_F(LoopbackTest, BodyBelowTheMinimumRateLosesItsConnection) {
  LoopbackTimings t = fastTimings();
  t.bodyTimeout = 60s;
  t.bodyRateGrace = 300ms;
  t.minBodyRate = 1000;
  start(files(), t);
  RawClient slow(port);
  const std::string request = call("Echo", R"({"args":[)" + std::string(5000, ' ') + "]}");
  const std::size_t bodyStart = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(slow.send(request.substr(0, bodyStart + 10)));
  bool ended = false;
  const auto until = Clock::now() + 10s;
  for (std::size_t i = bodyStart + 10; i < request.size() && !ended && Clock::now() < until; ++i) {
    slow.send(request.substr(i, 1));
    ended = slow.readToEnd(100ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(slow.received, "");
  EXPECT_EQ(roundTrip(port, request).status, 200);
}

// At the bound a newcomer takes the place of the connection idle for longest, then of the next
// idle one, and only then of the unfinished request that came slowest (the older of two headers
// that came to nothing).
TEST_F(LoopbackTest, TheBoundGivesUpIdleConnectionsBeforeSlowRequests) {
  LoopbackTimings t = fastTimings();
  t.headerTimeout = 60s;
  t.idleTimeout = 60s;
  t.maxConnections = 4;
  start(files(), t);
  const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  RawClient idleOld(port);
  ASSERT_TRUE(idleOld.send(get));
  ASSERT_TRUE(idleOld.readFor("<svg/>"));
  std::this_thread::sleep_for(50ms);
  RawClient idleNew(port);
  ASSERT_TRUE(idleNew.send(get));
  ASSERT_TRUE(idleNew.readFor("<svg/>"));
  RawClient headerOld(port);
  ASSERT_TRUE(headerOld.send("GET / HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(50ms);
  RawClient headerNew(port);
  ASSERT_TRUE(headerNew.send("GET / HTTP/1.1\r\nHo"));
  // Newcomers may take only places of connections that had their time to show what they are.
  std::this_thread::sleep_for(1200ms);

  struct Step {
    RawClient* closed;
    std::vector<RawClient*> open;
  };
  const std::vector<Step> steps = {
      {&idleOld, {&idleNew, &headerOld, &headerNew}},
      {&idleNew, {&headerOld, &headerNew}},
      {&headerOld, {&headerNew}},
  };
  // Each newcomer stays, kept alive, so that the bound stays reached; it is too young to give
  // its own place up to the next one.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (const auto& step : steps) {
    SCOPED_TRACE(&step - steps.data());
    newcomers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(newcomers.back()->send(get));
    EXPECT_TRUE(newcomers.back()->readFor("<svg/>"));
    EXPECT_TRUE(step.closed->readToEnd(5s));
    for (RawClient* c : step.open)
      EXPECT_TRUE(stillOpen(*c));
  }
}

// However many calls wait on unreachable services, a cheap call is answered while they are all
// still held.
TEST_F(LoopbackTest, ACheapCallIsAnsweredWhileLongCallsAreHeld) {
  if (!allowDescriptors(1024)) GTEST_SKIP() << "too few descriptors allowed";
  for (const int held : {31, 40, 100}) {
    SCOPED_TRACE(held);
    {
      std::lock_guard lock(holdMu);
      heldOrder.clear();
      releases = 0;
      callsWaiting = 0;
    }
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < held; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->send(call("RefreshProviderStats", R"({"args":[]})")));
    }
    // Every one of them inside or waiting its turn.
    ASSERT_TRUE(
        waitHolds([&] { return static_cast<int>(heldOrder.size()) + callsWaiting == held; }));
    Reply r = roundTrip(port, call("Echo", R"({"args":[1]})"), 5s);
    EXPECT_EQ(r.status, 200);
    {
      std::lock_guard lock(holdMu);
      EXPECT_EQ(releases, 0) << "answered only once the held calls ended";
    }
    releaseHeld(held);
    for (auto& c : clients)
      EXPECT_TRUE(c->readFor("{\"data\":[]}\n", 20s));
    stop();
  }
}

// Calls that wait for their turn are taken in the order they came.
TEST_F(LoopbackTest, WaitingCallsAreTakenInTheOrderTheyCame) {
  start();
  const int first = 32;  // as many as may run at once: any further call waits
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < first; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send(call("RefreshProviderStats", R"({"args":[-1]})")));
  }
  // Every one of them inside or waiting; then each further call waits its turn before the next
  // one is sent, so that the order of arrival is known.
  ASSERT_TRUE(
      waitHolds([&] { return static_cast<int>(heldOrder.size()) + callsWaiting == first; }));
  std::size_t running = 0;
  {
    std::lock_guard lock(holdMu);
    running = heldOrder.size();
  }
  ASSERT_GE(running, 8u);
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(
        clients.back()->send(call("RefreshProviderStats", fmt::format(R"({{"args":[{}]}})", i))));
    ASSERT_TRUE(waitHolds(
        [&] { return static_cast<int>(heldOrder.size()) + callsWaiting == first + i + 1; }));
  }
  // One held call ends at a time: each lets the next waiting one in.
  for (std::size_t n = running + 1; n <= clients.size(); ++n) {
    releaseHeld(1);
    ASSERT_EQ(waitHeld(n), n);
  }
  std::vector<int> after;
  {
    std::lock_guard lock(holdMu);
    after.assign(heldOrder.begin() + static_cast<std::ptrdiff_t>(running), heldOrder.end());
  }
  std::vector<int> want(first - running, -1);
  for (int i = 0; i < 6; ++i)
    want.push_back(i);
  EXPECT_EQ(after, want);
}

// Reports of a whole project, however many, take two runners at most while they are read (the
// stub holds them as a large project's reports would): a cheap call is answered while they are all
// still held, and the reports waiting their turn are taken in the order they came.
TEST_F(LoopbackTest, CheapCallsAreAnsweredBesideManyReportCalls) {
  if (!allowDescriptors(1024)) GTEST_SKIP() << "too few descriptors allowed";
  for (const int reports : {40, 200}) {
    SCOPED_TRACE(reports);
    {
      std::lock_guard lock(holdMu);
      heldOrder.clear();
      releases = 0;
      callsWaiting = 0;
    }
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < reports; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->send(call("GetProject", fmt::format(R"({{"args":[{}]}})", i))));
      // Each call inside or waiting before the next is sent: the order of arrival is known.
      ASSERT_TRUE(waitHolds([&] {
        return static_cast<int>(heldOrder.size()) + callsWaiting == i + 1;
      })) << i;
    }
    Reply r = roundTrip(port, call("Echo", R"({"args":[1]})"), 10s);
    EXPECT_EQ(r.status, 200);
    {
      std::lock_guard lock(holdMu);
      EXPECT_EQ(releases, 0) << "answered only once the reports ended";
      EXPECT_EQ(heldOrder.size(), 2u) << "reports inside at once";
    }
    // One report ends at a time: each lets the next waiting one in.
    for (int n = 3; n <= reports; ++n) {
      releaseHeld(1);
      ASSERT_EQ(waitHeld(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
    }
    releaseHeld(2);
    std::vector<int> want(static_cast<std::size_t>(reports));
    for (int i = 0; i < reports; ++i)
      want[static_cast<std::size_t>(i)] = i;
    {
      std::lock_guard lock(holdMu);
      EXPECT_EQ(heldOrder, want);
    }
    for (auto& c : clients)
      EXPECT_TRUE(c->readFor("{\"data\":[]}\n", 20s));
    stop();
  }
}

long residentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Readers that take nothing of their large answers hold no more than the bound of the answers
// being written: further reports wait, in order, without being made, until a reader leaves or
// takes its answer whole; then each is made and answered.
TEST_F(LoopbackTest, AnswersHeldForStalledReadersAreBounded) {
  LoopbackTimings t = fastTimings();
  t.writeTimeout = 60s;  // only their leaving ends the stalled readers here
  t.maxAnswerBytes = 2 * kBigAnswer;
  start(files(), t);
  // The text every answer copies is made once, before: it is not an answer held.
  (void)bigBody();
  const long before = residentKB();
  constexpr int kReaders = 6;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    readers.push_back(std::make_unique<RawClient>(port, 4096));
    ASSERT_TRUE(readers.back()->send(call("GetLatestProject", R"({"args":["p"]})")));
    ASSERT_TRUE(waitHolds([&] { return reportsMade + callsWaiting == i + 1; }));
    {
      std::lock_guard lock(holdMu);
      EXPECT_EQ(reportsMade, std::min(i + 1, 2)) << "an answer made beyond the bound";
    }
    // An answer counts among those held once its call has ended, which is before its first
    // bytes go out; the next call must not come while the answer is made but not yet counted.
    if (i < 2) {
      ASSERT_TRUE(readers.back()->arrivingWithin(20s));
    }
  }
  // Two answers held, four waiting unmade (each answer is kBigAnswer bytes).
  EXPECT_LT(residentKB() - before, static_cast<long>(4 * kBigAnswer / 1024));
  // Two readers leave: two more answers are made for the next ones in line.
  readers[0].reset();
  readers[1].reset();
  EXPECT_TRUE(waitHolds([&] { return reportsMade == 4; }));
  // The rest take their answers whole; each one taken lets the next be made.
  for (int i = 2; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(readers[static_cast<std::size_t>(i)]->readToEnd(60s));
    Reply r = parseReply(readers[static_cast<std::size_t>(i)]->received);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), bigBody().size());
  }
  std::lock_guard lock(holdMu);
  EXPECT_EQ(reportsMade, kReaders);
}

// The states of the server's ends of the connections from `clientPorts` to `serverPort` in the
// kernel's socket table (hexadecimal, "01" established, "08" waiting for the server to close; ""
// when one is gone altogether), in the order of `clientPorts`; nothing when the table cannot be
// read. The table is read once for them all: on a machine where many tests run it holds tens of
// thousands of rows, and a read for each port took longer than the calls a test holds meanwhile.
std::optional<std::vector<std::string>> serverEndStates(int serverPort,
                                                        const std::vector<int>& clientPorts) {
  auto table = readSocketTable("/proc/net/tcp");
  if (!table) return std::nullopt;
  const std::string local = fmt::format("0100007F:{:04X}", serverPort);
  std::vector<std::string> remotes;
  for (int p : clientPorts)
    remotes.push_back(fmt::format("0100007F:{:04X}", p));
  std::vector<std::string> states(clientPorts.size());
  // A row: "slot: local remote state ...", fields apart by spaces.
  const auto field = [](std::string_view& rest) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return rest = {};
    rest.remove_prefix(begin);
    const std::string_view f = rest.substr(0, rest.find(' '));
    rest.remove_prefix(f.size());
    return f;
  };
  for (std::string_view rest = *table; !rest.empty();) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    field(line);
    if (field(line) != local) continue;
    const std::string_view remote = field(line);
    const std::string_view state = field(line);
    for (std::size_t i = 0; i < remotes.size(); ++i)
      if (remote == remotes[i]) states[i] = state;
  }
  return states;
}

// Whether the server's end has left the established state (it closed its socket), as the kernel's
// socket table tells: the client sees the end only once it has read what the server's socket
// still holds.
bool serverEndClosed(int serverPort, int clientPort) {
  const auto states = serverEndStates(serverPort, {clientPort});
  return states && states->front() != "01";
}

// The server's ends of the clients' connections are let go: each client's side closed and the
// server closed its own after it (neither in use nor waiting for the server to close).
bool serverEndsReleased(int serverPort, const std::vector<int>& clientPorts) {
  const auto states = serverEndStates(serverPort, clientPorts);
  return states && std::all_of(states->begin(), states->end(),
                               [](const std::string& s) { return s != "01" && s != "08"; });
}

// Report calls whose clients left while they waited for a report place are dropped, never made:
// once the places free, the next report made is the one of a client still there.
TEST_F(LoopbackTest, ReportCallsWhoseClientsLeftAreNeverMade) {
  start();
  std::vector<std::unique_ptr<RawClient>> inside;
  for (int i = 0; i < 2; ++i) {
    inside.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(inside.back()->send(call("GetProject", fmt::format(R"({{"args":[{}]}})", i))));
  }
  ASSERT_EQ(waitHeld(2), 2u);
  constexpr int kGone = 20;
  std::vector<int> gonePorts;
  for (int i = 0; i < kGone; ++i) {
    RawClient gone(port);
    gonePorts.push_back(gone.localPort());
    ASSERT_TRUE(gone.send(call("GetProject", fmt::format(R"({{"args":[{}]}})", 100 + i))));
    ASSERT_TRUE(waitHolds([&] { return callsWaiting == i + 1; })) << i;
  }  // each client closes once its call waits
  bool released = false;
  for (const auto until = Clock::now() + 10s; !released && Clock::now() < until;) {
    released = serverEndsReleased(port, gonePorts);
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released) << "the connections of clients that left are still held";
  RawClient fresh(port);
  ASSERT_TRUE(fresh.send(call("GetProject", R"({"args":[7]})")));
  ASSERT_TRUE(waitHolds([&] { return callsWaiting == kGone + 1; }));
  releaseHeld(1 << 20);
  for (auto& c : inside)
    EXPECT_TRUE(c->readFor("{\"data\":[]}\n", 20s));
  EXPECT_TRUE(fresh.readFor("{\"data\":[]}\n", 20s));
  std::lock_guard lock(holdMu);
  EXPECT_EQ(heldOrder, (std::vector<int>{0, 1, 7})) << "reports of clients that left were made";
}

// A large answer is written for as long as its reader takes it; only a reader that takes nothing
// for the write deadline loses its connection.
TEST_F(LoopbackTest, TheWriteDeadlineIsForProgressNotForTheWholeAnswer) {
  LoopbackTimings t = fastTimings();
  // Long enough that a busy machine's pause in the reading thread is not taken for a stall.
  t.writeTimeout = 3s;
  start(files(), t);
  struct Case {
    std::string reader;
    std::function<void(RawClient&)> read;
    bool whole;
  };
  const std::vector<Case> cases = {
      // Reads on only once the server has closed its end: the deadline passed with nothing taken.
      {"stalled",
       [&](RawClient& c) {
         c.readFor("\r\n\r\n");
         const auto until = Clock::now() + 60s;
         while (!serverEndClosed(port, c.localPort()) && Clock::now() < until)
           std::this_thread::sleep_for(20ms);
         c.readToEnd(10s);
       },
       false},
      // The answer takes half as long again as the deadline, taken a little at a time.
      {"slower than the answer's size per deadline",
       [&](RawClient& c) { c.readAtRate(static_cast<double>(kBigAnswer) / 4.5, 60s); }, true},
      {"fast", [](RawClient& c) { c.readToEnd(10s); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    RawClient client(port, 64 * 1024);
    ASSERT_TRUE(client.send(call("Big", R"({"args":[]})")));
    c.read(client);
    EXPECT_TRUE(client.ended);
    Reply r = parseReply(client.received);
    ASSERT_EQ(r.status, 200);
    const std::size_t length = std::stoul(r.header("Content-Length"));
    EXPECT_GT(length, kBigAnswer);
    EXPECT_EQ(r.body.size() == length, c.whole) << r.body.size() << " of " << length;
  }
}

// At the stream limit a new stream closes one that had its time: first one that is not taking what
// is written to it, else the one that has lived least; the stream that has lived longest and reads
// well is the last to go. Only when every open stream has just opened is the newcomer refused.
TEST_F(LoopbackTest, AtTheStreamLimitTheStreamThatLivedLeastGivesWay) {
  LoopbackTimings t = fastTimings();
  t.maxStreams = 3;
  t.settleTime = 1500ms;
  t.writeTimeout = 60s;
  start(files(), t);
  RawClient stalled(port, 4096);  // reads nothing after its first lines
  RawClient page(port);
  RawClient newer(port);
  for (RawClient* c : {&stalled, &page, &newer}) {
    ASSERT_TRUE(c->send(eventsRequest()));
    ASSERT_TRUE(c->readFor(": подключено\n\n"));
  }
  // Every open stream has just opened: the next one is refused.
  Reply refused = roundTrip(port, eventsRequest());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Слишком много открытых потоков событий\n");

  // An event far larger than the socket buffers: the readers take it, the stalled stream's write
  // begins (its first bytes come) and stays unfinished.
  iface->broadcast("big", Json(std::string(8u << 20, 'x')));
  for (RawClient* c : {&page, &newer})
    ASSERT_TRUE(c->readUntil(
        [](const std::string& r) {
          return r.find("xx\"}\n\n", r.size() > 64 ? r.size() - 64 : 0) != std::string::npos;
        },
        30s));
  page.received.clear();
  ASSERT_TRUE(stalled.readFor("data: {"));
  // The streams are older than the settle time, and the stalled write has lasted as long (a time
  // that has passed, not a guess at another thread's progress).
  std::this_thread::sleep_for(t.settleTime + 100ms);

  // The stalled stream's end is told by its subscription: its client would first have to read
  // what its socket still holds, a few bytes a turn.
  RawClient first(port);
  ASSERT_TRUE(first.send(eventsRequest()));
  EXPECT_TRUE(first.readFor(": подключено\n\n"));
  EXPECT_TRUE(stillOpen(page));
  EXPECT_TRUE(stillOpen(newer));
  const auto until = Clock::now() + 10s;
  while (iface->subscriberCount() > 3 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(iface->subscriberCount(), 3u) << "the stalled stream is still open";

  // The settled ones are `page` and `newer`: the one that lived least goes.
  RawClient second(port);
  ASSERT_TRUE(second.send(eventsRequest()));
  EXPECT_TRUE(second.readFor(": подключено\n\n"));
  EXPECT_TRUE(newer.readToEnd(10s));
  EXPECT_TRUE(stillOpen(page));
  EXPECT_TRUE(stillOpen(first));
  iface->broadcast("e", Json(1));
  for (RawClient* c : {&page, &first, &second})
    EXPECT_TRUE(c->readFor("\"payload\":1}"));
}

// What holds the places a flood takes: sockets that never send a byte, sockets that each send one
// request and keep the connection, or event streams; each one the server ends is opened again at
// once.
enum class FloodKind { silent, oneRequest, streams };

class Flood {
public:
  Flood(FloodKind kind, int sockets, int port, std::string request)
      : thread_([this, kind, sockets, port, request = std::move(request)] {
          std::vector<std::unique_ptr<RawClient>> socks(static_cast<std::size_t>(sockets));
          while (!done_) {
            for (auto& s : socks) {
              if (s && !s->endedNow()) continue;
              // A place given up: a request refused or cut before its answer is not one.
              if (s && (kind == FloodKind::silent || s->received.starts_with("HTTP/1.1 200")))
                ended_.fetch_add(1);
              s = std::make_unique<RawClient>(port);
              if (kind != FloodKind::silent) s->send(request);
            }
            // A pace for the loop only: nothing of the test waits on it.
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the server has ended `n` more of the flood's sockets than it had at the call, each
  // after it had its place (answered, or its stream open).
  bool waitEnded(int n, std::chrono::milliseconds limit = 30s) {
    const int target = ended_.load() + n;
    const auto until = Clock::now() + limit;
    while (ended_.load() < target) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

private:
  std::atomic<bool> done_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// Floods twice as large as the bound (or the stream limit), each going on while it is pushed out:
// a kept-alive client that has made its calls keeps its connection and has every further call
// answered, a new client's every call is answered, and the page's event stream, open since before
// the flood and reading every event, stays open.
TEST_F(LoopbackTest, FloodsPastTheBoundLeaveCallersTheirPlaces) {
  struct Case {
    std::string name;
    FloodKind kind;
  };
  const std::vector<Case> cases = {
      {"silent sockets", FloodKind::silent},
      {"one request each, kept", FloodKind::oneRequest},
      {"event streams reopened", FloodKind::streams},
  };
  constexpr int kBound = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTimings t = fastTimings();
    t.headerTimeout = 60s;
    t.idleTimeout = 60s;
    t.maxConnections = kBound;
    t.maxStreams = kBound;
    t.settleTime = 500ms;
    start(files(), t);
    const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);
    RawClient page(port);
    ASSERT_TRUE(page.send(eventsRequest()));
    ASSERT_TRUE(page.readFor(": подключено\n\n"));
    // The page's connection has made its first calls before the flood begins.
    RawClient kept(port);
    for (int i = 0; i < 2; ++i) {
      kept.received.clear();
      ASSERT_TRUE(kept.send(get));
      ASSERT_TRUE(kept.readFor("<svg/>"));
    }
    Flood flood(c.kind, 2 * kBound, port, c.kind == FloodKind::streams ? eventsRequest() : get);
    // The flood is past the bound and being pushed out, once for each of its sockets.
    ASSERT_TRUE(flood.waitEnded(2 * kBound));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      kept.received.clear();
      ASSERT_TRUE(kept.send(get));
      EXPECT_TRUE(kept.readFor("<svg/>", 10s)) << "the kept-alive connection lost";
      Reply r = roundTrip(port, call("Echo", R"({"args":[1]})"), 10s);
      EXPECT_EQ(r.status, 200) << "a new client's call not answered";
      iface->broadcast("tick", Json(i));
      EXPECT_TRUE(page.readFor(fmt::format("\"payload\":{}}}", i), 10s))
          << "the page's stream ended";
      ASSERT_TRUE(flood.waitEnded(kBound / 2));
    }
    flood.stop();
    stop();
  }
}

// Under a flood of sockets that each make one call and keep their connection, each opened again
// as soon as the server closes it, a new caller is answered within a fraction of the settle time:
// the flood's idle connections give their places up as fast as newcomers come, instead of a queue
// of them each waiting out its settle time ahead of the caller. So also when the flood is many
// times the bound, its surplus queued ahead of the caller: the ceiling is a bound on a hang (the
// old admission, one place at a time, kept the caller behind the whole surplus for many seconds).
TEST_F(LoopbackTest, ANewCallerIsAnsweredSoonUnderAFloodOfKeptRequests) {
  constexpr int kBound = 8;
  for (const int times : {2, 6, 24}) {
    SCOPED_TRACE(fmt::format("a flood of {} times the bound", times));
    LoopbackTimings t = fastTimings();
    t.headerTimeout = 60s;
    t.idleTimeout = 60s;
    t.maxConnections = kBound;
    t.settleTime = 3s;
    start(files(), t);
    const std::string get = fmt::format("GET /logo.svg HTTP/1.1\r\nHost: {}\r\n\r\n", host);
    Flood flood(FloodKind::oneRequest, times * kBound, port, get);
    ASSERT_TRUE(flood.waitEnded(2 * kBound));
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // A ceiling of half the settle time at twice the bound: the caller waited for no settle
      // time. Past that, 5 s: the caller is not left behind the flood's surplus.
      const std::chrono::milliseconds ceiling = times == 2 ? t.settleTime / 2 : 5s;
      Reply r = roundTrip(port, call("Echo", R"({"args":[1]})"), ceiling);
      EXPECT_EQ(r.status, 200);
    }
    flood.stop();
    stop();
  }
}

// Under a flood of event streams past the stream limit, each opened again as soon as it ends, the
// page's own stream (of the page it loaded) keeps its place whenever it opened: before the flood,
// after it began, or again in the middle of it, as a reload or a reconnecting page does. The
// flood's streams give way among themselves.
TEST_F(LoopbackTest, ThePagesStreamKeepsItsPlaceUnderAStreamFlood) {
  enum class Opened { before, during, again };
  const std::vector<std::pair<std::string, Opened>> cases = {
      {"opened before the flood", Opened::before},
      {"opened after the flood began", Opened::during},
      {"opened again in the middle of it", Opened::again},
  };
  constexpr int kStreams = 8;
  for (const auto& [what, opened] : cases) {
    SCOPED_TRACE(what);
    LoopbackTimings t = fastTimings();
    t.headerTimeout = 60s;
    t.idleTimeout = 60s;
    t.maxStreams = kStreams;
    t.settleTime = 300ms;
    start(files(), t);
    // The page's cookies, as its browser keeps them from loading it.
    const Reply page = roundTrip(
        port, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
    std::string cookies;
    for (const auto& [name, value] : page.headers)
      if (lower(name) == "set-cookie")
        cookies += (cookies.empty() ? "" : "; ") + value.substr(0, value.find(';'));
    const std::string pageEvents =
        fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host, cookies);
    auto stream = std::make_unique<RawClient>(port);
    // Refused while every open stream has just opened, the page tries again, as it does.
    auto open = [&] {
      for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        stream = std::make_unique<RawClient>(port);
        ASSERT_TRUE(stream->send(pageEvents));
        if (stream->readFor(": подключено\n\n", 10s)) return;
        ASSERT_TRUE(stream->received.starts_with("HTTP/1.1 503"))
            << stream->received.substr(0, 200);
      }
      FAIL() << "the page's stream was never opened";
    };
    if (opened == Opened::before) open();
    Flood flood(FloodKind::streams, 2 * kStreams, port, eventsRequest());
    ASSERT_TRUE(flood.waitEnded(2 * kStreams));
    if (opened != Opened::before) open();
    if (opened == Opened::again) {
      ASSERT_TRUE(flood.waitEnded(kStreams));
      stream.reset();
      open();
    }
    // Five settle times of the flood being pushed out while the page's stream stays and reads
    // every event.
    const auto began = Clock::now();
    for (int i = 0; Clock::now() - began < 5 * t.settleTime; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(flood.waitEnded(kStreams / 2));
      iface->broadcast("tick", Json(i));
      ASSERT_TRUE(stream->readFor(fmt::format("\"payload\":{}}}", i), 10s))
          << "the page's stream ended";
    }
    flood.stop();
    stop();
  }
}

TEST(LoopbackPeers, OwnerIsTheRowOfTheClientsEnd) {
  const SocketEnd server = ipv4End(0x7F000001, 5177);
  const SocketEnd client = ipv4End(0x7F000001, 40000);  // port 9C40
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                             "retrnsmt   uid  timeout inode\n";
  const std::string v4Server =
      "   0: 0100007F:1439 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 7\n";
  const std::string v4Client =
      "   1: 0100007F:9C40 0100007F:1439 01 00000000:00000000 00:00000000 00000000  1001 0 8\n";
  const std::string v6Client = "   0: 0000000000000000FFFF00000100007F:9C40 "
                               "0000000000000000FFFF00000100007F:1439 01 00000000:00000000 "
                               "00:00000000 00000000  1002 0 9\n";
  struct Case {
    std::string what;
    std::string tcp;
    std::string tcp6;
    std::optional<std::uint32_t> owner;
  };
  const std::vector<Case> cases = {
      {"IPv4 client", header + v4Server + v4Client, header, 1001},
      {"IPv6 socket on the mapped address", header + v4Server, header + v6Client, 1002},
      {"only the server's own row", header + v4Server, header, std::nullopt},
      {"other port", header + v4Server + std::string(v4Client).replace(6, 13, "0100007F:9C41"),
       header, std::nullopt},
      {"damaged uid", header + std::string(v4Client).replace(77, 4, "10x1"), header, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      return path == "/proc/net/tcp" ? c.tcp : c.tcp6;
    };
    EXPECT_EQ(socketOwner(read, client, server), c.owner);
  }
}

// The kernel names the owner of exactly the client's socket, also of an IPv6 socket connected to
// the mapped IPv4 address; a pair of ends that no socket has gives nothing.
TEST(LoopbackPeers, TheKernelNamesTheOwnerOfOneSocket) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l.has_value());
  const int port = l->port();
  const SocketEnd server = ipv4End(0x7F000001, static_cast<std::uint16_t>(port));
  auto clientEnd = [](int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      return ipv4End(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    SocketEnd end;
    std::memcpy(end.address.data(), &in6->sin6_addr, 16);
    end.port = ntohs(in6->sin6_port);
    return end;
  };

  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ScopeExit closeV4([&] { ::close(v4); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(v4, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ScopeExit closeV6([&] { ::close(v6); });
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr), 1);
  ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 0);

  bool unavailable = false;
  const auto owner = askSocketOwner(clientEnd(v4), server, unavailable);
  if (unavailable) GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked here";
  EXPECT_EQ(owner, std::optional<std::uint32_t>(::geteuid()));
  EXPECT_EQ(askSocketOwner(clientEnd(v6), server, unavailable),
            std::optional<std::uint32_t>(::geteuid()));
  EXPECT_FALSE(unavailable);
  SocketEnd nobody = clientEnd(v4);
  nobody.port = static_cast<std::uint16_t>(nobody.port + 1);
  EXPECT_EQ(askSocketOwner(nobody, server, unavailable), std::nullopt);
  EXPECT_FALSE(unavailable);
}

TEST(LoopbackAnswers, WriteAPIEscapesAndReplaces) {
  struct Case {
    Result<Json> result;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Json("<b>&</b>"), 200, "{\"data\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
      {Json(nullptr), 200, "{\"data\":null}\n"},
      {Json{{"b", 1}, {"a", "x\xff"}}, 200, "{\"data\":{\"b\":1,\"a\":\"x\xEF\xBF\xBD\"}}\n"},
      {fail("нет <проекта> & \xfe"), 400,
       "{\"error\":\"нет \\u003cпроекта\\u003e \\u0026 \xEF\xBF\xBD\"}\n"},
  };
  for (const auto& [result, status, body] : cases) {
    APIReply reply = writeAPI(result);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
  }
  EXPECT_EQ(encodeEventMessage("sync:\xff", Json{{"z", ">"}}),
            "{\"name\":\"sync:\xEF\xBF\xBD\",\"payload\":{\"z\":\"\\u003e\"}}");
}

TEST(LoopbackPrepare, PortAndSocketErrors) {
  Invoker none = [](std::string_view, const Json&) -> Result<Json> { return Json(nullptr); };
  // Checked as given: 4294972473 is 5177 once cut to 32 bits.
  for (std::int64_t port : {std::int64_t{80}, std::int64_t{1023}, std::int64_t{65536},
                            std::int64_t{4294972473}, std::int64_t{-4294962119}}) {
    auto p = prepareLocalInterface(port, "", none);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "порт должен быть от 1024 до 65535");
  }
  auto taken = listenLoopback(0);
  ASSERT_TRUE(taken.has_value());
  auto p = prepareLocalInterface(taken->port(), "", none);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text().rfind("открыть локальный интерфейс: ", 0), 0u) << p.error().text();
}

// A port nobody listens on at this moment. Another process may take it before the code under
// test binds it, so the callers below go to another port when theirs was taken.
int freePort() {
  auto l = listenLoopback(0);
  return l ? l->port() : 0;
}

bool portTaken(const Error& err) {
  return err.text().find(std::system_category().message(EADDRINUSE)) != std::string::npos;
}

// The interface on a free port, which `port` then holds.
Result<PreparedInterface> prepareOnFreePort(App& app, int& port) {
  for (int attempt = 1;; ++attempt) {
    port = freePort();
    auto prepared = prepareLocalInterface(app, port, "");
    if (prepared || attempt == 10 || !portTaken(prepared.error())) return prepared;
  }
}

// The preview of `app` on a free port in `preview`, once `ready(port)` holds; a start that found
// its port taken goes to another port. The port; 0 when the preview ended otherwise or was not
// ready within a minute (a ceiling that only catches a hang).
int startPreview(App& app, const std::string& source, std::thread& preview,
                 std::atomic<bool>& ended, Status& result, const std::function<bool(int)>& ready) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const int port = freePort();
    ended = false;
    preview = std::thread([&, port] {
      result = runPreview(app, port, source);
      ended = true;
    });
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < end) {
      if (ready(port)) return port;
      std::this_thread::sleep_for(10ms);
    }
    if (!ended) return 0;
    preview.join();
    if (result || !portTaken(result.error())) return 0;
  }
  return 0;
}

TEST_F(AppTest, LoopbackCallsTheAppAndStreamsItsEvents) {
  openWithProject();
  int port = 0;
  auto prepared = prepareOnFreePort(*app, port);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Status served;
  std::thread server([&, c = ctx] {
    served = serveLocalInterface(*prepared->iface, prepared->listener, c, fastTimings());
  });
  ScopeExit stopServer([&, stopServing = cancel] {
    stopServing();
    if (server.joinable()) server.join();
  });
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string cookie = prepared->iface->cookie();

  RawClient stream(port);
  ASSERT_TRUE(stream.send(fmt::format(
      "GET /events HTTP/1.1\r\nHost: {}\r\nCookie: talvex_session={}\r\n\r\n", host, cookie)));
  EXPECT_TRUE(stream.readFor(": подключено\n\n"));

  Reply r = roundTrip(port, fmt::format("POST /api/Bootstrap HTTP/1.1\r\nHost: {}\r\nCookie: "
                                        "talvex_session={}\r\nX-Talvex-Preview: 1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: 11\r\nConnection: "
                                        "close\r\n\r\n{{\"args\":[]}}",
                                        host, cookie));
  EXPECT_EQ(r.status, 200);
  auto body = parseStrictJson(r.body);
  ASSERT_TRUE(body.has_value()) << r.body;
  EXPECT_EQ((*body)["data"]["version"], "0.4.12");
  EXPECT_EQ((*body)["data"]["projects"][0]["id"], "p");

  app->emitEvent("sync:event", Json{{"status", "ready"}});
  EXPECT_TRUE(
      stream.readFor("data: {\"name\":\"sync:event\",\"payload\":{\"status\":\"ready\"}}\n\n"));
  stopServer.release();
  cancel();
  server.join();
  EXPECT_TRUE(served.has_value());
}

// A project whose texts need escaping and mending (markup, quotes, control characters, bad
// UTF-8) after one finished run, and the report calls over it, with bad arguments and one call
// that is not a report.
class ReportAnswerTest : public AppTest {
protected:
  struct Case {
    std::string name;
    Json args;
  };
  std::vector<Case> reportCalls() {
    openWithProject();
    exec("INSERT INTO keywords(project_id, phrase, sort_order) VALUES "
         "('p', 'окна <b>&amp; \"кавычки\" \\ \x01\x1f', 5), ('p', 'плохой \xff\xfe текст', 6)");
    auto job = app->startCheck("p", searchOptions());
    EXPECT_TRUE(job.has_value()) << job.error().text();
    if (!job) return {};
    EXPECT_TRUE(events.waitDone(job->id));
    exec("UPDATE positions SET error = 'сбой <script>&\xc3', "
         "url = 'https://example.com/?a=1&b=<2>' WHERE engine = 'google'");
    exec("UPDATE checks SET error = 'текст с \t табуляцией'");
    const std::string run = scalar("SELECT id FROM checks");
    return {
        {"GetProject", Json::array({" p "})},
        {"GetLatestProject", Json::array({"p"})},
        {"GetProjectCheck", Json::array({"p", run})},
        {"GetProjectCheck", Json::array({"p"})},
        {"GetProject", Json::array({"нет"})},
        {"GetProject", Json::array({5})},
        {"GetJobs", Json::array()},
    };
  }
};

// Reports written straight from their records answer exactly what their JSON tree would.
TEST_F(ReportAnswerTest, ReportAnswersAreWrittenAsTheTreeWouldBe) {
  const auto cases = reportCalls();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const APIReply tree = writeAPI(invoke(*app, "", c.name, c.args));
    const APIReply written = answerAppCall(*app, "", c.name, c.args);
    EXPECT_EQ(written.status, tree.status);
    EXPECT_EQ(written.body, tree.body);
  }
  const APIReply report = answerAppCall(*app, "", "GetProject", Json::array({"p"}));
  EXPECT_NE(report.body.find("\\u003cb\\u003e\\u0026amp;"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find("\xEF\xBF\xBD"), std::string::npos);
}

// The window's answers of the same calls: the report's text is the value of the loopback's
// answer byte for byte, and every answer reads as the tree's dump that the window sent before.
TEST_F(ReportAnswerTest, WindowAnswersAreTheTreesValue) {
  const auto cases = reportCalls();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const Result<Json> tree = invoke(*app, "", c.name, c.args);
    const Result<std::string> text = answerAppCallText(*app, "", c.name, c.args);
    ASSERT_EQ(text.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_EQ(text.error().text(), tree.error().text());
      continue;
    }
    // The page reads the text the window sent before: the tree dumped, bad bytes replaced.
    auto value = parseStrictJson(*text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    auto before = parseStrictJson(dumpJson(*tree));
    ASSERT_TRUE(before.has_value()) << before.error().text();
    EXPECT_EQ(*value, *before);
    if (c.name != "GetJobs") {
      EXPECT_EQ("{\"data\":" + *text + "}\n", writeAPI(tree).body);
    }
  }
}

// The executable's own files hand out the session cookie with their page.
TEST_F(LoopbackTest, EmbeddedPageHandsOutTheCookie) {
  start(embeddedInterfaceFiles());
  Reply r =
      roundTrip(port, fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("Set-Cookie"));
  EXPECT_NE(r.body.find("<head><meta name=\"talvex-transport\" content=\"http\">"),
            std::string::npos);
}

TEST_F(AppTest, PreviewServesUntilInterrupted) {
  open(options());
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  std::atomic<bool> ended{false};
  Status result;
  std::thread preview;
  const int port = startPreview(*app, "", preview, ended, result, [](int port) {
    RawClient c(port);
    return c.connected() &&
           c.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                              port)) &&
           c.readToEnd(2s) && parseReply(c.received).has("Set-Cookie");
  });
  const bool serving = port != 0;
  if (!ended) ::kill(::getpid(), SIGINT);
  if (preview.joinable()) preview.join();
  ASSERT_TRUE(serving) << (result ? "" : result.error().text());
  EXPECT_TRUE(result.has_value()) << result.error().text();
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  RawClient closed(port);
  EXPECT_FALSE(closed.connected());
}

// Ctrl+C while a loopback client waits for an import: the import is cancelled at once, so the
// call answers and the preview ends instead of waiting for the whole import.
TEST_F(AppTest, AnInterruptCancelsTheImportACallWaitsFor) {
  std::atomic<bool> importing{false};
  AppOptions o = options();
  o.importRunner = [&](const Context& ctx, const std::string&, store::Store&,
                       const importer::FullImportOptions&, importer::FullImportReport&) -> Status {
    importing = true;
    // Long enough to outlast the test's bounds unless cancelled.
    for (int i = 0; i < 6000 && !ctx.done(); ++i)
      std::this_thread::sleep_for(10ms);
    if (auto err = ctx.err()) return fail(*err);
    return ok();
  };
  open(std::move(o));
  std::atomic<bool> ended{false};
  Status result;
  std::thread preview;
  std::string cookie;
  const int port = startPreview(*app, dir().string(), preview, ended, result, [&](int port) {
    RawClient c(port);
    if (!c.connected() ||
        !c.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                            port)) ||
        !c.readToEnd(2s)) {
      return false;
    }
    const std::string set = parseReply(c.received).header("Set-Cookie");
    const auto at = set.find("talvex_session=");
    if (at != std::string::npos) cookie = set.substr(at + 15, 64);
    return !cookie.empty();
  });
  if (port == 0) {
    if (!ended) ::kill(::getpid(), SIGINT);
    if (preview.joinable()) preview.join();
    FAIL() << "the preview did not serve: " << (result ? "" : result.error().text());
  }
  const std::string host = fmt::format("127.0.0.1:{}", port);
  Reply answer;
  std::thread caller([&] {
    const std::string body = R"({"args":[0]})";
    answer = roundTrip(port, fmt::format("POST /api/ImportVantrelFolder HTTP/1.1\r\nHost: {}\r\n"
                                         "Cookie: talvex_session={}\r\nX-Talvex-Preview: 1\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}"
                                         "\r\nConnection: close\r\n\r\n{}",
                                         host, cookie, body.size(), body));
  });
  for (int i = 0; i < 2000 && !importing && !ended; ++i)
    std::this_thread::sleep_for(5ms);
  const bool started = importing;
  if (!ended) ::kill(::getpid(), SIGINT);
  preview.join();
  caller.join();
  ASSERT_EQ(cookie.size(), 64u);
  ASSERT_TRUE(started);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  auto job = app->getVantrelImport();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, "cancelled");
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_NE(
      answer.body.find("Импорт отменён. Для продолжения можно повторно выбрать тот же источник."),
      std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace talvex::app::testing
