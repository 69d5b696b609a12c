/*
 * Builds project summaries with their current figures. Inside one read transaction it loads the
 * project index, then takes the summaries in batches: one query streams each keyword's present and
 * previous cells, and these become rows that are folded into figures project by project. Projects
 * with stored source snapshots may first have their rows overlaid with imported history. The
 * figures are matched back to the summaries by project id.
 */
#include "store/project_list.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/db.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source/history.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

// Each project id takes a bound parameter of its own, so the batch size keeps the statements
// within SQLite's parameter limit.
constexpr std::size_t kBatch = 500;

// The stages of the list query over `count` project ids (parameters 1 to `count`): the active
// keywords with their present phrase and era, and the finalized, visible runs of each project
// newest first. A store without trash tables (a read-only staging copy) counts every run.
std::string statsStages(std::size_t count, bool trashless) {
  // Three ids give "(?),(?),(?)", to be bound in the order of the batch. The count must be at
  // least 1, because an empty VALUES list is not valid SQL.
  std::string values;
  for (std::size_t i = 0; i < count; ++i)
    values += i == 0 ? "(?)" : ",(?)";
  // The text ends in a comma: it is the opening part of a WITH list that reportCellsSQL completes.
  // A keyword without revisions gets era 0 and the smallest 64-bit time, so no run can be older
  // than its era. Runs with the same start time are ordered by id, which keeps the numbering the
  // same from one call to the next.
  return R"sql(
ids(project_id) AS MATERIALIZED (VALUES )sql" +
         values + R"sql(),
keyword_state AS NOT MATERIALIZED (
  SELECT k.id AS id, k.project_id AS project_id, k.sort_order AS sort_order, k.phrase AS phrase,
    1 AS active, '' AS color, COALESCE(er.id, 0) AS era_rev,
    COALESCE(er.changed_ns, -9223372036854775807 - 1) AS era_ns
  FROM keywords k
  LEFT JOIN keyword_phrase_revisions er
    ON er.id = (SELECT MAX(r.id) FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
  WHERE k.project_id IN (SELECT project_id FROM ids) AND k.active = 1
),
check_state AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c
  WHERE c.project_id IN (SELECT project_id FROM ids) AND )sql" +
         finalizedCheckSQL("c") + " AND " + (trashless ? std::string("1") : visibleCheckSQL("c")) +
         R"sql(
),
-- The runs of each project, newest first (`ord` 1).
check_order AS MATERIALIZED (
  SELECT cs.id AS id, cs.project_id AS project_id, cs.run_ns AS run_ns,
    ROW_NUMBER() OVER (PARTITION BY cs.project_id ORDER BY cs.run_ns DESC, cs.id DESC) AS ord
  FROM check_state cs
),
)sql";
}

std::string status(std::string_view engine, bool exists, const ReportCell& c) {
  return std::string(model::cellStatus(
      engine,
      {.exists = exists, .value = c.position, .error = c.error, .storedStatus = c.resultStatus}));
}

// A search column as the figures read it: the stored error text, no address.
model::SearchCell statsCell(std::string_view engine, const ReportCell& now,
                            const ReportCell& before) {
  model::SearchCell c;
  c.position = now.position;
  c.depth = now.depth;
  c.error = now.error;
  c.status = status(engine, now.exists, now);
  c.checkId = now.checkId;
  c.carriedFromCheckId = now.carriedFrom;
  c.previous.depth = before.depth;
  // The present cell has its own exists flag, while the previous one counts as existing when it
  // names a check.
  c.previous.status = status(engine, !before.checkId.empty(), before);
  // For other statuses the previous position keeps its default, so an old number is not taken for
  // a result.
  if (c.previous.status == model::kStatusFound) c.previous.position = before.position;
  // A carried result is credited to the check it came from: a previous cell of check c7 carried
  // from c4 reports c4. The present cell keeps both ids apart.
  c.previous.checkId = before.carriedFrom.empty() ? before.checkId : before.carriedFrom;
  return c;
}

// Fills the empty row `r`.
void statsRow(model::KeywordRow& r, ReportKeywordCells& k) {
  // The query admits active keywords only, so the flag needs no column. In the cell arrays below,
  // index 0 is the present result and index 1 the previous one.
  r.active = true;
  r.id = k.id;
  // The phrase is moved out, so the reader's cell object must not be asked for it afterwards.
  r.phrase = std::move(k.phrase);
  r.yandex = statsCell(model::kEngineYandex, k.yandex[0], k.yandex[1]);
  r.google = statsCell(model::kEngineGoogle, k.google[0], k.google[1]);
  clearCarriedComparison(r);
}

