/*
 * Keeps this device's bookkeeping for its own packages in SQLite, each function with a single
 * statement inside one withWrite or withRead callback. Project packages wait as rows in
 * `sync_unwritten_projects`: keepUnwrittenProject puts one in, unwrittenProjects hands them back
 * for another attempt, and dropUnwrittenProject removes one by event id. Reading removes nothing,
 * so a package stays queued until it is dropped explicitly. The two error predicates both look for
 * a SqliteErrorDetail, so an error that counts as busy also counts as a database fault.
 */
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

Status keepUnwrittenProject(Store& store, const Context& ctx, const UnwrittenProject& package) {
  return withWrite(store, ctx, [&](Tx& tx) {
    SQLite::Statement insert(tx.db(), "INSERT OR REPLACE INTO sync_unwritten_projects(event_id, "
                                      "project_id, created_at, payload) VALUES (?, ?, ?, ?)");
    bindText(insert, 1, package.eventId);
    bindText(insert, 2, package.projectId);
    bindText(insert, 3, package.createdAt);
    // Bound with an explicit length as a blob, so zero bytes inside the encoded record survive;
    // the length has to fit an int.
    insert.bind(4, package.payload.data(), static_cast<int>(package.payload.size()));
    insert.exec();
  });
}

Result<std::vector<UnwrittenProject>> unwrittenProjects(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT event_id, project_id, created_at, payload FROM "
                                 "sync_unwritten_projects ORDER BY created_at, event_id");
    std::vector<UnwrittenProject> out;
    while (q.executeStep()) {
      UnwrittenProject p;
      p.eventId = q.getColumn(0).getString();
      p.projectId = q.getColumn(1).getString();
      p.createdAt = q.getColumn(2).getString();
      const SQLite::Column payload = q.getColumn(3);
      // The column's memory belongs to the statement and is valid only until the next step, so the
      // bytes are copied here.
      p.payload.assign(static_cast<const char*>(payload.getBlob()),
                       static_cast<std::size_t>(payload.getBytes()));
      out.push_back(std::move(p));
    }
    return out;
  });
}

Status dropUnwrittenProject(Store& store, const Context& ctx, std::string_view eventId) {
  return withWrite(store, ctx, [&](Tx& tx) {
    SQLite::Statement drop(tx.db(), "DELETE FROM sync_unwritten_projects WHERE event_id = ?");
    bindText(drop, 1, eventId);
    drop.exec();
  });
}

Result<bool> runStored(Store& store, const Context& ctx, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM checks WHERE id = ?)");
    bindText(q, 1, checkId);
    // SELECT EXISTS yields exactly one row, 0 or 1, so the step's result needs no check.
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
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY.
  const int primary = detail->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace talvex::store
