/*
 * Answers whether a project or run is in the trash: as SQL conditions to embed in a query, as
 * guards for a single id, and as a lock hold that keeps the answer true while the caller works.
 * The requireVisible guards negate the same SQL text that the builders give out, so changing a
 * condition changes both. The last two functions lock first and read second; the reverse order
 * would let an exclusive holder trash the row in between.
 */
#include "store/trash.h"

#include <chrono>

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {

std::string visibleProjectSQL(std::string_view alias) {
  std::string a(alias);
  return "NOT EXISTS (SELECT 1 FROM archive_projects trash_project WHERE trash_project.project_id "
         "= " +
         a + ".id)";
}

// The two conditions are joined by AND without outer parentheses, so a caller that negates the
// result must wrap it: a bare NOT would bind to the first half only.
std::string visibleCheckSQL(std::string_view alias) {
  std::string a(alias);
  return "NOT EXISTS (SELECT 1 FROM archive_checks trash_check WHERE trash_check.check_id = " + a +
         ".id) AND NOT EXISTS (SELECT 1 FROM archive_projects trash_project WHERE "
         "trash_project.project_id = " +
         a + ".project_id)";
}

std::string visibleSourceSQL(std::string_view alias) {
  std::string a(alias);
  return "NOT EXISTS (SELECT 1 FROM archive_checks trash_check WHERE trash_check.check_id = " + a +
         ".check_id) AND NOT EXISTS (SELECT 1 FROM archive_projects trash_project WHERE "
         "trash_project.project_id = " +
         a + ".project_id)";
}

// Can run again on a file that has the tables, since IF NOT EXISTS skips them. The primary keys
// allow one trash row per project or run, which lets a repeated insert be ignored as a conflict.
Status migrateTrash(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  return execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS archive_projects (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  archived_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS archive_checks (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  archived_at TEXT NOT NULL
);
)sql");
}

// Nulling the source's pointer leaves one owner, so the mutex is unlocked once.
TrashHold::TrashHold(TrashHold&& other) noexcept
    : mu_(std::exchange(other.mu_, nullptr)), exclusive_(other.exclusive_) {}

TrashHold& TrashHold::operator=(TrashHold&& other) noexcept {
  if (this != &other) {
    // The hold already kept here must go first, or its mutex would stay locked. The check above
    // keeps a self-move from dropping its own lock.
    release();
    mu_ = std::exchange(other.mu_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void TrashHold::release() {
  if (mu_ == nullptr) return;
  // A std::shared_mutex must be unlocked in the mode it was locked in.
  if (exclusive_) {
    mu_->unlock();
  } else {
    mu_->unlock_shared();
  }
  mu_ = nullptr;
}

Result<TrashHold> lockTrashState(Store& store, const Context& ctx, bool exclusive) {
  std::shared_mutex& mu = store.trashMutex();
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    // Only ever try: a blocked exclusive waiter must not keep new shared holders out.
    bool got = exclusive ? mu.try_lock() : mu.try_lock_shared();
    if (got) return TrashHold(&mu, exclusive);
    // A true result means that the context ended during the pause, so err() has a value to return;
    // otherwise the loop tries again.
    if (ctx.waitFor(std::chrono::milliseconds(5))) return fail(*ctx.err());
  }
}

Result<bool> isProjectArchived(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(),
                        "SELECT EXISTS(SELECT 1 FROM archive_projects WHERE project_id = ?)");
    bindText(q, 1, projectId);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

Result<bool> isProjectArchived(Store& store, const Context& ctx, std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return isProjectArchived(tx, projectId); });
}

Status requireVisibleProject(const Store& store, Tx& tx, std::string_view projectId) {
  if (store.legacyTrashless()) return ok();
  return attempt(tx.ctx(), [&]() -> Status {
    // One query tells three cases apart: no row is an unknown project, 1 a trashed one, 0 a
    // visible one.
    SQLite::Statement q(tx.db(), "SELECT NOT (" + visibleProjectSQL("p") +
                                     ") FROM projects p WHERE p.id = ?");
    bindText(q, 1, projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    if (q.getColumn(0).getInt() != 0) return fail(ErrInTrash);
    return ok();
  });
}

Status requireVisibleProject(Store& store, const Context& ctx, std::string_view projectId) {
  // Nothing to read (and no connection to borrow) when nothing can be in the trash.
  if (store.legacyTrashless()) return ok();
  return withRead(store, ctx, [&](Tx& tx) { return requireVisibleProject(store, tx, projectId); });
}

Status requireVisibleCheck(Tx& tx, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> Status {
    SQLite::Statement q(tx.db(),
                        "SELECT NOT (" + visibleCheckSQL("c") + ") FROM checks c WHERE c.id = ?");
    bindText(q, 1, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    if (q.getColumn(0).getInt() != 0) return fail(ErrInTrash);
    return ok();
  });
}

Status requireVisibleCheck(Store& store, const Context& ctx, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) { return requireVisibleCheck(tx, checkId); });
}

Result<TrashHold> lockVisibleCheck(Store& store, const Context& ctx, std::string_view checkId) {
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return hold;
  // An early return destroys `hold`, and its destructor unlocks.
  if (auto st = requireVisibleCheck(store, ctx, checkId); !st) return fail(st.error());
  return hold;
}

Result<TrashHold> lockProjectPublication(Store& store, const Context& ctx,
                                         std::string_view projectId) {
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return hold;
  // This looks at the trash table alone, so an unknown id answers false instead of failing with
  // ErrNoRows.
  auto archived = isProjectArchived(store, ctx, projectId);
  if (!archived) return fail(archived.error());
  if (*archived) return fail(ErrInTrash);
  return hold;
}

}  // namespace talvex::store
