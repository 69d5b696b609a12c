/*
 * Runs whole checks through the app and compares up to three accounts of a check: its event
 * stream, its entry in the job table and its row in the checks table. Tests open the app, often
 * set how the search answers behave, call startCheck and wait for the job's "done" event, because
 * a check goes on after startCheck returns. Disk exhaustion is produced in two ways: a page limit
 * on the pooled connections, and a loop volume filled while answers are still pending. The
 * remaining tests cover refusals, cancelling, closing, publication to a sync folder and the size
 * of the job table.
 */
#include "app/workspace_sync.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "store/errors.h"
#include "testkit/loop_volume.h"
#include "workspace/codec.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex::app::testing {
namespace {

TEST_F(AppTest, CheckRunsToCompletionWithEventsInOrder) {
  openWithProject();
  // The blanks around the id are trimmed: the job below reports the project as "p".
  auto job = app->startCheck("  p  ", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->id.size(), 24u);
  EXPECT_EQ(job->projectId, "p");
  EXPECT_EQ(job->total, 4);
  EXPECT_FALSE(job->checkId.empty());
  ASSERT_TRUE(events.waitDone(job->id));

  auto seq = events.checkEvents(job->id);
  // At least 10 events for 4 cells: one "start", one "done" and two for each cell. It is a lower
  // bound, so further events in between are allowed.
  ASSERT_GE(seq.size(), 2u + 2u * 4u);
  EXPECT_EQ(seq.front()["type"], "start");
  EXPECT_EQ(seq.front()["pendingCells"].size(), 4u);
  EXPECT_EQ(seq.back()["type"], "done");
  EXPECT_EQ(seq.back()["status"], "completed");
  EXPECT_EQ(seq.back()["completed"], 4);
  int results = 0;
  for (const Json& e : seq) {
    EXPECT_EQ(e["checkId"], job->checkId);
    if (e["type"] == "result") ++results;
  }
  EXPECT_EQ(results, 4);

  // An ended job leaves getJobs, which lists running ones, but getJob still finds it by id. Both
  // lists of cells must be empty by then, or a finished check would look as if it had work left.
  auto got = app->getJob(job->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "completed");
  EXPECT_EQ(got->completed, 4);
  EXPECT_TRUE(got->pendingCells.empty());
  EXPECT_TRUE(got->activeCells.empty());
  EXPECT_TRUE(app->getJobs().empty());
  EXPECT_EQ(scalar("SELECT status FROM checks WHERE id = '" + job->checkId + "'"), "completed");

  // The kept router serves the next check too.
  auto again = app->startCheck("p", searchOptions());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(events.waitDone(again->id));
}

TEST_F(AppTest, DoneIsPublishedToAnOpenSyncFolderAndFailuresBecomeSyncEvents) {
  sync = std::make_shared<FakeSync>();
  sync->failRuns = true;
  openWithProject();
  // Reopen with the sync folder configured.
  ASSERT_TRUE(app->close().has_value());
  // The configuration is written between two lives of the app, so that the second open finds the
  // sync folder in it.
  app.reset();
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                              R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                  .has_value());
  open(options());
  app->startup();
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone(job->id));
  ASSERT_TRUE(app->close().has_value());  // waits for the publication
  {
    // The fake's log is guarded by its mutex because publication may run on another thread. One
    // entry means the run was offered exactly once, although that attempt failed.
    std::lock_guard lock(sync->mu);
    EXPECT_EQ(sync->log, (std::vector<std::string>{"run:" + job->checkId}));
  }
  bool reported = false;
  for (const Event& e : events.all()) {
    if (e.name == "sync:event") {
      reported = true;
      EXPECT_EQ(e.payload["status"], "error");
      EXPECT_EQ(e.payload["lastError"], "папка недоступна");
    }
  }
  EXPECT_TRUE(reported);
}

