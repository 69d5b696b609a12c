#include "store/store.h"

#include <re2/re2.h>

#include "core/atomic_file.h"
#include "store/checks.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"

namespace talvex::store {

Store::Store(std::string path, std::unique_ptr<Pool> pool, bool legacyTrashless)
    : path_(std::move(path)), pool_(std::move(pool)), legacyTrashless_(legacyTrashless) {}

Store::~Store() {
  pool_->close();
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = ensureDir(dir, kDataDirMode); !st)
      return fail(wrap(errors::kCreateDataDir, st.error()));
  }
  auto pool = std::make_unique<Pool>(path, OpenMode::Store);
  {
    // The first connection is opened now so that a file the driver refuses fails the open.
    auto first = pool->acquire(Context::background());
    if (!first)
      return fail(wrap(errors::kOpenDatabase, first.error()));
  }
  std::unique_ptr<Store> store(new Store(path.string(), std::move(pool), false));
  if (auto st = migrate(*store); !st) {
    store->close();
    return fail(st.error());
  }
  if (auto st = recoverInterruptedChecks(*store); !st) {
    store->close();
    return fail(st.error());
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::openReadOnly(const std::filesystem::path& path) {
  auto pool = std::make_unique<Pool>(path, OpenMode::ReadOnlyWaiting);
  Result<int> trashTables = 0;
  {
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
  return std::unique_ptr<Store>(new Store(path.string(), std::move(pool), *trashTables == 0));
}

Status Store::close() {
  pool_->close();
  return ok();
}

Result<Lease> Store::acquire(const Context& ctx) {
  return pool_->acquire(ctx);
}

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
  static const re2::RE2 pattern("^#[0-9a-fA-F]{6}$");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace talvex::store
