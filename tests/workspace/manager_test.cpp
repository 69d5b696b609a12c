// The manager over a real SQLite store and a real folder, with packages written as another
// device writes them.
#include "workspace/manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/timefmt.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/errors.h"
#include "store/export.h"
#include "store/projects.h"
#include "store/source/archive.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/trash_ops.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"
#include "workspace/codec.h"
#include "workspace/errors.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRemote = "device-00000000beef";
constexpr const char* kLocal = "device-00000000a11e";

class ManagerTest : public testkit::StoreTest {
protected:
  void TearDown() override {
    if (manager) (void)manager->close();
    manager.reset();
    StoreTest::TearDown();
  }

  // The sync folder: "sync" unless a test chose another.
  fs::path root() const { return otherRoot.empty() ? dir() / "sync" : otherRoot; }

  // Opens the manager and, unless told otherwise, waits for its first scan to end.
  void openManager(ManagerOptions options = fastOptions(), bool waitFirstScan = true) {
    auto opened = Manager::open(
        Context::background(), root().string(), kLocal, store(),
        [this](const model::SyncInfo& info) {
          std::lock_guard lock(mu);
          infos.push_back(info);
        },
        options);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    manager = std::move(*opened);
    if (waitFirstScan) {
      ASSERT_TRUE(eventually([&] { return manager->info().status != "syncing"; }));
    }
  }

  void reopenManager(ManagerOptions options = fastOptions()) {
    if (manager) (void)manager->close();
    manager.reset();
    openManager(options);
  }

  // Names of the package files under `relative` (one level).
  std::vector<std::string> filesIn(const fs::path& relative) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / relative, ec))
      if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The project records of the packages in the project's folder.
  std::vector<store::WorkspaceProject> projectPackages(const std::string& id) {
    std::vector<store::WorkspaceProject> out;
    for (const std::string& name : filesIn(fs::path("projects") / id / "snapshots")) {
      auto package = readPackage(root() / "projects" / id / "snapshots" / name);
      if (!package) continue;
      if (auto decoded = decodeWorkspaceProject(package->payload)) out.push_back(*decoded);
    }
    return out;
  }

  std::int64_t positionsOf(const std::string& checkId) {
    return count("SELECT COUNT(*) FROM positions WHERE check_id='" + checkId + "'");
  }

  void insertFinishedRun(const std::string& projectId, const std::string& checkId) {
    exec("INSERT INTO checks(id, project_id, status, total_items, completed_items, started_at, "
         "completed_at) VALUES ('" +
         checkId + "', '" + projectId +
         "', 'completed', 0, 0, '2026-12-02T10:00:00+03:00', '2026-12-02T10:01:00+03:00')");
  }

  static ManagerOptions fastOptions() {
    ManagerOptions o;
    o.rescanPeriod = 1h;
    o.retryStep = 10ms;
    return o;
  }

  // Waits for `done`; the minute is a ceiling that catches a hang, many times what a scan of the
  // largest packages here takes under the sanitizers on a loaded machine (about 20 s seen).
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::vector<model::SyncInfo> seen() {
    std::lock_guard lock(mu);
    return infos;
  }
  bool anyError() {
    for (const auto& i : seen())
      if (i.status == "error") return true;
    return false;
  }

  static store::WorkspaceProject project(const std::string& id, const std::string& name,
                                         const std::vector<std::string>& phrases,
                                         const std::string& eventId,
                                         const std::string& createdAt = "2026-12-01T10:00:00Z") {
    store::WorkspaceProject p;
    p.eventId = eventId;
    p.deviceId = kRemote;
    p.createdAt = createdAt;
    p.project.id = id;
    p.project.name = name;
    p.project.domain = "example.com";
    p.project.yandexRegionId = 225;
    p.project.yandexRegion = "Россия";
    p.project.googleCountryId = 2643;
    p.project.googleRegionId = 2643;
    p.project.googleRegion = "Russia";
    for (const std::string& phrase : phrases)
      p.project.keywords.push_back({phrase, true, ""});
    return p;
  }

  static store::WorkspaceRun run(const std::string& projectId, const std::string& checkId,
                                 const std::vector<std::string>& phrases,
                                 const std::string& eventId,
                                 const std::string& deviceId = kRemote) {
    store::WorkspaceRun r;
    r.eventId = eventId;
    r.deviceId = deviceId;
    r.projectId = projectId;
    r.checkId = checkId;
    r.status = "completed";
    r.startedAt = "2026-12-01T13:00:00+03:00";
    r.completedAt = "2026-12-01T13:05:00+03:00";
    r.totalsKnown = true;
    std::int64_t position = 1;
    for (const std::string& phrase : phrases) {
      store::WorkspaceResult cell;
      cell.phrase = phrase;
      cell.engine = "yandex";
      cell.position = position++;
      cell.url = "https://example.com/" + std::to_string(*cell.position);
      cell.provider = "xmlriver";
      cell.durationMs = 12;
      cell.checkDepth = 10;
      r.results.push_back(cell);
    }
    r.total = r.completed = static_cast<std::int64_t>(r.results.size());
    return r;
  }

  static AnnotationPackage label(const std::string& projectId, const std::string& checkId,
                                 const std::string& text) {
    AnnotationPackage a;
    a.deviceId = kRemote;
    a.annotation.projectId = projectId;
    a.annotation.checkId = checkId;
    a.annotation.label = text;
    a.annotation.note = "заметка";
    a.annotation.revisionNs = 1'700'000'000'000'000'000;
    a.annotation.eventId = "0123456789abcdef0123456789abcdef";
    return a;
  }

  static std::string bytes(std::string_view magic, const std::string& payload) {
    const fs::path tmp = fs::temp_directory_path() / ("talvex-pkg-" + std::to_string(::getpid()));
    EXPECT_TRUE(writePackage(tmp, magic, payload).has_value());
    std::string out = testkit::readAll(tmp);
    fs::remove(tmp);
    return out;
  }
  static std::string projectBytes(const store::WorkspaceProject& p) {
    return bytes(kProjectMagic, *encodeWorkspaceProject(p));
  }
  static std::string runBytes(const store::WorkspaceRun& r) {
    return bytes(kRunMagic, *encodeWorkspaceRun(r));
  }
  static std::string labelBytes(const AnnotationPackage& a) {
    return bytes(kAnnotationMagic, *encodeAnnotationPackage(a));
  }

  // Writes a file in place, as a cloud-disk client does (no rename).
  void put(const fs::path& relative, std::string_view data) {
    testkit::writeAll(root() / relative, data);
  }
  // Writes a file elsewhere and renames it in, as this program's writer does.
  void moveIn(const fs::path& relative, std::string_view data) {
    const fs::path staged = dir() / ("staged-" + relative.filename().string());
    testkit::writeAll(staged, data);
    fs::create_directories((root() / relative).parent_path());
    fs::rename(staged, root() / relative);
  }

  std::unique_ptr<Manager> manager;
  std::mutex mu;
  std::vector<model::SyncInfo> infos;
  fs::path otherRoot;
};