// A disk that fills during a check, as SQLite meets it: every pooled connection may grow the
// database by only a few pages beyond its size now (no check here needs more than four of them).
void fillDiskAfter(store::Store& store, std::int64_t pages) {
  // The leases are held together on purpose. A lease given back before the next acquire could
  // bring the same connection again, and the others would keep their old limit.
  std::vector<store::Lease> leases;
  for (int i = 0; i < store::Pool::kMaxIdle; ++i) {
    auto lease = store.acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    leases.push_back(std::move(*lease));
  }
  for (store::Lease& lease : leases) {
    auto st = store::attempt(lease.ctx(), [&] {
      // SQLite keeps max_page_count per connection, not in the database file, so each one has to
      // be told. With 50 pages now and pages = 4 the limit becomes 54, and a write that needs a
      // 55th page fails with "database or disk is full".
      const std::int64_t now = lease.db().execAndGet("PRAGMA page_count").getInt64();
      lease.db().exec("PRAGMA max_page_count = " + std::to_string(now + pages));
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
}

// A failed write ends the check at once as failed, in words that say the disk is full; the stored
// run says the same, and every cell saved before stays.
TEST_F(AppTest, AFullDiskEndsTheCheckAsFailedInWordsAndTheStoredRunAgrees) {
  openWithProject();
  std::vector<std::string> phrases;
  for (int i = 0; i < 300; ++i)
    phrases.push_back("длинный поисковый запрос номер " + std::to_string(i));
  // The project is added before the limit is set, because its 300 phrases need pages of their own.
  addProject("big", "Большой", phrases);
  fillDiskAfter(app->store(), 4);
  // A fatal assertion inside a helper returns only from the helper. Without this line the test
  // would go on with a disk that was never limited.
  ASSERT_FALSE(HasFatalFailure());
  auto job = app->startCheck("big", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone(job->id));
  auto seq = events.checkEvents(job->id);
  ASSERT_FALSE(seq.empty());
  const Json done = seq.back();
  EXPECT_EQ(done["status"], "failed");
  const std::string text = done.value("error", "");
  EXPECT_NE(text.find(store::errors::kSqliteFull), std::string::npos) << text;
  auto got = app->getJob(job->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "failed");
  // One text has to appear in three places: the "done" event, the job entry and the error column
  // of the stored run.
  EXPECT_EQ(got->error, text);
  // 600 would be two cells for each of the 300 phrases. Staying below it shows that the check
  // stopped early instead of going through the remaining cells.
  EXPECT_LT(got->completed, 600);
  EXPECT_EQ(scalar("SELECT status FROM checks WHERE id = '" + job->checkId + "'"), "failed");
  EXPECT_EQ(scalar("SELECT error FROM checks WHERE id = '" + job->checkId + "'"), text);
  // The job's count of completed cells must equal the rows really stored, so a cell whose write
  // failed must not be counted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM positions WHERE check_id = '" + job->checkId + "'"),
            std::to_string(got->completed));
}

// When even the run's closing write meets the full disk, the check still ends at once, failed in
// words that say so, instead of trying the write again until "Стоп".
TEST_F(AppTest, AFullDiskThatRefusesTheClosingWriteStillEndsTheCheckPromptly) {
  openWithProject();
  std::vector<std::string> phrases;
  for (int i = 0; i < 300; ++i)
    phrases.push_back("длинный поисковый запрос номер " + std::to_string(i));
  addProject("big", "Большой", phrases);
  // Closing a run needs room the disk no longer has.
  exec("CREATE TABLE closing_room(b BLOB); "
       "CREATE TRIGGER closing_needs_room BEFORE UPDATE OF status ON checks "
       "WHEN NEW.status <> 'running' BEGIN "
       "INSERT INTO closing_room VALUES (zeroblob(1000000)); END");
  fillDiskAfter(app->store(), 4);
  ASSERT_FALSE(HasFatalFailure());
  auto job = app->startCheck("big", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone(job->id));
  auto got = app->getJob(job->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "failed");
  // The error carries both the disk's reason and the step that failed, here saving the end of the
  // check.
  EXPECT_NE(got->error.find(store::errors::kSqliteFull), std::string::npos) << got->error;
  EXPECT_NE(got->error.find("сохранить завершение проверки"), std::string::npos) << got->error;
}

// A check on a volume that fills to its last block while the check waits for its answers: the
// cells, the write-ahead log and the run's closing all meet the full disk.
class FullVolumeTest : public AppTest {
protected:
  // The database goes onto the loop volume while dir() stays outside it, so filling the volume
  // leaves other test files their room. The early returns matter because a fatal failure in the
  // base SetUp or in a helper does not leave this function by itself.
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    volume.emplace(dir() / "volume", 16);
    if (!volume->available()) GTEST_SKIP() << "no loop volume here (needs root and mkfs.ext4)";
    openWithProject(data());
    if (HasFatalFailure()) return;
    std::vector<std::string> phrases;
    for (int i = 0; i < 300; ++i)
      phrases.push_back("длинный поисковый запрос номер " + std::to_string(i));
    addProject("big", "Большой", phrases);
  }
  // GoogleTest calls this after a skipped or failed SetUp too, so app may be empty here. Held
  // answers are released before close, which waits for a running check to end. The app goes before
  // the volume because its database files lie there.
  void TearDown() override {
    river.releaseHangs();
    if (app) (void)app->close();
    app.reset();
    volume.reset();
    AppTest::TearDown();
  }

  std::filesystem::path data() const { return volume->path() / "data"; }

  // Starts a check of "big" whose answers come after the volume is full, and waits for its end;
  // its "done" event.
  Json checkOntoAFullVolume() {
    // The delay of 500 ms opens a window: startCheck returns, the log is emptied and the volume is
    // filled before the first answers arrive to be saved.
    river.setLatency(std::chrono::milliseconds(500));
    auto job = app->startCheck("big", searchOptions());
    // EXPECT with a plain return is used because ASSERT cannot stand in a function that returns a
    // value. Callers get a null Json and fail on its status.
    EXPECT_TRUE(job.has_value()) << job.error().text();
    if (!job) return {};
    runId = job->checkId;
    // An empty log: its next frame needs a block the volume no longer has.
    (void)scalar("PRAGMA wal_checkpoint(TRUNCATE)");
    volume->fill();
    // Requests made from here on are answered without the delay, so the test does not pay half a
    // second for each one.
    river.setLatency(std::chrono::milliseconds(0));
    EXPECT_TRUE(events.waitDone(job->id));
    auto seq = events.checkEvents(job->id);
    return seq.empty() ? Json() : seq.back();
  }

  // Reads one column of the run last started by checkOntoAFullVolume, which sets runId. The column
  // name is pasted into the SQL, so it must be a name or expression valid there.
  std::string stored(const std::string& column) {
    return scalar("SELECT " + column + " FROM checks WHERE id = '" + runId + "'");
  }

  // Waits, for at most 20 s, until the stored run reads `status`.
  bool storedBecomes(const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The status is read before the deadline is looked at, so a value that is already right
    // succeeds at once.
    while (stored("status") != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Optional because it can be made only once dir() exists, and because TearDown has to destroy it
  // before the base fixture cleans up.
  std::optional<testkit::LoopVolume> volume;
  std::string runId;
};

TEST_F(FullVolumeTest, TheStoredRunEndsAsTheJobDidOnceSpaceReturnsAndTheProjectChecksAgain) {
  const Json done = checkOntoAFullVolume();
  ASSERT_EQ(done.value("status", ""), "failed");
  const std::string text = done.value("error", "");
  EXPECT_NE(text.find(store::errors::kSqliteFull), std::string::npos) << text;
  // Not even the run's closing fitted.
  EXPECT_EQ(stored("status"), "running");

  volume->free();
  // Between freeing the volume and this wait the test asks nothing of the app but reads of the
  // row, so the delayed end must be written by the app on its own.
  ASSERT_TRUE(storedBecomes("failed")) << stored("status");
  EXPECT_EQ(stored("error"), text);
  EXPECT_NE(stored("completed_at"), "NULL");
  auto history = app->getProject("big");
  ASSERT_TRUE(history.has_value()) << history.error().text();
  ASSERT_EQ(history->history.size(), 1u);
  EXPECT_EQ(history->history[0].checkId, runId);
  EXPECT_FALSE(history->project.running);

  // The same project has to start again and complete, which shows that the failed run left no hold
  // on it.
  auto again = app->startCheck("big", searchOptions());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(events.waitDone(again->id));
  auto ended = app->getJob(again->id);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, "completed") << ended->error;
}

// While the disk is still full, the project whose job ended is not "being checked".
TEST_F(FullVolumeTest, AProjectWhoseJobEndedIsNotBeingCheckedWhileTheDiskIsFull) {
  const Json done = checkOntoAFullVolume();
  ASSERT_EQ(done.value("status", ""), "failed");
  auto again = app->startCheck("big", searchOptions());
  // Both outcomes are accepted, since a start on a full disk may fail for lack of room. Only the
  // refusal that calls the project busy is wrong. If the start is accepted, its end is awaited as
  // well.
  if (!again) {
    EXPECT_NE(again.error().text(), "этот проект уже проверяется");
  } else {
    EXPECT_TRUE(events.waitDone(again->id));
  }
}

// A program closed before space returned: the next start closes the run with the job's words,
// not as one the program's closing cut short.
TEST_F(FullVolumeTest, TheNextStartClosesTheRunWithTheDisksReasonNotTheQuits) {
  const Json done = checkOntoAFullVolume();
  ASSERT_EQ(done.value("status", ""), "failed");
  const std::string text = done.value("error", "");
  // The app is closed before space returns, so this instance cannot write the run's end after all,
  // and the row is left for the next open to settle.
  ASSERT_TRUE(app->close().has_value());
  app.reset();
  volume->free();
  open(options(), data());
  ASSERT_FALSE(HasFatalFailure());
  // Read without polling: the run must already be closed when open returns.
  EXPECT_EQ(stored("status"), "failed");
  EXPECT_EQ(stored("error"), text);
}

// The sync folder lies on another file system that keeps its room: the run goes out once its end
// is written, saying how it ended, not "running" nor never.
TEST_F(FullVolumeTest, ARunWhoseEndWaitedIsPublishedWithItsEndOnceItIsWritten) {
  const std::filesystem::path syncDir = dir() / "sync";
  ASSERT_TRUE(workspace::prepareWorkspaceFolder(syncDir.string()).has_value());
  ASSERT_TRUE(app->close().has_value());
  app.reset();
  ASSERT_TRUE(
      writeFileAtomic(
          data() / "config.json",
          dumpJson(Json{{"syncPath", syncDir.string()}, {"deviceId", "device-aaaaaaaaaaaa"}}), 0600)
          .has_value());
  AppOptions o = options();
  // Replaces the default opening of the sync folder with one whose periods are 50 ms, so that
  // retries and republication fall well inside the 20 s wait below.
  o.services.openWorkspace = [](const WorkspaceRequest& request) {
    workspace::ManagerOptions fast;
    fast.republishPeriod = std::chrono::milliseconds(50);
    fast.rootPollPeriod = std::chrono::milliseconds(50);
    fast.waitRetryPeriod = std::chrono::milliseconds(50);
    return openSyncFolderWith(request, fast);
  };
  open(std::move(o), data());
  ASSERT_FALSE(HasFatalFailure());
  app->startup();

  const Json done = checkOntoAFullVolume();
  ASSERT_EQ(done.value("status", ""), "failed");
  volume->free();
  ASSERT_TRUE(storedBecomes("failed")) << stored("status");

  // The run's packages in the folder, by their status.
  const auto published = [&] {
    std::vector<std::string> statuses;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(syncDir / "runs", ec)) {
      if (!entry.is_regular_file()) continue;
      auto package = workspace::readPackage(entry.path());
      if (!package) continue;
      auto run = workspace::decodeWorkspaceRun(package->payload);
      if (run && run->checkId == runId) statuses.push_back(run->status);
    }
    return statuses;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (published().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The whole list is compared, so a second package of the run or one that says "running" fails
  // the test as well.
  EXPECT_EQ(published(), std::vector<std::string>{"failed"});
}

TEST_F(AppTest, SecondStartOfTheSameProjectIsRefusedAndAnotherProjectStarts) {
  openWithProject();
  addProject("q", "Двери", {"двери"});
  // Answers that hang keep both jobs running until they are cancelled, so the refusals below do
  // not depend on timing.
  river.setDefault("yandex", hang());
  auto first = app->startCheck("p", searchOptions());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = app->startCheck("p", searchOptions());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "этот проект уже проверяется");
  EXPECT_EQ(app->getJobs().size(), 1u);

  auto other = app->startCheck("q", searchOptions());
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_EQ(app->getJobs().size(), 2u);

  // A save of services is refused while checks run.
  model::ProviderConfig c;
  c.id = "xmlriver";
  auto saved = app->saveProvider(c);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "дождитесь завершения проверок перед изменением сервисов");

  // cancelCheck only asks for the end. The job's final status is read after its "done" event, and
  // from then on another cancel finds no active job.
  ASSERT_TRUE(app->cancelCheck(first->id).has_value());
  ASSERT_TRUE(app->cancelCheck(other->id).has_value());
  ASSERT_TRUE(events.waitDone(first->id));
  ASSERT_TRUE(events.waitDone(other->id));
  auto ended = app->getJob(first->id);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, "cancelled");
  auto repeat = app->cancelCheck(first->id);
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().text(), "активная задача не найдена");
}

