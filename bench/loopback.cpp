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
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "app/loopback.h"
#include "core/context.h"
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
    } else {
      die("unknown option " + a + " (--idle N, --seconds S, --loads 0|1)");
    }
  }
  return o;
}

// The server's side: serves until the parent closes `control`.
[[noreturn]] void runServer(const fs::path& dir, int portOut, int control) {
  talvex::platform::MemoryKeySource keys;
  auto app = talvex::app::App::openAtDataDirectory(dir, keys, {});
  if (!app) die("open: " + app.error().text());
  int port = 0;
  {
    auto probe = talvex::app::listenLoopback(0);
    if (!probe) die("port: " + probe.error().text());
    port = probe->port();
  }
  auto prepared = talvex::app::prepareLocalInterface(**app, port, "");
  if (!prepared) die("interface: " + prepared.error().text());
  auto [ctx, cancel] = talvex::Context::withCancel(talvex::Context::background());
  std::thread watch([control, cancel = cancel] {
    char c = 0;
    while (::read(control, &c, 1) > 0) {
    }
    cancel();
  });
  if (::write(portOut, &port, sizeof port) != sizeof port) die("pipe");
  ::close(portOut);
  (void)talvex::app::serveLocalInterface(*prepared->iface, prepared->listener, ctx);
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

std::string fetchCookie(int port) {
  const int fd = connectTo(port, true);
  if (fd < 0) die("connect");
  sendAll(fd,
          fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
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
};

Figures runLoad(const Load& load, int port, const std::string& cookie, pid_t server,
                std::chrono::seconds length) {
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(o.idle) + 256)
    die(fmt::format("{} descriptors allowed, {} needed", lim.rlim_cur, o.idle + 256));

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
    runServer(dir, portPipe[1], controlPipe[0]);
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