TEST_F(ManagerTest, FirstScanAppliesProjectsBeforeRunsAndLabels) {
  // Name order alone would take the label and the run first.
  put("annotations/p/00000000000000000001-a.tva", labelBytes(label("p", "c1", "апрель")));
  put("runs/p/20261201T100000.000000000Z-d-e1.tvr",
      runBytes(run("p", "c1", {"окна", "двери"}, "aaaaaaaaaaaaaaaaaaaaaaa1")));
  put("projects/p/snapshots/20261201T100000.000000000Z-d-e0.tvp",
      projectBytes(project("p", "Окна", {"окна", "двери"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  const model::SyncInfo info = manager->info();
  EXPECT_EQ(info.status, "ready");
  EXPECT_TRUE(info.lastError.empty());
  EXPECT_EQ(info.applied, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE check_id='c1'"), 2);
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id='c1'"), "апрель");
  EXPECT_FALSE(anyError());
  for (const char* folder : {"projects", "runs", "devices", "annotations", "corrections"})
    EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
}

TEST_F(ManagerTest, TornFileShowsAnErrorThenTheCompletedFileAppliesOnce) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна", "двери", "крыши"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  const std::string full =
      runBytes(run("p", "c1", {"окна", "двери", "крыши"}, "bbbbbbbbbbbbbbbbbbbbbbb1"));
  const fs::path file = "runs/p/20261201T100000.000000000Z-d-e1.tvr";

  // The status names the file.
  const std::pair<std::size_t, const char*> cuts[] = {
      {3, "runs/p/20261201T100000.000000000Z-d-e1.tvr: unexpected EOF"},
      {full.size() / 2,
       "runs/p/20261201T100000.000000000Z-d-e1.tvr: распаковать пакет: unexpected EOF"}};
  for (const auto& [cut, text] : cuts) {
    SCOPED_TRACE(cut);
    {
      std::lock_guard lock(mu);
      infos.clear();
    }
    put(file, full.substr(0, cut));
    ASSERT_TRUE(eventually([&] { return anyError(); }));
    EXPECT_EQ(manager->info().lastError, text);
    EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  }
  put(file, full);
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE check_id='c1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items WHERE event_id='bbbbbbbbbbbbbbbbbbbbbbb1'"), 1);
  const std::int64_t applied = manager->info().applied;
  // The same file again is recognised and not counted.
  put(file, full);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager->info().applied, applied);
}

TEST_F(ManagerTest, LabelBeforeItsRunIsParkedQuietlyAndAppliedWhenTheRunArrives) {
  moveIn("projects/p/snapshots/a.tvp",
         projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  moveIn("annotations/p/00000000000000000001-a.tva", labelBytes(label("p", "c1", "май")));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(anyError());
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_annotations"), 0);

  moveIn("runs/p/r.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  ASSERT_TRUE(eventually(
      [&] { return count("SELECT COUNT(*) FROM check_annotations WHERE label='май'") == 1; }));
  EXPECT_FALSE(anyError());
}

TEST_F(ManagerTest, RunBeforeItsProjectAppliesOnceTheProjectArrives) {
  openManager();
  moveIn("runs/p/r.tvr", runBytes(run("p", "c1", {"окна", "двери"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_FALSE(anyError());

  moveIn("projects/p/snapshots/a.tvp",
         projectBytes(project("p", "Окна", {"окна", "двери"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ASSERT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c1'") == 2; }));
  EXPECT_FALSE(anyError());
  // The count follows the commit that made the rows visible.
  EXPECT_TRUE(eventually([&] { return manager->info().applied == 2; })) << manager->info().applied;
}

TEST_F(ManagerTest, BusyDatabaseIsRetried) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ManagerOptions options = fastOptions();
  options.retryStep = 250ms;
  openManager(options);

  // Another connection holds the write lock past the store's busy time-out of five seconds.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  moveIn("runs/p/r.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  std::this_thread::sleep_for(5500ms);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c1'") == 1; }));
  EXPECT_FALSE(anyError());
}

TEST_F(ManagerTest, BadPackageDoesNotStopTheOnesAfterItAndKeepsTheErrorUntilItApplies) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  // Sorted before the good run; damaged past repair.
  put("runs/p/a-bad.tvr", std::string("TVR1") + std::string(64, '\x7f'));
  put("runs/p/b-good.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  ManagerOptions options = fastOptions();
  options.rescanPeriod = 200ms;
  openManager(options);

  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE check_id='c1'"), 1);
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(seen().back().status, "error");
  EXPECT_NE(seen().back().lastError.find("распаковать пакет"), std::string::npos)
      << seen().back().lastError;

  // Rescans and other packages applying leave the error while the file still fails.
  const std::size_t before = seen().size();
  moveIn("runs/p/c-good.tvr", runBytes(run("p", "c3", {"окна"}, "ddddddddddddddddddddddd3")));
  ASSERT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c3'") == 1; }));
  ASSERT_TRUE(eventually([&] { return seen().size() > before + 3; }));
  for (std::size_t i = before; i < seen().size(); ++i) {
    EXPECT_EQ(seen()[i].status, "error") << i;
    EXPECT_NE(seen()[i].lastError.find("a-bad.tvr"), std::string::npos) << seen()[i].lastError;
  }

  // Once it changes it is read again, and the status is true again.
  put("runs/p/a-bad.tvr", runBytes(run("p", "c2", {"окна"}, "ccccccccccccccccccccccc2")));
  ASSERT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c2'") == 1; }));
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
}

TEST_F(ManagerTest, OwnRunFromAnEarlierSessionIsOnlyRecorded) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна новые"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  insertFinishedRun("p", "c1");
  // Written by this device before "окна" was renamed; its run is in the database already.
  put("runs/p/r.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1", kLocal)));
  reopenManager();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items WHERE event_id='bbbbbbbbbbbbbbbbbbbbbbb1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE phrase='окна'"), 0);
  EXPECT_EQ(manager->info().status, "ready");
}

TEST_F(ManagerTest, CloseDuringARetryWaitDoesNotWaitItOut) {
  ManagerOptions options = fastOptions();
  // Far beyond the ceiling below: a close that waited it out is seen.
  options.retryStep = 5min;
  // Shared with the task, which may outlive a failed assertion here.
  struct Latch {
    std::promise<void> putOff;
    std::once_flag once;
  };
  auto latch = std::make_shared<Latch>();
  std::future<void> putOff = latch->putOff.get_future();
  options.putOffForTesting = [latch](const fs::path&, int) {
    std::call_once(latch->once, [&] { latch->putOff.set_value(); });
  };
  openManager(options);
  put("runs/p/r.tvr", "TVR");
  // The first attempt has failed and the task waits before the second.
  ASSERT_EQ(putOff.wait_for(60s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  auto refused = manager->publishRun(Context::background(), "c1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "папка синхронизации закрыта");
}

TEST_F(ManagerTest, OwnRunTheDatabaseLacksComesBackWithItsLabel) {
  // This device's packages, and a database started afresh (or another data folder with the same
  // device id): its own run is applied like anyone's, and the label waiting for it follows.
  store::WorkspaceProject own = project("p", "Окна", {"окна", "двери"}, "aaaaaaaaaaaaaaaaaaaaaaa0");
  own.deviceId = kLocal;
  put("projects/p/snapshots/a.tvp", projectBytes(own));
  put("runs/p/r.tvr",
      runBytes(run("p", "c1", {"окна", "двери"}, "bbbbbbbbbbbbbbbbbbbbbbb1", kLocal)));
  AnnotationPackage mine = label("p", "c1", "апрель");
  mine.deviceId = kLocal;
  put("annotations/p/00000000000000000001-a.tva", labelBytes(mine));
  openManager();
  EXPECT_EQ(positionsOf("c1"), 2);
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id='c1'"), "апрель");
  EXPECT_EQ(manager->info().status, "ready");
  EXPECT_EQ(manager->info().applied, 3);
}

TEST_F(ManagerTest, ALocalEditSupersedesAHeadDatedAhead) {
  // Another device's clock runs an hour ahead.
  const TimePoint aheadTime = nowTime() + std::chrono::hours(1);
  const std::string ahead = formatUTCNano(aheadTime);
  put("projects/p/snapshots/" + packageStamp(aheadTime) + "-device-00000000beef-a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0", ahead)));
  openManager();
  auto path = manager->publishProject(Context::background(),
                                      project("p", "Окна и двери", {"окна", "двери"}, "").project);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), "Окна и двери");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE project_id='p' AND active=1"), 2);
  auto written = decodeWorkspaceProject(readPackage(*path)->payload);
  ASSERT_TRUE(written.has_value());
  EXPECT_GT(unixNanos(*parseRFC3339(written->createdAt)), unixNanos(*parseRFC3339(ahead)));
  // The file names keep sorting in the order of the stamps.
  EXPECT_EQ(filesIn("projects/p/snapshots").back(), fs::path(*path).filename().string());
}

TEST_F(ManagerTest, ItsOwnPackagesAreNeverReadBack) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  std::mutex readMu;
  std::vector<fs::path> read;
  const auto timesRead = [&](const fs::path& path) {
    std::lock_guard lock(readMu);
    return std::count(read.begin(), read.end(), path);
  };
  ManagerOptions options = fastOptions();
  options.rescanPeriod = 50ms;
  options.readForTesting = [&](const fs::path& path) {
    std::lock_guard lock(readMu);
    read.push_back(path);
  };
  openManager(options);

  auto ownProject = manager->publishProject(Context::background(),
                                            project("p", "Окна и двери", {"окна"}, "").project);
  ASSERT_TRUE(ownProject.has_value()) << ownProject.error().text();
  insertFinishedRun("p", "c1");
  auto ownRun = manager->publishRun(Context::background(), "c1");
  ASSERT_TRUE(ownRun.has_value()) << ownRun.error().text();
  // Another device's package after them, then two rescans: by then the watcher has had every
  // event of the own files and the scans have passed them.
  moveIn("projects/q/snapshots/b.tvp",
         projectBytes(project("q", "Двери", {"двери"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  const fs::path other = root() / "projects/q/snapshots/b.tvp";
  ASSERT_TRUE(eventually([&] { return timesRead(other) >= 3; }));
  EXPECT_EQ(timesRead(*ownProject), 0);
  EXPECT_EQ(timesRead(*ownRun), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='q'"), 1);
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), "Окна и двери");
}

TEST_F(ManagerTest, ChangesThatCouldNotBeWrittenGoOutOnceTheFolderTakesThem) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ManagerOptions options = fastOptions();
  options.republishPeriod = 50ms;
  openManager(options);
  insertFinishedRun("p", "c2");
  ASSERT_TRUE(
      store::annotateCheck(store(), Context::background(), "p", "c2", "май", "").has_value());
  exec("UPDATE projects SET name='Окна и двери' WHERE id='p'");

  const fs::path blocked[] = {root() / "projects/p/snapshots", root() / "runs/p",
                              root() / "annotations/p"};
  for (const fs::path& folder : blocked)
    testkit::blockFolder(folder);
  EXPECT_FALSE(manager->publishProject(Context::background(),
                                       project("p", "Окна и двери", {"окна"}, "").project));
  EXPECT_FALSE(manager->publishRun(Context::background(), "c2"));
  EXPECT_FALSE(manager->publishCheckAnnotation(Context::background(), "p", "c2"));
  std::this_thread::sleep_for(200ms);
  for (const fs::path& folder : blocked)
    testkit::unblockFolder(folder);

  ASSERT_TRUE(eventually([&] {
    for (const auto& package : projectPackages("p"))
      if (package.project.name == "Окна и двери") return true;
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return filesIn("runs/p").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return filesIn("annotations/p").size() == 1; }));
}

TEST_F(ManagerTest, OpeningAConfiguredFolderPublishesWhatItLacks) {
  // The device's data: a project with a labelled run, neither ever written to this folder.
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  insertFinishedRun("p", "c2");
  ASSERT_TRUE(
      store::annotateCheck(store(), Context::background(), "p", "c2", "май", "").has_value());
  (void)manager->close();
  manager.reset();
  fs::remove_all(root());

  ManagerOptions options = fastOptions();
  options.publishMissing = true;
  openManager(options);
  ASSERT_TRUE(eventually([&] {
    return projectPackages("p").size() == 1 && filesIn("runs/p").size() == 1 &&
           filesIn("annotations/p").size() == 1;
  }));
  // What the folder holds already is not written again at the next start.
  reopenManager(options);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(projectPackages("p").size(), 1u);
  EXPECT_EQ(filesIn("runs/p").size(), 1u);
  EXPECT_EQ(filesIn("annotations/p").size(), 1u);
}

// An imported run past the transport's limits never goes out; the runs after it still do, and
// the status says which one stayed behind.
TEST_F(ManagerTest, ARunTooLargeToTravelDoesNotHoldBackTheOthers) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  model::SourceSnapshot wide;
  wide.format = "QXv2/2";
  wide.keywords = {{"окна", true, ""}};
  model::SourceSnapshotColumn column;
  column.tag = "Extr";
  column.cells.resize(1);
  wide.columns.assign(257, column);
  store::SourceSnapshotMetadata m;
  m.projectId = "p";
  m.checkId = "wide";
  m.path = "Окна/wide.dat";
  m.sha256 = testkit::sha256Hex("wide");
  m.startedAt = *parseRFC3339("2024-01-02T10:00:00+03:00");
  store::SourceHistoryWriter writer(store());
  auto saved = writer.save(Context::background(), m, wide, "wide");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  insertFinishedRun("p", "c2");

  auto published = manager->publishAllRuns(Context::background());
  EXPECT_TRUE(published.has_value()) << published.error().text();
  EXPECT_EQ(filesIn("runs/p").size(), 1u);
  // Said for good in the notice, and no error of the sync: the same after every later step.
  const std::string said = "исходный снимок «Окна/wide.dat» не передан на другие устройства: "
                           "снимок превышает допустимый размер корпуса";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_NE(manager->info().status, "error");
    EXPECT_EQ(manager->info().lastError, "");
    EXPECT_EQ(manager->info().notice, said);
    ASSERT_TRUE(manager->publishAllRuns(Context::background()).has_value());
  }
}

// A source run package as earlier versions write it (the MessagePack packed whole, one frame
// that declares its length, the results after the source part) and as this one writes it (in
// pieces): both apply, and the stored snapshot is the one that travelled.
TEST_F(ManagerTest, SourceRunPackagesWrittenWholeOrInPiecesApply) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  model::SourceSnapshot snapshot;
  snapshot.format = "QXv2/2";
  snapshot.activityKnown = true;
  for (int i = 0; i < 5'000; ++i)
    snapshot.keywords.push_back({"фраза " + std::to_string(i), true, ""});
  model::SourceSnapshotColumn column;
  column.tag = "Yand";
  column.kind = 2;
  column.settings = {{"check_until", "100"}};
  for (int i = 0; i < 5'000; ++i) {
    model::SourceSnapshotCell cell;
    cell.position = i % 90;
    cell.url = "https://example.com/" + std::to_string(i);
    column.cells.push_back(cell);
  }
  snapshot.columns = {column};
  auto payload = store::encodeSourceTransport(snapshot);
  ASSERT_TRUE(payload.has_value()) << payload.error().text();

  for (const bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "in pieces" : "whole");
    const std::string checkId = pieces ? "s2" : "s1";
    store::WorkspaceRun r = run("p", checkId, {"окна"},
                                pieces ? "bbbbbbbbbbbbbbbbbbbbbbb2" : "bbbbbbbbbbbbbbbbbbbbbbb1");
    r.version = 2;
    r.startedAt = pieces ? "2024-01-02T10:00:00+03:00" : "2024-01-01T10:00:00+03:00";
    r.source = store::SourceRun{checkId + ".dat", testkit::sha256Hex(checkId), 1'700'000'000,
                                payload->sha256, payload->bytes};
    // Results that no receiver reads, many of them.
    r.results.assign(15'000, r.results.front());
    const fs::path relative = "runs/p/20261201T100000.000000000Z-d-" + checkId + ".tvr";
    if (pieces) {
      const fs::path staged = dir() / "staged.tvr";
      store::WorkspaceRun head = r;
      head.results.clear();
      store::WorkspaceRunResults results;
      results.count = r.results.size();
      results.each = [&](const std::function<Status(const store::WorkspaceResult&)>& sink) {
        for (const auto& one : r.results) {
          if (auto st = sink(one); !st) return st;
        }
        return ok();
      };
      ASSERT_TRUE(writePackageInPieces(staged, kRunMagic, [&](const auto& take) {
        return encodeWorkspaceRunInPieces(head, results, take);
      }));
      put(relative, testkit::readAll(staged));
    } else {
      put(relative, runBytes(r));
    }
  }
  openManager();
  ASSERT_TRUE(eventually([&] { return manager->info().applied == 3; }))
      << manager->info().lastError;
  for (const char* checkId : {"s1", "s2"}) {
    SCOPED_TRACE(checkId);
    auto stored = store::sourceSnapshot(store(), Context::background(), "p", checkId);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_TRUE(stored->snapshot == snapshot);
    EXPECT_EQ(stored->keywordIds.size(), snapshot.keywords.size());
  }
  EXPECT_FALSE(anyError());
}

TEST_F(ManagerTest, AVanishedRootIsNeitherRebuiltNorReportedAsPublished) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  // The volume is unmounted: the mount point stays, bare.
  fs::remove_all(root());
  fs::create_directories(root());
  auto path = manager->publishProject(Context::background(),
                                      project("p", "Окна и двери", {"окна"}, "").project);
  ASSERT_FALSE(path.has_value());
  const std::string missing =
      "папка синхронизации " + root().string() + " недоступна: не найден файл workspace.json";
  EXPECT_EQ(path.error().text(), missing);
  EXPECT_EQ(manager->info().status, "error");
  EXPECT_EQ(manager->info().lastError, missing);
  EXPECT_FALSE(fs::exists(root() / "projects"));

  // A start over the bare mount point waits for the volume instead of building a folder there.
  ManagerOptions options = fastOptions();
  options.createRoot = false;
  options.rootPollPeriod = 50ms;
  reopenManager(options);
  EXPECT_EQ(manager->info().status, "error");
  EXPECT_EQ(manager->info().lastError, missing);
  EXPECT_FALSE(fs::exists(root() / "workspace.json"));
  EXPECT_FALSE(fs::exists(root() / "projects"));
}

// Makes every pooled connection refuse to grow the database: a full disk, as SQLite sees it.
void limitDatabase(store::Store& store, bool full) {
  std::vector<store::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = store.acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    leases.push_back(std::move(*lease));
  }
  for (store::Lease& lease : leases) {
    auto st = store::attempt(lease.ctx(), [&] {
      const std::int64_t pages = lease.db().execAndGet("PRAGMA page_count").getInt64();
      lease.db().exec("PRAGMA max_page_count = " +
                      std::to_string(full ? pages : std::int64_t{1073741823}));
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
}

TEST_F(ManagerTest, APackageThatMetAFullDiskIsAppliedOnceThereIsSpace) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ManagerOptions options = fastOptions();
  options.rescanPeriod = 200ms;
  openManager(options);
  std::vector<std::string> phrases;
  for (int i = 0; i < 400; ++i)
    phrases.push_back("фраза номер " + std::to_string(i) + std::string(60, 'x'));
  limitDatabase(store(), true);
  ASSERT_FALSE(HasFatalFailure());
  moveIn("runs/p/r.tvr", runBytes(run("p", "c1", phrases, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  ASSERT_TRUE(eventually([&] { return manager->info().status == "error"; }));
  EXPECT_NE(manager->info().lastError.find(store::errors::kSqliteFull), std::string::npos)
      << manager->info().lastError;
  limitDatabase(store(), false);
  ASSERT_FALSE(HasFatalFailure());
  // Nothing changed in the file: the next rescan applies it all the same.
  ASSERT_TRUE(eventually([&] { return positionsOf("c1") == 400; }));
}

TEST_F(ManagerTest, LinksPipesAndDevicesUnderPackageNamesAreNeverRead) {
  // A package outside the folder, which a link must not bring in.
  const fs::path outside = dir() / "outside.tvp";
  testkit::writeAll(outside,
                    projectBytes(project("x", "Чужой", {"чужой"}, "aaaaaaaaaaaaaaaa00000000")));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo.tvp", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"outside.tvp", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"inside.tvr",
       [&](const fs::path& p) { fs::create_symlink(root() / "projects/p/snapshots/a.tvp", p); }},
      {"zero.tvr", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"empty.tvr", [](const fs::path& p) { testkit::writeAll(p, ""); }},
      {"torn.tvr", [](const fs::path& p) { testkit::writeAll(p, "TVR1\x28\xb5"); }},
  };
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  const fs::path staged = dir() / "staged";
  fs::create_directories(staged / "moved");
  fs::create_directories(root() / "runs/p");
  for (const auto& [name, make] : cases) {
    make(root() / "runs/p" / name);
    make(staged / "moved" / name);
  }
  ASSERT_FALSE(HasFatalFailure());
  openManager();
  // The same entries renamed in while the manager runs, then a good package behind them.
  for (const auto& [name, make] : cases)
    fs::rename(staged / "moved" / name,
               root() / "projects/p/snapshots" / (std::string("m-") + name));
  moveIn("runs/p/z-good.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  const bool applied = eventually([&] { return positionsOf("c1") == 1; });
  // A reader stuck in opening the pipe is set free, so the test ends either way.
  for (const fs::path& fifo :
       {root() / "runs/p/fifo.tvp", root() / "projects/p/snapshots/m-fifo.tvp"}) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='x'"), 0);
  for (const auto& info : seen())
    EXPECT_EQ(info.lastError.find("больше допустимого размера"), std::string::npos)
        << info.lastError;
  // No reader is left in a special file: the close is prompt (the bound is a ceiling only).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ManagerTest, OpeningDoesNotWaitForTheFirstScan) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  // Another connection holds the write lock: the first scan cannot apply anything yet.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  openManager(fastOptions(), false);
  EXPECT_EQ(manager->info().status, "syncing");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), "Окна");
}

TEST_F(ManagerTest, TornFilesWaitWithoutHoldingUpTheOthers) {
  // Eight files still being copied sort before the good packages.
  for (int i = 0; i < 8; ++i) {
    put("projects/p/snapshots/0-torn-" + std::to_string(i) + ".tvp", "");
    put("runs/p/0-torn-" + std::to_string(i) + ".tvr", "TVR1");
  }
  put("projects/p/snapshots/9-good.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  put("runs/p/9-good.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  // The retries of a torn file would take hours here.
  ManagerOptions options = fastOptions();
  options.retryStep = 1h;
  openManager(options);
  EXPECT_EQ(manager->info().status, "ready");
  EXPECT_EQ(positionsOf("c1"), 1);
  // Still waiting for their content; a write that completes one applies it at once.
  put("runs/p/0-torn-3.tvr", runBytes(run("p", "c2", {"окна"}, "ccccccccccccccccccccccc2")));
  ASSERT_TRUE(eventually([&] { return positionsOf("c2") == 1; }));
}

// A download that keeps growing past the attempts' waits, without a close in between: no error
// while it grows, applied once it is whole. One that stops cut short is reported.
TEST_F(ManagerTest, AFileStillGrowingPastTheAttemptsIsNoError) {
  moveIn("projects/p/snapshots/a.tvp",
         projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ManagerOptions options = fastOptions();
  options.retryStep = 50ms;  // five attempts within half a second, then one each 200 ms
  openManager(options);
  const std::string full = runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1"));
  const fs::path file = root() / "runs/p/r.tvr";
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::size_t piece = full.size() / 60 + 1;
  for (std::size_t at = 0; at < full.size(); at += piece) {
    const std::size_t n = std::min(piece, full.size() - at);
    ASSERT_EQ(::write(fd, full.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(anyError()) << manager->info().lastError;
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return positionsOf("c1") == 1; }));
  EXPECT_EQ(manager->info().status, "ready");

  // Stopped halfway: reported once the attempts are over.
  const std::string other = runBytes(run("p", "c2", {"окна"}, "ccccccccccccccccccccccc2"));
  const int cut = ::open((root() / "runs/p/s.tvr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(cut, 0);
  ASSERT_EQ(::write(cut, other.data(), other.size() / 2), static_cast<ssize_t>(other.size() / 2));
  ASSERT_TRUE(eventually([&] { return manager->info().status == "error"; }));
  EXPECT_NE(manager->info().lastError.find("s.tvr"), std::string::npos)
      << manager->info().lastError;
  ::close(cut);
}

// Packages the cloud-disk client deletes: what this device holds is written again at once (a
// run under a new name, the project's head under its own event id).
TEST_F(ManagerTest, PackagesDeletedFromTheFolderAreWrittenAgain) {
  moveIn("projects/p/snapshots/a.tvp",
         projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  moveIn("runs/p/r.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  openManager();
  ASSERT_EQ(positionsOf("c1"), 1);
  fs::remove(root() / "runs/p/r.tvr");
  fs::remove(root() / "projects/p/snapshots/a.tvp");
  ASSERT_TRUE(eventually([&] { return filesIn("runs/p").size() == 1; }));
  auto written = readPackage(root() / "runs/p" / filesIn("runs/p")[0]);
  ASSERT_TRUE(written.has_value());
  auto decoded = decodeWorkspaceRun(written->payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->checkId, "c1");
  ASSERT_TRUE(eventually([&] { return projectPackages("p").size() == 1; }));
  EXPECT_EQ(projectPackages("p")[0].eventId, "aaaaaaaaaaaaaaaaaaaaaaa0");
  EXPECT_EQ(projectPackages("p")[0].project.name, "Окна");
  EXPECT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
}

TEST_F(ManagerTest, HardLinkedPackagesAndARecreatedRootAreWatched) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  // The run's folder is watched already.
  fs::create_directories(root() / "runs/p");
  ManagerOptions options = fastOptions();
  options.rootPollPeriod = 50ms;
  openManager(options);
  // A hard link arrives whole, with a creation and no write.
  const fs::path linked = dir() / "linked.tvr";
  testkit::writeAll(linked, runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  fs::create_hard_link(linked, root() / "runs/p/linked.tvr");
  ASSERT_TRUE(eventually([&] { return positionsOf("c1") == 1; }));

  // The folder is deleted and comes back (a cloud-disk client restoring it).
  const fs::path saved = dir() / "saved";
  fs::copy(root(), saved, fs::copy_options::recursive);
  fs::remove_all(root());
  std::this_thread::sleep_for(200ms);
  fs::rename(saved, root());
  std::this_thread::sleep_for(200ms);
  moveIn("runs/p/r2.tvr", runBytes(run("p", "c2", {"окна"}, "ccccccccccccccccccccccc2")));
  ASSERT_TRUE(eventually([&] { return positionsOf("c2") == 1; }));
  EXPECT_EQ(manager->info().status, "ready");
}

// The files opened in the watched folders, in order: the order in which packages are read.
class OpenLog {
public:
  OpenLog() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenLog() { ::close(fd_); }
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  void watch(const fs::path& folder) {
    ASSERT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
  }
  std::vector<std::string> opened() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ISDIR) == 0 && event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

private:
  const int fd_;
  std::vector<std::string> names_;
};

// A project with a local edit waiting for the test: the export blocks until released.
struct HeldExport {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Manager::ProjectExport exporter(model::ImportedProject record) {
    return [this, record](const Context&) -> Result<model::ImportedProject> {
      entered.set_value();
      released.wait();
      return record;
    };
  }
};

TEST_F(ManagerTest, CloseWaitsForAPublicationInFlightAndRefusesLaterOnes) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  HeldExport held;
  std::optional<Result<std::string>> outcome;
  std::thread publisher([&] {
    outcome.emplace(manager->publishExportedProject(
        Context::background(), "p",
        held.exporter(project("p", "Окна и двери", {"окна", "двери"}, "").project)));
  });
  held.entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)manager->close();
    closed = true;
  });
  // Close has begun once publications are refused.
  EXPECT_TRUE(eventually([&] {
    // A run that is not here: refused without writing anything.
    auto refused = manager->publishRun(Context::background(), "c1");
    return !refused && refused.error().text() == "папка синхронизации закрыта";
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed.load()) << "close returned while a publication was in flight";
  held.release.set_value();
  closer.join();
  publisher.join();

  // Whatever the cut-short publication did, it did wholly: no partial file, and a package that
  // went out is in the database too.
  std::vector<fs::path> packages;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file() || entry.path() == root() / "workspace.json") continue;
    EXPECT_EQ(entry.path().extension(), ".tvp") << entry.path();
    packages.push_back(entry.path());
  }
  for (const fs::path& path : packages) {
    auto package = readPackage(path);
    ASSERT_TRUE(package.has_value()) << path << ": " << package.error().text();
    EXPECT_TRUE(decodeWorkspaceProject(package->payload).has_value()) << path;
  }
  ASSERT_TRUE(outcome.has_value());
  const bool wentOut = outcome->has_value() && !(*outcome)->empty();
  EXPECT_EQ(packages.size(), wentOut ? 2u : 1u);
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), wentOut ? "Окна и двери" : "Окна");
}

TEST_F(ManagerTest, EditsOfOneProjectGoOutStampedInTheOrderOfTheirExports) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  HeldExport held;
  std::thread first([&] {
    auto path = manager->publishExportedProject(
        Context::background(), "p", held.exporter(project("p", "первая", {"окна"}, "").project));
    EXPECT_TRUE(path.has_value()) << path.error().text();
  });
  held.entered.get_future().wait();
  // The second edit is exported after the first; it must wait for the first one's turn.
  std::atomic<bool> secondExported{false};
  std::thread second([&] {
    auto path = manager->publishExportedProject(
        Context::background(), "p", [&](const Context&) -> Result<model::ImportedProject> {
          secondExported = true;
          return project("p", "вторая", {"окна"}, "").project;
        });
    EXPECT_TRUE(path.has_value()) << path.error().text();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(secondExported.load());
  held.release.set_value();
  first.join();
  second.join();

  std::map<std::string, std::int64_t> stamps;
  for (const auto& entry : fs::directory_iterator(root() / "projects/p/snapshots")) {
    auto package = decodeWorkspaceProject(readPackage(entry.path())->payload);
    ASSERT_TRUE(package.has_value());
    stamps[package->project.name] = unixNanos(*parseRFC3339(package->createdAt));
  }
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_LT(stamps["первая"], stamps["вторая"]);
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), "вторая");
}

TEST_F(ManagerTest, AFailedLocalApplyOfAPublishedProjectIsReported) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  openManager();
  ASSERT_EQ(manager->info().status, "ready");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_items BEGIN "
       "SELECT RAISE(ABORT, 'диск переполнен'); END");
  auto path = manager->publishProject(Context::background(),
                                      project("p", "Окна и двери", {"окна", "двери"}, "").project);
  // The package is out all the same.
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_TRUE(fs::is_regular_file(*path));
  const model::SyncInfo info = manager->info();
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.lastError, "диск переполнен");
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id='p'"), "Окна");
}

