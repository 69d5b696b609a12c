// Store: the facade over the program's one SQLite database file ("talvex.db").
//
// Owns the connection pool (at most 8 connections open, 4 idle, each with busy time-out 5000 ms,
// write-ahead journal and foreign keys), the schema (brought up to date by every open: each
// migration step tests what exists, there is no version number), the trash lock, and the two
// values shared by the edit operations: the colour pattern and the depth rule of search cells.
// The operations on the data live in the concern headers beside this one (trash.h, tree.h, ...),
// each taking the Store first and the Context next.
//
// Thread contract: thread-safe. Every operation borrows its own connection and runs in one
// transaction on it (withRead, withWrite: db.h); the trash lock orders structural edits above the
// database's own locking (see trash.h for the lock order).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Lease;
class Pool;
class RunEnds;

class Store {
public:
  // Opens or creates the database at `path` and returns it migrated, with the runs that an
  // earlier process left running closed as cancelled. Creates the file's folder (0755) first.
  // Errors: "create data directory: %w", "open database: %w", "migrate database: %w" for the base
  // schema, a later step's own error; nothing stays open on error.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path);

  // A read-only store over a database file made elsewhere (the import's staging copy): no
  // migration, no recovery. legacyTrashless() is set when the file has neither `archive_projects`
  // nor `archive_checks`. Errors: "open database: %w".
  [[nodiscard]] static Result<std::unique_ptr<Store>>
  openReadOnly(const std::filesystem::path& path);

  // Destroy only after every operation on the store has returned (leases point into its pool).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the ends of runs still waiting for them (run_ends.h) one last time, then closes the
  // pool: idle connections now, lent ones as they come back; later operations fail.
  // Never fails; a second call does nothing.
  Status close();

  // The path exactly as given to open().
  const std::string& path() const { return path_; }

  // Set only for a read-only store over a staging file without trash tables (see trash.h).
  bool legacyTrashless() const { return legacyTrashless_; }
  // Set once the report views exist: report reads then go through them.
  bool reportReadViews() const { return reportReadViews_.load(std::memory_order_acquire); }
  // Set once each run's digest of its search cells is kept (run_digests.cpp).
  bool runDigests() const { return runDigests_.load(std::memory_order_acquire); }

  // Inside the store library: a connection for one operation, stopped when `ctx` ends. Errors:
  // the context's error, "база данных закрыта", or the driver's error opening a new connection.
  [[nodiscard]] Result<Lease> acquire(const Context& ctx);
  Pool& pool() { return *pool_; }
  // The ends of runs the disk refused (run_ends.h); none for a read-only store.
  RunEnds* runEnds() const { return runEnds_.get(); }
  std::shared_mutex& trashMutex() { return trashMu_; }
  void setReportReadViews(bool on) { reportReadViews_.store(on, std::memory_order_release); }
  void setRunDigests(bool on) { runDigests_.store(on, std::memory_order_release); }

private:
  Store(std::string path, std::unique_ptr<Pool> pool, bool legacyTrashless);

  // Constant after construction.
  const std::string path_;
  const std::unique_ptr<Pool> pool_;
  const bool legacyTrashless_;
  std::unique_ptr<RunEnds> runEnds_;  // set by open() before the first write

  // Own synchronisation.
  std::atomic<bool> reportReadViews_{false};
  std::atomic<bool> runDigests_{false};
  // The trash lock: taken only through lockTrashState (trash.h), never blocking.
  std::shared_mutex trashMu_;
};

// The one depth rule of search cells: 0 gives 100; 10, 30, 50 and 100 give themselves; anything
// else fails with "глубина проверки должна быть 10, 30, 50 или 100".
[[nodiscard]] Result<std::int64_t> normalizePositionDepth(std::int64_t depth);

// The colour pattern "^#[0-9a-fA-F]{6}$" (compiled once): true when `text` is "#" and exactly six
// hexadecimal digits, either case. Callers accept an empty colour on their own.
bool matchesColorPattern(std::string_view text);

}  // namespace talvex::store
