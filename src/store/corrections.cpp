// Report-cell corrections: corrected cells (`report_cell_overlays`), carried cells
// (`report_cell_carry`) and the two views every report reads instead of `positions` and
// `frequency_results`: a corrected cell replaces the run's stored result, a carried cell fills a
// cell the run has neither checked nor corrected. Ids keep the branches apart: stored results
// positive, corrected cells -2*id, carried cells -2*id-1.

#include "store/corrections.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "catalog/error_text.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/reports.h"
#include "store/source/history.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {

namespace {
// Shared by the writer and the recogniser below. A run's stored error text is matched against this
// wording, so rewording it leaves texts stored earlier unrecognised.
constexpr std::string_view kFetchErrorsHead = "Ошибки получения данных: ";
}  // namespace

// For 3 failed cells out of 40 the text begins "Ошибки получения данных: 3 из 40 результатов.". It
// is also handed to restateCorrectedRun as the wording of a failed run, so both counts must stay
// in this order.
std::string fetchErrorsText(std::int64_t failed, std::int64_t total) {
  return fmt::format("{}{} из {} результатов. Результаты и ошибки сохранены; повторите проверку "
                     "после устранения ошибок.",
                     kFetchErrorsHead, failed, total);
}

// Tells whether a text is exactly what fetchErrorsText writes: it reads the two numbers, builds
// the sentence again from them and compares. "3 из 40 результатов…" after the head yields 3 and 40
// and matches; "03 из 40…" yields the same numbers but fails the comparison, as does a text with
// anything added or cut.
bool isFetchErrorsText(std::string_view text) {
  if (!text.starts_with(kFetchErrorsHead)) return false;
  const char* at = text.data() + kFetchErrorsHead.size();
  const char* end = text.data() + text.size();
  std::int64_t failed = 0;
  auto first = std::from_chars(at, end, failed);
  // A number too large for 64 bits sets an error code too, so an overflowing count makes the text
  // unrecognised.
  if (first.ec != std::errc() || first.ptr == at) return false;
  constexpr std::string_view kOf = " из ";
  // substr gives a shorter view when the text ends early, so the comparison fails without reading
  // past the end. Once it matches, the second parse starts at or before `end`.
  if (std::string_view(first.ptr, static_cast<std::size_t>(end - first.ptr))
          .substr(0, kOf.size()) != kOf)
    return false;
  std::int64_t total = 0;
  auto second = std::from_chars(first.ptr + kOf.size(), end, total);
  if (second.ec != std::errc()) return false;
  // The numbers as the sentence writes them: the whole text must be the sentence itself.
  return text == fetchErrorsText(failed, total);
}

namespace {

// Each statement has IF NOT EXISTS, so the script can run on a database that already has these
// objects; for the same reason, editing a table or view here does not alter an existing one.
// UNIQUE(check_id, keyword_id, engine) is the conflict target of writeReportCell. In the views a
// correction with id 5 becomes -10 and a carried cell with id 5 becomes -11. A correction's
// checked_at is its revision: 1500000000 ns reads 1970-01-01T00:00:01.500Z.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS report_cell_overlays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  phrase TEXT NOT NULL,
  engine TEXT NOT NULL,
  position INTEGER,
  frequency INTEGER,
  url TEXT NOT NULL,
  provider TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  error TEXT NOT NULL,
  result_status TEXT NOT NULL,
  check_depth INTEGER NOT NULL,
  revision_ns INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  UNIQUE(check_id, keyword_id, engine)
);
CREATE TABLE IF NOT EXISTS report_cell_carry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  phrase TEXT NOT NULL,
  engine TEXT NOT NULL,
  position INTEGER,
  frequency INTEGER,
  url TEXT NOT NULL,
  provider TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  result_status TEXT NOT NULL,
  check_depth INTEGER NOT NULL,
  source_check_id TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  UNIQUE(check_id, keyword_id, engine)
);
CREATE INDEX IF NOT EXISTS idx_report_overlays_keyword
  ON report_cell_overlays(keyword_id, engine, check_id);
-- A run's corrections of one column: the report reads a run's corrections column by column and
-- skips the columns newer cells have closed.
CREATE INDEX IF NOT EXISTS idx_report_overlays_check ON report_cell_overlays(check_id, engine);
CREATE INDEX IF NOT EXISTS idx_report_carry_keyword
  ON report_cell_carry(keyword_id, engine, check_id);

