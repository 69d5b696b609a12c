// Previews of the program as devices over one sync folder while a cloud-disk client does to the
// folder's files what such clients do (placeholders filled in later, deletions, slow downloads),
// and while the system runs short of folder watches: each scenario ends with every device reading
// the same projects and saying "ready", and no device says "ready" before that is true.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/sync_devices.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "testkit/temp_dir.h"
#include "workspace/codec.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using devices::eventually;
using devices::expectAllSettled;
using devices::Preview;
using devices::stateAnswer;
using devices::syncStatus;
using Steady = std::chrono::steady_clock;

// The device whose packages the cloud-disk client brings in.
constexpr const char* kCloud = "device-0000000000c1";
constexpr const char* kA = "device-00000000000a";
constexpr const char* kB = "device-00000000000b";

store::WorkspaceProject cloudProject(const std::string& name, int event) {
  return devices::projectWrittenBy(kCloud, name, fmt::format("{:024x}", 0xa00 + event),
                                   formatUTCNano(nowTime()));
}

workspace::AnnotationPackage cloudLabel(const std::string& text, std::int64_t revision) {
  workspace::AnnotationPackage label;
  label.deviceId = kCloud;
  label.annotation = {"t", "c1", text, "", revision, fmt::format("{:032x}", revision)};
  return label;
}

class SyncCloudTest : public testkit::TempDirTest {
protected:
  fs::path sync() const { return dir() / "sync"; }

  // The bytes of a package file as any device writes them.
  std::string packageBytes(std::string_view magic, const Result<std::string>& payload) {
    EXPECT_TRUE(payload.has_value());
    const fs::path tmp = dir() / "package.tmp";
    EXPECT_TRUE(workspace::writePackage(tmp, magic, payload.value_or("")).has_value());
    std::string out = testkit::readAll(tmp);
    fs::remove(tmp);
    return out;
  }
  std::string projectBytes(const store::WorkspaceProject& p) {
    return packageBytes(workspace::kProjectMagic, workspace::encodeWorkspaceProject(p));
  }
  std::string labelBytes(const workspace::AnnotationPackage& a) {
    return packageBytes(workspace::kAnnotationMagic, workspace::encodeAnnotationPackage(a));
  }

  // A file brought in whole, as a client that renames its download into place.
  void moveIn(const fs::path& relative, std::string_view bytes) {
    const fs::path staged = dir() / "staged";
    testkit::writeAll(staged, bytes);
    fs::create_directories((sync() / relative).parent_path());
    fs::rename(staged, sync() / relative);
  }

  static fs::path projectFile(const store::WorkspaceProject& p) {
    return fs::path("projects/t/snapshots") /
           (workspace::packageStamp(parseRFC3339(p.createdAt).value()) + "-" + kCloud + "-" +
            p.eventId + ".tvp");
  }

  void TearDown() override {
    b.reset();
    a.reset();
    TempDirTest::TearDown();
  }

  // Devices A and B over the folder, started, with the cloud device's project and run applied.
  void startSeeded() {
    a.emplace(dir() / "home-a", sync(), kA);
    b.emplace(dir() / "home-b", sync(), kB);
    a->start();
    ASSERT_FALSE(HasFatalFailure());
    b->start();
    ASSERT_FALSE(HasFatalFailure());
    seedCloudProject({&*a, &*b});
  }

  // The cloud device's project "t" with a run "c1", applied on every device.
  void seedCloudProject(const std::vector<Preview*>& devices) {
    moveIn(projectFile(cloudProject("Окна", 0)), projectBytes(cloudProject("Окна", 0)));
    moveIn("runs/t/20261201T100001.000000000Z-device-0000000000c1-e1.tvr",
           packageBytes(workspace::kRunMagic,
                        workspace::encodeWorkspaceRun(devices::runWrittenBy(kCloud))));
    expectAllSettled(devices, "seeded", Steady::now(), [](Preview& d) {
      return d.call("GetProject", Json::array({"t"})).value("history", Json::array()).size() == 1;
    });
  }

  std::optional<Preview> a;
  std::optional<Preview> b;
};

std::string nameOn(Preview& device) {
  const Json detail = device.call("GetProject", Json::array({"t"}));
  return detail.contains("project") ? detail["project"].value("name", "") : "";
}

