// The store's database layer: connections opened with the store's settings, the pool that lends
// them, transactions, and the conversion of SQLite's exceptions into errors.
//
// This header is internal to the store library (and its tests): it is the only store header that
// includes SQLiteCpp. Concern headers forward-declare Lease and Tx.
//
// Thread contract: Pool is thread-safe; a Lease, its Connection and a Tx belong to one task at a
// time (a connection is handed out exclusively and returned when the lease ends).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "store/store.h"

struct sqlite3;

namespace talvex::store {

// Result codes of a failed SQLite call, kept on the error for callers that test them.
class SqliteErrorDetail final : public ErrorDetail {
public:
  SqliteErrorDetail(int code, int extendedCode) : code(code), extendedCode(extendedCode) {}
  const int code;
  const int extendedCode;
};

// The write-ahead log is cut back to this size whenever SQLite starts it over, and emptied after
// every check: readers that keep it from starting over during a check make it grow for a while,
// never for good.
inline constexpr std::uintmax_t kLogSizeLimit = std::uintmax_t{4} << 20;

// Copies the write-ahead log into the database and empties it, when no reader or writer stands
// in the way at that moment; otherwise the pool tries again once it has every connection back
// (Pool::emptyLogWhenIdle). Never waits, fails never.
void emptyLog(Store& store);

// The error of a failed SQLite call with its codes: the store's sentence for a failure a user can
// meet (errors::sqliteFailureText: full, I/O, read-only, busy), otherwise the driver's own text.
Error sqliteError(int code, int extendedCode, std::string_view driverText);

// The error of a failed database call (sqliteError); when the call was interrupted because `ctx`
// ended, the context's error instead.
Error databaseError(const std::exception& e, const Context& ctx);

// How a connection is opened. Every mode opens the file by its plain name (never as a URI), so
// "?", "#" and "%" in a path are just characters of the name.
enum class OpenMode {
  // Read and write, create when missing; busy time-out 5000 ms, write-ahead journal, foreign keys.
  Store,
  // Read only, busy time-out 5000 ms (the source of a backup, staging copies).
  ReadOnlyWaiting,
  // Read only, no settings (verifying a fresh copy nobody else uses).
  ReadOnly,
  // Read and write an existing file, no settings (the target of a backup).
  Existing,
};

// One open connection. The context bound while it is lent stops its statements through SQLite's
// progress handler.
class Connection {
public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& db() { return *db_; }
  sqlite3* handle() const { return db_->getHandle(); }
  const Context& ctx() const { return ctx_; }

  // Statements run from now on fail with SQLITE_INTERRUPT once `ctx` ends.
  void bindContext(const Context& ctx);
  void unbindContext();

private:
  static int onProgress(void* self);
  std::unique_ptr<SQLite::Database> db_;
  Context ctx_;
};

// Opens one connection at `path` in `mode`; SQL functions of the program are registered first.
// Errors: the driver's text (callers wrap it).
[[nodiscard]] Result<std::unique_ptr<Connection>> openConnection(const std::filesystem::path& path,
                                                                 OpenMode mode);

class Pool;

// Exclusive use of one pooled connection, bound to the context it was asked with; the connection
// goes back to the pool (any open transaction rolled back) when the lease ends.
class Lease {
public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  SQLite::Database& db() { return conn_->db(); }
  Connection& conn() { return *conn_; }
  const Context& ctx() const { return conn_->ctx(); }
  Pool* pool() const { return pool_; }

private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// Lends at most kMaxOpen connections at once and keeps at most kMaxIdle of the returned ones open.
class Pool {
public:
  static constexpr int kMaxOpen = 8;
  static constexpr int kMaxIdle = 4;

  Pool(std::filesystem::path path, OpenMode mode) : path_(std::move(path)), mode_(mode) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller alone: an idle one, a new one while fewer than kMaxOpen are open,
  // or the next one returned. Fails with the context's error when it ends first, "база данных
  // закрыта" after close(), or the driver's error when a new connection cannot be opened.
  [[nodiscard]] Result<Lease> acquire(const Context& ctx);

  // Closes the idle connections; lent ones are closed when they come back. Later acquires fail.
  // Also stops the log's emptying (emptyLogWhenIdle) and closes its connection.
  void close();

  // Empties the write-ahead log, without waiting, the next time no connection of the pool is
  // lent, and again at each such moment until it succeeds. It runs on a thread of the pool's own
  // with a connection of its own, so a reader handing its connection back never waits for it.
  // Only for a pool of OpenMode::Store; otherwise does nothing.
  void emptyLogWhenIdle();

  int openCount();
  int idleCount();

  // Notes which file the path names now (device and inode). Called once, by Store::open, before
  // the store is used by more than one task.
  void keepFileIdentity();
  // Whether the path still names that file: a write into a file that the data folder no longer
  // holds (the folder removed, moved or replaced under the running program) would be lost at the
  // next start. One stat() call. Errors: ErrDatabaseGone's text with the path.
  [[nodiscard]] Status checkFileIdentity() const;

private:
  friend class Lease;
  void release(std::unique_ptr<Connection> conn);
  void keepLog();
  void wakeLogKeeperIfIdle() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const std::filesystem::path path_;
  const OpenMode mode_;
  // Set by keepFileIdentity() before any concurrent use.
  bool identityKept_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;

