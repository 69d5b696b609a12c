#include "store/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <SQLiteCpp/Exception.h>

#include <mutex>
#include <new>
#include <system_error>

#include "core/system_error.h"
#include "store/errors.h"
#include "store/time_ns.h"

namespace talvex::store {

Error sqliteError(int code, int extendedCode, std::string_view driverText) {
  const char* words = errors::sqliteFailureText(code);
  return Error::withDetail(words != nullptr ? std::string(words) : std::string(driverText),
                           std::make_shared<SqliteErrorDetail>(code, extendedCode));
}

Error databaseError(const std::exception& e, const Context& ctx) {
  if (const auto* sq = dynamic_cast<const SQLite::Exception*>(&e)) {
    if (sq->getErrorCode() == SQLITE_INTERRUPT && ctx.done()) return *ctx.err();
    if (sq->getErrorCode() == SQLITE_NOMEM) return Error(ErrNoMemory);
    return sqliteError(sq->getErrorCode(), sq->getExtendedErrorCode(), sq->what());
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return Error(ErrNoMemory);
  return Error(e.what());
}

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

Connection::~Connection() {
  unbindContext();
}

void Connection::bindContext(const Context& ctx) {
  ctx_ = ctx;
  // Every 1000 virtual-machine steps: often enough to stop a long statement promptly, rare
  // enough to cost nothing measurable.
  sqlite3_progress_handler(handle(), 1000, &Connection::onProgress, this);
}

void Connection::unbindContext() {
  sqlite3_progress_handler(handle(), 0, nullptr, nullptr);
  ctx_ = Context::background();
}

int Connection::onProgress(void* self) {
  return static_cast<Connection*>(self)->ctx_.done() ? 1 : 0;
}

Result<std::unique_ptr<Connection>> openConnection(const std::filesystem::path& path,
                                                   OpenMode mode) {
  static std::once_flag configured;
  std::call_once(configured, [] {
    // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide mutex at
    // every allocation of every connection. Only possible before SQLite is first initialised
    // (later the call fails and changes nothing).
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
  registerSqlFunctions();
  // SQLite is built with URI names enabled, so a name starting "file:" would be read as a URI.
  // An absolute name starts with "/" and is always a plain file name.
  std::error_code ec;
  std::filesystem::path name = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(systemErrorText(ec)));
  return attempt(Context::background(), [&]() -> std::unique_ptr<Connection> {
    int flags = SQLITE_OPEN_READONLY;
    if (mode == OpenMode::Store) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (mode == OpenMode::Existing) flags = SQLITE_OPEN_READWRITE;
    // A connection is only ever used by one thread at a time (the pool lends it to one borrower;
    // a backup's two are its own), so SQLite's per-connection mutex would guard nothing.
    flags |= SQLITE_OPEN_NOMUTEX;
    int busy = mode == OpenMode::Store || mode == OpenMode::ReadOnlyWaiting ? 5000 : 0;
    auto db = std::make_unique<SQLite::Database>(name.string(), flags, busy);
    if (mode == OpenMode::Store) {
      db->exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
               "PRAGMA journal_size_limit = " +
               std::to_string(kLogSizeLimit) + ";");
    }
    return std::make_unique<Connection>(std::move(db));
  });
}

Lease::~Lease() {
  if (conn_ && pool_ != nullptr) pool_->release(std::move(conn_));
}

Pool::~Pool() {
  close();
}

Result<Lease> Pool::acquire(const Context& ctx) {
  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail(errors::kStoreClosed);
    if (ctx.done()) return fail(*ctx.err());
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      conn->bindContext(ctx);
      return Lease(this, std::move(conn));
    }
    if (open_ < kMaxOpen) {
      ++open_;
      lock.unlock();
      auto conn = openConnection(path_, mode_);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_all();
        return fail(conn.error());
      }
      (*conn)->bindContext(ctx);
      return Lease(this, std::move(*conn));
    }
    cv_.wait(lock);
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  conn->unbindContext();
  if (sqlite3_get_autocommit(conn->handle()) == 0) {
    // A transaction left open by a failure: never hand it to the next borrower.
    sqlite3_exec(conn->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || static_cast<int>(idle_.size()) >= kMaxIdle) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_all();
    wakeLogKeeperIfIdle();
  }
  // `drop` closes the connection here, outside the lock.
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> drop;
  std::thread keeper;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    keeper.swap(logKeeper_);
    cv_.notify_all();
    logCv_.notify_all();
  }
  if (keeper.joinable()) keeper.join();
}

