#include "store/reports.h"

#include <utility>

#include "provider/errors.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/source_history.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

using model::KeywordRow;

std::optional<std::int64_t> optInt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

std::string text(const SQLite::Column& c) {
  return c.isNull() ? std::string() : c.getString();
}

// The current (number 1) and previous (number 2) cell of each engine and the frequency cell side
// by side: columns <slot>_<column> for the slots cy, cg (current), py, pg (previous) and fr.
std::string pivotColumns() {
  struct Slot {
    const char* name;
    const char* engine;
    int rn;
  };
  static const Slot slots[] = {{"cy", "yandex", 1},
                               {"cg", "google", 1},
                               {"py", "yandex", 2},
                               {"pg", "google", 2},
                               {"fr", "frequency", 1}};
  static const char* const columns[] = {"id",       "position",     "check_depth", "url",
                                        "provider", "duration_ms",  "error",       "result_status",
                                        "check_id", "carried_from", "checked_at"};
  std::string out;
  for (const auto& slot : slots) {
    for (const char* column : columns) {
      out += std::string(",\n    MAX(CASE WHEN kind = '") + slot.engine +
             "' AND rn = " + std::to_string(slot.rn) + " THEN " + column + " END) AS " + slot.name +
             "_" + column;
    }
  }
  return out;
}

