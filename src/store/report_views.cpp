// The report views: rows, history and project detail from the folded cells.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/error_text.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/report_statement.h"
#include "store/reports.h"
#include "store/source/history.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/time_ns.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

using model::KeywordRow;

// Most cells have no error text; the cleaning of an empty text is an empty text.
std::string sanitized(const std::string& error) {
  return error.empty() ? std::string() : catalog::sanitizeErrorMessage(error);
}

// Shared by the current cell and the one before it, so both status words follow the same rule. It
// passes the raw stored error, so it must not be given text already cleaned.
std::string searchStatus(std::string_view engine, const ReportCell& c) {
  return std::string(model::cellStatus(
      engine,
      {.exists = c.exists, .value = c.position, .error = c.error, .storedStatus = c.resultStatus}));
}

// A search column: the current cell and the one before it. The status words read the stored
// error text; the row shows it cleaned. The current cell's texts are moved out.
void searchCell(model::SearchCell& c, std::string_view engine, ReportCell& now,
                const ReportCell& before) {
  c.position = now.position;
  c.depth = now.depth;
  c.status = searchStatus(engine, now);
  c.error = sanitized(now.error);
  c.url = std::move(now.url);
  c.checkId = std::move(now.checkId);
  c.carriedFromCheckId = std::move(now.carriedFrom);
  c.checkedAt = std::move(now.checkedAt);
  c.previous.status = searchStatus(engine, before);
  // The earlier position is copied only when the earlier status is found. In the other cases the
  // field keeps the empty row's default, so no reader takes a leftover number for a rank.
  if (c.previous.status == model::kStatusFound) c.previous.position = before.position;
  c.previous.depth = before.depth;
  // A carried earlier cell is credited to the run it was carried from. With checkId "B" and
  // carriedFrom "A", previous.checkId becomes "A"; with carriedFrom empty it stays "B".
  c.previous.checkId = before.carriedFrom.empty() ? before.checkId : before.carriedFrom;
}

// Fills the empty row `r` from the keyword's cells (their strings moved out).
void rowFromCells(KeywordRow& r, ReportKeywordCells& k, bool chosenRun, std::string_view runId) {
  r.id = k.id;
  r.phrase = std::move(k.phrase);
  r.active = k.active == 1;
  r.color = std::move(k.color);
  // The row's service, read before the cells' texts move: Yandex's cell first, else Google's;
  // in a chosen run only a cell of that run.
  const ReportCell& cy = k.yandex[0];
  const ReportCell& cg = k.google[0];
  const ReportCell* last = nullptr;
  // Example for chosen run "R2": a Yandex cell of "R1" is passed over and a Google cell of "R2"
  // supplies the service. In the current view the same Yandex cell would win just by existing.
  if (cy.exists && (!chosenRun || cy.checkId == runId)) {
    last = &cy;
  } else if (cg.exists && (!chosenRun || cg.checkId == runId)) {
    last = &cg;
  }
  // When neither cell qualifies, the service, duration and last error keep the defaults of the
  // empty row the caller passed.
  if (last != nullptr) {
    r.lastProvider = last->provider;
    r.lastDurationMs = last->durationMs;
  }
  // Compares addresses, not contents: `cy` and `cg` refer to the cells inside `k`. The answer is
  // false also when `last` is null, which is why its use below tests `last` again.
  const bool lastIsYandex = last == &cy;
  searchCell(r.yandex, model::kEngineYandex, k.yandex[0], k.yandex[1]);
  searchCell(r.google, model::kEngineGoogle, k.google[0], k.google[1]);
  // Takes the error that searchCell has just cleaned, so this line has to stay after both calls.
  // Reading it from `last` would put the raw stored text in the row.
  if (last != nullptr) r.lastError = lastIsYandex ? r.yandex.error : r.google.error;

  ReportCell& fr = k.frequency;
  r.frequency.status =
      model::cellStatus(model::kEngineFrequency, {.exists = fr.exists,
                                                  .value = fr.position,
                                                  .error = fr.error,
                                                  .storedStatus = fr.resultStatus});
  // The frequency cell keeps its number in `position`, the same member the search cells use for a
  // rank. It reaches the row only when the status is found.
  if (r.frequency.status == model::kStatusFound) r.frequency.value = fr.position;
  r.frequency.error = sanitized(fr.error);
  r.frequency.checkId = std::move(fr.checkId);
  r.frequency.carriedFromCheckId = std::move(fr.carriedFrom);
  r.frequency.checkedAt = std::move(fr.checkedAt);
  // Has to come after both searchCell calls, because it decides by the carriedFromCheckId they
  // fill in.
  clearCarriedComparison(r);
}

}  // namespace

