// The import job of the application over generated data folders and a real store: admission,
// the backup, the events of every step, cancellation in each phase, publication to a sync
// folder, close, and the operations as the loopback dispatch calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "importer/plan.h"
#include "loopback/loopback.h"
#include "store/source/transport.h"
#include "store/trash.h"
#include "testkit/threads/threads.h"
#include "testkit/vantrel_files.h"

namespace talvex::app {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
namespace vantrel = testkit::vantrel;

// Profiles are fixed, so the counts expected in the tests follow from the keyword lists and the
// file names alone.
std::string snapshotWith(const std::vector<std::string>& keywords) {
  vantrel::ProjectSnapshot p;
  p.keywords = keywords;
  p.wordstat = vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return vantrel::projectSnapshot(p);
}

// A negative offset makes a file older than the usual ones: dated(-10) is "1705296590.dat", while
// dated(0, "метка") is "1705296600 метка.dat".
std::string dated(int seconds, const std::string& label = "") {
  return std::to_string(1705296600 + seconds) + (label.empty() ? "" : " " + label) + ".dat";
}

// A sync folder that records what it is given; runs named in `trashedRuns` answer as trashed.
class ImportSync final : public SyncManager {
public:
  // Enabled and ready from the start, so a test has no sync state to set up before the job
  // publishes.
  model::SyncInfo info() override {
    model::SyncInfo i;
    i.enabled = true;
    i.status = "ready";
    return i;
  }
  Status close() override { return ok(); }
  // The run is recorded before it can be refused, so published() lists attempts, not successes. A
  // trashed or too large run therefore still appears in the expected lists.
  Result<std::string> publishRun(const Context&, const std::string& id) override {
    record("run:" + id);
    if (trashedRuns.contains(id)) return fail(wrap("съём " + id, Error(ErrInTrash)));
    if (tooLargeRuns.contains(id)) {
      // The error carries both a text and the identity of ErrSourceTooLargeToTravel. The text
      // turns up word for word inside the job's warning, so a change here must be repeated in the
      // test that compares it.
      return fail(Error::withIdentity("исходный снимок «" + id +
                                          "» не передан на другие "
                                          "устройства: распакованный снимок слишком велик",
                                      store::ErrSourceTooLargeToTravel));
    }
    return std::string("/sync/run");
  }
  Result<std::string> publishReportCorrections(const Context&, const std::string&) override {
    return std::string("/sync/corrections");
  }
  Result<std::string> publishCheckAnnotation(const Context&, const std::string& p,
                                             const std::string& id) override {
    record("label:" + p + "/" + id);
    return std::string("/sync/label");
  }
  // The hook runs after record() has released the mutex. It may call published(), which takes the
  // same non-recursive mutex and would otherwise deadlock.
  Result<std::string> publishProject(const Context&, const model::ImportedProject& p) override {
    record("project:" + p.id);
    if (onProject) onProject();
    return std::string("/sync/project");
  }
  // The bulk publications succeed without being recorded, so the log holds nothing but items
  // published one at a time.
  Status publishAllProjects(const Context&) override { return ok(); }
  Status publishAllRuns(const Context&) override { return ok(); }
  Status publishAllCheckAnnotations(const Context&) override { return ok(); }
  Status publishAllReportCorrections(const Context&) override { return ok(); }
  // Returns a copy taken under the lock, since the job's thread may still be adding lines while
  // the test reads.
  std::vector<std::string> published() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // These sets and the hook are read without the lock. Tests change them only while no import is
  // running.
  std::set<std::string> trashedRuns;
  std::set<std::string> tooLargeRuns;
  std::function<void()> onProject;

private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Joins a generated source folder, the application under a test clock and a recorder of its
// events. A test sets importSync before importOptions() or openApp(), lays out the files, starts a
// job and then calls waitEnded() before it looks at the results.
class ImportJobTest : public AppTest {
public:
  // The base class must be set up first, as the source folder is created under its directory.
  // After a fatal failure there the folder is not created.
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    source_ = std::make_unique<vantrel::DataFolder>(dir() / "source");
  }

  vantrel::DataFolder& source() { return *source_; }
  std::string folder() const { return (dir() / "source").string(); }

