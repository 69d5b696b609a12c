// Run labels: the table `check_annotations` (one label and note per run).

#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {

Status migrateCheckAnnotations(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease)
    return fail(wrap(errors::kPrepareAnnotations, lease.error()));
  auto st = execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS check_annotations (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  revision_ns INTEGER NOT NULL,
  event_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_check_annotations_project ON check_annotations(project_id, check_id);
)sql");
  if (!st)
    return fail(wrap(errors::kPrepareAnnotations, st.error()));
  return ok();
}

}  // namespace talvex::store
