// Two devices in one process: two Apps with their own data directories and device ids over one
// sync folder, each with the program's sync manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_fixture.h"
#include "app/workspace_sync.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "model/json.h"
#include "store/corrections.h"
#include "store/export.h"
#include "store/source/writer.h"
#include "store/tree.h"
#include "testkit/sha256.h"
#include "testkit/vantrel_files.h"
#include "workspace/codec.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex::app::testing {
namespace {

namespace fs = std::filesystem;

class TwoDevicesTest : public AppTest {
protected:
  struct Device {
    EventLog events;
    std::unique_ptr<App> app;
  };

  void TearDown() override {
    for (Device* d : {&a, &b}) {
      if (d->app) (void)d->app->close();
      d->app.reset();
    }
    AppTest::TearDown();
  }

  fs::path syncDir() const { return dir() / "Яндекс Диск" / "Talvex"; }

  // `dialog` set: the device has a window with that folder dialog and no folder configured.
  void openDevice(Device& device, const std::string& name, const std::string& deviceId,
                  FolderDialog dialog = {}) {
    const fs::path data = dir() / name;
    const std::string configured = dialog ? "" : syncDir().string();
    // A configured folder was chosen once, on some device: it is never created at start.
    if (!dialog) {
      ASSERT_TRUE(workspace::prepareWorkspaceFolder(syncDir().string()).has_value());
    }
    testkit::writeAll(data / "config.json",
                      dumpJson(Json{{"syncPath", configured}, {"deviceId", deviceId}}));
    AppOptions o = options();
    o.eventSink = device.events.sink();
    o.services.openWorkspace = [](const WorkspaceRequest& request) {
      // Pending work is retried at once here, not after the program's ten seconds.
      workspace::ManagerOptions fast;
      fast.republishPeriod = 50ms;
      fast.rootPollPeriod = 50ms;
      fast.waitRetryPeriod = 50ms;
      return openSyncFolderWith(request, fast);
    };
    o.services.folderDialog = dialog;
    if (adjustOptions) adjustOptions(o);
    auto opened = App::openAtDataDirectory(data, keys, std::move(o));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    device.app = std::move(*opened);
    if (dialog) {
      device.app->startup(Context::background(), [](std::string_view, const Json&) {});
    } else {
      device.app->startup();
      // The first scan runs in the background.
      ASSERT_TRUE(eventually([&] { return device.app->syncInfo().status != "syncing"; }));
    }
    model::ProviderConfig config;
    config.id = "xmlriver";
    config.enabled = true;
    config.user = river.user();
    config.key = river.key();
    config.priority = 1;
    config.maxConcurrency = 8;
    auto st = device.app->saveProvider(config);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Device a, whose configured folder fails to open at the start.
  void startWithAFolderThatCannotOpen() {
    const fs::path data = dir() / "a";
    testkit::writeAll(data / "config.json", dumpJson(Json{{"syncPath", syncDir().string()},
                                                          {"deviceId", "device-0000000000aa"}}));
    AppOptions o = options();
    o.eventSink = a.events.sink();
    o.services.openWorkspace = [](const WorkspaceRequest&) -> Result<std::shared_ptr<SyncManager>> {
      return fail("создать наблюдение за папкой: слишком много открытых файлов");
    };
    auto opened = App::openAtDataDirectory(data, keys, std::move(o));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    a.app = std::move(*opened);
    a.app->startup();
  }

  void openBoth() {
    openDevice(a, "a", "device-0000000000aa");
    if (HasFatalFailure()) return;
    openDevice(b, "b", "device-0000000000bb");
  }

  // A ceiling that catches a hang, not a figure a loaded machine must meet.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // The report rows without the device's own keyword ids.
  static std::vector<model::KeywordRow> rows(App& app, const std::string& projectId,
                                             const std::string& checkId) {
    auto detail = app.getProjectCheck(projectId, checkId);
    if (!detail) return {};
    std::vector<model::KeywordRow> out = detail->keywords;
    for (auto& row : out)
      row.id = 0;
    return out;
  }
  static std::vector<model::HistoryPoint> history(App& app, const std::string& projectId) {
    auto detail = app.getProject(projectId);
    return detail ? detail->history : std::vector<model::HistoryPoint>{};
  }
  static std::string nameOf(App& app, const std::string& projectId) {
    auto project = store::exportProject(app.store(), Context::background(), projectId);
    return project ? project->name : std::string();
  }

  // The project record of the package that wins by (created_at, event id).
  std::optional<store::WorkspaceProject> newestPackage(const std::string& projectId) {
    std::optional<store::WorkspaceProject> best;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(syncDir() / "projects" / projectId / "snapshots", ec)) {
      auto package = workspace::readPackage(entry.path());
      if (!package) continue;
      auto decoded = workspace::decodeWorkspaceProject(package->payload);
      if (!decoded) continue;
      auto key = [](const store::WorkspaceProject& p) {
        return std::make_pair(unixNanos(*parseRFC3339(p.createdAt)), p.eventId);
      };
      if (!best || key(*decoded) > key(*best)) best = std::move(*decoded);
    }
    return best;
  }

