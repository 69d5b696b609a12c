/*
 * Tests how a new run takes over values that earlier runs of the same project obtained, and what
 * later becomes of such cells in run packages, in the previous-run lookup and on archive rows. The
 * fixture stores two finished runs, G with Google positions and F with frequencies, so that a run
 * started afterwards has a source for each of those columns. The tests then read report_cell_carry
 * back as text, or edit a baseline and hand it to createCheckWithCarry themselves. Two tests use
 * the plain report fixture with a project of their own and check the summary formula for an
 * untouched and for a corrected run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/corrections.h"
#include "store/db.h"

namespace talvex::store {
namespace {

// Three keywords cover the cases: kw has a value in both runs, other has a failed Google cell and
// a frequency without a value, and off is inactive although it has a position.
class CarryTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the inserts below would run on a half-prepared fixture.
    if (HasFatalFailure()) return;
    addProject("p");
    kw = addKeyword("p", "окна", 1);
    other = addKeyword("p", "двери", 2);
    off = addKeyword("p", "рамы", 3, false);
    // The last three flags choose the Yandex, Google and frequency columns: G collects Google
    // only, and F, a day later, frequency only.
    startRun("G", "p", "2026-03-01T10:00:00+03:00", false, true, false);
    pos("G", kw, "google", 7);
    pos("G", other, "google", std::nullopt, "сбой");
    pos("G", off, "google", 2);
    finish("G");
    startRun("F", "p", "2026-03-02T10:00:00+03:00", false, false, true);
    freq("F", kw, 1200);
    freq("F", other, std::nullopt);
    finish("F");
  }
  // Flattens a run's carried cells into keyword:engine:value:source items separated by spaces. The
  // value is the position, else the frequency, else a dash, so the frequency of kw reads as its id
  // followed by :frequency:1200:F. The ordering sits in the inner SELECT so that the rows reach
  // group_concat already sorted.
  std::string carried(const std::string& run) {
    return scalar("SELECT group_concat(keyword_id || ':' || engine || ':' || "
                  "IFNULL(position, IFNULL(frequency, '-')) || ':' || source_check_id, ' ') "
                  "FROM (SELECT * FROM report_cell_carry WHERE check_id = '" +
                  run + "' ORDER BY keyword_id, engine)");
  }
  std::int64_t kw = 0, other = 0, off = 0;
};

TEST_F(CarryTest, NewRunCarriesOnlyFoundAndNotFoundValuesOfActiveKeywords) {
  // Y collects Yandex only, which leaves Google and frequency to be carried. Neither other nor off
  // may show up in the result: the one has an error and an empty frequency, the other is inactive.
  startRun("Y", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  // The Google cell of F was itself carried from G: the source stays G.
  EXPECT_EQ(carried("Y"),
            std::to_string(kw) + ":frequency:1200:F " + std::to_string(kw) + ":google:7:G");
  // The time belongs to the source as well: it is the start of G, not that of F or Y.
  EXPECT_EQ(scalar("SELECT checked_at FROM report_cell_carry WHERE check_id = 'Y' AND engine = "
                   "'google'"),
            scalar("SELECT started_at FROM checks WHERE id = 'G'"));
}

TEST_F(CarryTest, CellWhoseSourceRunIsGoneIsCarriedWithoutTime) {
  auto baseline = keywordRankBaseline(store(), ctx(), "p");
  ASSERT_TRUE(baseline.has_value());
  for (auto& r : *baseline) {
    if (r.id == kw) {
      // No run has this id. It is expected back unchanged beside an empty time, so a carried cell
      // does not depend on its source run still existing.
      r.google.carriedFromCheckId = "vanished";
      r.google.checkedAt.clear();
    }
  }
  model::CheckOptions o;
  // With Yandex and frequency collected afresh, Google is the only column left to carry, so the
  // query below needs no filter by engine.
  o.yandex = true;
  o.frequency = true;
  auto st =
      createCheckWithCarry(store(), ctx(), "Y", "p", 3, at("2026-03-03T10:00:00Z"), o, *baseline);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(scalar("SELECT source_check_id || '|' || checked_at FROM report_cell_carry WHERE "
                   "check_id = 'Y'"),
            "vanished|");
}

TEST_F(CarryTest, FailedCreationLeavesNoRunAndNoCells) {
  auto baseline = keywordRankBaseline(store(), ctx(), "p");
  ASSERT_TRUE(baseline.has_value());
  // The copy keeps the cells of the front row, so there is a value to carry. It goes last, behind
  // valid rows, so that rows written in order would have to be undone.
  baseline->push_back(baseline->front());
  baseline->back().id = 999;  // no such keyword: the carried cell breaks its foreign key
  model::CheckOptions o;
  o.yandex = true;
  auto st =
      createCheckWithCarry(store(), ctx(), "Y", "p", 3, at("2026-03-03T10:00:00Z"), o, *baseline);
  EXPECT_FALSE(st.has_value());
  // The run row and the valid cells must be gone too, which holds only if all of them are written
  // in one transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE id = 'Y'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_carry WHERE check_id = 'Y'"), 0);

  // From here the baseline is empty, so no cell can cause the failure: a project in the trash
  // gives ErrInTrash, an id without a project ErrNoRows.
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-03-04T00:00:00Z')");
  EXPECT_TRUE(is(
      createCheckWithCarry(store(), ctx(), "Y", "p", 1, at("2026-03-03T10:00:00Z"), o, {}).error(),
      ErrInTrash));
  EXPECT_TRUE(
      is(createCheckWithCarry(store(), ctx(), "Y", "nope", 1, at("2026-03-03T10:00:00Z"), o, {})
             .error(),
         ErrNoRows));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE id = 'Y'"), 0);
}

TEST_F(CarryTest, PreviousRunIsChosenByStartTimeThenSmallerId) {
  startRun("E", "p", "2026-03-02T10:00:00+03:00", true, false, false);
  pos("E", kw, "yandex", 11);
  finish("E");
  startRun("X", "p", "2026-03-02T09:00:00+03:00", true, false, false);
  // X started one hour before F and G a whole day before, so only the status can keep X from being
  // chosen ahead of G.
  exec("UPDATE checks SET status = 'cancelled', completed_at = NULL WHERE id = 'X'");
  // E started with F and has the smaller id: it comes before F.
  auto rows = reportPreviousRows(store(), ctx(), "p", "F");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(row(*rows, kw).yandex.position, 11);
  // An archived run does not count as a previous one, so the next call has to look further back
  // than E.
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('E', '2026-03-04T00:00:00Z')");
  rows = reportPreviousRows(store(), ctx(), "p", "F");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(row(*rows, kw).google.position, 7);  // G, skipping the cancelled X
  // Nothing started before G, and the unknown id names no run. Both give an empty list, not an
  // error.
  rows = reportPreviousRows(store(), ctx(), "p", "G");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  rows = reportPreviousRows(store(), ctx(), "p", "unknown");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(ReportStoreTest, StoredRunSummaryFormula) {
  addProject("s");
  auto a = addKeyword("s", "первый", 1);
  auto b = addKeyword("s", "второй", 2);
  startRun("S", "s", "2026-03-01T10:00:00Z", true, true, true);
  pos("S", a, "yandex", 3);
  pos("S", a, "google", 15);
  pos("S", b, "yandex", std::nullopt, "сбой");
  pos("S", b, "google", std::nullopt, "сбой");
  finish("S");
  // The failed cells of the second keyword count nowhere. The best position of the first is 3 out
  // of 3 and 15, hence the average 3.0. Its two cells both lie within 30, yet top30 is 1 because
  // keywords are counted, not cells. The last flag is 0 although the run asked for frequency,
  // since no frequency was stored.
  EXPECT_EQ(scalar("SELECT average || '|' || top10 || '|' || top30 || '|' || yandex_average || "
                   "'|' || google_average || '|' || has_yandex || has_google || has_frequency "
                   "FROM check_summaries WHERE check_id = 'S'"),
            "3.0|1|1|3.0|15.0|110");
}

TEST_F(ReportStoreTest, CorrectedRunSummaryFormula) {
  addProject("s");
  auto a = addKeyword("s", "первый", 1);
  auto b = addKeyword("s", "второй", 2);
  startRun("S", "s", "2026-03-01T10:00:00Z", true, true, false);
  pos("S", a, "yandex", 3);
  pos("S", a, "google", 15);
  // Left as it is, this 40 would make the Yandex average (3 + 40) / 2 = 21.5; the correction below
  // takes it out and leaves 3.0.
  pos("S", b, "yandex", 40);
  finish("S");
  model::ReportCellCorrection c{
      b, "второй", "yandex", std::nullopt, std::nullopt, "", "x", 1, "", "not_found", 100, 0, ""};
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "s", "S", c).has_value());
  ASSERT_TRUE(refreshReportSummary(store(), ctx(), "S").has_value());
  // From the report: "второй" is now not found; the average is the best position of "первый".
  EXPECT_EQ(scalar("SELECT average || '|' || top10 || '|' || top30 || '|' || yandex_average || "
                   "'|' || google_average || '|' || has_yandex || has_google || has_frequency "
                   "FROM check_summaries WHERE check_id = 'S'"),
            "3.0|1|1|3.0|15.0|110");
}

TEST_F(CarryTest, RunPackageCarryRoundTrip) {
  exec("UPDATE keywords SET phrase = 'окна' WHERE id = " + std::to_string(kw));
  startRun("Y", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  // The user name, password and fragment are planted here to show that the package drops them and
  // keeps only scheme, host and path.
  exec("UPDATE report_cell_carry SET url = 'https://user:pw@example.ru/a#top' WHERE engine = "
       "'google'");
  WorkspaceRun run;
  run.checkId = "Y";
  ASSERT_TRUE(appendRunCarry(store(), ctx(), run).has_value());
  EXPECT_EQ(run.version, 3);
  // Both results belong to kw, with frequency ahead of google, so index 1 is the Google cell that
  // serves as the template further down.
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(run.results[1].engine, "google");
  EXPECT_EQ(run.results[1].url, "https://example.ru/a");
  EXPECT_EQ(run.results[1].carriedFromCheckId, "G");

  // G was the first run and carried nothing, so its package ends at version 1, whereas carried
  // cells bring it to 3.
  WorkspaceRun plain;
  plain.checkId = "G";
  ASSERT_TRUE(appendRunCarry(store(), ctx(), plain).has_value());
  EXPECT_EQ(plain.version, 1);

  // Applying into a fresh run twice leaves one cell per keyword and engine.
  startRun("Z", "p", "2026-03-04T10:00:00+03:00", true, true, true);
  auto lease = store().acquire(ctx());
  ASSERT_TRUE(lease.has_value());
  // Z collects all three columns and therefore starts without carried cells. The second round
  // meets the committed rows of the first, and the count must still be 2, not 4.
  for (int i = 0; i < 2; ++i) {
    auto tx = Tx::immediate(*lease);
    ASSERT_TRUE(tx.has_value());
    for (const auto& r : run.results)
      ASSERT_TRUE(applyRunCarry(*tx, "Z", kw, r).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_carry WHERE check_id = 'Z'"), 2);

  // Each case spoils one field of a good Google cell: the receiving run as its own source, an
  // empty source, an unreadable date, and a status that cannot be carried.
  struct Case {
    std::string source, checkedAt, status;
    const char* want;
  };
  const Case cases[] = {
      {"Z", "2026-03-01T10:00:00Z", "found", "неверный источник перенесённой ячейки"},
      {"", "2026-03-01T10:00:00Z", "found", "неверный источник перенесённой ячейки"},
      {"G", "вчера", "found", "неверная исходная дата перенесённой ячейки"},
      {"G", "2026-03-01T10:00:00Z", "error", "перенос содержит неизвестный результат"},
  };
  auto tx = Tx::immediate(*lease);
  ASSERT_TRUE(tx.has_value());
  for (const auto& [source, checkedAt, status, want] : cases) {
    WorkspaceResult r = run.results[1];
    r.carriedFromCheckId = source;
    r.checkedAt = checkedAt;
    r.resultStatus = status;
    auto st = applyRunCarry(*tx, "Z", other, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), want);
  }
  // Positions count from 1, so 0 is refused even when the source, date and status are good.
  WorkspaceResult bad = run.results[1];
  bad.position = 0;
  EXPECT_EQ(applyRunCarry(*tx, "Z", other, bad).error().text(), "неверная позиция исправления");
}

TEST_F(CarryTest, CorrectedCellsGoOntoArchiveRows) {
  model::ReportCellCorrection c{
      kw, "окна", "google", 2, std::nullopt, "https://e.ru", "x", 4, "", "found", 0, 0, ""};
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "p", "G", c).has_value());
  // The row holds nothing but the id, so the values checked below must come from run G and its
  // correction, which replaces position 7 by 2.
  std::vector<model::KeywordRow> rows(1);
  rows[0].id = kw;
  auto out = overlaySourceReportCells(store(), ctx(), "G", rows);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ((*out)[0].google.position, 2);
  EXPECT_EQ((*out)[0].google.depth, 0);
  EXPECT_EQ((*out)[0].google.checkId, "G");
  EXPECT_EQ((*out)[0].lastProvider, "x");
  EXPECT_TRUE(parseRFC3339((*out)[0].google.checkedAt).has_value());
  // Now the rows lack kw, the keyword that was corrected. A correction with no row to go onto is
  // an error and is not dropped silently.
  rows[0].id = other;
  auto missing = overlaySourceReportCells(store(), ctx(), "G", rows);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "ячейка исправления отсутствует в архивном отчёте");
}

}  // namespace
}  // namespace talvex::store
