// The report statement's text: the stages of the views and the one statement that reads their
// cells (see reports.h), in the row layout of report_statement.h.
#include <string>
#include <vector>

#include "store/report_statement.h"
#include "store/reports.h"
#include "store/trash.h"

namespace talvex::store {

// The search cells of one run (?1) whose column is still open, as the statement's rows of
// stored search cells read by run: by the run's unique index, which holds the keyword and the
// engine, so that talvex_report_open is asked before the cell's row is read.
std::string openCellsSQL() {
  return "SELECT " + std::to_string(kRunArm + kPositionSource) + ", x.keyword_id, " +
         kKindOfEngine + ", x.check_id, NULL, " + kPositionColumns +
         " FROM positions x INDEXED BY sqlite_autoindex_positions_1 WHERE x.check_id = ?1 AND "
         "talvex_report_open(x.keyword_id, x.engine)";
}

// The keywords of a chosen run: each phrase as it stood at the run, its era from the latest
// revision made at or before the run and not recorded for it.
std::string chosenKeywordStages() {
  return R"sql(
keyword_base AS NOT MATERIALIZED (
  SELECT k.id AS id, k.project_id AS project_id, k.sort_order AS sort_order, k.active AS active,
    k.color AS color,
    CASE WHEN ?2 = '' THEN k.phrase ELSE COALESCE((
      SELECT r.old_phrase FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id
        AND (EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                     WHERE rc.revision_id = r.id AND rc.check_id = s.id)
             OR r.changed_ns > s.run_ns)
      ORDER BY r.id LIMIT 1), k.phrase) END AS phrase,
    CASE WHEN ?2 = '' THEN (
      SELECT r.id FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id
      ORDER BY r.id DESC LIMIT 1)
    ELSE (
      SELECT r.id FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id AND r.changed_ns <= s.run_ns
        AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                        WHERE rc.revision_id = r.id AND rc.check_id = s.id)
      ORDER BY r.id DESC LIMIT 1) END AS era_rev
  FROM keywords k
  WHERE k.project_id = ?1
    AND (?3 = 0 OR k.id = ?3)
    AND (?4 = 0 OR NOT (
      EXISTS (SELECT 1 FROM source_keyword_links l
              WHERE l.project_id = k.project_id AND l.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM source_current_corpus cc
                      WHERE cc.project_id = k.project_id AND cc.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc
                      WHERE kc.keyword_id = k.id AND kc.active_changed = 1)))
),
keyword_state AS NOT MATERIALIZED (
  SELECT kb.id, kb.project_id, kb.sort_order, kb.phrase, kb.active, kb.color,
    COALESCE(kb.era_rev, 0) AS era_rev,
    COALESCE((SELECT r.changed_ns FROM keyword_phrase_revisions r WHERE r.id = kb.era_rev),
             -9223372036854775807 - 1) AS era_ns
  FROM keyword_base kb
),
)sql";
}

// The keywords of the current view: the present phrase, the era from the keyword's latest
// revision. The revision is joined once per keyword, only in a project with a renamed keyword
// (elsewhere every era is the whole history); the corpus rule is only looked at for a project
// with keywords linked to an imported source.
std::string currentKeywordStages(bool renamed) {
  const char* era = renamed ? R"sql(COALESCE(er.id, 0) AS era_rev,
    COALESCE(er.changed_ns, -9223372036854775807 - 1) AS era_ns
  FROM keywords k
  LEFT JOIN keyword_phrase_revisions er
    ON er.id = (SELECT MAX(r.id) FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id))sql"
                            : R"sql(0 AS era_rev, -9223372036854775807 - 1 AS era_ns
  FROM keywords k)sql";
  return R"sql(
