// Trash state, trash lock and visibility guards.
//
// Owns the tables `archive_projects` and `archive_checks` (a project or run is in the trash while
// its row exists; nothing is deleted), the SQL visibility conditions that every other query of
// the store embeds, the guards that turn a trashed project or run into ErrInTrash, and the
// store's trash lock.
//
// The trash lock is one in-process reader/writer lock per Store. Exclusive holders (trash and
// folder changes, project and tree upserts, check-settings saves, merges of imported and synced
// projects) exclude all others; shared holders (run creation, corrections, labels, publication)
// run together. Both modes only try the lock, every 5 ms, until they get it or the context ends,
// so a waiting exclusive request never holds back new shared holders.
// Lock order: application jobs mutex → sync manager lock → trash lock.
//
// Thread contract: thread-safe. A TrashHold belongs to the task that took it.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Store;
class Tx;

// The SQL condition that the `projects` row aliased `alias` is not in the trash (correlated
// subquery aliased trash_project). `alias` is a constant of the calling code, never input.
std::string visibleProjectSQL(std::string_view alias);
// The SQL condition that the `checks` row aliased `alias` is visible: neither it (trash_check)
// nor its project (trash_project) is in the trash.
std::string visibleCheckSQL(std::string_view alias);
// The same two conditions for a `source_snapshots` row (its check_id and project_id).
std::string visibleSourceSQL(std::string_view alias);

// One hold of the trash lock, shared or exclusive; released by release() or when it ends.
class TrashHold {
public:
  TrashHold() = default;
  TrashHold(TrashHold&& other) noexcept;
  TrashHold& operator=(TrashHold&& other) noexcept;
  TrashHold(const TrashHold&) = delete;
  TrashHold& operator=(const TrashHold&) = delete;
  ~TrashHold() { release(); }

  // Releases exactly this hold; harmless when already released.
  void release();
  bool held() const { return mu_ != nullptr; }
  bool exclusive() const { return exclusive_; }

private:
  friend Result<TrashHold> lockTrashState(Store& store, const Context& ctx, bool exclusive);
  TrashHold(std::shared_mutex* mu, bool exclusive) : mu_(mu), exclusive_(exclusive) {}
  std::shared_mutex* mu_ = nullptr;
  bool exclusive_ = false;
};

// Obtains the trash lock, shared or exclusive, trying every 5 ms. Success: the hold. Error: the
// context's own error, unwrapped ("context canceled", "context deadline exceeded"), also when it
// had ended before the first try; nothing is held then.
[[nodiscard]] Result<TrashHold> lockTrashState(Store& store, const Context& ctx, bool exclusive);

// Whether an `archive_projects` row exists for `projectId`. A missing project answers false.
// Errors: the database error as it comes.
[[nodiscard]] Result<bool> isProjectArchived(Store& store, const Context& ctx,
                                             std::string_view projectId);

// Success for a visible project; ErrInTrash for a trashed one; ErrNoRows (unwrapped) when no
// project has the id; other database errors as they come. A store with legacyTrashless set
// passes every id without a query.
[[nodiscard]] Status requireVisibleProject(Store& store, const Context& ctx,
                                           std::string_view projectId);

// Success for a visible run; ErrInTrash when the run or its project is trashed; ErrNoRows
// (unwrapped) for an unknown run; other database errors as they come.
[[nodiscard]] Status requireVisibleCheck(Store& store, const Context& ctx,
                                         std::string_view checkId);

// The three reads above inside the caller's transaction.
[[nodiscard]] Result<bool> isProjectArchived(Tx& tx, std::string_view projectId);
[[nodiscard]] Status requireVisibleProject(const Store& store, Tx& tx, std::string_view projectId);
[[nodiscard]] Status requireVisibleCheck(Tx& tx, std::string_view checkId);

// The lock shared, then requireVisibleCheck. Success: the hold. On any error the lock is
// released first, so the caller holds nothing.
[[nodiscard]] Result<TrashHold> lockVisibleCheck(Store& store, const Context& ctx,
                                                 std::string_view checkId);

// The lock shared, then isProjectArchived: ErrInTrash for an archived project, a query error as
// it comes, the lock released in both cases. An unknown project id passes (the hold is returned).
[[nodiscard]] Result<TrashHold> lockProjectPublication(Store& store, const Context& ctx,
                                                       std::string_view projectId);

}  // namespace talvex::store
