// A run or a correction that the program's end cut short reads, after the next open, as it would
// have read had it ended there: its history point says what its report says.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/corrections.h"

namespace talvex::store {
namespace {

std::string fetchErrors(int failed, int total) {
  return "Ошибки получения данных: " + std::to_string(failed) + " из " + std::to_string(total) +
         " результатов. Результаты и ошибки сохранены; повторите проверку после устранения "
         "ошибок.";
}

// Two projects built alike, "cut" and "ended": the same runs go on in both; in "cut" the last
// one is left as the program's end leaves it, in "ended" it is closed the ordinary way.
class InterruptedRunTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* p : {"cut", "ended"}) {
      addProject(p);
      std::vector<std::int64_t> ids;
      for (int i = 0; i < 12; ++i)
        ids.push_back(addKeyword(p, "запрос " + std::to_string(i), i));
      keywords[p] = ids;
    }
  }

  model::HistoryPoint point(const std::string& project, const std::string& run) {
    auto history = projectHistory(store(), ctx(), project);
    EXPECT_TRUE(history.has_value()) << history.error().text();
    if (history) {
      for (const auto& h : *history) {
        if (h.checkId == run) return h;
      }
    }
    ADD_FAILURE() << "no history point " << run;
    return {};
  }

  // The history point against the run's own report, and against the twin that ended.
  void expectTrueSummary(const std::string& cutRun, const std::string& endedRun) {
    auto report = projectDetailAt(store(), ctx(), "cut", cutRun);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    const model::HistoryPoint cut = point("cut", cutRun);
    bool google = false, yandex = false;
    for (const auto& r : report->keywords) {
      google = google || r.google.status != "not_checked";
      yandex = yandex || r.yandex.status != "not_checked";
    }
    EXPECT_EQ(cut.hasGoogle, google);
    EXPECT_EQ(cut.hasYandex, yandex);
    EXPECT_EQ(cut.top10, report->project.top10);
    const model::HistoryPoint ended = point("ended", endedRun);
    EXPECT_EQ(cut.status, ended.status);
    EXPECT_EQ(cut.error, ended.error);
    EXPECT_EQ(cut.top10, ended.top10);
    EXPECT_EQ(cut.yandexAverage, ended.yandexAverage);
    EXPECT_EQ(cut.googleAverage, ended.googleAverage);
    EXPECT_EQ(cut.hasYandex, ended.hasYandex);
    EXPECT_EQ(cut.hasGoogle, ended.hasGoogle);
    EXPECT_EQ(cut.hasFrequency, ended.hasFrequency);
  }

  std::map<std::string, std::vector<std::int64_t>> keywords;
};

// A Yandex-only run carrying Google, cut after a quarter of its cells.
TEST_F(InterruptedRunTest, CutRunWithCarriedCellsIsSummarisedLikeAnEndedOne) {
  for (const std::string p : {"cut", "ended"}) {
    startRun(p + "-A", p, "2026-03-01T10:00:00+03:00", true, true, false);
    int i = 0;
    for (std::int64_t kw : keywords[p]) {
      pos(p + "-A", kw, "yandex", 20 + i);
      pos(p + "-A", kw, "google", 1 + i);
      ++i;
    }
    finish(p + "-A");
    startRun(p + "-B", p, "2026-03-02T10:00:00+03:00", true, false, false);
    for (int k = 0; k < 3; ++k)
      pos(p + "-B", keywords[p][static_cast<std::size_t>(k)], "yandex", 2);
  }
  // What the next open does to the cut run, "Стоп" did to the other.
  ASSERT_TRUE(completeCheck(store(), ctx(), "ended-B", "cancelled",
                            "Проверка была прервана закрытием программы")
                  .has_value());
  reopen();
  if (HasFatalFailure()) return;
  const model::HistoryPoint b = point("cut", "cut-B");
  EXPECT_EQ(b.status, "cancelled");
  EXPECT_TRUE(b.hasGoogle);
  ASSERT_TRUE(b.googleAverage.has_value());
  EXPECT_EQ(b.top10, 10);  // the 10 carried Google cells at 1..10; the 3 Yandex cells at 2
  expectTrueSummary("cut-B", "ended-B");
}

// A correction of a failed run's 8 failed cells (of 10 planned), cut after 3 of them.
TEST_F(InterruptedRunTest, CutCorrectionIsRestatedAtTheNextOpen) {
  for (const std::string p : {"cut", "ended"}) {
    startRun(p + "-A", p, "2026-03-01T10:00:00+03:00", true, false, false);
    int i = 0;
    for (std::int64_t kw : keywords[p]) {
      if (i < 8) {
        pos(p + "-A", kw, "yandex", std::nullopt, "нет ответа");
      } else {
        pos(p + "-A", kw, "yandex", 40 + i);
      }
      ++i;
    }
    ASSERT_TRUE(completeCheck(store(), ctx(), p + "-A", "failed", fetchErrors(8, 10)).has_value());
    for (int k = 0; k < 3; ++k) {
      model::ReportCellCorrection c;
      c.keywordId = keywords[p][static_cast<std::size_t>(k)];
      c.phrase = "запрос " + std::to_string(k);
      c.engine = "yandex";
      c.status = "found";
      c.position = 3 + k;
      c.depth = 100;
      c.provider = "xmlriver";
      ASSERT_TRUE(saveReportCorrection(store(), ctx(), p, p + "-A", c).has_value());
    }
  }
  auto closed = closeCorrectedReport(
      store(), ctx(), "ended", "ended-A", [](std::int64_t failed, std::int64_t total) {
        return fetchErrors(static_cast<int>(failed), static_cast<int>(total));
      });
  ASSERT_TRUE(closed.has_value()) << closed.error().text();
  reopen();
  if (HasFatalFailure()) return;
  const model::HistoryPoint a = point("cut", "cut-A");
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.error, fetchErrors(5, 10));
  EXPECT_EQ(a.top10, 3);
  expectTrueSummary("cut-A", "ended-A");
  // Restated once: a later open finds nothing left to do and changes nothing.
  exec("UPDATE checks SET error = 'как было' WHERE id = 'cut-A'");
  reopen();
  if (HasFatalFailure()) return;
  EXPECT_EQ(point("cut", "cut-A").error, "как было");
}