  // Builds the options anew on each call from the current state of the fixture. importSync has to
  // be set by then, while onEvent may be assigned later because the sink looks it up at every
  // event.
  AppOptions importOptions() {
    AppOptions o = options();
    o.eventSink = [this, record = events.sink()](std::string_view name, const Json& payload) {
      // The event is recorded before the hook sees it. A hook that cancels the job thus finds the
      // triggering event already in the list, and the events caused by the cancel come after it.
      record(name, payload);
      if (onEvent) onEvent(name, payload);
    };
    if (importSync) {
      // Replaces the opening of a real sync folder by handing out the shared double. The fixture
      // keeps its own reference, so the log can be read after the job.
      o.services.openWorkspace =
          [this](const WorkspaceRequest&) -> Result<std::shared_ptr<SyncManager>> {
        return std::shared_ptr<SyncManager>(importSync);
      };
      // The configuration with a sync path is written here because it has to be on disk before the
      // application opens.
      EXPECT_TRUE(writeFileAtomic(dir() / "config.json",
                                  R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                      .has_value());
    }
    return o;
  }
  // Stops before startup() if opening failed, since app may then not be usable. Callers repeat the
  // HasFatalFailure() check for the same reason.
  void openApp(AppOptions o) {
    open(std::move(o));
    if (HasFatalFailure()) return;
    app->startup();
  }
  void openApp() { openApp(importOptions()); }

  // "status/phase:completed/total" of every "import:progress" event.
  std::vector<std::string> importEvents() {
    std::vector<std::string> out;
    for (const auto& e : events.all()) {
      if (e.name != "import:progress") continue;
      // A missing counter is printed as -1, so an event that lacks one cannot pass for a genuine
      // 0.
      out.push_back(e.payload.value("status", "") + "/" + e.payload.value("phase", "") + ":" +
                    std::to_string(e.payload.value("completed", -1)) + "/" +
                    std::to_string(e.payload.value("total", -1)));
    }
    return out;
  }
  // An empty object until the first event: the job can end before its event is recorded.
  Json lastImportEvent() {
    Json last = Json::object();
    // Goes through all the events and lets later ones overwrite earlier ones, which leaves the
    // newest progress payload.
    for (const auto& e : events.all())
      if (e.name == "import:progress") last = e.payload;
    return last;
  }

  // The job once it has ended and its last event was sent (bounded in real time): the event
  // follows the final state.
  VantrelImportJob waitEnded() {
    // 3000 rounds of 10 ms give about 30 seconds of real time. The test clock is no help here,
    // because the job runs on a thread of its own.
    for (int i = 0; i < 3000; ++i) {
      auto job = app->getVantrelImport();
      const Json last = lastImportEvent();
      // The id is compared as well as the status: in a test with several imports, the final event
      // of the previous job would otherwise be taken for this one's.
      if (job && job->status != "running" && last.value("id", "") == job->id &&
          last.value("status", "") == job->status)
        return *job;
      std::this_thread::sleep_for(10ms);
    }
    // The failure is recorded without stopping the caller, which goes on with an empty job.
    ADD_FAILURE() << "the import did not end";
    return {};
  }

  // Two projects with three snapshots, one labelled.
  void twoProjects() {
    // A has a labelled older file at 0 and a newer one at 10, B has a single file at 5. "двери"
    // occurs just in the older file of A, which matters wherever keywords are counted.
    source().file("Projects/A/" + dated(0, "метка"), snapshotWith({"окна", "двери"}));
    source().file("Projects/A/" + dated(10), snapshotWith({"окна"}));
    source().file("Projects/B/" + dated(5), snapshotWith({"b"}));
  }
  // Plans the same folder outside the application, so that a test knows the ids the job will use.
  // For twoProjects() the snapshots come as A's labelled file, A's newest, then B's: indexes 0, 1
  // and 2.
  importer::FullImportPlan plan() {
    auto p = importer::VantrelFolder{}.planFull(Context::background(), folder());
    EXPECT_TRUE(p.has_value());
    return p ? *p : importer::FullImportPlan{};
  }

  // Called from inside the event sink, so a test can act at an exact step of the job. Left empty,
  // events are just recorded.
  std::function<void(std::string_view, const Json&)> onEvent;
  // Null means an application without a sync folder, and then the job has no sync phase.
  std::shared_ptr<ImportSync> importSync;

private:
  // Created in SetUp(), because the test's directory is not known when the fixture is constructed.
  std::unique_ptr<vantrel::DataFolder> source_;
};

TEST_F(ImportJobTest, AStartAnswersAtOnceAndEveryStepIsAnEvent) {
  twoProjects();
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  auto none = invoke(*app, "", "GetVantrelImport", Json::array());
  ASSERT_TRUE(none.has_value());
  // Before the first import the answer is null, not an empty job.
  EXPECT_TRUE(none->is_null());

  auto job = app->startVantrelImportPath(folder(), 0);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->status, "running");
  // The backup phase is visible in the answer of the start but has no event of its own: the list
  // below begins with the inventory.
  EXPECT_EQ(job->phase, "backup");
  EXPECT_EQ(job->id.size(), 24u);
  // Comparing exact times works because the application uses the test clock, which does not move
  // during this test.
  EXPECT_EQ(job->startedAt, formatLocalNano(clock.now()));
  const VantrelImportJob ended = waitEnded();
  EXPECT_EQ(ended.status, "completed");
  EXPECT_EQ(ended.error, "");
  // The inventory reports 0/0 since the totals are not known yet. Afterwards the total is 2 for
  // projects and 3 for snapshots. The middle snapshot, 2 of 3, has no event, but the last one
  // does.
  EXPECT_EQ(importEvents(),
            (std::vector<std::string>{"running/inventory:0/0", "running/projects:1/2",
                                      "running/projects:2/2", "running/snapshots:1/3",
                                      "running/snapshots:3/3", "running/done:3/3",
                                      "completed/completed:3/3"}));
  ASSERT_TRUE(ended.report.has_value());
  EXPECT_EQ(ended.report->projectCount, 2);
  EXPECT_EQ(ended.report->snapshotCount, 3);

  // The database was copied first, beside it, named by the moment.
  const auto backup =
      dir() / "backups" / ("before-vantrel-" + std::to_string(unixNanos(clock.now())) + ".db");
  EXPECT_EQ(ended.backupPath, backup.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(backup));

  // Every copy handed out carries the report's warnings as a list, also when empty.
  const Json last = lastImportEvent();
  EXPECT_EQ(last["report"]["warnings"], Json::array());
  EXPECT_EQ(last["backupPath"], backup.string());
  // The error is an empty string in the struct and is left out of the JSON altogether, so a reader
  // of events must not rely on the key.
  EXPECT_FALSE(last.contains("error"));
  auto read = invoke(*app, "", "GetVantrelImport", Json::array());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["report"]["warnings"], Json::array());
  EXPECT_EQ((*read)["report"]["projectCount"], 2);
  EXPECT_EQ((*read)["status"], "completed");
  // Asks the database itself, so the three snapshots are known to be stored and not merely counted
  // in the report.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM source_snapshots"), "3");
}

