/*
 * Copies known results from earlier runs into a new run and keeps run summaries in line with the
 * cells a report shows. Creating a run also writes rows to report_cell_carry for the engines it
 * leaves unchecked; appendRunCarry later reads those rows into a run package, and applyRunCarry
 * stores the rows of such a package. The functions share no state in memory, only the database
 * tables, and those given a Tx join the caller's transaction while the Context variants open their
 * own. Neither of the two writers of carried cells updates check_summaries itself, so
 * refreshReportSummary has to run after them for the summary to count their cells.
 */
#include "store/carry.h"

#include <utility>

#include "store/checks.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/reports.h"
#include "store/source/history.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {

// One statement does the whole job: the SELECT yields a single row for a known run without a
// snapshot and no row otherwise, so an unknown id succeeds without writing. For example, keyword A
// at Yandex 4 and Google 12 and keyword B at Google 30 only give yandex_average 4, google_average
// 21, average (4 + 30) / 2 = 17, top10 1 and top30 2. AVG over no rows is NULL, which keeps "no
// position" apart from a number.
Status upsertStoredRunSummary(Tx& tx, std::string_view checkId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO check_summaries(check_id, yandex_average, google_average, average, top10, top30,
                            has_yandex, has_google, has_frequency)
SELECT c.id,
  (SELECT AVG(p.position) FROM positions p WHERE p.check_id = c.id AND p.engine = 'yandex'
     AND p.position > 0 AND p.error = ''),
  (SELECT AVG(p.position) FROM positions p WHERE p.check_id = c.id AND p.engine = 'google'
     AND p.position > 0 AND p.error = ''),
  (SELECT AVG(best) FROM (SELECT MIN(p.position) AS best FROM positions p
     WHERE p.check_id = c.id AND p.position > 0 AND p.error = '' GROUP BY p.keyword_id)),
  (SELECT COUNT(DISTINCT p.keyword_id) FROM positions p WHERE p.check_id = c.id
     AND p.position BETWEEN 1 AND 10 AND p.error = ''),
  (SELECT COUNT(DISTINCT p.keyword_id) FROM positions p WHERE p.check_id = c.id
     AND p.position BETWEEN 1 AND 30 AND p.error = ''),
  EXISTS (SELECT 1 FROM positions p WHERE p.check_id = c.id AND p.engine = 'yandex'),
  EXISTS (SELECT 1 FROM positions p WHERE p.check_id = c.id AND p.engine = 'google'),
  EXISTS (SELECT 1 FROM frequency_results f WHERE f.check_id = c.id)
FROM checks c
WHERE c.id = ? AND NOT EXISTS (SELECT 1 FROM source_snapshots s WHERE s.check_id = c.id)
ON CONFLICT(check_id) DO UPDATE SET
  yandex_average = excluded.yandex_average, google_average = excluded.google_average,
  average = excluded.average, top10 = excluded.top10, top30 = excluded.top30,
  has_yandex = excluded.has_yandex, has_google = excluded.has_google,
  has_frequency = excluded.has_frequency
)sql");
    bindText(q, 1, checkId);
    q.exec();
  });
}