// A cell carried from another run loses its comparison with an earlier one, while its own values
// stay. Running it twice on a row changes nothing more, so both rowFromCells and projectKeywordsAt
// may call it.
void clearCarriedComparison(KeywordRow& row) {
  for (model::SearchCell* c : {&row.yandex, &row.google}) {
    if (c->carriedFromCheckId.empty()) continue;
    c->previous = model::PreviousCell{};
    // The status is set to a word again after the reset, so the cleared comparison reads as not
    // checked.
    c->previous.status = model::kStatusNotChecked;
  }
}

Result<std::vector<KeywordRow>>
projectKeywordProjection(Store& store, const Context& ctx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus) {
  return withRead(store, ctx, [&](Tx& tx) {
    return projectKeywordProjection(store, tx, projectId, checkId, keywordId, currentCorpus);
  });
}

// Collects the streaming overload's rows into a vector. If the stream fails partway, the rows
// gathered so far are discarded and only the error is returned.
Result<std::vector<KeywordRow>>
projectKeywordProjection(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus) {
  std::vector<KeywordRow> rows;
  auto st = projectKeywordProjection(store, tx, projectId, checkId, keywordId, currentCorpus,
                                     [&](KeywordRow& row, std::size_t keywords) {
                                       // The sink hears the keyword total with each row, so the
                                       // space is reserved once, at the first row. With no
                                       // keywords the sink is not called and the vector stays
                                       // empty.
                                       if (rows.empty()) rows.reserve(keywords);
                                       rows.push_back(std::move(row));
                                     });
  if (!st) return fail(st.error());
  return rows;
}

// Streams one row per keyword the statement yields. An empty `checkId` asks for the current view
// and a `keywordId` of 0 for all keywords. The row handed to `each` lives only for that call, so
// the sink must move or copy what it keeps.
Status projectKeywordProjection(const Store& store, Tx& tx, std::string_view projectId,
                                std::string_view checkId, std::int64_t keywordId,
                                bool currentCorpus, const KeywordRowSink& each) {
  // The current view joins each keyword's latest revision only where a keyword was renamed.
  bool renamed = false;
  if (checkId.empty()) {
    auto has = projectHasRevisions(tx, projectId);
    if (!has) return fail(has.error());
    renamed = *has;
  }
  // The statement's corpus rule looks every keyword up twice; where no linked keyword is left out
  // (the usual case), two scans of the keys tell so and the rule is not asked.
  if (currentCorpus && keywordId == 0) {
    auto dropped = sourceCurrentCorpusDropped(tx, projectId);
    if (!dropped) return fail(dropped.error());
    // Example: asked for the current corpus with nothing dropped, the flag turns false and 0 is
    // bound below, giving the same rows for less work. With a single keyword the flag passes
    // through as given.
    currentCorpus = !dropped->empty();
  }
  return attempt(tx.ctx(), [&]() -> Status {
    const bool views = store.reportReadViews();
    // One keyword reads its cells of each run through the run and keyword key.
    const std::string sql = reportCellsSQL(
        projectionStages(!checkId.empty(), renamed), keywordId != 0 ? " AND x.keyword_id = ?3" : "",
        views, true, keywordId == 0, renamed || !checkId.empty(), store.runDigests());
    // The values are listed in placeholder order: the one-keyword condition built above names ?3,
    // which is the keyword id here. Reordering the list would silently bind the wrong values.
    readReportCells(
        tx.db(), sql,
        {std::string(projectId), std::string(checkId), keywordId,
         std::int64_t{currentCorpus ? 1 : 0}},
        true, true,
        [&](ReportKeywordCells& k, std::size_t total) {
          // A fresh row for each keyword is required: rowFromCells leaves some fields untouched,
          // and a reused row would show the previous keyword's values there.
          KeywordRow row;
          rowFromCells(row, k, !checkId.empty(), checkId);
          each(row, total);
        },
        keywordId == 0);
    return ok();
  });
}

