// The loopback server under clients that hold connections without finishing anything: how long
// other clients' calls take meanwhile, and what the server spends on them.
//
// The server (the App over a fresh data directory, the program's own limits) runs in a child
// process, so that its threads and resident memory are its own; this process plays the clients
// over real sockets on 127.0.0.1. Loads, each for --seconds S (default 20), one after the other:
//   idle        --idle N (3000) kept-alive connections, each after one answered GET
//   headers     300 sockets sending their header one byte a second
//   bodies      200 sockets sending a call's body one byte a second
//   lingering   200 sockets that got a refusal and go on sending a byte each half second
// A socket the server closes is opened again at once, so the load holds for the whole time.
// Meanwhile a call of GetJobs on a new connection every 250 ms, each given at most 10 s. Then a
// plain loop of Bootstrap calls on one kept-alive connection for --seconds (with --loads 0, only
// that loop).
//
// Then the rows of clients that hold what a call needs (with --rows 0, none of them):
//   long calls  40 and 100 calls that each stay --hold-ms (8000) inside the App, as a service
//               account refresh does with the services unreachable; meanwhile five Bootstrap calls
//               on new connections
//   slow reader a 56 MB answer (GetProject stands for a large project's report) read at 5, 3 and
//               1 MB/s: how much of it arrives
//   streams     1,000 event streams held, then the page's own stream and a Bootstrap call
//   flood       --flood N (6000) sockets that never send a byte, each opened again as soon as the
//               server closes it, past the connection bound; meanwhile a kept-alive client calls
//               Bootstrap every 250 ms and a new connection calls GetJobs every 250 ms
//   flood requests  the same with sockets that each send one request and keep the connection
//   flood streams   --flood N event streams, each opened again as soon as it ends, past the stream
//               limit; meanwhile the page's own stream, and that of a page loaded 5 s into the
//               flood: how often each was ended
//   report calls 40 and 200 report calls of a 6.1 MB report (GetLatestProject stands for it)
//               read at full speed, with a Bootstrap call every 100 ms meanwhile, beside five in
//               quiet
//   abandoned reports 100 report calls whose clients close right after sending them, then one
//               of a client that stays: its time, and the server's CPU time meanwhile
//   slow readers 200 readers of the report taking 64 KB a second each: the server's resident
//               size before, at its peak and after they left, and five Bootstrap calls meanwhile
// --bound N serves with at most N connections (0: the program's own bound); --holders 0 leaves out
// the long calls, slow reader and streams rows.
//
// Output: one "name: value unit" line per figure: for each load the calls answered and sent,
// the worst and the median latency, the server's threads and resident size (VmRSS) at the
// load's end; the Bootstrap calls per second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <mutex>

#include "app/app.h"
#include "app/dispatch.h"
#include "core/context.h"
#include "core/json.h"
#include "loopback/loopback.h"
#include "platform/credentials.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_loopback: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int idle = 3000;
  int seconds = 20;
  bool loads = true;
  bool rows = true;
  int holdMs = 8000;
  int flood = 6000;
  int bound = 0;
  bool holders = true;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const int v = std::atoi(argv[++i]);
    if (a == "--idle") {
      o.idle = v;
    } else if (a == "--seconds") {
      o.seconds = v;
    } else if (a == "--loads") {
      o.loads = v != 0;
    } else if (a == "--rows") {
      o.rows = v != 0;
    } else if (a == "--hold-ms") {
      o.holdMs = v;
    } else if (a == "--flood") {
      o.flood = v;
    } else if (a == "--bound") {
      o.bound = v;
    } else if (a == "--holders") {
      o.holders = v != 0;
    } else {
      die("unknown option " + a +
          " (--idle N, --seconds S, --loads 0|1, --rows 0|1, --holders 0|1, --hold-ms MS, "
          "--flood N, --bound N)");
    }
  }
  return o;
}

constexpr std::size_t kBigAnswer = 56000000;
constexpr std::size_t kReportAnswer = 6100000;

