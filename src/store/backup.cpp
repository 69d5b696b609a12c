#include "store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/atomic_file.h"
#include "core/scope_exit.h"
#include "store/db.h"
#include "store/errors.h"

namespace talvex::store {
namespace {

constexpr int kPagesPerStep = 256;

Error errnoError(std::string what, int err) {
  return Error::withDetail(std::move(what) + ": " + systemErrorText(err),
                           std::make_shared<FileErrorDetail>(err));
}

// Removes `path` and any companion SQLite may have made beside it.
void removeWithCompanions(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

Error backupError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return wrap(errors::kBackupCopy,
              sqliteError(rc & 0xff, db != nullptr ? sqlite3_extended_errcode(db) : rc, text));
}

// The copy itself, source and target connections closed on return.
Status copyPages(const Context& ctx, const std::filesystem::path& source,
                 const std::filesystem::path& target) {
  auto from = openConnection(source, OpenMode::ReadOnlyWaiting);
  if (!from) return fail(from.error());
  auto to = openConnection(target, OpenMode::Existing);
  if (!to) return fail(to.error());
  // One read transaction on the source for the whole copy: every step reads the same snapshot.
  // Without it each step opens its own, and a commit of any other connection between two steps
  // starts the copy over, so a database written every second or so is never copied.
  sqlite3* src = (*from)->handle();
  if (int rc = sqlite3_exec(src, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr,
                            nullptr);
      rc != SQLITE_OK) {
    return fail(backupError(src, rc));
  }
  ScopeExit endRead([src] { sqlite3_exec(src, "ROLLBACK", nullptr, nullptr, nullptr); });
  sqlite3* dest = (*to)->handle();
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
  if (backup == nullptr) {
    if (sqlite3_errcode(dest) == SQLITE_OK) return fail(errors::kBackupNoDriverSupport);
    return fail(backupError(dest, sqlite3_errcode(dest)));
  }
  for (;;) {
    if (auto err = ctx.err()) {
      sqlite3_backup_finish(backup);
      return fail(*err);
    }
    int rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK) {
      sqlite3_backup_finish(backup);
      return fail(backupError(dest, rc));
    }
  }
  if (int rc = sqlite3_backup_finish(backup); rc != SQLITE_OK) return fail(backupError(dest, rc));
  // The copied header still says "write-ahead journal"; a read-only open of such a file makes
  // "-wal" and "-shm" files that it cannot remove again. A backup is one self-contained file.
  return attempt(ctx, [&] { (*to)->db().exec("PRAGMA journal_mode = DELETE"); });
}

Status verify(const std::filesystem::path& target) {
  auto conn = openConnection(target, OpenMode::ReadOnly);
  if (!conn) return fail(conn.error());
  auto first = attempt(Context::background(), [&] {
    SQLite::Statement q((*conn)->db(), "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  });
  if (!first) return fail(first.error());
  if (*first != "ok") return fail(std::string(errors::kBackupDamaged) + *first);
  return ok();
}

}  // namespace

Status backupDatabase(const Context& ctx, const std::filesystem::path& source,
                      const std::filesystem::path& target) {
  // Before the target's folder is made: with the data folder gone, that would build it anew.
  if (std::error_code ec; !std::filesystem::is_regular_file(source, ec)) {
    return fail(wrap(errors::kBackupCopy, Error(errors::backupSourceMissingText(source.string()))));
  }
  if (target.has_parent_path()) {
    if (auto st = ensureDir(target.parent_path(), kDataDirMode); !st) return st;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDataFileMode);
  if (fd < 0) {
    return fail(wrap(errors::kBackupCreateTarget, errnoError("open " + target.string(), errno)));
  }
  if (::close(fd) != 0) {
    int err = errno;
    removeWithCompanions(target);
    return fail(errnoError("close " + target.string(), err));
  }
  ScopeExit removeTarget([&] { removeWithCompanions(target); });
  if (auto st = copyPages(ctx, source, target); !st) return st;
  if (auto st = verify(target); !st) return st;
  removeTarget.release();
  // Nothing but the copy stays: companions a driver might have left are swept as well.
  std::error_code ec;
  std::filesystem::remove(target.string() + "-wal", ec);
  std::filesystem::remove(target.string() + "-shm", ec);
  return ok();
}

}  // namespace talvex::store
