// Preview processes of the program as devices over one sync folder, for the tests that run
// several of them: starting one over its own home, calling it, following its events, and waiting
// until the devices answer alike.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "store/workspace_records.h"
#include "testkit/preview_process.h"
#include "testkit/sha256.h"
#include "testkit/temp_dir.h"

namespace talvex::devices {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One preview process over its own home folder, whose data directory names the sync folder.
class Preview {
public:
  Preview(const fs::path& home, const fs::path& sync, const std::string& deviceId)
      : process_(home, TALVEX_EXECUTABLE) {
    testkit::writeAll(home / "Talvex" / "config.json",
                      dumpJson(Json{{"syncPath", sync.string()}, {"deviceId", deviceId}}));
    // The folder was chosen once, on some device: a start never creates it.
    if (!fs::exists(sync / "workspace.json")) {
      testkit::writeAll(
          sync / "workspace.json",
          R"({"createdAt": "2026-12-01T10:00:00Z", "format": "talvex-workspace", "version": 1})");
    }
  }
  ~Preview() {
    events_.store(false);
    if (reader_.joinable()) reader_.join();
  }

  void start(const std::vector<std::string>& extra = {}) { process_.start(extra); }
  void addEnvironment(std::string variable) { process_.addEnvironment(std::move(variable)); }
  void setLauncher(std::vector<std::string> launcher) { process_.setLauncher(std::move(launcher)); }
  pid_t pid() const { return process_.pid(); }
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

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// GetProject as a device answers it, without its own keyword ids; and its checksum.
inline std::string projectAnswer(Preview& device, const std::string& id) {
  Json detail = device.call("GetProject", Json::array({id}));
  if (detail.contains("keywords"))
    for (Json& row : detail["keywords"])
      row.erase("id");
  return detail.dump();
}

// Waits until both answer GetProject alike and say "ready"; prints each device's checksum.
inline void expectSettled(const std::vector<Preview*>& devices, const std::string& id,
                          const char* scenario) {
  auto same = [&] {
    const std::string first = projectAnswer(*devices[0], id);
    for (Preview* d : devices) {
      if (projectAnswer(*d, id) != first) return false;
      if (d->call("Bootstrap", Json::array())["sync"]["status"] != "ready") return false;
    }
    return true;
  };
  std::string answers;
  const bool settled = eventually(same);
  for (Preview* d : devices) {
    answers +=
        projectAnswer(*d, id) + "\n" + d->call("Bootstrap", Json::array())["sync"].dump() + "\n";
  }
  EXPECT_TRUE(settled) << scenario << "\n" << answers;
  std::string sums;
  for (Preview* d : devices)
    sums += " " + testkit::sha256Hex(projectAnswer(*d, id));
  std::printf("%s: GetProject checksums%s\n", scenario, sums.c_str());
}

// Project "t" as device `writer` published it: two keywords, complete regions.
inline store::WorkspaceProject projectWrittenBy(const std::string& writer, const std::string& name,
                                                const std::string& eventId,
                                                const std::string& createdAt) {
  store::WorkspaceProject p;
  p.eventId = eventId;
  p.deviceId = writer;
  p.createdAt = createdAt;
  p.project.id = "t";
  p.project.name = name;
  p.project.domain = "example.com";
  p.project.yandexRegionId = 225;
  p.project.yandexRegion = "Россия";
  p.project.googleCountryId = 2643;
  p.project.googleRegionId = 2643;
  p.project.googleRegion = "Russia";
  p.project.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  return p;
}

// Run "c1" of project "t" as device `writer` published it: each keyword at 4 in Yandex.
inline store::WorkspaceRun runWrittenBy(const std::string& writer) {
  store::WorkspaceRun run;
  run.eventId = "bbbbbbbbbbbbbbbbbbbbbbb1";
  run.deviceId = writer;
  run.projectId = "t";
  run.checkId = "c1";
  run.status = "completed";
  run.startedAt = "2026-12-01T13:00:00+03:00";
  run.completedAt = "2026-12-01T13:05:00+03:00";
  for (const char* phrase : {"окна", "двери"}) {
    store::WorkspaceResult cell;
    cell.phrase = phrase;
    cell.engine = "yandex";
    cell.position = 4;
    cell.url = "https://example.com/";
    cell.provider = "xmlriver";
    cell.checkDepth = 10;
    run.results.push_back(cell);
  }
  return run;
}

// Every project of a device as GetProject answers it, by project id: what a user reads there.
inline std::string stateAnswer(Preview& device) {
  std::vector<std::string> ids;
  const Json started = device.call("Bootstrap", Json::array());
  if (started.contains("projects"))
    for (const Json& p : started["projects"])
      ids.push_back(p.value("id", ""));
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::string& id : ids)
    out += id + "=" + projectAnswer(device, id) + "\n";
  return out;
}

inline std::string syncStatus(Preview& device) {
  const Json started = device.call("Bootstrap", Json::array());
  return started.contains("sync") ? started["sync"].value("status", "") : "";
}

// Waits until every device reads the same projects and says "ready" (or what `status` says for
// each); prints each device's checksum under `scenario` with the seconds it took from `since`,
// and returns those seconds (negative when they never settled).
inline double expectAllSettled(const std::vector<Preview*>& devices, const std::string& scenario,
                               std::chrono::steady_clock::time_point since,
                               const std::function<bool(Preview&)>& check = {}) {
  auto same = [&] {
    const std::string first = stateAnswer(*devices[0]);
    for (Preview* d : devices) {
      if (stateAnswer(*d) != first) return false;
      if (syncStatus(*d) != "ready") return false;
      if (check && !check(*d)) return false;
    }
    return true;
  };
  const bool settled = eventually(same, std::chrono::seconds(60));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::string answers;
  std::string sums;
  for (Preview* d : devices) {
    answers += stateAnswer(*d) + d->call("Bootstrap", Json::array())["sync"].dump() + "\n";
    sums += " " + testkit::sha256Hex(stateAnswer(*d)).substr(0, 16) + "/" + syncStatus(*d);
  }
  EXPECT_TRUE(settled) << scenario << "\n" << answers;
  std::printf("%s: checksums%s; equal %.3f s after the fault's end\n", scenario.c_str(),
              sums.c_str(), took);
  return settled ? took : -1;
}

}  // namespace talvex::devices