  // A project of `device` with `phrases` and one finished check of it: the project and run ids.
  // The project "Окна" of example.com, made on `device`.
  static Result<model::ProjectSummary> createWindows(Device& device) {
    model::CreateProjectInput input;
    input.name = "Окна";
    input.domain = "example.com";
    return device.app->createProject(input);
  }
  std::pair<std::string, std::string> checkedProject(Device& device, const std::string& phrases) {
    auto created = createWindows(device);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    if (!created) return {};
    EXPECT_TRUE(device.app->addKeywords(created->id, phrases).has_value());
    auto job = device.app->startCheck(created->id, searchOptions());
    EXPECT_TRUE(job.has_value()) << job.error().text();
    if (!job) return {};
    EXPECT_TRUE(device.events.waitDone(job->id));
    auto ran = device.app->getJob(job->id);
    return {created->id, ran ? ran->checkId : std::string()};
  }

  // The id of the one project an import wrote.
  static std::string importedProject(store::Store& store) {
    auto projects = store::exportProjects(store, Context::background());
    return projects && projects->size() == 1 ? projects->front().id : std::string();
  }

  // GetProject without the device's own keyword ids.
  static std::string projectAnswer(App& app, const std::string& projectId) {
    auto detail = app.getProject(projectId);
    if (!detail) return detail.error().text();
    for (auto& row : detail->keywords)
      row.id = 0;
    return model::toJson(*detail).dump();
  }

  Device a;
  Device b;
  // Changes the options of every device opened after it is set.
  std::function<void(AppOptions&)> adjustOptions;
};

TEST_F(TwoDevicesTest, EditsChecksLabelsAndCorrectionsArriveOnTheOtherDevice) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(a.app->syncInfo().status, "ready");
  EXPECT_EQ(b.app->syncInfo().path, syncDir().string());

  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(a.app->addKeywords(id, "окна\nдвери").has_value());
  ASSERT_TRUE(eventually([&] {
    auto detail = b.app->getProject(id);
    return detail && detail->keywords.size() == 2;
  }));

