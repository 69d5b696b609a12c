// Folder and trash operations of the App: their admission and reservations, the publication of
// changed branches, and the close that waits for them, over a real database and a fake sync
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "store/trash.h"

namespace talvex::app {
namespace {

using testing::AppTest;

// Only a fault makes a test wait this long.
constexpr auto kWatchdog = std::chrono::seconds(20);

// The error's text, or "<ok>" when there is none.
template <typename T> std::string errorOf(const std::expected<T, Error>& r) {
  // The marker makes an unexpected success show up as a plain text mismatch in EXPECT_EQ, and
  // `error()` is read only when there is one.
  return r ? std::string("<ok>") : r.error().text();
}

// Folder F (root) holds project p; project q stays at the root; p has the finished run "old".
class FolderAppTest : public AppTest {
protected:
  void openTree() {
    openWithProject();
    // A fatal assertion in a helper returns from that helper only, so the caller has to ask before
    // it goes on to use `app`.
    if (HasFatalFailure()) return;
    addProject("q", "Двери", {"двери"});
    // With no waiting time, an operation that meets a reservation is refused at once. The tests
    // often hold that reservation on the same thread, so waiting could not help.
    app->admissionForTesting().setMarkWaitForTesting(std::chrono::milliseconds(0));
    auto f = app->createFolder("", "F");
    ASSERT_TRUE(f.has_value()) << f.error().text();
    folder = f->id;
    ASSERT_TRUE(app->moveProjectToFolder("p", folder).has_value());
    // The finished run is written straight to the database, which gives the tests a known id
    // without running a check.
    exec("INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES "
         "('old', 'p', 'completed', '2026-03-01T10:00:00+03:00', '2026-03-01T10:05:00+03:00')");
  }

  // Opens the same tree with a fake sync folder. With `failing` set, publishing a project fails,
  // while the local change can still be made.
  void openSynced(bool failing) {
    sync = std::make_shared<testing::FakeSync>();
    sync->failProjects = failing;
    // The configuration must be in place before openTree opens the App, so that the App finds the
    // sync path and device id there.
    ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                                R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                    .has_value());
    openTree();
    if (HasFatalFailure()) return;
    app->startup();
    // Entries logged during setup and startup are dropped, so the tests compare only what their
    // own operations publish. The log is shared with the App, hence the lock.
    std::lock_guard lock(sync->mu);
    sync->log.clear();
  }

  // The tree and the trash, to show that a refused change wrote nothing.
  std::string snapshot() {
    // Joins the rows into one text for comparison. The prefixes keep the three archive tables
    // apart: project p in the trash adds the row "a|p", while an archived run "old" adds "c|old".
    // Sorting the united rows keeps the text independent of the order in which they were written.
    return scalar("SELECT group_concat(r, ';') FROM (SELECT id || '|' || parent_id || '|' || "
                  "sort_order || '|' || name || '|' || path AS r FROM tree_nodes UNION ALL "
                  "SELECT 'a|' || project_id FROM archive_projects UNION ALL SELECT 'c|' || "
                  "check_id FROM archive_checks UNION ALL SELECT 'f|' || node_id FROM "
                  "archive_folders ORDER BY 1)");
  }

  // Another operation's reservation of `key`, held until the ticket ends.
  Admission::Ticket hold(const std::string& key) {
    // Keys come in two forms: a bare project id such as "p", or "folder:" followed by a folder id.
    // The root has an empty id, so its key is just "folder:".
    Admission::Entry entry;
    entry.mark = ProjectMark::edit;
    auto ticket = app->admissionForTesting().enter(key, errors(), std::move(entry));
    EXPECT_TRUE(ticket.has_value()) << key << ": " << ticket.error().text();
    return std::move(*ticket);
  }

  // Whether nobody holds `key` now; the probe itself takes no mark.
  bool isFree(const std::string& key) {
    // The ticket is a temporary that ends with this statement, so the probe does not keep the key.
    // The answer describes this moment only; another thread may reserve the key right after.
    return app->admissionForTesting().enter(key, errors()).has_value();
  }

