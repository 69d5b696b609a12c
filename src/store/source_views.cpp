// Imported history in the reports: snapshot rows, their overlay on the program's own rows, the
// as-of corpus filter and the report of an imported run.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/error_text.h"
#include "store/carry.h"
#include "store/db.h"
#include "store/reports.h"
#include "store/source_archive.h"
#include "store/source_history.h"
#include "store/source_transport.h"
#include "store/source_writer.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

using model::KeywordRow;

// Provider name written to a row's lastProvider once a snapshot search column has filled one of
// its cells.
constexpr const char* kVantrel = "vantrel";

// A run's moment: start time in Unix nanoseconds, then check id in byte order.
struct Moment {
  // Zero also stands for a run without a start time, since the queries coalesce a missing one to
  // 0.
  std::int64_t ns = 0;
  std::string id;
};

// Strict order: the later start wins, and equal starts fall back to the id, so (100, "b") is newer
// than (100, "a") but not newer than itself. The SQL in snapshotBefore spells out the same order,
// and the two must stay in step.
bool newer(const Moment& a, const Moment& b) {
  return std::tie(a.ns, a.id) > std::tie(b.ns, b.id);
}

// The integer of a column's "check_until", 0 when missing or not a number.
std::int64_t columnDepth(const model::SourceSnapshotColumn& column) {
  auto it = column.settings.find("check_until");
  if (it == column.settings.end()) return 0;
  std::int64_t v = 0;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed, so "30" gives 30, while "30px", "+30", an empty text and a
  // number too large for 64 bits all give 0.
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

bool hasKind(const model::SourceSnapshot& snapshot, std::uint8_t kind) {
  for (const auto& c : snapshot.columns) {
    if (c.kind == kind) return true;
  }
  return false;
}

// Names `checkId` as the run of every engine the snapshot has a column for.
void setSnapshotRuns(std::vector<KeywordRow>& rows, const model::SourceSnapshot& snapshot,
                     std::string_view checkId) {
  // Column kinds are 1 for frequency, 2 for Yandex and 3 for Google. An engine without a column
  // keeps its run id as it was, and the overlay later reads an empty id as "this snapshot says
  // nothing about the engine".
  bool freq = hasKind(snapshot, 1);
  bool yandex = hasKind(snapshot, 2);
  bool google = hasKind(snapshot, 3);
  for (auto& r : rows) {
    if (freq) r.frequency.checkId = std::string(checkId);
    if (yandex) r.yandex.checkId = std::string(checkId);
    if (google) r.google.checkId = std::string(checkId);
  }
}

// The rows of a stored snapshot with its own check as the runs and its corrections applied.
Result<std::vector<KeywordRow>> storedSnapshotRows(const Store& store, Tx& tx,
                                                   const StoredSourceSnapshot& stored,
                                                   std::string_view checkId,
                                                   const model::SourceSnapshot* previous) {
  // Positions, statuses and run ids are in place before the corrections are laid over them, so a
  // correction has the last word on a cell.
  auto rows = sourceKeywordRows(stored.keywordIds, stored.snapshot, previous);
  setSnapshotRuns(rows, stored.snapshot, checkId);
  return overlaySourceReportCells(store, tx, checkId, std::move(rows));
}

// The newest visible snapshot of the project at or before (inclusive) or strictly before the
// moment; an empty id when there is none.
Result<Moment> snapshotBefore(Tx& tx, std::string_view projectId, const Moment& at,
                              bool inclusive) {
  return attempt(tx.ctx(), [&] {
    // The moment comparison is written out as "earlier start, or same start and smaller id". For
    // the moment (100, "b") both forms accept (100, "a") and (90, "z"); only the inclusive one
    // accepts (100, "b") itself. The descending sort then leaves the nearest snapshot first.
    SQLite::Statement q(tx.db(), std::string("SELECT s.check_id, s.started_ns FROM "
                                             "source_snapshots s WHERE s.project_id = ?1 AND ") +
                                     visibleSourceSQL("s") +
                                     " AND (s.started_ns < ?2 OR (s.started_ns = ?2 AND "
                                     "s.check_id " +
                                     (inclusive ? "<=" : "<") +
                                     " ?3)) ORDER BY s.started_ns DESC, s.check_id DESC LIMIT 1");
    bindText(q, 1, projectId);
    q.bind(2, static_cast<std::int64_t>(at.ns));
    bindText(q, 3, at.id);
    Moment m;
    if (q.executeStep()) {
      m.id = q.getColumn(0).getString();
      m.ns = q.getColumn(1).getInt64();
    }
    return m;
  });
}

// One snapshot's rows as of a moment, keyed by keyword id.
struct SourceRows {
  Moment moment;
  std::unordered_map<std::int64_t, KeywordRow> rows;
  // The same ids as the keys of rows, held as a set because keptAsOf takes its corpus in that
  // form.
  std::set<std::int64_t> ids;
};

// Snapshots as of a run's moment, each looked up once per run and moment rule, and loaded and
// unpacked once per overlay however many runs it stands for.
class SnapshotMemo {
public:
  SnapshotMemo(const Store& store, Tx& tx, std::string_view projectId)
      : store_(store), tx_(tx), projectId_(projectId) {}

  // Null when there is no such snapshot.
  Result<const SourceRows*> asOf(const Moment& at, bool inclusive) {
    // The id alone identifies the moment, because a run has one start time; the flag is part of
    // the key because the inclusive and strict lookups of one run can give different snapshots.
    auto key = std::make_pair(at.id, inclusive);
    auto it = found_.find(key);
    if (it == found_.end()) {
      auto found = snapshotBefore(tx_, projectId_, at, inclusive);
      if (!found) return fail(found.error());
      it = found_.emplace(std::move(key), std::move(*found)).first;
    }
    const Moment& found = it->second;
    // A lookup that found nothing is remembered too, as a Moment with an empty id, so the query is
    // not repeated for the next row of the same run.
    if (found.id.empty()) return nullptr;
    if (auto loaded = rows_.find(found.id); loaded != rows_.end()) return &loaded->second;
    auto stored = sourceSnapshot(tx_, projectId_, found.id);
    if (!stored) return fail(stored.error());
    // No previous snapshot is passed: apply takes a cell's previous values from another snapshot's
    // rows, not from the previous part of these.
    auto rows = storedSnapshotRows(store_, tx_, *stored, found.id, nullptr);
    if (!rows) return fail(rows.error());
    SourceRows out;
    out.moment = found;
    for (auto& r : *rows) {
      out.ids.insert(r.id);
      // If two rows carry the same keyword id, the later one replaces the earlier.
      out.rows.insert_or_assign(r.id, std::move(r));
    }
    // Map nodes stay put: the pointer holds for the overlay's life.
    return &rows_.emplace(found.id, std::move(out)).first->second;
  }

private:
  const Store& store_;
  Tx& tx_;
  std::string projectId_;
  std::map<std::pair<std::string, bool>, Moment> found_;
  std::map<std::string, SourceRows, std::less<>> rows_;
};

// Both the id and the phrase must agree. A keyword whose phrase has changed since the import keeps
// its id but no longer matches, so figures measured for the old wording are not shown against the
// new one.
const KeywordRow* matching(const SourceRows& source, const KeywordRow& row) {
  auto it = source.rows.find(row.id);
  if (it == source.rows.end() || it->second.phrase != row.phrase) return nullptr;
  return &it->second;
}

// A run that is not in the map gets the zero moment with an empty id, so a snapshot started after
// the Unix epoch counts as newer than it.
Moment momentOf(const std::map<std::string, Moment, std::less<>>& runs, std::string_view id) {
  auto it = runs.find(id);
  if (it == runs.end()) return Moment{};
  return it->second;
}

// The previous part is deliberately left out of the copy: after it, the cell still holds the
// previous values of the run it replaced, and the second half of apply decides whether they stand.
void copySearch(model::SearchCell& to, const model::SearchCell& from) {
  to.position = from.position;
  to.depth = from.depth;
  to.url = from.url;
  to.status = from.status;
  to.error = from.error;
  to.checkId = from.checkId;
  to.checkedAt = from.checkedAt;
}

void copyPrevious(model::SearchCell& to, const model::SearchCell& from) {
  to.previous.position = from.position;
  to.previous.checkId = from.checkId;
  to.previous.status = from.status;
  to.previous.depth = from.depth;
}

}  // namespace