  auto job = a.app->startCheck(id, searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(a.events.waitDone(job->id));
  auto ran = a.app->getJob(job->id);
  ASSERT_TRUE(ran.has_value());
  const std::string checkId = ran->checkId;
  ASSERT_FALSE(checkId.empty());
  ASSERT_TRUE(eventually([&] { return history(*b.app, id).size() == 1; }));
  EXPECT_EQ(rows(*b.app, id, checkId), rows(*a.app, id, checkId));
  EXPECT_EQ(rows(*a.app, id, checkId).at(0).yandex.position, 3);
  EXPECT_EQ(history(*b.app, id), history(*a.app, id));

  ASSERT_TRUE(a.app->annotateCheck(id, checkId, "после правок", "заметка").has_value());
  ASSERT_TRUE(eventually([&] {
    auto h = history(*b.app, id);
    return !h.empty() && h[0].label == "после правок";
  }));
  EXPECT_EQ(history(*b.app, id), history(*a.app, id));

  // A corrected cell of the finished report.
  model::ReportCellCorrection cell;
  {
    auto detail = a.app->getProjectCheck(id, checkId);
    ASSERT_TRUE(detail.has_value());
    cell.keywordId = detail->keywords.at(0).id;
    cell.phrase = detail->keywords.at(0).phrase;
  }
  cell.engine = "google";
  cell.status = "found";
  cell.position = 7;
  cell.url = "https://example.com/7";
  cell.provider = "xmlriver";
  cell.depth = 10;
  auto saved =
      store::saveReportCorrection(a.app->store(), Context::background(), id, checkId, cell);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // As the correction's check does when it ends.
  ASSERT_TRUE(store::refreshCorrectedReport(a.app->store(), Context::background(), id, checkId)
                  .has_value());
  auto published =
      a.app->workspaceManager()->publishReportCorrections(Context::background(), checkId);
  ASSERT_TRUE(published.has_value()) << published.error().text();
  EXPECT_NE(published->find("/corrections/"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    auto r = rows(*b.app, id, checkId);
    return !r.empty() && r[0].google.position == 7;
  }));
  EXPECT_EQ(rows(*b.app, id, checkId), rows(*a.app, id, checkId));
  EXPECT_EQ(history(*b.app, id), history(*a.app, id))
      << model::toJson(history(*b.app, id).at(0)).dump() << "\n"
      << model::toJson(history(*a.app, id).at(0)).dump();
  // The count follows the commit that made the rows visible.
  EXPECT_TRUE(eventually([&] { return b.app->syncInfo().applied >= 4; }))
      << b.app->syncInfo().applied;
  EXPECT_EQ(b.app->syncInfo().status, "ready");

  // Every status change reached the interface.
  bool syncEvent = false;
  for (const Event& e : b.events.all())
    syncEvent = syncEvent || (e.name == "sync:event" && e.payload.value("status", "") == "ready");
  EXPECT_TRUE(syncEvent);
}

// Edits on both devices at once, many rounds: each device ends with the record of the package
// that wins by (created_at, event id), and that is what the folder holds as newest.
TEST_F(TwoDevicesTest, ConcurrentEditorsConvergeOnThePublishedState) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(eventually([&] { return nameOf(*b.app, id) == "Окна"; }));

  constexpr int kEditors = 8;
  constexpr int kRounds = 5;
  // Four editors of one project on each device queue behind each other's marks; under a loaded
  // machine the queue outlasts the interface's two seconds, and a refusal then says nothing about
  // convergence. The queue may take as long as any other wait here.
  for (Device* d : {&a, &b})
    d->app->admissionForTesting().setMarkWaitForTesting(20s);
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::vector<std::thread> editors;
  for (int e = 0; e < kEditors; ++e) {
    editors.emplace_back([&, e] {
      App& app = (e % 2 == 0) ? *a.app : *b.app;
      for (int r = 0; r < kRounds; ++r) {
        auto st = app.updateProjectMetadata(
            id, "Редакция " + std::to_string(e) + "-" + std::to_string(r), "");
        if (st) continue;
        std::lock_guard lock(failuresMu);
        failures.push_back(st.error().text());
      }
    });
  }
  for (auto& t : editors)
    t.join();
  std::string refused;
  for (const std::string& text : failures)
    refused += text + "\n";
  EXPECT_TRUE(failures.empty()) << refused;

  ASSERT_TRUE(eventually([&] {
    auto newest = newestPackage(id);
    return newest && nameOf(*a.app, id) == newest->project.name &&
           nameOf(*b.app, id) == newest->project.name;
  })) << nameOf(*a.app, id)
      << " / " << nameOf(*b.app, id);
  EXPECT_EQ(a.app->syncInfo().status, "ready") << a.app->syncInfo().lastError;
  EXPECT_EQ(b.app->syncInfo().status, "ready") << b.app->syncInfo().lastError;
}