// The projection. Parameters: 1 project id, 2 run id ('' for the current view), 3 keyword id (0:
// all), 4 current-corpus flag. The read sources are spliced in as constants of this file.
std::string projectionSQL(bool views) {
  return R"sql(
WITH RECURSIVE
params AS MATERIALIZED (SELECT ?1 AS project_id, ?2 AS run_id, ?3 AS keyword_id, ?4 AS corpus),
selected AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, params
  WHERE c.project_id = params.project_id AND (params.run_id = '' OR c.id = params.run_id)
    AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
  ORDER BY run_ns DESC, c.id DESC LIMIT 1
),
keyword_base AS MATERIALIZED (
  SELECT k.id AS id, k.sort_order AS sort_order, k.active AS active, k.color AS color,
    CASE WHEN params.run_id = '' THEN k.phrase ELSE COALESCE((
      SELECT r.old_phrase FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id
        AND (EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                     WHERE rc.revision_id = r.id AND rc.check_id = s.id)
             OR r.changed_ns > s.run_ns)
      ORDER BY r.id LIMIT 1), k.phrase) END AS phrase,
    CASE WHEN params.run_id = '' THEN (
      SELECT r.id FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id
      ORDER BY r.id DESC LIMIT 1)
    ELSE (
      SELECT r.id FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id AND r.changed_ns <= s.run_ns
        AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                        WHERE rc.revision_id = r.id AND rc.check_id = s.id)
      ORDER BY r.id DESC LIMIT 1) END AS era_rev
  FROM keywords k, params
  WHERE k.project_id = params.project_id
    AND (params.keyword_id = 0 OR k.id = params.keyword_id)
    AND (params.corpus = 0 OR NOT (
      EXISTS (SELECT 1 FROM source_keyword_links l
              WHERE l.project_id = k.project_id AND l.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM source_current_corpus cc
                      WHERE cc.project_id = k.project_id AND cc.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc
                      WHERE kc.keyword_id = k.id AND kc.active_changed = 1)))
),
keyword_state AS MATERIALIZED (
  SELECT kb.id, kb.sort_order, kb.active, kb.color, kb.phrase,
    COALESCE(kb.era_rev, 0) AS era_rev,
    COALESCE((SELECT r.changed_ns FROM keyword_phrase_revisions r WHERE r.id = kb.era_rev),
             -9223372036854775807 - 1) AS era_ns
  FROM keyword_base kb
),
check_state AS MATERIALIZED (
  SELECT c.id AS id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, selected s
  WHERE c.project_id = s.project_id AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
),
-- The runs up to the selected one, newest first (number 1).
check_order AS MATERIALIZED (
  SELECT cs.id AS id, cs.run_ns AS run_ns,
    ROW_NUMBER() OVER (ORDER BY cs.run_ns DESC, cs.id DESC) AS ord
  FROM check_state cs CROSS JOIN selected s
  WHERE cs.run_ns < s.run_ns OR (cs.run_ns = s.run_ns AND cs.id <= s.id)
),
kinds(kind, wanted) AS (VALUES ('yandex', 2), ('google', 2), ('frequency', 1)),
-- Each keyword and column walks the newest runs, one unique-key look-up per run, until it has
-- the cells it shows (current and previous; the frequency only current), leaves the phrase's era
-- or reaches the walk's limit: where runs are dense a report reads only the cells it shows.
-- `found` counts the cells before this step's run; `hit` says whether this run has one.
walk(keyword_id, kind, wanted, era_ns, era_rev, ord, check_id, found, hit) AS (
  SELECT ks.id, k.kind, k.wanted, ks.era_ns, ks.era_rev, 0, NULL, 0, 0
  FROM keyword_state ks CROSS JOIN kinds k
  UNION ALL
  SELECT w.keyword_id, w.kind, w.wanted, w.era_ns, w.era_rev, co.ord, co.id, w.found + w.hit,
    CASE WHEN NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                          WHERE rc.revision_id = w.era_rev AND rc.check_id = co.id)
      AND ()sql" +
         reportCellExistsSQL(views) + R"sql() THEN 1 ELSE 0 END
  FROM walk w JOIN check_order co ON co.ord = w.ord + 1
  WHERE w.found + w.hit < w.wanted AND co.run_ns >= w.era_ns AND co.ord <= )sql" +
         std::to_string(kReportWalkRuns) + R"sql(
),
-- Sparse columns (older cells, or none at all) read the keyword's own cells through the keyword
-- indexes instead and keep the newest.
unfinished AS MATERIALIZED (
  SELECT keyword_id, kind, wanted, era_ns, era_rev FROM walk
  WHERE ord = )sql" +
         std::to_string(kReportWalkRuns) + R"sql( AND found + hit < wanted
),
)sql" + reportHitsSQL(views, "") + R"sql(position_state AS MATERIALIZED (
  SELECT )sql" +
         reportPositionCellSQL(views) + R"sql(
  WHERE h.kind IN ('yandex', 'google')
),
frequency_state AS MATERIALIZED (
  SELECT )sql" +
         reportFrequencyCellSQL(views) + R"sql(
  WHERE h.kind = 'frequency'
),
-- Keywords and their numbered cells in one stream, folded into one row per keyword below: no
-- join of the large stages is needed.
combined AS (
  SELECT ks.id AS keyword_id, 'keyword' AS kind, 0 AS rn, ks.sort_order AS sort_order,
    ks.phrase AS phrase, ks.active AS active, ks.color AS color, NULL AS id, NULL AS check_id,
    NULL AS position, NULL AS check_depth, NULL AS url, NULL AS provider, NULL AS duration_ms,
    NULL AS error, NULL AS result_status, NULL AS carried_from, NULL AS checked_at
  FROM keyword_state ks
  UNION ALL
  SELECT keyword_id, kind, rn, NULL, NULL, NULL, NULL, id, check_id, position, check_depth, url,
    provider, duration_ms, error, result_status, carried_from, checked_at
  FROM position_state
  UNION ALL
  SELECT keyword_id, kind, rn, NULL, NULL, NULL, NULL, id, check_id, position, check_depth, url,
    provider, duration_ms, error, result_status, carried_from, checked_at
  FROM frequency_state
),
folded AS (
  SELECT keyword_id,
    MAX(CASE WHEN kind = 'keyword' THEN sort_order END) AS sort_order,
    MAX(CASE WHEN kind = 'keyword' THEN phrase END) AS phrase,
    MAX(CASE WHEN kind = 'keyword' THEN active END) AS active,
    MAX(CASE WHEN kind = 'keyword' THEN color END) AS color)sql" +
         pivotColumns() + R"sql(
  FROM combined GROUP BY keyword_id
)
SELECT keyword_id, phrase, fr_position, fr_id, fr_error, fr_result_status, active, color,
  cy_position, cy_check_depth, cy_url, cy_provider, cy_duration_ms, cy_error,
  cg_position, cg_check_depth, cg_url, cg_provider, cg_duration_ms, cg_error,
  py_position, pg_position, py_error, pg_error, py_check_depth, pg_check_depth,
  cy_result_status, cg_result_status, py_result_status, pg_result_status,
  cy_check_id, cg_check_id, fr_check_id, py_check_id, pg_check_id,
  cy_carried_from, cy_checked_at, cg_carried_from, cg_checked_at, fr_carried_from,
  fr_checked_at, py_carried_from, pg_carried_from, cy_id, cg_id, py_id, pg_id
