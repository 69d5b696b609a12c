// Report rows and project detail: what the user reads of a project's stored runs.
//
// Three views: the current view (no run chosen: for every keyword and engine the newest cell among
// all finalized, visible runs of the keyword's present phrase), a chosen run (each phrase as it
// stood at that run) and the latest view (the newest finalized, visible run). A run is finalized
// when its status is "completed", or "failed"/"cancelled" with a completion time; runs are ordered
// by talvex_time_ns(started_at), then by id. Cells of one keyword count only inside the era of the
// phrase being reported, so results of an earlier phrase never show for a later one. With the
// store's report views, corrected cells replace stored results and carried cells fill the cells a
// run neither checked nor corrected.
//
// Thread contract: thread-safe; each call borrows its own connection. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;

// The SQL condition that the `checks` row aliased `alias` is finalized. `alias` is a constant of
// the calling code.
std::string finalizedCheckSQL(std::string_view alias);

// Pieces of the report queries, which read a keyword's newest cells by look-ups instead of
// numbering every cell of the project. The aliases are fixed: w (keyword_id, kind) a walk row and
// co (id, ord) a row of the runs newest first, `check_order`; u (keyword_id, kind, wanted, era_ns,
// era_rev) a pair the walk left unfinished; h (keyword_id, kind, check_id, rn) a found cell.
//
// How many of the newest runs a keyword's column looks up one by one before it reads its own
// cells through the keyword indexes.
inline constexpr int kReportWalkRuns = 4;
// Whether run co.id has a cell of w.keyword_id in column w.kind: by the rule of the report views
// (a corrected, stored or carried cell), or of the stored tables alone without `views`.
std::string reportCellExistsSQL(bool views);
// The rows (keyword_id, kind, wanted, ord, check_id) of the runs in which each pair u has a cell,
// by the same rule, read through the keyword indexes; `runMatch` (a constant of the calling code)
// adds to the condition joining `check_order` co.
std::string reportCellRunsSQL(bool views, std::string_view runMatch);
// The CTEs `scan_cells` and `hits` (each ending in "),"), shared by the report and the project
// list: the cells the walk found, plus the newest cells of the columns it left unfinished (CTE
// `unfinished`), numbered per keyword and column.
std::string reportHitsSQL(bool views, std::string_view runMatch);
// From each found Yandex or Google cell h (h.kind), the row of the report view with the columns
// id, keyword_id, kind, check_id, position, check_depth, url, provider, duration_ms, error,
// result_status, carried_from, checked_at, rn; a FROM clause follows the columns.
std::string reportPositionCellSQL(bool views);
// The same for a found frequency cell (position holds the frequency).
std::string reportFrequencyCellSQL(bool views);

// The status word of a Yandex or Google cell: no cell "not_checked"; a stored result_status
// replaces the derived word (unknown words read "not_checked"); an error text always gives
// "error"; "found" without a position of 1 or more reads "not_checked".
std::string positionStatus(bool exists, std::optional<std::int64_t> position,
                           std::string_view error, std::string_view storedStatus);

// The frequency cell's value and status by the same rules; the column has no "not_found" (it
// reads "not_checked"), and the value is kept only for "found" with a value of 0 or more.
struct FrequencyCell {
  std::optional<std::int64_t> value;
  std::string status;
};
FrequencyCell frequencyStatus(bool exists, std::optional<std::int64_t> value,
                              std::string_view error, std::string_view storedStatus);

// A carried current cell has nothing to compare with: its previous value, depth and run are
// cleared and its previous status becomes "not_checked" (per engine).
void clearCarriedComparison(model::KeywordRow& row);

// The single query behind every row: keyword id 0 means all keywords of the project (ordered by
// sort_order, then id), otherwise only that one. With `currentCorpus`, keywords linked to the
// imported source but outside its current corpus (and neither revised nor customised) are left
// out. Errors: the database error as it comes.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
projectKeywordProjection(Store& store, const Context& ctx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus);

// All keywords' rows at a run (empty: the current view), with imported history laid over.
[[nodiscard]] Result<std::vector<model::KeywordRow>> projectKeywordsAt(Store& store,
                                                                       const Context& ctx,
                                                                       std::string_view projectId,
                                                                       std::string_view checkId);

// Empties every cell of `rows` whose current run is not `checkId` (see the view of one run).
std::vector<model::KeywordRow> exactNativeCheckRows(std::vector<model::KeywordRow> rows,
                                                    std::string_view checkId);

// The project's finalized, visible runs, oldest first, with labels and summaries. Errors: the
// database error as it comes.
[[nodiscard]] Result<std::vector<model::HistoryPoint>>
projectHistory(Store& store, const Context& ctx, std::string_view projectId);

// The report at `checkId`, or the current view when it is empty. Errors: ErrNoRows for an empty,
// missing or trashed project and for a chosen run that is unknown, of another project or not
// finalized; ErrInTrash for a trashed run; any other error as it comes. Nothing on error.
[[nodiscard]] Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                                           std::string_view projectId,
                                                           std::string_view checkId);

// The current view: projectDetailAt with no run.
[[nodiscard]] Result<model::ProjectDetail> projectDetail(Store& store, const Context& ctx,
                                                         std::string_view projectId);

// The report at the project's newest finalized, visible run; the current view with an empty
// selected run when there is none.
[[nodiscard]] Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                               std::string_view projectId);

// The previous values of a new run: the current-view rows of a visible project. Errors:
// ErrInTrash, ErrNoRows for an unknown project, database errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
keywordRankBaseline(Store& store, const Context& ctx, std::string_view projectId);

}  // namespace talvex::store