TEST_F(TwoDevicesTest, ChoosingAFolderOpensItSavesItAndPublishesEverything) {
  std::string title;
  openDevice(a, "a", "device-0000000000aa", [&](std::string_view t) -> Result<std::string> {
    title = std::string(t);
    return " " + syncDir().string() + "/ ";
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(a.app->syncInfo().status, "not_configured");
  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(a.app->addKeywords(id, "окна\nдвери").has_value());
  auto job = a.app->startCheck(id, searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(a.events.waitDone(job->id));
  const std::string checkId = a.app->getJob(job->id)->checkId;
  ASSERT_TRUE(a.app->annotateCheck(id, checkId, "до папки", "").has_value());

  auto info = a.app->configureSyncFolder();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(title, "Выберите папку данных на Яндекс Диске");
  EXPECT_EQ(info->status, "ready");
  EXPECT_EQ(info->path, syncDir().string());
  auto config = parseStrictJson(testkit::readAll(dir() / "a" / "config.json"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["syncPath"], syncDir().string());
  EXPECT_EQ((*config)["deviceId"], "device-0000000000aa");

  auto files = [&](const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  EXPECT_EQ(files(syncDir() / "runs" / id), 1u);
  EXPECT_EQ(files(syncDir() / "annotations" / id), 1u);
  const std::size_t projects = files(syncDir() / "projects" / id / "snapshots");
  EXPECT_GE(projects, 1u);

  // Choosing again writes nothing: the folder holds the project, the run and the label already.
  ASSERT_TRUE(a.app->configureSyncFolder().has_value());
  EXPECT_EQ(files(syncDir() / "runs" / id), 1u);
  EXPECT_EQ(files(syncDir() / "annotations" / id), 1u);
  EXPECT_EQ(files(syncDir() / "projects" / id / "snapshots"), projects);

  // A second device finds everything at its first scan.
  openDevice(b, "b", "device-0000000000bb");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(history(*b.app, id), history(*a.app, id));
  EXPECT_EQ(rows(*b.app, id, checkId), rows(*a.app, id, checkId));
}

// An imported run whose snapshot the transport cannot carry stays on the importing device: one
// notice names it, the same right after the import and after a restart, and sync is not in
// error over it; the other device gets the project and the runs that could travel.
TEST_F(TwoDevicesTest, ARunTooLargeToTravelStaysLocalWithOneLastingNotice) {
  testkit::vantrel::DataFolder source(dir() / "source");
  testkit::vantrel::ProjectSnapshot small;
  small.keywords = {"окна", "двери"};
  small.yandex = testkit::vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  source.file("Projects/Окна/1705296600.dat", testkit::vantrel::projectSnapshot(small));
  std::string wideId;
  // The folder's import, then one more run of the project whose 257 columns no package holds.
  adjustOptions = [&](AppOptions& o) {
    o.importRunner = [&](const Context& ctx, const std::string& folder, store::Store& store,
                         const importer::FullImportOptions& options,
                         importer::FullImportReport& report) -> Status {
      if (auto st = importer::VantrelFolder{}.importAll(ctx, folder, store, options, report); !st)
        return st;
      model::SourceSnapshot wide;
      wide.format = "QXv2/2";
      wide.keywords = {{"окна", true, ""}, {"двери", true, ""}};
      model::SourceSnapshotColumn column;
      column.tag = "Extr";
      column.cells.resize(2);
      wide.columns.assign(257, column);
      store::SourceSnapshotMetadata m;
      m.projectId = report.projectCount == 1 ? importedProject(store) : "";
      m.checkId = wideId = "qx-" + std::string(24, 'e');
      m.path = "Окна/1705296000.dat";
      m.sha256 = testkit::sha256Hex("wide");
      m.startedAt = *parseRFC3339("2024-01-15T08:20:00+03:00");
      store::SourceHistoryWriter writer(store);
      auto saved = writer.save(ctx, m, wide, "wide", std::optional<bool>(false));
      if (!saved) return fail(saved.error());
      options.afterSnapshot(m.checkId);
      return ok();
    };
  };
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto imported = a.app->importVantrelPath((dir() / "source").string(), 0);
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  const std::string said = "исходный снимок «Окна/1705296000.dat» не передан на другие "
                           "устройства: снимок превышает допустимый размер корпуса";
  EXPECT_EQ(imported->warnings,
            std::vector<std::string>{"Данные сохранены локально; " + said + "."});
  const std::string project = importedProject(a.app->store());
  ASSERT_FALSE(project.empty());

  // The other device has the project and the run that travelled, and nothing in error.
  auto settled = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(eventually([&] { return history(*b.app, project).size() == 1; }));
    EXPECT_EQ(history(*a.app, project).size(), 2u);
    ASSERT_TRUE(eventually([&] {
      return model::toJson(a.app->syncInfo()).value("notice", "") == said;
    })) << model::toJson(a.app->syncInfo()).dump();
    for (Device* d : {&a, &b}) {
      ASSERT_TRUE(eventually([&] { return d->app->syncInfo().status == "ready"; }))
          << model::toJson(d->app->syncInfo()).dump();
      EXPECT_EQ(d->app->syncInfo().lastError, "");
    }
    EXPECT_EQ(model::toJson(b.app->syncInfo()).value("notice", ""), "");
  };
  settled("right after the import");
  if (HasFatalFailure()) return;

  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->app->close().has_value());
    d->app.reset();
  }
  adjustOptions = {};
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  settled("after a restart of both");
}

TEST_F(TwoDevicesTest, ARenamedKeywordStaysOneKeywordOnTheOtherDevice) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = checkedProject(a, "окна\nдвери\nкрыши").first;
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return history(*b.app, id).size() == 1; }));

  auto detail = a.app->getProject(id);
  ASSERT_TRUE(detail.has_value());
  model::UpdateKeywordInput rename;
  rename.projectId = id;
  for (const auto& row : detail->keywords)
    if (row.phrase == "двери") rename.keywordId = row.id;
  rename.phrase = "двери межкомнатные";
  ASSERT_TRUE(a.app->updateKeyword(rename).has_value());
  ASSERT_TRUE(eventually([&] { return projectAnswer(*b.app, id) == projectAnswer(*a.app, id); }))
      << projectAnswer(*b.app, id) << "\n"
      << projectAnswer(*a.app, id);
  EXPECT_EQ(b.app->getProject(id)->keywords.size(), 3u);
}

