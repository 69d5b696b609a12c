/*
 * Tests the life of a stored run: saving position and frequency cells, recording progress,
 * completing the run, and the size of the write-ahead log around its end. Each test on the fixture
 * starts with run A of project p still open and collecting all three columns. Two longer tests
 * write 6000 large rows while readers hold old snapshots, then check that the log file shrinks
 * once both the run and the readers have ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "report_fixture.h"
#include "store/db.h"

namespace talvex::store {
namespace {

// Leaves run A unfinished, so a test can still save cells and decides for itself when the run
// ends.
class CheckRunTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    kw = addKeyword("p", "окна", 1);
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, true);
  }
  std::int64_t kw = 0;
};

TEST_F(CheckRunTest, SavePositionDepthRule) {
  struct Case {
    std::vector<std::int64_t> depths;
    const char* wantError;
    const char* wantDepth;
  };
  // The cases share one cell and depend on their order. No depth and depth 0 both store 100, the
  // third case stores 30, and the two refused ones must leave that 30 in place.
  const Case cases[] = {
      {{}, "", "100"},
      {{0}, "", "100"},
      {{30}, "", "30"},
      {{20}, "глубина проверки должна быть 10, 30, 50 или 100", "30"},
      {{10, 30}, "укажите одну глубину проверки", "30"},
  };
  for (const auto& [depths, wantError, wantDepth] : cases) {
    auto st = savePosition(store(), ctx(), "A", kw, "yandex", 4, "u", "xmlriver", 5, "", depths);
    EXPECT_EQ(st.has_value() ? std::string() : st.error().text(), wantError);
    EXPECT_EQ(scalar("SELECT check_depth FROM positions WHERE check_id = 'A'"), wantDepth);
  }
}

TEST_F(CheckRunTest, SavingACellAgainReplacesItsValuesInOneRow) {
  pos("A", kw, "google", 4);
  // The old date reveals how the row is replaced: deleting and inserting it would set a new
  // created_at, whereas an update in place keeps this one.
  exec("UPDATE positions SET created_at = '2000-01-01 00:00:00'");
  // A failed retry must also clear the earlier position 4, so that no old value stands beside the
  // error.
  pos("A", kw, "google", std::nullopt, "сбой", 50);
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || IFNULL(position, 'NULL') || '|' || error || '|' || "
                   "check_depth || '|' || created_at FROM positions"),
            "1|NULL|сбой|50|2000-01-01 00:00:00");
}

TEST_F(CheckRunTest, FrequencyWithoutValueKeepsKeywordsLastFrequency) {
  freq("A", kw, 900);
  EXPECT_EQ(scalar("SELECT frequency FROM keywords"), "900");
  // The missing value overwrites the result of this run, but the keyword keeps its last known 900,
  // so the two tables now differ on purpose.
  freq("A", kw, std::nullopt, "нет ответа");
  EXPECT_EQ(scalar("SELECT frequency FROM keywords"), "900");
  EXPECT_EQ(scalar("SELECT IFNULL(frequency, 'NULL') || '|' || error FROM frequency_results"),
            "NULL|нет ответа");
}

TEST_F(CheckRunTest, ProgressNeverGoesBack) {
  ASSERT_TRUE(setCheckProgress(store(), ctx(), "A", 7).has_value());
  // A lower count is accepted without an error and has no effect: after 7 and then 5 the stored
  // value is 7.
  ASSERT_TRUE(setCheckProgress(store(), ctx(), "A", 5).has_value());
  EXPECT_EQ(scalar("SELECT completed_items FROM checks WHERE id = 'A'"), "7");
}

TEST_F(CheckRunTest, CompleteSetsStatusTimeAndSummary) {
  pos("A", kw, "yandex", 4);
  // A run that ends as failed still gets its completion time and a summary, here the average 4.0
  // of its single position.
  ASSERT_TRUE(completeCheck(store(), ctx(), "A", "failed", "Не все ячейки получены").has_value());
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM checks WHERE id = 'A'"),
            "failed|Не все ячейки получены");
  auto completed = scalar("SELECT completed_at FROM checks WHERE id = 'A'");
  EXPECT_TRUE(timeNs(completed).has_value()) << completed;
  EXPECT_EQ(scalar("SELECT yandex_average FROM check_summaries WHERE check_id = 'A'"), "4.0");
}

// The write-ahead log grows while a reader keeps an old snapshot during a check, and shrinks
// again once the check ends: it never stays at its peak beside the database.
TEST_F(CheckRunTest, TheLogShrinksAfterACheckThatReadersMadeItGrow) {
  // SQLite keeps the log beside the database, under the same name with -wal added.
  const std::filesystem::path wal = dbPath().string() + "-wal";
  // The recursion yields 2999 phrases, which with kw makes 3000 keywords; two engines each give
  // the 6000 positions counted at the end.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
       "INSERT INTO keywords(project_id, phrase, sort_order, active) "
       "SELECT 'p', 'запрос ' || i, i + 1, 1 FROM n");
  // A reader of the report, its snapshot held over the whole run.
  SQLite::Database reader(dbPath().string(), SQLite::OPEN_READONLY);
  // BEGIN alone takes no snapshot; the SELECT after it does. From then on a checkpoint cannot
  // reset the log past this reader, so the log goes on growing.
  reader.exec("BEGIN");
  EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM checks").getInt(), 1);
  std::uintmax_t peak = 0;
  for (int batch = 0; batch < 4; ++batch) {
    // 400 random bytes in hex add 800 characters to each url, about 4.8 MB over all rows, which
    // drives the log past its limit. The remainder of the id by 4 splits the keywords into four
    // separate writes.
    exec("INSERT INTO positions(check_id, keyword_id, engine, position, check_depth, url, "
         "provider, duration_ms, error, result_status) "
         "SELECT 'A', k.id, e.engine, 7, 100, 'https://example.ru/' || hex(randomblob(400)), "
         "'xmlriver', 120, '', '' FROM keywords k, (SELECT 'yandex' AS engine UNION ALL "
         "SELECT 'google') e WHERE k.project_id = 'p' AND k.id % 4 = " +
         std::to_string(batch));
    peak = std::max(peak, std::filesystem::file_size(wal));
  }
  // The reader ends before the run is finished, so nothing holds the log back when completion
  // tries to shrink it.
  reader.exec("COMMIT");
  ASSERT_GT(peak, kLogSizeLimit) << "the run should have made the log grow past its bound";
  finish("A");
  const std::uintmax_t after = std::filesystem::file_size(wal);
  std::cout << "log: peak " << peak << " bytes, after the check " << after << " bytes\n";
  EXPECT_LE(after, kLogSizeLimit);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM positions WHERE check_id = 'A'"), "6000");
}

// Readers of the report that hold their snapshots past the end of a check keep the log from
// being emptied then; once the last of them is done, the log is emptied without a further write.
TEST_F(CheckRunTest, TheLogShrinksOnceReadersThatOutlivedTheCheckAreDone) {
  const std::filesystem::path wal = dbPath().string() + "-wal";
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
       "INSERT INTO keywords(project_id, phrase, sort_order, active) "
       "SELECT 'p', 'запрос ' || i, i + 1, 1 FROM n");
  // Store readers, each in its own read transaction, opened at different points of the run.
  std::vector<std::optional<Lease>> leases;
  // Declared after the leases and therefore destroyed before them, so a transaction never outlives
  // the lease it was opened on.
  std::vector<std::optional<Tx>> reads;
  // With room reserved, emplace_back does not move the earlier leases while transactions opened on
  // them are still active.
  leases.reserve(3);
  reads.reserve(3);
  const auto startReader = [&] {
    auto lease = store().acquire(ctx());
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    leases.emplace_back(std::move(*lease));
    auto tx = Tx::read(*leases.back());
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    reads.emplace_back(std::move(*tx));
    // Reading inside the transaction makes sure that a snapshot is held, since a deferred BEGIN by
    // itself takes none.
    EXPECT_EQ(reads.back()->db().execAndGet("SELECT COUNT(*) FROM checks").getInt(), 1);
  };
  for (int batch = 0; batch < 4; ++batch) {
    // Readers open before the first three batches, so each sees a different state, and the last
    // batch is written with all three open.
    if (batch < 3) startReader();
    exec("INSERT INTO positions(check_id, keyword_id, engine, position, check_depth, url, "
         "provider, duration_ms, error, result_status) "
         "SELECT 'A', k.id, e.engine, 7, 100, 'https://example.ru/' || hex(randomblob(400)), "
         "'xmlriver', 120, '', '' FROM keywords k, (SELECT 'yandex' AS engine UNION ALL "
         "SELECT 'google') e WHERE k.project_id = 'p' AND k.id % 4 = " +
         std::to_string(batch));
  }
  finish("A");
  // Measured after the run has finished but with the readers still open, so completion has not
  // been able to shrink the log.
  const std::uintmax_t peak = std::filesystem::file_size(wal);
  ASSERT_GT(peak, kLogSizeLimit) << "the readers should have kept the log at its peak";
  // The readers end one by one; the log may be emptied only after the last.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // The transaction ends before its lease is given back, so the connection is returned without
    // an open snapshot.
    reads[i].reset();
    leases[i].reset();
    if (i + 1 < reads.size()) {
      EXPECT_EQ(std::filesystem::file_size(wal), peak);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uintmax_t after = std::filesystem::file_size(wal);
  // The log is emptied at no fixed moment after the last reader, so the test polls every 5 ms for
  // up to 20 seconds. The deadline only ends the wait; the check after the loop decides the
  // result.
  while (after > kLogSizeLimit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = std::filesystem::file_size(wal);
  }
  std::cout << "log: peak " << peak << " bytes, once the readers were done " << after << " bytes\n";
  EXPECT_LE(after, kLogSizeLimit);
  // Read after the log has shrunk, to show that its contents reached the database and that the run
  // stayed completed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM positions WHERE check_id = 'A'"), "6000");
  EXPECT_EQ(scalar("SELECT status FROM checks WHERE id = 'A'"), "completed");
}

TEST_F(CheckRunTest, CompletingAnUnknownRunChangesNothing) {
  // An unknown id counts as success for both calls, and neither of them may create a run or a
  // summary for it.
  EXPECT_TRUE(completeCheck(store(), ctx(), "ghost", "completed", "").has_value());
  EXPECT_TRUE(setCheckProgress(store(), ctx(), "ghost", 3).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_summaries WHERE check_id = 'ghost'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE id = 'ghost'"), 0);
}

TEST(CheckTimeTest, WritersRefuseTimesTheOrderingCannotRead) {
  EXPECT_TRUE(validateCheckTime("2026-03-01T10:00:00.5+03:00").has_value());
  // A space in place of the T and a missing zone are accepted too, as is a fraction of a second
  // above; a date that starts with the day is not.
  EXPECT_TRUE(validateCheckTime("2026-03-01 10:00:00").has_value());
  auto bad = validateCheckTime("01.03.2026");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "неверная дата проверки");
}

}  // namespace
}  // namespace talvex::store