  static const AdmissionTexts& errors() {
    // Static, so the returned reference stays valid after the call.
    static const AdmissionTexts texts{.closing = "closing", .trashChange = "held", .edit = "held"};
    return texts;
  }

  // Starts a check of `project` that hangs until cancelled.
  model::JobInfo startHangingCheck(const std::string& project) {
    // The hanging response is set before the start; otherwise the check could finish before the
    // test tries its changes.
    river.setDefault("yandex", testing::hang());
    auto job = app->startCheck(project, searchOptions());
    EXPECT_TRUE(job.has_value()) << job.error().text();
    return job.value_or(model::JobInfo{});
  }

  // Cancelling only asks the job to stop. Waiting for its done event makes sure it has ended
  // before the test looks at the data again or finishes.
  void stopCheck(const model::JobInfo& job) {
    ASSERT_TRUE(app->cancelCheck(job.id).has_value());
    ASSERT_TRUE(events.waitDone(job.id));
  }

  std::vector<Json> syncEvents() {
    std::vector<Json> out;
    for (const auto& e : events.all()) {
      if (e.name == "sync:event") out.push_back(e.payload);
    }
    return out;
  }

  // The id of folder F, which is generated on creation; empty until openTree has run.
  std::string folder;
};

TEST_F(FolderAppTest, TheTenOperationsOverTheDispatch) {
  openTree();
  auto call = [&](const char* name, Json args) { return invoke(*app, "", name, args); };
  auto created = call("CreateFolder", Json::array({"", "Клиенты"}));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = (*created)["id"];
  EXPECT_EQ((*created)["path"], "Клиенты");
  // The steps build on each other: q is moved into the renamed folder, and each archive is undone
  // by the restore after it, so the folder holds q again when it is archived below. These
  // operations return nothing, which the dispatch gives as null.
  for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
           {"RenameFolder", Json::array({id, "Магазины"})},
           {"MoveProjectToFolder", Json::array({"q", id})},
           {"ArchiveCheck", Json::array({"p", "old"})},
           {"RestoreCheck", Json::array({"p", "old"})},
           {"ArchiveProject", Json::array({"q"})},
           {"RestoreProject", Json::array({"q"})},
       }) {
    auto r = call(name, args);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().text();
    EXPECT_TRUE(r->is_null()) << name;
  }
  // Paths follow the rename and the move: the folder's new name "Магазины", a slash, and the
  // project's name "Двери".
  EXPECT_EQ(scalar("SELECT path FROM tree_nodes WHERE project_id = 'q'"), "Магазины/Двери");

  auto batch = call("ArchiveFolder", Json::array({id}));
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  EXPECT_EQ((*batch)["nodeId"], id);
  EXPECT_EQ((*batch)["projectCount"], 1);
  auto trash = call("GetTrash", Json::array());
  ASSERT_TRUE(trash.has_value());
  EXPECT_EQ((*trash)["scope"], "device");
  ASSERT_EQ((*trash)["folders"].size(), 1u);
  EXPECT_EQ((*trash)["folders"][0]["batchId"], (*batch)["batchId"]);
  // A project that went to the trash with its folder is listed under that folder's batch, not a
  // second time among the projects.
  EXPECT_EQ((*trash)["projects"], Json::array());
  // A folder is restored by the id of its batch, not by its node id.
  auto restored = call("RestoreFolder", Json::array({(*batch)["batchId"]}));
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_TRUE(restored->is_null());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archive_projects"), "0");
}

