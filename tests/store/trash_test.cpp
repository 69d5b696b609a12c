/*
 * Checks the lock around the trash state, the guards that keep trashed projects and runs out of
 * use, and stores whose file has no trash tables. The lock is either shared or exclusive, and
 * short context deadlines turn a wait that would not end into an error the tests can compare. The
 * locking guards combine both parts: on success they return a shared hold that the caller
 * releases, on failure they must leave the lock free. The staging tests prepare a database file
 * first and then open it read-only, where the absence of trash tables changes what the project
 * guard accepts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "store/project_list.h"
#include "store/trash.h"
#include "store/tree.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using std::chrono::milliseconds;

// Generous: only a fault makes a test wait this long.
constexpr auto kWatchdog = std::chrono::seconds(20);

class TrashLockTest : public testkit::StoreTest {};

TEST_F(TrashLockTest, CancelledContextFailsEvenWhenTheLockIsFree) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the first attempt and with nobody holding the lock, so the error can come
  // only from the context. Both modes must look at the context even when they would not have to
  // wait.
  cancel();
  for (bool exclusive : {false, true}) {
    auto hold = lockTrashState(store(), ctx, exclusive);
    ASSERT_FALSE(hold.has_value());
    EXPECT_EQ(hold.error().text(), "context canceled");
    EXPECT_TRUE(is(hold.error(), ErrCanceled));
  }
}

TEST_F(TrashLockTest, SharedHoldersRunTogetherAndExcludeAWriter) {
  auto first = lockTrashState(store(), Context::background(), false);
  ASSERT_TRUE(first.has_value());
  // The deadline turns a second reader that is wrongly blocked into a failed assertion instead of
  // a hanging test.
  auto [quick, cancelQuick] = Context::withTimeout(Context::background(), milliseconds(100));
  auto second = lockTrashState(store(), quick, false);
  ASSERT_TRUE(second.has_value()) << second.error().text();

  // Both shared holds are still alive, so the writer must wait until its time runs out. It gets a
  // context of its own because the 100 ms of `quick` are already running.
  auto [shortCtx, cancelShort] = Context::withTimeout(Context::background(), milliseconds(100));
  auto writer = lockTrashState(store(), shortCtx, true);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().text(), "context deadline exceeded");
  EXPECT_TRUE(is(writer.error(), ErrDeadline));
}

TEST_F(TrashLockTest, WriterIsAloneAndAWaitingReaderGetsTheLockAfterRelease) {
  auto writer = lockTrashState(store(), Context::background(), true);
  ASSERT_TRUE(writer.has_value());
  auto [shortCtx, cancelShort] = Context::withTimeout(Context::background(), milliseconds(50));
  // A second exclusive request is refused even from the thread that already holds the lock, so a
  // holder must not ask for it again: it would wait for itself until its context ends.
  EXPECT_FALSE(lockTrashState(store(), shortCtx, true).has_value());

  auto [ctx, cancel] = Context::withTimeout(Context::background(), kWatchdog);
  // Preset to a failure, so only a result stored by the thread can satisfy the assertions.
  Result<TrashHold> reader = fail("not run");
  std::jthread waiter([&] { reader = lockTrashState(store(), ctx, false); });
  // The release may happen before or after the thread begins to wait; the reader must get the lock
  // in both cases. `reader` is looked at only after the join, because the thread writes it.
  writer->release();
  waiter.join();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_FALSE(reader->exclusive());
}

TEST_F(TrashLockTest, WaitingWriterDoesNotHoldBackNewReaders) {
  auto reader = lockTrashState(store(), Context::background(), false);
  ASSERT_TRUE(reader.has_value());
  // The deadline also bounds the cleanup. If an assertion below fails, the locals are destroyed in
  // reverse order: `waiter` is joined while `reader`, declared earlier, still holds the lock, and
  // only this deadline lets the waiting writer end.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kWatchdog);
  Result<TrashHold> writer = fail("not run");
  std::jthread waiter([&] { writer = lockTrashState(store(), ctx, true); });

  auto [quick, cancelQuick] = Context::withTimeout(Context::background(), milliseconds(200));
  // A reader that arrives while a writer is waiting still gets in within 200 ms, so waiting
  // writers have no priority. A steady flow of overlapping readers can therefore delay a writer
  // until its context ends.
  auto another = lockTrashState(store(), quick, false);
  ASSERT_TRUE(another.has_value()) << another.error().text();
  // The writer can proceed only when no shared hold is left, so both have to go before the join.
  another->release();
  reader->release();
  waiter.join();
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  EXPECT_TRUE(writer->exclusive());
}

// The data covers both ways a run can be hidden: c-binned-run has a trash row of its own inside a
// live project, while c-of-binned has none and is hidden only through its project. c-live is the
// one visible run.
class TrashGuardTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO projects(id, name) VALUES ('live', 'L'), ('binned', 'B')");
    exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
         "('c-live', 'live', 'completed', '2026-01-01'), "
         "('c-binned-run', 'live', 'completed', '2026-01-02'), "
         "('c-of-binned', 'binned', 'completed', '2026-01-03')");
    exec("INSERT INTO archive_projects VALUES ('binned', '2026-02-01T00:00:00Z')");
    exec("INSERT INTO archive_checks VALUES ('c-binned-run', '2026-02-01T00:00:00Z')");
  }

  // The lock is free: an exclusive hold is granted at once.
  void expectLockFree() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), milliseconds(200));
    // An exclusive request fails against a leftover hold of either mode. The granted hold is a
    // temporary that ends with this statement, which is why the helper can be called several times
    // in one test.
    EXPECT_TRUE(lockTrashState(store(), ctx, true).has_value());
  }
};

// The guard tells three states apart: visible, in the trash (ErrInTrash) and unknown (ErrNoRows).
// Callers can compare the unknown case by identity. isProjectArchived, by contrast, answers false
// for an unknown project, so false does not prove that the project exists.
TEST_F(TrashGuardTest, ProjectGuards) {
  auto bg = Context::background();
  EXPECT_TRUE(requireVisibleProject(store(), bg, "live").has_value());
  auto trashed = requireVisibleProject(store(), bg, "binned");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_TRUE(is(trashed.error(), ErrInTrash));
  EXPECT_EQ(trashed.error().text(), "объект находится в корзине; сначала восстановите его");
  auto missing = requireVisibleProject(store(), bg, "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  EXPECT_EQ(missing.error().identity(), &ErrNoRows);  // unwrapped

  EXPECT_EQ(isProjectArchived(store(), bg, "binned").value(), true);
  EXPECT_EQ(isProjectArchived(store(), bg, "live").value(), false);
  EXPECT_EQ(isProjectArchived(store(), bg, "nobody").value(), false);
}

TEST_F(TrashGuardTest, RunGuards) {
  auto bg = Context::background();
  EXPECT_TRUE(requireVisibleCheck(store(), bg, "c-live").has_value());
  // Both hidden runs give the same error, so a caller cannot tell whether the run or its project
  // has to be restored.
  for (const char* hidden : {"c-binned-run", "c-of-binned"}) {
    auto st = requireVisibleCheck(store(), bg, hidden);
    ASSERT_FALSE(st.has_value()) << hidden;
    EXPECT_TRUE(is(st.error(), ErrInTrash)) << hidden;
  }
  auto missing = requireVisibleCheck(store(), bg, "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().identity(), &ErrNoRows);
}

// The refusal is found out after the guard has been asked for the lock, so each failing path is
// followed by a check that no hold was left behind: trashed run, unknown run, trashed project.
TEST_F(TrashGuardTest, FailedLockedGuardsLeaveTheLockFree) {
  auto bg = Context::background();
  auto run = lockVisibleCheck(store(), bg, "c-of-binned");
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(is(run.error(), ErrInTrash));
  expectLockFree();

  auto unknownRun = lockVisibleCheck(store(), bg, "nothing");
  ASSERT_FALSE(unknownRun.has_value());
  EXPECT_EQ(unknownRun.error().identity(), &ErrNoRows);
  expectLockFree();

  auto project = lockProjectPublication(store(), bg, "binned");
  ASSERT_FALSE(project.has_value());
  EXPECT_TRUE(is(project.error(), ErrInTrash));
  expectLockFree();
}

TEST_F(TrashGuardTest, SuccessfulLockedGuardsHoldTheLockShared) {
  auto bg = Context::background();
  auto run = lockVisibleCheck(store(), bg, "c-live");
  ASSERT_TRUE(run.has_value());
  // An unknown project passes the publication guard.
  auto unknown = lockProjectPublication(store(), bg, "nobody");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(run->held());
  EXPECT_FALSE(run->exclusive());
  // The two guards hold the lock together, which shared mode allows, and keep a writer out. It
  // becomes free only after both releases.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), milliseconds(50));
  EXPECT_FALSE(lockTrashState(store(), ctx, true).has_value());
  run->release();
  unknown->release();
  expectLockFree();
}

TEST_F(TrashGuardTest, DeletingAProjectDropsItsTrashRow) {
  // The project is deleted with plain SQL, so no store function can tidy up: the database itself
  // has to remove the trash row.
  exec("DELETE FROM projects WHERE id = 'binned'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_projects"), 0);
}

TEST_F(TrashGuardTest, VisibilityConditionsEmbedInQueries) {
  // The argument is the alias the surrounding query gives its table. The result is a bare
  // condition that follows WHERE and can be followed by further clauses, so the alias must match
  // the query's.
  EXPECT_EQ(
      column("SELECT p.id FROM projects p WHERE " + visibleProjectSQL("p") + " ORDER BY p.id"),
      (std::vector<std::string>{"live"}));
  EXPECT_EQ(column("SELECT c.id FROM checks c WHERE " + visibleCheckSQL("c") + " ORDER BY c.id"),
            (std::vector<std::string>{"c-live"}));
  // One snapshot for each run, differing in run and project; the empty blobs only fill the
  // columns. Of the three, only the one of c-live may remain, so a snapshot is hidden by its run's
  // trash row as well as by its project's.
  exec("INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, "
       "raw_zstd, snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known) VALUES "
       "('c-live', 'live', 'a', '', 'f', 1, x'', x'', x'', 0, 0), "
       "('c-binned-run', 'live', 'b', '', 'f', 1, x'', x'', x'', 0, 0), "
       "('c-of-binned', 'binned', 'c', '', 'f', 1, x'', x'', x'', 0, 0)");
  EXPECT_EQ(column("SELECT s.check_id FROM source_snapshots s WHERE " + visibleSourceSQL("s")),
            (std::vector<std::string>{"c-live"}));
}

// Only a temporary directory is provided and no store is opened, so each test decides which tables
// its file has.
class StagingStoreTest : public testkit::TempDirTest {};

TEST_F(StagingStoreTest, FileWithoutTrashTablesPassesEveryProject) {
  const auto path = dir() / "stage.db";
  {
    // The inner block closes this connection before the store opens the file. Only three tables
    // are created, without any for the trash.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT NOT NULL); "
            "CREATE TABLE checks(id TEXT PRIMARY KEY, project_id TEXT NOT NULL); "
            "CREATE TABLE tree_nodes(id TEXT PRIMARY KEY, parent_id TEXT NOT NULL DEFAULT '', "
            "sort_order INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL, path TEXT NOT NULL, "
            "project_id TEXT NOT NULL DEFAULT ''); "
            "INSERT INTO tree_nodes VALUES ('f', '', 0, 'F', 'F', ''), "
            "('n', 'f', 0, 'P', 'F/P', 'p1');");
  }
  auto stage = Store::openReadOnly(path);
  ASSERT_TRUE(stage.has_value()) << stage.error().text();
  EXPECT_TRUE((*stage)->legacyTrashless());
  // The file has no project "nobody", yet the guard succeeds: without trash tables it does not
  // even check that the project exists. With the tables present the same call gives ErrNoRows, as
  // the last test shows.
  EXPECT_TRUE(requireVisibleProject(**stage, Context::background(), "nobody").has_value());
  // The chain runs from the outermost folder down to the project's own node: f, then n.
  auto chain = projectTreeNodes(**stage, Context::background(), "p1");
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(chain->back().projectId, "p1");
  // The run guard makes no exception: it reads the trash tables, which this file lacks.
  EXPECT_FALSE(requireVisibleCheck(**stage, Context::background(), "c").has_value());
}

// A staging copy made by this program but without the trash tables: the tree and the project
// list with its figures read it whole.
TEST_F(StagingStoreTest, TreeAndProjectListNeedNoTrashTables) {
  const auto path = dir() / "stage.db";
  // Opening creates the file with the program's full schema. The returned store is a temporary and
  // is gone after this statement, before the tables are changed through a separate connection.
  ASSERT_TRUE(Store::open(path).has_value());
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec(R"sql(
INSERT INTO projects(id, name, domain) VALUES ('p1', 'Окна', 'okna.ru');
INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES
  ('f', '', 0, 'Клиенты', 'Клиенты', ''), ('project-p1', 'f', 0, 'Окна', 'Клиенты/Окна', 'p1');
INSERT INTO keywords(id, project_id, phrase) VALUES (1, 'p1', 'окна'), (2, 'p1', 'двери');
INSERT INTO checks(id, project_id, status, total_items, completed_items, started_at, completed_at)
  VALUES ('c1', 'p1', 'completed', 2, 2, '2025-01-01T10:00:00+03:00', '2025-01-01T10:05:00+03:00');
INSERT INTO positions(check_id, keyword_id, engine, position) VALUES
  ('c1', 1, 'yandex', 4), ('c1', 2, 'yandex', 20);
)sql");
    for (const char* table : {"archive_projects", "archive_checks", "archive_folder_nodes",
                              "archive_folder_projects", "archive_folders"})
      db.exec(std::string("DROP TABLE ") + table);
  }
  auto stage = Store::openReadOnly(path);
  ASSERT_TRUE(stage.has_value()) << stage.error().text();
  ASSERT_TRUE((*stage)->legacyTrashless());

  auto nodes = listTreeNodes(**stage, Context::background());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].id, "f");
  EXPECT_EQ((*nodes)[1].projectId, "p1");

  auto list = listProjects(**stage, Context::background(), "");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // The two positions are 4 and 20. Only 4 is within the first ten, both are within the first
  // thirty, and the average is (4 + 20) / 2 = 12.
  EXPECT_EQ((*list)[0].top10, 1);
  EXPECT_EQ((*list)[0].top30, 2);
  ASSERT_TRUE((*list)[0].average.has_value());
  EXPECT_DOUBLE_EQ(*(*list)[0].average, 12.0);
}

// The counterpart of the tests above: this store is read-only too, but its trash tables are in
// place. The exception therefore depends on the missing tables and not on how the file was opened.
TEST_F(StagingStoreTest, FileWithTrashTablesIsGuardedAsUsual) {
  const auto path = dir() / "talvex.db";
  ASSERT_TRUE(Store::open(path).has_value());
  auto stage = Store::openReadOnly(path);
  ASSERT_TRUE(stage.has_value()) << stage.error().text();
  EXPECT_FALSE((*stage)->legacyTrashless());
  auto st = requireVisibleProject(**stage, Context::background(), "nobody");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().identity(), &ErrNoRows);
}

}  // namespace
}  // namespace talvex::store