// On-demand clients first place a file of the right size (sparse zeros or other bytes) with the
// remote time, then fill in the real bytes in place or by renaming over it, and may set the time
// back: every device applies the real package and says "ready" once it has.
TEST_F(SyncCloudTest, APackageReplacedAtTheSameSizeAndTimeIsApplied) {
  startSeeded();
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* name;
    bool sparse;    // the placeholder: zeros (else other bytes)
    bool renamed;   // the real bytes renamed over it (else written into it)
    bool sameTime;  // the placeholder's time set back afterwards
  };
  const Case cases[] = {
      {"sparse, in place, same time", true, false, true},
      {"sparse, in place, new time", true, false, false},
      {"sparse, renamed over, same time", true, true, true},
      {"sparse, renamed over, new time", true, true, false},
      {"other bytes, in place, same time", false, false, true},
      {"other bytes, in place, new time", false, false, false},
      {"other bytes, renamed over, same time", false, true, true},
      {"other bytes, renamed over, new time", false, true, false},
  };
  std::mt19937 rng(69);
  int event = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Имя ") + std::to_string(event);
    const store::WorkspaceProject package = cloudProject(name, event++);
    const std::string bytes = projectBytes(package);
    const fs::path target = sync() / projectFile(package);
    const timespec remote[2] = {{1'765'000'000 + event, 0}, {1'765'000'000 + event, 0}};

    // The placeholder, as both devices first see it.
    const fs::path staged = dir() / "placeholder";
    {
      const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      if (c.sparse) {
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
      } else {
        std::string other(bytes.size(), '\0');
        for (char& ch : other)
          ch = static_cast<char>('a' + rng() % 26);
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
      }
      ASSERT_EQ(::futimens(fd, remote), 0);
      ::close(fd);
    }
    fs::rename(staged, target);
    for (Preview* d : {&*a, &*b}) {
      ASSERT_TRUE(eventually([&] { return syncStatus(*d) == "error"; }))
          << d->call("Bootstrap", Json::array())["sync"].dump();
    }

    // The real bytes.
    if (c.renamed) {
      const fs::path filled = sync() / "projects/t/snapshots/.cloud-download";
      testkit::writeAll(filled, bytes);
      if (c.sameTime) {
        ASSERT_EQ(::utimensat(AT_FDCWD, filled.c_str(), remote, 0), 0);
      }
      fs::rename(filled, target);
    } else {
      const int fd = ::open(target.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      // Before the close, so the close is seen with the time already set back.
      if (c.sameTime) {
        ASSERT_EQ(::futimens(fd, remote), 0);
      }
      ::close(fd);
    }
    expectAllSettled({&*a, &*b}, std::string("same-stamp replacement, ") + c.name, Steady::now(),
                     [&](Preview& d) { return nameOn(d) == name; });
    if (HasFailure()) return;
  }
  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(a->stop(), 0);
}

// The sync folder named through a link, as a user's "Яндекс Диск" moved to another disk: the
// devices sync whichever name they were given.
TEST_F(SyncCloudTest, ASyncFolderNamedThroughALinkSyncs) {
  struct Case {
    const char* name;
    fs::path real;  // under dir()
    fs::path link;  // under dir(), naming `linked`
    fs::path linked;
    fs::path given;  // the sync path in device A's configuration
  };
  const Case cases[] = {
      {"the folder itself is a link", "disk/Talvex данные", "Яндекс Диск/Talvex данные",
       "disk/Talvex данные", "Яндекс Диск/Talvex данные"},
      {"a folder above it is a link", "disk2/Talvex данные", "Яндекс Диск 2", "disk2",
       "Яндекс Диск 2/Talvex данные"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path real = dir() / c.name / c.real;
    fs::create_directories(real);
    fs::create_directories((dir() / c.name / c.link).parent_path());
    fs::create_directory_symlink(dir() / c.name / c.linked, dir() / c.name / c.link);
    const fs::path given = dir() / c.name / c.given;
    Preview a(dir() / c.name / "home-a", given, kA);
    Preview b(dir() / c.name / "home-b", real, kB);
    a.start();
    ASSERT_FALSE(HasFatalFailure());
    b.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return syncStatus(a) != "syncing"; }));
    const Json started = a.call("Bootstrap", Json::array());
    EXPECT_EQ(started["sync"]["status"], "ready") << started["sync"].dump();
    EXPECT_EQ(started["sync"]["path"], given.string());

    const Json created =
        a.call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
    ASSERT_TRUE(created.contains("id")) << created.dump();
    const std::string id = created["id"];
    EXPECT_EQ(a.call("AddKeywords", Json::array({id, "окна\nдвери"})), 2);
    ASSERT_TRUE(eventually([&] {
      return b.call("GetProject", Json::array({id})).value("keywords", Json::array()).size() == 2;
    })) << b.call("Bootstrap", Json::array())["sync"].dump();
    const auto since = Steady::now();
    b.call("UpdateProjectMetadata",
           Json::array({Json{{"projectId", id}, {"name", "Окна B"}, {"color", ""}}}));
    expectAllSettled(
        {&a, &b}, std::string("root through a link, ") + c.name, since, [&](Preview& d) {
          return d.call("GetProject", Json::array({id}))["project"].value("name", "") == "Окна B";
        });
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
  }
}

