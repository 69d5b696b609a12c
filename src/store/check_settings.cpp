// Project check settings: `project_check_settings` (one compact JSON text per project).

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {

Status migrateProjectCheckSettings(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease)
    return fail(lease.error());
  return execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS project_check_settings (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  settings_json TEXT NOT NULL
);
)sql");
}

// Step 13 of the migration chain: recovery of the check settings of imported projects from
// their stored snapshots. It arrives with the check-settings operations; until then the step
// keeps its place in the chain and changes nothing.
Status restoreImportedCheckSettings(Store& /*store*/) {
  return ok();
}

}  // namespace talvex::store
