#include "store/project_list.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "store/db.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source_history.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

constexpr std::size_t kBatch = 500;

// The current (number 1) and previous (number 2) cells of each engine side by side, one row
// per keyword: columns <slot>_<column> for the slots cy, cg, py and pg.
std::string pivot() {
  struct Slot {
    const char* name;
    const char* engine;
    int rn;
  };
  static const Slot slots[] = {
      {"cy", "yandex", 1}, {"cg", "google", 1}, {"py", "yandex", 2}, {"pg", "google", 2}};
  static const char* const columns[] = {
      "id", "position", "check_depth", "error", "result_status", "check_id", "carried_from"};
  std::string out;
  for (const auto& slot : slots) {
    for (const char* column : columns) {
      out += std::string(",\n    MAX(CASE WHEN engine = '") + slot.engine +
             "' AND rn = " + std::to_string(slot.rn) + " THEN " + column + " END) AS " + slot.name +
             "_" + column;
    }
  }
  return out;
}

std::string statsSQL(std::size_t count, bool views) {
  std::string values;
  for (std::size_t i = 0; i < count; ++i)
    values += i == 0 ? "(?)" : ",(?)";
  return R"sql(
WITH RECURSIVE
ids(project_id) AS MATERIALIZED (VALUES )sql" +
         values + R"sql(),
keyword_base AS MATERIALIZED (
  SELECT k.id AS id, k.project_id AS project_id, k.phrase AS phrase, k.sort_order AS sort_order,
    (SELECT r.id FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id
     ORDER BY r.id DESC LIMIT 1) AS era_rev
  FROM keywords k
  WHERE k.project_id IN (SELECT project_id FROM ids) AND k.active = 1
),
keyword_state AS MATERIALIZED (
  SELECT kb.id, kb.project_id, kb.phrase, kb.sort_order, COALESCE(kb.era_rev, 0) AS era_rev,
    COALESCE((SELECT r.changed_ns FROM keyword_phrase_revisions r WHERE r.id = kb.era_rev),
             -9223372036854775807 - 1) AS era_ns
  FROM keyword_base kb
),
check_state AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c
  WHERE c.project_id IN (SELECT project_id FROM ids) AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
),
-- The runs of each project, newest first (`ord` 1); `seq` numbers all runs project by project,
-- so that a walk steps by one key (a step on two keys found no index).
check_order AS MATERIALIZED (
  SELECT cs.id AS id, cs.project_id AS project_id, cs.run_ns AS run_ns,
    ROW_NUMBER() OVER (PARTITION BY cs.project_id ORDER BY cs.run_ns DESC, cs.id DESC) AS ord,
    ROW_NUMBER() OVER (ORDER BY cs.project_id, cs.run_ns DESC, cs.id DESC) AS seq
  FROM check_state cs
),
project_first AS MATERIALIZED (
  SELECT project_id, MIN(seq) AS seq FROM check_order GROUP BY project_id
),
kinds(kind, wanted) AS (VALUES ('yandex', 2), ('google', 2)),
-- Each keyword and engine looks up the newest runs of its project one by one; sparse ones read
-- their own cells instead (see the report query).
walk(keyword_id, project_id, kind, wanted, era_ns, era_rev, ord, seq, check_id, found, hit) AS (
  SELECT ks.id, ks.project_id, k.kind, k.wanted, ks.era_ns, ks.era_rev, 0,
    (SELECT pf.seq FROM project_first pf WHERE pf.project_id = ks.project_id) - 1, NULL, 0, 0
  FROM keyword_state ks CROSS JOIN kinds k
  UNION ALL
  SELECT w.keyword_id, w.project_id, w.kind, w.wanted, w.era_ns, w.era_rev, co.ord, co.seq,
    co.id, w.found + w.hit,
    CASE WHEN NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                          WHERE rc.revision_id = w.era_rev AND rc.check_id = co.id)
      AND ()sql" +
         reportCellExistsSQL(views) + R"sql() THEN 1 ELSE 0 END
  FROM walk w JOIN check_order co ON co.seq = w.seq + 1 AND +co.project_id = w.project_id
  WHERE w.found + w.hit < w.wanted AND co.run_ns >= w.era_ns AND co.ord <= )sql" +
         std::to_string(kReportWalkRuns) + R"sql(
),
unfinished AS MATERIALIZED (
  SELECT keyword_id, project_id, kind, wanted, era_ns, era_rev FROM walk
  WHERE ord = )sql" +
         std::to_string(kReportWalkRuns) + R"sql( AND found + hit < wanted
),
)sql" + reportHitsSQL(views, " AND +co.project_id = u.project_id") + R"sql(position_state AS MATERIALIZED (
  SELECT id, keyword_id, kind AS engine, check_id, position, check_depth, error, result_status,
    carried_from, rn
  FROM (SELECT )sql" +
         reportPositionCellSQL(views) + R"sql()
),
-- Keywords and their numbered cells in one stream, folded into one row per keyword: no join of
-- the large stages is needed.
combined AS (
  SELECT ks.id AS keyword_id, 'keyword' AS engine, 0 AS rn, ks.project_id AS project_id,
    ks.phrase AS phrase, ks.sort_order AS sort_order, NULL AS id, NULL AS position,
    NULL AS check_depth, NULL AS error, NULL AS result_status, NULL AS check_id,
    NULL AS carried_from
  FROM keyword_state ks
  UNION ALL
  SELECT keyword_id, engine, rn, NULL, NULL, NULL, id, position, check_depth, error,
    result_status, check_id, carried_from
  FROM position_state
),
folded AS (
  SELECT keyword_id,
    MAX(CASE WHEN engine = 'keyword' THEN project_id END) AS project_id,
    MAX(CASE WHEN engine = 'keyword' THEN phrase END) AS phrase,
    MAX(CASE WHEN engine = 'keyword' THEN sort_order END) AS sort_order)sql" +
         pivot() + R"sql(
  FROM combined GROUP BY keyword_id
)
SELECT project_id, keyword_id, phrase,
  cy_id, cy_position, cy_check_depth, cy_error, cy_result_status, cy_check_id, cy_carried_from,
  cg_id, cg_position, cg_check_depth, cg_error, cg_result_status, cg_check_id, cg_carried_from,
  py_position, py_check_depth, py_error, py_result_status, py_check_id, py_carried_from,
  pg_position, pg_check_depth, pg_error, pg_result_status, pg_check_id, pg_carried_from
