#include "store/cell_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report_fixture.h"
#include "store/db.h"

namespace talvex::store {
namespace {

using namespace std::chrono_literals;

// What the writer reported for one cell, with what the database held at that moment.
struct Heard {
  std::string cell;  // "" when saved, else the error's text
  std::string progress;
  std::int64_t saved = 0;
  bool stored = false;  // the cell's row was readable from another connection when reported
};

class CellWriterTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    for (int i = 0; i < 4; ++i)
      kws.push_back(addKeyword("p", "запрос " + std::to_string(i), i));
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, true);
  }

  // Holds the database's write lock from another connection until release(), so that the
  // writer's next transaction waits and the cells submitted meanwhile queue behind it.
  class WriteLock {
  public:
    explicit WriteLock(Store& store) : lease_(store.acquire(Context::background())) {
      EXPECT_TRUE(lease_.has_value());
      if (lease_) {
        EXPECT_TRUE(execSql(*lease_, "BEGIN IMMEDIATE").has_value());
      }
    }
    ~WriteLock() { release(); }
    void release() {
      if (lease_ && !released_) {
        EXPECT_TRUE(execSql(*lease_, "ROLLBACK").has_value());
      }
      released_ = true;
    }

  private:
    Result<Lease> lease_;
    bool released_ = false;
  };

  PositionCell position(std::int64_t keywordId, std::int64_t at,
                        std::vector<std::int64_t> depths = {10}) {
    PositionCell c;
    c.checkId = "A";
    c.keywordId = keywordId;
    c.engine = "yandex";
    c.position = at;
    c.url = "https://example.ru/" + std::to_string(at);
    c.provider = "xmlriver";
    c.durationMs = 40;
    c.depths = std::move(depths);
    return c;
  }

  bool stored(std::int64_t keywordId) {
    return scalar("SELECT COUNT(*) FROM positions WHERE check_id = 'A' AND keyword_id = " +
                  std::to_string(keywordId)) == "1";
  }

  CellDone listen(std::size_t index, std::int64_t keywordId) {
    return [this, index, keywordId](const CellSaved& r) {
      Heard h;
      h.cell = r.cell ? "" : r.cell.error().text();
      h.progress = r.progress ? "" : r.progress.error().text();
      h.saved = r.saved;
      h.stored = stored(keywordId);
      std::lock_guard lock(mu);
      if (heard.size() <= index) heard.resize(index + 1);
      heard[index] = h;
      order.push_back(index);
    };
  }

  std::vector<std::int64_t> kws;
  std::mutex mu;
  std::vector<Heard> heard;
  std::vector<std::size_t> order;
  std::vector<std::string> late;
};

TEST_F(CellWriterTest, ABatchWithBadCellsIsWrittenAgainCellByCell) {
  CellWriter::Options o;
  o.progressCheckId = "A";
  CellWriter writer(store(), o);
  struct Case {
    PositionCell cell;
    const char* error;  // a prefix of the reported error; "" when saved
  };
  std::vector<Case> cases = {
      {position(kws[0], 3), ""},
      {position(kws[1], 5), ""},
      {position(999999, 7), "FOREIGN KEY constraint failed"},  // no such keyword
      {position(kws[2], 9), ""},
      {position(kws[3], 11, {10, 30}), "укажите одну глубину проверки"},
  };
  {
    WriteLock lock(store());
    for (std::size_t i = 0; i < cases.size(); ++i)
      ASSERT_TRUE(writer.submit(cases[i].cell, listen(i, cases[i].cell.keywordId)));
    lock.release();
    writer.flush();
  }
  ASSERT_EQ(heard.size(), cases.size());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  const std::int64_t savedAfter[] = {1, 2, 2, 3, 3};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].cell.rfind(cases[i].error, 0), 0u) << heard[i].cell;
    EXPECT_EQ(heard[i].cell.empty(), std::string(cases[i].error).empty());
    EXPECT_EQ(heard[i].progress, "");
    EXPECT_EQ(heard[i].saved, savedAfter[i]);
    EXPECT_EQ(heard[i].stored, heard[i].cell.empty());
  }
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(position, ',') FROM (SELECT position FROM positions "
                   "WHERE check_id = 'A' ORDER BY position)"),
            "3,5,9");
  EXPECT_EQ(scalar("SELECT completed_items FROM checks WHERE id = 'A'"), "3");
}