TEST_F(TwoDevicesTest, AFailedStartOfTheSyncFolderStaysInTheStatus) {
  startWithAFolderThatCannotOpen();
  ASSERT_FALSE(HasFatalFailure());
  // Asked later, as the page and the loopback clients do once they listen.
  const model::SyncInfo info = a.app->syncInfo();
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.path, syncDir().string());
  EXPECT_EQ(info.deviceId, "device-0000000000aa");
  EXPECT_EQ(info.lastError, "создать наблюдение за папкой: слишком много открытых файлов");
}

TEST_F(TwoDevicesTest, EditsWhileTheConfiguredFolderCannotBeOpenedSayTheyWereNotSynced) {
  startWithAFolderThatCannotOpen();
  ASSERT_FALSE(HasFatalFailure());
  auto created = createWindows(a);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(),
            "проект создан, но не синхронизирован: папка синхронизации не открыта: создать "
            "наблюдение за папкой: слишком много открытых файлов");
  // Saved all the same.
  auto started = a.app->bootstrap();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  ASSERT_EQ(started->projects.size(), 1u);
  EXPECT_EQ(started->projects[0].name, "Окна");
  EXPECT_EQ(a.app->syncInfo().status, "error");
}

// The folder chosen in the window is a link to the disk's folder: it syncs with a device that
// names the folder itself, and the status shows the name as chosen.
TEST_F(TwoDevicesTest, AFolderChosenThroughALinkSyncs) {
  ASSERT_TRUE(workspace::prepareWorkspaceFolder(syncDir().string()).has_value());
  const fs::path link = dir() / "Talvex на диске";
  fs::create_directory_symlink(syncDir(), link);
  openDevice(a, "a", "device-0000000000aa",
             [&](std::string_view) -> Result<std::string> { return link.string(); });
  ASSERT_FALSE(HasFatalFailure());
  auto info = a.app->configureSyncFolder();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->path, link.string());
  EXPECT_TRUE(eventually([&] { return a.app->syncInfo().status == "ready"; }))
      << a.app->syncInfo().lastError;
  openDevice(b, "b", "device-0000000000bb");
  ASSERT_FALSE(HasFatalFailure());

  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(eventually([&] { return nameOf(*b.app, id) == "Окна"; }));
  auto renamed = b.app->updateProjectMetadata(id, "Окна B", "");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_TRUE(eventually([&] { return nameOf(*a.app, id) == "Окна B"; }));
  EXPECT_TRUE(eventually([&] {
    return a.app->syncInfo().status == "ready" && b.app->syncInfo().status == "ready";
  })) << a.app->syncInfo().lastError;
}

