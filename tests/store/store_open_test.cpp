/*
 * Exercises opening a Store on real SQLite files and what an open one promises. New, older,
 * foreign and damaged files go through Store::open, and the tests then read the resulting schema
 * and rows with plain SQL. Others cover the connection pool, deadlines, write locking, error texts
 * and the refusal to write once the database file has left its path. Most upgrade tests depend on
 * order: the rows or the old schema must be in the file before the open that is meant to convert
 * them.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/errors.h"
#include "store/store.h"
#include "testkit/store_fixture.h"
#include "testkit/temp_dir.h"

namespace talvex::store {
namespace {

using testkit::StoreTest;
using testkit::TempDirTest;

// Runs SQL on a file directly, outside any Store: how the tests build "older" databases.
void execFile(const std::filesystem::path& path, const std::string& sql) {
  // The connection closes when the function returns, so it holds no lock when a Store opens the
  // same file afterwards.
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

class StoreOpenTest : public StoreTest {
protected:
  // Names come back sorted, so expected lists must be alphabetical. The filter drops what SQLite
  // makes by itself, such as sqlite_sequence for AUTOINCREMENT and the automatic indexes behind
  // UNIQUE and text primary keys.
  std::vector<std::string> schemaNames(const std::string& type) {
    return column("SELECT name FROM sqlite_master WHERE type = '" + type +
                  "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }
};

TEST_F(StoreOpenTest, EmptyFolderGetsEverySchemaObjectOfTheChain) {
  // The comparison is exact in both directions: a new table in the chain fails the test until it
  // is added here at its alphabetical place, and so does a missing one. The same holds for the
  // indexes, triggers and views below.
  const std::vector<std::string> tables = {
      "archive_checks",
      "archive_folder_nodes",
      "archive_folder_projects",
      "archive_folders",
      "archive_projects",
      "check_annotations",
      "check_summaries",
      "checks",
      "frequency_results",
      "keyword_customizations",
      "keyword_phrase_revision_capture",
      "keyword_phrase_revision_checks",
      "keyword_phrase_revisions",
      "keywords",
      "positions",
      "project_check_settings",
      "projects",
      "provider_settings",
      "report_cell_carry",
      "report_cell_overlays",
      "report_corrections_open",
      "run_cell_digests",
      "source_current",
      "source_current_corpus",
      "source_keyword_links",
      "source_repairs_tried",
      "source_revision_heads",
      "source_snapshots",
      "sync_folder_heads",
      "sync_items",
      "sync_project_heads",
      "sync_unwritten_projects",
      "tree_nodes",
  };
  const std::vector<std::string> indexes = {
      "idx_archive_folder_nodes_batch",
      "idx_archive_folder_projects_batch",
      "idx_check_annotations_project",
      "idx_checks_project",
      "idx_frequency_check",
      "idx_frequency_keyword",
      "idx_keyword_old_phrase",
      "idx_keyword_phrase_revisions",
      "idx_keyword_revision_checks_check",
      "idx_keywords_project",
      "idx_positions_check",
      "idx_positions_keyword",
      "idx_report_carry_keyword",
      "idx_report_overlays_check",
      "idx_report_overlays_keyword",
      "idx_source_snapshot_project_time",
      "idx_tree_nodes_parent",
      "idx_tree_nodes_project",
  };
  const std::vector<std::string> triggers = {
      "guard_folder_trash_insert",   "guard_folder_trash_update",     "inherit_folder_trash_insert",
      "inherit_folder_trash_update", "run_cell_digests_keyword_gone",
  };
  const std::vector<std::string> views = {"report_frequencies", "report_positions"};

  EXPECT_EQ(schemaNames("table"), tables);
  EXPECT_EQ(schemaNames("index"), indexes);
  EXPECT_EQ(schemaNames("trigger"), triggers);
  EXPECT_EQ(schemaNames("view"), views);
  EXPECT_TRUE(store().reportReadViews());
  EXPECT_TRUE(store().runDigests());

  // Triggers are made in this order.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid"),
            (std::vector<std::string>{"guard_folder_trash_insert", "inherit_folder_trash_insert",
                                      "guard_folder_trash_update", "inherit_folder_trash_update",
                                      "run_cell_digests_keyword_gone"}));

  // Columns of a new file: base columns first, then those of later steps in chain order.
  EXPECT_EQ(column("SELECT name FROM pragma_table_info('projects')"),
            (std::vector<std::string>{"id", "name", "domain", "group_path", "source_path",
                                      "yandex_region_id", "yandex_region", "google_region_id",
                                      "google_region", "include_subdomains", "check_depth",
                                      "created_at", "updated_at", "google_country_id",
                                      "region_needs_review", "parent_id", "sort_order", "color"}));
  EXPECT_EQ(column("SELECT name FROM pragma_table_info('positions')"),
            (std::vector<std::string>{"id", "check_id", "keyword_id", "engine", "position", "url",
                                      "provider", "duration_ms", "error", "created_at",
                                      "check_depth", "result_status", "source_checked_at"}));
  // Only the last column is compared, which is enough to show that the later step appended it
  // after the base columns.
  EXPECT_EQ(column("SELECT name FROM pragma_table_info('frequency_results')").back(),
            "source_checked_at");
  EXPECT_EQ(column("SELECT name FROM pragma_table_info('provider_settings')").back(),
            "account_json");

  // Each string reads id, name, enabled, priority, concurrency, mirror, account. A new file thus
  // has four providers, all switched off, with an empty JSON object as the account.
  EXPECT_EQ(column("SELECT id || ':' || name || ':' || enabled || ':' || priority || ':' || "
                   "max_concurrency || ':' || use_mirror || ':' || account_json "
                   "FROM provider_settings ORDER BY id"),
            (std::vector<std::string>{"parsec:Parsec:0:30:8:0:{}", "xmlproxy:XMLProxy:0:30:5:0:{}",
                                      "xmlriver:XMLRiver:0:10:16:0:{}",
                                      "xmlstock:XMLStock:0:20:12:0:{}"}));
}

TEST_F(StoreOpenTest, EveryPooledConnectionHasTheSettings) {
  // The leases are held together on purpose. If each were returned before the next was taken, the
  // pool could lend the same connection three times and the other connections would go unchecked.
  std::vector<Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) {
    auto& db = lease.db();
    // Apart from WAL mode, which SQLite stores in the file, these settings belong to one
    // connection and must be applied to each new one.
    EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 5000);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // SQLite leaves foreign keys off by default, and without them the ON DELETE CASCADE clauses do
    // nothing on that connection.
    EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_size_limit").getInt64(),
              static_cast<std::int64_t>(kLogSizeLimit));
  }
}

TEST_F(StoreOpenTest, SecondOpenChangesNothing) {
  // The seeded row gets values that differ from the defaults, so a later open that wrote the seed
  // again would be noticed.
  exec("UPDATE provider_settings SET name = 'Мой XMLRiver', priority = 1, max_concurrency = 3 "
       "WHERE id = 'xmlriver'");
  exec("INSERT INTO projects(id, name, source_path) VALUES ('p1', 'Сайт', 'C:\\x\\site.qx')");
  exec("UPDATE projects SET region_needs_review = 0");
  reopen();  // the project gets its tree node here
  // Sorting by rowid makes the snapshot cover the order of creation as well as the text of each
  // object, so an object dropped and made again in another place would also show.
  const auto schemaBefore = column("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master "
                                   "ORDER BY rowid");
  const auto nodesBefore = column("SELECT id || '|' || parent_id || '|' || path FROM tree_nodes");
  // The snapshots were taken after the first reopen had added the tree node, so this second one
  // has nothing left to do and must leave both lists equal.
  reopen();
  EXPECT_EQ(column("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master ORDER BY rowid"),
            schemaBefore);
  EXPECT_EQ(column("SELECT id || '|' || parent_id || '|' || path FROM tree_nodes"), nodesBefore);
  EXPECT_EQ(scalar("SELECT name || ':' || priority || ':' || max_concurrency FROM "
                   "provider_settings WHERE id = 'xmlriver'"),
            "Мой XMLRiver:1:3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_settings"), 4);
  // The review back-fill ran only in the open that added the column.
  EXPECT_EQ(scalar("SELECT region_needs_review FROM projects WHERE id = 'p1'"), "0");
}

TEST_F(StoreOpenTest, PoolLendsAtMostEightAndKeepsFourIdle) {
  std::vector<Lease> leases;
  // Each lease is kept in the vector, so the pool can't reuse a connection and has to open a new
  // one on each turn until its limit.
  for (int i = 0; i < Pool::kMaxOpen; ++i) {
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(store().pool().openCount(), 8);
  // With all eight lent out, acquire waits for a return that never comes. The 30 ms deadline ends
  // that wait and makes it a testable error.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(30));
  auto ninth = store().acquire(ctx);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().text(), "context deadline exceeded");
  // All eight connections return at once; the pool keeps four for later use and closes the other
  // four, so the open and idle counts are both 4.
  leases.clear();
  EXPECT_EQ(store().pool().openCount(), 4);
  EXPECT_EQ(store().pool().idleCount(), 4);
}

TEST_F(StoreOpenTest, ReturnedConnectionIsFreedByAnotherBorrower) {
  std::vector<Lease> leases;
  for (int i = 0; i < Pool::kMaxOpen; ++i)
    leases.push_back(std::move(*store().acquire({})));
  // The ten seconds are only an upper bound that keeps a broken wake-up from hanging the test; a
  // normal run ends as soon as the lease is back.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  // Either order passes: the lease may return before acquire starts or while it waits. Only this
  // thread touches the vector while it runs, and being declared after it, the thread is joined
  // before the vector is destroyed.
  std::jthread giver([&] { leases.pop_back(); });
  auto next = store().acquire(ctx);
  EXPECT_TRUE(next.has_value());
}

TEST_F(StoreOpenTest, ContextEndStopsARunningStatement) {
  // The deadline has to outlast the acquire below and then pass while the statement is running,
  // because the test is about stopping work already under way.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(50));
  auto lease = store().acquire(ctx);
  ASSERT_TRUE(lease.has_value());
  // The recursion has no limit, so COUNT(*) can never finish by itself. The statement returns only
  // if it is interrupted when the context ends.
  auto st = execSql(*lease, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                            "SELECT COUNT(*) FROM n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  // The error must match the deadline kind as well as the text, so callers can test for it without
  // comparing strings.
  EXPECT_TRUE(is(st.error(), ErrDeadline));
}

TEST_F(StoreOpenTest, WriteTransactionTakesTheWriteLockAtBegin) {
  auto lease = store().acquire(Context::background());
  ASSERT_TRUE(lease.has_value());
  // Nothing is written through this transaction: the lock must come from its start alone. Declared
  // after the lease, it also ends before the connection goes back to the pool.
  auto tx = Tx::immediate(*lease);
  ASSERT_TRUE(tx.has_value());
  // Another writer that does not wait is refused at once: the lock is already held, so a read
  // followed by a write inside `tx` can never meet a newer snapshot.
  SQLite::Database other(dbPath().string(), SQLite::OPEN_READWRITE);
  // A zero timeout makes SQLite report a held lock at once instead of retrying, so the check below
  // doesn't depend on timing.
  other.exec("PRAGMA busy_timeout = 0");
  try {
    other.exec("BEGIN IMMEDIATE");
    // Reached only if the second BEGIN succeeds, which would mean that the first transaction had
    // put off taking the lock.
    FAIL() << "second writer got the lock";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY);
  }
}

// SQLite's failures a user can meet are said in one sentence each, whatever SQLite's own English
// text; their codes stay on the error for the callers that test them.
TEST_F(StoreOpenTest, SqliteFailuresAUserCanMeetAreSaidInWords) {
  auto lease = store().acquire(Context::background());
  ASSERT_TRUE(lease.has_value());
  // The table is made before any failure is set up, since the later cases limit the file's growth
  // and hold the write lock.
  ASSERT_TRUE(execSql(*lease, "CREATE TABLE filler(b BLOB)").has_value());
  // SQLite's extended codes keep the primary code in the low byte. SQLITE_IOERR_WRITE is 778, and
  // 778 & 0xff is 10, which is SQLITE_IOERR. An error without the SQLite detail gives -1, which
  // equals none of the expected codes.
  auto sqliteCode = [](const Error& e) {
    const auto* d = findDetail<SqliteErrorDetail>(e);
    return d != nullptr ? d->code & 0xff : -1;
  };
  struct Case {
    const char* what;
    // Provokes the failure only when called, so the cases affect the database one after another in
    // table order and not while the table is built.
    std::function<Status()> fail;
    int code;
    const char* text;
  };
  // Declared outside the cases because the lock it takes in the busy case must outlive that
  // lambda's call.
  SQLite::Database other(dbPath().string(), SQLite::OPEN_READWRITE);
  other.exec("PRAGMA busy_timeout = 0");
  const std::vector<Case> cases{
      {"full",
       [&] {
         return attempt(lease->ctx(), [&] {
           // The limit is set to the present size, so the file can't grow by a single page and the
           // blob of a million bytes finds no room. The limit applies to this connection only and
           // is not stored in the file.
           const auto pages = lease->db().execAndGet("PRAGMA page_count").getInt64();
           lease->db().exec("PRAGMA max_page_count = " + std::to_string(pages));
           lease->db().exec("INSERT INTO filler VALUES (zeroblob(1000000))");
         });
       },
       SQLITE_FULL, errors::kSqliteFull},
      {"busy",
       [&] {
         // This transaction is never ended, so the write lock stays held through the remaining
         // cases. The full case writes through the lease and therefore has to come before it.
         other.exec("BEGIN IMMEDIATE");
         return attempt(Context::background(), [&] {
           // A third connection is needed because the lock holder can't compete with itself. Its
           // exception leaves the lambda and attempt turns it into the Status that the loop
           // examines.
           SQLite::Database third(dbPath().string(), SQLite::OPEN_READWRITE);
           third.exec("PRAGMA busy_timeout = 0");
           third.exec("BEGIN IMMEDIATE");
         });
       },
       SQLITE_BUSY, errors::kSqliteBusy},
      {"read-only",
       [&] {
         return attempt(Context::background(), [&] {
           // The refusal comes from the open mode of the connection, not from file permissions, so
           // the case gives the same result for a user who may write anywhere.
           SQLite::Database ro(dbPath().string(), SQLite::OPEN_READONLY);
           ro.exec("INSERT INTO filler VALUES (1)");
         });
       },
       SQLITE_READONLY, errors::kSqliteReadOnly},
      // A failing disk cannot be made to order: SQLite's error as its driver raises it.
      {"I/O",
       [&] {
         // Thrown with the extended write code on purpose: the sentence must be chosen by the
         // primary code, whichever I/O operation failed.
         return attempt(Context::background(),
                        [&] { throw SQLite::Exception("disk I/O error", SQLITE_IOERR_WRITE); });
       },
       SQLITE_IOERR, errors::kSqliteIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.fail();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(sqliteCode(st.error()), c.code);
  }
  // Any other failure keeps SQLite's own text.
  Status st = execSql(*lease, "SELECT * FROM no_such_table");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no such table: no_such_table");
}

TEST_F(StoreOpenTest, InterruptedRunIsCancelledOnOpenAndOrdersAsAMoment) {
  // The project comes first, because checks refer to it and foreign keys are enforced.
  exec("INSERT INTO projects(id, name) VALUES ('p', 'P')");
  // Nothing is really running: the row is what a program closed in the middle of a run leaves
  // behind, and the reopen below plays the next start. The finished run beside it shows that only
  // the unfinished one is changed.
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('old', 'p', 'completed', '2000-01-01T00:00:00+03:00'), "
       "('run', 'p', 'running', '2001-01-01T10:00:00.5+03:00')");
  reopen();
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM checks WHERE id = 'run'"),
            "cancelled|Проверка была прервана закрытием программы");
  const std::string completed = scalar("SELECT completed_at FROM checks WHERE id = 'run'");
  // Nineteen characters with a space at index 10 is SQLite's own YYYY-MM-DD HH:MM:SS form, not the
  // T form with an offset that started_at uses. Compared as text the two forms would not order
  // reliably, hence the time function below.
  EXPECT_EQ(completed.size(), 19u) << completed;
  EXPECT_EQ(completed[10], ' ');
  EXPECT_EQ(scalar("SELECT status FROM checks WHERE id = 'old'"), "completed");
  // The database's own stamp compares as a moment against RFC 3339 times with offsets.
  EXPECT_EQ(scalar("SELECT talvex_time_ns(completed_at) > talvex_time_ns(started_at) "
                   "FROM checks WHERE id = 'run'"),
            "1");
}

TEST(StoreValues, DepthRule) {
  // Zero means that no depth was chosen and becomes 100. The other accepted values come back
  // unchanged.
  const std::pair<std::int64_t, std::int64_t> accepted[] = {
      {0, 100}, {10, 10}, {30, 30}, {50, 50}, {100, 100}};
  for (auto [in, out] : accepted)
    EXPECT_EQ(normalizePositionDepth(in).value(), out) << in;
  // Values between two allowed depths are refused, not rounded: 20 becomes neither 10 nor 30.
  for (std::int64_t bad : {20, -10, 1, 1000}) {
    auto got = normalizePositionDepth(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "глубина проверки должна быть 10, 30, 50 или 100");
  }
}

TEST(StoreValues, ColourPattern) {
  for (const char* good : {"#aabbcc", "#A0B1C2", "#000000"}) {
    EXPECT_TRUE(matchesColorPattern(good)) << good;
  }
  // The whole string must match, so a trailing space or newline is refused, as are the three-digit
  // form and letters beyond f. The newline case matters because a dollar sign in some regex
  // dialects also matches before a final newline.
  for (const char* bad : {"", "aabbcc", "#abc", "#aabbcc ", "#aabbcc\n", "#gggggg", "##abcdef"}) {
    EXPECT_FALSE(matchesColorPattern(bad)) << bad;
  }
}

// No Store is opened in advance here: each test first prepares the path or file and then calls
// Store::open itself, so that failing opens can be examined.
class StoreFileTest : public TempDirTest {};

TEST_F(StoreFileTest, CreatesMissingFoldersAndOpensPathsWithUriCharacters) {
  // In a URI, # starts the fragment, ? starts the query and %41 is an escaped A. All three must
  // stay ordinary characters of the folder name.
  const auto path = dir() / "a#b?c%41d" / "deeper" / "talvex.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ((*store)->path(), path.string());
  (*store).reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  // The name was not read as a URI: nothing was created at the text before "#" or "?".
  EXPECT_FALSE(std::filesystem::exists(dir() / "a"));
  // Folders made by the open are fully usable by their owner, while others may read and enter
  // them. The innermost one is checked.
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
            std::filesystem::perms(0755));
}

TEST_F(StoreFileTest, RelativeNameStartingWithFileIsAPlainName) {
  // The name has to be relative for the file: prefix to come first, so the test works from inside
  // the temporary folder for a moment.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir());
  auto store = Store::open("file:talvex.db?mode=memory");
  // The working directory belongs to the whole process. It is restored before the assertion, which
  // returns early on failure and would otherwise leave later tests in a folder that is not theirs.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  (*store).reset();
  // Read as a URI, the name would ask for a database in memory and no file would appear, so a file
  // with exactly this name proves the plain reading.
  EXPECT_TRUE(std::filesystem::exists(dir() / "file:talvex.db?mode=memory"));
}

TEST_F(StoreFileTest, FileThatIsNotADatabaseFailsToOpen) {
  // The content lacks the header string that begins each SQLite file, so SQLite refuses it on the
  // first read.
  std::ofstream(dir() / "talvex.db") << std::string(4096, 'x');
  auto store = Store::open(dir() / "talvex.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text(), "open database: file is not a database");
}

TEST_F(StoreFileTest, FolderThatCannotBeMadeFailsToOpen) {
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user has.
  std::ofstream(dir() / "plain") << "x";
  auto store = Store::open(dir() / "plain" / "talvex.db");
  ASSERT_FALSE(store.has_value());
  // Only the beginning is compared, because the rest of the message comes from the system and can
  // differ between platforms.
  EXPECT_EQ(store.error().text().rfind("create data directory: ", 0), 0u) << store.error().text();
}

TEST_F(StoreFileTest, FailingStepEndsTheChainWithItsOwnTextAndKeepsEarlierSteps) {
  struct Case {
    const char* oldSchema;
    const char* error;
    const char* madeBefore;  // a table of an earlier step
    const char* notMade;     // a table of a later step
  };
  // Both projects tables have id, name and domain, so the files are accepted as ours and fail
  // later, inside the chain. In the first, keywords is a view and can't take an index; in the
  // second, check_annotations lacks the project_id column that its step needs.
  const Case cases[] = {
      {"CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT, domain TEXT);"
       "CREATE VIEW keywords AS SELECT 1 AS id",
       "migrate database: views may not be indexed", "projects", "checks"},
      {"CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT, domain TEXT);"
       "CREATE TABLE check_annotations(check_id TEXT)",
       "подготовить хранение заметок съёмов: no such column: project_id", "archive_projects",
       "tree_nodes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, since a failed open leaves the tables of the finished steps
    // behind.
    const auto path = dir() / ("case" + std::to_string(n++) + ".db");
    execFile(path, c.oldSchema);
    auto store = Store::open(path);
    ASSERT_FALSE(store.has_value()) << c.oldSchema;
    EXPECT_EQ(store.error().text(), c.error);
    // The file is read directly because the failed open gave no Store to ask. The earlier step's
    // table must be there and the later step's must not, which shows where the chain stopped.
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    const std::string exists = "SELECT COUNT(*) FROM sqlite_master WHERE name = '";
    EXPECT_EQ(db.execAndGet(exists + c.madeBefore + "'").getInt(), 1) << c.madeBefore;
    EXPECT_EQ(db.execAndGet(exists + c.notMade + "'").getInt(), 0) << c.notMade;
  }
}

// Reads in binary mode so that no byte is translated. A file that can't be opened gives an empty
// string, which is why the caller first asserts that its snapshot is not empty.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another program's database is recognised before anything is written: the file keeps every byte
// and no journal files appear beside it, at every later start too.
TEST_F(StoreFileTest, ForeignDatabaseIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    const char* schema;
  };
  // Each case rules out a simpler test of ownership: the name projects alone is not enough, a
  // fitting projects table doesn't excuse a foreign keywords table, and a file without any table
  // can still belong to another program.
  const Case cases[] = {
      {"tables of its own",
       "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES "
       "('запись'); CREATE TABLE tags(name TEXT)"},
      {"a table named like ours with other columns",
       "CREATE TABLE projects(project_key TEXT, title TEXT); INSERT INTO projects VALUES ('a', "
       "'b')"},
      {"our projects table beside a foreign keywords table",
       "CREATE TABLE projects(id TEXT, name TEXT, domain TEXT); CREATE TABLE keywords(word TEXT)"},
      {"a view alone", "CREATE VIEW v AS SELECT 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir() / ("foreign" + std::to_string(n++) + ".db");
    execFile(path, c.schema);
    const std::string before = fileBytes(path);
    ASSERT_FALSE(before.empty());
    // The second start would reveal a first one that had left something behind and so changed how
    // the file is judged.
    for (int start = 0; start < 2; ++start) {
      auto store = Store::open(path);
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().text(), "open database: это база данных другой программы, а не "
                                      "Talvex; файл оставлен без изменений");
    }
    // Even switching the file to WAL mode would alter its header, so equal bytes mean that the
    // refusal came before that setting was applied.
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
  }
}

TEST_F(StoreFileTest, EmptyFileAndSchemaLessDatabaseBecomeOurs) {
  const auto empty = dir() / "empty.db";
  // SQLite treats a file of zero bytes as a valid empty database, so there is no header to read
  // and nothing that could be foreign.
  std::ofstream(empty).flush();
  const auto bare = dir() / "bare.db";
  // Setting the version writes a real header but no table or view. Such a file is not empty, yet
  // it has no schema that would mark it as another program's.
  execFile(bare, "PRAGMA user_version = 7");
  for (const auto& path : {empty, bare}) {
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value()) << path << ": " << store.error().text();
  }
}

// A file as an older build left it: base tables without the columns later steps add, no tree,
// revisions in their old form, and a run still marked running.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE projects (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL DEFAULT '',
  group_path TEXT NOT NULL DEFAULT '', source_path TEXT NOT NULL DEFAULT '',
  yandex_region_id INTEGER NOT NULL DEFAULT 225, yandex_region TEXT NOT NULL DEFAULT 'Россия',
  google_region_id INTEGER NOT NULL DEFAULT 2643, google_region TEXT NOT NULL DEFAULT 'Russia',
  include_subdomains INTEGER NOT NULL DEFAULT 1, check_depth INTEGER NOT NULL DEFAULT 100,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE keywords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, phrase TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1, color TEXT NOT NULL DEFAULT '', frequency INTEGER,
  sort_order INTEGER NOT NULL DEFAULT 0, UNIQUE(project_id, phrase));
CREATE TABLE checks (
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  status TEXT NOT NULL, total_items INTEGER NOT NULL DEFAULT 0,
  completed_items INTEGER NOT NULL DEFAULT 0, started_at TEXT NOT NULL, completed_at TEXT,
  error TEXT NOT NULL DEFAULT '');
CREATE TABLE positions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  engine TEXT NOT NULL, position INTEGER, url TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  result_status TEXT NOT NULL DEFAULT '',
  UNIQUE(check_id, keyword_id, engine));
CREATE TABLE frequency_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  frequency INTEGER, provider TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(check_id, keyword_id));
CREATE TABLE provider_settings (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 0,
  user_id TEXT NOT NULL DEFAULT '', priority INTEGER NOT NULL DEFAULT 100,
  max_concurrency INTEGER NOT NULL DEFAULT 8, balance REAL,
  latency_ms INTEGER NOT NULL DEFAULT 0, error_rate REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'idle', updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE archive_projects (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  archived_at TEXT NOT NULL);
CREATE TABLE archive_checks (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  archived_at TEXT NOT NULL);
CREATE TABLE keyword_phrase_revisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  old_phrase TEXT NOT NULL, changed_at TEXT NOT NULL, changed_ns INTEGER NOT NULL,
  last_check_rowid INTEGER NOT NULL DEFAULT 0);
CREATE TABLE keyword_phrase_revision_checks (
  revision_id INTEGER NOT NULL REFERENCES keyword_phrase_revisions(id) ON DELETE CASCADE,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  PRIMARY KEY(revision_id, check_id));

INSERT INTO provider_settings(id, name, enabled, priority, max_concurrency)
  VALUES ('xmlriver', 'Старый XMLRiver', 1, 5, 2);
INSERT INTO projects(id, name, group_path, source_path) VALUES
  ('qx-imported', 'Импорт', 'Клиенты\Магазины', 'C:\Data\Клиенты\Магазины\shop.ru'),
  ('manual-1', 'Свой', '', ''),
  ('manual-trashed', 'В корзине', '', '');
INSERT INTO archive_projects(project_id, archived_at) VALUES ('manual-trashed', '2025-01-01T00:00:00Z');
INSERT INTO keywords(id, project_id, phrase) VALUES (1, 'manual-1', 'окна'), (2, 'manual-1', 'двери');
INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES
  ('c1', 'manual-1', 'completed', '2025-01-01T10:00:00+03:00', '2025-01-01T10:05:00+03:00'),
  ('c2', 'manual-1', 'completed', '2025-01-02T10:00:00+03:00', '2025-01-02T10:05:00+03:00'),
  ('c3', 'manual-1', 'running', '2025-01-03T10:00:00+03:00', NULL);
INSERT INTO positions(check_id, keyword_id, engine, position, error) VALUES
  ('c1', 1, 'yandex', 3, ''), ('c1', 1, 'google', 12, ''), ('c1', 2, 'yandex', 25, ''),
  ('c1', 2, 'google', NULL, 'тайм-аут');
INSERT INTO frequency_results(check_id, keyword_id, frequency) VALUES ('c1', 1, 100);
INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, changed_ns,
                                     last_check_rowid)
  VALUES (1, 'окно', '2025-01-01T12:00:00Z', 1735732800000000000, 1);
)sql";

// Starts each test from a file with the old schema that has already been through one open, so the
// tests look at the result of the upgrade.
class OlderFileTest : public StoreTest {
protected:
  // Calls the folder set-up directly and not StoreTest's own, because the old tables must be in
  // the file before a Store first opens it.
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure in the call above only returns from that function, so without this check the
    // set-up would go on without a usable folder.
    if (HasFatalFailure()) return;
    execFile(dbPath(), kOldSchema);
    reopen();
  }
};

TEST_F(OlderFileTest, GainsMissingColumnsWithTheirDefaults) {
  // Only the imported project, the one with a source path, gets the mark; the other two keep 0.
  // The Google country takes its default of 2643 in all three.
  EXPECT_EQ(
      column("SELECT id || ':' || region_needs_review || ':' || google_country_id "
             "FROM projects ORDER BY id"),
      (std::vector<std::string>{"manual-1:0:2643", "manual-trashed:0:2643", "qx-imported:1:2643"}));
  // The old rows were stored without a depth, so one distinct value shows that each of them took
  // the default.
  EXPECT_EQ(column("SELECT DISTINCT check_depth FROM positions"),
            (std::vector<std::string>{"100"}));
  // The table that had one of the two source columns gains only the other one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('positions') "
                  "WHERE name IN ('result_status', 'source_checked_at')"),
            2);
  // The old file already had this provider with its own name and values, and seeding must not
  // overwrite them. The three missing providers are added beside it, which makes four.
  EXPECT_EQ(scalar("SELECT name || ':' || enabled || ':' || priority || ':' || max_concurrency "
                   "FROM provider_settings WHERE id = 'xmlriver'"),
            "Старый XMLRiver:1:5:2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_settings"), 4);
}

TEST_F(OlderFileTest, ReviewMarkIsSetOnlyOnce) {
  // Clears the mark as if the user had dealt with it. The column exists by now, so the next open
  // must not fill it again.
  exec("UPDATE projects SET region_needs_review = 0");
  reopen();
  EXPECT_EQ(scalar("SELECT region_needs_review FROM projects WHERE id = 'qx-imported'"), "0");
}

TEST_F(OlderFileTest, EveryProjectGetsItsNodeTrashedOnesToo) {
  // The imported project's group path is split at its backslashes into two folder nodes, which
  // have no project id. Its own node shows the project name but ends its path with shop.ru, the
  // last part of the source path. The other two have no group and sit at the root, the trashed one
  // included.
  EXPECT_EQ(column("SELECT id || '|' || parent_id || '|' || name || '|' || path || '|' || "
                   "project_id FROM tree_nodes ORDER BY path"),
            (std::vector<std::string>{
                "project-manual-trashed||В корзине|В корзине|manual-trashed",
                "qx-faa00ce6658cc33d29b9adca||Клиенты|Клиенты|",
                "qx-276dc567a8d2ae0dee0fdec1|qx-faa00ce6658cc33d29b9adca|Магазины|"
                "Клиенты/Магазины|",
                "qx-b0535244ba7ec841f1659110|qx-276dc567a8d2ae0dee0fdec1|Импорт|"
                "Клиенты/Магазины/shop.ru|qx-imported",
                "project-manual-1||Свой|Свой|manual-1",
            }));
  // The parent is kept in two places, on the project and on its node, and the upgrade must leave
  // both naming the same folder.
  EXPECT_EQ(scalar("SELECT parent_id FROM projects WHERE id = 'qx-imported'"),
            scalar("SELECT parent_id FROM tree_nodes WHERE project_id = 'qx-imported'"));
}

TEST_F(OlderFileTest, InterruptedRunIsClosed) {
  // Run c3 was stored as running with no completion time. The last field is 1 when the open has
  // filled that time in; its value depends on the clock and is not compared.
  EXPECT_EQ(scalar("SELECT status || '|' || error || '|' || (completed_at IS NOT NULL) "
                   "FROM checks WHERE id = 'c3'"),
            "cancelled|Проверка была прервана закрытием программы|1");
}

TEST_F(OlderFileTest, RevisionsAreConvertedToRunLinksOnce) {
  // The old form holds one bound, last_check_rowid = 1. The runs c1, c2 and c3 have row ids 1, 2
  // and 3 by order of insertion, so only c1 is linked to the revision.
  EXPECT_EQ(column("SELECT revision_id || ':' || check_id FROM keyword_phrase_revision_checks "
                   "ORDER BY check_id"),
            (std::vector<std::string>{"1:c1"}));
  // The capture row records that the revision has been converted. Later opens go by it and not by
  // the links, as the next step shows.
  EXPECT_EQ(column("SELECT revision_id FROM keyword_phrase_revision_capture"),
            (std::vector<std::string>{"1"}));
  // A captured revision is never linked again, even when its row id bound would now reach more.
  exec("UPDATE keyword_phrase_revisions SET last_check_rowid = 3");
  reopen();
  // With the bound now at 3, a second conversion would have linked c2 and c3 as well and given a
  // count of 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_phrase_revision_checks"), 1);
}

TEST_F(OlderFileTest, RunsGetSummariesFromTheirStoredCells) {
  // Yandex has 3 and 25, average 14; Google has only 12, since the failed cell has no position.
  // The overall average takes the best of each keyword, 3 and 25, so it is 14 and not the 13.33 of
  // all three cells. One best position is within 10 and both are within 30. All three presence
  // flags are set, as the run also has a stored frequency.
  EXPECT_EQ(scalar("SELECT yandex_average || '|' || google_average || '|' || average || '|' || "
                   "top10 || '|' || top30 || '|' || has_yandex || has_google || has_frequency "
                   "FROM check_summaries WHERE check_id = 'c1'"),
            "14.0|12.0|14.0|1|2|111");
  // A run without cells: no averages, zero counts, no presence flags.
  EXPECT_EQ(scalar("SELECT coalesce(yandex_average, 'NULL') || '|' || "
                   "coalesce(average, 'NULL') || '|' || top10 || top30 || '|' || "
                   "has_yandex || has_google || has_frequency "
                   "FROM check_summaries WHERE check_id = 'c2'"),
            "NULL|NULL|00|000");
}

TEST_F(OlderFileTest, ImportedRunsGetNoSummaryFromTheBackFill) {
  // This run is completed and has no cells, just like c2, which does get a summary. The snapshot
  // row added next is therefore what makes the difference.
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('src', 'qx-imported', 'completed', '2024-01-01')");
  exec("INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, "
       "raw_zstd, snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known) VALUES "
       "('src', 'qx-imported', 'a.qx', '', 'f', 1, x'', x'', x'', 0, 0)");
  // The back-fill runs during an open, so the new run is first considered here.
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_summaries WHERE check_id = 'src'"), 0);
}

// The data folder taken away under the open store: a write would go into a file that the next
// start never sees, so every write is refused in words until the same file is back at its path.
TEST(StoreDataFolderTest, WritesAreRefusedWhileThePathNamesAnotherFileOrNone) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> takeAway;
    std::function<void(const fs::path& data)> bringBack;  // none: the file never comes back
  };
  // Moving the folder back restores the same file, so writing may resume. After a removal, or with
  // a copy in its place, that file never returns, and these cases end with the refusal.
  const std::vector<Case> cases = {
      {"moved away and back",
       [](const fs::path& data) { fs::rename(data, data.string() + "-away"); },
       [](const fs::path& data) { fs::rename(data.string() + "-away", data); }},
      {"removed", [](const fs::path& data) { fs::remove_all(data); }, nullptr},
      {"replaced by a copy",
       [](const fs::path& data) {
         // The copy has the same content and finally the same path, but it is a different file on
         // disk. A check of the path's existence or of the bytes would miss the change.
         fs::copy(data, data.string() + "-copy", fs::copy_options::recursive);
         fs::remove_all(data);
         fs::rename(data.string() + "-copy", data);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array, and it
    // is built anew for each case to get a fresh folder.
    char pattern[] = TALVEX_TEST_TMP "/talvex-gone-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path data = fs::path(pattern) / "data";
    const fs::path file = data / "talvex.db";
    // The data folder doesn't exist yet; opening the Store creates it together with the file.
    auto opened = Store::open(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    Store& store = **opened;
    // One small change that can be repeated at will, so the same write is tried before, during and
    // after the folder's absence.
    auto write = [&] {
      return withWrite(store, Context::background(), [](Tx& tx) {
        tx.db().exec("UPDATE provider_settings SET priority = priority + 1");
      });
    };
    // Shows that the write works while the folder is in place, so the later refusal can only come
    // from taking it away.
    ASSERT_TRUE(write().has_value());
    // The Store stays open meanwhile. On POSIX systems an open file remains usable after it is
    // renamed or deleted, so SQLite alone could go on writing without an error.
    c.takeAway(data);
    auto refused = write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "файл базы данных " + file.string() +
                  " больше не в папке данных (папку удалили, переместили или заменили); "
                  "изменения не сохраняются, пока её не вернут на место");
    // The kind is checked besides the sentence, so callers can recognise this state without
    // comparing text.
    EXPECT_TRUE(is(refused.error(), ErrDatabaseGone));
    if (c.bringBack) {
      c.bringBack(data);
      // Uses the same Store without reopening it: the refusal lasts only as long as the path
      // doesn't lead to the opened file.
      auto again = write();
      EXPECT_TRUE(again.has_value()) << again.error().text();
    }
    (void)store.close();
    // Destroys the Store before its folder is deleted; the reference taken above must not be used
    // from here on.
    opened->reset();
    // With an error code the removal reports failure instead of throwing, so a leftover folder
    // doesn't fail the test.
    std::error_code ec;
    fs::remove_all(pattern, ec);
  }
}

}  // namespace
}  // namespace talvex::store
