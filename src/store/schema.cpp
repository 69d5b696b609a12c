// Step 1 of the migration chain: the base tables with their base columns and indexes, and the
// three service rows of every database. Columns that later steps add are not here: a new file
// and an old one get them from the same ALTER statements, in the same order.

#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// Creates the base tables and seeds three provider rows with one SQL script, run on a connection
// borrowed from the store. The script can be repeated: tables and indexes are made only where
// missing, and a provider row already present is left as it is, so a priority changed from 10 to 5
// is still 5 after another run. A table that exists with other columns is therefore not altered
// here. Where SQLite enforces foreign keys, deleting a project also removes its keywords and
// checks, and through them their positions and frequency results. The sync tables reference no
// other table, so their rows outlive the project.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  domain TEXT NOT NULL DEFAULT '',
  group_path TEXT NOT NULL DEFAULT '',
  source_path TEXT NOT NULL DEFAULT '',
  yandex_region_id INTEGER NOT NULL DEFAULT 225,
  yandex_region TEXT NOT NULL DEFAULT 'Россия',
  google_region_id INTEGER NOT NULL DEFAULT 2643,
  google_region TEXT NOT NULL DEFAULT 'Russia',
  include_subdomains INTEGER NOT NULL DEFAULT 1,
  check_depth INTEGER NOT NULL DEFAULT 100,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS keywords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  phrase TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  color TEXT NOT NULL DEFAULT '',
  frequency INTEGER,
  sort_order INTEGER NOT NULL DEFAULT 0,
  UNIQUE(project_id, phrase)
);
CREATE INDEX IF NOT EXISTS idx_keywords_project ON keywords(project_id, sort_order, id);

CREATE TABLE IF NOT EXISTS checks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  total_items INTEGER NOT NULL DEFAULT 0,
  completed_items INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_checks_project ON checks(project_id, started_at DESC);

CREATE TABLE IF NOT EXISTS positions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  engine TEXT NOT NULL,
  position INTEGER,
  url TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(check_id, keyword_id, engine)
);
CREATE INDEX IF NOT EXISTS idx_positions_keyword ON positions(keyword_id, engine, id DESC);

CREATE TABLE IF NOT EXISTS frequency_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  frequency INTEGER,
  provider TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(check_id, keyword_id)
);
CREATE INDEX IF NOT EXISTS idx_frequency_keyword ON frequency_results(keyword_id, id DESC);

CREATE TABLE IF NOT EXISTS provider_settings (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  user_id TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 100,
  max_concurrency INTEGER NOT NULL DEFAULT 8,
  balance REAL,
  latency_ms INTEGER NOT NULL DEFAULT 0,
  error_rate REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'idle',
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO provider_settings(id, name, enabled, priority, max_concurrency)
  VALUES ('xmlriver', 'XMLRiver', 0, 10, 16);
INSERT OR IGNORE INTO provider_settings(id, name, enabled, priority, max_concurrency)
  VALUES ('xmlstock', 'XMLStock', 0, 20, 12);
INSERT OR IGNORE INTO provider_settings(id, name, enabled, priority, max_concurrency)
  VALUES ('parsec', 'Parsec', 0, 30, 8);

CREATE TABLE IF NOT EXISTS sync_items (
  event_id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS sync_project_heads (
  project_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  event_id TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_folder_heads (
  node_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  event_id TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_unwritten_projects (
  event_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  payload BLOB NOT NULL
);
)sql";

}  // namespace

// Runs the whole script on one borrowed connection and opens no transaction itself. If a run fails
// midway, the next one passes over whatever was already created and goes on with the rest, which
// holds only while each statement added to the script tolerates finding its table, index or row in
// place. A plain CREATE or INSERT would make the second run over the same database fail.
Status migrateBaseSchema(Store& store) {
  // The background context ties this step to no caller's request, so it takes no cancellation from
  // one. The lease has to stay in scope until the script has run, since the script uses its
  // connection.
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(wrap(errors::kMigrateDatabase, lease.error()));
  // Both failures, getting a connection and running the script, are wrapped in the same migration
  // error, so the caller sees one kind of error with the database's own cause inside it.
  if (auto st = execSql(*lease, kBaseSchema); !st) {
    return fail(wrap(errors::kMigrateDatabase, st.error()));
  }
  return ok();
}

}  // namespace talvex::store