Result<std::vector<KeywordRow>> projectKeywordsAt(const Store& store, Tx& tx,
                                                  std::string_view projectId,
                                                  std::string_view checkId) {
  std::vector<KeywordRow> rows;
  auto st =
      projectKeywordsAt(store, tx, projectId, checkId, [&](KeywordRow& row, std::size_t keywords) {
        if (rows.empty()) rows.reserve(keywords);
        rows.push_back(std::move(row));
      });
  if (!st) return fail(st.error());
  return rows;
}

// Runs the projection over all keywords and passes each row through the history overlay, which may
// refuse it, before it reaches `each`. On an error `each` may already have received some rows, so
// the caller must discard them.
Status projectKeywordsAt(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, const KeywordRowSink& each) {
  // Prepared before the stream starts, so a failure here returns before any row is delivered.
  auto overlay = SourceHistoryOverlay::prepare(store, tx, projectId, checkId);
  if (!overlay) return fail(overlay.error());
  // The current view's keywords outside the imported source's current corpus
  // (sourceCurrentCorpusDropped) are left out by the report statement itself.
  // The fold cannot be stopped from here: once a row fails, the rest pass by.
  std::optional<Error> failed;
  auto st = projectKeywordProjection(store, tx, projectId, checkId, 0, checkId.empty(),
                                     [&](KeywordRow& row, std::size_t n) {
                                       if (failed) return;
                                       // Three outcomes: an error, which is kept and ends the
                                       // delivery; false, which leaves the row out; true, which
                                       // lets it go on.
                                       auto stays = overlay->apply(row);
                                       if (!stays) {
                                         failed = std::move(stays.error());
                                         return;
                                       }
                                       if (!*stays) return;
                                       // Applied once more because rowFromCells did its clearing
                                       // before the overlay was given the row.
                                       clearCarriedComparison(row);
                                       // `n` is the projection's total, taken before the overlay
                                       // left rows out. It suits reserving space but can exceed
                                       // the number of rows delivered.
                                       each(row, n);
                                     });
  if (!st) return st;
  // The sink returns nothing, so the projection ends well even when the overlay failed. Without
  // this check the caller would take a cut-off list for a complete one.
  if (failed) return fail(std::move(*failed));
  return ok();
}

// Narrows a row to what one run measured itself. For run "R2" a Yandex cell with checkId "R1" is
// blanked, while a Google cell of "R2" stays along with its comparison. `checkId` must not be
// empty: an empty one would blank every cell that has a run.
void exactNativeCheckRow(KeywordRow& r, std::string_view checkId) {
  for (model::SearchCell* c : {&r.yandex, &r.google}) {
    if (c->checkId == checkId) continue;
    *c = model::SearchCell{};
    c->status = model::kStatusNotChecked;
    c->previous.status = model::kStatusNotChecked;
  }
  if (r.frequency.checkId != checkId) {
    r.frequency = model::FrequencyCell{};
    r.frequency.status = model::kStatusNotChecked;
  }
  // After the loop a search cell that still has a checkId belongs to this run. If neither has one,
  // the last service, duration and error would describe another run, even where the frequency was
  // measured in this one.
  if (r.yandex.checkId.empty() && r.google.checkId.empty()) {
    r.lastProvider.clear();
    r.lastDurationMs = 0;
    r.lastError.clear();
  }
}

// Takes the rows by value, so a caller may move its list in. Rows are blanked in place, and none
// is removed or reordered.
std::vector<KeywordRow> exactNativeCheckRows(std::vector<KeywordRow> rows,
                                             std::string_view checkId) {
  for (auto& r : rows)
    exactNativeCheckRow(r, checkId);
  return rows;
}

Result<std::vector<model::HistoryPoint>> projectHistory(Store& store, const Context& ctx,
                                                        std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return projectHistory(tx, projectId); });
}