TEST_F(ImportJobTest, AdmissionRefusesInItsOrder) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  AppOptions o = importOptions();
  // Stands in for the import and holds the job open until the test sets release or the job is
  // cancelled. The loop is bounded at 2000 rounds of 5 ms, about 10 seconds, so it ends even if
  // neither happens.
  o.importRunner = [&](const Context& ctx, const std::string&, store::Store&,
                       const importer::FullImportOptions&, importer::FullImportReport&) -> Status {
    ++runs;
    for (int i = 0; i < 2000 && !release && !ctx.done(); ++i)
      std::this_thread::sleep_for(5ms);
    return ok();
  };
  openApp(o);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string folder;
    std::int64_t limit;
    std::string error;
  };
  // The limit must lie between 0 and 100000 inclusive: -1 and 100001 are refused here, and 100000
  // is accepted by the first real start below.
  const Case refused[] = {
      {folder(), -1, "некорректный лимит импорта"},
      {folder(), 100'001, "некорректный лимит импорта"},
      {"", 0, "не задана папка исходных данных"},
  };
  for (const Case& c : refused) {
    auto r = app->startVantrelImportPath(c.folder, c.limit);
    ASSERT_FALSE(r.has_value()) << c.limit;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A refused start leaves no job behind, so a reader still sees that nothing was ever imported.
  EXPECT_FALSE(app->getVantrelImport().has_value());

  auto first = app->startVantrelImportPath(folder(), 100'000);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = app->startVantrelImportPath(folder(), 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "импорт уже выполняется");
  // Every other change is refused in its own words while the job runs; the trash listing answers.
  addProject("p", "Окна", {"окна"});
  const std::string keywords = "дождитесь завершения импорта перед изменением запросов";
  const std::string trash = "дождитесь завершения импорта перед изменением корзины";
  const std::string folders = "дождитесь завершения импорта перед изменением папок";
  // Success becomes an empty string, so a change that is wrongly let through shows up as a
  // mismatch against the expected wording. It is generic because the calls return different result
  // types.
  auto errorOf = [](const auto& result) {
    return result.has_value() ? std::string() : result.error().text();
  };
  model::UpdateKeywordInput keyword;
  // The project id is all that is filled in; the refusal expected below must not depend on the
  // rest of the input.
  keyword.projectId = "p";
  model::SaveProjectCheckSettingsInput settings;
  settings.projectId = "p";
  // Every call in this table is made while the array is initialised, that is, while the runner is
  // still waiting. The loop after it merely compares texts.
  const std::pair<std::string, std::string> during[] = {
      {errorOf(app->startCheck("p", searchOptions())),
       "дождитесь завершения импорта перед проверкой позиций"},
      {errorOf(app->addKeywords("p", "новое")), keywords},
      {errorOf(app->updateKeyword(keyword)), keywords},
      {errorOf(app->updateProjectMetadata("p", "Другое", "")),
       "дождитесь завершения импорта перед изменением проекта"},
      {errorOf(app->saveProjectCheckSettings(settings)),
       "дождитесь завершения импорта или закрытия программы"},
      {errorOf(app->archiveProject("p")), trash},
      {errorOf(app->restoreCheck("p", "c")), trash},
      {errorOf(app->createFolder("", "Папка")), folders},
      {errorOf(app->moveProjectToFolder("p", "")), folders},
  };
  for (const auto& [got, want] : during)
    EXPECT_EQ(got, want);
  EXPECT_TRUE(app->getTrash().has_value());

  release = true;
  EXPECT_EQ(waitEnded().status, "completed");
  // The backup is named by the clock, so the clock has to move for the second import to get a
  // backup of its own.
  clock.advance(1s);
  auto next = app->startVantrelImportPath(folder(), 0);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_NE(next->id, first->id);
  EXPECT_EQ(app->getVantrelImport()->id, next->id);
  EXPECT_EQ(waitEnded().status, "completed");
  // Of all the starts in this test just the two admitted ones reached the runner.
  EXPECT_EQ(runs, 2);
  // The very call that was refused during the import now succeeds, which shows that the job gave
  // up its hold on the project.
  EXPECT_TRUE(app->addKeywords("p", "новое").has_value());
}

TEST_F(ImportJobTest, ChecksAndReservationsKeepTheImportOut) {
  openWithProject();
  app->startup();
  // Both engines hang, so the check is certain to be running when the import is attempted.
  river.setDefault("yandex", testing::hang());
  river.setDefault("google", testing::hang());
  auto check = app->startCheck("p", searchOptions());
  ASSERT_TRUE(check.has_value()) << check.error().text();
  auto r = app->startVantrelImportPath(folder(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "дождитесь завершения проверок перед импортом");
  ASSERT_TRUE(app->cancelCheck(check->id).has_value());
  // The cancelled check still has requests waiting in the hung engines; they are released so that
  // it can finish.
  river.releaseHangs();
  ASSERT_TRUE(events.waitDone(check->id));
  // The check's final event can come before the check leaves the job list. Without this wait the
  // cases below could be refused because of the check and not because of their own reservation.
  // The limit is 60 seconds of real time.
  for (const auto until = std::chrono::steady_clock::now() + 60s; !app->getJobs().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the cancelled check stayed listed";
    std::this_thread::sleep_for(10ms);
  }

  // While a change holds its reservation (a project, or a folder's key), an import is refused at
  // once; the change itself goes through.
  struct Case {
    const char* name;
    std::string key;
    std::function<Status()> change;
  };
  // The order matters: the restore needs the project archived by the first case, and the edit
  // needs it restored.
  const Case cases[] = {
      {"a trash change", "p", [&] { return app->archiveProject("p"); }},
      {"a restore from the trash", "p", [&] { return app->restoreProject("p"); }},
      {"a folder change", "folder:",
       [&]() -> Status {
         // The change is expected to return a Status, so the created folder is dropped and just
         // its success or error is passed on.
         auto created = app->createFolder("", "Папка");
         if (!created) return fail(created.error());
         return ok();
       }},
      {"a project edit", "p",
       [&]() -> Status {
         auto edited = app->updateProjectMetadata("p", "Окна 2", "");
         if (!edited) return fail(edited.error());
         return ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> refusal;
    // Makes the hook act once per case. It stays installed for the whole change, and
    // exchange(false) lets the first matching admission through and ignores later ones.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    // The hook runs inside the change, at the point where its key has been admitted. The import is
    // therefore attempted at exactly the moment the reservation is held, with no race between
    // threads to win.
    app->admissionForTesting().setAdmittedHookForTesting([&, armed](const std::string& key) {
      if (key != c.key || !armed->exchange(false)) return;
      auto attempt = app->startVantrelImportPath(folder(), 0);
      // Three outcomes stay distinct: the refusal's text, "admitted" if the import got in, and an
      // empty optional if the hook never ran for this key.
      refusal = attempt ? "admitted" : attempt.error().text();
    });
    const Status changed = c.change();
    app->admissionForTesting().setAdmittedHookForTesting({});
    EXPECT_TRUE(changed.has_value()) << changed.error().text();
    // The wording speaks of the trash for every kind of change, including folder changes and
    // project edits.
    EXPECT_EQ(refusal, "дождитесь завершения изменения корзины перед импортом");
  }
  EXPECT_FALSE(app->getVantrelImport().has_value());
}

TEST_F(ImportJobTest, AFailedBackupFailsTheJobWithoutImporting) {
  twoProjects();
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  // A plain file takes the place of the backups folder, so creating that folder fails and with it
  // the backup.
  ASSERT_TRUE(writeFileAtomic(dir() / "backups", "not a folder", 0600).has_value());
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  const VantrelImportJob ended = waitEnded();
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.phase, "failed");
  EXPECT_EQ(ended.error.rfind("создать папку ", 0), 0u) << ended.error;
  EXPECT_EQ(ended.backupPath, "");
  ASSERT_TRUE(ended.report.has_value());
  // The report is present but equals a default one: the job ended before the import had counted
  // anything.
  EXPECT_EQ(*ended.report, importer::FullImportReport{});
  // No "running" event is sent at all, since the job fails before the inventory.
  EXPECT_EQ(importEvents(), (std::vector<std::string>{"failed/failed:0/0"}));
  EXPECT_EQ(lastImportEvent()["report"]["warnings"], Json::array());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), "0");
}

// A failed import answers the time it took, and the database's English failures in the store's
// words.
TEST_F(ImportJobTest, AFailedImportAnswersItsTimeAndTheDatabasesFailureInWords) {
  struct Case {
    const char* english;
    const char* said;
  };
  const Case cases[] = {
      {"database or disk is full",
       "сохранить снимок A/1.dat: на диске не осталось места для базы данных; освободите "
       "место и повторите"},
      {"disk I/O error",
       "сохранить снимок A/1.dat: ошибка чтения или записи файла базы данных на диске"},
  };
  // The runner is installed once but has to fail differently in each case, so it reads the current
  // case through this pointer, which the loop moves before each import.
  const Case* current = &cases[0];
  twoProjects();
  AppOptions o = importOptions();
  o.importRunner = [&](const Context&, const std::string&, store::Store&,
                       const importer::FullImportOptions&,
                       importer::FullImportReport& report) -> Status {
    report.projectCount = 2;
    // Moves the test clock by 1.5 seconds inside the runner, which is where the 1500 ms in the
    // report come from. It also gives the second case a backup name of its own.
    clock.advance(std::chrono::milliseconds(1500));
    // The Russian context in front names the file, and the English text is what the database would
    // say. The expected answers keep the former and replace just the latter.
    return fail(wrap("сохранить снимок A/1.dat", Error(current->english)));
  };
  openApp(o);
  ASSERT_FALSE(HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    current = &c;
    auto answer = app->importVantrelPath(folder(), 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), c.said);
    // The blocking call has no job to return on failure, so the counts travel as a detail attached
    // to the error.
    const auto* detail = findDetail<ImportReportDetail>(answer.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->report.projects, 2);
    EXPECT_EQ(detail->report.durationMillis, 1500);
  }
}

TEST_F(ImportJobTest, AnAllocationFailureFailsTheJobNotTheProgram) {
  twoProjects();
  AppOptions o = importOptions();
  o.importRunner = [&](const Context&, const std::string&, store::Store&,
                       const importer::FullImportOptions& options,
                       importer::FullImportReport& report) -> Status {
    // Some progress and a count come first, to show that what was reported before the exception
    // survives in the failed job.
    options.progress({"projects", 1, 2, 1, 0});
    report.projectCount = 1;
    // Thrown instead of returned, so the job's thread itself has to turn the exception into a
    // failed job. Left uncaught on that thread it would end the whole process.
    throw std::bad_alloc();
  };
  openApp(o);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  const VantrelImportJob ended = waitEnded();
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.error, "недостаточно памяти для импорта");
  EXPECT_EQ(ended.report->projectCount, 1);
  // The next import is admitted.
  clock.advance(1s);
  EXPECT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  // Waits for this job too, so that it is not still running when the test ends.
  waitEnded();
}