keyword_state AS NOT MATERIALIZED (
  SELECT k.id AS id, k.project_id AS project_id, k.sort_order AS sort_order, k.phrase AS phrase,
    k.active AS active, k.color AS color, )sql" +
         std::string(era) + R"sql(
  WHERE k.project_id = ?1
    AND (?3 = 0 OR k.id = ?3)
    AND (?4 = 0
      OR NOT EXISTS (SELECT 1 FROM source_keyword_links l0 WHERE l0.project_id = ?1)
      OR NOT (
        EXISTS (SELECT 1 FROM source_keyword_links l
                WHERE l.project_id = k.project_id AND l.keyword_id = k.id)
        AND NOT EXISTS (SELECT 1 FROM source_current_corpus cc
                        WHERE cc.project_id = k.project_id AND cc.keyword_id = k.id)
        AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
        AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc
                        WHERE kc.keyword_id = k.id AND kc.active_changed = 1)))
),
)sql";
}

// The stages of the report query. Parameters: 1 project id, 2 run id ('' for the current view),
// 3 keyword id (0: all), 4 current-corpus flag. `renamed`: whether a keyword of the project has a
// phrase revision.
std::string projectionStages(bool chosenRun, bool renamed) {
  return R"sql(
params AS MATERIALIZED (SELECT ?1 AS project_id, ?2 AS run_id, ?3 AS keyword_id, ?4 AS corpus),
selected AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, params
  WHERE c.project_id = params.project_id AND (params.run_id = '' OR c.id = params.run_id)
    AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
  ORDER BY run_ns DESC, c.id DESC LIMIT 1
),
)sql" + (chosenRun ? chosenKeywordStages() : currentKeywordStages(renamed)) +
         R"sql(
check_state AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, selected s
  WHERE c.project_id = s.project_id AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
),
-- The runs up to the selected one, newest first (number 1).
check_order AS MATERIALIZED (
  SELECT cs.id AS id, cs.project_id AS project_id, cs.run_ns AS run_ns,
    ROW_NUMBER() OVER (ORDER BY cs.run_ns DESC, cs.id DESC) AS ord
  FROM check_state cs CROSS JOIN selected s
  WHERE cs.run_ns < s.run_ns OR (cs.run_ns = s.run_ns AND cs.id <= s.id)
),
)sql";
}

namespace {

// The columns of a cell row: tag, keyword_id, kind, check_id, two unused (NULL), position,
// check_depth, url, provider, duration_ms, error, result_status, carried_from, checked_at (of a
// correction its revision instant, which the fold formats).
struct Arm {
  Source source;
  const char* table;
  const char* engine;  // the cell's column (0 Yandex, 1 Google, 2 frequency, -1 none)
  const char* columns;
};
constexpr const char* kOverlayColumns =
    "NULL, CASE WHEN x.engine = 'frequency' THEN x.frequency ELSE x.position END, "
    "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.check_depth END, "
    "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.url END, x.provider, x.duration_ms, "
    "x.error, x.result_status, '', x.revision_ns";
constexpr const char* kCarryColumns =
    "NULL, CASE WHEN x.engine = 'frequency' THEN x.frequency ELSE x.position END, "
    "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.check_depth END, "
    "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.url END, x.provider, x.duration_ms, '', "
    "x.result_status, x.source_check_id, x.checked_at";

// The cell sources the statement reads. The stored cells are read first: which cell shows does
// not depend on the order the sources come in, and corrections of older runs are then only read
// where a column is still open at their run, instead of being read first and pushed out by the
// newer stored cells.
std::vector<Arm> cellArms(bool views, bool frequency) {
  std::vector<Arm> arms;
  arms.push_back({kPositionSource, "positions", kKindOfEngine, kPositionColumns});
  if (frequency) {
    arms.push_back({kFrequencySource, "frequency_results", "2",
                    "NULL, x.frequency, NULL, NULL, x.provider, x.duration_ms, x.error, "
                    "x.result_status, '', ''"});
  }
  if (views) {
    arms.push_back({kOverlaySource, "report_cell_overlays", kKindOfEngine, kOverlayColumns});
    arms.push_back({kCarrySource, "report_cell_carry", kKindOfEngine, kCarryColumns});
  }
  return arms;
}

// The statement's head: the stages, then their rows (the keywords, the runs, the mark that the
// stages are complete).
std::string stageRowsSQL(std::string_view stages, bool eras, bool digests) {
  // The stages end in a comma, for more stages after them.
  std::string_view head = stages;
  while (!head.empty() && (head.back() == ',' || head.back() == '\n' || head.back() == ' '))
    head.remove_suffix(1);
  return "WITH\n" + std::string(head) + R"sql(
SELECT )sql" +
         std::to_string(kKeywordRow) +
         R"sql(, ks.id, ks.project_id, ks.phrase, ks.sort_order, ks.active, ks.color, ks.era_rev,
  ks.era_ns, )sql" +
         (eras ? R"sql(rc.check_id, NULL, NULL, NULL, NULL, NULL
FROM keyword_state ks
LEFT JOIN keyword_phrase_revision_checks rc ON ks.era_rev <> 0 AND rc.revision_id = ks.era_rev)sql"
               : R"sql(NULL, NULL, NULL, NULL, NULL, NULL
