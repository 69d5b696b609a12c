/*
 * Opens and closes the SQLite file behind a Store and holds two small checks on edited values.
 * Opening for writing follows a fixed order: folder, recognition of an existing file, pool,
 * migration, then recovery of interrupted runs, and a failure at one of these steps ends the open
 * with an error. The read-only route skips recognition, migration and recovery, and only learns
 * whether the trash tables exist.
 */
#include "store/store.h"

#include <re2/re2.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <set>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "store/checks.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/run_ends.h"

namespace talvex::store {

Store::Store(std::string path, std::unique_ptr<Pool> pool, bool legacyTrashless)
    : path_(std::move(path)), pool_(std::move(pool)), legacyTrashless_(legacyTrashless) {}

namespace {

// The key columns of the base tables: a file whose tables are ours has them.
struct TableSignature {
  const char* table;
  std::vector<const char*> columns;
};
const TableSignature kSignatures[] = {
    {"projects", {"id", "name", "domain"}},
    {"keywords", {"id", "project_id", "phrase"}},
    {"checks", {"id", "project_id", "status"}},
    {"positions", {"check_id", "keyword_id", "engine"}},
    {"frequency_results", {"check_id", "keyword_id"}},
    {"provider_settings", {"id", "name"}},
};

// Looks at an existing file before anything writes to it: an empty file or a database without a
// schema becomes ours, one of ours is migrated, and any other database is left exactly as it was
// (the first read-write connection would already switch its journal to WAL).
Status recognizeDatabase(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return ok();  // missing or empty: created here
  auto conn = openConnection(path, OpenMode::ReadOnlyWaiting);
  if (!conn) return fail(conn.error());
  auto ours = attempt(Context::background(), [&]() -> bool {
    SQLite::Database& db = (*conn)->db();
    // An underscore is a wildcard in LIKE, so it is escaped: only names that really begin with
    // "sqlite_" are left out, while a table called "sqliteX" still counts as content.
    SQLite::Statement objects(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    objects.executeStep();
    if (objects.getColumn(0).getInt() == 0) return true;
    for (const TableSignature& sig : kSignatures) {
      std::set<std::string> columns;
      SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?) WHERE EXISTS (SELECT 1 FROM "
                              "sqlite_master WHERE type = 'table' AND name = ?1)");
      q.bind(1, sig.table);
      while (q.executeStep())
        columns.insert(q.getColumn(0).getString());
      const bool projects = std::string_view(sig.table) == "projects";
      // Only `projects` is required. When it is missing, its empty column set goes on to the loop
      // below and fails at "id", so a file holding just unrelated tables is refused. A table that
      // does exist must have its listed columns; extra ones do no harm.
      if (columns.empty() && !projects) continue;  // not made yet: the chain adds it
      for (const char* c : sig.columns) {
        if (!columns.contains(c)) return false;
      }
    }
    return true;
  });
  if (!ours) return fail(ours.error());
  if (!*ours) return fail(errors::kForeignDatabase);
  return ok();
}

}  // namespace

// This also runs after an explicit close, as on the failure paths of open, so close has to bear a
// second call.
Store::~Store() {
  (void)close();
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = ensureDir(dir, kDataDirMode); !st)
      return fail(wrap(errors::kCreateDataDir, st.error()));
  }
  if (auto st = recognizeDatabase(path); !st) return fail(wrap(errors::kOpenDatabase, st.error()));
  auto pool = std::make_unique<Pool>(path, OpenMode::Store);
  {
    // The first connection is opened now so that a file the driver refuses fails the open.
    auto first = pool->acquire(Context::background());
    if (!first) return fail(wrap(errors::kOpenDatabase, first.error()));
  }
  pool->keepFileIdentity();
  std::unique_ptr<Store> store(new Store(path.string(), std::move(pool), false));
  store->runEnds_ = std::make_unique<RunEnds>(*store, runEndsFile(store->path()));
  if (auto st = migrate(*store); !st) {
    store->close();
    return fail(st.error());
  }
  // A new file gets its tables from migrate, so recovery cannot come earlier.
  if (auto st = recoverInterruptedChecks(*store); !st) {
    store->close();
    return fail(st.error());
  }
  reserveRunEndsFile(runEndsFile(store->path()));
  return store;
}

Result<std::unique_ptr<Store>> Store::openReadOnly(const std::filesystem::path& path) {
  auto pool = std::make_unique<Pool>(path, OpenMode::ReadOnlyWaiting);
  Result<int> trashTables = 0;
  {
    // The lease ends with this block, so the connection is returned before the pool is closed or
    // handed to the Store.
    auto first = pool->acquire(Context::background());
    if (!first) return fail(wrap(errors::kOpenDatabase, first.error()));
    trashTables = attempt(first->ctx(), [&] {
      return first->db()
          .execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                      "name IN ('archive_projects', 'archive_checks')")
          .getInt();
    });
  }
  if (!trashTables) {
    pool->close();
    return fail(wrap(errors::kOpenDatabase, trashTables.error()));
  }
  // One of the two tables is enough to count as having a trash: a count of 1 or 2 gives false,
  // only 0 gives true.
  return std::unique_ptr<Store>(new Store(path.string(), std::move(pool), *trashTables == 0));
}

Status Store::close() {
  // A read-only store has no RunEnds. Where there is one, it stops first because its last writes
  // need a pool that is still open.
  if (runEnds_) runEnds_->stop();
  pool_->close();
  return ok();
}

Result<Lease> Store::acquire(const Context& ctx) {
  return pool_->acquire(ctx);
}

// No value is rounded to a neighbour: 20 fails instead of becoming 30, and so does -1.
Result<std::int64_t> normalizePositionDepth(std::int64_t depth) {
  switch (depth) {
  case 0:
    return 100;
  case 10:
  case 30:
  case 50:
  case 100:
    return depth;
  default:
    return fail(errors::kBadDepth);
  }
}

bool matchesColorPattern(std::string_view text) {
  // The static is built on the first call, which the language makes thread-safe, and a const RE2
  // can be matched from several threads at once.
  static const re2::RE2 pattern("^#[0-9a-fA-F]{6}$");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace talvex::store
