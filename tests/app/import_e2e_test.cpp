// The program as a user starts it with --preview and --vantrel-source: a generated data folder
// of the other program is imported over the loopback interface, and its projects, history and
// settings read back through the same interface.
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

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"

extern char** environ;

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace vantrel = testkit::vantrel;

std::string snapshotWith(const std::vector<std::string>& keywords) {
  vantrel::ProjectSnapshot p;
  p.keywords = keywords;
  p.wordstat = vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return vantrel::projectSnapshot(p);
}

std::string dated(int seconds, const std::string& label = "") {
  return std::to_string(1705296600 + seconds) + (label.empty() ? "" : " " + label) + ".dat";
}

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

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a new connection, read until the server closes it (bounded in real time).
std::optional<Reply> roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string_view out = request;
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  const auto until = std::chrono::steady_clock::now() + 120s;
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

class ImportEndToEndTest : public testkit::TempDirTest {
protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  void start(const std::string& source) {
    port_ = freePort();
    const std::string home = (dir() / "home").string();
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home, "HOME=" + home,
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {TALVEX_EXECUTABLE,     "--preview",        "--preview-port",
                                     std::to_string(port_), "--vantrel-source", source};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errFile = (dir() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, TALVEX_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // The page hands out the session cookie once the interface serves.
    for (int i = 0; i < 400 && cookie_.empty(); ++i) {
      auto page = roundTrip(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                       "\r\nConnection: close\r\n\r\n");
      if (page) {
        const auto at = page->head.find("talvex_session=");
        if (at != std::string::npos) cookie_ = page->head.substr(at + 15, 64);
      }
      if (cookie_.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(cookie_.size(), 64u) << "the preview did not serve";
  }

  // {"data": ...} of a call, or the error text as {"error": ...}.
  Json call(const std::string& name, const Json& args) {
    const std::string body = dumpJson(Json{{"args", args}});
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    auto reply =
        roundTrip(port_, "POST /api/" + name + " HTTP/1.1\r\nHost: " + host +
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

  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cookie_;
};

TEST_F(ImportEndToEndTest, AFolderGivenOnTheCommandLineImportsAndReadsBack) {
  vantrel::DataFolder data(dir() / "source");
  data.file("Projects/Сайты/okna.ru/" + dated(0, "первый съём"), snapshotWith({"окна", "двери"}));
  data.file("Projects/Сайты/okna.ru/" + dated(100), snapshotWith({"окна", "двери", "рамы"}));
  data.settingsIni("Projects/Сайты/okna.ru", "YandexRegion=2\n");
  data.file("Projects/Другой/" + dated(50), snapshotWith({"б"}));
  start(data.base().string());
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(call("GetVantrelImport", Json::array()).is_null());
  const Json report = call("ImportVantrelFolder", Json::array({0}));
  EXPECT_EQ(report["projects"], 2) << report.dump();
  EXPECT_EQ(report["keywords"], 4);
  EXPECT_EQ(report["historyChecks"], 3);
  EXPECT_EQ(report["skipped"], 0);
  EXPECT_EQ(report["warnings"], Json::array());
  EXPECT_EQ(report["source"], data.base().string());
  const Json job = call("GetVantrelImport", Json::array());
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["report"]["createdSnapshots"], 3);

  const Json start = call("Bootstrap", Json::array());
  std::string okna;
  std::vector<std::string> names;
  for (const Json& p : start["projects"]) {
    names.push_back(p["name"]);
    if (p["name"] == "okna.ru") okna = p["id"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Другой", "okna.ru"}));
  bool folderNode = false;
  for (const Json& n : start["treeNodes"])
    folderNode = folderNode || (n["name"] == "Сайты" && n["projectId"] == "");
  EXPECT_TRUE(folderNode) << start["treeNodes"].dump();
  ASSERT_FALSE(okna.empty());

  const Json detail = call("GetProject", Json::array({okna}));
  EXPECT_EQ(detail["project"]["domain"], "okna.ru");
  EXPECT_EQ(detail["project"]["groupPath"], "Сайты");
  EXPECT_EQ(detail["project"]["yandexRegionId"], 2);
  EXPECT_EQ(detail["project"]["googleCountryId"], 2643);
  std::vector<std::string> rows;
  for (const Json& k : detail["keywords"]) {
    rows.push_back(k["phrase"].get<std::string>() + ":" + k["yandexPosition"].dump() + ":" +
                   (k["active"].get<bool>() ? "on" : "off"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"окна:1:on", "двери:2:on", "рамы:3:on"}));
  std::vector<std::string> history;
  for (const Json& h : detail["history"])
    history.push_back(h["label"].get<std::string>() + "|" + h["status"].get<std::string>());
  EXPECT_EQ(history.size(), 2u) << detail["history"].dump();
  EXPECT_NE(std::find(history.begin(), history.end(), "первый съём|completed"), history.end())
      << detail["history"].dump();

  const Json settings = call("GetProjectCheckSettings", Json::array({okna}));
  EXPECT_EQ(settings["depth"], 30) << settings.dump();
  EXPECT_EQ(settings["wordstat"]["mode"], "phrase");
  EXPECT_EQ(settings["wordstat"]["regionIds"], Json::array({213}));

  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace talvex
