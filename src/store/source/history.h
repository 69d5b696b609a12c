// Source history as the reports meet it: the overlay of imported snapshots on report rows, the
// filter of keywords outside the imported source's current corpus, the report of an imported
// run, and the cleaning of addresses that leave the store.
//
// Where imported history and the program's own runs meet, a run's moment is its start time in
// Unix nanoseconds, then its check id in byte order; the later moment wins.
//
// Thread contract: thread-safe; each call reads inside the caller's transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// The report rows of a snapshot, one per keyword in its order (`keywordIds` holds one id per
// keyword): the cells of its frequency, Yandex and Google columns, and the previous Yandex and
// Google cells from `previous` (may be null) matched by phrase. No run ids are set.
std::vector<model::KeywordRow> sourceKeywordRows(const std::vector<std::int64_t>& keywordIds,
                                                 const model::SourceSnapshot& snapshot,
                                                 const model::SourceSnapshot* previous);

// The same rows one at a time, in order, none kept: `each` may move from the row.
void forEachSourceKeywordRow(const std::vector<std::int64_t>& keywordIds,
                             const model::SourceSnapshot& snapshot,
                             const model::SourceSnapshot* previous,
                             const std::function<void(model::KeywordRow& row)>& each);

// Lays imported history over `rows` (run `checkId`, or the current view when empty): each
// engine's cell is replaced by the snapshot in force at the reference run when that snapshot is
// newer than the cell's run, and previous cells come from the newest snapshot before the cell's
// run when it is newer than the previous run. With a run, keywords outside that snapshot are
// filtered (filterSourceAsOfCorpus). Rows of a project without imported snapshots come back
// unchanged. Errors: ErrNoRows for a run not of the project; the reads' errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
overlaySourceHistory(const Store& store, Tx& tx, std::string_view projectId,
                     std::string_view checkId, std::vector<model::KeywordRow> rows);

// overlaySourceHistory one row at a time, for rows that are never all kept: `prepare` reads what
// every row needs, `apply` lays the history over one row (in report order) and tells whether the
// row stays. Holds the caller's transaction: used inside it only.
class SourceHistoryOverlay {
public:
  // Errors: as overlaySourceHistory's.
  [[nodiscard]] static Result<SourceHistoryOverlay>
  prepare(const Store& store, Tx& tx, std::string_view projectId, std::string_view checkId);
  SourceHistoryOverlay(SourceHistoryOverlay&&) noexcept;
  SourceHistoryOverlay& operator=(SourceHistoryOverlay&&) noexcept;
  ~SourceHistoryOverlay();

  // False when the row is filtered out. Errors: the reads' errors.
  [[nodiscard]] Result<bool> apply(model::KeywordRow& row);

private:
  struct State;
  SourceHistoryOverlay();
  std::unique_ptr<State> state_;  // none: the rows stay as they are
};

// The keywords linked to the imported source with neither a phrase revision nor an activity
// customisation. Errors: the read's error.
[[nodiscard]] Result<std::set<std::int64_t>> sourceLinkedUncustomised(Tx& tx,
                                                                      std::string_view projectId);

// The keywords the current view leaves out: linked to the imported source, outside its current
// corpus, with neither a phrase revision nor an activity customisation. Costs two scans of the
// project's keys, not a lookup per linked keyword. Errors: the read's error.
[[nodiscard]] Result<std::set<std::int64_t>> sourceCurrentCorpusDropped(Tx& tx,
                                                                        std::string_view projectId);

// Drops the rows of keywords linked to the project's source, with neither a phrase revision nor
// an activity customisation, that are outside `keywordIds` and have no cell of run `checkId`.
// Keeps the order. Errors: the read's error.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
filterSourceAsOfCorpus(Tx& tx, std::string_view projectId, std::string_view checkId,
                       const std::set<std::int64_t>& keywordIds,
                       std::vector<model::KeywordRow> rows);

// Where the rows of a report go one at a time, with the number of keywords.
using SourceRowSink = std::function<void(model::KeywordRow& row, std::size_t keywords)>;

// The report of an imported run: the flag is false (and the detail empty) when `checkId` is not
// an imported snapshot's run, and the caller builds the native report. With `each`, the rows go
// there one at a time, in order, once every read has succeeded, and the detail keeps none. The
// stored snapshots are read as they are decoded, never held whole (but for a run with corrected
// cells, which compares them with the previous finished report).
[[nodiscard]] Result<std::pair<model::ProjectDetail, bool>>
sourceProjectDetailAt(const Store& store, Tx& tx, std::string_view checkId,
                      const model::ProjectSummary& summary, const SourceRowSink* each = nullptr);

namespace detail {
// With true, every stored snapshot of the views is decoded whole, as it once was: the seam that
// compares the two ways. False by default.
void setWholeSnapshotReadsForTesting(bool whole);

// How many stored snapshots the views have decoded so far on a thread beside their reader, and
// how many of those threads are not joined yet.
int snapshotsDecodedAsideForTesting();
int snapshotDecodingThreadsForTesting();
}  // namespace detail

// A URL fit to store or send, or "": 1 to 16,384 bytes without control characters, scheme
// "http" or "https" with a non-empty host; user information and fragment removed, a trailing
// bare "?" dropped. Never fails.
std::string sanitizedSourceURL(std::string_view url);

}  // namespace talvex::store