namespace {

// One flat shape for search and frequency cells, so a single insert loop can store both. A search
// cell leaves `frequency` unset, and a frequency cell leaves `position` unset with an empty URL
// and depth 0.
struct CarryCell {
  std::string engine;
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> frequency;
  std::string url;
  std::string status;
  std::int64_t depth = 0;
  // The run the cell is attributed to; it serves as the source only when `carriedFrom` is empty.
  std::string checkId;
  std::string carriedFrom;
  // May be empty; the start time of the source run is then looked up instead.
  std::string checkedAt;
};

// The initializer is positional, so its order must follow the fields of CarryCell. A missing depth
// becomes 0.
CarryCell searchCarry(std::string_view engine, const model::SearchCell& c) {
  return {std::string(engine), c.position, std::nullopt,         c.url,      c.status,
          c.depth.value_or(0), c.checkId,  c.carriedFromCheckId, c.checkedAt};
}

// An engine is carried exactly when the new run has it switched off. With only Yandex on, the
// result holds the Google cell and the frequency cell; with all three on it is empty.
std::vector<CarryCell> carriedCellsOf(const model::KeywordRow& r, const model::CheckOptions& o) {
  std::vector<CarryCell> out;
  if (!o.yandex) out.push_back(searchCarry(model::kEngineYandex, r.yandex));
  if (!o.google) out.push_back(searchCarry(model::kEngineGoogle, r.google));
  if (!o.frequency) {
    const model::FrequencyCell& f = r.frequency;
    out.push_back({std::string(model::kEngineFrequency), std::nullopt, f.value, "", f.status, 0,
                   f.checkId, f.carriedFromCheckId, f.checkedAt});
  }
  return out;
}

// Lets through finished results only, so an error or a blank cell is not passed on as a value. A
// frequency needs a number of at least 0 under either status, so a frequency of 0 is carried. A
// found search cell needs a position of at least 1, while a not-found one passes without any
// position.
bool carryable(const CarryCell& c) {
  if (c.status != model::kStatusFound && c.status != model::kStatusNotFound) return false;
  if (c.engine == model::kEngineFrequency) return c.frequency && *c.frequency >= 0;
  if (c.status == model::kStatusFound) return c.position && *c.position >= 1;
  return true;
}

// The run's row and its carried cells (see createCheckWithCarry), inside `tx`.
Status insertCheckWithCarry(Tx& tx, std::string_view checkId, std::string_view projectId,
                            std::int64_t total, const std::string& started,
                            const model::CheckOptions& options,
                            const std::vector<model::KeywordRow>& baseline);

}  // namespace

Status createCheckWithCarry(Store& store, const Context& ctx, std::string_view checkId,
                            std::string_view projectId, std::int64_t total, TimePoint startedAt,
                            const model::CheckOptions& options,
                            const std::vector<model::KeywordRow>& baseline) {
  // Taken before the write transaction and held until the function returns, so the project's trash
  // state cannot change between the visibility test and the commit.
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return st;
    // Formatted and checked before the first insert, so a start time that cannot be stored is
    // refused with no row written.
    const std::string started = formatLocalNano(startedAt);
    if (auto st = validateCheckTime(started); !st) return st;
    return insertCheckWithCarry(tx, checkId, projectId, total, started, options, baseline);
  });
}

namespace {

// The run's row and its carried cells (see createCheckWithCarry), inside `tx`.
Status insertCheckWithCarry(Tx& tx, std::string_view checkId, std::string_view projectId,
                            std::int64_t total, const std::string& started,
                            const model::CheckOptions& options,
                            const std::vector<model::KeywordRow>& baseline) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement ins(tx.db(), "INSERT INTO checks(id, project_id, status, total_items, "
                                   "started_at) VALUES (?, ?, 'running', ?, ?)");
    bindText(ins, 1, checkId);
    bindText(ins, 2, projectId);
    ins.bind(3, static_cast<std::int64_t>(total));
    ins.bind(4, started);
    ins.exec();