FROM folded
ORDER BY sort_order, keyword_id
)sql";
}

KeywordRow rowFromProjection(SQLite::Statement& q, bool chosenRun, std::string_view runId) {
  KeywordRow r;
  r.id = q.getColumn(0).getInt64();
  r.phrase = text(q.getColumn(1));
  bool freqExists = !q.getColumn(3).isNull();
  auto fc = frequencyStatus(freqExists, optInt(q.getColumn(2)), text(q.getColumn(4)),
                            text(q.getColumn(5)));
  r.frequency = fc.value;
  r.frequencyStatus = fc.status;
  r.frequencyError = provider::sanitizeErrorMessage(text(q.getColumn(4)));
  r.active = q.getColumn(6).getInt64() == 1;
  r.color = text(q.getColumn(7));

  bool yExists = !q.getColumn(43).isNull();
  bool gExists = !q.getColumn(44).isNull();
  bool pyExists = !q.getColumn(45).isNull();
  bool pgExists = !q.getColumn(46).isNull();

  r.yandexPosition = optInt(q.getColumn(8));
  r.yandexDepth = optInt(q.getColumn(9));
  r.yandexUrl = text(q.getColumn(10));
  std::string yError = text(q.getColumn(13));
  r.yandexError = provider::sanitizeErrorMessage(yError);
  r.googlePosition = optInt(q.getColumn(14));
  r.googleDepth = optInt(q.getColumn(15));
  r.googleUrl = text(q.getColumn(16));
  std::string gError = text(q.getColumn(19));
  r.googleError = provider::sanitizeErrorMessage(gError);

  auto pyPos = optInt(q.getColumn(20));
  auto pgPos = optInt(q.getColumn(21));
  r.yandexPreviousDepth = optInt(q.getColumn(24));
  r.googlePreviousDepth = optInt(q.getColumn(25));

  r.yandexStatus = positionStatus(yExists, r.yandexPosition, yError, text(q.getColumn(26)));
  r.googleStatus = positionStatus(gExists, r.googlePosition, gError, text(q.getColumn(27)));
  r.yandexPreviousStatus =
      positionStatus(pyExists, pyPos, text(q.getColumn(22)), text(q.getColumn(28)));
  r.googlePreviousStatus =
      positionStatus(pgExists, pgPos, text(q.getColumn(23)), text(q.getColumn(29)));
  if (r.yandexPreviousStatus == model::kStatusFound) r.yandexPrevious = pyPos;
  if (r.googlePreviousStatus == model::kStatusFound) r.googlePrevious = pgPos;

  r.yandexCheckId = text(q.getColumn(30));
  r.googleCheckId = text(q.getColumn(31));
  r.frequencyCheckId = text(q.getColumn(32));
  r.yandexPreviousCheckId = text(q.getColumn(33));
  r.googlePreviousCheckId = text(q.getColumn(34));
  r.yandexCarriedFromCheckId = text(q.getColumn(35));
  r.yandexCheckedAt = text(q.getColumn(36));
  r.googleCarriedFromCheckId = text(q.getColumn(37));
  r.googleCheckedAt = text(q.getColumn(38));
  r.frequencyCarriedFromCheckId = text(q.getColumn(39));
  r.frequencyCheckedAt = text(q.getColumn(40));
  if (auto c = text(q.getColumn(41)); !c.empty()) r.yandexPreviousCheckId = c;
  if (auto c = text(q.getColumn(42)); !c.empty()) r.googlePreviousCheckId = c;

  if (yExists && (!chosenRun || r.yandexCheckId == runId)) {
    r.lastProvider = text(q.getColumn(11));
    r.lastDurationMs = q.getColumn(12).getInt64();
    r.lastError = r.yandexError;
  } else if (gExists && (!chosenRun || r.googleCheckId == runId)) {
    r.lastProvider = text(q.getColumn(17));
    r.lastDurationMs = q.getColumn(18).getInt64();
    r.lastError = r.googleError;
  }
  clearCarriedComparison(r);
  return r;
}

