// The migration chain and the steps that belong to the store itself: project profiles, cell
// depth, the project tree's columns and node back-fill, keyword revisions and service accounts.

#include <string>
#include <vector>

#include "model/records.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/store.h"
#include "store/tree.h"

namespace talvex::store {

// Runs the steps in table order and stops at the first failure, whose error reaches the caller
// either as it is or wrapped in the step's own text. No version number is read here, so each call
// runs the whole chain from the first step. A new step must therefore accept a database that it
// has already changed, and belongs after the steps whose tables or columns it reads.
Status migrate(Store& store) {
  struct Step {
    Status (*run)(Store&);
    const char* wrapAs;  // null: the step's error as it comes
  };
  // The order is a file format: later steps read what earlier ones made.
  static const Step kSteps[] = {
      {&migrateBaseSchema, nullptr},  // wraps its own error as "migrate database"
      {&migrateTrash, nullptr},
      {&migrateCheckAnnotations, nullptr},
      {&migrateProjectProfiles, nullptr},
      {&migratePositionDepth, nullptr},
      {&migrateProjectTree, nullptr},
      {&migrateFolderTrash, nullptr},
      {&migrateKeywordRevisions, nullptr},
      {&migrateSourceHistory, nullptr},
      {&migrateReportCells, nullptr},
      {&migrateSourceRepairs, nullptr},
      {&restoreImportedRegions, errors::kRestoreRegions},
      {&migrateProjectCheckSettings, nullptr},
      {&restoreImportedCheckSettings, errors::kRestoreCheckSettings},
      {&migrateProviderAccounts, nullptr},
      {&migrateRunDigests, nullptr},
  };
  for (const Step& step : kSteps) {
    if (auto st = step.run(store); !st) {
      if (step.wrapAs != nullptr) return fail(wrap(step.wrapAs, st.error()));
      return st;
    }
  }
  return ok();
}

// Collects the column names SQLite reports for the table. A table that does not exist gives no
// rows, so the result is an empty set and not an error; a caller that must tell the two apart has
// to check for itself.
Result<std::set<std::string>> tableColumns(Lease& lease, std::string_view table) {
  return attempt(lease.ctx(), [&] {
    std::set<std::string> names;
    // SQLite takes no bound parameter for the table name here, so the name becomes part of the
    // statement text and must be a plain identifier.
    SQLite::Statement q(lease.db(), "PRAGMA table_info(" + std::string(table) + ")");
    while (q.executeStep())
      names.insert(q.getColumn(1).getString());
    return names;
  });
}

// Returns true only when this very call added the column, which lets a caller back-fill once;
// false means it was there before. The name is compared exactly, while SQLite ignores case in
// column names, so a different spelling of an existing column would end in a duplicate column
// error from the ALTER.
Result<bool> addColumnIfMissing(Lease& lease, std::string_view table, std::string_view column,
                                std::string_view definition) {
  auto names = tableColumns(lease, table);
  if (!names) return fail(names.error());
  if (names->contains(std::string(column))) return false;
  // SQLite refuses to add a NOT NULL column without a non-null default, so such a definition must
  // carry its DEFAULT; rows already in the table then read that default.
  auto st = execSql(lease, "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                               std::string(column) + " " + std::string(definition));
  if (!st) return fail(st.error());
  return true;
}

namespace {

// The projects' tree columns and the node table with its indexes.
Status addProjectTreeSchema(Lease& lease) {
  struct Column {
    const char* name;
    const char* definition;
  };
  for (const Column& c : {Column{"parent_id", "TEXT NOT NULL DEFAULT ''"},
                          Column{"sort_order", "INTEGER NOT NULL DEFAULT 0"},
                          Column{"color", "TEXT NOT NULL DEFAULT ''"}}) {
    auto added = addColumnIfMissing(lease, "projects", c.name, c.definition);
    if (!added) return fail(added.error());
  }
  // The partial unique index allows one node per project but leaves out nodes whose project_id is
  // empty. Two nodes with '' can stand side by side, while a second node for the same project id
  // is refused.
  return execSql(lease, R"sql(
CREATE TABLE IF NOT EXISTS tree_nodes (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  project_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_tree_nodes_parent ON tree_nodes(parent_id, sort_order, id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tree_nodes_project ON tree_nodes(project_id)
  WHERE project_id <> '';
)sql");
}

}  // namespace

// Both columns and the marking of imported projects share one write transaction. If the review
// column were committed before the UPDATE and the UPDATE then failed, the next run would find the
// column present and would not mark the projects at all.
Status migrateProjectProfiles(Store& store) {
  return withWrite(store, Context::background(), [&](Tx& tx) -> Status {
    auto country = addColumnIfMissing(tx.lease(), "projects", "google_country_id",
                                      "INTEGER NOT NULL DEFAULT 2643");
    if (!country) return fail(country.error());
    auto review = addColumnIfMissing(tx.lease(), "projects", "region_needs_review",
                                     "INTEGER NOT NULL DEFAULT 0");
    if (!review) return fail(review.error());
    // On later runs the column exists and this is false, so projects whose regions have been
    // confirmed meanwhile keep their 0.
    if (*review) {
      // Only in the open that adds the column: imported regions wait for the user's confirmation.
      return execSql(tx.lease(),
                     "UPDATE projects SET region_needs_review = 1 WHERE source_path <> ''");
    }
    return ok();
  });
}

// One ALTER is the whole change, so a lease is enough and no write transaction is opened. Whether
// the column was new does not matter here, since existing rows take 100 from the default.
Status migratePositionDepth(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  auto added =
      addColumnIfMissing(*lease, "positions", "check_depth", "INTEGER NOT NULL DEFAULT 100");
  if (!added) return fail(added.error());
  return ok();
}

namespace {

// Tells errors about the tree's content from other failures by their text. The missing-node
// message is matched as a prefix, so it may carry more text after it; the other two must match
// whole. Wrapping one of these errors before it gets here would make the migration fail where it
// now falls back to the root.
bool isTreeFault(const Error& err) {
  const std::string_view text = err.text();
  return text == errors::kBadTreeNode || text.starts_with(errors::kProjectNodeMissing) ||
         text == errors::kRestoreFolderFirst;
}

}  // namespace

Status migrateProjectTree(Store& store) {
  return withWrite(store, Context::background(), [&](Tx& tx) -> Status {
    // Must come first: the SELECT below reads parent_id, sort_order and color, as well as
    // tree_nodes, which this call creates.
    if (auto st = addProjectTreeSchema(tx.lease()); !st) return st;
    // Projects without a node, trashed ones included, get the node their record derives.
    auto records = attempt(tx.ctx(), [&] {
      // The records are read in full before a node is written, because the query looks in
      // tree_nodes, the table the loop below fills.
      std::vector<model::ImportedProject> out;
      SQLite::Statement q(
          tx.db(), "SELECT p.id, p.name, p.group_path, p.source_path, p.parent_id, "
                   "p.sort_order, p.color FROM projects p WHERE NOT EXISTS "
                   "(SELECT 1 FROM tree_nodes t WHERE t.project_id = p.id AND t.project_id <> '')");
      while (q.executeStep()) {
        model::ImportedProject r;
        r.id = q.getColumn(0).getString();
        r.name = q.getColumn(1).getString();
        r.groupPath = q.getColumn(2).getString();
        r.sourcePath = q.getColumn(3).getString();
        r.parentId = q.getColumn(4).getString();
        r.sortOrder = q.getColumn(5).getInt64();
        r.color = q.getColumn(6).getString();
        out.push_back(std::move(r));
      }
      return out;
    });
    if (!records) return fail(records.error());
    for (const auto& record : *records) {
      // The savepoint confines a failed attempt to one project, so nodes already made for earlier
      // projects stay in the transaction.
      if (auto st = execSql(tx.lease(), "SAVEPOINT project_node"); !st) return st;
      auto up = upsertProjectTree(tx, record, true);
      // A failure that is not about the tree, such as a database error, ends the whole migration.
      if (!up && !isTreeFault(up.error())) return up;
      if (!up) {
        // A node the stored tree cannot take is no reason to refuse the database: the project
        // goes to the root, where the user can move it.
        if (auto st = execSql(tx.lease(), "ROLLBACK TO project_node"); !st) return st;
        if (auto st = placeProjectNodeAtRoot(tx, record); !st) return st;
      }
      if (auto st = execSql(tx.lease(), "RELEASE project_node"); !st) return st;
    }
    return ok();
  });
}

namespace {

// AUTOINCREMENT keeps revision ids growing without reuse, so a keyword's highest id is its latest
// revision; the project list query relies on that. A row in the capture table says that the
// revision's run links have been written out. The cascades take links, capture marks and
// customizations away with the keyword.
constexpr const char* kRevisionSchema = R"sql(
CREATE TABLE IF NOT EXISTS keyword_phrase_revisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  old_phrase TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  changed_ns INTEGER NOT NULL,
  last_check_rowid INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_keyword_phrase_revisions
  ON keyword_phrase_revisions(keyword_id, id);
CREATE INDEX IF NOT EXISTS idx_keyword_old_phrase
  ON keyword_phrase_revisions(old_phrase, keyword_id);
CREATE TABLE IF NOT EXISTS keyword_phrase_revision_checks (
  revision_id INTEGER NOT NULL REFERENCES keyword_phrase_revisions(id) ON DELETE CASCADE,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  PRIMARY KEY(revision_id, check_id)
);
CREATE INDEX IF NOT EXISTS idx_keyword_revision_checks_check
  ON keyword_phrase_revision_checks(check_id);
CREATE TABLE IF NOT EXISTS keyword_phrase_revision_capture (
  revision_id INTEGER PRIMARY KEY REFERENCES keyword_phrase_revisions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS keyword_customizations (
  keyword_id INTEGER PRIMARY KEY REFERENCES keywords(id) ON DELETE CASCADE,
  color_changed INTEGER NOT NULL DEFAULT 0 CHECK(color_changed IN (0,1)),
  active_changed INTEGER NOT NULL DEFAULT 0 CHECK(active_changed IN (0,1))
);
)sql";

}  // namespace

Status migrateKeywordRevisions(Store& store) {
  {
    auto lease = store.acquire(Context::background());
    if (!lease) return fail(lease.error());
    if (auto st = execSql(*lease, kRevisionSchema); !st)
      return fail(wrap(errors::kCreateRevisions, st.error()));
  }

  // Older files linked a revision to "every run up to a row id"; convert each revision once to
  // explicit run links and mark it captured.
  return withWrite(store, Context::background(), [&](Tx& tx) {
    // A revision with last_check_rowid 40, in a project with runs at row ids 12, 40 and 41, is
    // linked to 12 and 40. The links must be written before the capture marks, since both
    // statements pick revisions without a mark; in the reverse order the first would find none. A
    // revision that matches no run is still marked, so it is not looked at again.
    return execSql(tx.lease(), R"sql(
INSERT OR IGNORE INTO keyword_phrase_revision_checks(revision_id, check_id)
SELECT r.id, c.id
FROM keyword_phrase_revisions r
JOIN keywords k ON k.id = r.keyword_id
JOIN checks c ON c.project_id = k.project_id
WHERE NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_capture cap WHERE cap.revision_id = r.id)
  AND c.rowid <= r.last_check_rowid;
INSERT OR IGNORE INTO keyword_phrase_revision_capture(revision_id)
SELECT r.id FROM keyword_phrase_revisions r
WHERE NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_capture cap WHERE cap.revision_id = r.id);
)sql");
  });
}

// The statements are not joined in a transaction: each can be repeated by itself, so a run that
// stops halfway is completed by the next one.
Status migrateProviderAccounts(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  auto mirror =
      addColumnIfMissing(*lease, "provider_settings", "use_mirror", "INTEGER NOT NULL DEFAULT 0");
  if (!mirror) return fail(mirror.error());
  auto account =
      addColumnIfMissing(*lease, "provider_settings", "account_json", "TEXT NOT NULL DEFAULT '{}'");
  if (!account) return fail(account.error());
  // OR IGNORE leaves an existing row with this id alone, so settings changed since are not reset
  // on the next open. A new row starts disabled and takes the defaults of the two columns added
  // above, which must exist by then or already be in the table.
  return execSql(*lease, "INSERT OR IGNORE INTO provider_settings(id, name, enabled, priority, "
                         "max_concurrency) VALUES ('xmlproxy', 'XMLProxy', 0, 30, 5)");
}

}  // namespace talvex::store