TEST_F(ImportJobTest, AJobWhoseThreadCannotStartFailsAndTheNextRuns) {
  twoProjects();
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  testkit::threads::failStarts(true);
  auto refused = app->startVantrelImportPath(folder(), 0);
  // Thread starts are allowed again before the first assertion. A failed assertion returns from
  // the test, and the setting would otherwise stay on for whatever runs next.
  testkit::threads::failStarts(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "не удалось запустить импорт: недостаточно ресурсов");
  EXPECT_FALSE(app->getVantrelImport().has_value());
  // The admission ended with it.
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  EXPECT_EQ(waitEnded().status, "completed");
}

TEST_F(ImportJobTest, ACancelInTheSnapshotsPhase) {
  for (int i = 0; i < 5; ++i)
    source().file("Projects/A/" + dated(i), snapshotWith({"окна"}));
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  // The cancel is sent from within the first "snapshots" event. The event it causes has the phase
  // "cancelling", so the hook does not call itself again.
  onEvent = [&](std::string_view name, const Json& payload) {
    if (name == "import:progress" && payload.value("phase", "") == "snapshots") {
      ASSERT_TRUE(app->cancelVantrelImport(payload.value("id", "")).has_value());
    }
  };
  auto job = app->startVantrelImportPath(folder(), 0);
  ASSERT_TRUE(job.has_value());
  const std::string id = job->id;
  const VantrelImportJob ended = waitEnded();
  // The counter stays at 1/5 from the event that cancelled to the end: no further snapshot is
  // taken up after the cancel.
  EXPECT_EQ(importEvents(),
            (std::vector<std::string>{"running/inventory:0/0", "running/projects:1/1",
                                      "running/snapshots:1/5", "running/cancelling:1/5",
                                      "cancelled/cancelled:1/5"}));
  EXPECT_EQ(ended.error, "Импорт отменён. Для продолжения можно повторно выбрать тот же источник.");
  ASSERT_TRUE(ended.report.has_value());
  // The snapshot already imported stays counted in the cancelled job's report.
  EXPECT_EQ(ended.report->snapshotCount, 1);
  EXPECT_EQ(ended.snapshots, 1);

  // Cancelling the ended job does nothing; another id is unknown.
  const std::size_t before = events.all().size();
  EXPECT_TRUE(app->cancelVantrelImport(id).has_value());
  EXPECT_EQ(events.all().size(), before);
  auto unknown = app->cancelVantrelImport("000000000000000000000000");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "импорт не найден");
}