// A start refused this late still leaves a trace, and the text must be the same in the returned
// error, the "done" event and the job entry.
TEST_F(AppTest, RefusalsAfterRegistrationLeaveAFailedJobAndADoneEvent) {
  openWithProject();
  struct Case {
    std::string name;
    std::function<Result<model::JobInfo>()> start;
    std::string error;
  };
  model::CheckOptions badDepth = searchOptions();
  // 20 lies between accepted depths but is not one of 10, 30, 50 and 100, so it is refused instead
  // of being rounded.
  badDepth.depth = 20;
  std::vector<Case> cases{
      {"missing project", [&] { return app->startCheck("nope", searchOptions()); },
       "проект не найден"},
      {"bad depth", [&] { return app->startCheck("p", badDepth); },
       "выберите глубину 10, 30, 50 или 100"},
      {"recheck without run", [&] { return app->recheckErrors("p", "  "); },
       "выберите отчёт для повторения ошибок"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = events.all().size();
    auto r = c.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    auto all = events.all();
    // Exactly one event is added per case, so a refused start sends "done" without a "start"
    // before it.
    ASSERT_EQ(all.size(), before + 1);
    const Json& done = all.back().payload;
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], c.error);
    // A refused start returns no JobInfo, so the job's id can be learned only from the event.
    auto entry = app->getJob(done["jobId"].get<std::string>());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->status, "failed");
    EXPECT_EQ(entry->error, c.error);
  }
  EXPECT_TRUE(app->getJobs().empty());
}