// The server's side: serves until the parent closes `control`. The App answers every call but
// two stand-ins: RefreshProviderStats stays `holdMs` inside, as with the services unreachable, and
// GetProject answers kBigAnswer bytes, as a large project's report.
[[noreturn]] void runServer(const fs::path& dir, int portOut, int control, const Options& o) {
  talvex::platform::MemoryKeySource keys;
  auto app = talvex::app::App::openAtDataDirectory(dir, keys, {});
  if (!app) die("open: " + app.error().text());
  int port = 0;
  {
    auto probe = talvex::app::listenLoopback(0);
    if (!probe) die("port: " + probe.error().text());
    port = probe->port();
  }
  talvex::app::App& a = **app;
  const auto big = std::make_shared<talvex::Json>(std::string(kBigAnswer - 10, 'x'));
  const auto report = std::make_shared<talvex::Json>(std::string(kReportAnswer - 10, 'y'));
  auto prepared = talvex::app::prepareLocalInterface(
      port, "",
      [&a, big, report, hold = std::chrono::milliseconds(o.holdMs)](
          std::string_view name, const talvex::Json& args) -> talvex::Result<talvex::Json> {
        if (name == "RefreshProviderStats") {
          std::this_thread::sleep_for(hold);
          return talvex::Json::array();
        }
        if (name == "GetProject") return *big;
        if (name == "GetLatestProject") return *report;
        return talvex::app::invoke(a, "", name, args);
      });
  if (!prepared) die("interface: " + prepared.error().text());
  talvex::app::LoopbackTimings timings;
  if (o.bound > 0) timings.maxConnections = o.bound;
  auto [ctx, cancel] = talvex::Context::withCancel(talvex::Context::background());
  std::thread watch([control, cancel = cancel] {
    char c = 0;
    while (::read(control, &c, 1) > 0) {
    }
    cancel();
  });
  if (::write(portOut, &port, sizeof port) != sizeof port) die("pipe");
  ::close(portOut);
  (void)talvex::app::serveLocalInterface(*prepared->iface, prepared->listener, ctx, timings);
  watch.join();
  (*app)->close();
  std::_Exit(0);
}

