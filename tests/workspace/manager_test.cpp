// The manager over a real SQLite store and a real folder, with packages written as another
// device writes them.
#include "workspace/manager.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/timefmt.h"
#include "testkit/store_fixture.h"
#include "workspace/codec.h"
#include "workspace/errors.h"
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

  fs::path root() const { return dir() / "sync"; }

  void openManager(ManagerOptions options = fastOptions()) {
    auto opened = Manager::open(
        Context::background(), root().string(), kLocal, store(),
        [this](const model::SyncInfo& info) {
          std::lock_guard lock(mu);
          infos.push_back(info);
        },
        options);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    manager = std::move(*opened);
  }

  static ManagerOptions fastOptions() {
    ManagerOptions o;
    o.rescanPeriod = 1h;
    o.retryStep = 10ms;
    return o;
  }

  // Waits up to ten seconds for `done`.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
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

  const std::pair<std::size_t, const char*> cuts[] = {
      {3, "unexpected EOF"}, {full.size() / 2, "распаковать пакет: unexpected EOF"}};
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
  EXPECT_EQ(manager->info().applied, 2);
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

TEST_F(ManagerTest, BadPackageDoesNotStopTheOnesAfterItAndIsPassedOverUntilItChanges) {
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

  // The next rescan passes the unchanged file over.
  ASSERT_TRUE(eventually([&] { return manager->info().status == "ready"; }));

  // Once it changes it is read again.
  put("runs/p/a-bad.tvr", runBytes(run("p", "c2", {"окна"}, "ccccccccccccccccccccccc2")));
  ASSERT_TRUE(
      eventually([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c2'") == 1; }));
}

TEST_F(ManagerTest, OwnRunFromAnEarlierSessionIsOnlyRecorded) {
  put("projects/p/snapshots/a.tvp",
      projectBytes(project("p", "Окна", {"окна новые"}, "aaaaaaaaaaaaaaaaaaaaaaa0")));
  // Written by this device before "окна" was renamed; its run is in the database already.
  put("runs/p/r.tvr", runBytes(run("p", "c1", {"окна"}, "bbbbbbbbbbbbbbbbbbbbbbb1", kLocal)));
  openManager();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items WHERE event_id='bbbbbbbbbbbbbbbbbbbbbbb1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE phrase='окна'"), 0);
  EXPECT_EQ(manager->info().status, "ready");
}

TEST_F(ManagerTest, CloseDuringARetryWaitReturnsWithinASecond) {
  ManagerOptions options = fastOptions();
  options.retryStep = 5s;
  openManager(options);
  put("runs/p/r.tvr", "TVR");
  // The first attempt has failed and the task waits before the second.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto refused = manager->publishRun(Context::background(), "c1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "папка синхронизации закрыта");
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

}  // namespace
}  // namespace talvex::workspace
