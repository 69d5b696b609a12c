#include "store/sync_own.h"

#include <sqlite3.h>

#include "store/db.h"
#include "store/store.h"

namespace talvex::store {

Status recordOwnPackage(Store& store, const Context& ctx, std::string_view eventId,
                        std::string_view sourcePath) {
  return withWrite(store, ctx, [&](Tx& tx) {
    SQLite::Statement insert(
        tx.db(), "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    bindText(insert, 1, eventId);
    bindText(insert, 2, sourcePath);
    insert.exec();
  });
}

Result<bool> runStored(Store& store, const Context& ctx, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM checks WHERE id = ?)");
    bindText(q, 1, checkId);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

bool databaseFault(const Error& err) {
  return findDetail<SqliteErrorDetail>(err) != nullptr;
}

bool databaseBusy(const Error& err) {
  const auto* detail = findDetail<SqliteErrorDetail>(err);
  if (detail == nullptr) return false;
  const int primary = detail->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace talvex::store