TEST_F(CellWriterTest, FrequencyAndCorrectionCellsGoThroughTheSameBatches) {
  CellWriter writer(store());
  FrequencyCell f;
  f.checkId = "A";
  f.keywordId = kws[0];
  f.frequency = 1200;
  f.provider = "xmlriver";
  ASSERT_TRUE(writer.submit(f, listen(0, kws[0])));
  // A correction needs a finished run; "A" is still running.
  CorrectionCell c;
  c.projectId = "p";
  c.checkId = "A";
  c.cell.keywordId = kws[1];
  c.cell.phrase = "запрос 1";
  c.cell.engine = "google";
  c.cell.status = "found";
  c.cell.position = 4;
  c.cell.depth = 10;
  c.cell.provider = "xmlriver";
  ASSERT_TRUE(writer.submit(c, listen(1, kws[1])));
  writer.flush();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].cell, "");
  EXPECT_EQ(heard[1].cell, "дождитесь завершения выбранного отчёта");
  EXPECT_EQ(scalar("SELECT frequency FROM frequency_results WHERE check_id = 'A'"), "1200");
  EXPECT_EQ(scalar("SELECT frequency FROM keywords WHERE id = " + std::to_string(kws[0])), "1200");
  // No progress is kept without a run to keep it for.
  EXPECT_EQ(scalar("SELECT completed_items FROM checks WHERE id = 'A'"), "0");

  finish("A");
  ASSERT_TRUE(writer.submit(c, listen(2, kws[1])));
  writer.flush();
  EXPECT_EQ(heard[2].cell, "");
  EXPECT_EQ(scalar("SELECT position FROM report_cell_overlays WHERE check_id = 'A'"), "4");
}

TEST_F(CellWriterTest, CloseWritesEveryQueuedCellBeforeItReturns) {
  CellWriter::Options o;
  o.progressCheckId = "A";
  o.maxBatch = 3;
  // The first batch waits on the lock below for as long as the test takes to release it.
  o.writeTimeout = 120s;
  auto writer = std::make_unique<CellWriter>(store(), o);
  WriteLock lock(store());
  // Cells of the same four keywords saved again and again: each save replaces the row.
  constexpr int kCells = 20;
  for (int i = 0; i < kCells; ++i) {
    ASSERT_TRUE(writer->submit(position(kws[static_cast<std::size_t>(i % 4)], i + 1),
                               listen(static_cast<std::size_t>(i), kws[i % 4])));
  }
  auto closing = std::async(std::launch::async, [&] { writer->close(); });
  // Until the close has begun, a cell is still taken: the probes are cells that their own rules
  // refuse (two depths), so that one taken changes no row and no count of saved cells.
  int probesTaken = 0;
  std::atomic<int> probesHeard = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (writer->submit(position(kws[0], 99, {10, 30}), [&](const CellSaved& r) {
    if (!r.cell) ++probesHeard;
  })) {
    ++probesTaken;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the close never began";
  }
  // Refused while the lock still holds the first batch: the close waits for the queued cells.
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  lock.release();
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(probesHeard.load(), probesTaken);
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kCells));
  for (int i = 0; i < kCells; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[static_cast<std::size_t>(i)].cell, "");
    EXPECT_TRUE(heard[static_cast<std::size_t>(i)].stored);
    EXPECT_EQ(heard[static_cast<std::size_t>(i)].saved, i + 1);
  }
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(position, ',') FROM (SELECT position FROM positions "
                   "WHERE check_id = 'A' ORDER BY keyword_id)"),
            "17,18,19,20");
  EXPECT_EQ(scalar("SELECT completed_items FROM checks WHERE id = 'A'"), "20");
}

TEST_F(CellWriterTest, CellsQueuedWhenTheStoreClosesAreReportedUnsaved) {
  {
    CellWriter writer(store());
    WriteLock lock(store());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(writer.submit(
          position(kws[static_cast<std::size_t>(i)], i + 1), [&, i](const CellSaved& r) {
            std::lock_guard l(mu);
            heard.resize(4);
            heard[static_cast<std::size_t>(i)].cell = r.cell ? "" : r.cell.error().text();
          }));
    }
    ASSERT_TRUE(store().close().has_value());
    lock.release();
    writer.flush();
    // Cells given once the store has closed.
    for (int i = 2; i < 4; ++i) {
      ASSERT_TRUE(
          writer.submit(position(kws[static_cast<std::size_t>(i)], 50), [&, i](const CellSaved& r) {
            std::lock_guard l(mu);
            late.push_back(r.cell ? "" : r.cell.error().text());
          }));
    }
    writer.close();
  }
  EXPECT_EQ(late, (std::vector<std::string>{"база данных закрыта", "база данных закрыта"}));
  ASSERT_EQ(heard.size(), 4u);
  reopen();
  // A batch already under way when the store closed may have committed; every cell that is
  // stored was reported saved, every other one with the closed store's error.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& h = heard[static_cast<std::size_t>(i)];
    if (stored(kws[static_cast<std::size_t>(i)])) {
      EXPECT_EQ(h.cell, "");
    } else {
      EXPECT_EQ(h.cell, "база данных закрыта");
    }
    EXPECT_NE(scalar("SELECT position FROM positions WHERE keyword_id = " +
                     std::to_string(kws[static_cast<std::size_t>(i)])),
              "50");
  }
}

}  // namespace
}  // namespace talvex::store
