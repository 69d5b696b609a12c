// Two previews of the program, each with its own data folder and device id, over one sync
// folder: an edit through one's loopback interface appears in the other's, and the other's event
// stream carries "sync:event".
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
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
#include "testkit/preview_process.h"
#include "testkit/temp_dir.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One preview process over its own home folder, whose data directory names the sync folder.
class Preview {
public:
  Preview(const fs::path& home, const fs::path& sync, const std::string& deviceId)
      : process_(home, TALVEX_EXECUTABLE) {
    testkit::writeAll(home / "Talvex" / "config.json",
                      dumpJson(Json{{"syncPath", sync.string()}, {"deviceId", deviceId}}));
  }
  ~Preview() {
    events_.store(false);
    if (reader_.joinable()) reader_.join();
  }

  void start() { process_.start(); }
  Json call(const std::string& name, const Json& args) { return process_.call(name, args); }

  // Reads the event stream on a task of its own from now on.
  void followEvents() {
    const int fd = testkit::connectLoopback(process_.port());
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, "GET /events HTTP/1.1\r\nHost: " + process_.host() +
                             "\r\nCookie: talvex_session=" + process_.cookie() +
                             "\r\nAccept: text/event-stream\r\n\r\n");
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
    return process_.stop();
  }

private:
  testkit::PreviewProcess process_;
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