int connectTo(int port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one answer whose body is known to end with `tail`, or until the deadline; true when seen.
bool readAnswer(int fd, std::string& got, std::string_view tail, Clock::time_point until) {
  got.clear();
  while (true) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= tail.size() && got.ends_with(tail)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string callRequest(int port, const std::string& cookie, const std::string& name, bool close) {
  return fmt::format("POST /api/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: talvex_session={}\r\n"
                     "X-Talvex-Preview: 1\r\nContent-Type: application/json\r\nContent-Length: "
                     "11\r\n{}\r\n{{\"args\":[]}}",
                     name, port, cookie, close ? "Connection: close\r\n" : "");
}

// The raw answer of a load of the page.
std::string fetchPage(int port) {
  const int fd = connectTo(port, true);
  if (fd < 0) die("connect");
  sendAll(fd,
          fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// The cookies a load of the page hands out, as a Cookie header's value: the session's and the
// page's own.
std::string fetchPageCookies(int port) {
  const std::string got = fetchPage(port);
  std::string cookies;
  for (auto at = got.find("Set-Cookie: "); at != std::string::npos;
       at = got.find("Set-Cookie: ", at + 1)) {
    const auto end = got.find_first_of(";\r", at);
    cookies += (cookies.empty() ? "" : "; ") + got.substr(at + 12, end - at - 12);
  }
  return cookies;
}

std::string fetchCookie(int port) {
  const std::string got = fetchPage(port);
  const auto at = got.find("talvex_session=");
  if (at == std::string::npos) die("no cookie in the page's answer");
  return got.substr(at + 15, 64);
}

long statusField(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Sockets of one load, driven by `step` every 100 ms; a socket the server closed is opened anew.
struct Load {
  std::string name;
  int count = 0;
  // What a socket sends at `tick` (a tenth of a second each) since it was opened; empty: nothing.
  std::function<std::string(int tick, int port)> step;
};

struct Figures {
  int answered = 0;
  int sent = 0;
  double worstMs = 0;
  double medianMs = 0;
  long threads = 0;
  long rssKB = 0;
  // The kept-alive client's calls, when it ran.
  int keptAnswered = 0;
  int keptSent = 0;
  int keptEvicted = 0;
  double keptWorstMs = 0;
};

// A kept-alive client: Bootstrap every 250 ms on one connection until `done`; a connection the
// server ends is counted and opened again.
void keptAliveClient(int port, const std::string& cookie, const std::atomic<bool>& done,
                     Figures& f) {
  const std::string request = callRequest(port, cookie, "Bootstrap", false);
  int fd = -1;
  std::string got;
  while (!done) {
    const auto began = Clock::now();
    if (fd < 0) fd = connectTo(port, true);
    ++f.keptSent;
    if (fd >= 0 && sendAll(fd, request) && readAnswer(fd, got, "}\n", began + 10s)) {
      ++f.keptAnswered;
      f.keptWorstMs = std::max(
          f.keptWorstMs, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    } else {
      ++f.keptEvicted;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    std::this_thread::sleep_until(began + 250ms);
  }
  if (fd >= 0) ::close(fd);
}

Figures runLoad(const Load& load, int port, const std::string& cookie, pid_t server,
                std::chrono::seconds length, bool keptAlive = false) {
  struct Sock {
    int fd = -1;
    int tick = 0;
  };
  std::vector<Sock> socks(static_cast<std::size_t>(load.count));
  auto open = [&](Sock& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = connectTo(port, false);
    s.tick = 0;
  };
  for (auto& s : socks)
    open(s);

  std::atomic<bool> done{false};
  std::thread driver([&] {
    char buf[65536];
    while (!done) {
      for (auto& s : socks) {
        if (s.fd < 0) {
          open(s);
          continue;
        }
        // Whatever the server sent is read; its end means a new socket.
        bool ended = false;
        for (;;) {
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) continue;
          ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        if (ended) {
          open(s);
          continue;
        }
        const std::string out = load.step(s.tick++, port);
        if (!out.empty() && ::send(s.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          open(s);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(2s);  // the load in place
  Figures f;
  std::atomic<bool> keptDone{false};
  std::thread kept;
  if (keptAlive) kept = std::thread([&] { keptAliveClient(port, cookie, keptDone, f); });
  std::vector<double> latencies;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    const auto began = Clock::now();
    ++f.sent;
    const int fd = connectTo(port, true);
    std::string got;
    if (fd >= 0 && sendAll(fd, callRequest(port, cookie, "GetJobs", true)) &&
        readAnswer(fd, got, "{\"data\":[]}\n", began + 10s)) {
      ++f.answered;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_until(began + 250ms);
  }
  f.threads = statusField(server, "Threads");
  f.rssKB = statusField(server, "VmRSS");
  keptDone = true;
  if (kept.joinable()) kept.join();
  done = true;
  driver.join();
  for (auto& s : socks)
    if (s.fd >= 0) ::close(s.fd);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.worstMs = latencies.back();
    f.medianMs = latencies[latencies.size() / 2];
  }
  return f;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Reads until the server ends the connection or `until`; what came.
std::string readToEnd(int fd, Clock::time_point until) {
  std::string got;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One call on a new connection: its time in milliseconds, or -1 when it was not answered with
// 200 within `limit`.
double timedCall(int port, const std::string& cookie, const std::string& name,
                 std::chrono::seconds limit) {
  const auto began = Clock::now();
  const int fd = connectTo(port, true);
  if (fd < 0) return -1;
  double ms = -1;
  if (sendAll(fd, callRequest(port, cookie, name, true)) &&
      readToEnd(fd, began + limit).starts_with("HTTP/1.1 200"))
    ms = msSince(began);
  ::close(fd);
  return ms;
}

void printLatencies(const std::string& name, std::vector<double> ms) {
  const auto unanswered = std::count(ms.begin(), ms.end(), -1.0);
  std::sort(ms.begin(), ms.end());
  std::printf("%s answered: %ld of %zu\n", name.c_str(), static_cast<long>(ms.size()) - unanswered,
              ms.size());
  if (!ms.empty()) {
    std::printf("%s worst latency: %.1f ms\n", name.c_str(), unanswered > 0 ? -1.0 : ms.back());
    std::printf("%s median latency: %.1f ms\n", name.c_str(), ms[ms.size() / 2]);
  }
}

// The CPU time the process `pid` has spent, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;)
    f.push_back(w);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stol(f[11]) + std::stol(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `n` report calls whose clients close right after sending them, then a report call of a client
// that stays: its time, and the server's CPU time from the first call to two seconds after it.
void abandonedReportsRow(int n, int port, const std::string& cookie, pid_t server) {
  const std::string name = fmt::format("abandoned reports {}", n);
  const double before = cpuSeconds(server);
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port, true);
    if (fd < 0 || !sendAll(fd, callRequest(port, cookie, "GetLatestProject", true)))
      die("abandoned report call");
    ::close(fd);
  }
  const double ms = timedCall(port, cookie, "GetLatestProject", 60s);
  std::this_thread::sleep_for(2s);
  std::printf("%s report of a client that stays: %.1f ms\n", name.c_str(), ms);
  std::printf("%s server cpu: %.2f s\n", name.c_str(), cpuSeconds(server) - before);
  std::fflush(stdout);
}

// `n` long calls held, and five Bootstrap calls on new connections meanwhile.
void longCallsRow(int n, int port, const std::string& cookie, int holdMs) {
  const std::string name = fmt::format("long calls {}", n);
  const auto began = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port, true);
    if (fd < 0 || !sendAll(fd, callRequest(port, cookie, "RefreshProviderStats", true)))
      die("long call");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> ms(5, -1.0);
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    calls.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 200ms);
      ms[i] = timedCall(port, cookie, "Bootstrap", 120s);
    });
  }
  for (auto& t : calls)
    t.join();
  printLatencies(name + " bootstrap", ms);
  int answered = 0;
  const auto until = began + std::chrono::milliseconds(holdMs) * (n + 1) + 10s;
  for (int fd : fds) {
    answered += readToEnd(fd, until).ends_with("{\"data\":[]}\n") ? 1 : 0;
    ::close(fd);
  }
  std::printf("%s answered: %d of %d after %.1f s\n", name.c_str(), answered, n,
              msSince(began) / 1000);
  std::fflush(stdout);
}

// The large answer read at `mbps` megabytes a second: how much of it came.
void slowReaderRow(double mbps, int port, const std::string& cookie) {
  const int fd = connectTo(port, true);
  if (fd < 0 || !sendAll(fd, callRequest(port, cookie, "GetProject", true))) die("slow reader");
  const auto began = Clock::now();
  const auto until = began + std::chrono::seconds(static_cast<int>(70 / mbps) + 30);
  std::string head;
  std::size_t body = 0;
  std::size_t length = 0;
  std::size_t received = 0;
  char buf[65536];
  bool ended = false;
  while (!ended && Clock::now() < until && (length == 0 || body < length)) {
    const double allowed = mbps * 1e6 * std::chrono::duration<double>(Clock::now() - began).count();
    const double room = allowed - static_cast<double>(received);
    if (room < 1) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n =
        ::recv(fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(room)), 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    received += static_cast<std::size_t>(n);
    if (length == 0) {
      head.append(buf, static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        body = head.size() - end - 4;
      }
    } else {
      body += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  std::printf("slow reader %.0f MB/s received: %.1f of %.1f MB in %.1f s%s\n", mbps,
              static_cast<double>(body) / 1e6, static_cast<double>(length) / 1e6,
              msSince(began) / 1000, body < length ? " (cut short)" : "");
  std::fflush(stdout);
}

// Reads an event stream's answer until it is open or refused: its status, 0 when neither.
// `cookies`: the Cookie header's value (the session cookie alone unless given).
int openStream(int fd, int port, const std::string& cookie, const std::string& cookies = {}) {
  const std::string request =
      fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port,
                  cookies.empty() ? "talvex_session=" + cookie : cookies);
  if (!sendAll(fd, request)) return 0;
  std::string got;
  char buf[4096];
  const auto until = Clock::now() + 10s;
  // Open: the connect comment came; refused: the server ends the connection after its answer.
  while (got.find("подключено") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

void streamsRow(int n, int port, const std::string& cookie, pid_t server) {
  std::vector<int> fds;
  int open = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port, true);
    if (fd < 0) die("stream");
    open += openStream(fd, port, cookie) == 200 ? 1 : 0;
    fds.push_back(fd);
  }
  const int page = connectTo(port, true);
  const auto began = Clock::now();
  const int status = openStream(page, port, cookie);
  const double pageMs = msSince(began);
  const double call = timedCall(port, cookie, "Bootstrap", 10s);
  std::printf("streams %d open: %d\n", n, open);
  std::printf("streams %d page stream: %d in %.1f ms\n", n, status, pageMs);
  std::printf("streams %d bootstrap: %.1f ms\n", n, call);
  std::printf("streams %d server threads: %ld\n", n, statusField(server, "Threads"));
  std::printf("streams %d server rss: %.1f MiB\n", n,
              static_cast<double>(statusField(server, "VmRSS")) / 1024);
  std::fflush(stdout);
  ::close(page);
  for (int fd : fds)
    ::close(fd);
  std::this_thread::sleep_for(500ms);
}

// The page's event stream held while `done` is false: how many times the server ended it (it is
// opened again at once each time).
// The page's own stream, as the page keeps it: opened after `delay` with the cookies of a load of
// the page, opened again whenever it ends; `ended` counts its ends.
void pageStream(int port, const std::string& cookie, const std::atomic<bool>& done, int& ended,
                std::chrono::milliseconds delay) {
  int fd = -1;
  char buf[4096];
  for (const auto start = Clock::now() + delay; !done && Clock::now() < start;)
    std::this_thread::sleep_for(10ms);
  const std::string cookies = fetchPageCookies(port);
  while (!done) {
    if (fd < 0) {
      fd = connectTo(port, true);
      if (fd < 0 || openStream(fd, port, cookie, cookies) != 200) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(50ms);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      ++ended;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

// Five Bootstrap calls on new connections, 200 ms apart.
std::vector<double> fiveBootstraps(int port, const std::string& cookie) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(timedCall(port, cookie, "Bootstrap", 60s));
    std::this_thread::sleep_for(200ms);
  }
  return ms;
}

// `n` readers of the report, each taking at most `perSecond` bytes a second (0: as fast as it
// comes), all at once; Bootstrap meanwhile. With slow readers, the server's resident size before,
// at its peak and once they left.
void reportReadersRow(const std::string& name, int n, double perSecond, int port,
                      const std::string& cookie, pid_t server, std::chrono::seconds length) {
  {
    std::ofstream reset(fmt::format("/proc/{}/clear_refs", server));
    reset << "5";
  }
  const long before = statusField(server, "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&] {
      const int fd = connectTo(port, true);
      if (fd < 0 || !sendAll(fd, callRequest(port, cookie, "GetLatestProject", true))) {
        if (fd >= 0) ::close(fd);
        ++finished;
        return;
      }
      const auto began = Clock::now();
      std::size_t received = 0;
      char buf[65536];
      while (!done) {
        std::size_t room = sizeof buf;
        if (perSecond > 0) {
          const double allowed =
              perSecond * std::chrono::duration<double>(Clock::now() - began).count();
          if (allowed - static_cast<double>(received) < 1) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          room = std::min(room, static_cast<std::size_t>(allowed - static_cast<double>(received)));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buf, room, 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
      }
      if (received >= kReportAnswer) ++whole;
      ++finished;
      ::close(fd);
    });
  }
  // Bootstrap every 100 ms while the readers' answers go out (five calls beside slow readers).
  std::vector<double> ms;
  if (perSecond > 0) {
    ms = fiveBootstraps(port, cookie);
  } else {
    while (finished.load() < n && whole.load() < n) {
      ms.push_back(timedCall(port, cookie, "Bootstrap", 60s));
      std::this_thread::sleep_for(100ms);
    }
  }
  if (perSecond > 0) {
    std::this_thread::sleep_until(Clock::now() + length);
    done = true;
  }
  for (auto& t : readers)
    t.join();
  printLatencies(name + " bootstrap", ms);
  std::printf("%s answers whole: %d of %d\n", name.c_str(), whole.load(), n);
  std::printf("%s server rss before: %.1f MiB\n", name.c_str(), static_cast<double>(before) / 1024);
  std::printf("%s server rss peak: %.1f MiB\n", name.c_str(),
              static_cast<double>(statusField(server, "VmHWM")) / 1024);
  std::this_thread::sleep_for(2s);
  std::printf("%s server rss after they left: %.1f MiB\n", name.c_str(),
              static_cast<double>(statusField(server, "VmRSS")) / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int sockets = std::max(o.idle, o.rows ? std::max(o.flood, 1000) : 0);
  if (lim.rlim_cur < static_cast<rlim_t>(sockets) + 256)
    die(fmt::format("{} descriptors allowed, {} needed", lim.rlim_cur, sockets + 256));

  std::string pattern = (fs::temp_directory_path() / "talvex-loopback-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp " + pattern);
  const fs::path dir = pattern;

  int portPipe[2];
  int controlPipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0) die("pipe");
  const pid_t server = ::fork();
  if (server < 0) die("fork");
  if (server == 0) {
    ::close(portPipe[0]);
    ::close(controlPipe[1]);
    runServer(dir, portPipe[1], controlPipe[0], o);
  }
  ::close(portPipe[1]);
  ::close(controlPipe[0]);
  int port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) die("the server did not start");
  ::close(portPipe[0]);
  const std::string cookie = fetchCookie(port);
  const auto length = std::chrono::seconds(o.seconds);

  auto print = [](const std::string& name, const Figures& f) {
    std::printf("%s answered: %d of %d\n", name.c_str(), f.answered, f.sent);
    if (f.answered < f.sent) {
      std::printf("%s worst latency: over 10000 ms (%d unanswered)\n", name.c_str(),
                  f.sent - f.answered);
    } else {
      std::printf("%s worst latency: %.1f ms\n", name.c_str(), f.worstMs);
    }
    std::printf("%s median latency: %.1f ms\n", name.c_str(), f.medianMs);
    std::printf("%s server threads: %ld\n", name.c_str(), f.threads);
    std::printf("%s server rss: %.1f MiB\n", name.c_str(), static_cast<double>(f.rssKB) / 1024);
    std::fflush(stdout);
  };

  if (o.loads) print("quiet", runLoad({"quiet", 0, nullptr}, port, cookie, server, length));

  const std::string get = fmt::format("GET /missing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  const std::string header = fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}\r\n\r\n", port, std::string(4000, 'a'));
  const std::string body = callRequest(port, cookie, "GetJobs", false);
  const std::string bodyHead =
      body.substr(0, body.find("Content-Length")) + "Content-Length: 1000\r\n\r\n";
  const std::string refused = "GET / HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n";

  const std::vector<Load> loads = {
      {"idle", o.idle, [&](int tick, int) { return tick == 0 ? get : std::string(); }},
      {"headers", 300,
       [&](int tick, int) {
         const auto i = static_cast<std::size_t>(tick / 10);
         return tick % 10 == 0 && i < header.size() ? header.substr(i, 1) : std::string();
       }},
      {"bodies", 200,
       [&](int tick, int) {
         if (tick == 0) return bodyHead;
         return tick % 10 == 0 ? std::string(" ") : std::string();
       }},
      {"lingering", 200,
       [&](int tick, int) {
         if (tick == 0) return refused;
         return tick % 5 == 0 ? std::string("x") : std::string();
       }},
  };
  for (const auto& load : loads)
    if (o.loads) print(load.name, runLoad(load, port, cookie, server, length));

  if (o.rows) {
    if (o.holders) {
      for (int n : {40, 100})
        longCallsRow(n, port, cookie, o.holdMs);
      for (double mbps : {5.0, 3.0, 1.0})
        slowReaderRow(mbps, port, cookie);
      streamsRow(1000, port, cookie, server);
    }
    const std::string name = fmt::format("flood {}", o.flood);
    const Figures f = runLoad({name, o.flood, [](int, int) { return std::string(); }}, port, cookie,
                              server, length, true);
    print(name, f);
    std::printf("%s kept-alive answered: %d of %d, connection ended %d times\n", name.c_str(),
                f.keptAnswered, f.keptSent, f.keptEvicted);
    std::printf("%s kept-alive worst latency: %.1f ms\n", name.c_str(), f.keptWorstMs);
    std::fflush(stdout);

    const std::string page = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    const std::string requestsName = fmt::format("flood requests {}", o.flood);
    const Figures r =
        runLoad({requestsName, o.flood, [&](int tick, int) { return tick == 0 ? page : ""; }}, port,
                cookie, server, length, true);
    print(requestsName, r);
    std::printf("%s kept-alive answered: %d of %d, connection ended %d times\n",
                requestsName.c_str(), r.keptAnswered, r.keptSent, r.keptEvicted);
    std::printf("%s kept-alive worst latency: %.1f ms\n", requestsName.c_str(), r.keptWorstMs);
    std::fflush(stdout);

    const std::string events = fmt::format(
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: talvex_session={}\r\n\r\n", port,
        cookie);
    const std::string streamsName = fmt::format("flood streams {}", o.flood);
    std::atomic<bool> pageDone{false};
    int pageEnded = 0;
    int latePageEnded = 0;
    std::thread pageThread([&] { pageStream(port, cookie, pageDone, pageEnded, 0ms); });
    // A page that loads 5 s into the flood (a reload, or its stream reconnecting).
    std::thread latePageThread([&] { pageStream(port, cookie, pageDone, latePageEnded, 6500ms); });
    std::this_thread::sleep_for(1500ms);  // the first page's stream older than any newcomer
    const Figures st =
        runLoad({streamsName, o.flood, [&](int tick, int) { return tick == 0 ? events : ""; }},
                port, cookie, server, length, true);
    pageDone = true;
    pageThread.join();
    latePageThread.join();
    print(streamsName, st);
    std::printf("%s page stream ended: %d times\n", streamsName.c_str(), pageEnded);
    std::printf("%s stream of a page loaded 5 s into it ended: %d times\n", streamsName.c_str(),
                latePageEnded);
    std::fflush(stdout);

    printLatencies("quiet bootstrap", fiveBootstraps(port, cookie));
    for (int n : {40, 200})
      reportReadersRow(fmt::format("report calls {}", n), n, 0, port, cookie, server, length);
    abandonedReportsRow(100, port, cookie, server);
    // Last: the calls of readers that left while waiting their turn are still answered (to no one)
    // after them.
    reportReadersRow("slow readers 200", 200, 64e3, port, cookie, server, length);
  }

  {
    const int fd = connectTo(port, true);
    const std::string request = callRequest(port, cookie, "Bootstrap", false);
    std::string got;
    long calls = 0;
    const auto began = Clock::now();
    const auto end = began + length;
    while (Clock::now() < end) {
      if (!sendAll(fd, request) || !readAnswer(fd, got, "}\n", Clock::now() + 10s))
        die("Bootstrap call failed");
      ++calls;
    }
    const double s = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("bootstrap calls per second: %.0f\n", static_cast<double>(calls) / s);
    ::close(fd);
  }

  ::close(controlPipe[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