// Cells are tied to keywords by position: cell j of a column belongs to keyword j. Each row starts
// as "not checked" and is then filled column by column, so a keyword that a column does not reach
// keeps that status. Previous values get no run id here; sourceProjectDetailAt adds it through
// copyPrevious.
std::vector<KeywordRow> sourceKeywordRows(const std::vector<std::int64_t>& keywordIds,
                                          const model::SourceSnapshot& snapshot,
                                          const model::SourceSnapshot* previous) {
  const std::size_t count = snapshot.keywords.size();
  std::vector<KeywordRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& r = rows[i];
    const auto& k = snapshot.keywords[i];
    // A keyword beyond the end of the id list gets id 0 instead of an out-of-range read.
    r.id = i < keywordIds.size() ? keywordIds[i] : 0;
    r.phrase = k.phrase;
    r.active = k.active;
    r.color = k.color;
    r.frequency.status = model::kStatusNotChecked;
    for (model::SearchCell* c : {&r.yandex, &r.google}) {
      c->status = model::kStatusNotChecked;
      c->previous.status = model::kStatusNotChecked;
    }
  }

  struct PreviousCell {
    const model::SourceSnapshotCell* cell = nullptr;
    std::int64_t depth = 0;
  };
  // Keyed by phrase and column kind, since keyword positions may differ between two snapshots. The
  // keys view the phrases and the values point at the cells of `previous`, which must therefore
  // stay alive and unchanged until the rows are built. A repeated phrase within one kind keeps its
  // last cell.
  std::map<std::pair<std::string_view, std::uint8_t>, PreviousCell> before;
  if (previous != nullptr) {
    for (const auto& column : previous->columns) {
      std::int64_t depth = columnDepth(column);
      for (std::size_t j = 0; j < column.cells.size() && j < previous->keywords.size(); ++j) {
        before.insert_or_assign({previous->keywords[j].phrase, column.kind},
                                PreviousCell{&column.cells[j], depth});
      }
    }
  }

  for (const auto& column : snapshot.columns) {
    // Other kinds have no cell in a row; without the skip they would fall into the Google branch
    // below.
    if (column.kind < 1 || column.kind > 3) continue;
    std::int64_t depth = columnDepth(column);
    for (std::size_t j = 0; j < column.cells.size() && j < count; ++j) {
      const auto& cell = column.cells[j];
      auto& row = rows[j];
      // The writer's rule, so that a view and the stored cells never disagree.
      std::string status(sourceCellStatus(cell, column.kind));
      std::string error = catalog::sanitizeErrorMessage(sourceCellError(cell));
      const bool found = status == model::kStatusFound;
      if (column.kind == 1) {
        row.frequency.status = status;
        row.frequency.error = error;
        // The number is shown only with the "found" status, so a stored 0 on a failed or unchecked
        // cell does not pass for a measured value.
        row.frequency.value = found ? std::optional<std::int64_t>(cell.frequency) : std::nullopt;
        // Frequency has no depth, address or previous value, and it leaves lastProvider and
        // lastError alone.
        continue;
      }
      model::SearchCell& search = column.kind == 2 ? row.yandex : row.google;
      search.depth = depth;
      search.position = found ? std::optional<std::int64_t>(cell.position) : std::nullopt;
      search.url = cell.url;
      search.status = status;
      search.error = error;
      search.previous = model::PreviousCell{};
      search.previous.status = model::kStatusNotChecked;
      // The old status goes through the same rule as the current one. If the phrase stood at 7
      // before, the previous position is 7; if it was not found, the position stays empty and only
      // the status and depth are carried over.
      if (auto it = before.find({row.phrase, column.kind}); it != before.end()) {
        std::string was(sourceCellStatus(*it->second.cell, column.kind));
        search.previous.depth = it->second.depth;
        if (was == model::kStatusFound) search.previous.position = it->second.cell->position;
        search.previous.status = std::move(was);
      }
      row.lastProvider = kVantrel;
      row.lastError = error;
    }
  }
  return rows;
}