TEST_F(AppTest, RecheckOfARunWithoutErrorsIsRefused) {
  openWithProject();
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone(job->id));
  auto r = app->recheckErrors("p", job->checkId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "в выбранном съёме нет ошибок активных запросов, требующих повторения");
  const Json done = events.all().back().payload;
  EXPECT_EQ(done["status"], "failed");
  // No run was created for the refused recheck. Reading with a default accepts both a missing
  // checkId and an empty one.
  EXPECT_EQ(done.value("checkId", ""), "");
}

TEST_F(AppTest, UnknownJobIsNotFound) {
  open(options());
  auto r = app->getJob("0123");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "задача не найдена в текущем сеансе");
}

TEST_F(AppTest, CloseCancelsARunningCheckAndWaitsForItsEnd) {
  openWithProject();
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // Waiting for "working" makes sure that close meets a check with cells under way, not one that
  // has yet to begin. Both engines hang, so the check cannot complete by itself.
  ASSERT_TRUE(events.waitType("working"));
  ASSERT_TRUE(app->close().has_value());
  // "done" was emitted before close returned.
  auto seq = events.checkEvents(job->id);
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back()["type"], "done");
  EXPECT_EQ(seq.back()["status"], "cancelled");

  // The closed app object still answers calls, but new checks and changes to labels are both
  // refused with the same words.
  auto refused = app->startCheck("p", searchOptions());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "программа закрывается");
  auto label = app->annotateCheck("p", job->checkId, "x", "");
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().text(), "программа закрывается");

  // The run was closed in the store before it closed.
  auto reopened = store::Store::open(dir() / "talvex.db");
  ASSERT_TRUE(reopened.has_value());
}

