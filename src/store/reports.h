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
// Thread contract: thread-safe; each call taking the Store reads one snapshot in a transaction of
// its own; those taking a Tx read inside the caller's transaction. Reads only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace talvex::store {

class Store;
class Tx;

// The SQL condition that the `checks` row aliased `alias` is finalized. `alias` is a constant of
// the calling code.
std::string finalizedCheckSQL(std::string_view alias);

// The cells a report shows, read by one statement that visits each readable cell at most once
// and folds them into rows in C++: the newest runs are read whole, run by run, for as long as
// some column may still take a cell from them; columns still open once that stops paying read
// their own cells through the keyword indexes. With the store's report views a corrected cell
// replaces the stored one of its run and column, and a carried cell fills a run and column with
// neither.
//
// One shown cell (for the frequency column `position` holds the frequency).
struct ReportCell {
  bool exists = false;
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> depth;
  std::string url;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
  std::string resultStatus;
  std::string checkId;
  std::string carriedFrom;
  std::string checkedAt;
};

// A keyword with its current (0) and previous (1) cell of each engine and its current frequency
// cell, each the newest cells among the runs of its project inside the era of its phrase.
struct ReportKeywordCells {
  std::int64_t id = 0;
  std::string projectId;
  std::int64_t sortOrder = 0;
  std::string phrase;
  std::int64_t active = 0;
  std::string color;
  ReportCell yandex[2];
  ReportCell google[2];
  ReportCell frequency;
};

// The statement text. `stages` (a constant of the calling code) holds CTEs, each ending in "),",
// that define keyword_state(id, project_id, sort_order, phrase, active, color, era_rev, era_ns)
// and check_order(id, project_id, run_ns, ord), `ord` numbering a project's runs from 1 newest
// first by run time, then id. `cellFilter` (a constant, may be empty) adds to the condition of
// the cells read run by run, cell alias x. Without `frequency` no frequency cells are read. With
// `rowRanges` (no `cellFilter` then) the search cells of a run whose cells lie together in the
// table are read by their row ids, for reads of many cells of few runs. Without `eras` every
// keyword's era_rev is 0 and the runs recorded for era revisions are not looked up. With
// `digests` (the store keeps them) each run row carries its digest of stored search cells.
std::string reportCellsSQL(std::string_view stages, std::string_view cellFilter, bool views,
                           bool frequency, bool rowRanges = false, bool eras = true,
                           bool digests = false);

// Prepares `sql` (from reportCellsSQL) on `db`, binds `params` to the stage parameters 1, 2, ...
// in order, steps it and hands each keyword with its cells to `each`, with the number of
// keywords, ordered by project id, sort_order, then id (the strings may be moved out). Without
// `serviceTexts` no cell's URL, service, duration and check time are read, and of previous cells
// they never are. First registers on `db` the SQL functions through which the statement asks
// the fold what to read. With `openCellsOnly` (a statement without a `cellFilter`) the fold reads
// a search run older than the newest two itself where most of its cells fall in columns closed
// already, only the others. Throws the driver's exceptions.
using ReportParam = std::variant<std::string, std::int64_t>;
void readReportCells(SQLite::Database& db, const std::string& sql,
                     const std::vector<ReportParam>& params, bool frequency, bool serviceTexts,
                     const std::function<void(ReportKeywordCells&, std::size_t)>& each,
                     bool openCellsOnly = false);

// What the report reads of this thread did, for tests of their read plans: runs read whole
// (per source), keywords read by keyword (per source), reads that did both, switching from the
// one to the other, the column kinds of runs read that were left out (all their columns closed),
// the stored runs not read because their corrections replace every cell they could show;
// the cells handed to the folds, read run by run and keyword by keyword; and
// the virtual machine steps of the report statements. Tests compare the figures before and after
// a read, or reset them.
struct ReportReadCounts {
  std::int64_t runsRead = 0;
  std::int64_t keywordsRead = 0;
  std::int64_t switchedReads = 0;
  std::int64_t kindsSkipped = 0;
  std::int64_t runsReplaced = 0;
  std::int64_t runsReadByFold = 0;   // runs whose open cells only were read
  std::int64_t runsGivenBack = 0;    // runs found mostly open there and read whole
  std::int64_t runsKnownClosed = 0;  // runs not read: two newer ones held the same cells
  std::uint64_t cellsByRun = 0;
  std::uint64_t cellsByKeyword = 0;
  std::uint64_t cellsLookedAt = 0;  // index entries of runs read by the fold, open or not
  std::uint64_t steps = 0;
};
ReportReadCounts& reportReadsForTesting();

