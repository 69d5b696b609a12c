// Two previews of the program, each with its own data folder and device id, over one sync
// folder: an edit through one's loopback interface appears in the other's, and the other's event
// stream carries "sync:event".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/temp_dir.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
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
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a new connection, read until the server closes it (bounded in real time).
std::optional<Reply> roundTrip(int port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  sendAll(fd, request);
  std::string raw;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    std::string_view s = r.body;
    while (!s.empty()) {
      const auto eol = s.find("\r\n");
      const std::size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
      if (size == 0) break;
      plain.append(s.substr(eol + 2, size));
      s.remove_prefix(std::min(s.size(), eol + 2 + size + 2));
    }
    r.body = plain;
  }
  return r;
}

// One preview process over its own home folder, whose data directory names the sync folder.
class Preview {
public:
  Preview(const fs::path& home, const fs::path& sync, const std::string& deviceId) : home_(home) {
    testkit::writeAll(home / "Talvex" / "config.json",
                      dumpJson(Json{{"syncPath", sync.string()}, {"deviceId", deviceId}}));
  }
  ~Preview() {
    events_.store(false);
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start() {
    port_ = freePort();
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home_.string(), "HOME=" + home_.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {TALVEX_EXECUTABLE, "--preview", "--preview-port",
                                     std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errFile = (home_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, TALVEX_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400 && cookie_.empty(); ++i) {
      auto page =
          roundTrip(port_, "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
      if (page) {
        const auto at = page->head.find("talvex_session=");
        if (at != std::string::npos) cookie_ = page->head.substr(at + 15, 64);
      }
      if (cookie_.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(cookie_.size(), 64u) << "the preview did not serve";
  }

  // {"data": ...} of a call, or {"error": ...}.
  Json call(const std::string& name, const Json& args) {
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
    if (reply->status != 200) return *json;
    return (*json)["data"];
  }

  // Reads the event stream on a task of its own from now on.
  void followEvents() {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: talvex_session=" +
                    cookie_ + "\r\nAccept: text/event-stream\r\n\r\n");
    events_.store(true);
    reader_ = std::thread([this, fd] {
      while (events_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        stream_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  std::string stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }

  int stop() {
    events_.store(false);
    if (reader_.joinable()) reader_.join();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  const fs::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cookie_;
  std::atomic<bool> events_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string stream_;
};

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class SyncPreviewTest : public testkit::TempDirTest {};

TEST_F(SyncPreviewTest, AnEditOnOneDeviceAppearsOnTheOther) {
  const fs::path sync = dir() / "sync";
  Preview a(dir() / "home-a", sync, "device-00000000000a");
  Preview b(dir() / "home-b", sync, "device-00000000000b");
  a.start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  b.followEvents();
  ASSERT_FALSE(HasFatalFailure());

  const Json started = b.call("Bootstrap", Json::array());
  EXPECT_EQ(started["sync"]["enabled"], true) << started["sync"].dump();
  EXPECT_EQ(started["sync"]["path"], sync.string());
  EXPECT_EQ(started["sync"]["deviceId"], "device-00000000000b");
  EXPECT_EQ(started["sync"]["status"], "ready");

  const Json created =
      a.call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(a.call("AddKeywords", Json::array({id, "окна\nдвери"})), 2);
  ASSERT_TRUE(eventually([&] {
    const Json detail = b.call("GetProject", Json::array({id}));
    return detail.contains("keywords") && detail["keywords"].size() == 2;
  }));

  a.call("UpdateProjectMetadata",
         Json::array({Json{{"projectId", id}, {"name", "Окна и двери"}, {"color", ""}}}));
  ASSERT_TRUE(eventually([&] {
    const Json detail = b.call("GetProject", Json::array({id}));
    return detail.contains("project") && detail["project"]["name"] == "Окна и двери";
  }));
  ASSERT_TRUE(eventually([&] { return b.stream().find("sync:event") != std::string::npos; }))
      << b.stream();

  // Choosing a folder needs the window.
  EXPECT_EQ(b.call("ConfigureSyncFolder", Json::array())["error"],
            "выберите папку синхронизации в desktop-приложении Talvex");

  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace talvex
