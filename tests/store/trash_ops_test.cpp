// Trash changes of projects and runs and the trash listing, over a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/json.h"
#include "model/json.h"
#include "project_records.h"
#include "store/projects.h"
#include "store/trash.h"
#include "store/trash_ops.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using namespace std::chrono_literals;
using testkit::runSql;

// Projects p (two active keywords, one inactive) and q, each with a node at the root; p has the
// finished runs c1 and c2, q the finished run q1.
class TrashOpsTest : public testkit::StoreTest {
protected:
  // The base class opens the store; the records then go in through upsertImportedProject, while
  // runs are written as plain SQL rows. Tests use the ids p, q, c1, c2 and q1 literally, so a
  // change of data here changes the expected listings below.
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // code below would go on with a fixture that was not set up.
    if (HasFatalFailure()) return;
    auto p = testkit::ownProject("p", "Окна", {"окна", "двери"});
    // The inactive keyword separates a count of active keywords from a count of all: the listing
    // test expects keywordCount 2 for p, not 3.
    p.keywords.push_back({"рамы", false, ""});
    for (const auto& record : {p, testkit::ownProject("q", "Двери")}) {
      auto st = upsertImportedProject(store(), Context::background(), record);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    exec(runSql("c1", "p", "completed", "2026-03-01T10:00:00+03:00"));
    exec(runSql("c2", "p", "completed", "2026-03-02T10:00:00+03:00"));
    exec(runSql("q1", "q", "completed", "2026-03-02T10:00:00+03:00"));
  }

  // Every trash row, to show that a refused change wrote nothing.
  std::vector<std::string> trashRows() {
    // The prefixes tell a project row from a run row, and the time is part of the text, so a row
    // whose archived_at was rewritten shows up as well as one added or removed. Sorting makes two
    // snapshots comparable as vectors. Folder batches are not part of it.
    auto rows =
        column("SELECT 'p:' || project_id || '@' || archived_at FROM archive_projects "
               "UNION ALL SELECT 'c:' || check_id || '@' || archived_at FROM archive_checks "
               "ORDER BY 1");
    return rows;
  }

  // Puts project p into a trashed folder batch as a member.
  void trashFolderOfP() {
    exec("INSERT INTO tree_nodes VALUES ('f', '', 5, 'F', 'F', '')");
    // The move comes before the archive_folder_nodes insert, which finds members by parent_id;
    // done later, the batch would hold only the folder's own node.
    exec("UPDATE tree_nodes SET parent_id = 'f' WHERE project_id = 'p'");
    exec("INSERT INTO archive_folders VALUES ('b1', 'f', 'F', 'F', '2026-03-05T00:00:00Z')");
    exec("INSERT INTO archive_folder_nodes SELECT id, 'b1' FROM tree_nodes "
         "WHERE id = 'f' OR parent_id = 'f'");
    exec("INSERT INTO archive_projects VALUES ('p', '2026-03-05T00:00:00Z')");
    // This row is what ties p's trash entry to batch b1. A project that went into the trash on its
    // own before its folder has an archive_projects row but none here.
    exec("INSERT INTO archive_folder_projects VALUES ('p', 'b1')");
  }

  // Serialises the whole listing, so callers check field names, field order and list order in one
  // comparison. If the listing fails, the failure is recorded and an empty string returned, which
  // no expected JSON equals.
  std::string trashJson() {
    auto trash = getTrash(store(), Context::background());
    EXPECT_TRUE(trash.has_value()) << trash.error().text();
    return trash ? model::toJson(*trash).dump() : std::string();
  }
};