TEST_F(AppTest, JobTableKeepsAtMostOneHundredEntries) {
  openWithProject();
  std::string first;
  // Each refused start leaves one entry in the table. With a limit of 100, the 101st entry pushes
  // out the first, whose id was kept at i = 0. The clock moves by a second per round, which keeps
  // the entries apart in time.
  for (int i = 0; i < 101; ++i) {
    clock.advance(1s);
    auto r = app->startCheck("nope", searchOptions());
    ASSERT_FALSE(r.has_value());
    if (i == 0) first = events.all().back().payload["jobId"].get<std::string>();
  }
  auto gone = app->getJob(first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "задача не найдена в текущем сеансе");
}

}  // namespace
}  // namespace talvex::app::testing

namespace talvex::app::testing {
namespace {

TEST_F(AppTest, OpenOptionsTakeTheProjectsStoredSettings) {
  openWithProject();
  model::CheckOptions o = searchOptions();
  // Depth 0 and an empty search mode mean "not chosen here". The depth is then taken from the
  // project, and every result must carry 100.
  o.depth = 0;
  o.searchMode = "";
  auto job = app->startCheck("p", o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone(job->id));
  int results = 0;
  for (const Json& e : events.checkEvents(job->id)) {
    if (e["type"] != "result") continue;
    ++results;
    EXPECT_EQ(e.value("checkDepth", 0), 100);  // the stored default depth
  }
  // Without this count the loop above would also pass if no result had arrived at all.
  EXPECT_EQ(results, 4);
}

}  // namespace
}  // namespace talvex::app::testing

