/*
 * Checks the rules for hand-made report corrections against a real test database: which cell
 * values are accepted, which failed cells are offered for another check, and how corrections are
 * saved, exported and merged. A cell builder supplies plain values, and the fixture prepares a
 * finished run whose ids the tests then use. Saving a local correction and applying a package both
 * end in the same overlay table, so many checks read that table directly with SQL. The refusal
 * tests also count its rows, because an error must leave nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/corrections.h"

namespace talvex::store {
namespace {

// Builds a cell with a fixed phrase and provider, leaving the keyword id, duration, revision,
// event id and url at the model's defaults. Tests that save locally must set the keyword id
// themselves, and tests that apply a package must set the revision and event id.
model::ReportCellCorrection cell(std::string engine, std::string status,
                                 std::optional<std::int64_t> position,
                                 std::optional<std::int64_t> frequency, std::string error = "",
                                 std::int64_t depth = 100) {
  model::ReportCellCorrection c;
  c.phrase = "окна";
  c.engine = std::move(engine);
  c.status = std::move(status);
  c.position = position;
  c.frequency = frequency;
  c.error = std::move(error);
  c.depth = depth;
  c.provider = "xmlriver";
  return c;
}

// Pins the error text for one broken rule per row, so a change to the wording or to the order of
// the checks shows up here. A position column refuses a frequency (google with 5), and the
// frequency column refuses a position (3 with 5) and also "found" without a number.
TEST(ValidateReportCellTest, RulesInOrder) {
  struct Case {
    model::ReportCellCorrection cell;
    // The expected error text; an empty string means the cell must be accepted.
    const char* want;
  };
  // This cell and the next are valid except for the one field changed afterwards, here a phrase of
  // 2001 bytes, so the refusal can only come from that field.
  auto longPhrase = cell("yandex", "not_found", std::nullopt, std::nullopt);
  longPhrase.phrase = std::string(2001, 'a');
  auto negative = cell("yandex", "not_found", std::nullopt, std::nullopt);
  negative.durationMs = -1;
  // The pairs mark the edges of the rules: frequency 0 is a valid result while position 0 is not,
  // and depth 0 passes while 20 is refused. Status and error text must agree both ways, so "error"
  // without a text and "not_found" with one give the same message.
  const Case cases[] = {
      {cell("yandex", "found", 3, std::nullopt), ""},
      {longPhrase, "неверные данные исправляемой ячейки"},
      {negative, "неверные данные исправляемой ячейки"},
      {cell("bing", "found", 3, std::nullopt), "неподдерживаемый столбец исправления"},
      {cell("yandex", "maybe", 3, std::nullopt), "неизвестный результат исправления"},
      {cell("yandex", "found", 0, std::nullopt), "неверная позиция исправления"},
      {cell("google", "not_found", std::nullopt, 5), "неверная позиция исправления"},
      {cell("frequency", "found", 3, 5), "неверная частотность исправления"},
      {cell("frequency", "not_found", std::nullopt, std::nullopt),
       "неверная частотность исправления"},
      {cell("frequency", "found", std::nullopt, 0), ""},
      {cell("yandex", "not_found", std::nullopt, std::nullopt, "", 0), ""},
      {cell("yandex", "not_found", std::nullopt, std::nullopt, "", 20),
       "глубина проверки должна быть 10, 30, 50 или 100"},
      {cell("yandex", "not_found", 4, std::nullopt),
       "неизвестный результат не содержит числового значения"},
      {cell("yandex", "error", std::nullopt, std::nullopt),
       "статус ячейки не соответствует ошибке"},
      {cell("yandex", "not_found", std::nullopt, std::nullopt, "сбой"),
       "статус ячейки не соответствует ошибке"},
      {cell("frequency", "error", std::nullopt, std::nullopt, "сбой"), ""},
  };
  // Success is turned into an empty string, so one comparison covers accepted and refused rows,
  // and error() is read only when there is an error.
  for (const auto& [c, want] : cases) {
    auto st = validateReportCell(c);
    EXPECT_EQ(st.has_value() ? std::string() : st.error().text(), want)
        << c.engine << " " << c.status;
  }
}

// Run "A" of project "p" with "окна" failed in Yandex (depth 50) and frequency.
class CorrectionTest : public ReportStoreTest {
protected:
  // The order matters: keywords must exist before cells refer to their ids, and cells are written
  // while the run is still open. The early return is needed because a fatal failure in the base
  // SetUp leaves only that function, not this one.
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    addProject("q");
    kw = addKeyword("p", "окна", 1);
    off = addKeyword("p", "рамы", 2);
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, true);
    pos("A", kw, "yandex", std::nullopt, "тайм-аут", 50);
    // The one successful cell of the run; it must not appear among the error targets.
    pos("A", kw, "google", 4);
    freq("A", kw, std::nullopt, "нет ответа");
    // A second failed cell, whose keyword is switched off below. It lets the tests tell "failed"
    // from "failed and still active".
    pos("A", off, "yandex", std::nullopt, "тайм-аут");
    finish("A");
    // Done after the run has finished, so the report still holds a row for this phrase although
    // the keyword is now inactive.
    exec("UPDATE keywords SET active = 0 WHERE id = " + std::to_string(off));
    // A finished run of another project with no cells, used for the wrong-project refusals and for
    // an export without corrections.
    startRun("Q", "q", "2026-03-01T10:00:00+03:00", true, false, false);
    finish("Q");
  }
  // Ties the cell to the active keyword, whose phrase is the one the builder sets. The frequency
  // stays empty, so a correction of the frequency column has to be built with cell() and given its
  // keyword id by hand.
  model::ReportCellCorrection mine(std::string engine, std::string status,
                                   std::optional<std::int64_t> position) {
    auto c = cell(std::move(engine), std::move(status), position, std::nullopt);
    c.keywordId = kw;
    return c;
  }
  // Keyword ids filled in by SetUp: the active one and the one switched off after the run.
  std::int64_t kw = 0, off = 0;
};

// Only failed cells of active keywords become targets: google succeeded and the second phrase is
// inactive, which leaves two. The yandex target keeps the depth 50 of its failed cell, while the
// frequency target carries 100.
TEST_F(CorrectionTest, ErrorTargetsOfAFinishedRun) {
  auto targets = errorCheckTargets(store(), ctx(), "p", "A");
  ASSERT_TRUE(targets.has_value()) << targets.error().text();
  EXPECT_EQ(*targets, (std::vector<model::CheckTarget>{{kw, "окна", "yandex", 50},
                                                       {kw, "окна", "frequency", 100}}));
  // Run R is left unfinished on purpose, so both functions must ask to wait for it.
  startRun("R", "p", "2026-03-02T10:00:00+03:00", true, false, false);
  EXPECT_EQ(errorCheckTargets(store(), ctx(), "p", "R").error().text(),
            "дождитесь завершения выбранного съёма");
  EXPECT_EQ(errorCheckTargets(store(), ctx(), "p", "Q").error().text(),
            "выбранный съём не относится к проекту");
  // A blank run id counts as no report chosen, and gets its own message instead of a failed
  // lookup.
  EXPECT_EQ(reportTargetRows(store(), ctx(), "p", " ").error().text(),
            "сначала создайте отчёт кнопкой «Проверить»");
  EXPECT_EQ(reportTargetRows(store(), ctx(), "p", "Q").error().text(),
            "выбранный отчёт принадлежит другому проекту");
  EXPECT_EQ(reportTargetRows(store(), ctx(), "p", "R").error().text(),
            "дождитесь завершения выбранного отчёта");
  // Comes last because run A is refused once it is in the trash, and the target list above needs
  // it.
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('A', '2026-03-04T00:00:00Z')");
  EXPECT_TRUE(is(errorCheckTargets(store(), ctx(), "p", "A").error(), ErrInTrash));
}

// A later local correction must get a larger revision than the stored one, even when the stored
// one lies in the future. Otherwise the newer edit would lose wherever the larger revision wins.
TEST_F(CorrectionTest, LocalCorrectionRevisionsAlwaysIncrease) {
  ASSERT_TRUE(
      saveReportCorrection(store(), ctx(), "p", "A", mine("yandex", "found", 6)).has_value());
  auto first = std::stoll(scalar("SELECT revision_ns FROM report_cell_overlays"));
  // Pushes the stored revision 1000 seconds ahead, as if written by a device with a fast clock. If
  // the first save gave r, the row now holds r + 1000000000000, and the next save must give
  // exactly one more.
  exec("UPDATE report_cell_overlays SET revision_ns = revision_ns + 1000000000000");
  ASSERT_TRUE(
      saveReportCorrection(store(), ctx(), "p", "A", mine("yandex", "found", 7)).has_value());
  // The second save replaces the row of the same cell; it does not add another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_overlays"), 1);
  auto second = std::stoll(scalar("SELECT revision_ns FROM report_cell_overlays"));
  EXPECT_EQ(second, first + 1000000000000 + 1);
  EXPECT_EQ(scalar("SELECT position FROM report_cell_overlays"), "7");
  EXPECT_EQ(scalar("SELECT length(event_id) FROM report_cell_overlays"), "32");
}

// Each refusal is checked with input that is otherwise acceptable, and the final count proves that
// none of the four attempts wrote a row.
TEST_F(CorrectionTest, LocalCorrectionRefusals) {
  auto renamed = mine("google", "found", 3);
  // The keyword id still points at the active keyword, so only the differing phrase causes the
  // refusal.
  renamed.phrase = "окно";
  EXPECT_EQ(saveReportCorrection(store(), ctx(), "p", "A", renamed).error().text(),
            "исправляемый запрос изменён");
  auto inactive = mine("google", "found", 3);
  inactive.keywordId = off;
  // The phrase matches the inactive keyword, so the refusal comes from its state and not from a
  // changed phrase. A package from another device is treated differently, as the last test of this
  // suite shows.
  inactive.phrase = "рамы";
  EXPECT_TRUE(is(saveReportCorrection(store(), ctx(), "p", "A", inactive).error(), ErrNoRows));
  EXPECT_TRUE(is(saveReportCorrection(store(), ctx(), "q", "A", mine("google", "found", 3)).error(),
                 ErrNoRows));
  EXPECT_EQ(
      saveReportCorrection(store(), ctx(), "p", "A", mine("google", "found", 0)).error().text(),
      "неверная позиция исправления");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_overlays"), 0);
}

// Follows two corrections from saving to export and checks that private parts of addresses are
// gone from both the url and the error text.
TEST_F(CorrectionTest, ExportSanitisesAndOrders) {
  auto f = cell("frequency", "found", std::nullopt, 300);
  f.keywordId = kw;
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "p", "A", f).has_value());
  auto g = mine("google", "error", std::nullopt);
  // An address inside free text is replaced as a whole by a marker, which removes the key in its
  // query too. The words around it stay.
  g.error = "отказ https://api.example/?key=SECRET2";
  // Here the address is the value itself, so it is cleaned instead of hidden: the user, password
  // and fragment go, the host and path stay.
  g.url = "https://u:p@example.ru/x#frag";
  ASSERT_TRUE(saveReportCorrection(store(), ctx(), "p", "A", g).has_value());
  auto out = exportReportCorrections(store(), ctx(), "A", "ev", "device-1");
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->version, 1);
  EXPECT_EQ(out->projectId, "p");
  ASSERT_EQ(out->cells.size(), 2u);
  EXPECT_EQ(out->cells[0].engine, "frequency");
  EXPECT_EQ(out->cells[1].url, "https://example.ru/x");
  EXPECT_EQ(out->cells[1].error.find("SECRET2"), std::string::npos);
  // The text is cleaned once, when the correction is written; the export sends it as stored.
  EXPECT_EQ(scalar("SELECT error FROM report_cell_overlays WHERE engine = 'google'"),
            "отказ [адрес скрыт]");
  EXPECT_EQ(out->cells[1].error, "отказ [адрес скрыт]");
  // A run without corrections exports successfully with an empty cell list; it is not an error.
  auto empty = exportReportCorrections(store(), ctx(), "Q", "ev", "device-1");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->cells.empty());
  auto ids = listCorrectionCheckIds(store(), ctx());
  ASSERT_TRUE(ids.has_value());
  // Run A is listed once although it has two corrected cells, and run Q is left out because it has
  // none.
  EXPECT_EQ(*ids, std::vector<std::string>{"A"});
}

// Corrections are ordered by revision first and by event id on a tie, so devices that receive the
// same packages in a different order end with the same cell.
TEST_F(CorrectionTest, ApplyLetsTheLargerRevisionWin) {
  WorkspaceReportCorrections pkg;
  pkg.eventId = "pkg-1";
  pkg.projectId = "p";
  pkg.checkId = "A";
  // No keyword id is set: an incoming cell is matched by its phrase.
  auto c = cell("google", "found", 9, std::nullopt);
  c.revisionNs = 1000;
  c.eventId = "m";
  pkg.cells = {c};
  auto changed = applyReportCorrections(store(), ctx(), "/sync/a.tvc", pkg);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);

  struct Case {
    std::int64_t revision;
    const char* eventId;
    std::int64_t position;
    bool wantChanged;
    const char* wantPosition;
  };
  // The rows build on each other, since a winning row becomes the one the next must beat. The
  // stored cell starts as revision 1000 with event "m". Row three replaces it with "n", and row
  // four then wins with 2000 although "a" sorts before "n", so the event id counts only on equal
  // revisions.
  const Case cases[] = {
      {1000, "a", 11, false, "9"},  // equal revision, smaller event id
      {999, "z", 12, false, "9"},   // lower revision
      {1000, "n", 13, true, "13"},  // equal revision, greater event id
      {2000, "a", 14, true, "14"},  // greater revision
  };
  // Starts at 2 because the package above took number 1. A new event id per package lets the
  // sync_items check below find exactly the row of this round.
  int n = 2;
  for (const auto& [revision, eventId, position, wantChanged, wantPosition] : cases) {
    pkg.eventId = "pkg-" + std::to_string(n++);
    pkg.cells[0].revisionNs = revision;
    pkg.cells[0].eventId = eventId;
    pkg.cells[0].position = position;
    // Removing the summary first means that the one counted below must have been written by this
    // call.
    exec("DELETE FROM check_summaries WHERE check_id = 'A'");
    auto got = applyReportCorrections(store(), ctx(), "/sync/x.tvc", pkg);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, wantChanged) << revision << eventId;
    EXPECT_EQ(scalar("SELECT position FROM report_cell_overlays"), wantPosition);
    // The summary is refreshed and the event recorded whether or not a cell changed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM check_summaries WHERE check_id = 'A'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items WHERE event_id = '" + pkg.eventId + "'"), 1);
  }
}

// Separates packages that are wrong in themselves from those that arrive before the data they
// refer to. The latter give ErrNotSynced, so a caller can tell that trying again later makes
// sense.
TEST_F(CorrectionTest, ApplyRefusesBadPackagesAndWaitsForUnknownOnes) {
  WorkspaceReportCorrections pkg;
  pkg.eventId = "e";
  pkg.projectId = "p";
  pkg.checkId = "A";
  // The package has no cells yet, which is refused just like one with too many.
  EXPECT_EQ(applyReportCorrections(store(), ctx(), "x", pkg).error().text(),
            "неверный пакет исправлений отчёта");
  auto c = cell("google", "found", 9, std::nullopt);
  c.revisionNs = 5;
  c.eventId = "m";
  // 100001 copies of a valid cell, so the number of cells is the only thing wrong.
  pkg.cells.assign(100001, c);
  EXPECT_EQ(applyReportCorrections(store(), ctx(), "x", pkg).error().text(),
            "неверный пакет исправлений отчёта");
  pkg.cells = {c};

  auto unknownRun = pkg;
  unknownRun.checkId = "later";
  auto err = applyReportCorrections(store(), ctx(), "x", unknownRun).error();
  EXPECT_TRUE(is(err, ErrNotSynced));
  EXPECT_EQ(err.text(), "later: съём ещё не синхронизирован");

  auto unknownPhrase = pkg;
  unknownPhrase.cells[0].phrase = "двери";
  err = applyReportCorrections(store(), ctx(), "x", unknownPhrase).error();
  EXPECT_TRUE(is(err, ErrNotSynced));
  EXPECT_EQ(err.text(), "запрос исправления отсутствует в исходном отчёте: съём ещё не "
                        "синхронизирован");

  // Revision 0 is refused, because a cell without a real revision could not be ordered against
  // others.
  auto noRevision = pkg;
  noRevision.cells[0].revisionNs = 0;
  EXPECT_EQ(applyReportCorrections(store(), ctx(), "x", noRevision).error().text(),
            "исправление не содержит достоверной редакции");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_overlays"), 0);
  // No refused package is recorded as received, so the same event can still be applied once its
  // run has arrived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 0);

  // A keyword inactive here is still corrected when its phrase is in the report.
  auto inactive = pkg;
  // This phrase is in the report of run A only through its failed yandex cell. The correction
  // itself is for google, so it is enough that the phrase occurs in the run.
  inactive.cells[0].phrase = "рамы";
  auto changed = applyReportCorrections(store(), ctx(), "x", inactive);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);
}

}  // namespace
}  // namespace talvex::store