FROM folded
ORDER BY project_id, sort_order, keyword_id
)sql";
}

std::optional<std::int64_t> optInt(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

std::string text(const SQLite::Column& c) {
  return c.isNull() ? std::string() : c.getString();
}

model::KeywordRow statsRow(SQLite::Statement& q) {
  model::KeywordRow r;
  r.active = true;
  r.id = q.getColumn(1).getInt64();
  r.phrase = text(q.getColumn(2));
  // Current cells: columns from 3 (Yandex) and 10 (Google); previous from 17 and 23.
  bool yExists = !q.getColumn(3).isNull();
  r.yandexPosition = optInt(q.getColumn(4));
  r.yandexDepth = optInt(q.getColumn(5));
  r.yandexError = text(q.getColumn(6));
  r.yandexStatus = positionStatus(yExists, r.yandexPosition, r.yandexError, text(q.getColumn(7)));
  r.yandexCheckId = text(q.getColumn(8));
  r.yandexCarriedFromCheckId = text(q.getColumn(9));
  bool gExists = !q.getColumn(10).isNull();
  r.googlePosition = optInt(q.getColumn(11));
  r.googleDepth = optInt(q.getColumn(12));
  r.googleError = text(q.getColumn(13));
  r.googleStatus = positionStatus(gExists, r.googlePosition, r.googleError, text(q.getColumn(14)));
  r.googleCheckId = text(q.getColumn(15));
  r.googleCarriedFromCheckId = text(q.getColumn(16));

  r.yandexPreviousCheckId = text(q.getColumn(21));
  auto pyPos = optInt(q.getColumn(17));
  r.yandexPreviousDepth = optInt(q.getColumn(18));
  r.yandexPreviousStatus = positionStatus(!r.yandexPreviousCheckId.empty(), pyPos,
                                          text(q.getColumn(19)), text(q.getColumn(20)));
  if (auto c = text(q.getColumn(22)); !c.empty()) r.yandexPreviousCheckId = c;
  r.googlePreviousCheckId = text(q.getColumn(27));
  auto pgPos = optInt(q.getColumn(23));
  r.googlePreviousDepth = optInt(q.getColumn(24));
  r.googlePreviousStatus = positionStatus(!r.googlePreviousCheckId.empty(), pgPos,
                                          text(q.getColumn(25)), text(q.getColumn(26)));
  if (auto c = text(q.getColumn(28)); !c.empty()) r.googlePreviousCheckId = c;
  if (r.yandexPreviousStatus == model::kStatusFound) r.yandexPrevious = pyPos;
  if (r.googlePreviousStatus == model::kStatusFound) r.googlePrevious = pgPos;
  clearCarriedComparison(r);
  return r;
}

// The imported history cannot change the figures of a project whose every row has both current
// cells and none of them a comparable position.
bool overlayCannotMatter(const std::vector<model::KeywordRow>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const model::KeywordRow& r) {
    return !r.yandexCheckId.empty() && !r.googleCheckId.empty() &&
           !comparableCurrentPosition(r.yandexPosition, r.yandexStatus, r.yandexError) &&
           !comparableCurrentPosition(r.googlePosition, r.googleStatus, r.googleError);
  });
}