// The ends an earlier process could not write (its disk refused them) are noted beside the
// database: the next open closes those runs with the status, words and time their jobs ended
// with, leaves a run that ended meanwhile as it is, cancels the others as the quit's, and skips
// whatever in the file it cannot read. The file is emptied afterwards.
TEST_F(InterruptedRunTest, NotedEndsCloseTheirRunsWithTheJobsWordsAndADamagedNoteRefusesNothing) {
  startRun("cut-A", "cut", "2026-03-01T10:00:00+03:00", true, false, false);
  pos("cut-A", keywords["cut"][0], "yandex", 4);
  startRun("ended-A", "ended", "2026-03-01T10:00:00+03:00", true, false, false);
  pos("ended-A", keywords["ended"][0], "yandex", 5);
  finish("ended-A");
  startRun("ended-B", "ended", "2026-03-02T10:00:00+03:00", true, false, false);
  const std::string disk = "сохранить завершение проверки: на диске не осталось места для базы "
                           "данных; освободите место и повторите";
  const std::string note = "end1\tcut-A\tcut\tfailed\t2026-03-01T10:05:00.5+03:00\t" + disk +
                           "\n"
                           "end1\tcut-A\n"
                           "end1\tended-A\tended\tcancelled\t2026-03-01T10:05:00+03:00\tне то\n"
                           "end1\tended-B\tended\tfailed\tвчера\tне то\n"
                           "end2\tended-B\tended\tfailed\t2026-03-01T10:05:00+03:00\tне то\n"
                           "\xff\xfe\n";
  const std::filesystem::path file = dbPath().string() + "-ends";
  testkit::writeAll(file, note + std::string(1, '\0') + "end1\tended-B\tended\tfailed\t" +
                              "2026-03-01T10:05:00+03:00\tпосле конца\n");
  reopen();
  if (HasFatalFailure()) return;
  const model::HistoryPoint a = point("cut", "cut-A");
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(scalar("SELECT error FROM checks WHERE id = 'cut-A'"), disk);
  EXPECT_EQ(scalar("SELECT completed_at FROM checks WHERE id = 'cut-A'"),
            "2026-03-01T10:05:00.5+03:00");
  EXPECT_EQ(point("ended", "ended-A").status, "completed");
  const model::HistoryPoint b = point("ended", "ended-B");
  EXPECT_EQ(b.status, "cancelled");
  EXPECT_EQ(b.error, "Проверка была прервана закрытием программы");
  const std::string after = testkit::readAll(file);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), '\0');
}

}  // namespace

// A run cut short while it lies in the trash, alone or with its project or its project's folder:
// the start is never refused; the run is closed as cancelled, summarised from its own cells, and
// summarised from its report at a start after its restoration.
TEST_F(InterruptedRunTest, CutRunInTheTrashNeitherRefusesTheStartNorKeepsAStaleSummary) {
  struct Case {
    const char* name;
    const char* trash;    // puts run "cut-B" of project "cut" into the trash
    const char* restore;  // takes it out again
  };
  const Case cases[] = {
      {"run", "INSERT INTO archive_checks(check_id, archived_at) VALUES ('cut-B', 'x')",
       "DELETE FROM archive_checks"},
      {"project", "INSERT INTO archive_projects(project_id, archived_at) VALUES ('cut', 'x')",
       "DELETE FROM archive_projects"},
      {"folder",
       "INSERT INTO archive_folders(batch_id, node_id, name, path, archived_at) "
       "VALUES ('b', 'n', 'Папка', 'Папка', 'x'); "
       "INSERT INTO archive_folder_projects(project_id, batch_id) VALUES ('cut', 'b')",
       "DELETE FROM archive_folder_projects; DELETE FROM archive_folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM checks");
    for (const std::string p : {"cut", "ended"}) {
      startRun(p + "-A", p, "2026-03-01T10:00:00+03:00", true, true, false);
      int i = 0;
      for (std::int64_t kw : keywords[p]) {
        pos(p + "-A", kw, "yandex", 20 + i);
        pos(p + "-A", kw, "google", 1 + i);
        ++i;
      }
      finish(p + "-A");
      // Google is carried into B.
      startRun(p + "-B", p, "2026-03-02T10:00:00+03:00", true, false, false);
      for (int k = 0; k < 3; ++k)
        pos(p + "-B", keywords[p][static_cast<std::size_t>(k)], "yandex", 2);
    }
    ASSERT_TRUE(completeCheck(store(), ctx(), "ended-B", "cancelled",
                              "Проверка была прервана закрытием программы")
                    .has_value());
    exec(c.trash);
    reopen();
    if (HasFatalFailure()) return;
    EXPECT_EQ(scalar("SELECT status || ' ' || error FROM checks WHERE id = 'cut-B'"),
              "cancelled Проверка была прервана закрытием программы");
    exec(c.restore);
    reopen();
    if (HasFatalFailure()) return;
    expectTrueSummary("cut-B", "ended-B");
  }
}

}  // namespace talvex::store