CREATE VIEW IF NOT EXISTS report_positions AS
SELECT p.id AS id, p.check_id AS check_id, p.keyword_id AS keyword_id, p.engine AS engine,
       p.position AS position, p.url AS url, p.provider AS provider,
       p.duration_ms AS duration_ms, p.error AS error, p.check_depth AS check_depth,
       p.result_status AS result_status, p.source_checked_at AS source_checked_at,
       '' AS carried_from_check_id, '' AS checked_at
FROM positions p
WHERE NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = p.check_id AND o.keyword_id = p.keyword_id
                    AND o.engine = p.engine)
UNION ALL
SELECT -2 * o.id, o.check_id, o.keyword_id, o.engine, o.position, o.url, o.provider,
       o.duration_ms, o.error, o.check_depth, o.result_status, 0, '',
       strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
FROM report_cell_overlays o
WHERE o.engine IN ('yandex', 'google')
UNION ALL
SELECT -2 * r.id - 1, r.check_id, r.keyword_id, r.engine, r.position, r.url, r.provider,
       r.duration_ms, '', r.check_depth, r.result_status, 0, r.source_check_id, r.checked_at
FROM report_cell_carry r
WHERE r.engine IN ('yandex', 'google')
  AND NOT EXISTS (SELECT 1 FROM positions p
                  WHERE p.check_id = r.check_id AND p.keyword_id = r.keyword_id
                    AND p.engine = r.engine)
  AND NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = r.check_id AND o.keyword_id = r.keyword_id
                    AND o.engine = r.engine);

CREATE VIEW IF NOT EXISTS report_frequencies AS
SELECT f.id AS id, f.check_id AS check_id, f.keyword_id AS keyword_id, f.frequency AS frequency,
       f.provider AS provider, f.duration_ms AS duration_ms, f.error AS error,
       f.result_status AS result_status, f.source_checked_at AS source_checked_at,
       '' AS carried_from_check_id, '' AS checked_at
FROM frequency_results f
WHERE NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = f.check_id AND o.keyword_id = f.keyword_id
                    AND o.engine = 'frequency')
UNION ALL
SELECT -2 * o.id, o.check_id, o.keyword_id, o.frequency, o.provider, o.duration_ms, o.error,
       o.result_status, 0, '',
       strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
FROM report_cell_overlays o
WHERE o.engine = 'frequency'
UNION ALL
SELECT -2 * r.id - 1, r.check_id, r.keyword_id, r.frequency, r.provider, r.duration_ms, '',
       r.result_status, 0, r.source_check_id, r.checked_at
FROM report_cell_carry r
WHERE r.engine = 'frequency'
  AND NOT EXISTS (SELECT 1 FROM frequency_results f
                  WHERE f.check_id = r.check_id AND f.keyword_id = r.keyword_id)
  AND NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = r.check_id AND o.keyword_id = r.keyword_id
                    AND o.engine = 'frequency');
)sql";

}  // namespace

// The runs a correction made here has written into and not closed yet, so that a correction the
// program's end cut short is restated at the next start.
constexpr const char* kOpenCorrectionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS report_corrections_open (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE
);
)sql";

// Creates the correction and carry tables, their views and the table of open corrections, on one
// leased connection. A failure in either script returns at once, so the scripts can be run again
// later.
Status migrateReportCells(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  if (auto st = execSql(*lease, kSchema); !st) return st;
  if (auto st = execSql(*lease, kOpenCorrectionsSchema); !st) return st;
  // Set only after both scripts succeeded: with this flag on, reports may read from the views,
  // which must exist by then.
  store.setReportReadViews(true);
  return ok();
}

