#include "store/checks.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "store/carry.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/reports.h"
#include "store/run_digests.h"
#include "store/run_ends.h"
#include "store/store.h"
#include "store/time_ns.h"

namespace talvex::store {

namespace {

// Writes the run's status, final text and end time (only while it is "running" with
// `onlyRunning`); whether a row changed. Throws the driver's exceptions.
bool endRunRow(Tx& tx, std::string_view checkId, std::string_view status, std::string_view error,
               std::string_view completedAt, bool onlyRunning) {
  SQLite::Statement q(tx.db(), onlyRunning ? "UPDATE checks SET status = ?, error = ?, "
                                             "completed_at = ? WHERE id = ? AND status = 'running'"
                                           : "UPDATE checks SET status = ?, error = ?, "
                                             "completed_at = ? WHERE id = ?");
  bindText(q, 1, status);
  bindText(q, 2, error);
  bindText(q, 3, completedAt);
  bindText(q, 4, checkId);
  return q.exec() > 0;
}

}  // namespace

Status recoverInterruptedChecks(Store& store) {
  const std::filesystem::path endsFile = runEndsFile(store.path());
  const std::vector<RunEnd> noted = readRunEndsFile(endsFile);
  if (auto st = withWrite(
          store, Context::background(),
          [&](Tx& tx) -> Status {
            std::vector<std::string> ids;
            // Ends the disk refused to the earlier process, as its jobs reported them.
            for (const RunEnd& e : noted) {
              if (endRunRow(tx, e.checkId, e.status, e.error, e.completedAt, true)) {
                // As every other end of a run: its cells are final from here on.
                recordRunDigest(tx, e.checkId);
                ids.push_back(e.checkId);
              }
            }
            {
              SQLite::Statement q(tx.db(), "SELECT id FROM checks WHERE status = 'running'");
              while (q.executeStep())
                ids.push_back(q.getColumn(0).getString());
            }
            SQLite::Statement q(tx.db(),
                                "UPDATE checks SET status = 'cancelled', error = ?, "
                                "completed_at = CURRENT_TIMESTAMP WHERE status = 'running'");
            q.bind(1, errors::kInterruptedCheck);
            q.exec();
            // Summarised like a run that ended: its carried cells count as its report shows them.
            for (const std::string& id : ids) {
              auto st = refreshReportSummary(store, tx, id);
              if (st) continue;
              if (!is(st.error(), ErrInTrash) && !is(st.error(), ErrNoRows)) return st;
              // A run in the trash, or of a trashed project, has no report to read: its own cells
              // give its summary for now, and it is marked to be restated from its report at a
              // start after its restoration.
              if (auto own = upsertStoredRunSummary(tx, id); !own) return own;
              auto marked = attempt(tx.ctx(), [&] {
                SQLite::Statement m(
                    tx.db(), "INSERT OR IGNORE INTO report_corrections_open(check_id) VALUES (?)");
                bindText(m, 1, id);
                m.exec();
              });
              if (!marked) return marked;
            }
            return ok();
          });
      !st) {
    return st;
  }
  clearRunEndsFile(endsFile);
  return restateInterruptedCorrections(store);
}

Result<RunState> runState(Store& store, const Context& ctx, std::string_view projectId,
                          std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT " + finalizedCheckSQL("c") +
                                     " FROM checks c WHERE c.id = ? AND c.project_id = ?");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    if (!q.executeStep()) return RunState::kUnknown;
    return q.getColumn(0).getInt() != 0 ? RunState::kFinalized : RunState::kUnfinished;
  });
}

Status validateCheckTime(std::string_view startedAt) {
  auto ns = timeNs(startedAt);
  if (!ns) return fail(ns.error());
  return ok();
}

Result<std::int64_t> positionDepth(const std::vector<std::int64_t>& depths) {
  if (depths.size() > 1) return fail(errors::kOneDepth);
  if (depths.empty()) return 100;
  return normalizePositionDepth(depths.front());
}

struct CellStatements::Impl {
  explicit Impl(Tx& tx) : tx(tx) {}
  Tx& tx;
  std::optional<SQLite::Statement> position;
  std::optional<SQLite::Statement> frequency;
  std::optional<SQLite::Statement> keywordFrequency;
  std::optional<SQLite::Statement> progress;
  // The runs whose digest this transaction dropped before it wrote their first cell.
  std::set<std::string, std::less<>> undigested;

  // The statement prepared at its first use, reset with its bindings cleared at every later one.
  SQLite::Statement& use(std::optional<SQLite::Statement>& stmt, const char* sql) {
    if (!stmt) {
      stmt.emplace(tx.db(), sql);
    } else {
      stmt->reset();
      stmt->clearBindings();
    }
    return *stmt;
  }
};

CellStatements::CellStatements(Tx& tx) : impl_(std::make_unique<Impl>(tx)) {}
CellStatements::~CellStatements() = default;