FROM keyword_state ks)sql") +
         R"sql(
UNION ALL
SELECT )sql" +
         std::to_string(kRunRow) +
         R"sql(, co.ord, co.project_id, co.id, co.run_ns,
  (SELECT c.total_items FROM checks c WHERE c.id = co.id), )sql" +
         (digests ? "(SELECT d.cells FROM run_cell_digests d WHERE d.check_id = co.id), (SELECT "
                    "d.sum1 FROM run_cell_digests d WHERE d.check_id = co.id), (SELECT d.sum2 FROM "
                    "run_cell_digests d WHERE d.check_id = co.id)"
                  : "NULL, NULL, NULL") +
         R"sql(, NULL, NULL, NULL, NULL, NULL, NULL
FROM check_order co
UNION ALL
SELECT )sql" +
         std::to_string(kStagesDone) +
         ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
         "NULL, NULL";
}

// A run's corrections one column kind after the other, by their run and engine index: a kind
// the fold knows closed at the run is not read (the engines outside the view are not among the
// kinds). `ords` chooses the runs.
std::string overlayRunsSQL(std::string_view cellFilter, bool frequency, const char* ords) {
  const std::string source = std::to_string(static_cast<int>(kOverlaySource));
  const std::string kinds =
      std::string("SELECT 0 AS kind, 'yandex' AS engine UNION ALL SELECT 1, 'google'") +
      (frequency ? " UNION ALL SELECT 2, 'frequency'" : "");
  return "\nUNION ALL\nSELECT " + std::to_string(kRunArm + kOverlaySource) +
         ", x.keyword_id, ek.kind, x.check_id, NULL, " + kOverlayColumns +
         "\nFROM check_order co CROSS JOIN (" + kinds +
         ") ek CROSS JOIN report_cell_overlays x ON x.check_id = co.id AND x.engine = ek.engine" +
         std::string(cellFilter) + "\nWHERE CASE WHEN " + ords + " THEN talvex_report_run(" +
         source + ", co.id) ELSE 0 END AND talvex_report_kind(" + source + ", ek.kind, co.id)";
}

// A run's search cells usually lie together in the table: read by their row ids when the run's
// span of ids is not much longer than the run, which spares a look-up in the table per cell;
// otherwise, in the second arm, by the run index. `head` is the arms' common start.
std::string rowRangeRunsSQL(const std::string& head, const std::string& source) {
  const std::string bound = "(SELECT {F}(m) FROM (SELECT {F}(p.id) AS m FROM positions p "
                            "WHERE p.check_id = co.id AND p.engine = 'yandex' UNION ALL "
                            "SELECT {F}(p.id) FROM positions p WHERE p.check_id = co.id AND "
                            "p.engine = 'google'))";
  auto with = [&](const char* f) {
    std::string out = bound;
    for (std::size_t at; (at = out.find("{F}")) != std::string::npos;)
      out.replace(at, 3, f);
    return out;
  };
  const std::string lo = with("MIN");
  const std::string hi = with("MAX");
  const std::string dense = "COALESCE(" + hi + " - " + lo +
                            " + 1 <= 4 * (SELECT c.total_items FROM checks c WHERE c.id = "
                            "co.id) + 256, 0)";
  return head + "x.id BETWEEN " + lo + " AND " + hi + " AND +x.check_id = co.id" +
         "\nWHERE CASE WHEN talvex_report_run(" + source + ", co.id) THEN " + dense +
         " ELSE 0 END" + head + "x.check_id = co.id" + "\nWHERE CASE WHEN talvex_report_decided(" +
         source + ", co.id) THEN NOT " + dense + " ELSE 0 END";
}