// Gives one point for each finalized, visible run, oldest first, with the id settling equal start
// times. The left joins keep runs that have no annotation or summary.
Result<std::vector<model::HistoryPoint>> projectHistory(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(
        tx.db(), "SELECT c.id, c.started_at, c.status, c.error, c.completed_items, c.total_items, "
                 "COALESCE(a.label, ''), COALESCE(a.note, ''), s.yandex_average, s.google_average, "
                 "COALESCE(s.top10, 0), COALESCE(s.has_yandex, 0), COALESCE(s.has_google, 0), "
                 "COALESCE(s.has_frequency, 0) FROM checks c "
                 "LEFT JOIN check_annotations a ON a.check_id = c.id "
                 "LEFT JOIN check_summaries s ON s.check_id = c.id "
                 "WHERE c.project_id = ? AND " +
                     finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                     " ORDER BY talvex_time_ns(c.started_at), c.id");
    bindText(q, 1, projectId);
    std::vector<model::HistoryPoint> out;
    while (q.executeStep()) {
      model::HistoryPoint h;
      h.checkId = q.getColumn(0).getString();
      h.checkedAt = q.getColumn(1).getString();
      h.status = q.getColumn(2).getString();
      // The program's own closing sentence travels whole; any other text may hold a service's.
      std::string error = q.getColumn(3).getString();
      // The test reads the text before either branch runs, so the move cannot empty it too early.
      h.error = isFetchErrorsText(error) ? std::move(error) : catalog::sanitizeErrorMessage(error);
      h.completed = q.getColumn(4).getInt64();
      h.total = q.getColumn(5).getInt64();
      h.label = q.getColumn(6).getString();
      h.note = q.getColumn(7).getString();
      // The averages are selected without COALESCE so that a missing one stays unset. Turning NULL
      // into 0 would show an average position that was never measured.
      if (!q.getColumn(8).isNull()) h.yandexAverage = q.getColumn(8).getDouble();
      if (!q.getColumn(9).isNull()) h.googleAverage = q.getColumn(9).getDouble();
      h.top10 = q.getColumn(10).getInt64();
      h.hasYandex = q.getColumn(11).getInt64() == 1;
      h.hasGoogle = q.getColumn(12).getInt64() == 1;
      h.hasFrequency = q.getColumn(13).getInt64() == 1;
      out.push_back(std::move(h));
    }
    return out;
  });
}

namespace {

// The report at a run; with `each` its rows go there one at a time and the detail keeps none.
Result<model::ProjectDetail> detailAt(const Store& store, Tx& tx, std::string_view projectId,
                                      std::string_view checkId, const KeywordRowSink* each) {
  if (projectId.empty()) return fail(ErrNoRows);
  auto index = listProjectIndex(store, tx, projectId);
  if (!index) return fail(index.error());
  const model::ProjectSummary* found = nullptr;
  for (const auto& s : *index) {
    if (s.id == projectId) found = &s;
  }
  if (found == nullptr) return fail(ErrNoRows);
  // A copy, because the start time and figures below are written into it.
  model::ProjectSummary summary = *found;

  if (!checkId.empty()) {
    // Checked before anything is read for the run, so a hidden run ends here with an error.
    if (auto st = requireVisibleCheck(tx, checkId); !st) return fail(st.error());
    auto source = sourceProjectDetailAt(store, tx, checkId, summary, each);
    if (!source) return fail(source.error());
    // When `second` is true, `first` is already the whole answer, and going on would build the
    // report again from the native cells.
    if (source->second) return std::move(source->first);
    auto started = attempt(tx.ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(tx.db(), "SELECT c.started_at FROM checks c WHERE c.id = ? AND "
                                   "c.project_id = ? AND " +
                                       finalizedCheckSQL("c"));
      bindText(q, 1, checkId);
      bindText(q, 2, projectId);
      // The project is part of the condition, so a run id of another project, or of a run not
      // finalized, ends as no rows instead of mixing two projects.
      if (!q.executeStep()) return fail(ErrNoRows);
      return q.getColumn(0).getString();
    });
    if (!started) return fail(started.error());
    summary.lastCheckedAt = *started;
  }