namespace {

// The keywords filterSourceAsOfCorpus may drop: linked to the source, with neither a phrase
// revision nor an activity customisation.
Result<std::set<std::int64_t>> asOfCandidates(Tx& tx, std::string_view projectId) {
  return sourceLinkedUncustomised(tx, projectId, false);
}

// A row is dropped only when three things hold together: it is a candidate, its keyword is outside
// the corpus of that moment, and none of its cells comes from the run itself. A candidate missing
// from the corpus but with a Yandex cell of this run therefore stays.
bool keptAsOf(const KeywordRow& r, std::string_view checkId,
              const std::set<std::int64_t>& candidates, const std::set<std::int64_t>& keywordIds) {
  bool ownRun =
      r.yandex.checkId == checkId || r.google.checkId == checkId || r.frequency.checkId == checkId;
  return !(candidates.contains(r.id) && !keywordIds.contains(r.id) && !ownRun);
}

}  // namespace

// Everything apply needs between rows. The memo keeps references to the store and the transaction,
// so both must outlive the overlay. `ref` points into the memo's map and is owned by it; it is
// null when no snapshot exists at or before the reference run.
struct SourceHistoryOverlay::State {
  State(const Store& store, Tx& tx, std::string_view projectId) : memo(store, tx, projectId) {}
  SnapshotMemo memo;
  std::map<std::string, Moment, std::less<>> runs;
  const SourceRows* ref = nullptr;
  // With a run: the as-of corpus filter.
  std::string checkId;
  // Filled only when a run was asked for; the current view is not filtered here.
  std::set<std::int64_t> candidates;
  // Stays empty and stands in for the corpus when there is no reference snapshot, in which case a
  // candidate survives only through a cell of its own run.
  std::set<std::int64_t> noIds;
};