// The refusals of the guards, each leaving the data as it was and no reservation behind.
TEST_F(FolderAppTest, GuardRefusalsWriteNothingAndReleaseEverything) {
  openTree();
  // One refusal: the keys held by another operation, the call to make, and the exact text
  // expected. The operation gets the folder id as a parameter, because "F" in the table is only a
  // placeholder.
  struct Case {
    std::string name;
    std::vector<std::string> held;  // reservations of another operation meanwhile
    std::function<Status(App&, const std::string& folder)> op;
    std::string error;
  };
  // Builds a create operation for the table, dropping the created folder and keeping only success
  // or error. `parent` is captured by value, since the returned lambda outlives this call.
  auto create = [](const std::string& parent) {
    return [parent](App& a, const std::string& f) -> Status {
      auto made = a.createFolder(parent == "F" ? f : parent, "Новая");
      if (!made) return fail(made.error());
      return ok();
    };
  };
  auto archiveFolder = [](App& a, const std::string& f) -> Status {
    auto made = a.archiveFolder(f);
    if (!made) return fail(made.error());
    return ok();
  };
  // The same reservation gives different texts depending on the role of the project. With p held,
  // moving p names the project itself, while moving q into F names the projects of the folder,
  // because p lies in F. Ids made only of spaces are treated as missing.
  const std::vector<Case> cases = {
      {"create at the root while the root is changed",
       {"folder:"},
       create(""),
       "изменение этой папки уже выполняется"},
      {"move to the root while the root is changed",
       {"folder:"},
       [](App& a, const std::string&) { return a.moveProjectToFolder("p", ""); },
       "изменение этой папки уже выполняется"},
      {"create in a folder whose project is changed",
       {"p"},
       create("F"),
       "дождитесь завершения изменения проектов в папке"},
      {"create under a missing parent",
       {},
       create("nope"),
       "папка не найдена: sql: no rows in result set"},
      {"rename without id",
       {},
       [](App& a, const std::string&) { return a.renameFolder(" ", "X"); },
       "укажите папку"},
      {"rename while its project is changed",
       {"p"},
       [](App& a, const std::string& f) { return a.renameFolder(f, "X"); },
       "дождитесь завершения изменения проектов в папке"},
      {"move without project",
       {},
       [](App& a, const std::string& f) { return a.moveProjectToFolder(" ", f); },
       "укажите проект"},
      {"move a project being changed",
       {"p"},
       [](App& a, const std::string&) { return a.moveProjectToFolder("p", ""); },
       "дождитесь завершения изменения проекта"},
      {"move into a folder whose project is changed",
       {"p"},
       [](App& a, const std::string& f) { return a.moveProjectToFolder("q", f); },
       "дождитесь завершения изменения проектов в папке"},
      {"move an unknown project",
       {},
       [](App& a, const std::string&) { return a.moveProjectToFolder("nope", ""); },
       "проект не найден"},
      {"archive a project being changed",
       {"p"},
       [](App& a, const std::string&) { return a.archiveProject("p"); },
       "изменение корзины этого проекта уже выполняется"},
      {"archive a run without ids",
       {},
       [](App& a, const std::string&) { return a.archiveCheck(" ", ""); },
       "укажите съём"},
      {"restore a run without project",
       {},
       [](App& a, const std::string&) { return a.restoreCheck("", "old"); },
       "укажите проект"},
      {"archive a run of a project being changed",
       {"p"},
       [](App& a, const std::string&) { return a.archiveCheck("p", "old"); },
       "изменение корзины этого проекта уже выполняется"},
      {"restore a folder without id",
       {},
       [](App& a, const std::string&) { return a.restoreFolder("  "); },
       "укажите папку"},
      {"archive a folder being changed",
       {"folder:F"},
       archiveFolder,
       "изменение корзины этой папки уже выполняется"},
      {"archive a folder whose project is changed",
       {"p"},
       archiveFolder,
       "изменение корзины проекта в папке уже выполняется"},
      {"restore an unknown batch",
       {},
       [](App& a, const std::string&) { return a.restoreFolder("nope"); },
       "папка в корзине не найдена: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    {
      // The tickets live in this inner block, so they are gone before the keys are probed below. A
      // key that is still taken then was left behind by the refused operation.
      std::vector<Admission::Ticket> held;
      for (const std::string& key : c.held)
        held.push_back(hold(key == "folder:F" ? "folder:" + folder : key));
      auto st = c.op(*app, folder);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(snapshot(), before);
    // The keys cover the root, the folder, both projects and even the missing parent "nope", whose
    // key may have been reserved before the lookup failed.
    for (const std::string& key : {std::string("folder:"), "folder:" + folder, std::string("p"),
                                   std::string("q"), std::string("folder:nope")}) {
      EXPECT_TRUE(isFree(key)) << key;
    }
  }
}

TEST_F(FolderAppTest, StoreRefusalsAndSuccessesReleaseTheReservations) {
  openTree();
  // Nothing is held, so the guards let this through and the refusal comes from the name: "f"
  // clashes with "F", as case is ignored.
  auto taken = app->createFolder("", "f");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "в этой папке уже есть узел с таким названием");
  auto moved = app->moveProjectToFolder("q", folder);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  // Both outcomes, the refused creation and the completed move, must have given back what they
  // reserved.
  for (const std::string& key :
       {std::string("folder:"), "folder:" + folder, std::string("p"), std::string("q")}) {
    EXPECT_TRUE(isFree(key)) << key;
  }
}