TEST_F(TwoDevicesTest, ChoosingAFolderWaitsForTheImport) {
  openDevice(a, "a", "device-0000000000aa",
             [&](std::string_view) -> Result<std::string> { return syncDir().string(); });
  ASSERT_FALSE(HasFatalFailure());
  a.app->admissionForTesting().setImportRunningForTesting(true);
  auto refused = a.app->configureSyncFolder();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "дождитесь завершения импорта перед сменой папки синхронизации");
  EXPECT_EQ(a.app->syncInfo().status, "not_configured");
  a.app->admissionForTesting().setImportRunningForTesting(false);
}

TEST_F(TwoDevicesTest, ChoosingAFolderWithoutTheWindowIsRefused) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto chosen = a.app->configureSyncFolder();
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "выберите папку синхронизации в desktop-приложении Talvex");
}

// Edits that the folder refused on both devices, then a later edit on one: both devices end with
// the same answer and say "ready".
TEST_F(TwoDevicesTest, EditsThatWaitedForTheFolderEndTheSameOnBoth) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(a.app->addKeywords(id, "общий1\nобщий2").has_value());
  ASSERT_TRUE(eventually([&] { return projectAnswer(*b.app, id) == projectAnswer(*a.app, id); }));

  const fs::path snapshots = syncDir() / "projects" / id / "snapshots";
  testkit::blockFolder(snapshots);
  // Saved here, refused by the folder.
  (void)a.app->updateProjectMetadata(id, "Имя A", "");
  (void)a.app->addKeywords(id, "ключ A1");
  (void)b.app->addKeywords(id, "ключ B1");
  testkit::unblockFolder(snapshots);
  // The other device's rename comes after every edit above.
  ASSERT_TRUE(b.app->updateProjectMetadata(id, "Имя B", "").has_value());

  ASSERT_TRUE(eventually([&] {
    return nameOf(*a.app, id) == "Имя B" && nameOf(*b.app, id) == "Имя B" &&
           projectAnswer(*a.app, id) == projectAnswer(*b.app, id) &&
           a.app->syncInfo().status == "ready" && b.app->syncInfo().status == "ready";
  })) << projectAnswer(*a.app, id)
      << "\n"
      << projectAnswer(*b.app, id) << "\n"
      << a.app->syncInfo().status << " " << b.app->syncInfo().status;
  // Nothing goes out afterwards that would change either side.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(projectAnswer(*a.app, id), projectAnswer(*b.app, id));
  EXPECT_EQ(nameOf(*a.app, id), "Имя B");
}