namespace {

// A status outside these three, "running" included, counts as unfinished. The SQL of
// writeReportCell repeats the same list, so a new final status must be added in both places.
bool finishedStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

struct RunInfo {
  std::string projectId;
  std::string status;
};

// Reads the run whatever the trash says, which is why the callers here test requireVisibleCheck
// first. An unknown id gives ErrNoRows.
Result<RunInfo> readRun(Tx& tx, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> Result<RunInfo> {
    SQLite::Statement q(tx.db(), "SELECT project_id, status FROM checks WHERE id = ?");
    bindText(q, 1, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return RunInfo{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
}

// The keyword rows of a finished run's report, read inside the caller's transaction. The tests go
// from the general to the particular: an id at all, a visible run, the right project, a final
// status; only then is the whole report read.
Result<std::vector<model::KeywordRow>>
reportTargetRows(const Store& store, Tx& tx, std::string_view projectId, std::string_view checkId) {
  if (trimSpace(checkId).empty()) return fail(errors::kCreateReportFirst);
  if (auto st = requireVisibleCheck(tx, checkId); !st) return fail(st.error());
  auto run = readRun(tx, checkId);
  if (!run) return fail(run.error());
  if (run->projectId != projectId) return fail(errors::kReportOfOtherProject);
  // A running run still gains cells, so its rows could differ by the time the caller acts on them.
  if (!finishedStatus(run->status)) return fail(errors::kWaitForReport);
  auto detail = projectDetailAt(store, tx, projectId, checkId);
  if (!detail) return fail(detail.error());
  return std::move(detail->keywords);
}

}  // namespace

// Refuses a blank id before a read transaction is opened. The inner function repeats the test
// because errorCheckTargets and applyReportCorrections call it directly in their own transactions.
Result<std::vector<model::KeywordRow>> reportTargetRows(Store& store, const Context& ctx,
                                                        std::string_view projectId,
                                                        std::string_view checkId) {
  if (trimSpace(checkId).empty()) return fail(errors::kCreateReportFirst);
  return withRead(store, ctx,
                  [&](Tx& tx) { return reportTargetRows(store, tx, projectId, checkId); });
}

namespace {

// Lists the cells to check again: those the run's report shows in error, for keywords still active
// under the same phrase. One keyword can give up to three targets: an error in Yandex at depth 30
// and one in frequency give a Yandex target with depth 30 and a frequency target.
Result<std::vector<model::CheckTarget>> errorCheckTargets(const Store& store, Tx& tx,
                                                          std::string_view projectId,
                                                          std::string_view checkId) {
  if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
  if (auto st = requireVisibleCheck(tx, checkId); !st) return fail(st.error());
  auto run = readRun(tx, checkId);
  if (!run) return fail(run.error());
  // These two tests stand before reportTargetRows, which makes the same ones with other messages,
  // so that the refusal speaks of a run and not of a report.
  if (run->projectId != projectId) return fail(errors::kRunOfOtherProject);
  if (!finishedStatus(run->status)) return fail(errors::kWaitForRun);
  auto current = projectKeywordsAt(store, tx, projectId, "");
  if (!current) return fail(current.error());
  // The phrase is kept beside the id because an id alone does not show that the keyword was
  // reworded after the run.
  std::map<std::int64_t, std::string> active;
  for (const auto& r : *current) {
    if (r.active) active[r.id] = r.phrase;
  }
  auto rows = reportTargetRows(store, tx, projectId, checkId);
  if (!rows) return fail(rows.error());
  // A depth is kept only when it is 10, 30, 50 or 100. A missing depth, or one such as 20, becomes
  // 100, so a target never carries another value.
  auto depthOf = [](std::optional<std::int64_t> d) -> std::int64_t {
    if (d && (*d == 10 || *d == 30 || *d == 50 || *d == 100)) return *d;
    return 100;
  };
  std::vector<model::CheckTarget> out;
  for (const auto& r : *rows) {
    auto it = active.find(r.id);
    // Skips a keyword that is gone or inactive now, and one whose phrase changed: a new result for
    // the new phrase would not answer the error recorded for the old one.
    if (it == active.end() || it->second != r.phrase) continue;
    if (r.yandex.status == model::kStatusError)
      out.push_back({r.id, r.phrase, std::string(model::kEngineYandex), depthOf(r.yandex.depth)});
    if (r.google.status == model::kStatusError)
      out.push_back({r.id, r.phrase, std::string(model::kEngineGoogle), depthOf(r.google.depth)});
    // Frequency cells have no search depth in the report; 100 merely fills the field.
    if (r.frequency.status == model::kStatusError)
      out.push_back({r.id, r.phrase, std::string(model::kEngineFrequency), 100});
  }
  return out;
}

}  // namespace

// All reads happen in one transaction, so the current keywords and the run's report are compared
// as of the same state.
Result<std::vector<model::CheckTarget>> errorCheckTargets(Store& store, const Context& ctx,
                                                          std::string_view projectId,
                                                          std::string_view checkId) {
  return withRead(store, ctx,
                  [&](Tx& tx) { return errorCheckTargets(store, tx, projectId, checkId); });
}

// Decides whether a correction is consistent in itself, without the database. Both ways in,
// saveReportCorrection and applyReportCorrections, call it before writeReportCell, which does not
// repeat these tests.
Status validateReportCell(const model::ReportCellCorrection& cell) {
  // The limits are in bytes, not letters: in UTF-8 a Cyrillic letter takes two, so a Russian
  // phrase may have about 1000 letters.
  if (cell.phrase.empty() || cell.phrase.size() > 2000 || cell.durationMs < 0 ||
      cell.url.size() > 8192 || cell.error.size() > 16384) {
    return fail(errors::kBadCorrectionCell);
  }
  const bool frequency = cell.engine == model::kEngineFrequency;
  if (!frequency && cell.engine != model::kEngineYandex && cell.engine != model::kEngineGoogle)
    return fail(errors::kBadCorrectionColumn);
  const bool found = cell.status == model::kStatusFound;
  if (!found && cell.status != model::kStatusNotFound && cell.status != model::kStatusNotChecked &&
      cell.status != model::kStatusError) {
    return fail(errors::kUnknownCorrectionResult);
  }
  // A frequency never has a position and cannot be "not found"; when found it needs a value, and 0
  // is a valid one. A position, in contrast, starts at 1.
  if (frequency) {
    if (cell.position || cell.status == model::kStatusNotFound ||
        (found && !(cell.frequency && *cell.frequency >= 0))) {
      return fail(errors::kBadCorrectionFrequency);
    }
  } else {
    if (cell.frequency || (found && !(cell.position && *cell.position >= 1)))
      return fail(errors::kBadCorrectionPosition);
    if (auto d = normalizePositionDepth(cell.depth); !d) return fail(d.error());
  }
  // Catches a value beside a status that has none, such as an error cell with frequency 5 or a
  // not-found cell with position 12.
  if (!found && (cell.position || cell.frequency)) return fail(errors::kResultWithoutValue);
  // Holds when text and status disagree, in either direction. An empty text with status error
  // compares true with true and is refused; a text with status found compares false with false and
  // is refused too. What passes has an error text exactly when its status is error.
  if (cell.error.empty() == (cell.status == model::kStatusError))
    return fail(errors::kCellStatusMismatch);
  return ok();
}

// Inserts the correction or updates the one already stored for this run, keyword and column; the
// result says whether a row changed. With `local` true it writes a correction made here, which
// must win over the stored one; without it, a cell from a package, which wins only when it is
// newer. The caller validates the cell first.
Result<bool> writeReportCell(Tx& tx, std::string_view checkId,
                             const model::ReportCellCorrection& cell, std::optional<bool> local) {
  const bool localMode = local.value_or(false);
  const std::string error = catalog::sanitizeErrorMessage(cell.error);
  auto changed = attempt(tx.ctx(), [&] {
    const std::string columns =
        "INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, engine, position, "
        "frequency, url, provider, duration_ms, error, result_status, check_depth, revision_ns, "
        "event_id) ";
    const std::string setAll =
        " ON CONFLICT(check_id, keyword_id, engine) DO UPDATE SET phrase = excluded.phrase, "
        "position = excluded.position, frequency = excluded.frequency, url = excluded.url, "
        "provider = excluded.provider, duration_ms = excluded.duration_ms, error = "
        "excluded.error, result_status = excluded.result_status, check_depth = "
        "excluded.check_depth, event_id = excluded.event_id, ";
    std::string sql;
    if (localMode) {
      // The SELECT yields its single row only while the keyword is active with this phrase in the
      // run's project and the run is finished; otherwise nothing is written and the count is 0.
      // The revision always moves forward, even if the clock went back: with 500 stored and 450
      // from the clock, the row gets 501.
      sql = columns +
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14 FROM keywords k "
            "JOIN checks c ON c.project_id = k.project_id WHERE k.id = ?2 AND k.phrase = ?3 AND "
            "k.active = 1 AND c.id = ?1 AND c.status IN ('completed', 'failed', 'cancelled')" +
            setAll +
            "revision_ns = MAX(excluded.revision_ns, report_cell_overlays.revision_ns + 1)";
    } else {
      // The greater pair of revision and event id wins. Over a stored (500, "b"), an incoming
      // (500, "c") replaces the row, while (500, "a") and (499, "z") leave it. So packages may
      // arrive in any order and end in the same cell, and one applied twice changes nothing.
      sql = columns + "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)" +
            setAll +
            "revision_ns = excluded.revision_ns WHERE excluded.revision_ns > "
            "report_cell_overlays.revision_ns OR (excluded.revision_ns = "
            "report_cell_overlays.revision_ns AND excluded.event_id > "
            "report_cell_overlays.event_id)";
    }
    // The parameters are numbered because the local form uses ?1, ?2 and ?3 twice; one set of
    // bindings serves both forms.
    SQLite::Statement q(tx.db(), sql);
    bindText(q, 1, checkId);
    q.bind(2, static_cast<std::int64_t>(cell.keywordId));
    q.bind(3, cell.phrase);
    q.bind(4, cell.engine);
    bindOptional(q, 5, cell.position);
    bindOptional(q, 6, cell.frequency);
    q.bind(7, cell.url);
    q.bind(8, cell.provider);
    q.bind(9, static_cast<std::int64_t>(cell.durationMs));
    q.bind(10, error);
    q.bind(11, cell.status);
    q.bind(12, static_cast<std::int64_t>(cell.depth));
    q.bind(13, static_cast<std::int64_t>(cell.revisionNs));
    q.bind(14, cell.eventId);
    return q.exec() > 0;
  });
  if (!changed) return changed;
  // For a local correction no changed row means the keyword or run no longer fits the conditions.
  // For a package, false is an ordinary answer: the stored cell is as new or newer.
  if (localMode && !*changed) return fail(errors::kCorrectionKeywordGone);
  return changed;
}

// Writes a correction made here and marks its run as open, in the caller's transaction. It takes
// the cell by value because it replaces the revision and event id, whatever the caller put there.
Status writeLocalCorrection(Tx& tx, std::string_view projectId, std::string_view checkId,
                            model::ReportCellCorrection cell) {
  if (auto st = requireVisibleCheck(tx, checkId); !st) return st;
  struct KeywordAtRun {
    std::string phrase;
    std::string runStatus;
  };
  // The join ties keyword and run to the same project, so a keyword that is inactive or belongs
  // elsewhere gives ErrNoRows, as does a run of another project.
  auto current = attempt(tx.ctx(), [&]() -> Result<KeywordAtRun> {
    SQLite::Statement q(tx.db(),
                        "SELECT k.phrase, c.status FROM checks c JOIN keywords k ON "
                        "k.project_id = c.project_id WHERE c.id = ? AND c.project_id = ? AND "
                        "k.id = ? AND k.active = 1");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    q.bind(3, static_cast<std::int64_t>(cell.keywordId));
    if (!q.executeStep()) return fail(ErrNoRows);
    return KeywordAtRun{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
  if (!current) return fail(current.error());
  // The user corrected the phrase they saw; if it was reworded meanwhile, the value would land on
  // a different query.
  if (current->phrase != cell.phrase) return fail(errors::kCorrectionPhraseChanged);
  if (!finishedStatus(current->runStatus)) return fail(errors::kWaitForReport);
  cell.revisionNs = unixNanos(nowTime());
  cell.eventId = randomHex(16);
  if (auto written = writeReportCell(tx, checkId, cell, true); !written)
    return fail(written.error());
  // The mark commits together with the cell. If the program ends before closeCorrectedReport,
  // restateInterruptedCorrections finds the run by it at the next start. Further corrections of
  // the same run keep the one mark.
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(),
                        "INSERT OR IGNORE INTO report_corrections_open(check_id) VALUES (?)");
    bindText(q, 1, checkId);
    q.exec();
  });
}

// Saves one cell but leaves the run's summary, status and text as they were: closeCorrectedReport
// has to follow, once for however many cells were saved.
Status saveReportCorrection(Store& store, const Context& ctx, std::string_view projectId,
                            std::string_view checkId, model::ReportCellCorrection cell) {
  if (auto st = validateReportCell(cell); !st) return st;
  // Taken before the write transaction, as in applyReportCorrections, and held until the function
  // returns, so it covers the commit as well.
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    return writeLocalCorrection(tx, projectId, checkId, std::move(cell));
  });
}

// Packs the run's corrections only, neither stored results nor carried cells. The keyword ids are
// those of this database, and the receiver finds its own by phrase. A run without corrections
// gives a package with no cells, which applyReportCorrections refuses.
Result<WorkspaceReportCorrections> exportReportCorrections(Store& store, const Context& ctx,
                                                           std::string_view checkId,
                                                           std::string_view eventId,
                                                           std::string_view deviceId) {
  WorkspaceReportCorrections out;
  out.version = 1;
  out.eventId = std::string(eventId);
  out.deviceId = std::string(deviceId);
  out.checkId = std::string(checkId);
  auto st = withRead(store, ctx, [&](Tx& tx) -> Status {
    if (auto visible = requireVisibleCheck(tx, checkId); !visible) return fail(visible.error());
    auto run = readRun(tx, checkId);
    if (!run) return fail(run.error());
    out.projectId = run->projectId;
    SQLite::Statement q(tx.db(),
                        "SELECT keyword_id, phrase, engine, position, frequency, url, provider, "
                        "duration_ms, error, result_status, check_depth, revision_ns, event_id "
                        "FROM report_cell_overlays WHERE check_id = ? ORDER BY phrase, engine");
    bindText(q, 1, checkId);
    while (q.executeStep()) {
      model::ReportCellCorrection c;
      c.keywordId = q.getColumn(0).getInt64();
      c.phrase = q.getColumn(1).getString();
      c.engine = q.getColumn(2).getString();
      // NULL leaves the optional unset, which keeps "no value" apart from a frequency of 0.
      if (!q.getColumn(3).isNull()) c.position = q.getColumn(3).getInt64();
      if (!q.getColumn(4).isNull()) c.frequency = q.getColumn(4).getInt64();
      // writeReportCell stores the URL as given, so it is cleaned here, on its way out.
      c.url = sanitizedSourceURL(q.getColumn(5).getString());
      c.provider = q.getColumn(6).getString();
      c.durationMs = q.getColumn(7).getInt64();
      c.error = q.getColumn(8).getString();  // cleaned when written (writeReportCell)
      c.status = q.getColumn(9).getString();
      c.depth = q.getColumn(10).getInt64();
      c.revisionNs = q.getColumn(11).getInt64();
      c.eventId = q.getColumn(12).getString();
      out.cells.push_back(std::move(c));
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// EXISTS lists a run once, however many corrections it has; a join would repeat it for each cell.
Result<std::vector<std::string>> listCorrectionCheckIds(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT c.id FROM checks c WHERE EXISTS (SELECT 1 FROM "
                                 "report_cell_overlays o WHERE o.check_id = c.id) AND " +
                                     visibleCheckSQL("c") + " ORDER BY c.id");
    std::vector<std::string> ids;
    while (q.executeStep())
      ids.push_back(q.getColumn(0).getString());
    return ids;
  });
}

// Applies a whole package or nothing: any bad cell or unknown phrase fails the transaction. The
// result says whether at least one cell changed; false means that what was stored here already won
// everywhere, and the package is recorded all the same.
Result<bool> applyReportCorrections(Store& store, const Context& ctx, std::string_view packagePath,
                                    const WorkspaceReportCorrections& package) {
  if (package.version != 1 || package.eventId.empty() || package.cells.empty() ||
      package.cells.size() > 100000) {
    return fail(errors::kBadCorrectionsPackage);
  }
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return fail(hold.error());
  // The cells, the run's summary and the package's record commit together: a reader never sees
  // corrected cells beside the averages of the cells they replaced.
  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    // Only an unknown run becomes ErrNotSynced, with its id, so that the caller can tell it from
    // other refusals such as a run in the trash.
    if (auto st = requireVisibleCheck(tx, package.checkId); !st) {
      if (is(st.error(), ErrNoRows)) return fail(wrap(package.checkId, Error(ErrNotSynced)));
      return fail(st.error());
    }
    auto rows = reportTargetRows(store, tx, package.projectId, package.checkId);
    if (!rows) return fail(rows.error());
    // Phrases are the common key between the two databases. Were two rows to share a phrase,
    // emplace would keep the first.
    std::map<std::string, std::int64_t> byPhrase;
    for (const auto& r : *rows)
      byPhrase.emplace(r.phrase, r.id);
    std::vector<model::ReportCellCorrection> cells = package.cells;
    // Every cell is checked and given this database's keyword id before the first one is written.
    // The work is done on a copy, since the package is const and holds the sender's ids.
    for (auto& c : cells) {
      if (auto st = validateReportCell(c); !st) return fail(st.error());
      // Revision and event id decide which correction wins in writeReportCell, so a cell without
      // them could not be ordered.
      if (c.revisionNs < 1 || c.eventId.empty()) return fail(errors::kCorrectionWithoutRevision);
      auto it = byPhrase.find(c.phrase);
      if (it == byPhrase.end())
        return fail(wrap(errors::kCorrectionPhraseMissing, Error(ErrNotSynced)));
      c.keywordId = it->second;
    }
    bool any = false;
    for (const auto& c : cells) {
      auto written = writeReportCell(tx, package.checkId, c);
      if (!written) return fail(written.error());
      any = any || *written;
    }
    // The run says what its cells now say, as on the device that corrected it.
    if (auto st =
            restateCorrectedRun(store, tx, package.projectId, package.checkId, fetchErrorsText);
        !st)
      return fail(st.error());
    // Recorded even when no cell changed, so the package counts as handled. OR IGNORE keeps an
    // event already recorded from failing the transaction.
    SQLite::Statement q(tx.db(),
                        "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    q.bind(1, package.eventId);
    bindText(q, 2, packagePath);
    q.exec();
    return any;
  });
}

// Rewrites the summary only; the run's status, its text and its open mark stay, unlike with
// closeCorrectedReport.
Status refreshCorrectedReport(Store& store, const Context& ctx, std::string_view projectId,
                              std::string_view checkId) {
  return withWrite(store, ctx,
                   [&](Tx& tx) { return refreshCorrectedReport(store, tx, projectId, checkId); });
}

// Finishes corrections whose run was never closed, as the last step of recoverInterruptedChecks.
// The list is read to its end first, because closing a run deletes its row there. Each run then
// has its own transaction: after an error, those already closed stay closed and the rest keep
// their marks for the next start.
Status restateInterruptedCorrections(Store& store) {
  auto open = withRead(store, Context::background(), [&](Tx& tx) {
    std::vector<std::pair<std::string, std::string>> runs;
    SQLite::Statement q(tx.db(), "SELECT c.project_id, c.id FROM report_corrections_open o "
                                 "JOIN checks c ON c.id = o.check_id ORDER BY c.id");
    while (q.executeStep())
      runs.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return runs;
  });
  if (!open) return fail(open.error());
  for (const auto& [projectId, checkId] : *open) {
    auto restated =
        closeCorrectedReport(store, Context::background(), projectId, checkId, fetchErrorsText);
    // A run in the trash keeps its mark and is restated at a start after its restoration.
    if (!restated && !is(restated.error(), ErrInTrash) && !is(restated.error(), ErrNoRows)) {
      return fail(restated.error());
    }
  }
  return ok();
}

namespace {

Status writeCorrectedSummary(Tx& tx, const model::ProjectDetail& detail, std::string_view checkId);

// Counts cells, not keywords: one with errors in Yandex and in frequency adds 2. Inactive keywords
// count too, though they are left out of the averages.
std::int64_t cellsInError(const model::ProjectDetail& detail) {
  std::int64_t errors = 0;
  for (const auto& r : detail.keywords) {
    for (const model::SearchCell* c : {&r.yandex, &r.google}) {
      if (c->status == model::kStatusError) ++errors;
    }
    if (r.frequency.status == model::kStatusError) ++errors;
  }
  return errors;
}

}  // namespace

Status refreshCorrectedReport(const Store& store, Tx& tx, std::string_view projectId,
                              std::string_view checkId) {
  auto detail = projectDetailAt(store, tx, projectId, checkId);
  if (!detail) return fail(detail.error());
  return writeCorrectedSummary(tx, *detail, checkId);
}

// Brings the run in line with its cells after corrections: summary, open mark, then status and
// text, all in the caller's transaction. Returns the status and text the run ends up with. The
// wording of a failure comes from `failedText`, called with the failed and total counts.
Result<RestatedRun>
restateCorrectedRun(const Store& store, Tx& tx, std::string_view projectId,
                    std::string_view checkId,
                    const std::function<std::string(std::int64_t, std::int64_t)>& failedText) {
  auto detail = projectDetailAt(store, tx, projectId, checkId);
  if (!detail) return fail(detail.error());
  if (auto st = writeCorrectedSummary(tx, *detail, checkId); !st) return fail(st.error());
  return attempt(tx.ctx(), [&]() -> Result<RestatedRun> {
    SQLite::Statement q(tx.db(), "SELECT status, error, total_items FROM checks WHERE id = ?");
    bindText(q, 1, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    // The columns are copied out before the reset, after which the statement no longer holds the
    // row.
    RestatedRun run{q.getColumn(0).getString(), q.getColumn(1).getString()};
    const std::int64_t total = q.getColumn(2).getInt64();
    q.reset();
    // Deleted before the early return below, so a cancelled run loses its mark as well and is not
    // restated at every start.
    SQLite::Statement closed(tx.db(), "DELETE FROM report_corrections_open WHERE check_id = ?");
    bindText(closed, 1, checkId);
    closed.exec();
    // A cancelled run stays cancelled with its text, whatever its cells say; only its summary was
    // renewed.
    if (run.status != "completed" && run.status != "failed") return run;
    const std::int64_t errors = cellsInError(*detail);
    // A failed run whose last error was corrected becomes completed with an empty text, and a
    // completed run with a cell corrected to an error becomes failed. The larger count serves as
    // the total, so 12 errors in a run of 10 items read "12 из 12" and not "12 из 10".
    run = errors == 0 ? RestatedRun{"completed", ""}
                      : RestatedRun{"failed", failedText(errors, std::max(total, errors))};
    SQLite::Statement up(tx.db(), "UPDATE checks SET status = ?, error = ? WHERE id = ?");
    bindText(up, 1, run.status);
    bindText(up, 2, run.error);
    bindText(up, 3, checkId);
    up.exec();
    return run;
  });
}

// The closing step after saveReportCorrection. If it fails, the transaction is undone and the mark
// remains, so the next start tries again.
Result<RestatedRun>
closeCorrectedReport(Store& store, const Context& ctx, std::string_view projectId,
                     std::string_view checkId,
                     const std::function<std::string(std::int64_t, std::int64_t)>& failedText) {
  return withWrite(store, ctx, [&](Tx& tx) {
    return restateCorrectedRun(store, tx, projectId, checkId, failedText);
  });
}

namespace {

// Computes the run's summary from its report and replaces the stored one. The averages per engine
// are counted here; the overall average, top10 and top30 are taken from the report's project
// figures.
Status writeCorrectedSummary(Tx& tx, const model::ProjectDetail& detail, std::string_view checkId) {
  bool hasYandex = false, hasGoogle = false, hasFrequency = false;
  double ySum = 0, gSum = 0;
  int yCount = 0, gCount = 0;
  for (const auto& r : detail.keywords) {
    // An error or a not-found result also counts as the column having been checked; only "not
    // checked" does not.
    hasYandex = hasYandex || r.yandex.status != model::kStatusNotChecked;
    hasGoogle = hasGoogle || r.google.status != model::kStatusNotChecked;
    hasFrequency = hasFrequency || r.frequency.status != model::kStatusNotChecked;
    // Stands after the flags on purpose: an inactive keyword still shows that a column was
    // checked, but adds nothing to the averages.
    if (!r.active) continue;
    // Only found positions enter the average: 3, 8 and a not-found cell give 11 / 2 = 5.5.
    if (r.yandex.status == model::kStatusFound && r.yandex.position) {
      ySum += static_cast<double>(*r.yandex.position);
      ++yCount;
    }
    if (r.google.status == model::kStatusFound && r.google.position) {
      gSum += static_cast<double>(*r.google.position);
      ++gCount;
    }
  }
  const auto& p = detail.project;
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO check_summaries(check_id, yandex_average, google_average, average, top10, top30,
                            has_yandex, has_google, has_frequency)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET
  yandex_average = excluded.yandex_average, google_average = excluded.google_average,
  average = excluded.average, top10 = excluded.top10, top30 = excluded.top30,
  has_yandex = excluded.has_yandex, has_google = excluded.has_google,
  has_frequency = excluded.has_frequency
)sql");
    bindText(q, 1, checkId);
    // With nothing found the average is stored as NULL, by the bind without a value, which also
    // avoids dividing by zero.
    if (yCount > 0)
      q.bind(2, ySum / yCount);
    else
      q.bind(2);
    if (gCount > 0)
      q.bind(3, gSum / gCount);
    else
      q.bind(3);
    if (p.average)
      q.bind(4, *p.average);
    else
      q.bind(4);
    q.bind(5, static_cast<std::int64_t>(p.top10));
    q.bind(6, static_cast<std::int64_t>(p.top30));
    q.bind(7, hasYandex ? 1 : 0);
    q.bind(8, hasGoogle ? 1 : 0);
    q.bind(9, hasFrequency ? 1 : 0);
    q.exec();
  });
}

}  // namespace

}  // namespace talvex::store