TEST_F(FolderAppTest, RunningChecksKeepTheirProjectsAndBranchesUnchanged) {
  openTree();
  const std::string before = snapshot();
  auto job = startHangingCheck("p");
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string error;
  };
  // Only p is being checked, yet its folder is blocked as well: renaming it, archiving it, or
  // moving the idle project q into it would change the branch that p belongs to.
  const std::vector<Case> cases = {
      {"rename the folder", [&] { return app->renameFolder(folder, "X"); },
       "дождитесь завершения проверок проектов в папке"},
      {"move the checked project", [&] { return app->moveProjectToFolder("p", ""); },
       "дождитесь завершения проверки проекта"},
      {"move another project into its folder",
       [&] { return app->moveProjectToFolder("q", folder); },
       "дождитесь завершения проверок проектов в папке"},
      {"archive the project", [&] { return app->archiveProject("p"); },
       "дождитесь завершения проверки проекта перед изменением корзины"},
      {"archive the running run", [&] { return app->archiveCheck("p", job.checkId); },
       "дождитесь завершения выбранной проверки перед изменением корзины"},
      {"archive its folder",
       [&]() -> Status {
         auto r = app->archiveFolder(folder);
         if (!r) return fail(r.error());
         return ok();
       },
       "дождитесь завершения проверок проектов в папке"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // A finished run of the same project may go, while another of its runs is checked.
  ASSERT_TRUE(app->archiveCheck("p", "old").has_value());
  ASSERT_TRUE(app->restoreCheck("p", "old").has_value());
  stopCheck(job);
  // The run "old" was archived and restored, so its trash row is gone again. The cancelled check
  // adds nothing here, because the snapshot does not read the table of checks.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FolderAppTest, ARunCannotBeTrashedWhileAJobOfItsProjectHasNotChosenItsRun) {
  openTree();
  // `exchange` returns the previous value, so only the first admission of p makes the attempt. The
  // flag is set before archiveCheck starts, so a further call of the hook for p during it would do
  // nothing.
  std::atomic<bool> once{false};
  std::optional<Status> during;
  // The hook runs inside startCheck, which is how the test reaches the short moment between the
  // job's admission and its choice of a run.
  app->admissionForTesting().setAdmittedHookForTesting([&](const std::string& project) {
    // The job is registered but has no run yet.
    if (project == "p" && !once.exchange(true)) during = app->archiveCheck("p", "old");
  });
  auto job = startHangingCheck("p");
  // The hook refers to locals of this test, so it is removed as soon as the start is over.
  app->admissionForTesting().setAdmittedHookForTesting({});
  // An empty value would mean that the hook did not run for p and nothing was tested.
  ASSERT_TRUE(during.has_value());
  // Even the finished run "old" is refused: while the job has no run, it cannot be ruled out that
  // "old" is the one it will use.
  ASSERT_FALSE(during->has_value());
  EXPECT_EQ(during->error().text(),
            "дождитесь завершения выбранной проверки перед изменением корзины");
  stopCheck(job);
}

TEST_F(FolderAppTest, WhileAnImportRunsChangesAreRefusedAndTheListingAnswers) {
  openTree();
  // Only the flag is set and no import runs, so the state lasts until the test clears it.
  app->admissionForTesting().setImportRunningForTesting(true);
  const std::string folders = "дождитесь завершения импорта перед изменением папок";
  const std::string trash = "дождитесь завершения импорта перед изменением корзины";
  auto created = app->createFolder("", "X");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), folders);
  EXPECT_EQ(errorOf(app->renameFolder(folder, "X")), folders);
  EXPECT_EQ(errorOf(app->moveProjectToFolder("q", folder)), folders);
  EXPECT_EQ(errorOf(app->archiveProject("q")), trash);
  // "old" is not in the trash, and no batch "b" exists below. The import text still comes back, so
  // this refusal precedes the lookup of the item.
  EXPECT_EQ(errorOf(app->restoreCheck("p", "old")), trash);
  EXPECT_EQ(errorOf(app->archiveFolder(folder)), trash);
  EXPECT_EQ(errorOf(app->restoreFolder("b")), trash);
  EXPECT_TRUE(app->getTrash().has_value());
  app->admissionForTesting().setImportRunningForTesting(false);
}