// Where several refusals could apply, the expected text shows which check comes first. The first
// case passes an empty project id together with a run id of " \t": the answer is about the run, so
// the run id is tested first and whitespace counts as empty.
TEST_F(TrashOpsTest, RefusalsInTheirOrderWriteNothing) {
  using Op = std::function<Status(Store&, const Context&)>;
  // One refusal: `setup` brings the shared rows into the state that `op` must reject, and `error`
  // is the complete message, including the "sql: no rows in result set" tail where a lookup found
  // nothing.
  struct Case {
    const char* name;
    const char* setup;  // SQL, may be empty
    Op op;
    const char* error;
  };
  const Op archiveP = [](Store& s, const Context& c) { return archiveProject(s, c, "p"); };
  const std::vector<Case> cases = {
      {"run ops: empty run id before an empty project id", "",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "", " \t"); }, "укажите съём"},
      {"restore run: empty run id", "",
       [](Store& s, const Context& c) { return restoreCheck(s, c, "p", ""); }, "укажите съём"},
      {"project id blank", "",
       [](Store& s, const Context& c) { return restoreProject(s, c, "  "); }, "укажите проект"},
      {"unknown project", "",
       [](Store& s, const Context& c) { return archiveProject(s, c, "nope"); },
       "проект не найден: sql: no rows in result set"},
      {"unknown project for a run", "",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "nope", "c1"); },
       "проект не найден: sql: no rows in result set"},
      {"project running",
       "UPDATE checks SET status = 'running', completed_at = NULL WHERE id = 'c2'", archiveP,
       "дождитесь завершения проверки проекта перед изменением корзины"},
      {"run of another project", "",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "p", "q1"); },
       "съём не найден в выбранном проекте: sql: no rows in result set"},
      {"run running", "UPDATE checks SET status = 'running', completed_at = NULL WHERE id = 'c2'",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "p", "c2"); },
       "дождитесь завершения выбранной проверки перед изменением корзины"},
      {"failed run without completion",
       "UPDATE checks SET status = 'failed', completed_at = NULL "
       "WHERE id = 'c2'",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "p", "c2"); },
       "в корзину можно переместить только законченный съём"},
      {"cancelled run without completion, restored",
       "UPDATE checks SET status = 'cancelled', completed_at = NULL WHERE id = 'c2'; "
       "INSERT INTO archive_checks VALUES ('c2', '2026-03-03T00:00:00Z')",
       [](Store& s, const Context& c) { return restoreCheck(s, c, "p", "c2"); },
       "в корзину можно переместить только законченный съём"},
      {"pending run", "UPDATE checks SET status = 'pending', completed_at = NULL WHERE id = 'c2'",
       [](Store& s, const Context& c) { return archiveCheck(s, c, "p", "c2"); },
       "в корзину можно переместить только законченный съём"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so the previous case's setup is undone first. One of them leaves
    // a trash row for c2, others leave c2 running, failed or pending without a completion time. A
    // case that changes other tables needs its own reset here.
    exec("DELETE FROM archive_checks");
    exec("UPDATE checks SET status = 'completed', completed_at = started_at");
    if (*c.setup != '\0') exec(c.setup);
    // Taken after the setup, because a setup may itself add a trash row. In the restore case that
    // row for c2 has to survive the refusal.
    const auto before = trashRows();
    auto st = c.op(store(), Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(trashRows(), before);
  }
}

TEST_F(TrashOpsTest, AllFourAreRefusedForAMemberOfATrashedFolder) {
  trashFolderOfP();
  // Gives restoreCheck a real row to remove, so its refusal is distinct from the harmless restore
  // of a run that is not in the trash.
  exec("INSERT INTO archive_checks VALUES ('c1', '2026-03-04T00:00:00Z')");
  const auto before = trashRows();
  const std::vector<std::function<Status()>> ops = {
      [&] { return archiveProject(store(), Context::background(), "p"); },
      [&] { return restoreProject(store(), Context::background(), "p"); },
      [&] { return archiveCheck(store(), Context::background(), "p", "c2"); },
      [&] { return restoreCheck(store(), Context::background(), "p", "c1"); },
  };
  // The operations have no names, so the index identifies the failing one: 0 and 1 are the
  // project's archive and restore, 2 and 3 the run's.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    auto st = ops[i]();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "восстановите папку целиком в разделе корзины");
  }
  EXPECT_EQ(trashRows(), before);
}