TEST_F(ImportJobTest, PublicationAfterTheImportSkipsTrashedItems) {
  twoProjects();
  const importer::FullImportPlan p = plan();
  const std::string a = p.projects[0].id;
  const std::string b = p.projects[1].id;
  importSync = std::make_shared<ImportSync>();
  importSync->trashedRuns = {p.snapshots[2].checkId};  // B's only run
  AppOptions o = importOptions();
  // Runs the real import and then puts project B into the trash directly in the database.
  // Publication begins afterwards, so it meets a project that was trashed between import and sync.
  o.importRunner = [&](const Context& ctx, const std::string& f, store::Store& s,
                       const importer::FullImportOptions& options,
                       importer::FullImportReport& report) -> Status {
    auto st = importer::VantrelFolder{}.importAll(ctx, f, s, options, report);
    exec("INSERT INTO archive_projects(project_id, archived_at) VALUES ('" + b + "', 'now')");
    return st;
  };
  openApp(o);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  const VantrelImportJob ended = waitEnded();
  EXPECT_EQ(ended.status, "completed");
  // Newest of each project first, then A's older labelled one.
  const std::string newestA = p.snapshots[1].checkId;
  const std::string labelled = p.snapshots[0].checkId;
  // B's project is not offered to the sync folder at all. Its run is offered, and recorded, but
  // answered with ErrInTrash.
  EXPECT_EQ(
      importSync->published(),
      (std::vector<std::string>{"project:" + a, "run:" + newestA, "run:" + p.snapshots[2].checkId,
                                "run:" + labelled, "label:" + a + "/" + labelled}));
  EXPECT_EQ(importEvents(),
            (std::vector<std::string>{"running/inventory:0/0", "running/projects:1/2",
                                      "running/projects:2/2", "running/snapshots:1/3",
                                      "running/snapshots:3/3", "running/done:3/3",
                                      "running/sync:0/5", "running/sync:2/5", "running/sync:4/5",
                                      "running/sync:5/5", "completed/completed:5/5"}));
  // Items skipped because they are in the trash are not worth a warning, and the job still counts
  // all 5 steps as completed.
  EXPECT_TRUE(ended.report->warnings.empty());
}

// A run the transport cannot carry is said in a warning of its own; every other run and label
// still goes out, and no warning promises what a re-import would not do.
TEST_F(ImportJobTest, ARunTooLargeToTravelIsPassedOverWithAWarningOfItsOwn) {
  twoProjects();
  const importer::FullImportPlan p = plan();
  const std::string a = p.projects[0].id;
  const std::string b = p.projects[1].id;
  const std::string newestA = p.snapshots[1].checkId;
  const std::string labelled = p.snapshots[0].checkId;
  importSync = std::make_shared<ImportSync>();
  // The refused run is A's newest, the first one to be published, so everything after it proves
  // that publication goes on.
  importSync->tooLargeRuns = {newestA};
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  const VantrelImportJob ended = waitEnded();
  EXPECT_EQ(ended.status, "completed") << ended.error;
  EXPECT_EQ(importSync->published(),
            (std::vector<std::string>{"project:" + a, "project:" + b, "run:" + newestA,
                                      "run:" + p.snapshots[2].checkId, "run:" + labelled,
                                      "label:" + a + "/" + labelled}));
  ASSERT_TRUE(ended.report.has_value());
  // The warning is made of a fixed opening, the text of the sync error and a full stop. It has no
  // sentence about repeating the import, unlike the one for a cancelled sync.
  EXPECT_EQ(ended.report->warnings,
            (std::vector<std::string>{"Данные сохранены локально; исходный снимок «" + newestA +
                                      "» не передан на другие устройства: распакованный снимок "
                                      "слишком велик."}));
}

TEST_F(ImportJobTest, ACancelInTheSyncPhaseEndsCancelledWithTheWarning) {
  twoProjects();
  importSync = std::make_shared<ImportSync>();
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  importSync->onProject = [&] {
    // The project is recorded before the hook runs, so a size of 1 means the first project. The
    // condition keeps the cancel to a single call.
    if (importSync->published().size() == 1) {
      ASSERT_TRUE(app->cancelVantrelImport(app->getVantrelImport()->id).has_value());
    }
  };
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  const VantrelImportJob ended = waitEnded();
  // The total of 5 equals the two projects plus the three runs; the label adds nothing to it. The
  // counter is still 0 because the cancel comes while the first project is being published.
  EXPECT_EQ(importEvents(),
            (std::vector<std::string>{
                "running/inventory:0/0", "running/projects:1/2", "running/projects:2/2",
                "running/snapshots:1/3", "running/snapshots:3/3", "running/done:3/3",
                "running/sync:0/5", "running/cancelling:0/5", "cancelled/cancelled:0/5"}));
  EXPECT_EQ(ended.error, "Импорт отменён. Для продолжения можно повторно выбрать тот же источник.");
  ASSERT_TRUE(ended.report.has_value());
  EXPECT_EQ(ended.report->warnings,
            (std::vector<std::string>{"Данные сохранены локально; синхронизация импорта не "
                                      "завершена: операция отменена. Повторный импорт продолжит "
                                      "публикацию."}));
  // The cancel stops just the publication. All three snapshots were stored before the sync phase
  // began and stay stored.
  EXPECT_EQ(ended.report->snapshotCount, 3);
  // The second project was never handed over.
  EXPECT_EQ(importSync->published().size(), 1u);
}