// A device holding an older copy of a project chooses, in the window, a folder whose packages hold
// another device's later edit of it: the choice publishes only what the folder lacks once its
// packages are read, so the later edit stays on both.
TEST_F(TwoDevicesTest, ChoosingAFolderHoldingALaterEditKeepsThatEdit) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto created = createWindows(a);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  ASSERT_TRUE(a.app->addKeywords(id, "окна\nдвери").has_value());
  ASSERT_TRUE(eventually([&] { return projectAnswer(*b.app, id) == projectAnswer(*a.app, id); }));
  ASSERT_TRUE(a.app->close().has_value());
  a.app.reset();

  ASSERT_TRUE(b.app->updateProjectMetadata(id, "Имя B", "").has_value());
  // Another device's projects, read before this one's, keep the first scan busy a while.
  for (int i = 0; i < 150; ++i) {
    store::WorkspaceProject other;
    other.version = 1;
    other.eventId = fmt::format("{:024x}", i + 1);
    other.deviceId = "device-0000000000cc";
    other.createdAt = "2026-12-01T10:00:00Z";
    other.project.id = fmt::format("000000-{:03}", i);
    other.project.name = fmt::format("Проект {}", i);
    other.project.domain = "example.org";
    other.project.yandexRegionId = 225;
    other.project.yandexRegion = "Россия";
    other.project.googleCountryId = 2643;
    other.project.googleRegionId = 2643;
    other.project.googleRegion = "Russia";
    other.project.keywords = {{"окна", true, ""}};
    auto payload = workspace::encodeWorkspaceProject(other);
    ASSERT_TRUE(payload.has_value());
    const fs::path folder = syncDir() / "projects" / other.project.id / "snapshots";
    fs::create_directories(folder);
    ASSERT_TRUE(workspace::writePackage(folder / "20261201T100000.000000000Z-c-e.tvp",
                                        workspace::kProjectMagic, *payload)
                    .has_value());
  }

  openDevice(a, "a", "device-0000000000aa",
             [&](std::string_view) -> Result<std::string> { return syncDir().string(); });
  ASSERT_FALSE(HasFatalFailure());
  auto info = a.app->configureSyncFolder();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  ASSERT_TRUE(eventually([&] {
    return projectAnswer(*a.app, id) == projectAnswer(*b.app, id) &&
           a.app->syncInfo().status == "ready" && b.app->syncInfo().status == "ready";
  })) << projectAnswer(*a.app, id)
      << "\n"
      << projectAnswer(*b.app, id);
  EXPECT_EQ(nameOf(*a.app, id), "Имя B");
  EXPECT_EQ(nameOf(*b.app, id), "Имя B");
  std::printf("choice of a folder holding a later edit: A %s, B %s\n",
              testkit::sha256Hex(projectAnswer(*a.app, id)).c_str(),
              testkit::sha256Hex(projectAnswer(*b.app, id)).c_str());
}

// A run that failed on one device reads the same, its closing sentence whole, on the other.
TEST_F(TwoDevicesTest, AFailedRunReadsAlikeOnTheOtherDevice) {
  openBoth();
  ASSERT_FALSE(HasFatalFailure());
  river.setDefault("google",
                   testkit::FakeResponse::xml("<yandexsearch><response><error code=\"500\">"
                                              "внутренняя ошибка</error></response>"
                                              "</yandexsearch>",
                                              500));
  auto [id, checkId] = checkedProject(a, "окна\nдвери");
  ASSERT_FALSE(checkId.empty());
  const auto local = history(*a.app, id);
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(local[0].status, "failed");
  ASSERT_TRUE(store::isFetchErrorsText(local[0].error)) << local[0].error;
  ASSERT_TRUE(eventually([&] { return history(*b.app, id).size() == 1; }));
  EXPECT_EQ(history(*b.app, id)[0].error, local[0].error);
  ASSERT_TRUE(eventually([&] {
    return projectAnswer(*a.app, id) == projectAnswer(*b.app, id) &&
           a.app->syncInfo().status == "ready" && b.app->syncInfo().status == "ready";
  })) << projectAnswer(*a.app, id)
      << "\n"
      << projectAnswer(*b.app, id);
  std::printf("failed run on the other device: A %s, B %s\n",
              testkit::sha256Hex(projectAnswer(*a.app, id)).c_str(),
              testkit::sha256Hex(projectAnswer(*b.app, id)).c_str());
}