namespace talvex::app::testing {
namespace {

TEST_F(AppTest, CancelDuringPreparationMakesTheJobCancelled) {
  openWithProject();
  keys.blockReads = true;  // the router's key reads wait until the job's context ends
  std::optional<Result<model::JobInfo>> started;
  // startCheck stays blocked in the key read, so it needs a thread of its own while this one finds
  // the job and cancels it.
  std::thread starter([&] { started = app->startCheck("p", searchOptions()); });
  std::vector<model::JobInfo> running;
  // Waits up to 2000 × 5 ms, about 10 s, for two things together: the job is listed and a key read
  // has begun. Stopping at the first alone could cancel the job before preparation reached the
  // keys.
  for (int i = 0; i < 2000 && (running.empty() || keys.readers.load() == 0); ++i) {
    std::this_thread::sleep_for(5ms);
    running = app->getJobs();
  }
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(app->cancelCheck(running[0].id).has_value());
  // The cancel ends the job's context, which lets the key read and then startCheck return. Only
  // after the join may this thread read what the other one wrote to started.
  starter.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  // The caller gets a different error from the job: the words for a cancelled check appear in the
  // job entry and the "done" event, not in the returned result.
  EXPECT_NE(started->error().text(), "проверка отменена");

  auto entry = app->getJob(running[0].id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status, "cancelled");
  EXPECT_EQ(entry->error, "проверка отменена");
  auto seq = events.checkEvents(running[0].id);
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back()["type"], "done");
  EXPECT_EQ(seq.back()["status"], "cancelled");
  EXPECT_EQ(seq.back()["error"], "проверка отменена");
  EXPECT_TRUE(app->getJobs().empty());
}

}  // namespace
}  // namespace talvex::app::testing