// The imported history cannot change the figures of a project whose every row has both current
// cells and none of them a comparable position.
bool overlayCannotMatter(const std::vector<model::KeywordRow>& rows) {
  // A single row with a missing cell or a comparable position is enough to require the overlay. An
  // empty list would give true, but settle returns before asking.
  return std::all_of(rows.begin(), rows.end(), [](const model::KeywordRow& r) {
    return !r.yandex.checkId.empty() && !r.google.checkId.empty() &&
           !comparableCurrentPosition(r.yandex.position, r.yandex.status, r.yandex.error) &&
           !comparableCurrentPosition(r.google.position, r.google.status, r.google.error);
  });
}

Status applyBatch(const Store& store, Tx& tx, model::ProjectSummary* first, std::size_t count) {
  std::unordered_set<std::string> sourced;
  std::unordered_map<std::string, CurrentStats> figures;
  // The error is kept here because settle runs within the row callback, which returns nothing.
  // Once it is set, later projects are not settled, and the function reports it after the reading
  // ends.
  std::optional<Error> overlayError;
  {
    auto st = attempt(tx.ctx(), [&] {
      std::string values;
      for (std::size_t i = 0; i < count; ++i)
        values += i == 0 ? "?" : ",?";
      SQLite::Statement s(tx.db(),
                          "SELECT DISTINCT project_id FROM source_snapshots WHERE project_id IN (" +
                              values + ")");
      for (std::size_t i = 0; i < count; ++i)
        s.bind(static_cast<int>(i + 1), first[i].id);
      while (s.executeStep())
        sourced.insert(s.getColumn(0).getString());

      // The keywords come project after project: each project's rows are folded into its
      // figures as soon as they are complete, in one buffer that every project reuses.
      std::vector<model::KeywordRow> rows;
      // The project whose rows are in the buffer. It starts empty, so the first keyword triggers a
      // settle that finds no rows and does nothing.
      std::string project;
      auto settle = [&] {
        if (rows.empty() || overlayError) return;
        if (sourced.contains(project) && !overlayCannotMatter(rows)) {
          auto overlaid = overlaySourceHistory(store, tx, project, "", std::move(rows));
          // A moved-from vector has unspecified contents, so it is emptied explicitly before the
          // error return or the new assignment.
          rows.clear();
          if (!overlaid) {
            overlayError = overlaid.error();
            return;
          }
          rows = std::move(*overlaid);
        }
        for (auto& r : rows)
          clearCarriedComparison(r);
        figures[project] = currentStatsFromKeywordRows(rows);
        rows.clear();
      };
      // Must follow the same order and count as the placeholders that statsStages writes.
      std::vector<ReportParam> params;
      params.reserve(count);
      for (std::size_t i = 0; i < count; ++i)
        params.emplace_back(first[i].id);
      readReportCells(
          tx.db(),
          reportCellsSQL(statsStages(count, store.legacyTrashless()), "", store.reportReadViews(),
                         false, false, true, store.runDigests()),
          params, false, false,
          [&](ReportKeywordCells& k, std::size_t total) {
            // A new project id means the previous project's rows are complete. This depends on the
            // keywords arriving grouped by project: a project that came back later would overwrite
            // its own earlier figures.
            if (k.projectId != project) {
              settle();
              project = k.projectId;
            }
            // Clearing a vector keeps its capacity, so space is reserved only while the buffer has
            // none.
            if (rows.capacity() == 0) rows.reserve(total);
            statsRow(rows.emplace_back(), k);
          },
          true);
      // The last project has no successor to trigger its settle, so without this call its figures
      // would be lost.
      settle();
    });
    if (!st) return st;
  }
  if (overlayError) return fail(*overlayError);
  // A project with no active keywords yields no rows and has no entry; it is given empty figures.
  for (std::size_t i = 0; i < count; ++i) {
    auto it = figures.find(first[i].id);
    applyCurrentStats(first[i], it == figures.end() ? CurrentStats{} : it->second);
  }
  return ok();
}

}  // namespace

// Updates the summaries in place, batch by batch: 1200 of them are handled as 500, 500 and 200.
// After an error the earlier batches already have new figures and the rest do not, so the list
// should be dropped, as listProjects does. An empty list runs no query.
Status applyCurrentProjectStats(const Store& store, Tx& tx,
                                std::vector<model::ProjectSummary>& summaries) {
  for (std::size_t start = 0; start < summaries.size(); start += kBatch) {
    std::size_t count = std::min(kBatch, summaries.size() - start);
    if (auto st = applyBatch(store, tx, summaries.data() + start, count); !st) return st;
  }
  return ok();
}

// The index and the figures are read in the same transaction, so both describe one state of the
// database even if a write lands in between.
Result<std::vector<model::ProjectSummary>> listProjects(Store& store, const Context& ctx,
                                                        std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<model::ProjectSummary>> {
    auto list = listProjectIndex(store, tx, projectId);
    if (!list) return list;
    if (auto st = applyCurrentProjectStats(store, tx, *list); !st) return fail(st.error());
    return list;
  });
}

// The id is compared again in the result, so a list that lacks it ends in ErrNoRows just as an
// empty id does.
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