// The special members are defaulted after State's definition, because destroying the held State
// needs the complete type.
SourceHistoryOverlay::SourceHistoryOverlay() = default;
SourceHistoryOverlay::SourceHistoryOverlay(SourceHistoryOverlay&&) noexcept = default;
SourceHistoryOverlay& SourceHistoryOverlay::operator=(SourceHistoryOverlay&&) noexcept = default;
SourceHistoryOverlay::~SourceHistoryOverlay() = default;

// Does the work shared by all rows once, so that apply can be called row by row. An overlay
// returned without a state is a valid result and passes rows through unchanged: that happens when
// the project has no snapshots, or when the current view has no finished visible run to refer to.
Result<SourceHistoryOverlay> SourceHistoryOverlay::prepare(const Store& store, Tx& tx,
                                                           std::string_view projectId,
                                                           std::string_view checkId) {
  SourceHistoryOverlay overlay;
  auto sourced = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT 1 FROM source_snapshots WHERE project_id = ? LIMIT 1");
    bindText(q, 1, projectId);
    return q.executeStep();
  });
  if (!sourced) return fail(sourced.error());
  if (!*sourced) return overlay;

  auto reference = attempt(tx.ctx(), [&]() -> Result<std::optional<Moment>> {
    std::string sql = "SELECT c.id, coalesce(talvex_time_ns(c.started_at), 0) FROM checks c "
                      "WHERE c.project_id = ?1 AND ";
    // The current view refers to the newest finalized and visible run. A named run is only
    // required to belong to the project, and its absence is an error rather than an empty overlay.
    if (checkId.empty()) {
      sql += finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
             " ORDER BY talvex_time_ns(c.started_at) DESC, c.id DESC LIMIT 1";
    } else {
      sql += "c.id = ?2";
    }
    SQLite::Statement q(tx.db(), sql);
    bindText(q, 1, projectId);
    if (!checkId.empty()) bindText(q, 2, checkId);
    if (!q.executeStep()) {
      if (checkId.empty()) return std::optional<Moment>();
      return fail(ErrNoRows);
    }
    return std::optional<Moment>(Moment{q.getColumn(1).getInt64(), q.getColumn(0).getString()});
  });
  if (!reference) return fail(reference.error());
  if (!*reference) return overlay;

  auto state = std::make_unique<State>(store, tx, projectId);
  // Start moments of the visible runs are read in one query, so comparing a cell's run with a
  // snapshot needs no query per row.
  auto runs = attempt(tx.ctx(), [&] {
    std::map<std::string, Moment, std::less<>> out;
    SQLite::Statement q(tx.db(), "SELECT c.id, coalesce(talvex_time_ns(c.started_at), 0) FROM "
                                 "checks c WHERE c.project_id = ? AND " +
                                     visibleCheckSQL("c"));
    bindText(q, 1, projectId);
    while (q.executeStep()) {
      std::string id = q.getColumn(0).getString();
      out.emplace(id, Moment{q.getColumn(1).getInt64(), id});
    }
    return out;
  });
  if (!runs) return fail(runs.error());
  state->runs = std::move(*runs);

  // Inclusive, because the reference run may itself be an imported one and must then find its own
  // snapshot.
  auto refSnapshot = state->memo.asOf(**reference, true);
  if (!refSnapshot) return fail(refSnapshot.error());
  state->ref = *refSnapshot;

  if (!checkId.empty()) {
    auto candidates = asOfCandidates(tx, projectId);
    if (!candidates) return fail(candidates.error());
    state->checkId = std::string(checkId);
    state->candidates = std::move(*candidates);
  }
  overlay.state_ = std::move(state);
  return overlay;
}