void clearEngine(std::string& carried, std::string& checkedAt, std::optional<std::int64_t>& pos,
                 std::optional<std::int64_t>& depth, std::optional<std::int64_t>& prev,
                 std::optional<std::int64_t>& prevDepth, std::string& status,
                 std::string& prevStatus, std::string& url, std::string& error,
                 std::string& checkId, std::string& prevCheckId) {
  carried.clear();
  checkedAt.clear();
  pos.reset();
  depth.reset();
  prev.reset();
  prevDepth.reset();
  status = model::kStatusNotChecked;
  prevStatus = model::kStatusNotChecked;
  url.clear();
  error.clear();
  checkId.clear();
  prevCheckId.clear();
}

}  // namespace

// Whether run co.id has a cell of keyword w.keyword_id in column w.kind, by the rule of the report
// views (a corrected, stored or carried cell) or of the stored tables alone. The views are
// spelled out over their tables because a condition that names the outer row does not reach
// inside a compound view: each branch would scan every cell.
std::string reportCellExistsSQL(bool views) {
  std::string stored =
      "(w.kind <> 'frequency' AND EXISTS (SELECT 1 FROM positions p WHERE p.check_id = co.id "
      "AND p.keyword_id = w.keyword_id AND p.engine = w.kind)) OR (w.kind = 'frequency' AND "
      "EXISTS (SELECT 1 FROM frequency_results f WHERE f.check_id = co.id AND f.keyword_id = "
      "w.keyword_id))";
  if (!views) return stored;
  return "EXISTS (SELECT 1 FROM report_cell_overlays o WHERE o.check_id = co.id AND "
         "o.keyword_id = w.keyword_id AND o.engine = w.kind) OR " +
         stored +
         " OR EXISTS (SELECT 1 FROM report_cell_carry r WHERE r.check_id = co.id AND "
         "r.keyword_id = w.keyword_id AND r.engine = w.kind)";
}

// The runs (number and id in check_order) in which each unfinished pair u has a cell, by the same
// rule as reportCellExistsSQL, found through the keyword indexes.
std::string reportHitsSQL(bool views, std::string_view runMatch) {
  return "scan_cells AS MATERIALIZED (\n  " + reportCellRunsSQL(views, runMatch) + R"sql(
),
hits AS MATERIALIZED (
  SELECT w.keyword_id AS keyword_id, w.kind AS kind, w.check_id AS check_id, w.found + 1 AS rn
  FROM walk w
  WHERE w.hit = 1 AND NOT EXISTS (SELECT 1 FROM unfinished u
                                  WHERE u.keyword_id = w.keyword_id AND u.kind = w.kind)
  UNION ALL
  SELECT keyword_id, kind, check_id, rn FROM (
    SELECT keyword_id, kind, check_id, wanted,
      ROW_NUMBER() OVER (PARTITION BY keyword_id, kind ORDER BY ord) AS rn
    FROM scan_cells)
  WHERE rn <= wanted
),
)sql";
}