void CellStatements::position(std::string_view checkId, std::int64_t keywordId,
                              std::string_view engine, std::optional<std::int64_t> position,
                              std::string_view url, std::string_view providerId,
                              std::int64_t durationMs, std::string_view error, std::int64_t depth) {
  if (!impl_->undigested.contains(checkId)) {
    forgetRunDigest(impl_->tx.db(), checkId);
    impl_->undigested.emplace(checkId);
  }
  SQLite::Statement& q = impl_->use(impl_->position, R"sql(
INSERT INTO positions(check_id, keyword_id, engine, position, url, provider, duration_ms, error,
                      check_depth)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id, keyword_id, engine) DO UPDATE SET
  position = excluded.position, url = excluded.url, provider = excluded.provider,
  duration_ms = excluded.duration_ms, error = excluded.error, check_depth = excluded.check_depth
)sql");
  bindText(q, 1, checkId);
  q.bind(2, static_cast<std::int64_t>(keywordId));
  bindText(q, 3, engine);
  bindOptional(q, 4, position);
  bindText(q, 5, url);
  bindText(q, 6, providerId);
  q.bind(7, static_cast<std::int64_t>(durationMs));
  bindText(q, 8, error);
  q.bind(9, static_cast<std::int64_t>(depth));
  q.exec();
}

void CellStatements::frequency(std::string_view checkId, std::int64_t keywordId,
                               std::optional<std::int64_t> frequency, std::string_view providerId,
                               std::int64_t durationMs, std::string_view error) {
  SQLite::Statement& q = impl_->use(impl_->frequency, R"sql(
INSERT INTO frequency_results(check_id, keyword_id, frequency, provider, duration_ms, error)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id, keyword_id) DO UPDATE SET
  frequency = excluded.frequency, provider = excluded.provider,
  duration_ms = excluded.duration_ms, error = excluded.error
)sql");
  bindText(q, 1, checkId);
  q.bind(2, static_cast<std::int64_t>(keywordId));
  bindOptional(q, 3, frequency);
  bindText(q, 4, providerId);
  q.bind(5, static_cast<std::int64_t>(durationMs));
  bindText(q, 6, error);
  q.exec();
  if (frequency) {
    SQLite::Statement& k =
        impl_->use(impl_->keywordFrequency, "UPDATE keywords SET frequency = ? WHERE id = ?");
    k.bind(1, static_cast<std::int64_t>(*frequency));
    k.bind(2, static_cast<std::int64_t>(keywordId));
    k.exec();
  }
}

void CellStatements::progress(std::string_view checkId, std::int64_t completed) {
  SQLite::Statement& q =
      impl_->use(impl_->progress, "UPDATE checks SET completed_items = MAX(completed_items, ?) "
                                  "WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(completed));
  bindText(q, 2, checkId);
  q.exec();
}

Status savePosition(Store& store, const Context& ctx, std::string_view checkId,
                    std::int64_t keywordId, std::string_view engine,
                    std::optional<std::int64_t> position, std::string_view url,
                    std::string_view providerId, std::int64_t durationMs, std::string_view error,
                    const std::vector<std::int64_t>& depths) {
  auto depth = positionDepth(depths);
  if (!depth) return fail(depth.error());
  return withWrite(store, ctx, [&](Tx& tx) {
    CellStatements(tx).position(checkId, keywordId, engine, position, url, providerId, durationMs,
                                error, *depth);
  });
}

Status saveFrequency(Store& store, const Context& ctx, std::string_view checkId,
                     std::int64_t keywordId, std::optional<std::int64_t> frequency,
                     std::string_view providerId, std::int64_t durationMs, std::string_view error) {
  return withWrite(store, ctx, [&](Tx& tx) {
    CellStatements(tx).frequency(checkId, keywordId, frequency, providerId, durationMs, error);
  });
}

Status setCheckProgress(Store& store, const Context& ctx, std::string_view checkId,
                        std::int64_t completed) {
  return withWrite(store, ctx, [&](Tx& tx) { CellStatements(tx).progress(checkId, completed); });
}

namespace {

// The run's end, its digest and its summary in one transaction: a finished run never shows a
// summary of before its end, even when the program ends between the two.
Status closeRun(Store& store, Tx& tx, std::string_view checkId, std::string_view status,
                std::string_view error, std::string_view completedAt, bool onlyRunning) {
  // An unknown run has no summary to refresh (its row would break the foreign key).
  if (!endRunRow(tx, checkId, status, error, completedAt, onlyRunning)) return ok();
  // The digest of the cells it ended with (run_digests.h).
  recordRunDigest(tx, checkId);
  return refreshReportSummary(store, tx, checkId);
}

}  // namespace

Status completeCheck(Store& store, const Context& ctx, std::string_view checkId,
                     std::string_view status, std::string_view error) {
  const std::string now = formatLocalNano(nowTime());
  auto st = withWrite(
      store, ctx, [&](Tx& tx) { return closeRun(store, tx, checkId, status, error, now, false); });
  // The run's cells made the log grow, the more so while the report was read meanwhile.
  if (st) emptyLog(store);
  return st;
}

Status writeRunEnd(Store& store, const Context& ctx, std::string_view checkId,
                   std::string_view status, std::string_view error, std::string_view completedAt) {
  auto st = withWrite(store, ctx, [&](Tx& tx) {
    return closeRun(store, tx, checkId, status, error, completedAt, true);
  });
  if (st) emptyLog(store);
  return st;
}

}  // namespace talvex::store