TEST_F(FolderAppTest, AfterCloseEveryOperationIsRefusedOnceItsIdsPass) {
  openTree();
  ASSERT_TRUE(app->close().has_value());
  const std::string closing = "программа закрывается";
  // Missing ids are reported before the closing state, so these two texts stay the same after
  // close. The calls below pass that check and meet the closing refusal.
  EXPECT_EQ(errorOf(app->renameFolder("", "X")), "укажите папку");
  EXPECT_EQ(errorOf(app->archiveCheck("p", "")), "укажите съём");
  EXPECT_EQ(errorOf(app->createFolder("", "X")), closing);
  EXPECT_EQ(errorOf(app->renameFolder(folder, "X")), closing);
  EXPECT_EQ(errorOf(app->moveProjectToFolder("q", folder)), closing);
  EXPECT_EQ(errorOf(app->archiveProject("q")), closing);
  EXPECT_EQ(errorOf(app->restoreProject("q")), closing);
  EXPECT_EQ(errorOf(app->archiveCheck("p", "old")), closing);
  EXPECT_EQ(errorOf(app->restoreCheck("p", "old")), closing);
  EXPECT_EQ(errorOf(app->archiveFolder(folder)), closing);
  EXPECT_EQ(errorOf(app->restoreFolder("b")), closing);
  // Reading the trash is refused as well, unlike during an import, when the listing still answers.
  EXPECT_EQ(errorOf(app->getTrash()), closing);
}

// Holds the store's trash lock until the test lets go, so an operation stops right before its
// store work with every reservation made.
class HeldTrashLock {
public:
  explicit HeldTrashLock(store::Store& store)
      : hold_(store::lockTrashState(store, Context::background(), true)) {
    // A non-fatal check, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(hold_.has_value());
  }
  // Lets the waiting operation go on to its store work; does nothing if the lock was not obtained.
  void release() {
    if (hold_) hold_->release();
  }

private:
  Result<store::TrashHold> hold_;
};