// The runs, newest first, for as long as the fold wants them (a run's cells by the run index).
std::string runArmsSQL(const std::vector<Arm>& arms, std::string_view cellFilter, bool frequency,
                       bool rowRanges) {
  const char* engines = frequency ? "" : " AND x.engine IN ('yandex', 'google')";
  std::string sql;
  for (const auto& a : arms) {
    const std::string source = std::to_string(static_cast<int>(a.source));
    const std::string head = "\nUNION ALL\nSELECT " + std::to_string(kRunArm + a.source) +
                             ", x.keyword_id, " + a.engine + ", x.check_id, NULL, " + a.columns +
                             "\nFROM check_order co CROSS JOIN " + a.table + " x ON ";
    if (rowRanges && a.source == kPositionSource) {
      sql += rowRangeRunsSQL(head, source);
      continue;
    }
    if (a.source == kOverlaySource) {
      sql += overlayRunsSQL(cellFilter, frequency, "co.ord > 2");
      continue;
    }
    sql += head + "x.check_id = co.id" + std::string(cellFilter) +
           (a.source == kCarrySource ? engines : "") + "\nWHERE talvex_report_run(" + source +
           ", co.id)";
  }
  return sql;
}

// Then the columns the fold left open, each keyword's cells by the keyword indexes, one column
// kind at a time: a kind left open (an engine no run checked) reads only its own cells. The fold
// is asked once per arm whether the kind is read at all, in a row of its own that leads the
// join: a table SQLite holds statistics for could otherwise be scanned whole for a Bloom filter
// before the first keyword, which costs more than all the look-ups.
std::string keywordArmsSQL(const std::vector<Arm>& arms, bool frequency) {
  static const char* const kEngineNames[kKinds] = {"yandex", "google", "frequency"};
  std::string sql;
  for (const auto& a : arms) {
    const std::string source = std::to_string(static_cast<int>(a.source));
    for (int kind = 0; kind < kKinds; ++kind) {
      if (!(kSourceKinds[a.source] & (frequency ? 7u : 3u) & (1u << kind))) continue;
      const std::string k = std::to_string(kind);
      sql += "\nUNION ALL\nSELECT " + std::to_string(kKeywordArm + a.source) + ", x.keyword_id, " +
             k + ", x.check_id, NULL, " + a.columns +
             "\nFROM (SELECT 1 WHERE talvex_report_keywords(" + source + ", " + k +
             ")) g CROSS JOIN keyword_state ks CROSS JOIN " + a.table +
             " x ON x.keyword_id = ks.id" +
             (a.source == kFrequencySource
                  ? std::string()
                  : std::string(" AND x.engine = '") + kEngineNames[kind] + "'") +
             "\nWHERE talvex_report_keyword(" + source + ", " + k + ", ks.id)";
    }
  }
  return sql;
}

}  // namespace

std::string reportCellsSQL(std::string_view stages, std::string_view cellFilter, bool views,
                           bool frequency, bool rowRanges, bool eras, bool digests) {
  const std::vector<Arm> arms = cellArms(views, frequency);
  std::string sql = stageRowsSQL(stages, eras, digests);
  // The corrections of the newest two runs come before the stored cells: a cell of those runs
  // always enters its search column, which shows two, and a stored run whose every cell they
  // replace is then not read at all.
  if (views) sql += overlayRunsSQL(cellFilter, frequency, "co.ord <= 2");
  sql += runArmsSQL(arms, cellFilter, frequency, rowRanges);
  sql += keywordArmsSQL(arms, frequency);
  return sql;
}

std::string finalizedCheckSQL(std::string_view alias) {
  std::string a(alias);
  return "(" + a + ".status = 'completed' OR (" + a + ".status IN ('failed', 'cancelled') AND " +
         a + ".completed_at IS NOT NULL))";
}

}  // namespace talvex::store