// Works in three steps whose order matters: newer snapshot cells replace the row's cells, then
// previous values are looked up for the runs the cells now name, and last the as-of filter tests
// those same run ids. Returns false when the caller should drop the row.
Result<bool> SourceHistoryOverlay::apply(KeywordRow& row) {
  if (!state_) return true;
  State& st = *state_;
  const SourceRows* ref = st.ref;
  if (ref != nullptr) {
    if (const KeywordRow* s = matching(*ref, row)) {
      // A cell without a run counts as older. With the snapshot at 200, a cell from a run at 150
      // is replaced and one from a run at 250 stays; a cell already taken from the snapshot's own
      // run also stays, as the comparison is strict. Each engine is judged separately, so one row
      // can mix runs.
      auto older = [&](const std::string& run) {
        return run.empty() || newer(ref->moment, momentOf(st.runs, run));
      };
      if (!s->yandex.checkId.empty() && older(row.yandex.checkId))
        copySearch(row.yandex, s->yandex);
      if (!s->google.checkId.empty() && older(row.google.checkId))
        copySearch(row.google, s->google);
      if (!s->frequency.checkId.empty() && older(row.frequency.checkId)) {
        row.frequency.value = s->frequency.value;
        row.frequency.status = s->frequency.status;
        row.frequency.error = s->frequency.error;
        row.frequency.checkId = s->frequency.checkId;
        row.frequency.checkedAt = s->frequency.checkedAt;
      }
    }
  }
  for (bool yandex : {true, false}) {
    model::SearchCell& cell = yandex ? row.yandex : row.google;
    if (cell.checkId.empty()) continue;
    auto run = st.runs.find(cell.checkId);
    if (run == st.runs.end()) continue;
    // Strictly before, or an imported run would be found as its own predecessor.
    auto before = st.memo.asOf(run->second, false);
    if (!before) return fail(before.error());
    if (*before == nullptr) continue;
    const SourceRows& prev = **before;
    // The nearer predecessor wins. For a cell of a run at 300 with its previous run at 200, a
    // snapshot at 250 takes over, while one at 150 leaves the existing values.
    if (!cell.previous.checkId.empty() &&
        !newer(prev.moment, momentOf(st.runs, cell.previous.checkId)))
      continue;
    const KeywordRow* s = matching(prev, row);
    if (s == nullptr) continue;
    const model::SearchCell& from = yandex ? s->yandex : s->google;
    // The snapshot had no column for this engine, so there is nothing to compare with.
    if (from.checkId.empty()) continue;
    copyPrevious(cell, from);
  }
  if (st.checkId.empty()) return true;
  return keptAsOf(row, st.checkId, st.candidates, ref != nullptr ? ref->ids : st.noIds);
}

Result<std::vector<KeywordRow>> overlaySourceHistory(const Store& store, Tx& tx,
                                                     std::string_view projectId,
                                                     std::string_view checkId,
                                                     std::vector<KeywordRow> rows) {
  auto overlay = SourceHistoryOverlay::prepare(store, tx, projectId, checkId);
  if (!overlay) return fail(overlay.error());
  std::size_t at = 0;
  for (auto& row : rows) {
    auto stays = overlay->apply(row);
    if (!stays) return fail(stays.error());
    if (!*stays) continue;
    // Kept rows move forward in place: the list is never held twice.
    if (&rows[at] != &row) rows[at] = std::move(row);
    ++at;
  }
  rows.resize(at);
  return rows;
}