  std::vector<KeywordRow> rows;
  CurrentStatsSum figures;
  auto st =
      projectKeywordsAt(store, tx, projectId, checkId, [&](KeywordRow& row, std::size_t keywords) {
        // Narrowing comes before the figures, so a chosen run's statistics count its own cells and
        // not those carried into it. The current view keeps carried cells.
        if (!checkId.empty()) exactNativeCheckRow(row, checkId);
        // Counted before the row is handed on, since the sink or the push_back may move its
        // contents out.
        figures.add(row);
        if (each != nullptr) {
          (*each)(row, keywords);
          return;
        }
        if (rows.empty()) rows.reserve(keywords);
        rows.push_back(std::move(row));
      });
  if (!st) return fail(st.error());
  applyCurrentStats(summary, figures.result());

  // Read in the same transaction as the rows, and for the whole project: choosing an older run
  // does not shorten the history.
  auto history = projectHistory(tx, projectId);
  if (!history) return fail(history.error());

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(summary);
  detail.keywords = std::move(rows);
  detail.history = std::move(*history);
  return detail;
}

// Finds the newest run and builds its detail within one read, so the run chosen and the rows shown
// come from the same state of the database.
Result<model::ProjectDetail> latestDetail(Store& store, const Context& ctx,
                                          std::string_view projectId, const KeywordRowSink* each) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<model::ProjectDetail> {
    auto latest = attempt(tx.ctx(), [&]() -> Result<std::string> {
      // The order is that of projectHistory reversed, so the run picked is the last point of the
      // history.
      SQLite::Statement q(tx.db(), "SELECT c.id FROM checks c WHERE c.project_id = ? AND " +
                                       finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                                       " ORDER BY talvex_time_ns(c.started_at) DESC, c.id "
                                       "DESC LIMIT 1");
      bindText(q, 1, projectId);
      // A project without a finalized, visible run is not an error: the empty id makes detailAt
      // give the current view.
      if (!q.executeStep()) return std::string();
      return q.getColumn(0).getString();
    });
    if (!latest) return fail(latest.error());
    return detailAt(store, tx, projectId, *latest, each);
  });
}

}  // namespace

Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                             std::string_view projectId, std::string_view checkId) {
  // Answers before a read is opened. detailAt tests the id again because the overload taking a
  // transaction goes straight to it.
  if (projectId.empty()) return fail(ErrNoRows);
  return withRead(store, ctx,
                  [&](Tx& tx) { return detailAt(store, tx, projectId, checkId, nullptr); });
}

Result<model::ProjectDetail> projectDetailAt(const Store& store, Tx& tx, std::string_view projectId,
                                             std::string_view checkId) {
  return detailAt(store, tx, projectId, checkId, nullptr);
}

// Rows go to `each` during the call and the returned detail's keyword list stays empty, except
// where sourceProjectDetailAt supplies the detail itself.
Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                             std::string_view projectId, std::string_view checkId,
                                             const KeywordRowSink& each) {
  if (projectId.empty()) return fail(ErrNoRows);
  return withRead(store, ctx,
                  [&](Tx& tx) { return detailAt(store, tx, projectId, checkId, &each); });
}

Result<model::ProjectDetail> projectDetail(Store& store, const Context& ctx,
                                           std::string_view projectId) {
  // The empty run id selects the current view, where cells may come from different runs;
  // latestProjectDetail shows just the newest run.
  return projectDetailAt(store, ctx, projectId, "");
}

Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                 std::string_view projectId) {
  return latestDetail(store, ctx, projectId, nullptr);
}

Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                 std::string_view projectId,
                                                 const KeywordRowSink& each) {
  return latestDetail(store, ctx, projectId, &each);
}

Result<std::vector<KeywordRow>> keywordRankBaseline(Store& store, const Context& ctx,
                                                    std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<KeywordRow>> {
    // detailAt finds out about an unknown project from the index; this path skips the index, so it
    // has to ask for itself.
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
    return projectKeywordsAt(store, tx, projectId, "");
  });
}

}  // namespace talvex::store
