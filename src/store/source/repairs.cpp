// The record of the start-up repairs' tries (see source_repairs.h) and its migration step.

#include "store/source/repairs.h"

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {

Status migrateSourceRepairs(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  // The primary key leaves one row per project and repair, so a newer try replaces the older one.
  return execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS source_repairs_tried (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  repair TEXT NOT NULL,
  check_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (project_id, repair)
);
)sql");
}

// The aliases p, sc and ss must exist in the query that embeds this text. Check id and checksum
// must both match for a try to count, so the same check stored with another sha256 is open to
// repair again.
std::string repairNotTried(std::string_view repair) {
  // `repair` is one of the constants of the header, never outside input.
  return "NOT EXISTS(SELECT 1 FROM source_repairs_tried t WHERE t.project_id = p.id AND "
         "t.repair = '" +
         std::string(repair) + "' AND t.check_id = sc.check_id AND t.sha256 = ss.sha256)";
}

Status recordRepairTried(Lease& lease, std::string_view projectId, std::string_view repair) {
  return attempt(lease.ctx(), [&] {
    // The row is copied from the current snapshot in one statement; a project without one selects
    // nothing, so nothing is recorded and the call still succeeds.
    SQLite::Statement q(lease.db(), R"sql(
INSERT OR REPLACE INTO source_repairs_tried(project_id, repair, check_id, sha256)
SELECT sc.project_id, ?2, sc.check_id, ss.sha256 FROM source_current sc
JOIN source_snapshots ss ON ss.check_id = sc.check_id WHERE sc.project_id = ?1
)sql");
    bindText(q, 1, projectId);
    bindText(q, 2, repair);
    q.exec();
  });
}

// Deletes in the caller's transaction, so a rollback brings the records back.
Status forgetRepairsTried(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "DELETE FROM source_repairs_tried WHERE project_id = ?");
    bindText(q, 1, projectId);
    q.exec();
  });
}

}  // namespace talvex::store
