#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/scope_exit.h"
#include "datalocation/errors.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

constexpr std::array<char, 16> kSqliteHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kBusyTimeoutMs = 3000;
constexpr auto kProbeLimit = std::chrono::seconds(5);

// Every table and column the program reads first; LIMIT 0 fetches nothing but fails to prepare
// when one is missing.
constexpr const char* kProbe =
    "SELECT p.id,p.name,p.domain,k.id,k.project_id,k.phrase,k.active,c.id,c.project_id,c.status,"
    "po.check_id,po.keyword_id,po.engine,f.check_id,f.keyword_id,s.id FROM projects p,keywords k,"
    "checks c,positions po,frequency_results f,provider_settings s LIMIT 0";

bool hasSqliteHeader(const fs::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ScopeExit closer([&] { ::close(fd); });
  std::array<char, 16> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    ssize_t n = ::read(fd, head.data() + have, head.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return head == kSqliteHeader;
}

int pastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() >=
                 *static_cast<std::chrono::steady_clock::time_point*>(deadline)
             ? 1
             : 0;
}

}  // namespace

Status validateDatabase(const fs::path& path) {
  if (auto st = plainFile(path, false); !st) return st;
  if (!hasSqliteHeader(path)) return fail(text::kNotSqlite);

  // A plain absolute file name (never a URI, which Debian's SQLite would honour) opened read-only:
  // the probe must not be able to change or create anything. (SQLITE_OPEN_NOFOLLOW is not used: it
  // refuses links anywhere in the path, and linked parents are allowed; the file itself was just
  // checked to be no link.)
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  ScopeExit closer([&] { sqlite3_close_v2(db); });
  if (rc != SQLITE_OK) {
    return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  if (sqlite3_exec(db, "PRAGMA query_only(1)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  sqlite3_progress_handler(db, 1000, pastDeadline, &deadline);

  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, kProbe, -1, &stmt, nullptr);
  ScopeExit finalizer([&] { sqlite3_finalize(stmt); });
  if (rc != SQLITE_OK) return fail(text::kNotTalvexDb);
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(text::kNotTalvexDb);
  return ok();
}

}  // namespace talvex::datalocation
