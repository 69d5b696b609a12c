#include <sys/stat.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "store/backup.h"
#include "store/db.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::readAll;

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class BackupTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO projects(id, name) VALUES ('p1', 'Первый'), ('p2', 'Второй')");
    // Enough pages that the copy takes several steps of 256 pages.
    exec("CREATE TABLE filler(v BLOB); "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO filler SELECT randomblob(2000) FROM n;");
  }
  std::filesystem::path target() const { return dir() / "backups" / "copy.db"; }
};

TEST_F(BackupTest, CopiesAVerifiedSelfContainedFile) {
  auto st = backupDatabase(Context::background(), dbPath(), target());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(modeOf(target()), 0600u);
  EXPECT_EQ(modeOf(target().parent_path()), 0755u);
  EXPECT_FALSE(std::filesystem::exists(target().string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(target().string() + "-shm"));

  SQLite::Database copy(target().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("SELECT group_concat(name, ',') FROM "
                            "(SELECT name FROM projects ORDER BY id)")
                .getString(),
            "Первый,Второй");
  EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM filler").getInt(), 2000);
  EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // Reading the copy leaves no companions either.
  EXPECT_FALSE(std::filesystem::exists(target().string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(target().string() + "-shm"));
}

// Another connection commits without pause while the backup runs: the copy still completes,
// and it is the source as it stood at one commit.
TEST_F(BackupTest, FinishesWhileAnotherConnectionKeepsCommitting) {
  // Some 16 MB: a copy of 4,000 pages in steps of 256, each a chance for a commit in between.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO filler SELECT randomblob(2000) FROM n; "
       "ALTER TABLE filler ADD COLUMN tag INTEGER NOT NULL DEFAULT 0; "
       "CREATE TABLE writes(n INTEGER PRIMARY KEY);");
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};
  std::string writerError;
  std::thread writer([&] {
    SQLite::Database db(dbPath().string(), SQLite::OPEN_READWRITE, 5000);
    try {
      for (std::int64_t n = 1; !stop.load(); ++n) {
        // Each commit touches the log and one filler row far from the last one.
        db.exec("BEGIN IMMEDIATE; INSERT INTO writes(n) VALUES (" + std::to_string(n) +
                "); UPDATE filler SET tag = " + std::to_string(n) +
                " WHERE rowid = " + std::to_string((n * 7) % 8000 + 1) + "; COMMIT;");
        committed = n;
      }
    } catch (const std::exception& e) {
      writerError = e.what();
    }
  });
  // Bounded: without a snapshot of its own the backup restarts at every commit and never ends.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto st = backupDatabase(ctx, dbPath(), target());
  const std::int64_t during = committed.load();
  stop = true;
  writer.join();
  cancel();
  ASSERT_TRUE(writerError.empty()) << writerError;
  ASSERT_TRUE(st.has_value()) << st.error().text();

  SQLite::Database copy(target().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
  const std::int64_t n = copy.execAndGet("SELECT COUNT(*) FROM writes").getInt64();
  EXPECT_EQ(copy.execAndGet("SELECT COALESCE(MAX(n), 0) FROM writes").getInt64(), n);
  EXPECT_LE(n, during);
  // Every filler row as commit n left it: tagged by the last commit up to n that touched it.
  std::vector<std::int64_t> expected(8001, 0);
  for (std::int64_t i = 1; i <= n; ++i)
    expected[static_cast<std::size_t>((i * 7) % 8000 + 1)] = i;
  SQLite::Statement q(copy, "SELECT rowid, tag FROM filler ORDER BY rowid");
  int rows = 0, wrong = 0;
  while (q.executeStep()) {
    ++rows;
    if (q.getColumn(1).getInt64() != expected[static_cast<std::size_t>(q.getColumn(0).getInt64())])
      ++wrong;
  }
  EXPECT_EQ(rows, 8000);
  EXPECT_EQ(wrong, 0);
  copy.exec("ATTACH DATABASE '" + dbPath().string() + "' AS src");
  EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM filler c JOIN src.filler s ON s.rowid = c.rowid "
                            "WHERE s.v = c.v")
                .getInt(),
            8000);
  EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM projects").getInt(), 2);
}

TEST_F(BackupTest, ExistingTargetIsRefusedAndLeftAsItWas) {
  std::filesystem::create_directories(target().parent_path());
  std::ofstream(target()) << "keep me";
  auto st = backupDatabase(Context::background(), dbPath(), target());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "создать новый файл резервной копии: open " + target().string() + ": уже существует");
  EXPECT_EQ(readAll(target()), "keep me");
}

TEST_F(BackupTest, CancelledBackupLeavesNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto st = backupDatabase(ctx, dbPath(), target());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_TRUE(std::filesystem::is_empty(target().parent_path()));
}

// Said in Russian, and the target's folder is not made: with the data folder removed under the
// program, that would build it anew.
TEST_F(BackupTest, MissingSourceIsSaidInRussianAndLeavesNothing) {
  auto st = backupDatabase(Context::background(), dir() / "missing.db", target());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "резервное копирование базы: файл базы данных " +
                                   (dir() / "missing.db").string() + " не найден");
  EXPECT_FALSE(std::filesystem::exists(target().parent_path()));
}

TEST_F(BackupTest, DamagedSourceFailsVerificationAndLeavesNothing) {
  // A damaged page of the filler table's tree: copied as it is, found by the integrity check.
  const auto damaged = dir() / "damaged.db";
  {
    SQLite::Database db(damaged.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(v TEXT); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO t SELECT printf('%0100d', i) FROM n;");
  }
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 2 + 100);
    const std::string junk(200, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto st = backupDatabase(Context::background(), damaged, target());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("резервная копия повреждена: ", 0), 0u) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(target().parent_path()));
}

}  // namespace
}  // namespace talvex::store