// Whether this system lets a process make a user namespace of its own (where the limits of
// folder watches are its own: /proc/sys/user/max_inotify_watches, never the system-wide
// fs.inotify.max_user_watches, which belongs to everyone on the machine).
bool userNamespaces() {
  return std::system("/usr/bin/unshare -U -r /bin/true >/dev/null 2>&1") == 0;
}

// The launcher that starts a preview in a user namespace of its own with `watches` folder
// watches and `instances` watchers allowed.
std::vector<std::string> limitedLauncher(int watches, int instances = 128) {
  return {"/usr/bin/unshare",
          "-U",
          "-r",
          "/bin/sh",
          "-c",
          fmt::format("echo {} > /proc/sys/user/max_inotify_watches && echo {} > "
                      "/proc/sys/user/max_inotify_instances && exec \"$@\"",
                      watches, instances),
          "sh"};
}

// Sets the folder watches allowed in the user namespace of process `pid`.
void setWatchLimit(pid_t pid, int watches) {
  const std::string command = fmt::format("/usr/bin/nsenter -t {} -U /bin/sh -c 'echo {} > "
                                          "/proc/sys/user/max_inotify_watches'",
                                          pid, watches);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every folder under the sync folder, itself included: one watch each.
int foldersIn(const fs::path& root) {
  int n = 1;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) ++n;
  return n;
}

std::string lastError(Preview& device) {
  return device.call("Bootstrap", Json::array())["sync"].value("lastError", "");
}