std::string reportCellRunsSQL(bool views, std::string_view runMatch) {
  auto arm = [runMatch](const std::string& table, const std::string& engineMatch,
                        const std::string& kindTest) {
    return "SELECT u.keyword_id AS keyword_id, u.kind AS kind, u.wanted AS wanted, co.ord AS ord, "
           "co.id AS check_id FROM unfinished u JOIN " +
           table +
           " x ON x.keyword_id = "
           "u.keyword_id" +
           engineMatch + " JOIN check_order co ON co.id = x.check_id" + std::string(runMatch) +
           " WHERE " + kindTest +
           " AND co.run_ns >= u.era_ns AND NOT EXISTS (SELECT 1 FROM "
           "keyword_phrase_revision_checks rc WHERE rc.revision_id = u.era_rev AND rc.check_id "
           "= co.id)";
  };
  std::string out = arm("positions", " AND x.engine = u.kind", "u.kind <> 'frequency'") +
                    "\n  UNION\n  " + arm("frequency_results", "", "u.kind = 'frequency'");
  if (views) {
    out += "\n  UNION\n  " + arm("report_cell_overlays", " AND x.engine = u.kind", "1") +
           "\n  UNION\n  " + arm("report_cell_carry", " AND x.engine = u.kind", "1");
  }
  return out;
}

// One row of report_positions (or positions) for each search hit h, with the columns of the
// numbered cells: the corrected cell first, then the stored one, then the carried one.
std::string reportPositionCellSQL(bool views) {
  if (!views) {
    return R"sql(p.id AS id, h.keyword_id AS keyword_id, h.kind AS kind, h.check_id AS check_id,
    p.position AS position, p.check_depth AS check_depth, p.url AS url, p.provider AS provider,
    p.duration_ms AS duration_ms, p.error AS error, p.result_status AS result_status,
    '' AS carried_from, '' AS checked_at, h.rn AS rn
  FROM hits h
  JOIN positions p ON p.check_id = h.check_id AND p.keyword_id = h.keyword_id
    AND p.engine = h.kind)sql";
  }
  return R"sql(
    CASE WHEN o.id IS NOT NULL THEN -2 * o.id WHEN p.id IS NOT NULL THEN p.id
      ELSE -2 * r.id - 1 END AS id,
    h.keyword_id AS keyword_id, h.kind AS kind, h.check_id AS check_id,
    CASE WHEN o.id IS NOT NULL THEN o.position WHEN p.id IS NOT NULL THEN p.position
      ELSE r.position END AS position,
    CASE WHEN o.id IS NOT NULL THEN o.check_depth WHEN p.id IS NOT NULL THEN p.check_depth
      ELSE r.check_depth END AS check_depth,
    CASE WHEN o.id IS NOT NULL THEN o.url WHEN p.id IS NOT NULL THEN p.url
      ELSE r.url END AS url,
    CASE WHEN o.id IS NOT NULL THEN o.provider WHEN p.id IS NOT NULL THEN p.provider
      ELSE r.provider END AS provider,
    CASE WHEN o.id IS NOT NULL THEN o.duration_ms WHEN p.id IS NOT NULL THEN p.duration_ms
      ELSE r.duration_ms END AS duration_ms,
    CASE WHEN o.id IS NOT NULL THEN o.error WHEN p.id IS NOT NULL THEN p.error
      ELSE '' END AS error,
    CASE WHEN o.id IS NOT NULL THEN o.result_status WHEN p.id IS NOT NULL THEN p.result_status
      ELSE r.result_status END AS result_status,
    CASE WHEN o.id IS NOT NULL OR p.id IS NOT NULL THEN '' ELSE r.source_check_id END
      AS carried_from,
    CASE WHEN o.id IS NOT NULL
      THEN strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
      WHEN p.id IS NOT NULL THEN '' ELSE r.checked_at END AS checked_at,
    h.rn AS rn
  FROM hits h
  LEFT JOIN report_cell_overlays o ON o.check_id = h.check_id AND o.keyword_id = h.keyword_id
    AND o.engine = h.kind
  LEFT JOIN positions p ON p.check_id = h.check_id AND p.keyword_id = h.keyword_id
    AND p.engine = h.kind
  LEFT JOIN report_cell_carry r ON r.check_id = h.check_id AND r.keyword_id = h.keyword_id
    AND r.engine = h.kind)sql";
}