Status applyBatch(Store& store, const Context& ctx, model::ProjectSummary* first,
                  std::size_t count) {
  std::map<std::string, std::vector<model::KeywordRow>> rows;
  std::vector<std::string> sourced;
  {
    auto lease = store.acquire(ctx);
    if (!lease) return fail(lease.error());
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), statsSQL(count, store.reportReadViews()));
      for (std::size_t i = 0; i < count; ++i)
        q.bind(static_cast<int>(i + 1), first[i].id);
      while (q.executeStep())
        rows[q.getColumn(0).getString()].push_back(statsRow(q));

      std::string values;
      for (std::size_t i = 0; i < count; ++i)
        values += i == 0 ? "?" : ",?";
      SQLite::Statement s(lease->db(),
                          "SELECT DISTINCT project_id FROM source_snapshots WHERE project_id IN (" +
                              values + ")");
      for (std::size_t i = 0; i < count; ++i)
        s.bind(static_cast<int>(i + 1), first[i].id);
      while (s.executeStep())
        sourced.push_back(s.getColumn(0).getString());
    });
    if (!st) return st;
  }
  for (const auto& id : sourced) {
    auto& projectRows = rows[id];
    if (overlayCannotMatter(projectRows)) continue;
    auto overlaid = overlaySourceHistory(store, ctx, id, "", std::move(projectRows));
    if (!overlaid) return fail(overlaid.error());
    projectRows = std::move(*overlaid);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto it = rows.find(first[i].id);
    if (it == rows.end()) {
      applyCurrentStats(first[i], CurrentStats{});
      continue;
    }
    for (auto& r : it->second)
      clearCarriedComparison(r);
    applyCurrentStats(first[i], currentStatsFromKeywordRows(it->second));
  }
  return ok();
}

}  // namespace

Status applyCurrentProjectStats(Store& store, const Context& ctx,
                                std::vector<model::ProjectSummary>& summaries) {
  for (std::size_t start = 0; start < summaries.size(); start += kBatch) {
    std::size_t count = std::min(kBatch, summaries.size() - start);
    if (auto st = applyBatch(store, ctx, summaries.data() + start, count); !st) return st;
  }
  return ok();
}

Result<std::vector<model::ProjectSummary>> listProjects(Store& store, const Context& ctx,
                                                        std::string_view projectId) {
  auto list = listProjectIndex(store, ctx, projectId);
  if (!list) return list;
  if (auto st = applyCurrentProjectStats(store, ctx, *list); !st) return fail(st.error());
  return list;
}

Result<model::ProjectSummary> project(Store& store, const Context& ctx,
                                      std::string_view projectId) {
  if (projectId.empty()) return fail(ErrNoRows);
  auto list = listProjects(store, ctx, projectId);
  if (!list) return fail(list.error());
  for (auto& s : *list) {
    if (s.id == projectId) return std::move(s);
  }
  return fail(ErrNoRows);
}

}  // namespace talvex::store