// The system's limit of folder watches below what the folder needs at the start, and reached
// while another device adds projects: the device still gets every package within seconds, says
// that watching failed (not "ready") while folders lack their watch, and "ready" once the limit
// allows the watches again. With no watcher at all, edits say they were not synced.
TEST_F(SyncCloudTest, AnExhaustedWatchLimitDelaysNothingAndIsSaidUntilItPasses) {
  if (!userNamespaces()) GTEST_SKIP() << "no user namespaces here";
  Preview a(dir() / "home-a", sync(), kA);
  a.start();
  ASSERT_FALSE(HasFatalFailure());
  const Json created =
      a.call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  EXPECT_EQ(a.call("AddKeywords", Json::array({created["id"], "окна"})), 1);

  struct Case {
    const char* name;
    int spare;  // watches allowed beyond (or, negative, below) the folders at the start
  };
  const Case cases[] = {{"below the count at the start", -4}, {"exceeded by new folders", 1}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Preview b(dir() / ("home-b" + std::to_string(round)), sync(),
              fmt::format("device-0000000000b{}", round));
    b.setLauncher(limitedLauncher(foldersIn(sync()) + c.spare));
    b.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return syncStatus(b) != "syncing"; }));

    // Another device adds four projects, each in folders of its own.
    for (int i = 0; i < 4; ++i) {
      const Json made =
          a.call("CreateProject", Json::array({Json{{"name", fmt::format("Новый {}-{}", round, i)},
                                                    {"domain", "example.com"}}}));
      ASSERT_TRUE(made.contains("id")) << made.dump();
      EXPECT_EQ(a.call("AddKeywords", Json::array({made["id"], "крыши\nстены"})), 2);
    }
    auto since = Steady::now();
    const bool arrived = eventually([&] {
      return stateAnswer(a) == stateAnswer(b) && syncStatus(b) == "error" &&
             lastError(b).find("нет наблюдения за папками") != std::string::npos;
    });
    EXPECT_TRUE(arrived) << stateAnswer(a) << "\n"
                         << stateAnswer(b) << "\n"
                         << b.call("Bootstrap", Json::array())["sync"].dump();
    std::printf("watch limit %s: every project on the limited device %.3f s after the last "
                "addition; its status: %s\n",
                c.name, std::chrono::duration<double>(Steady::now() - since).count(),
                lastError(b).c_str());

    // The limit raised: the watches are added and the status is true again.
    setWatchLimit(b.pid(), 10'000);
    since = Steady::now();
    expectAllSettled({&a, &b}, std::string("watch limit, ") + c.name + ", then raised", since);
    EXPECT_EQ(b.stop(), 0);
  }

  // Without any watcher the folder cannot be opened: the status says why, and an edit says that
  // it was saved but not synced.
  Preview c(dir() / "home-c", sync(), "device-00000000000c");
  c.setLauncher(limitedLauncher(10'000, 0));
  c.start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(syncStatus(c), "error");
  const Json refused =
      c.call("CreateProject", Json::array({Json{{"name", "Окна C"}, {"domain", "example.com"}}}));
  EXPECT_EQ(refused.value("error", "")
                .rfind("проект создан, но не синхронизирован: папка "
                       "синхронизации не открыта: ",
                       0),
            0u)
      << refused.dump();
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

// The cloud-disk client deletes packages (the project's newest, a run's, a label's) during a
// session: the devices that hold them write them again, and a device joining later reads the
// whole state without any device restarting.
TEST_F(SyncCloudTest, PackagesDeletedDuringASessionAreWrittenAgainForAJoiner) {
  startSeeded();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(a->call("AnnotateCheck", Json::array({"t", "c1", "апрель", "заметка"})), Json());
  a->call("UpdateProjectMetadata",
          Json::array({Json{{"projectId", "t"}, {"name", "Окна A"}, {"color", ""}}}));
  expectAllSettled({&*a, &*b}, "before the deletions", Steady::now(), [](Preview& d) {
    const Json detail = d.call("GetProject", Json::array({"t"}));
    return detail["project"].value("name", "") == "Окна A" &&
           detail["history"][0].value("label", "") == "апрель";
  });

  // The newest file of a folder: the project's last edit, the run, the label.
  auto newest = [&](const fs::path& relative) {
    fs::path best;
    for (const auto& entry : fs::directory_iterator(sync() / relative))
      if (entry.is_regular_file() && entry.path() > best) best = entry.path();
    return best;
  };
  struct Case {
    const char* name;
    std::vector<fs::path> folders;
  };
  const Case cases[] = {
      {"the project's newest package", {"projects/t/snapshots"}},
      {"the run package", {"runs/t"}},
      {"the label package", {"annotations/t"}},
      {"all three", {"projects/t/snapshots", "runs/t", "annotations/t"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    for (const fs::path& folder : c.folders) {
      const fs::path file = newest(folder);
      ASSERT_FALSE(file.empty()) << folder;
      fs::remove(file);
    }
    const auto since = Steady::now();
    Preview joiner(dir() / ("home-j" + std::to_string(round)), sync(),
                   fmt::format("device-0000000000e{}", round));
    joiner.start();
    ASSERT_FALSE(HasFatalFailure());
    expectAllSettled({&*a, &*b, &joiner}, std::string("deleted ") + c.name + ", a joiner", since,
                     [](Preview& d) {
                       const Json detail = d.call("GetProject", Json::array({"t"}));
                       return detail["project"].value("name", "") == "Окна A" &&
                              detail["history"].size() == 1 &&
                              detail["history"][0].value("label", "") == "апрель";
                     });
    EXPECT_EQ(joiner.stop(), 0);
  }
  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(a->stop(), 0);
}

// A slow client writes a package over several seconds: no device calls it an error meanwhile,
// and each applies it once its bytes are complete.
TEST_F(SyncCloudTest, APackageStillArrivingIsNoError) {
  startSeeded();
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* name;
    fs::path file;
    std::string bytes;
    std::function<bool(Preview&)> arrived;
  };
  const store::WorkspaceProject renamed = cloudProject("Окна медленно", 7);
  const Case cases[] = {
      {"a project package", projectFile(renamed), projectBytes(renamed),
       [](Preview& d) { return nameOn(d) == "Окна медленно"; }},
      {"a label package", "annotations/t/00000000000000000007-medleno.tva",
       labelBytes(cloudLabel("медленно", 4'000'000'000'000'000'000)),
       [](Preview& d) {
         const Json detail = d.call("GetProject", Json::array({"t"}));
         return detail["history"][0].value("label", "") == "медленно";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((sync() / c.file).parent_path());
    const int fd = ::open((sync() / c.file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Twenty pieces over five seconds, past the attempts' two and a half.
    std::vector<std::string> statuses;
    const std::size_t piece = c.bytes.size() / 20 + 1;
    for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, c.bytes.size() - at);
      ASSERT_EQ(::write(fd, c.bytes.data() + at, n), static_cast<ssize_t>(n));
      const auto next = Steady::now() + 250ms;
      while (Steady::now() < next) {
        for (Preview* d : {&*a, &*b})
          statuses.push_back(d->call("Bootstrap", Json::array())["sync"].dump());
        std::this_thread::sleep_for(100ms);
      }
    }
    ::close(fd);
    const auto since = Steady::now();
    const auto error = std::find_if(statuses.begin(), statuses.end(), [](const std::string& s) {
      return s.find("\"status\":\"error\"") != std::string::npos;
    });
    EXPECT_TRUE(error == statuses.end()) << "while it arrived: " << *error;
    expectAllSettled({&*a, &*b}, std::string("slow download of ") + c.name, since, c.arrived);
  }
  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(a->stop(), 0);
}

}  // namespace
}  // namespace talvex