    // Prepared once and reused for each cell without a time. The project condition means that a
    // run of another project is treated like a missing one.
    SQLite::Statement source(tx.db(),
                             "SELECT started_at FROM checks WHERE id = ? AND project_id = ?");
    // Has no conflict clause, unlike the insert in applyRunCarry. The baseline must therefore not
    // yield the same keyword and engine twice: the second row would break the key's uniqueness and
    // fail the creation of the run.
    SQLite::Statement carry(tx.db(), R"sql(
INSERT INTO report_cell_carry(check_id, keyword_id, phrase, engine, position, frequency, url,
  provider, duration_ms, result_status, check_depth, source_check_id, checked_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)sql");
    for (const auto& row : baseline) {
      // Inactive keywords are not part of the new run, so their old values stay behind.
      if (!row.active) continue;
      for (const auto& cell : carriedCellsOf(row, options)) {
        if (!carryable(cell)) continue;
        // Keeps pointing at the run that fetched the value, however many runs have passed it on.
        // If run B carried a cell from run A, a run C built from B's rows records A, not B.
        std::string sourceRun = !cell.carriedFrom.empty() ? cell.carriedFrom : cell.checkId;
        // Without any run id the value has no origin to record, so it is dropped rather than
        // stored with an empty source.
        if (sourceRun.empty()) continue;
        std::string checkedAt = cell.checkedAt;
        if (checkedAt.empty()) {
          source.reset();
          bindText(source, 1, sourceRun);
          bindText(source, 2, projectId);
          // A source run that is gone leaves the value without its time; failing here would
          // keep every new run of the project from starting.
          if (source.executeStep()) checkedAt = source.getColumn(0).getString();
          // Ends the lookup once the text has been copied out, so no read cursor stays open while
          // the insert below runs.
          source.reset();
        }
        // A reset alone keeps the old bindings. Clearing them makes a parameter that is not bound
        // for this cell NULL instead of the previous cell's value.
        carry.reset();
        carry.clearBindings();
        bindText(carry, 1, checkId);
        carry.bind(2, static_cast<std::int64_t>(row.id));
        carry.bind(3, row.phrase);
        carry.bind(4, cell.engine);
        bindOptional(carry, 5, cell.position);
        bindOptional(carry, 6, cell.frequency);
        carry.bind(7, cell.url);
        // Provider and duration are kept per keyword row, not per cell, so all cells carried from
        // one row get the same pair.
        carry.bind(8, row.lastProvider);
        carry.bind(9, static_cast<std::int64_t>(row.lastDurationMs));
        carry.bind(10, cell.status);
        carry.bind(11, static_cast<std::int64_t>(cell.depth));
        carry.bind(12, sourceRun);
        carry.bind(13, checkedAt);
        carry.exec();
      }
    }
  });
}

}  // namespace

// Works in two steps inside one transaction: find the id of the preceding run, then build the
// project's detail as of that run. Both steps see the same database state, so the chosen run
// cannot vanish in between.
Result<std::vector<model::KeywordRow>> reportPreviousRows(const Store& store, Tx& tx,
                                                          std::string_view projectId,
                                                          std::string_view checkId) {
  auto previous = attempt(tx.ctx(), [&]() -> Result<std::string> {
    // The join on `g` ties the given run to the project, so an unknown id or a run of another
    // project finds nothing. Times go through talvex_time_ns because text order fails across
    // offsets: 10:00+03:00 is earlier than 08:00Z yet sorts after it. At equal times the smaller
    // id counts as earlier, which gives every pair of runs one fixed order.
    SQLite::Statement q(tx.db(),
                        "SELECT c.id FROM checks c JOIN checks g ON g.id = ?2 AND g.project_id "
                        "= c.project_id WHERE c.project_id = ?1 AND " +
                            finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                            " AND (talvex_time_ns(c.started_at) < talvex_time_ns(g.started_at) "
                            "OR (talvex_time_ns(c.started_at) = talvex_time_ns(g.started_at) "
                            "AND c.id < g.id)) ORDER BY talvex_time_ns(c.started_at) DESC, "
                            "c.id DESC LIMIT 1");
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    // An empty id stands for "no earlier run" and becomes an empty list below, not an error.
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).getString();
  });
  if (!previous) return fail(previous.error());
  if (previous->empty()) return std::vector<model::KeywordRow>{};
  auto detail = projectDetailAt(store, tx, projectId, *previous);
  if (!detail) return fail(detail.error());
  return std::move(detail->keywords);
}

Result<std::vector<model::KeywordRow>> reportPreviousRows(Store& store, const Context& ctx,
                                                          std::string_view projectId,
                                                          std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<model::KeywordRow>> {
    return reportPreviousRows(store, tx, projectId, checkId);
  });
}

Result<std::vector<model::KeywordRow>>
overlaySourceReportCells(Store& store, const Context& ctx, std::string_view checkId,
                         std::vector<model::KeywordRow> rows) {
  // Without the report views there are no corrections to apply, so the rows go back unchanged and
  // no transaction is opened.
  if (!store.reportReadViews()) return rows;
  return withRead(store, ctx, [&](Tx& tx) {
    return overlaySourceReportCells(store, tx, checkId, std::move(rows));
  });
}