// A carried current cell has nothing to compare with: its previous value, depth and run are
// cleared and its previous status becomes "not_checked" (per engine).
void clearCarriedComparison(model::KeywordRow& row);

// Receives a report's rows one at a time, in report order, with the number of keywords the
// report reads (no fewer than the rows it gives: room for a list of them). It may move from the
// row, which is dropped after it.
using KeywordRowSink = std::function<void(model::KeywordRow& row, std::size_t keywords)>;

// The single query behind every row: keyword id 0 means all keywords of the project (ordered by
// sort_order, then id), otherwise only that one. With `currentCorpus`, keywords linked to the
// imported source but outside its current corpus (and neither revised nor customised) are left
// out. Errors: the database error as it comes.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
projectKeywordProjection(Store& store, const Context& ctx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus);
[[nodiscard]] Result<std::vector<model::KeywordRow>>
projectKeywordProjection(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus);
// The same rows handed to `each` as each is folded, never all kept.
[[nodiscard]] Status projectKeywordProjection(const Store& store, Tx& tx,
                                              std::string_view projectId, std::string_view checkId,
                                              std::int64_t keywordId, bool currentCorpus,
                                              const KeywordRowSink& each);

// All keywords' rows at a run (empty: the current view), with imported history laid over.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
projectKeywordsAt(const Store& store, Tx& tx, std::string_view projectId, std::string_view checkId);
// The same rows handed to `each` one at a time, never all kept: the overlay and the filters are
// applied row by row. Errors: as the list's; rows may have gone to `each` before one.
[[nodiscard]] Status projectKeywordsAt(const Store& store, Tx& tx, std::string_view projectId,
                                       std::string_view checkId, const KeywordRowSink& each);

// Empties every cell of `rows` whose current run is not `checkId` (see the view of one run).
std::vector<model::KeywordRow> exactNativeCheckRows(std::vector<model::KeywordRow> rows,
                                                    std::string_view checkId);
void exactNativeCheckRow(model::KeywordRow& row, std::string_view checkId);

// The project's finalized, visible runs, oldest first, with labels and summaries. Errors: the
// database error as it comes.
[[nodiscard]] Result<std::vector<model::HistoryPoint>>
projectHistory(Store& store, const Context& ctx, std::string_view projectId);
[[nodiscard]] Result<std::vector<model::HistoryPoint>> projectHistory(Tx& tx,
                                                                      std::string_view projectId);

// The report at `checkId`, or the current view when it is empty. Errors: ErrNoRows for an empty,
// missing or trashed project and for a chosen run that is unknown, of another project or not
// finalized; ErrInTrash for a trashed run; any other error as it comes. Nothing on error.
[[nodiscard]] Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                                           std::string_view projectId,
                                                           std::string_view checkId);
[[nodiscard]] Result<model::ProjectDetail>
projectDetailAt(const Store& store, Tx& tx, std::string_view projectId, std::string_view checkId);
// The same report with its rows handed to `each` one at a time instead of kept: the detail comes
// back with no keywords, its figures those of the rows given. On error rows may have gone to
// `each` already.
[[nodiscard]] Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                                           std::string_view projectId,
                                                           std::string_view checkId,
                                                           const KeywordRowSink& each);

// The current view: projectDetailAt with no run.
[[nodiscard]] Result<model::ProjectDetail> projectDetail(Store& store, const Context& ctx,
                                                         std::string_view projectId);

// The report at the project's newest finalized, visible run; the current view with an empty
// selected run when there is none.
[[nodiscard]] Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                               std::string_view projectId);
// The same with its rows handed to `each` (see projectDetailAt).
[[nodiscard]] Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                               std::string_view projectId,
                                                               const KeywordRowSink& each);

// The previous values of a new run: the current-view rows of a visible project. Errors:
// ErrInTrash, ErrNoRows for an unknown project, database errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
keywordRankBaseline(Store& store, const Context& ctx, std::string_view projectId);

}  // namespace talvex::store