  // The log's emptying: asked for (logAsks_ counts the asks, so that one made while an attempt
  // runs is never lost), its next attempt due, and the thread that makes them (started at the
  // first ask, joined by close()).
  std::condition_variable logCv_;
  std::uint64_t logAsks_ GUARDED_BY(mu_) = 0;
  std::uint64_t logDone_ GUARDED_BY(mu_) = 0;
  bool logTry_ GUARDED_BY(mu_) = false;
  std::thread logKeeper_ GUARDED_BY(mu_);
};

namespace detail {
template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

// Runs `f`, turning exceptions of SQLite and the standard library into errors (see
// databaseError). `f` returns a value, nothing, or a Result that is passed through.
template <typename F> auto attempt(const Context& ctx, F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (detail::IsResult<R>::value) {
    try {
      return R(f());
    } catch (const std::exception& e) {
      return R(std::unexpected<Error>(databaseError(e, ctx)));
    }
  } else if constexpr (std::is_void_v<R>) {
    try {
      f();
      return Status();
    } catch (const std::exception& e) {
      return Status(std::unexpected<Error>(databaseError(e, ctx)));
    }
  } else {
    try {
      return Result<R>(f());
    } catch (const std::exception& e) {
      return Result<R>(std::unexpected<Error>(databaseError(e, ctx)));
    }
  }
}

// Runs one or more statements without results on `lease`.
[[nodiscard]] Status execSql(Lease& lease, std::string_view sql);

// A transaction on a lease. immediate() takes the write lock at once (BEGIN IMMEDIATE), as every
// transaction that writes must: a deferred transaction that reads first fails at its first write
// when another connection committed meanwhile, whatever the busy time-out. read() is a deferred
// transaction for reads only. The destructor rolls back what was not committed.
class Tx {
public:
  [[nodiscard]] static Result<Tx> immediate(Lease& lease);
  [[nodiscard]] static Result<Tx> read(Lease& lease);
  Tx(Tx&& other) noexcept : lease_(other.lease_), active_(std::exchange(other.active_, false)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  [[nodiscard]] Status commit();
  SQLite::Database& db() { return lease_->db(); }
  Lease& lease() { return *lease_; }
  const Context& ctx() const { return lease_->ctx(); }

private:
  explicit Tx(Lease& lease) : lease_(&lease), active_(true) {}
  Lease* lease_;
  bool active_;
};

namespace detail {
template <typename R> struct AttemptResult { using type = Result<R>; };
template <> struct AttemptResult<void> { using type = Status; };
template <typename T> struct AttemptResult<Result<T>> { using type = Result<T>; };

// Before a write of the store: the ends of runs that the disk refused earlier, first
// (run_ends.h).
void writeWaitingRunEnds(Store& store, const Context& ctx);

template <typename F>
auto inTransaction(Store& store, const Context& ctx, bool write, F&& f) ->
    typename AttemptResult<std::invoke_result_t<F, Tx&>>::type {
  if (write) writeWaitingRunEnds(store, ctx);
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  auto tx = write ? Tx::immediate(*lease) : Tx::read(*lease);
  if (!tx) return fail(tx.error());
  auto result = attempt(lease->ctx(), [&] { return f(*tx); });
  if (!result) return result;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return result;
}
}  // namespace detail

// One store operation in one transaction: a connection of `store` bound to `ctx`, BEGIN, f(tx),
// then COMMIT when `f` succeeded; a failure of `f` rolls everything back. `f` returns a value,
// nothing, or a Result (see attempt); its error comes back as it is, and so do the errors of
// acquiring the connection, beginning and committing. Internal functions take the Tx, so that
// the steps of one operation compose inside it without borrowing connections of their own.
//
// withRead: a deferred transaction for reads only, so every step reads the same snapshot.
template <typename F> auto withRead(Store& store, const Context& ctx, F&& f) {
  return detail::inTransaction(store, ctx, false, std::forward<F>(f));
}
// withWrite: BEGIN IMMEDIATE (see Tx), for every operation that writes.
template <typename F> auto withWrite(Store& store, const Context& ctx, F&& f) {
  return detail::inTransaction(store, ctx, true, std::forward<F>(f));
}

// Binds text given as a view (SQLiteCpp's bind copies the bytes).
inline void bindText(SQLite::Statement& stmt, int index, std::string_view text) {
  stmt.bind(index, std::string(text));
}

// Binds a number, or NULL when there is none.
inline void bindOptional(SQLite::Statement& stmt, int index, std::optional<std::int64_t> value) {
  if (value) {
    stmt.bind(index, static_cast<std::int64_t>(*value));
  } else {
    stmt.bind(index);
  }
}

}  // namespace talvex::store