// Here p has its own trash row, older than the folder's batch, and no archive_folder_projects row.
// The listing therefore shows p as a separate project, yet restoring it is refused, since its node
// still lies inside the trashed folder.
TEST_F(TrashOpsTest, ProjectTrashedBeforeItsFolderCannotComeBackAlone) {
  exec("INSERT INTO archive_projects VALUES ('p', '2026-03-01T00:00:00Z')");
  exec("INSERT INTO tree_nodes VALUES ('f', '', 5, 'F', 'F', '')");
  exec("UPDATE tree_nodes SET parent_id = 'f' WHERE project_id = 'p'");
  exec("INSERT INTO archive_folders VALUES ('b1', 'f', 'F', 'F', '2026-03-05T00:00:00Z')");
  exec("INSERT INTO archive_folder_nodes SELECT id, 'b1' FROM tree_nodes "
       "WHERE id = 'f' OR parent_id = 'f'");
  auto trash = getTrash(store(), Context::background());
  ASSERT_TRUE(trash.has_value());
  ASSERT_EQ(trash->projects.size(), 1u);
  EXPECT_EQ(trash->projects[0].projectId, "p");
  auto st = restoreProject(store(), Context::background(), "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "восстановите папку целиком в разделе корзины");
}

TEST_F(TrashOpsTest, TheLockNotObtainedGivesTheContextsErrorAndWritesNothing) {
  // The exclusive hold lives until the end of the test, so archiveProject can only wait until its
  // 50 ms deadline passes. The error must be the context's own text with nothing put in front. The
  // final row check reads the database directly, without needing the lock.
  auto held = lockTrashState(store(), Context::background(), true);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto st = archiveProject(store(), ctx, "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_TRUE(trashRows().empty());
}

TEST_F(TrashOpsTest, ArchiveKeepsTheFirstTimeAndRestoreOfAnAbsentRowSucceeds) {
  exec("INSERT INTO archive_projects VALUES ('p', '2026-01-01T00:00:00.5Z')");
  // The padded id " p " must find project p, and the insert must leave the existing row alone: the
  // time stays at January 1 instead of moving to now.
  ASSERT_TRUE(archiveProject(store(), Context::background(), " p ").has_value());
  EXPECT_EQ(trashRows(), (std::vector<std::string>{"p:p@2026-01-01T00:00:00.5Z"}));
  // Neither q nor q1 is in the trash. Restoring them reports success and changes nothing, so a
  // repeated restore is not an error.
  ASSERT_TRUE(restoreProject(store(), Context::background(), "q").has_value());
  ASSERT_TRUE(restoreCheck(store(), Context::background(), "q", "q1").has_value());
  EXPECT_EQ(trashRows(), (std::vector<std::string>{"p:p@2026-01-01T00:00:00.5Z"}));
  // Restoring the project leaves its trashed runs where they are.
  ASSERT_TRUE(archiveCheck(store(), Context::background(), "p", "c1").has_value());
  // The run c1 was trashed while p itself was in the trash: unlike membership of a trashed folder,
  // a project's own trash row does not block changes to its runs.
  ASSERT_TRUE(restoreProject(store(), Context::background(), "p").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_checks WHERE check_id = 'c1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_projects"), 0);
}

TEST_F(TrashOpsTest, ArchiveTimeIsUtcWithNanosecondsAndNoTrailingZeros) {
  ASSERT_TRUE(archiveProject(store(), Context::background(), "p").has_value());
  const std::string at = scalar("SELECT archived_at FROM archive_projects");
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back(), 'Z');
  // A whole second has no fraction at all, so the digit check applies only when there is a point.
  // The last character is 'Z', which puts the final digit at size - 2: for "10:00:00.25Z" that is
  // '5', while "10:00:00.250Z" would fail.
  if (at.find('.') != std::string::npos) {
    EXPECT_NE(at[at.size() - 2], '0') << at;
  }
  // The stored text must also be readable by the SQL time function, which has to return a nonzero
  // moment for it.
  EXPECT_NE(count("SELECT talvex_time_ns('" + at + "')"), 0);
}

// A running check blocks the project as a whole but not its finished runs: c3 runs while c1 goes
// into the trash and back, and only archiveProject is refused.
TEST_F(TrashOpsTest, ARunIsTrashedWhileAnotherRunOfItsProjectRuns) {
  exec(runSql("c3", "p", "running", "2026-03-03T10:00:00+03:00"));
  ASSERT_TRUE(archiveCheck(store(), Context::background(), "p", "c1").has_value());
  ASSERT_TRUE(restoreCheck(store(), Context::background(), "p", "c1").has_value());
  auto st = archiveProject(store(), Context::background(), "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "дождитесь завершения проверки проекта перед изменением корзины");
}

// Empty lists must appear as [] and not be left out or become null.
TEST_F(TrashOpsTest, EmptyTrashListsEmptyLists) {
  EXPECT_EQ(trashJson(), R"({"folders":[],"scope":"device","projects":[],"checks":[]})");
}

TEST_F(TrashOpsTest, ListingCarriesTheRecordsFields) {
  exec("INSERT INTO check_annotations(check_id, project_id, label, note, revision_ns, event_id) "
       "VALUES ('c1', 'p', 'до правок', 'заметка', 1, 'e1')");
  ASSERT_TRUE(archiveProject(store(), Context::background(), "p").has_value());
  // The operations stamp the current time, so fixed times are written over it to make the JSON
  // predictable. They also settle the order of the runs: c1, on March 2, comes before q1, on March
  // 1.
  exec("UPDATE archive_projects SET archived_at = '2026-03-01T00:00:00Z'");
  ASSERT_TRUE(archiveCheck(store(), Context::background(), "p", "c1").has_value());
  ASSERT_TRUE(archiveCheck(store(), Context::background(), "q", "q1").has_value());
  exec("UPDATE archive_checks SET archived_at = '2026-03-02T00:00:00Z' WHERE check_id = 'c1'");
  exec("UPDATE archive_checks SET archived_at = '2026-03-01T00:00:00Z' WHERE check_id = 'q1'");
  exec("UPDATE checks SET total_items = 4, completed_items = 3 WHERE id = 'c1'");
  // In p's entry checkCount is 2 although c1 is in the trash, so trashed runs are counted too. q1
  // has no annotation and gets an empty label and note. projectArchived differs because only p was
  // trashed, and startedAt keeps its +03:00 offset as stored.
  EXPECT_EQ(trashJson(),
            R"({"folders":[],"scope":"device","projects":[{"projectId":"p","name":"Окна",)"
            R"("domain":"example.ru","archivedAt":"2026-03-01T00:00:00Z","keywordCount":2,)"
            R"("checkCount":2}],"checks":[{"projectId":"p","checkId":"c1","projectName":"Окна",)"
            R"("domain":"example.ru","label":"до правок","note":"заметка",)"
            R"("startedAt":"2026-03-01T10:00:00+03:00","archivedAt":"2026-03-02T00:00:00Z",)"
            R"("status":"completed","total":4,"completed":3,"projectArchived":true},)"
            R"({"projectId":"q","checkId":"q1","projectName":"Двери","domain":"example.ru",)"
            R"("label":"","note":"","startedAt":"2026-03-02T10:00:00+03:00",)"
            R"("archivedAt":"2026-03-01T00:00:00Z","status":"completed","total":0,)"
            R"("completed":0,"projectArchived":false}]})");
}

// The project disappears from the separate list and is counted in the folder's projectCount
// instead. Its run c1, trashed on its own, keeps its entry, marked as belonging to a trashed
// project.
TEST_F(TrashOpsTest, AMemberOfAFolderBatchIsListedOnlyThroughItsFolder) {
  exec("INSERT INTO archive_checks VALUES ('c1', '2026-03-04T00:00:00Z')");
  trashFolderOfP();
  auto trash = getTrash(store(), Context::background());
  ASSERT_TRUE(trash.has_value());
  EXPECT_TRUE(trash->projects.empty());
  ASSERT_EQ(trash->folders.size(), 1u);
  EXPECT_EQ(trash->folders[0].batchId, "b1");
  EXPECT_EQ(trash->folders[0].projectCount, 1);
  ASSERT_EQ(trash->checks.size(), 1u);
  EXPECT_TRUE(trash->checks[0].projectArchived);
}

TEST_F(TrashOpsTest, ListsAreNewestFirstByTheMomentThenById) {
  // Within one second: ".55" is later than ".5", although it sorts before it as text.
  exec("INSERT INTO archive_projects VALUES ('p', '2026-03-01T10:00:00.5Z'), "
       "('q', '2026-03-01T10:00:00.55Z')");
  // c1 and q1 share a moment, so their order rests on the id; c2 is 50 ms later and comes first.
  exec("INSERT INTO archive_checks VALUES ('c1', '2026-03-01T10:00:00.5Z'), "
       "('c2', '2026-03-01T10:00:00.55Z'), ('q1', '2026-03-01T10:00:00.5Z')");
  exec(
      "INSERT INTO tree_nodes VALUES ('f1', '', 7, 'F1', 'F1', ''), ('f2', '', 8, 'F2', 'F2', ''), "
      "('f3', '', 9, 'F3', 'F3', '')");
  // Batches b2 and b1 share a moment and are inserted in reverse, so insertion order cannot give
  // the expected b3, b1, b2. The ids compared are those of the batches, not of the folder nodes f1
  // to f3.
  exec("INSERT INTO archive_folders VALUES ('b2', 'f1', 'F1', 'F1', '2026-03-01T10:00:00.9Z'), "
       "('b1', 'f2', 'F2', 'F2', '2026-03-01T10:00:00.9Z'), "
       "('b3', 'f3', 'F3', 'F3', '2026-03-01T10:00:00.95Z')");
  auto trash = getTrash(store(), Context::background());
  ASSERT_TRUE(trash.has_value()) << trash.error().text();
  std::vector<std::string> projects, checks, folders;
  for (const auto& p : trash->projects)
    projects.push_back(p.projectId);
  for (const auto& c : trash->checks)
    checks.push_back(c.checkId);
  for (const auto& f : trash->folders)
    folders.push_back(f.batchId);
  EXPECT_EQ(projects, (std::vector<std::string>{"q", "p"}));
  EXPECT_EQ(checks, (std::vector<std::string>{"c2", "c1", "q1"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"b3", "b1", "b2"}));
}

// Another connection (the check engine writes without the trash lock) holds the write lock while
// the change starts and commits a moment later. An immediate transaction waits for it; a deferred
// one would read first and then fail its write with "database is locked".
TEST_F(TrashOpsTest, AChangeWaitsForAWriterOfAnotherConnectionInsteadOfFailing) {
  SQLite::Database other(dbPath().string(), SQLite::OPEN_READWRITE, 5000);
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE checks SET total_items = 9 WHERE id = 'q1'");
  // Starts as a failure, so the final check can pass only if the thread stored a successful
  // result.
  Status st = fail("not run");
  std::jthread change([&] { st = archiveCheck(store(), Context::background(), "p", "c1"); });
  // Gives the thread time to start its change and meet the write lock before the commit frees it.
  std::this_thread::sleep_for(300ms);
  other.exec("COMMIT");
  // The thread writes `st` through a reference, so it must be finished before the result is read.
  change.join();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_checks WHERE check_id = 'c1'"), 1);
}

}  // namespace
}  // namespace talvex::store