// The folder tree as the interface shows it, one line a node.
std::string treeOf(App& app) {
  auto nodes = store::listTreeNodes(app.store(), Context::background());
  if (!nodes) return nodes.error().text();
  std::string out;
  for (const model::TreeNode& n : *nodes)
    out += n.id + " <" + n.parentId + "> " + std::to_string(n.sortOrder) + " " + n.name + " [" +
           n.path + "] " + n.projectId + "\n";
  return out;
}

// A renames a folder while B moves the project out of it into a folder of its own, neither seeing
// the other's edit until the folder takes writes again; whichever edit is later, both end with
// the same tree (the later record of each folder wins) and the same answer, also after restarts.
TEST_F(TwoDevicesTest, AFolderRenameRacingAMoveEndsWithOneTree) {
  for (const bool moveLater : {true, false}) {
    SCOPED_TRACE(moveLater ? "the move is later" : "the rename is later");
    openBoth();
    ASSERT_FALSE(HasFatalFailure());
    auto folder = a.app->createFolder("", moveLater ? "Папка A2" : "Папка X2");
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    auto created = createWindows(a);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const std::string id = created->id;
    ASSERT_TRUE(a.app->addKeywords(id, "окна").has_value());
    ASSERT_TRUE(a.app->moveProjectToFolder(id, folder->id).has_value());
    ASSERT_TRUE(eventually([&] {
      return treeOf(*a.app) == treeOf(*b.app) &&
             projectAnswer(*a.app, id) == projectAnswer(*b.app, id);
    })) << treeOf(*a.app)
        << "\n"
        << treeOf(*b.app);

    const fs::path snapshots = syncDir() / "projects" / id / "snapshots";
    testkit::blockFolder(snapshots);
    auto rename = [&] {
      ASSERT_TRUE(a.app->renameFolder(folder->id, moveLater ? "Папка A3" : "Папка X3").has_value());
    };
    auto move = [&] {
      auto own = b.app->createFolder("", moveLater ? "Папка B" : "Папка Y");
      ASSERT_TRUE(own.has_value()) << own.error().text();
      ASSERT_TRUE(b.app->moveProjectToFolder(id, own->id).has_value());
    };
    if (moveLater) {
      rename();
      move();
    } else {
      move();
      rename();
    }
    ASSERT_FALSE(HasFatalFailure());
    testkit::unblockFolder(snapshots);
    auto settled = [&] {
      return treeOf(*a.app) == treeOf(*b.app) &&
             projectAnswer(*a.app, id) == projectAnswer(*b.app, id) &&
             a.app->syncInfo().status == "ready" && b.app->syncInfo().status == "ready";
    };
    ASSERT_TRUE(eventually(settled)) << treeOf(*a.app) << "\n" << treeOf(*b.app);
    // Both again after a restart of each.
    for (Device* d : {&a, &b}) {
      ASSERT_TRUE(d->app->close().has_value());
      d->app.reset();
    }
    openBoth();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually(settled)) << treeOf(*a.app) << "\n" << treeOf(*b.app);
    const std::string tree = treeOf(*a.app);
    EXPECT_NE(tree.find(moveLater ? "Папка A3" : "Папка X3"), std::string::npos) << tree;
    EXPECT_NE(tree.find(moveLater ? "Папка B" : "Папка Y"), std::string::npos) << tree;
    std::printf("folder rename racing a move (%s): A %s, B %s; trees %s %s\n",
                moveLater ? "move later" : "rename later",
                testkit::sha256Hex(projectAnswer(*a.app, id)).c_str(),
                testkit::sha256Hex(projectAnswer(*b.app, id)).c_str(),
                testkit::sha256Hex(treeOf(*a.app)).c_str(),
                testkit::sha256Hex(treeOf(*b.app)).c_str());
    for (Device* d : {&a, &b}) {
      ASSERT_TRUE(d->app->close().has_value());
      d->app.reset();
    }
  }
}

}  // namespace
}  // namespace talvex::app::testing