// The frequency cell of each frequency hit h, by the same order of sources.
std::string reportFrequencyCellSQL(bool views) {
  if (!views) {
    return R"sql(f.id AS id, h.keyword_id AS keyword_id, 'frequency' AS kind,
    h.check_id AS check_id, f.frequency AS position, NULL AS check_depth, NULL AS url,
    f.provider AS provider, f.duration_ms AS duration_ms, f.error AS error,
    f.result_status AS result_status, '' AS carried_from, '' AS checked_at, h.rn AS rn
  FROM hits h
  JOIN frequency_results f ON f.check_id = h.check_id AND f.keyword_id = h.keyword_id)sql";
  }
  return R"sql(
    CASE WHEN o.id IS NOT NULL THEN -2 * o.id WHEN f.id IS NOT NULL THEN f.id
      ELSE -2 * r.id - 1 END AS id,
    h.keyword_id AS keyword_id, 'frequency' AS kind, h.check_id AS check_id,
    CASE WHEN o.id IS NOT NULL THEN o.frequency WHEN f.id IS NOT NULL THEN f.frequency
      ELSE r.frequency END AS position,
    NULL AS check_depth, NULL AS url,
    CASE WHEN o.id IS NOT NULL THEN o.provider WHEN f.id IS NOT NULL THEN f.provider
      ELSE r.provider END AS provider,
    CASE WHEN o.id IS NOT NULL THEN o.duration_ms WHEN f.id IS NOT NULL THEN f.duration_ms
      ELSE r.duration_ms END AS duration_ms,
    CASE WHEN o.id IS NOT NULL THEN o.error WHEN f.id IS NOT NULL THEN f.error
      ELSE '' END AS error,
    CASE WHEN o.id IS NOT NULL THEN o.result_status WHEN f.id IS NOT NULL THEN f.result_status
      ELSE r.result_status END AS result_status,
    CASE WHEN o.id IS NOT NULL OR f.id IS NOT NULL THEN '' ELSE r.source_check_id END
      AS carried_from,
    CASE WHEN o.id IS NOT NULL
      THEN strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
      WHEN f.id IS NOT NULL THEN '' ELSE r.checked_at END AS checked_at,
    h.rn AS rn
  FROM hits h
  LEFT JOIN report_cell_overlays o ON o.check_id = h.check_id AND o.keyword_id = h.keyword_id
    AND o.engine = 'frequency'
  LEFT JOIN frequency_results f ON f.check_id = h.check_id AND f.keyword_id = h.keyword_id
  LEFT JOIN report_cell_carry r ON r.check_id = h.check_id AND r.keyword_id = h.keyword_id
    AND r.engine = 'frequency')sql";
}

std::string finalizedCheckSQL(std::string_view alias) {
  std::string a(alias);
  return "(" + a + ".status = 'completed' OR (" + a + ".status IN ('failed', 'cancelled') AND " +
         a + ".completed_at IS NOT NULL))";
}

std::string positionStatus(bool exists, std::optional<std::int64_t> position,
                           std::string_view error, std::string_view storedStatus) {
  std::string s;
  if (!exists) {
    s = model::kStatusNotChecked;
  } else if (!error.empty()) {
    s = model::kStatusError;
  } else if (position) {
    s = model::kStatusFound;
  } else {
    s = model::kStatusNotFound;
  }
  if (!storedStatus.empty()) {
    if (storedStatus == model::kStatusFound || storedStatus == model::kStatusError ||
        storedStatus == model::kStatusNotFound || storedStatus == model::kStatusNotChecked) {
      s = storedStatus;
    } else {
      s = model::kStatusNotChecked;
    }
  }
  if (!error.empty()) s = model::kStatusError;
  if (s == model::kStatusFound && !(position && *position >= 1)) s = model::kStatusNotChecked;
  return s;
}