// Changes its own `rows` in place and returns them only when every overlay has been applied; on
// error the partly changed list is discarded.
Result<std::vector<model::KeywordRow>>
overlaySourceReportCells(const Store& store, Tx& tx, std::string_view checkId,
                         std::vector<model::KeywordRow> rows) {
  if (!store.reportReadViews()) return rows;
  auto st = attempt(tx.ctx(), [&]() -> Status {
    SQLite::Statement q(tx.db(), "SELECT keyword_id, engine, position, frequency, url, provider, "
                                 "duration_ms, error, result_status, check_depth, revision_ns "
                                 "FROM report_cell_overlays WHERE check_id = ?");
    bindText(q, 1, checkId);
    while (q.executeStep()) {
      std::int64_t keywordId = q.getColumn(0).getInt64();
      // A linear search by keyword id for each overlay, so the cost grows with overlays times
      // rows.
      model::KeywordRow* row = nullptr;
      for (auto& r : rows) {
        if (r.id == keywordId) {
          row = &r;
          break;
        }
      }
      // A correction without a matching row fails the whole call, since skipping it would show a
      // report that silently lacks a correction.
      if (row == nullptr) return fail(errors::kCorrectionNotInArchive);
      std::string engine = q.getColumn(1).getString();
      // The optional in the first branch makes the whole conditional an optional, so NULL stays
      // distinct from a stored 0.
      auto position =
          q.getColumn(2).isNull() ? std::optional<std::int64_t>() : q.getColumn(2).getInt64();
      auto frequency =
          q.getColumn(3).isNull() ? std::optional<std::int64_t>() : q.getColumn(3).getInt64();
      // A corrected cell shows the time of its revision, in UTC, as the time it was checked.
      std::string checkedAt = formatUTCNano(fromUnixNanos(q.getColumn(10).getInt64()));
      std::string error = q.getColumn(7).getString();
      std::string status = q.getColumn(8).getString();
      model::RowCell* cell = row->cell(engine);
      if (cell != nullptr) {
        cell->status = status;
        cell->error = error;
        cell->checkId = std::string(checkId);
        cell->checkedAt = checkedAt;
      }
      // Search engines have a search cell that takes position, depth and URL. An engine with a
      // cell but no search cell is the frequency, which takes only its value.
      if (model::SearchCell* search = row->search(engine)) {
        search->position = position;
        search->depth = q.getColumn(9).getInt64();
        search->url = q.getColumn(4).getString();
      } else if (cell != nullptr) {
        row->frequency.value = frequency;
      }
      row->lastProvider = q.getColumn(5).getString();
      row->lastDurationMs = q.getColumn(6).getInt64();
      row->lastError = error;
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return rows;
}

Status refreshReportSummary(Store& store, const Context& ctx, std::string_view checkId) {
  return withWrite(store, ctx, [&](Tx& tx) { return refreshReportSummary(store, tx, checkId); });
}

Status refreshReportSummary(const Store& store, Tx& tx, std::string_view checkId) {
  // A run with corrected or carried cells takes its summary from its corrected report; otherwise
  // from its own cells.
  if (store.reportReadViews()) {
    // Yields the project id only when the run has at least one corrected or carried cell. An empty
    // string means that it has neither, or that the run is unknown.
    auto project = attempt(tx.ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(tx.db(), R"sql(
SELECT c.project_id FROM checks c WHERE c.id = ?1
  AND (EXISTS (SELECT 1 FROM report_cell_overlays o WHERE o.check_id = c.id)
       OR EXISTS (SELECT 1 FROM report_cell_carry r WHERE r.check_id = c.id))
)sql");
      bindText(q, 1, checkId);
      if (!q.executeStep()) return std::string();
      return q.getColumn(0).getString();
    });
    if (!project) return fail(project.error());
    if (!project->empty()) return refreshCorrectedReport(store, tx, *project, checkId);
  }
  // Also reached when the report views are off. For an imported run without corrected or carried
  // cells this writes nothing, so a summary it already has stays as it is.
  return upsertStoredRunSummary(tx, checkId);
}

// Collects the rows in a read transaction first and touches `run` only after that succeeded, so a
// failed read leaves the package as it was.
Status appendRunCarry(Store& store, const Context& ctx, WorkspaceRun& run) {
  auto appended = withRead(store, ctx, [&](Tx& tx) {
    std::vector<WorkspaceResult> out;
    // The keyword id only sorts the rows and is not exported; the phrase identifies the keyword in
    // the package, and applyRunCarry is handed the id by its caller.
    SQLite::Statement q(tx.db(),
                        "SELECT phrase, engine, position, frequency, url, provider, duration_ms, "
                        "result_status, check_depth, source_check_id, checked_at "
                        "FROM report_cell_carry WHERE check_id = ? ORDER BY keyword_id, engine");
    bindText(q, 1, run.checkId);
    while (q.executeStep()) {
      WorkspaceResult r;
      r.phrase = q.getColumn(0).getString();
      r.engine = q.getColumn(1).getString();
      if (!q.getColumn(2).isNull()) r.position = q.getColumn(2).getInt64();
      if (!q.getColumn(3).isNull()) r.frequency = q.getColumn(3).getInt64();
      r.url = sanitizedSourceURL(q.getColumn(4).getString());
      r.provider = q.getColumn(5).getString();
      r.durationMs = q.getColumn(6).getInt64();
      r.resultStatus = q.getColumn(7).getString();
      r.checkDepth = q.getColumn(8).getInt64();
      r.carriedFromCheckId = q.getColumn(9).getString();
      r.checkedAt = q.getColumn(10).getString();
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!appended) return fail(appended.error());
  // A run without carried cells keeps its version, so the raised version appears only on packages
  // that contain such cells.
  if (appended->empty()) return ok();
  for (auto& r : *appended)
    run.results.push_back(std::move(r));
  run.version = 3;
  return ok();
}

// All checks come before the insert, so a refused cell writes nothing. What the caller wrote
// earlier in the transaction remains for the caller to roll back.
Status applyRunCarry(Tx& tx, std::string_view checkId, std::int64_t keywordId,
                     const WorkspaceResult& result) {
  // A carried cell must name a different run as its origin; one that names its own run would be a
  // result of that run, not a carried one.
  if (result.carriedFromCheckId.empty() || result.carriedFromCheckId == checkId)
    return fail(errors::kCarryBadSource);
  // The parse serves only as a check; the text is stored as received.
  if (!parseRFC3339(result.checkedAt)) return fail(errors::kCarryBadTime);
  if (result.resultStatus != model::kStatusFound && result.resultStatus != model::kStatusNotFound)
    return fail(errors::kCarryUnknownResult);
  // Borrows the shape of a correction so that carried cells obey the same validation as corrected
  // ones.
  model::ReportCellCorrection cell;
  cell.phrase = result.phrase;
  cell.engine = result.engine;
  cell.position = result.position;
  cell.frequency = result.frequency;
  cell.url = result.url;
  cell.provider = result.provider;
  cell.durationMs = result.durationMs;
  cell.status = result.resultStatus;
  cell.depth = result.checkDepth;
  // The default depth exists only in this validated copy. The insert below binds
  // result.checkDepth, so a cell received with depth 0 passes as 100 but is stored as 0.
  if (cell.engine != model::kEngineFrequency && cell.depth == 0) cell.depth = 100;
  if (auto st = validateReportCell(cell); !st) return st;
  return attempt(tx.ctx(), [&] {
    // DO NOTHING makes applying the same package again harmless: the first stored cell for a run,
    // keyword and engine wins, and a later one is ignored without an error.
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO report_cell_carry(check_id, keyword_id, phrase, engine, position, frequency, url,
  provider, duration_ms, result_status, check_depth, source_check_id, checked_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id, keyword_id, engine) DO NOTHING
)sql");
    bindText(q, 1, checkId);
    q.bind(2, static_cast<std::int64_t>(keywordId));
    q.bind(3, result.phrase);
    q.bind(4, result.engine);
    bindOptional(q, 5, result.position);
    bindOptional(q, 6, result.frequency);
    q.bind(7, result.url);
    q.bind(8, result.provider);
    q.bind(9, static_cast<std::int64_t>(result.durationMs));
    q.bind(10, result.resultStatus);
    q.bind(11, static_cast<std::int64_t>(result.checkDepth));
    q.bind(12, result.carriedFromCheckId);
    q.bind(13, result.checkedAt);
    q.exec();
  });
}

}  // namespace talvex::store