void Pool::emptyLogWhenIdle() {
  if (mode_ != OpenMode::Store) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  ++logAsks_;
  if (!logKeeper_.joinable()) logKeeper_ = std::thread([this] { keepLog(); });
  wakeLogKeeperIfIdle();
}

void Pool::wakeLogKeeperIfIdle() {
  if (closed_ || logDone_ == logAsks_ || open_ != static_cast<int>(idle_.size())) return;
  logTry_ = true;
  logCv_.notify_one();
}

void Pool::keepLog() {
  std::unique_ptr<Connection> conn;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!closed_ && !logTry_) {
      logCv_.wait(lock);
    }
    if (closed_) break;
    logTry_ = false;
    const std::uint64_t asks = logAsks_;
    lock.unlock();
    if (!conn) {
      auto opened = openConnection(path_, mode_);
      // Without waiting: a reader or writer that comes first only puts it off to the next moment
      // the pool is idle.
      if (opened) sqlite3_busy_timeout((*opened)->handle(), 0);
      if (opened) conn = std::move(*opened);
    }
    const bool emptied =
        conn && sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                          nullptr, nullptr) == SQLITE_OK;
    lock.lock();
    if (emptied) logDone_ = asks;
  }
  lock.unlock();
  // `conn` closes here, outside the lock.
}

int Pool::openCount() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idleCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

Status execSql(Lease& lease, std::string_view sql) {
  return attempt(lease.ctx(), [&] { lease.db().exec(std::string(sql)); });
}

void Pool::keepFileIdentity() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return;
  device_ = static_cast<std::uint64_t>(info.st_dev);
  inode_ = static_cast<std::uint64_t>(info.st_ino);
  identityKept_ = true;
}

Status Pool::checkFileIdentity() const {
  if (!identityKept_) return ok();
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device_ &&
      static_cast<std::uint64_t>(info.st_ino) == inode_) {
    return ok();
  }
  return fail(Error::withIdentity(errors::databaseGoneText(path_.string()), ErrDatabaseGone));
}

Result<Tx> Tx::immediate(Lease& lease) {
  if (lease.pool() != nullptr) {
    if (auto st = lease.pool()->checkFileIdentity(); !st) return fail(st.error());
  }
  auto st = execSql(lease, "BEGIN IMMEDIATE");
  if (!st) return fail(st.error());
  return Tx(lease);
}

Result<Tx> Tx::read(Lease& lease) {
  auto st = execSql(lease, "BEGIN");
  if (!st) return fail(st.error());
  return Tx(lease);
}

Tx::~Tx() {
  if (active_ && sqlite3_get_autocommit(lease_->conn().handle()) == 0) {
    sqlite3_exec(lease_->conn().handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Tx::commit() {
  auto st = execSql(*lease_, "COMMIT");
  if (st) active_ = false;
  return st;
}

void emptyLog(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return;
  sqlite3* handle = lease->db().getHandle();
  // Without waiting: a reader or a writer now only puts it off to the next start of the log.
  sqlite3_busy_timeout(handle, 0);
  const int rc =
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, 5000);
  // Readers still in the way: once the last of them is done, the log would otherwise stay at its
  // peak until the next write that changes something.
  if (rc != SQLITE_OK) store.pool().emptyLogWhenIdle();
}

}  // namespace talvex::store