// Applies the same rule as the overlay's filter, but with a corpus supplied by the caller instead
// of the reference snapshot's ids. Order is kept.
Result<std::vector<KeywordRow>> filterSourceAsOfCorpus(Tx& tx, std::string_view projectId,
                                                       std::string_view checkId,
                                                       const std::set<std::int64_t>& keywordIds,
                                                       std::vector<KeywordRow> rows) {
  auto candidates = asOfCandidates(tx, projectId);
  if (!candidates) return fail(candidates.error());
  std::vector<KeywordRow> kept;
  kept.reserve(rows.size());
  for (auto& r : rows) {
    if (keptAsOf(r, checkId, *candidates, keywordIds)) kept.push_back(std::move(r));
  }
  return kept;
}

namespace {

// The figures of a run's summary row that the project list shows.
struct RunFigures {
  std::string startedAt;
  std::int64_t top10 = 0;
  std::int64_t top30 = 0;
  std::optional<double> average;
};
// The inner join makes a run without a summary row fail with ErrNoRows, just like an unknown run
// or one of another project.
Result<RunFigures> runFigures(Tx& tx, std::string_view projectId, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> Result<RunFigures> {
    SQLite::Statement q(tx.db(), "SELECT c.started_at, s.top10, s.top30, s.average FROM checks c "
                                 "JOIN check_summaries s ON s.check_id = c.id WHERE c.id = ? AND "
                                 "c.project_id = ?");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    RunFigures f;
    f.startedAt = q.getColumn(0).getString();
    f.top10 = q.getColumn(1).getInt64();
    f.top30 = q.getColumn(2).getInt64();
    // A NULL average stays empty rather than turning into 0, so that sourceProjectDetailAt
    // computes no delta from it.
    if (!q.getColumn(3).isNull()) f.average = q.getColumn(3).getDouble();
    return f;
  });
}

// A run with corrected cells compares them with the previous finished report rather than with
// the previous snapshot, and its figures come from its rows.
Status correctedPrevious(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, std::vector<KeywordRow>& rows,
                         model::ProjectSummary& project) {
  auto corrected = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT 1 FROM report_cell_overlays WHERE check_id = ? LIMIT 1");
    bindText(q, 1, checkId);
    return q.executeStep();
  });
  if (!corrected) return fail(corrected.error());
  // Without corrections the rows and figures built from the snapshots stand as they are.
  if (!*corrected) return ok();
  auto previousRows = reportPreviousRows(store, tx, projectId, checkId);
  if (!previousRows) return fail(previousRows.error());
  std::unordered_map<std::string, const KeywordRow*> byPhrase;
  for (const auto& r : *previousRows)
    byPhrase.insert_or_assign(r.phrase, &r);
  for (auto& r : rows) {
    auto it = byPhrase.find(r.phrase);
    for (bool yandex : {true, false}) {
      model::SearchCell& cell = yandex ? r.yandex : r.google;
      // Cells without a check time keep the previous values they already have.
      if (cell.checkedAt.empty()) continue;
      if (it == byPhrase.end()) {
        // The previous report does not contain the phrase, so values taken earlier from the
        // previous snapshot are cleared instead of being mixed with that report.
        cell.previous = model::PreviousCell{};
      } else {
        copyPrevious(cell, yandex ? it->second->yandex : it->second->google);
      }
    }
  }
  applyCurrentStats(project, currentStatsFromKeywordRows(rows));
  return ok();
}