FrequencyCell frequencyStatus(bool exists, std::optional<std::int64_t> value,
                              std::string_view error, std::string_view storedStatus) {
  FrequencyCell out{value, std::string(model::kStatusNotChecked)};
  if (exists) {
    if (!error.empty()) {
      out.status = model::kStatusError;
      out.value.reset();
    } else if (value) {
      out.status = model::kStatusFound;
    }
  }
  if (!storedStatus.empty()) {
    if (storedStatus == model::kStatusFound || storedStatus == model::kStatusError ||
        storedStatus == model::kStatusNotChecked) {
      out.status = storedStatus;
    } else {
      out.status = model::kStatusNotChecked;
    }
  }
  if (!error.empty()) out.status = model::kStatusError;
  if (!(out.status == model::kStatusFound && out.value && *out.value >= 0)) {
    out.value.reset();
    if (out.status == model::kStatusFound) out.status = model::kStatusNotChecked;
  }
  return out;
}

void clearCarriedComparison(KeywordRow& row) {
  if (!row.yandexCarriedFromCheckId.empty()) {
    row.yandexPrevious.reset();
    row.yandexPreviousDepth.reset();
    row.yandexPreviousStatus = model::kStatusNotChecked;
    row.yandexPreviousCheckId.clear();
  }
  if (!row.googleCarriedFromCheckId.empty()) {
    row.googlePrevious.reset();
    row.googlePreviousDepth.reset();
    row.googlePreviousStatus = model::kStatusNotChecked;
    row.googlePreviousCheckId.clear();
  }
}

Result<std::vector<KeywordRow>>
projectKeywordProjection(Store& store, const Context& ctx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    SQLite::Statement q(lease->db(), projectionSQL(store.reportReadViews()));
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    q.bind(3, static_cast<std::int64_t>(keywordId));
    q.bind(4, currentCorpus ? 1 : 0);
    std::vector<KeywordRow> rows;
    while (q.executeStep())
      rows.push_back(rowFromProjection(q, !checkId.empty(), checkId));
    return rows;
  });
}

Result<std::vector<KeywordRow>> projectKeywordsAt(Store& store, const Context& ctx,
                                                  std::string_view projectId,
                                                  std::string_view checkId) {
  auto rows = projectKeywordProjection(store, ctx, projectId, checkId, 0, checkId.empty());
  if (!rows) return rows;
  auto overlaid = overlaySourceHistory(store, ctx, projectId, checkId, std::move(*rows));
  if (!overlaid) return overlaid;
  for (auto& r : *overlaid)
    clearCarriedComparison(r);
  if (checkId.empty())
    return filterSourceCurrentCorpus(store, ctx, projectId, std::move(*overlaid));
  return overlaid;
}

std::vector<KeywordRow> exactNativeCheckRows(std::vector<KeywordRow> rows,
                                             std::string_view checkId) {
  for (auto& r : rows) {
    if (r.yandexCheckId != checkId) {
      clearEngine(r.yandexCarriedFromCheckId, r.yandexCheckedAt, r.yandexPosition, r.yandexDepth,
                  r.yandexPrevious, r.yandexPreviousDepth, r.yandexStatus, r.yandexPreviousStatus,
                  r.yandexUrl, r.yandexError, r.yandexCheckId, r.yandexPreviousCheckId);
    }
    if (r.googleCheckId != checkId) {
      clearEngine(r.googleCarriedFromCheckId, r.googleCheckedAt, r.googlePosition, r.googleDepth,
                  r.googlePrevious, r.googlePreviousDepth, r.googleStatus, r.googlePreviousStatus,
                  r.googleUrl, r.googleError, r.googleCheckId, r.googlePreviousCheckId);
    }
    if (r.frequencyCheckId != checkId) {
      r.frequencyCarriedFromCheckId.clear();
      r.frequencyCheckedAt.clear();
      r.frequencyError.clear();
      r.frequencyCheckId.clear();
      r.frequency.reset();
      r.frequencyStatus = model::kStatusNotChecked;
    }
    if (r.yandexCheckId.empty() && r.googleCheckId.empty()) {
      r.lastProvider.clear();
      r.lastDurationMs = 0;
      r.lastError.clear();
    }
  }
  return rows;
}