// A two-keyword file whose Yandex column is changed by `change`.
std::string yandexFile(const std::function<void(vantrel::Snapshot&)>& change) {
  vantrel::Snapshot s;
  s.keywords = {{1, "окна", {0, 0, 0}}, {1, "двери", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  // One cell for each of the two keywords. The reader's refusals below compare a declared count
  // with this 2.
  g.cells.resize(2);
  g.cells[0].position = 3;
  g.cells[1].position = 7;
  s.groups.push_back(g);
  // Applied last, so a test can override any part of the finished snapshot, such as a declared row
  // count that no longer matches the two cells.
  change(s);
  return vantrel::write(s).bytes;
}

// The same file with the first cell's error code written as a variable-length number of ten
// bytes that all say another byte follows.
std::string overlongNumberFile() {
  const vantrel::Generated g = vantrel::write([] {
    vantrel::Snapshot s;
    s.keywords = {{1, "окна", {0, 0, 0}}};
    vantrel::Group y;
    y.tag = "Yand";
    y.cells.resize(1);
    s.groups.push_back(y);
    return s;
  }());
  // Searches for the block marker together with the tag, so that the position found is the start
  // of the Yandex block and not a chance "Yand" elsewhere.
  const std::size_t group = g.bytes.find(std::string(vantrel::kBlockMarker) + "Yand");
  std::vector<vantrel::Field> after;
  // The generator reports where it wrote each field. Keeping those behind the block's start lets
  // the wanted one be picked by its place in the block.
  for (const auto& f : g.fields)
    if (f.offset > group) after.push_back(f);
  // Title length, sort, name length, row count, then the cell's error code.
  const vantrel::Field code = after.at(4);
  std::string bytes = g.bytes;
  // In 0xFF the top bit is set, which marks a following byte, so the number does not end within
  // these ten bytes. The field may grow, moving the bytes behind it, which does not matter as
  // reading should stop here.
  bytes.replace(code.offset, code.size, std::string(10, '\xFF'));
  return bytes;
}

// A legacy file whose keyword names a relevant page it does not list.
std::string badRelevantPage() {
  vantrel::LegacySnapshot legacy;
  // The keyword points to page 3 while the list of pages is left empty.
  legacy.keywords = {{{{"w", "окна"}, {"yrp", "3"}}}};
  return vantrel::legacyFile(legacy);
}

// Every text a job ends with, its error and its warnings, is Russian: a cancel in each phase, a
// run too large to travel, a folder that cannot be opened, a file too big to read, the reader's
// refusals and declared counts far past the limit. Only file names and the format's own tags
// stay as they are.
TEST_F(ImportJobTest, EveryTextAJobEndsWithIsInRussian) {
  struct Case {
    const char* name;
    std::function<void()> files;
    std::string cancelAt;        // the phase whose first event cancels the job
    std::string mustSay;         // a part the texts must hold
    bool missingFolder = false;  // the chosen folder does not exist
  };
  // Returns a function that writes the files later, when the loop reaches the case, so the bytes
  // are captured by value. The broken file is dated 10 seconds before A's oldest good one and lies
  // beside the usual three.
  auto projectA = [&](const std::string& bytes) {
    return [this, bytes] {
      twoProjects();
      source().file("Projects/A/" + dated(-10), bytes);
    };
  };
  const Case cases[] = {
      {"cancel while planning", [&] { twoProjects(); }, "inventory", "Импорт отменён."},
      {"cancel among the projects", [&] { twoProjects(); }, "projects", "операция отменена"},
      {"cancel among the snapshots", [&] { twoProjects(); }, "snapshots", "операция отменена"},
      {"cancel once imported", [&] { twoProjects(); }, "done", "операция отменена"},
      {"cancel while publishing", [&] { twoProjects(); }, "sync", "операция отменена"},
      {"too large to travel", [&] { twoProjects(); }, "", "не передан на другие устройства"},
      {"a folder that cannot be opened", [] {}, "", "открыть папку: ", true},
      {"a file too big to read",
       [&] {
         twoProjects();
         const auto big = source().file("Projects/A/" + dated(-10), "");
         // 256 << 20 is 268435456 bytes, so this is one byte past the limit. Resizing gives the
         // length without the test having to write the contents.
         std::filesystem::resize_file(big, (std::uint64_t{256} << 20) + 1);
       },
       "", "больше 256 МиБ"},
      {"not a snapshot", projectA("QXv2 повреждён, совсем не снимок"), "", "подформат QXv2"},
      {"an overlong number", projectA(overlongNumberFile()), "", "на смещении"},
      {"a wrong keyword block kind", projectA(yandexFile([](auto& s) { s.keywordKind = 5; })), "",
       "повреждён заголовок KeyW"},
      {"a count of 10^9", projectA(yandexFile([](auto& s) { s.groups[0].rows = 1'000'000'000; })),
       "", "строк 1000000000 вместо 2"},
      {"a count of 2^32-1", projectA(yandexFile([](auto& s) {
         s.subformat = 0;
         // 4294967295 is the largest value 32 bits can hold. The expected message repeats it in
         // full, so it must not wrap round or turn negative on the way.
         s.groups[0].rows = 4'294'967'295;
       })),
       "", "строк 4294967295 вместо 2"},
      {"a bad relevant page", projectA(badRelevantPage()), "", "в старом снимке"},
  };
  importSync = std::make_shared<ImportSync>();
  std::string cancelAt;
  onEvent = [&](std::string_view name, const Json& payload) {
    // An empty cancelAt means that the case runs without a cancel.
    if (name == "import:progress" && !cancelAt.empty() && payload.value("phase", "") == cancelAt) {
      // Cleared before the cancel, so later events of the same phase do not cancel a second time.
      cancelAt.clear();
      ASSERT_TRUE(app->cancelVantrelImport(payload.value("id", "")).has_value());
    }
  };
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  // Two Latin letters or more make a word, so single-letter project names such as A do not count
  // as English.
  const std::regex word("[A-Za-z]{2,}");
  // The pattern stops at a digit, so "QXv2" is found as "QXv" and "UTF-8" as "UTF"; the entries
  // are written accordingly.
  const std::set<std::string> tags{"KeyW", "Yand", "Goog", "YFrq", "Mail", "QXv", "UTF"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous case but not what the application has stored. The job
    // therefore meets known snapshots in later cases.
    std::filesystem::remove_all(folder());
    c.files();
    importSync->tooLargeRuns.clear();
    if (std::string(c.name) == "too large to travel")
      importSync->tooLargeRuns = {plan().snapshots.at(1).checkId};
    cancelAt = c.cancelAt;
    // Every job needs a backup name of its own, and the name is taken from the clock.
    clock.advance(1s);
    const std::string chosen = c.missingFolder ? folder() + "/нет такой" : folder();
    ASSERT_TRUE(app->startVantrelImportPath(chosen, 0).has_value());
    const VantrelImportJob ended = waitEnded();
    // Error and warnings are joined, because a refusal may end the job or merely be noted as a
    // warning, depending on the case.
    std::string texts = ended.error;
    if (ended.report) {
      for (const auto& w : ended.report->warnings)
        texts += "\n" + w;
    }
    EXPECT_NE(texts.find(c.mustSay), std::string::npos) << texts;
    // File names go first: the folder's path, then every name of a snapshot file.
    std::string rest = texts;
    // Erases each occurrence of the folder's path. The path is never empty, so every round
    // shortens the text and the loop ends.
    for (std::size_t at; (at = rest.find(folder())) != std::string::npos;)
      rest.erase(at, folder().size());
    // Drops names ending in .dat and ids of the form "qx-" with 24 hexadecimal digits. The first
    // pattern stops at spaces and quotation marks: of "1705296600 метка.dat" the number remains,
    // which contains no letters.
    rest = std::regex_replace(rest, std::regex("[^\\s«»]*\\.dat|qx-[0-9a-f]{24}"), "");
    for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it) {
      EXPECT_TRUE(tags.contains(it->str())) << "«" << it->str() << "» in: " << texts;
    }
  }
}

TEST_F(ImportJobTest, CloseCancelsTheJobAndWaitsForIt) {
  std::atomic<bool> entered{false};
  AppOptions o = importOptions();
  o.importRunner = [&](const Context& ctx, const std::string&, store::Store&,
                       const importer::FullImportOptions& options,
                       importer::FullImportReport& report) -> Status {
    options.progress({"inventory", 0, 0, 0, 0});
    report.projectCount = 4;
    // Set after the progress event and the count, so once the test sees it both are certain to be
    // there.
    entered = true;
    // Returns early when the context is cancelled; the 20 seconds are just an upper bound.
    ctx.waitFor(20s);
    if (auto err = ctx.err()) return fail(*err);
    return ok();
  };
  openApp(o);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(app->startVantrelImportPath(folder(), 0).has_value());
  for (int i = 0; i < 2000 && !entered; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  ASSERT_TRUE(app->close().has_value());
  // No waitEnded() is needed: close() returns after the job has ended, so its final state can be
  // read at once, even from a closed application.
  const auto job = app->getVantrelImport();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, "cancelled");
  EXPECT_EQ(job->report->projectCount, 4);
  EXPECT_EQ(importEvents(),
            (std::vector<std::string>{"running/inventory:0/0", "cancelled/cancelled:0/0"}));
  auto after = app->startVantrelImportPath(folder(), 0);
  ASSERT_FALSE(after.has_value());
  // After close() the refusal names the closing program and not a running import.
  EXPECT_EQ(after.error().text(), "программа закрывается");
}

// A caller waiting for the import when the program quits gets one answer, with the window or
// without it: the window's end comes first there, then the quit cancels the job.
TEST_F(ImportJobTest, AQuitDuringAWaitedImportAnswersOneCancelText) {
  for (const bool window : {true, false}) {
    clock.advance(1s);  // a backup of its own
    // A promise can be fulfilled once, so each round has its own, together with its own runner.
    std::promise<void> entered;
    AppOptions o = importOptions();
    o.importRunner = [&](const Context& ctx, const std::string&, store::Store&,
                         const importer::FullImportOptions&,
                         importer::FullImportReport&) -> Status {
      entered.set_value();
      // The bound also matters when an assertion fails: the future of std::async waits in its
      // destructor, and the test would hang there if the runner never returned.
      ctx.waitFor(20s);
      if (auto err = ctx.err()) return fail(*err);
      return ok();
    };
    open(o);
    ASSERT_FALSE(HasFatalFailure());
    auto [windowCtx, closeWindow] = Context::withCancel(Context::background());
    if (window) {
      // Starting with a context and an event function is what gives the application a window. The
      // events sent to it are ignored here.
      app->startup(windowCtx, [](std::string_view, const Json&) {});
    } else {
      app->startup();
    }
    // The call blocks until the import ends, so it needs a thread of its own while the test plays
    // the quit.
    auto waiting =
        std::async(std::launch::async, [&] { return app->importVantrelPath(folder(), 0); });
    // Quitting begins only when the runner has been entered; earlier, the cancel could hit the
    // backup and test something else.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    closeWindow();  // the window's end hook: the window's context, then the long operations
    app->cancelLongOperations();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_FALSE(answer.has_value()) << window;
    EXPECT_EQ(answer.error().text(),
              "Импорт отменён. Для продолжения можно повторно выбрать тот же источник.")
        << window;
    // Even a cancelled import returns its counts with the error, here with the source folder
    // filled in.
    const auto* counts = findDetail<ImportReportDetail>(answer.error());
    ASSERT_NE(counts, nullptr) << window;
    EXPECT_EQ(counts->report.source, folder()) << window;
    ASSERT_TRUE(app->close().has_value());
    EXPECT_EQ(app->getVantrelImport()->status, "cancelled") << window;
    // The application is destroyed before the next round opens a new one over the same directory.
    app.reset();
  }
}

TEST_F(ImportJobTest, TheLoopbackOperationsUseTheCommandLineFolder) {
  twoProjects();
  openApp();
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"StartVantrelImport", "ImportVantrelFolder"}) {
    // The argument is a string where a number is expected, yet the answer is about the folder: a
    // missing command-line folder is reported before the arguments are looked at.
    auto refused = invoke(*app, "", name, Json::parse(R"(["x"])"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "для импорта запустите с --vantrel-source или выберите папку в desktop-приложении");
  }
  auto answer = invoke(*app, folder(), "ImportVantrelFolder", Json::parse("[0]"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ((*answer)["projects"], 2);
  // Just the newest snapshot of a project counts: one keyword in A, where the older file's "двери"
  // is left out, and one in B.
  EXPECT_EQ((*answer)["keywords"], 2);
  EXPECT_EQ((*answer)["historyChecks"], 3);
  EXPECT_EQ((*answer)["skipped"], 0);
  EXPECT_EQ((*answer)["warnings"], Json::array());
  EXPECT_EQ((*answer)["source"], folder());

  clock.advance(1s);
  auto started = invoke(*app, folder(), "StartVantrelImport", Json::parse("[0]"));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ((*started)["phase"], "backup");
  const VantrelImportJob ended = waitEnded();
  // The same three files were imported a moment ago, so the second import recognises them all and
  // stores none anew.
  EXPECT_EQ(ended.report->unchangedSnapshots, 3);
  // Cancelling needs no command-line folder, and for a job that has already ended it answers null.
  auto cancelled = invoke(*app, "", "CancelVantrelImport", Json::array({ended.id}));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());

  // A failed import answers the job's error: the older file's check id is taken by a run of
  // the program's own.
  clock.advance(1s);
  source().file("Projects/A/" + dated(-10), snapshotWith({"окна"}));
  // Planned again after the older file was added. That file is now the earliest in A, so its id is
  // at index 0.
  const importer::FullImportPlan withOlder = plan();
  exec("INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES ('" +
       withOlder.snapshots[0].checkId + "', '" + withOlder.projects[0].id +
       "', 'completed', '2024-01-01T10:00:00+03:00', '2024-01-01T10:05:00+03:00')");
  auto failed = invoke(*app, folder(), "ImportVantrelFolder", Json::parse("[0]"));
  ASSERT_FALSE(failed.has_value());
  // The error begins with the file's path relative to Projects, so a user can tell which file
  // stopped the import.
  EXPECT_EQ(failed.error().text().rfind("сохранение архива A/" + dated(-10) + ": ", 0), 0u)
      << failed.error().text();
  // Both newest snapshots were handed over before the damaged older one.
  EXPECT_EQ(app->getVantrelImport()->report->snapshotCount, 2);
  // The counts so far come with the error.
  clock.advance(1s);
  auto partial = app->importVantrelPath(folder(), 0);
  ASSERT_FALSE(partial.has_value());
  const auto* counts = findDetail<ImportReportDetail>(partial.error());
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->report.projects, 2);
  EXPECT_EQ(counts->report.keywords, 2);
  // Two and not three or four: just the newest snapshot of each project was handled before the
  // failure.
  EXPECT_EQ(counts->report.historyChecks, 2);
  EXPECT_EQ(counts->report.source, folder());
  // The loopback answers them beside the error.
  clock.advance(1s);
  // Goes through the layer that builds the reply itself, since invoke() returns an error without
  // showing how it is written into the body.
  const APIReply reply = answerAppCall(*app, folder(), "ImportVantrelFolder", Json::parse("[0]"));
  EXPECT_EQ(reply.status, 400);
  const Json body = Json::parse(reply.body);
  ASSERT_TRUE(body.contains("data")) << reply.body;
  EXPECT_EQ(body.value("error", "").rfind("сохранение архива A/" + dated(-10) + ": ", 0), 0u)
      << reply.body;
  EXPECT_EQ(body["data"]["projects"], 2) << reply.body;
  EXPECT_EQ(body["data"]["historyChecks"], 2);
  EXPECT_EQ(body["data"]["source"], folder());
}

TEST_F(ImportJobTest, TheWindowOperationsChooseTheFolderInTheDialog) {
  twoProjects();
  std::vector<std::string> titles;
  std::string choice;
  AppOptions o = importOptions();
  o.services.folderDialog = [&](std::string_view title) -> Result<std::string> {
    titles.emplace_back(title);
    return choice;
  };
  open(o);
  ASSERT_FALSE(HasFatalFailure());
  // Without a window there is no dialog.
  app->startup();
  auto noWindow = app->startVantrelImport(0);
  ASSERT_FALSE(noWindow.has_value());
  EXPECT_EQ(noWindow.error().text(), "выбор папки доступен в desktop-приложении");
  // No title was recorded, so the dialog was never opened; the refusal came before it.
  EXPECT_TRUE(titles.empty());
}

TEST_F(ImportJobTest, TheDialogsChoiceIsImported) {
  twoProjects();
  std::vector<std::string> titles;
  std::string choice;
  AppOptions o = importOptions();
  // The choice is captured by reference. Empty at first, it plays a dialog closed without
  // choosing, and the test sets it to the folder before the second call.
  o.services.folderDialog = [&](std::string_view title) -> Result<std::string> {
    titles.emplace_back(title);
    return choice;
  };
  open(o);
  ASSERT_FALSE(HasFatalFailure());
  auto [window, closeWindow] = Context::withCancel(Context::background());
  // The dialog is available just with a window, so the application is started with a window
  // context here.
  app->startup(window, [](std::string_view, const Json&) {});
  auto closed = app->importVantrelFolder(0);
  ASSERT_FALSE(closed.has_value());
  // Closing the dialog is answered with a shorter text than cancelling a running import.
  EXPECT_EQ(closed.error().text(), "импорт отменён");
  choice = folder();
  auto done = app->importVantrelFolder(0);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->projects, 2);
  EXPECT_EQ(done->source, folder());
  // Both calls opened the dialog with the same title, the one that was closed included.
  EXPECT_EQ(titles,
            (std::vector<std::string>(2, "Выберите папку данных для переноса или папку Projects")));
  closeWindow();
}

}  // namespace
}  // namespace talvex::app
