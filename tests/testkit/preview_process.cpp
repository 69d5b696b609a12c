/*
 * Runs the program as a child process and speaks HTTP to it over loopback. start() picks a port,
 * spawns the program, waits for its address line in the stderr file, then fetches the page for the
 * session cookie. call() sends its requests with that port and cookie, so it needs a start() that
 * succeeded. Both go through roundTrip(), which opens a new connection for each request. stop()
 * ends and reaps the child.
 */
#include "testkit/preview_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace talvex::testkit {

std::uint64_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB: "VmHWM: 2048 kB" becomes 2048 * 1024 = 2097152. stoull
    // skips the blanks before the number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool resetPeakResident(pid_t pid) {
  std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
  refs << "5";
  // The stream buffers the write, so a refusal by the kernel shows in its state only after the
  // flush.
  refs.flush();
  return static_cast<bool>(refs);
}

using namespace std::chrono_literals;

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets bind choose a free one; getsockname then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view out) {
  while (!out.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would end the test process with
    // SIGPIPE. send may take only part of the data, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<HttpReply> roundTrip(int port, const std::string& request,
                                   std::chrono::seconds limit) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  sendAll(fd, request);
  std::string raw;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to the time limit about every 200 ms while the server is
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server's close marks the end of the reply. Content-Length is not looked at, so a request
    // should carry "Connection: close" or the loop runs until the limit.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return std::nullopt;
  HttpReply r;
  // The status follows the nine characters of "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    std::string_view s = r.body;
    while (!s.empty()) {
      const auto eol = s.find("\r\n");
      // A chunk is its size in hexadecimal, CRLF, the data and CRLF. For "1a" the size is 26, and
      // 2 + 2 + 26 + 2 = 32 characters are dropped before the next one. A size of 0 ends the body.
      const std::size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
      if (size == 0) break;
      plain.append(s.substr(eol + 2, size));
      s.remove_prefix(std::min(s.size(), eol + 2 + size + 2));
    }
    r.body = plain;
  }
  return r;
}

PreviewProcess::PreviewProcess(std::filesystem::path home, std::string executable)
    : home_(std::move(home)), executable_(std::move(executable)) {}

PreviewProcess::~PreviewProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PreviewProcess::start(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home_.string(), "HOME=" + home_.string(),
                                  "PATH=/usr/bin:/bin"};
  env.insert(env.end(), environment_.begin(), environment_.end());
  // These pointers reach into the strings of env, so env must not change until the last spawn.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::filesystem::create_directories(home_);
  const std::string errFile = (home_ / "stderr.txt").string();
  const auto printed = [&] {
    std::ifstream in(errFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The port was free when asked for, but another process may take it before the program binds
  // it: a start that ends before it serves is tried again on another port.
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = freeLoopbackPort();
    // The launcher, when set, comes first and is what gets spawned. posix_spawn does not search
    // PATH, so the first element has to be a path.
    std::vector<std::string> args = launcher_;
    for (std::string a : {executable_, std::string("--preview"), std::string("--preview-port"),
                          std::to_string(port_)})
      args.push_back(std::move(a));
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated at each attempt, so printed() shows the output of the current one only.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    // Serving once its own address line is out (so the port is this process's, not another's);
    // the time limit only catches a hang.
    const std::string serving = "локальный API http://" + host() + "/";
    const auto until = std::chrono::steady_clock::now() + 120s;
    bool ended = false;
    while (printed().find(serving) == std::string::npos) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has already reaped the child, and its id may be given to another process;
        // clearing it keeps the destructor from killing that one.
        pid_ = -1;
        ended = true;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the preview did not serve:\n"
                                                         << printed();
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) break;
    ASSERT_LT(attempt, kTries) << "the preview ended before it served:\n" << printed();
  }

  // The page hands out the session cookie.
  auto page =
      roundTrip(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page.has_value()) << "the preview's page did not answer";
  const auto at = page->head.find("talvex_session=");
  // The value starts 15 characters on, past "talvex_session=". A head that ends before 64 more
  // characters fails the size check below.
  if (at != std::string::npos) cookie_ = page->head.substr(at + 15, 64);
  ASSERT_EQ(cookie_.size(), 64u) << "the preview handed out no session cookie";
}

Json PreviewProcess::call(const std::string& name, const Json& args) {
  const std::string body = dumpJson(Json{{"args", args}});
  auto reply =
      roundTrip(port_, "POST /api/" + name + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nCookie: talvex_session=" + cookie_ +
                           "\r\nX-Talvex-Preview: 1\r\nContent-Type: application/json"
                           "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(reply.has_value()) << name;
  if (!reply) return Json();
  auto json = parseStrictJson(reply->body);
  EXPECT_TRUE(json.has_value()) << reply->body;
  if (!json) return Json();
  // Any other status returns the whole document, so the caller sees its error object; a 200 is
  // unwrapped to "data".
  if (reply->status != 200) return *json;
  return (*json)["data"];
}

int PreviewProcess::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child that SIGTERM (15) itself killed gives 128 + 15 = 143; one that caught the signal gives
  // its own exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace talvex::testkit
