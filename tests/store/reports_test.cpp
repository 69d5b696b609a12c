/*
 * Checks what project reports, run history and list figures show for runs stored in the database.
 * The usual path is to start a run, write its cells, end it and read the result through the report
 * functions, with some values also read by direct SQL. Cells go in before the run ends, since its
 * summary and carried values are in place once it has ended. ReportRowsTest supplies two finished
 * runs and three keywords that its tests build on, while tests on ReportStoreTest set up their own
 * project.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "report_fixture.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/project_list.h"

namespace talvex::store {
namespace {

// Project "p": "alpha" and "beta" active, "gamma" inactive. Run A checks every column; run B
// only Yandex and carries Google and frequency from A.
class ReportRowsTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    alpha = addKeyword("p", "alpha", 1);
    beta = addKeyword("p", "beta", 2);
    gamma = addKeyword("p", "gamma", 3, false);
    // The three flags stand for Yandex, Google and frequency, in that order. Beta gets no
    // frequency cell although the column is checked, so run B has nothing to carry for it.
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, true);
    pos("A", alpha, "yandex", 3);
    pos("A", alpha, "google", 15);
    freq("A", alpha, 1200);
    // An empty position with an error text reads as "error"; without one, as for beta on Google,
    // it reads as "not_found".
    pos("A", beta, "yandex", std::nullopt, "timeout https://api.example/?key=SECRET1");
    pos("A", beta, "google", std::nullopt);
    // An inactive keyword can still own a cell. Its first place here would raise the top 10 count
    // of run B from 2 to 3 if it were carried or counted there.
    pos("A", gamma, "yandex", 1);
    finish("A");
    startRun("B", "p", "2026-03-02T10:00:00+03:00", true, false, false);
    pos("B", alpha, "yandex", 5, "", 30);
    pos("B", beta, "yandex", 8);
    finish("B");
  }
  // Row ids of the keywords, filled in by SetUp; the tests find report rows by them rather than by
  // place in the list.
  std::int64_t alpha = 0, beta = 0, gamma = 0;
};

TEST_F(ReportRowsTest, CurrentViewTakesNewestCellsAndCarriedValuesWithoutComparison) {
  // An empty run id asks for the current view, which can take each column from a different run.
  auto rows = rowsAt("p", "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].phrase, "alpha");
  EXPECT_EQ(rows[2].phrase, "gamma");
  const auto& a = row(rows, alpha);
  EXPECT_EQ(a.yandex.position, 5);
  EXPECT_EQ(a.yandex.depth, 30);
  EXPECT_EQ(a.yandex.status, "found");
  EXPECT_EQ(a.yandex.previous.position, 3);
  EXPECT_EQ(a.yandex.previous.status, "found");
  EXPECT_EQ(a.yandex.previous.checkId, "A");
  EXPECT_EQ(a.yandex.checkId, "B");
  // Google comes through the carried cell of B, naming A; a carried value has no previous one.
  EXPECT_EQ(a.google.position, 15);
  // checkId is the run whose report supplied the cell, carriedFromCheckId the run that measured
  // it. The check time belongs to the measuring run, so it is the start of A and not of B.
  EXPECT_EQ(a.google.checkId, "B");
  EXPECT_EQ(a.google.carriedFromCheckId, "A");
  EXPECT_EQ(a.google.checkedAt, scalar("SELECT started_at FROM checks WHERE id = 'A'"));
  EXPECT_EQ(a.google.previous.status, "not_checked");
  EXPECT_EQ(a.google.previous.position, std::nullopt);
  EXPECT_EQ(a.google.previous.checkId, "");
  EXPECT_EQ(a.frequency.value, 1200);
  EXPECT_EQ(a.frequency.status, "found");
  EXPECT_EQ(a.frequency.carriedFromCheckId, "A");
  EXPECT_EQ(a.lastProvider, "xmlriver");
  EXPECT_EQ(a.lastDurationMs, 120);

  const auto& b = row(rows, beta);
  // A failed cell still counts as the previous one: beta had only an error in A, and that is
  // reported instead of being skipped.
  EXPECT_EQ(b.yandex.previous.status, "error");
  EXPECT_EQ(b.google.status, "not_found");
  EXPECT_EQ(b.google.carriedFromCheckId, "A");
  EXPECT_EQ(b.frequency.status, "not_checked");
  EXPECT_FALSE(row(rows, gamma).active);
}

TEST_F(ReportRowsTest, ChosenRunShowsOnlyItsOwnCells) {
  auto rows = rowsAt("p", "A");
  const auto& a = row(rows, alpha);
  EXPECT_EQ(a.yandex.position, 3);
  // No run precedes A, so its cells have nothing to be compared with, even though B holds newer
  // ones.
  EXPECT_EQ(a.yandex.previous.status, "not_checked");
  EXPECT_EQ(a.google.position, 15);
  EXPECT_EQ(a.google.carriedFromCheckId, "");
  EXPECT_EQ(a.frequency.value, 1200);
  const auto& b = row(rows, beta);
  EXPECT_EQ(b.yandex.status, "error");
  // Error texts are redacted before they reach a row.
  EXPECT_EQ(b.yandex.error.find("SECRET1"), std::string::npos) << b.yandex.error;
  // The address is replaced by a placeholder, so the reader still sees that something was removed.
  // The row's lastError has to repeat this cleaned text, not the stored one.
  EXPECT_NE(b.yandex.error.find("[адрес скрыт]"), std::string::npos) << b.yandex.error;
  EXPECT_EQ(b.lastError, b.yandex.error);

  // With no run named, the newest ended run is chosen and read as that run's own report. This
  // differs from the current view, which may reach back to older cells.
  auto latest = latestProjectDetail(store(), ctx(), "p");
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  EXPECT_EQ(latest->selectedCheckId, "B");
  EXPECT_EQ(latest->project.lastCheckedAt, scalar("SELECT started_at FROM checks WHERE id='B'"));
  const auto& lb = row(latest->keywords, beta);
  EXPECT_EQ(lb.yandex.position, 8);
  EXPECT_EQ(lb.yandex.previous.status, "error");
  // The inactive keyword was not checked in B and nothing is carried for it.
  const auto& lg = row(latest->keywords, gamma);
  EXPECT_EQ(lg.yandex.status, "not_checked");
  EXPECT_EQ(lg.yandex.checkId, "");
  EXPECT_EQ(lg.lastProvider, "");
  EXPECT_TRUE(latest->project.statsLoaded);
  // The two are alpha at 5 and beta at 8; alpha's carried Google place of 15 does not add to the
  // count.
  EXPECT_EQ(latest->project.top10, 2);
  ASSERT_EQ(latest->history.size(), 2u);
  EXPECT_EQ(latest->history[0].checkId, "A");
}

TEST_F(ReportRowsTest, CarriedValueKeepsItsFirstSourceThroughLaterRuns) {
  startRun("C", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  pos("C", alpha, "yandex", 4);
  finish("C");
  // C carries Google from B, where the value was itself carried. The source and time must stay
  // those of A, or an old measurement would look newer with every run that passes it on.
  EXPECT_EQ(scalar("SELECT source_check_id || '|' || checked_at FROM report_cell_carry WHERE "
                   "check_id = 'C' AND engine = 'google' AND keyword_id = " +
                   std::to_string(alpha)),
            "A|" + scalar("SELECT started_at FROM checks WHERE id = 'A'"));
  auto c = row(rowsAt("p", "C"), alpha);
  EXPECT_EQ(c.google.carriedFromCheckId, "A");
  EXPECT_EQ(c.yandex.previous.position, 5);
}

TEST_F(ReportRowsTest, CorrectionHidesOwnAndCarriedCells) {
  // One correction covers a cell measured in B, the other a cell carried into B from A, since the
  // two are hidden by different rules.
  model::ReportCellCorrection y{
      alpha,   "alpha", "yandex", 2, std::nullopt, "https://example.ru/c", "xmlstock", 10, "",
      "found", 10,      0,        ""};
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "p", "B", y).has_value());
  model::ReportCellCorrection g{alpha, "alpha",    "google", std::nullopt, std::nullopt,
                                "",    "xmlstock", 10,       "",           "not_found",
                                100,   0,          ""};
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "p", "B", g).has_value());
  auto rows = rowsAt("p", "B");
  const auto& a = row(rows, alpha);
  EXPECT_EQ(a.yandex.position, 2);
  EXPECT_EQ(a.yandex.depth, 10);
  EXPECT_FALSE(a.yandex.checkedAt.empty());
  // A correction without a position must hide the carried 15 as well; falling back to it would
  // undo the correction.
  EXPECT_EQ(a.google.status, "not_found");
  EXPECT_EQ(a.google.carriedFromCheckId, "");
  // One row per engine remains: the corrected cell takes the place of the one it hides instead of
  // standing beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_positions WHERE check_id = 'B' AND keyword_id = " +
                  std::to_string(alpha)),
            2);
  // A run with carried cells is summarised from its report: before the refresh (5 + 8) / 2,
  // after it the corrected (2 + 8) / 2.
  EXPECT_EQ(scalar("SELECT yandex_average FROM check_summaries WHERE check_id = 'B'"), "6.5");
  // Saving a correction leaves the stored summary as it was, so the new average appears only after
  // this call.
  ASSERT_TRUE(refreshReportSummary(store(), ctx(), "B").has_value());
  EXPECT_EQ(scalar("SELECT yandex_average FROM check_summaries WHERE check_id = 'B'"), "5.0");
}

// A corrected cell's check time is its revision instant to the millisecond, as the report views
// of the stored file write it (strftime over the nanoseconds as seconds): rounded through the
// same arithmetic, into the next second or day, before 1970 and at both ends of the range.
TEST_F(ReportStoreTest, CorrectionCheckTimeIsItsRevisionInstantAsTheFileWritesIt) {
  // The revision is text because it is pasted into SQL, and the smallest 64-bit value cannot be
  // written as one plain C++ integer literal.
  struct Case {
    const char* revisionNs;
    const char* checkedAt;
  };
  // Near 1.77e9 seconds a double moves in steps of about 2.4e-7, so .123499999 cannot be told from
  // .1235 and comes out as .124. Other cases round over midnight into a leap day, stop a
  // millisecond before the end of February 2100, which has no leap day, and round -1 ns up to the
  // epoch.
  const Case cases[] = {
      {"1767225600123000000", "2026-01-01T00:00:00.123Z"},
      {"1767225600123499999", "2026-01-01T00:00:00.124Z"},
      {"1767225600999999999", "2026-01-01T00:00:01.000Z"},
      {"1709164799999999999", "2024-02-29T00:00:00.000Z"},
      {"951782400000000000", "2000-02-29T00:00:00.000Z"},
      {"4107542399999000000", "2100-02-28T23:59:59.999Z"},
      {"1", "1970-01-01T00:00:00.000Z"},
      {"-1", "1970-01-01T00:00:00.000Z"},
      {"-1000000", "1969-12-31T23:59:59.999Z"},
      {"-86400000000000", "1969-12-31T00:00:00.000Z"},
      {"9223372036854775807", "2262-04-11T23:47:16.855Z"},
      {"-9223372036854775808", "1677-09-21T00:12:43.145Z"},
  };
  addProject("p");
  exec("INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES "
       "('c', 'p', 'completed', '2026-03-01T10:00:00Z', '2026-03-01T11:00:00Z')");
  std::vector<std::int64_t> ids;
  for (const auto& [ns, checkedAt] : cases) {
    // Each case needs a keyword of its own, because all of them are Yandex cells of the same run.
    // Equal sort orders do no harm, as rows are looked up by id.
    const std::int64_t kw = addKeyword("p", fmt::format("фраза {}", ids.size()), 1);
    ids.push_back(kw);
    // The row is inserted directly so that the test can choose revision_ns. No stored position
    // exists for these keywords, so the correction alone has to produce the cell.
    exec(fmt::format("INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, engine, "
                     "position, frequency, url, provider, duration_ms, error, result_status, "
                     "check_depth, revision_ns, event_id) SELECT 'c', id, phrase, 'yandex', 3, "
                     "NULL, '', 'вручную', 0, '', 'found', 100, {}, 'e' FROM keywords WHERE "
                     "id = {}",
                     ns, kw));
  }
  // The same instant is read in three ways, from the current view, from the run's report and from
  // the SQL view, and all must agree to the millisecond.
  auto current = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(current.has_value()) << current.error().text();
  const auto atRun = rowsAt("p", "c");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& [ns, checkedAt] = cases[i];
    SCOPED_TRACE(ns);
    EXPECT_EQ(row(current->keywords, ids[i]).yandex.checkedAt, checkedAt);
    EXPECT_EQ(row(atRun, ids[i]).yandex.checkedAt, checkedAt);
    EXPECT_EQ(scalar("SELECT checked_at FROM report_positions WHERE keyword_id = " +
                     std::to_string(ids[i])),
              checkedAt);
  }
}

TEST_F(ReportRowsTest, RenamedKeywordShowsItsPhraseAtEachRun) {
  // The rename falls between the start of B on 2 March at 10:00 and the start of C a day later, so
  // A and B belong to the old phrase and C to the new one.
  rename(beta, "beta new", "2026-03-02T12:00:00+03:00");
  startRun("C", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  pos("C", beta, "yandex", 20);
  finish("C");
  EXPECT_EQ(row(rowsAt("p", "A"), beta).phrase, "beta");
  EXPECT_EQ(row(rowsAt("p", "B"), beta).yandex.position, 8);
  auto current = row(rowsAt("p", ""), beta);
  EXPECT_EQ(current.phrase, "beta new");
  EXPECT_EQ(current.yandex.position, 20);
  // B's 8 was measured for the old phrase, so comparing it with 20 would set two different
  // searches against each other. The new phrase starts without a previous value.
  EXPECT_EQ(current.yandex.previous.status, "not_checked");
  // Google of the old phrase was not carried into the new era's run either way.
  EXPECT_EQ(current.google.status, "not_checked");
}

TEST_F(ReportRowsTest, EqualStartTimesOrderByIdAndHistoryHidesUnfinishedAndTrashed) {
  // B2 starts at the same instant as B, so only the id can order them; "B" sorts before "B2",
  // which makes B2 the newer run.
  startRun("B2", "p", "2026-03-02T10:00:00+03:00", true, false, false);
  pos("B2", alpha, "yandex", 9);
  finish("B2");
  startRun("R", "p", "2026-03-05T10:00:00+03:00", true, false, false);  // still running
  startRun("X", "p", "2026-03-06T10:00:00+03:00", true, false, false);
  // The status is set directly, leaving a cancelled run without an end time.
  exec("UPDATE checks SET status = 'cancelled', completed_at = NULL WHERE id = 'X'");
  startRun("T", "p", "2026-03-07T10:00:00+03:00", true, false, false);
  finish("T");
  // A row in archive_checks is what puts a run in the trash; the run itself stays in checks as
  // completed.
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('T', '2026-03-08T00:00:00Z')");
  ASSERT_TRUE(annotateCheck(store(), ctx(), "p", "B2", "после правок", "заметка").has_value());

  auto history = projectHistory(store(), ctx(), "p");
  ASSERT_TRUE(history.has_value());
  std::vector<std::string> ids;
  for (const auto& h : *history)
    ids.push_back(h.checkId);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "B2"}));
  const auto& b2 = history->back();
  EXPECT_EQ(b2.label, "после правок");
  EXPECT_EQ(b2.note, "заметка");
  // Only alpha's 9 counts. B2 checks Yandex itself, so beta's 8 from B is not carried in; with it
  // the average would be 8.5.
  EXPECT_EQ(b2.yandexAverage, 9.0);
  EXPECT_TRUE(b2.hasYandex);
  EXPECT_TRUE(b2.hasGoogle);  // carried Google cells count in the report's summary
  EXPECT_TRUE(b2.hasFrequency);
  EXPECT_EQ(row(rowsAt("p", ""), alpha).yandex.position, 9);

  // A trashed run has its own error, so a caller can tell it from a run that cannot be shown. A
  // run still in progress gives the same answer as an unknown id or an empty project id.
  EXPECT_TRUE(is(projectDetailAt(store(), ctx(), "p", "T").error(), ErrInTrash));
  EXPECT_TRUE(is(projectDetailAt(store(), ctx(), "p", "R").error(), ErrNoRows));
  EXPECT_TRUE(is(projectDetailAt(store(), ctx(), "p", "nope").error(), ErrNoRows));
  EXPECT_TRUE(is(projectDetailAt(store(), ctx(), "", "").error(), ErrNoRows));
}

// The program's own closing sentence reaches the history whole whatever its counts; a text that
// came from outside is still cleaned and cut.
TEST_F(ReportStoreTest, HistoryShowsTheRunsOwnSentenceWholeAndCutsOutsideTexts) {
  addProject("p");
  // The numbers vary in width, and 7 of 12345 pairs a short one with a long one, so recognising
  // the sentence cannot depend on a fixed length.
  const std::vector<std::pair<std::string, std::string>> counts{
      {"1", "1"},       {"12", "34"},       {"123", "456"},
      {"1234", "5678"}, {"12345", "99999"}, {"7", "12345"}};
  std::vector<std::string> sentences;
  // The day number gives both the run id and the start date, so history comes back in the order
  // the runs are written here and can be read by index.
  int day = 1;
  for (const auto& [failed, total] : counts) {
    const std::string run = "R" + std::to_string(day);
    // The Cyrillic letters of this sentence alone take more than 190 bytes in UTF-8, so the
    // 180-byte limit on outside texts would cut it if it were not recognised as the program's own.
    sentences.push_back("Ошибки получения данных: " + failed + " из " + total +
                        " результатов. Результаты и ошибки сохранены; повторите проверку после "
                        "устранения ошибок.");
    startRun(run, "p", "2026-03-" + fmt::format("{:02d}", day) + "T10:00:00+03:00", true, false,
             false);
    // completeCheck is called directly because the run must end as "failed" with a chosen text.
    // Failed runs do appear in history, unlike cancelled ones.
    ASSERT_TRUE(completeCheck(store(), ctx(), run, "failed", sentences.back()).has_value());
    ++day;
  }
  // Outside texts: a long service answer, and the sentence with an address glued to it.
  const std::string longOutside = "сервис ответил: " + std::string(300, 'x');
  // Starting with the program's own sentence must not be enough to be shown whole, or anything
  // appended to it would escape cleaning.
  const std::string glued = sentences.front() + " https://api.example/?key=SECRET";
  for (const std::string& text : {longOutside, glued}) {
    const std::string run = "R" + std::to_string(day);
    startRun(run, "p", "2026-03-" + fmt::format("{:02d}", day) + "T10:00:00+03:00", true, false,
             false);
    ASSERT_TRUE(completeCheck(store(), ctx(), run, "failed", text).has_value());
    ++day;
  }

  auto history = projectHistory(store(), ctx(), "p");
  ASSERT_TRUE(history.has_value()) << history.error().text();
  ASSERT_EQ(history->size(), counts.size() + 2);
  for (std::size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ((*history)[i].error, sentences[i]);
  // The outside texts follow the six sentences, so the long answer is at index 6 and the glued one
  // at index 7. Sizes are in bytes, not characters.
  const std::string& cut = (*history)[counts.size()].error;
  EXPECT_LE(cut.size(), 180u);
  EXPECT_EQ(cut.rfind("сервис ответил: xxx", 0), 0u) << cut;
  const std::string& cleaned = (*history)[counts.size() + 1].error;
  EXPECT_EQ(cleaned.find("SECRET"), std::string::npos) << cleaned;
  EXPECT_LE(cleaned.size(), 180u);
  // The report's own history says the same.
  auto detail = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  // Index 4 holds the sentence with 12345 and 99999, the widest pair of numbers.
  EXPECT_EQ(detail->history.at(4).error, sentences[4]);
}

TEST_F(ReportStoreTest, ProjectWithoutRunsShowsNothingChecked) {
  addProject("e");
  addKeyword("e", "одно", 1);
  auto latest = latestProjectDetail(store(), ctx(), "e");
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  auto current = projectDetail(store(), ctx(), "e");
  ASSERT_TRUE(current.has_value());
  // With no ended run to choose, the latest report falls back to the current view, equal in every
  // field, and names no run.
  EXPECT_EQ(*latest, *current);
  EXPECT_EQ(latest->selectedCheckId, "");
  ASSERT_EQ(latest->keywords.size(), 1u);
  const auto& r = latest->keywords[0];
  EXPECT_EQ(
      std::tie(r.yandex.status, r.google.status, r.frequency.status, r.yandex.previous.status),
      std::make_tuple(std::string("not_checked"), std::string("not_checked"),
                      std::string("not_checked"), std::string("not_checked")));
  EXPECT_TRUE(latest->history.empty());
  // The average is absent rather than zero, which would read as a real position.
  EXPECT_EQ(latest->project.average, std::nullopt);
}

TEST_F(ReportStoreTest, CurrentViewLastServiceComesFromYandexEvenWhenGoogleIsNewer) {
  addProject("p");
  auto k = addKeyword("p", "окна", 1);
  startRun("A", "p", "2026-03-01T10:00:00Z", true, false, false);
  // Positions are saved directly here so that each run can name its own service.
  ASSERT_TRUE(
      savePosition(store(), ctx(), "A", k, "yandex", 2, "", "yandex-svc", 7, "").has_value());
  finish("A");
  startRun("B", "p", "2026-03-02T10:00:00Z", false, true, false);
  ASSERT_TRUE(
      savePosition(store(), ctx(), "B", k, "google", 3, "", "google-svc", 9, "").has_value());
  finish("B");
  auto r = row(rowsAt("p", ""), k);
  // Yandex was last measured in A and reaches the view as a carried cell, yet its service still
  // wins over that of the newer Google cell.
  EXPECT_EQ(r.lastProvider, "yandex-svc");
  EXPECT_EQ(r.yandex.carriedFromCheckId, "A");
}

// Twelve keywords checked in every run and one only in the first two: the runs are no longer
// read whole once only that keyword's columns are open, and they still find its older cells,
// in the report and in the list figures alike.
// The fold keeps a cell's depth and duration packed and names its provider by number while the
// providers are few: every value, the extremes and more providers than it names among them,
// comes back as stored, for the current and the previous cell.
TEST_F(ReportStoreTest, CellDepthsDurationsAndProvidersComeBackAsStored) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t depth;
    std::int64_t durationMs;
  };
  // Depth and duration take zero, negative numbers, both ends of the 64-bit range and values
  // around powers of two (128 is 2^7, 16384 is 2^14). No depth occurs twice, so a cell given
  // another case's depth is noticed.
  const std::vector<Case> cases = {{0, 0},     {1, 1},       {127, 128},   {128, 16'384},
                                   {-1, -300}, {kMax, kMin}, {kMin, kMax}, {100, 120}};
  // One provider per keyword makes 45 different names, and the eight cases each come up at least
  // five times in a run.
  constexpr int kKeywords = 45;
  addProject("n");
  std::vector<std::int64_t> ids;
  for (int k = 0; k < kKeywords; ++k)
    ids.push_back(addKeyword("n", "фраза " + std::to_string(k), k));
  for (const char* run : {"A", "B"}) {
    const bool current = std::string(run) == "B";
    startRun(run, "n", current ? "2026-05-02T10:00:00Z" : "2026-05-01T10:00:00Z", true, false,
             false);
    for (int k = 0; k < kKeywords; ++k) {
      // Run A is shifted by three cases: keyword 0 has depth 128 in A and 0 in B. Mixing up the
      // current and the previous cell would therefore show for every keyword.
      const Case& c = cases[static_cast<std::size_t>((current ? k : k + 3)) % cases.size()];
      // Direct inserts put the extreme and negative values into the table exactly as listed.
      exec(fmt::format("INSERT INTO positions(check_id, keyword_id, engine, position, url, "
                       "provider, duration_ms, check_depth, result_status) VALUES ('{}', {}, "
                       "'yandex', {}, 'https://example.ru/{}', 'service {}', {}, {}, 'found')",
                       run, ids[static_cast<std::size_t>(k)], k + 1, k, k, c.durationMs, c.depth));
    }
    finish(run);
  }

  auto rows = rowsAt("n", "");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kKeywords));
  for (int k = 0; k < kKeywords; ++k) {
    SCOPED_TRACE(k);
    const auto& r = row(rows, ids[static_cast<std::size_t>(k)]);
    // The expected cases repeat the shift used when writing, k for run B and k + 3 for run A,
    // wrapping round after eight.
    const Case& now = cases[static_cast<std::size_t>(k) % cases.size()];
    const Case& before = cases[static_cast<std::size_t>(k + 3) % cases.size()];
    EXPECT_EQ(r.yandex.checkId, "B");
    EXPECT_EQ(r.yandex.position, k + 1);
    EXPECT_EQ(r.yandex.depth, now.depth);
    EXPECT_EQ(r.yandex.url, "https://example.ru/" + std::to_string(k));
    EXPECT_EQ(r.lastDurationMs, now.durationMs);
    EXPECT_EQ(r.lastProvider, "service " + std::to_string(k));
    EXPECT_EQ(r.yandex.status, "found");
    EXPECT_EQ(r.yandex.previous.checkId, "A");
    EXPECT_EQ(r.yandex.previous.depth, before.depth);
  }
}

TEST_F(ReportStoreTest, SparseColumnAmongDenseOnesKeepsItsOlderCells) {
  addProject("d");
  std::vector<std::int64_t> dense;
  for (int i = 0; i < 12; ++i)
    dense.push_back(addKeyword("d", "dense " + std::to_string(i), i));
  auto sparse = addKeyword("d", "sparse", 20);
  for (int r = 1; r <= 6; ++r) {
    std::string run = "R" + std::to_string(r);
    startRun(run, "d", "2026-04-0" + std::to_string(r) + "T10:00:00Z", true, true, false);
    for (auto kw : dense) {
      pos(run, kw, "yandex", 40 + r);
      pos(run, kw, "google", 50 + r);
    }
    // The sparse keyword goes from 9 to 8 on Yandex and from 19 to 18 on Google, then has no cell
    // in R3 to R6 although those runs check both engines.
    if (r <= 2) {
      pos(run, sparse, "yandex", 10 - r);
      pos(run, sparse, "google", 20 - r);
    }
    finish(run);
  }

  auto rows = rowsAt("d", "");
  ASSERT_EQ(rows.size(), 13u);
  const auto& s = row(rows, sparse);
  // The cell is found in R2 itself, four runs back, and its previous one in R1. Stopping the
  // search early would leave the keyword unchecked or without a comparison.
  EXPECT_EQ(s.yandex.checkId, "R2");
  EXPECT_EQ(s.yandex.position, 8);
  EXPECT_EQ(s.yandex.previous.checkId, "R1");
  EXPECT_EQ(s.yandex.previous.position, 9);
  EXPECT_EQ(s.google.checkId, "R2");
  EXPECT_EQ(s.google.position, 18);
  EXPECT_EQ(s.google.previous.position, 19);
  const auto& d = row(rows, dense[5]);
  EXPECT_EQ(d.yandex.checkId, "R6");
  EXPECT_EQ(d.yandex.position, 46);
  EXPECT_EQ(d.yandex.previous.checkId, "R5");
  EXPECT_EQ(d.yandex.previous.position, 45);

  // Best positions: 46 twelve times and 8; each dense keyword lost one place, the sparse one
  // gained one.
  auto summary = project(store(), ctx(), "d");
  ASSERT_TRUE(summary.has_value()) << summary.error().text();
  // A keyword counts once, by its better engine. The sparse one's 8 is therefore the only entry in
  // both groups; its Google 18 adds nothing to the top 30, and the dense ones at 46 lie outside.
  EXPECT_EQ(summary->top10, 1);
  EXPECT_EQ(summary->top30, 1);
  ASSERT_TRUE(summary->average.has_value());
  // The sum is 12 * 46 + 8 = 560 over 13 keywords.
  EXPECT_DOUBLE_EQ(*summary->average, 560.0 / 13);
  ASSERT_TRUE(summary->delta.has_value());
  // A change is the previous position minus the current one, so a gain is positive: twelve times
  // 45 - 46 = -1 and once 9 - 8 = 1 make -11, again shared among 13.
  EXPECT_DOUBLE_EQ(*summary->delta, -11.0 / 13);
}

}  // namespace
}  // namespace talvex::store