// Read in name order, the label and the run would come before their project; each would be
// parked and read again.
TEST_F(ManagerTest, PackagesOfANewFolderAreReadProjectsFirstOnceEach) {
  struct Case {
    const char* name;
    bool movedIn;  // the folder arrives while the manager runs; else it is there at open
  };
  const Case cases[] = {{"first scan", false}, {"folder moved in", true}};
  for (const auto& [name, movedIn] : cases) {
    SCOPED_TRACE(name);
    if (manager) (void)manager->close();
    manager.reset();
    fs::remove_all(root());
    exec("DELETE FROM sync_items");
    const fs::path top = movedIn ? dir() / "staged" : root();
    const std::string suffix = movedIn ? "2" : "1";
    testkit::writeAll(top / "annotations/p/00000000000000000001-a.tva",
                      labelBytes(label("p", "c" + suffix, "апрель")));
    testkit::writeAll(top / "runs/p/r.tvr", runBytes(run("p", "c" + suffix, {"окна"},
                                                         "bbbbbbbbbbbbbbbbbbbbbbb" + suffix)));
    testkit::writeAll(
        top / "projects/p/snapshots/s.tvp",
        projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa" + suffix)));
    OpenLog log;
    for (const char* folder : {"annotations/p", "runs/p", "projects/p/snapshots"})
      log.watch(top / folder);
    openManager();
    if (movedIn) fs::rename(top, root() / "restored");
    ASSERT_TRUE(eventually([&] {
      return count("SELECT COUNT(*) FROM check_annotations WHERE check_id='c" + suffix + "'") == 1;
    }));
    EXPECT_EQ(log.opened(),
              (std::vector<std::string>{"s.tvp", "r.tvr", "00000000000000000001-a.tva"}));
    EXPECT_FALSE(anyError());
  }
}

TEST_F(ManagerTest, RetryableErrorsAreTheOnesThatMayPass) {
  struct Case {
    Error err;
    bool retryable;
  };
  const Case cases[] = {
      {Error(ErrUnexpectedEOF), true},
      {wrap("decode a.tvr", Error("unexpected EOF")), true},
      {Error(ErrNotSynced), false},
      {Error("project p is not synced yet"), false},
      {Error("unknown Talvex Workspace package"), false},
      {Error("распаковать пакет: Data corruption detected"), false},
  };
  for (const auto& [err, retryable] : cases)
    EXPECT_EQ(retryablePackageError(err), retryable) << err.text();
  EXPECT_TRUE(notSyncedError(Error("project p is not synced yet")));
  EXPECT_TRUE(notSyncedError(wrap("c1", Error(ErrNotSynced))));
}

// The project record as this database exports it.
model::ImportedProject exported(store::Store& store, const std::string& id) {
  auto record = store::exportProject(store, Context::background(), id);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record ? *record : model::ImportedProject{};
}

std::vector<std::string> phrasesOf(const model::ImportedProject& record) {
  std::vector<std::string> out;
  for (const auto& k : record.keywords)
    out.push_back(k.phrase + (k.active ? "" : " (off)"));
  return out;
}

struct PendingEditCase {
  const char* name;
  bool restart;  // the folder takes the edit at the next start, not while the program runs
};

class PendingEditTest : public ManagerTest,
                        public ::testing::WithParamInterface<PendingEditCase> {};

// An edit that the folder refused goes out once the folder takes it, on its own schedule and with
// the time of the edit: another device's later edit, arriving after it, still wins on both sides.
TEST_P(PendingEditTest, AnEditThatWaitedLosesToALaterEditElsewhere) {
  ManagerOptions options = fastOptions();
  options.republishPeriod = 50ms;
  openManager(options);
  // A file where the project's folder would go: the folder cannot be written. Its removal later
  // makes no event the manager hears.
  put("projects/q", "");
  std::this_thread::sleep_for(100ms);
  store::WorkspaceProject local = project("q", "Окна", {"окна"}, "");
  ASSERT_TRUE(store::upsertImportedProject(store(), Context::background(), local.project));
  const TimePoint before = nowTime();
  EXPECT_FALSE(manager->publishProject(Context::background(), local.project).has_value());
  const TimePoint after = nowTime();
  if (GetParam().restart) {
    (void)manager->close();
    manager.reset();
  }
  fs::remove(root() / "projects/q");
  if (GetParam().restart) {
    options.publishMissing = true;
    openManager(options);
  } else {
    // The other device's writer starts: its folders and temporary file wake this one.
    fs::create_directories(root() / "projects/q/snapshots");
    put("projects/q/snapshots/.talvex-1.partial", "");
  }
  ASSERT_TRUE(eventually([&] { return projectPackages("q").size() == 1; }));
  // The other device's edit, made after this one but before the folder took it, arrives late.
  const TimePoint later = after + 1ms;
  moveIn("projects/q/snapshots/" + packageStamp(later) + "-device-00000000beef-b.tvp",
         projectBytes(
             project("q", "Окна Б", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb0", formatUTCNano(later))));
  ASSERT_TRUE(eventually([&] { return projectPackages("q").size() == 2; }));
  for (const auto& package : projectPackages("q")) {
    if (package.deviceId != kLocal) continue;
    const TimePoint stamped = *parseRFC3339(package.createdAt);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(package.project.name, "Окна");
  }
  ASSERT_TRUE(eventually([&] { return exported(store(), "q").name == "Окна Б"; }))
      << exported(store(), "q").name;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exported(store(), "q").name, "Окна Б");
  EXPECT_EQ(projectPackages("q").size(), 2u);
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
}

INSTANTIATE_TEST_SUITE_P(Sync, PendingEditTest,
                         ::testing::Values(PendingEditCase{"WhileRunning", false},
                                           PendingEditCase{"AtTheNextStart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, AStartWithoutEditsPublishesNothing) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  // A run of another device names a phrase the project no longer has: kept here, inactive.
  put("runs/p/b.tvr", runBytes(run("p", "c1", {"окна", "крыши"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  openManager();
  ASSERT_EQ(phrasesOf(exported(store(), "p")), (std::vector<std::string>{"окна", "крыши (off)"}));
  ManagerOptions options = fastOptions();
  options.publishMissing = true;
  reopenManager(options);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(projectPackages("p").size(), 1u);
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
}

TEST_F(ManagerTest, APackageRefusedWhileACheckRunsIsAppliedWhenTheCheckEnds) {
  store::WorkspaceProject first = project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0");
  first.project.checkSettings = model::defaultProjectCheckSettings();
  put("projects/p/snapshots/20261201T100000.000000000Z-a.tvp", projectBytes(first));
  ManagerOptions options = fastOptions();
  options.waitRetryPeriod = 50ms;
  openManager(options);
  exec("INSERT INTO checks(id, project_id, status, total_items, completed_items, started_at) "
       "VALUES ('c9', 'p', 'running', 1, 0, '2026-12-02T10:00:00+03:00')");

  store::WorkspaceProject second = project("p", "Окна и двери", {"окна", "двери"},
                                           "aaaaaaaaaaaaaaaaaaaaaaa1", "2026-12-01T11:00:00Z");
  second.project.checkSettings = model::defaultProjectCheckSettings();
  second.project.checkSettings->depth = 50;
  moveIn("projects/p/snapshots/20261201T110000.000000000Z-b.tvp", projectBytes(second));
  ASSERT_TRUE(eventually([&] { return manager->info().status == "syncing"; }))
      << manager->info().status << " " << manager->info().lastError;
  EXPECT_EQ(exported(store(), "p").name, "Окна");

  exec("UPDATE checks SET status='completed', completed_at='2026-12-02T10:01:00+03:00' "
       "WHERE id='c9'");
  ASSERT_TRUE(eventually([&] { return exported(store(), "p").name == "Окна и двери"; }));
  const model::ImportedProject now = exported(store(), "p");
  ASSERT_TRUE(now.checkSettings.has_value());
  EXPECT_EQ(now.checkSettings->depth, 50);
  EXPECT_EQ(phrasesOf(now), (std::vector<std::string>{"окна", "двери"}));
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
  EXPECT_FALSE(anyError());
}

// A corrections package of the other device for run c1 ("окна" searched on Google).
store::WorkspaceReportCorrections googleCorrection(std::int64_t position, std::string error = {}) {
  store::WorkspaceReportCorrections c;
  c.deviceId = kRemote;
  c.projectId = "p";
  c.checkId = "c1";
  model::ReportCellCorrection cell;
  cell.phrase = "окна";
  cell.engine = "google";
  if (error.empty()) {
    cell.position = position;
    cell.url = "https://example.com/g";
    cell.status = "found";
  } else {
    cell.error = std::move(error);
    cell.status = "error";
  }
  cell.provider = "xmlriver";
  cell.depth = 10;
  cell.revisionNs = 1'700'000'000'000'000'000;
  cell.eventId = "cccccccccccccccccccccccc";
  c.cells.push_back(cell);
  c.eventId = *correctionEventID(c);
  return c;
}

TEST_F(ManagerTest, CorrectionsForARunInTheTrashWaitQuietlyForItsRestore) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  put("runs/p/b.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  ManagerOptions options = fastOptions();
  options.waitRetryPeriod = 50ms;
  openManager(options);
  ASSERT_TRUE(store::archiveCheck(store(), Context::background(), "p", "c1"));
  const store::WorkspaceReportCorrections correction = googleCorrection(7);
  moveIn("corrections/p/c1-" + correction.eventId + ".tvc",
         bytes(kCorrectionsMagic, *encodeReportCorrections(correction)));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(anyError()) << manager->info().lastError;
  EXPECT_EQ(manager->info().status, "ready");

  ASSERT_TRUE(store::restoreCheck(store(), Context::background(), "p", "c1"));
  ASSERT_TRUE(eventually([&] {
    auto cells = store::exportReportCorrections(store(), Context::background(), "c1", "", kLocal);
    return cells && cells->cells.size() == 1 && cells->cells[0].position == 7;
  }));
  EXPECT_FALSE(anyError()) << manager->info().lastError;
}

struct RestateCase {
  const char* name;
  std::vector<std::string> errors;  // the run's Yandex cells in error, by phrase
  std::string status;
  std::string text;
};

class RestateTest : public ManagerTest, public ::testing::WithParamInterface<RestateCase> {};

// The run that another device corrected says what its cells say, here as there.
TEST_P(RestateTest, ACorrectedRunIsRestatedFromItsCells) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна", "двери"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  store::WorkspaceRun failed = run("p", "c1", {"окна", "двери"}, "bbbbbbbbbbbbbbbbbbbbbbb1");
  failed.status = "failed";
  failed.error = store::fetchErrorsText(2, 2);
  for (auto& cell : failed.results) {
    cell.position.reset();
    cell.url.clear();
    cell.error = "таймаут";
  }
  put("runs/p/b.tvr", runBytes(failed));
  openManager();
  ASSERT_EQ(scalar("SELECT status FROM checks WHERE id='c1'"), "failed");

  store::WorkspaceReportCorrections correction = googleCorrection(0);
  correction.cells.clear();
  for (const std::string phrase : {"окна", "двери"}) {
    model::ReportCellCorrection cell;
    cell.phrase = phrase;
    cell.engine = "yandex";
    const bool error = std::find(GetParam().errors.begin(), GetParam().errors.end(), phrase) !=
                       GetParam().errors.end();
    if (error) {
      cell.error = "таймаут";
      cell.status = "error";
    } else {
      cell.position = 4;
      cell.url = "https://example.com/4";
      cell.status = "found";
    }
    cell.provider = "xmlriver";
    cell.depth = 10;
    cell.revisionNs = 1'700'000'000'000'000'000;
    cell.eventId = std::string("ddddddddddddddddddddddd") + (phrase == "окна" ? "1" : "2");
    correction.cells.push_back(cell);
  }
  std::sort(correction.cells.begin(), correction.cells.end(),
            [](const auto& a, const auto& b) { return a.phrase < b.phrase; });
  correction.eventId = *correctionEventID(correction);
  moveIn("corrections/p/c1-" + correction.eventId + ".tvc",
         bytes(kCorrectionsMagic, *encodeReportCorrections(correction)));
  ASSERT_TRUE(eventually([&] { return manager->info().applied >= 3; }));
  EXPECT_EQ(scalar("SELECT status FROM checks WHERE id='c1'"), GetParam().status);
  EXPECT_EQ(scalar("SELECT error FROM checks WHERE id='c1'"), GetParam().text);
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
}

INSTANTIATE_TEST_SUITE_P(
    Sync, RestateTest,
    ::testing::Values(RestateCase{"AllMended", {}, "completed", ""},
                      RestateCase{"OneLeft", {"двери"}, "failed", store::fetchErrorsText(1, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, TheReceiverEndsWithTheSendersKeywordOrder) {
  put("projects/p/snapshots/20261201T100000.000000000Z-a.tvp",
      projectBytes(project("p", "Окна", {"общий1", "общий2", "ключ A1"}, "aaaaaaaaaaaaaaaaaaaaaaa0",
                           "2026-12-01T10:00:00Z")));
  openManager();
  // The other device's later list never had this device's "ключ A1".
  moveIn("projects/p/snapshots/20261201T110000.000000000Z-b.tvp",
         projectBytes(project("p", "Окна", {"общий1", "общий2", "ключ B1"},
                              "bbbbbbbbbbbbbbbbbbbbbbb0", "2026-12-01T11:00:00Z")));
  ASSERT_TRUE(eventually([&] { return manager->info().applied >= 2; }));
  EXPECT_EQ(phrasesOf(exported(store(), "p")),
            (std::vector<std::string>{"общий1", "общий2", "ключ B1", "ключ A1 (off)"}));
}

TEST_F(ManagerTest, AStalePackageBringsItsUnknownKeywordsInactive) {
  put("projects/p/snapshots/20261201T110000.000000000Z-b.tvp",
      projectBytes(project("p", "Окна", {"общий1", "общий2", "ключ B1"}, "bbbbbbbbbbbbbbbbbbbbbbb0",
                           "2026-12-01T11:00:00Z")));
  openManager();
  moveIn("projects/p/snapshots/20261201T100000.000000000Z-a.tvp",
         projectBytes(project("p", "Окна", {"общий1", "общий2", "ключ A1"},
                              "aaaaaaaaaaaaaaaaaaaaaaa0", "2026-12-01T10:00:00Z")));
  const std::vector<std::string> expected{"общий1", "общий2", "ключ B1", "ключ A1 (off)"};
  ASSERT_TRUE(eventually([&] { return phrasesOf(exported(store(), "p")) == expected; }));
  EXPECT_EQ(exported(store(), "p").name, "Окна");
}

// The root moved away and back: the publishing path notices, and the error goes as soon as the
// root is back, with the change that waited.
TEST_F(ManagerTest, ALostRootIsLookedForWithoutSpinningWhenAScanFallsDue) {
  std::atomic<int> turns{0};
  std::atomic<int> looks{0};
  ManagerOptions options = fastOptions();
  // A scan falls due at once and stays due while the root is away.
  options.rescanPeriod = 1ms;
  options.rootPollPeriod = 20ms;
  options.lostRootTurnForTesting = [&](bool looked) {
    ++turns;
    if (looked) ++looks;
  };
  openManager(options);
  fs::rename(root(), dir() / "sync-away");
  ASSERT_TRUE(eventually([&] { return looks.load() >= 5; }));
  // A turn for each look, and a few for the watch's own events of the root that went.
  EXPECT_LE(turns.load(), 2 * looks.load() + 8) << looks.load() << " looks";
}

TEST_F(ManagerTest, ARootMovedAwayIsNoticedAndItsReturnClearsTheError) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  ManagerOptions options = fastOptions();
  options.rootPollPeriod = 50ms;
  options.republishPeriod = 50ms;
  openManager(options);
  const fs::path away = dir() / "sync-away";
  fs::rename(root(), away);
  ASSERT_TRUE(eventually([&] { return manager->info().status == "error"; }));
  exec("UPDATE projects SET name='Окна и двери' WHERE id='p'");
  EXPECT_FALSE(manager->publishProject(Context::background(),
                                       project("p", "Окна и двери", {"окна"}, "").project));
  fs::rename(away, root());
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }))
      << manager->info().lastError;
  ASSERT_TRUE(eventually([&] {
    for (const auto& package : projectPackages("p"))
      if (package.project.name == "Окна и двери") return true;
    return false;
  }));
}

TEST_F(ManagerTest, APendingPublicationShowsSyncing) {
  ManagerOptions options = fastOptions();
  options.republishPeriod = 50ms;
  openManager(options);
  put("projects/q", "");
  store::WorkspaceProject local = project("q", "Окна", {"окна"}, "");
  ASSERT_TRUE(store::upsertImportedProject(store(), Context::background(), local.project));
  EXPECT_FALSE(manager->publishProject(Context::background(), local.project).has_value());
  ASSERT_TRUE(eventually([&] { return manager->info().status == "syncing"; }))
      << manager->info().status;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(manager->info().status, "syncing");
  fs::remove(root() / "projects/q");
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));
  EXPECT_EQ(projectPackages("q").size(), 1u);
}

// An edit the folder refused, overtaken by another device's later edit before the folder took
// it (a volume back with the other device's package on it), still goes out: the other devices
// then know its keywords too.
TEST_F(ManagerTest, AnEditOvertakenBeforeTheFolderTookItStillGoesOut) {
  ManagerOptions options = fastOptions();
  options.republishPeriod = 50ms;
  options.rootPollPeriod = 50ms;
  openManager(options);
  store::WorkspaceProject local = project("q", "Окна", {"окна", "ключ A1"}, "");
  ASSERT_TRUE(store::upsertImportedProject(store(), Context::background(), local.project));
  const std::string meta = testkit::readAll(root() / "workspace.json");
  fs::remove(root() / "workspace.json");
  EXPECT_FALSE(manager->publishProject(Context::background(), local.project).has_value());
  const TimePoint later = nowTime() + 1ms;
  moveIn("projects/q/snapshots/" + packageStamp(later) + "-device-00000000beef-b.tvp",
         projectBytes(
             project("q", "Окна Б", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb0", formatUTCNano(later))));
  put("workspace.json", meta);
  ASSERT_TRUE(eventually([&] {
    for (const auto& package : projectPackages("q"))
      if (package.deviceId == kLocal && package.project.keywords.size() == 2) return true;
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return exported(store(), "q").name == "Окна Б"; }));
  EXPECT_EQ(phrasesOf(exported(store(), "q")), (std::vector<std::string>{"окна", "ключ A1 (off)"}));
  EXPECT_TRUE(eventually([&] { return manager->info().status == "ready"; }))
      << manager->info().lastError;
}

// An edit the folder refused outlives the program: at the next start it goes out with the time of
// the edit, also when another device's later edit reached this database first, so that device
// learns of its keyword and still wins the rest.
TEST_F(ManagerTest, AnEditRefusedBeforeAQuitGoesOutAtTheNextStartWithItsOwnTime) {
  ManagerOptions options = fastOptions();
  options.republishPeriod = 50ms;
  openManager(options);
  put("projects/q", "");
  store::WorkspaceProject local = project("q", "Окна", {"окна", "ключ A1"}, "");
  ASSERT_TRUE(store::upsertImportedProject(store(), Context::background(), local.project));
  const TimePoint before = nowTime();
  EXPECT_FALSE(manager->publishProject(Context::background(), local.project).has_value());
  const TimePoint after = nowTime();
  (void)manager->close();
  manager.reset();

  fs::remove(root() / "projects/q");
  const TimePoint later = after + 1ms;
  put("projects/q/snapshots/" + packageStamp(later) + "-device-00000000beef-b.tvp",
      projectBytes(
          project("q", "Окна Б", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb0", formatUTCNano(later))));
  options.publishMissing = true;
  openManager(options);
  ASSERT_TRUE(eventually([&] { return projectPackages("q").size() == 2; }))
      << projectPackages("q").size();
  for (const auto& package : projectPackages("q")) {
    if (package.deviceId != kLocal) continue;
    const TimePoint stamped = *parseRFC3339(package.createdAt);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(package.project.name, "Окна");
    EXPECT_EQ(phrasesOf(package.project), (std::vector<std::string>{"окна", "ключ A1"}));
  }
  EXPECT_EQ(exported(store(), "q").name, "Окна Б");
  EXPECT_EQ(phrasesOf(exported(store(), "q")), (std::vector<std::string>{"окна", "ключ A1 (off)"}));
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;

  // Written once: the next start has nothing of it left to write.
  reopenManager(options);
  EXPECT_EQ(projectPackages("q").size(), 2u);
}

// A folder other than the one of the last sync gets every project this device holds, each with
// its head's time, beside the runs.
TEST_F(ManagerTest, ANewFolderGetsTheProjectsAppliedFromTheFolderBefore) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  put("runs/p/b.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1")));
  openManager();
  ASSERT_EQ(positionsOf("c1"), 1);
  (void)manager->close();
  manager.reset();

  // The first folder stays on disk; the settings now name an empty one.
  otherRoot = dir() / "sync-2";
  ASSERT_TRUE(prepareWorkspaceFolder(otherRoot.string()).has_value());
  ManagerOptions options = fastOptions();
  options.publishMissing = true;
  options.createRoot = false;
  openManager(options);
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
  const auto packages = projectPackages("p");
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].project.name, "Окна");
  EXPECT_EQ(packages[0].createdAt, "2026-12-01T10:00:00Z");
  EXPECT_EQ(packages[0].eventId, "aaaaaaaaaaaaaaaaaaaaaaa0");
  EXPECT_EQ(filesIn("runs/p").size(), 1u);
}

// What the receiving side derives itself is no edit: a start republishes none of these.
TEST_F(ManagerTest, AStartRepublishesNoProjectWhoseDifferenceTheReceiverMade) {
  struct Case {
    const char* id;
    std::function<void(store::WorkspaceProject&)> shape;
  };
  const Case cases[] = {
      {"country0", [](store::WorkspaceProject& p) { p.project.googleCountryId = 0; }},
      {"repeated",
       [](store::WorkspaceProject& p) {
         p.project.keywords = {{"окна", true, ""}, {"двери", true, ""}, {"окна", false, "red"}};
       }},
      {"both",
       [](store::WorkspaceProject& p) {
         p.project.googleCountryId = 0;
         p.project.googleRegionId = 0;
         p.project.googleRegion.clear();
         p.project.keywords = {{"окна", true, ""}, {"окна", true, ""}};
       }},
  };
  for (const Case& c : cases) {
    store::WorkspaceProject p = project(c.id, "Окна", {"окна"}, std::string(23, 'a') + c.id[0]);
    c.shape(p);
    put(fs::path("projects") / c.id / "snapshots/a.tvp", projectBytes(p));
  }
  openManager();
  ManagerOptions options = fastOptions();
  options.publishMissing = true;
  for (int start = 0; start < 2; ++start) {
    reopenManager(options);
    for (const Case& c : cases)
      EXPECT_EQ(projectPackages(c.id).size(), 1u) << c.id << ", start " << start;
    EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
  }
}

// A write cut short by a kill leaves its temporary file; the next opening removes this device's
// and leaves every other device's alone.
TEST_F(ManagerTest, OpeningSweepsThisDevicesPartialFilesOnly) {
  ASSERT_TRUE(prepareWorkspaceFolder(root().string()).has_value());
  // As the writer names them: ".talvex-<device>-<random>.partial".
  const fs::path own = std::string(".talvex-") + kLocal + "-123.partial";
  const fs::path others = std::string(".talvex-") + kRemote + "-456.partial";
  const std::vector<fs::path> folders = {"projects/p/snapshots", "runs/p", "annotations/p",
                                         "corrections/p", ""};
  for (const fs::path& folder : folders) {
    put(folder / own, "cut");
    put(folder / others, "cut");
    put(folder / ".talvex-789.partial", "cut");
  }
  openManager();
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(fs::exists(root() / folder / own));
    EXPECT_TRUE(fs::exists(root() / folder / others));
    EXPECT_TRUE(fs::exists(root() / folder / ".talvex-789.partial"));
  }
  EXPECT_EQ(manager->info().status, "ready") << manager->info().lastError;
}

}  // namespace
}  // namespace talvex::workspace
