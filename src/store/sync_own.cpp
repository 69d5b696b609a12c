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

bool databaseBusy(const Error& err) {
  const auto* detail = findDetail<SqliteErrorDetail>(err);
  if (detail == nullptr) return false;
  const int primary = detail->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace talvex::store