TEST_F(FolderAppTest, CloseWaitsForAChangeInFlight) {
  openTree();
  // The lock must be taken before the change starts, or the change could finish before close is
  // called.
  HeldTrashLock lock(app->store());
  auto change = std::async(std::launch::async, [&] { return app->archiveFolder(folder); });
  // The member is reserved once the change waits for the store.
  for (auto until = std::chrono::steady_clock::now() + kWatchdog;
       isFree("p") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(isFree("p"));
  auto closed = std::async(std::launch::async, [&] { return app->close(); });
  // Close must still be waiting after 200 ms, since the change it waits for cannot finish while
  // the test holds the lock.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  lock.release();
  ASSERT_EQ(change.wait_for(kWatchdog), std::future_status::ready);
  auto batch = change.get();
  // The change was admitted before close began, so it must complete normally and not be refused as
  // closing.
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  ASSERT_EQ(closed.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(closed.get().has_value());
}

TEST_F(FolderAppTest, AProjectAddedBetweenPlanAndActStopsTheArchive) {
  openTree();
  const std::string before = snapshot();
  HeldTrashLock lock(app->store());
  auto change = std::async(std::launch::async, [&] { return app->archiveFolder(folder); });
  // Once p is reserved, the archive has settled on its members, and p is the only one. The tree is
  // altered only after that.
  for (auto until = std::chrono::steady_clock::now() + kWatchdog;
       isFree("p") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(isFree("p"));
  // An incoming package puts q into the folder meanwhile (writers of packages hold the lock in
  // the program; the test writes around it).
  exec("UPDATE tree_nodes SET parent_id = '" + folder + "' WHERE project_id = 'q'");
  // Taken after the outside change, as this is the state the refused archive must leave: q in the
  // folder and nothing in the trash.
  const std::string moved = snapshot();
  lock.release();
  ASSERT_EQ(change.wait_for(kWatchdog), std::future_status::ready);
  auto batch = change.get();
  // The archive planned for p alone but now finds q in the folder too. Going on would trash a
  // project that it had not reserved.
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().text(), "состав папки изменился; повторите действие");
  EXPECT_EQ(snapshot(), moved);
  // Shows that the outside change really altered the tree; otherwise the test would not have
  // exercised the refusal.
  EXPECT_NE(moved, before);
}

TEST_F(FolderAppTest, RenameAndMovePublishTheBranchAndCreateDoesNot) {
  openSynced(false);
  // The new folder has no projects in it, so there is nothing to publish for it.
  ASSERT_TRUE(app->createFolder(folder, "Вложенная").has_value());
  ASSERT_TRUE(app->moveProjectToFolder("q", folder).has_value());
  ASSERT_TRUE(app->renameFolder(folder, "Клиенты").has_value());
  ASSERT_TRUE(app->archiveProject("q").has_value());
  ASSERT_TRUE(app->renameFolder(folder, "Заказчики").has_value());
  {
    std::lock_guard lock(sync->mu);
    // In order: the move publishes q, the first rename publishes p and q, and the second rename
    // publishes only p, because q is in the trash by then. Creating the folder and archiving q add
    // no entry.
    EXPECT_EQ(sync->log,
              (std::vector<std::string>{"project:q", "project:p", "project:q", "project:p"}));
    ASSERT_FALSE(sync->projects.empty());
    // The last publication is p after the second rename. Its chain of nodes starts at the folder,
    // which must already carry the new name.
    const auto& chain = sync->projects.back().treeNodes;
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front().path, "Заказчики");
  }
  // Successful publications are silent; events are expected only for failures.
  EXPECT_TRUE(syncEvents().empty());
}

TEST_F(FolderAppTest, AFailedPublicationIsOneEventAndTheChangeStays) {
  openSynced(true);
  ASSERT_TRUE(app->moveProjectToFolder("q", folder).has_value());
  ASSERT_TRUE(app->renameFolder(folder, "Клиенты").has_value());
  // The rename is already saved when publication fails, and it is not rolled back.
  EXPECT_EQ(scalar("SELECT name FROM tree_nodes WHERE id = '" + folder + "'"), "Клиенты");
  {
    std::lock_guard lock(sync->mu);
    // Publication stops at its first failure: p of the folder's two projects.
    EXPECT_EQ(sync->log, (std::vector<std::string>{"project:q", "project:p"}));
  }
  auto sent = syncEvents();
  // One event for the move and one for the rename: an event is sent per failed operation, not per
  // project in the folder.
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& e : sent) {
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["lastError"],
              "Изменения папки сохранены, но не синхронизированы: папка недоступна");
    EXPECT_EQ(e["path"], "/sync");
  }
}

TEST_F(FolderAppTest, WithoutASyncFolderNoEventIsSent) {
  openTree();
  // The same two changes as in the failing case, but with no sync path configured there is nothing
  // to report as unsynchronized.
  ASSERT_TRUE(app->moveProjectToFolder("q", folder).has_value());
  ASSERT_TRUE(app->renameFolder(folder, "Клиенты").has_value());
  EXPECT_TRUE(syncEvents().empty());
}

}  // namespace
}  // namespace talvex::app
