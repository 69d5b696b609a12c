// Folder trash: the batch tables of trashed folder branches and the four triggers on
// `tree_nodes` that keep a batch whole when nodes are later written into a trashed branch.
//
// Every walk down a branch is a recursive query over distinct node ids (UNION), so a parent
// cycle in stored data ends the walk instead of looping.

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {
namespace {

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS archive_folders (
  batch_id TEXT PRIMARY KEY,
  node_id TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  archived_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS archive_folder_nodes (
  node_id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL REFERENCES archive_folders(batch_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_archive_folder_nodes_batch ON archive_folder_nodes(batch_id);
CREATE TABLE IF NOT EXISTS archive_folder_projects (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  batch_id TEXT NOT NULL REFERENCES archive_folders(batch_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_archive_folder_projects_batch ON archive_folder_projects(batch_id);
)sql";

// The condition under which the triggers act: the written node or its parent is in a batch.
constexpr const char* kWhen =
    "EXISTS (SELECT 1 FROM archive_folder_nodes WHERE node_id = NEW.id OR node_id = NEW.parent_id)";

// The written node and all nodes below it.
constexpr const char* kBranch =
    "WITH RECURSIVE branch(id) AS (SELECT NEW.id UNION "
    "SELECT t.id FROM tree_nodes t JOIN branch b ON t.parent_id = b.id) SELECT id FROM branch";

std::string guardTrigger(const std::string& op) {
  return "CREATE TRIGGER IF NOT EXISTS guard_folder_trash_" + op + " BEFORE " + op +
         " ON tree_nodes WHEN " + kWhen +
         " BEGIN SELECT RAISE(ABORT, 'дождитесь завершения проверок проектов в папке') "
         "WHERE EXISTS (SELECT 1 FROM checks c WHERE c.status = 'running' AND "
         "(c.project_id = NEW.project_id OR c.project_id IN (SELECT t.project_id FROM tree_nodes t "
         "WHERE t.project_id <> '' AND t.id IN (" +
         kBranch + ")))); END;";
}

std::string inheritTrigger(const std::string& op) {
  // The batch of the written node once the first statement has listed it.
  const std::string batch = "(SELECT batch_id FROM archive_folder_nodes WHERE node_id = NEW.id)";
  // Only a new parent or a new project can change what a batch holds: a rename or a path rewrite
  // over a trashed branch must not walk the whole batch once per node.
  const bool update = op == "update";
  const std::string event = update ? "UPDATE OF parent_id, project_id" : op;
  const std::string changed =
      update ? "(OLD.parent_id IS NOT NEW.parent_id OR OLD.project_id IS NOT NEW.project_id) AND "
             : "";
  return "CREATE TRIGGER IF NOT EXISTS inherit_folder_trash_" + op + " AFTER " + event +
         " ON tree_nodes WHEN " + changed + kWhen +
         " BEGIN "
         "INSERT OR IGNORE INTO archive_folder_nodes(node_id, batch_id) "
         "SELECT id, COALESCE((SELECT batch_id FROM archive_folder_nodes WHERE node_id = NEW.id), "
         "(SELECT batch_id FROM archive_folder_nodes WHERE node_id = NEW.parent_id)) FROM (" +
         kBranch +
         ") WHERE id NOT IN (SELECT node_id FROM archive_folder_nodes); "
         "INSERT OR IGNORE INTO archive_folder_projects(project_id, batch_id) "
         "SELECT DISTINCT t.project_id, fn.batch_id FROM archive_folder_nodes fn "
         "JOIN tree_nodes t ON t.id = fn.node_id WHERE fn.batch_id = " +
         batch +
         " AND t.project_id <> '' AND t.project_id IN (SELECT id FROM projects) "
         "AND t.project_id NOT IN (SELECT project_id FROM archive_projects) "
         "AND t.project_id NOT IN (SELECT project_id FROM archive_folder_projects); "
         "INSERT OR IGNORE INTO archive_projects(project_id, archived_at) "
         "SELECT fp.project_id, f.archived_at FROM archive_folder_projects fp "
         "JOIN archive_folders f ON f.batch_id = fp.batch_id WHERE fp.batch_id = " +
         batch +
         " AND fp.project_id NOT IN (SELECT project_id FROM archive_projects); "
         "END;";
}

}  // namespace

Status migrateFolderTrash(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  if (auto st = execSql(*lease, kTables); !st) return st;
  // Older databases hold an update trigger that fired on every written column.
  auto outdated = attempt(lease->ctx(), [&] {
    SQLite::Statement q(lease->db(), "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND "
                                     "name = 'inherit_folder_trash_update'");
    return q.executeStep() &&
           q.getColumn(0).getString().find("UPDATE OF parent_id") == std::string::npos;
  });
  if (!outdated) return fail(outdated.error());
  if (*outdated) {
    if (auto st = execSql(*lease, "DROP TRIGGER inherit_folder_trash_update"); !st) return st;
  }
  for (const char* op : {"insert", "update"}) {
    if (auto st = execSql(*lease, guardTrigger(op)); !st) return st;
    if (auto st = execSql(*lease, inheritTrigger(op)); !st) return st;
  }
  return ok();
}

}  // namespace talvex::store