Result<std::vector<model::HistoryPoint>> projectHistory(Store& store, const Context& ctx,
                                                        std::string_view projectId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    SQLite::Statement q(
        lease->db(),
        "SELECT c.id, c.started_at, c.status, c.error, c.completed_items, c.total_items, "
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
      h.error = provider::sanitizeErrorMessage(q.getColumn(3).getString());
      h.completed = q.getColumn(4).getInt64();
      h.total = q.getColumn(5).getInt64();
      h.label = q.getColumn(6).getString();
      h.note = q.getColumn(7).getString();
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

Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                             std::string_view projectId, std::string_view checkId) {
  if (projectId.empty()) return fail(ErrNoRows);
  auto index = listProjectIndex(store, ctx, projectId);
  if (!index) return fail(index.error());
  const model::ProjectSummary* found = nullptr;
  for (const auto& s : *index) {
    if (s.id == projectId) found = &s;
  }
  if (found == nullptr) return fail(ErrNoRows);
  model::ProjectSummary summary = *found;

  if (!checkId.empty()) {
    if (auto st = requireVisibleCheck(store, ctx, checkId); !st) return fail(st.error());
    auto source = sourceProjectDetailAt(store, ctx, checkId, summary);
    if (!source) return fail(source.error());
    if (source->second) return std::move(source->first);
    auto lease = store.acquire(ctx);
    if (!lease) return fail(lease.error());
    auto started = attempt(lease->ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(lease->db(), "SELECT c.started_at FROM checks c WHERE c.id = ? AND "
                                       "c.project_id = ? AND " +
                                           finalizedCheckSQL("c"));
      bindText(q, 1, checkId);
      bindText(q, 2, projectId);
      if (!q.executeStep()) return fail(ErrNoRows);
      return q.getColumn(0).getString();
    });
    if (!started) return fail(started.error());
    summary.lastCheckedAt = *started;
  }

  auto rows = projectKeywordsAt(store, ctx, projectId, checkId);
  if (!rows) return fail(rows.error());
  if (!checkId.empty()) *rows = exactNativeCheckRows(std::move(*rows), checkId);
  applyCurrentStats(summary, currentStatsFromKeywordRows(*rows));

  auto history = projectHistory(store, ctx, projectId);
  if (!history) return fail(history.error());

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(summary);
  detail.keywords = std::move(*rows);
  detail.history = std::move(*history);
  return detail;
}

Result<model::ProjectDetail> projectDetail(Store& store, const Context& ctx,
                                           std::string_view projectId) {
  return projectDetailAt(store, ctx, projectId, "");
}

Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                 std::string_view projectId) {
  std::string runId;
  {
    auto lease = store.acquire(ctx);
    if (!lease) return fail(lease.error());
    auto latest = attempt(lease->ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(lease->db(), "SELECT c.id FROM checks c WHERE c.project_id = ? AND " +
                                           finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                                           " ORDER BY talvex_time_ns(c.started_at) DESC, c.id "
                                           "DESC LIMIT 1");
      bindText(q, 1, projectId);
      if (!q.executeStep()) return std::string();
      return q.getColumn(0).getString();
    });
    if (!latest) return fail(latest.error());
    runId = *latest;
  }
  return projectDetailAt(store, ctx, projectId, runId);
}

Result<std::vector<KeywordRow>> keywordRankBaseline(Store& store, const Context& ctx,
                                                    std::string_view projectId) {
  if (auto st = requireVisibleProject(store, ctx, projectId); !st) return fail(st.error());
  return projectKeywordsAt(store, ctx, projectId, "");
}

}  // namespace talvex::store