// The snapshot's columns as the report names them, their settings made safe to show.
std::vector<model::SourceColumnInfo> sourceColumnInfo(const model::SourceSnapshot& snapshot) {
  std::vector<model::SourceColumnInfo> out;
  for (const auto& column : snapshot.columns) {
    model::SourceColumnInfo info;
    info.tag = column.tag;
    info.name = column.name;
    info.enabled = column.enabled;
    info.rowCount = static_cast<std::int64_t>(column.cells.size());
    // If the settings are refused, the column is still listed, with its settings left empty.
    if (auto kept = sanitizedSourceProfile(column.settings)) info.settings = std::move(*kept);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<std::pair<model::ProjectDetail, bool>>
sourceProjectDetailAt(const Store& store, Tx& tx, std::string_view checkId,
                      const model::ProjectSummary& summary) {
  using Answer = std::pair<model::ProjectDetail, bool>;
  const std::string& projectId = summary.id;
  auto stored = sourceSnapshot(tx, projectId, checkId);
  if (!stored) {
    // Only "no such snapshot" means the run is not imported; other read errors are passed on, so
    // the caller does not build a native report over a failed read.
    if (is(stored.error(), ErrNoRows)) return Answer{model::ProjectDetail{}, false};
    return fail(stored.error());
  }

  auto prevMoment = attempt(tx.ctx(), [&]() -> Result<Moment> {
    SQLite::Statement q(tx.db(), "SELECT started_ns FROM source_snapshots WHERE project_id = ? AND "
                                 "check_id = ?");
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return Moment{q.getColumn(0).getInt64(), std::string(checkId)};
  });
  if (!prevMoment) return fail(prevMoment.error());
  // Strict, so the run's own snapshot is not taken as the one before it.
  auto prevFound = snapshotBefore(tx, projectId, *prevMoment, false);
  if (!prevFound) return fail(prevFound.error());
  std::optional<StoredSourceSnapshot> prev;
  if (!prevFound->id.empty()) {
    auto loaded = sourceSnapshot(tx, projectId, prevFound->id);
    if (!loaded) return fail(loaded.error());
    prev = std::move(*loaded);
  }

  auto rows = storedSnapshotRows(store, tx, *stored, checkId, prev ? &prev->snapshot : nullptr);
  if (!rows) return fail(rows.error());

  // The rows already hold previous values from the raw earlier snapshot. Building that snapshot's
  // rows in full replaces them with corrected values and adds the run id. Matching is by phrase,
  // and phrases new in this snapshot keep their "not checked" previous status.
  if (prev) {
    auto prevRows = storedSnapshotRows(store, tx, *prev, prevFound->id, nullptr);
    if (!prevRows) return fail(prevRows.error());
    std::unordered_map<std::string, const KeywordRow*> byPhrase;
    for (const auto& r : *prevRows)
      byPhrase.insert_or_assign(r.phrase, &r);
    for (auto& r : *rows) {
      auto it = byPhrase.find(r.phrase);
      if (it == byPhrase.end()) continue;
      copyPrevious(r.yandex, it->second->yandex);
      copyPrevious(r.google, it->second->google);
    }
  }

  auto history = projectHistory(tx, projectId);
  if (!history) return fail(history.error());

  auto figures = runFigures(tx, projectId, checkId);
  if (!figures) return fail(figures.error());
  // Starts from the given summary and overrides the fields that depend on the run; the keyword
  // count is that of the snapshot, not of the project today.
  model::ProjectSummary project = summary;
  project.keywordCount = static_cast<std::int64_t>(stored->snapshot.keywords.size());
  project.lastCheckedAt = figures->startedAt;
  project.top10 = figures->top10;
  project.top30 = figures->top30;
  project.average = figures->average;
  project.delta.reset();
  project.statsLoaded = true;
  if (prev) {
    auto before = runFigures(tx, projectId, prevFound->id);
    if (!before) return fail(before.error());
    // Earlier minus current, so a positive delta means the average moved towards the top: from
    // 12.0 to 9.5 gives 2.5. It stays empty unless both runs have an average.
    if (before->average && project.average) project.delta = *before->average - *project.average;
  }

  if (store.reportReadViews()) {
    // Has to follow the figures set above, since for a run with corrected cells it recomputes them
    // from the rows, and precede the move of the rows into the detail.
    if (auto st = correctedPrevious(store, tx, projectId, checkId, *rows, project); !st)
      return fail(st.error());
  }

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(project);
  detail.sourceColumns = sourceColumnInfo(stored->snapshot);
  detail.keywords = std::move(*rows);
  detail.history = std::move(*history);
  detail.sourceFormat = stored->snapshot.format;
  detail.sourceActivityKnown = stored->snapshot.activityKnown;
  return Answer{std::move(detail), true};
}

}  // namespace talvex::store
