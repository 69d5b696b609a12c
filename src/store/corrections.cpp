// Report-cell corrections: corrected cells (`report_cell_overlays`), carried cells
// (`report_cell_carry`) and the two views every report reads instead of `positions` and
// `frequency_results`: a corrected cell replaces the run's stored result, a carried cell fills a
// cell the run has neither checked nor corrected. Ids keep the branches apart: stored results
// positive, corrected cells -2*id, carried cells -2*id-1.

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS report_cell_overlays (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  phrase TEXT NOT NULL,
  engine TEXT NOT NULL,
  position INTEGER,
  frequency INTEGER,
  url TEXT NOT NULL,
  provider TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  error TEXT NOT NULL,
  result_status TEXT NOT NULL,
  check_depth INTEGER NOT NULL,
  revision_ns INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  UNIQUE(check_id, keyword_id, engine)
);
CREATE TABLE IF NOT EXISTS report_cell_carry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  check_id TEXT NOT NULL REFERENCES checks(id) ON DELETE CASCADE,
  keyword_id INTEGER NOT NULL REFERENCES keywords(id) ON DELETE CASCADE,
  phrase TEXT NOT NULL,
  engine TEXT NOT NULL,
  position INTEGER,
  frequency INTEGER,
  url TEXT NOT NULL,
  provider TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  result_status TEXT NOT NULL,
  check_depth INTEGER NOT NULL,
  source_check_id TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  UNIQUE(check_id, keyword_id, engine)
);
CREATE INDEX IF NOT EXISTS idx_report_overlays_keyword
  ON report_cell_overlays(keyword_id, engine, check_id);
CREATE INDEX IF NOT EXISTS idx_report_carry_keyword
  ON report_cell_carry(keyword_id, engine, check_id);

CREATE VIEW IF NOT EXISTS report_positions AS
SELECT p.id AS id, p.check_id AS check_id, p.keyword_id AS keyword_id, p.engine AS engine,
       p.position AS position, p.url AS url, p.provider AS provider,
       p.duration_ms AS duration_ms, p.error AS error, p.check_depth AS check_depth,
       p.result_status AS result_status, p.source_checked_at AS source_checked_at,
       '' AS carried_from_check_id, '' AS checked_at
FROM positions p
WHERE NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = p.check_id AND o.keyword_id = p.keyword_id
                    AND o.engine = p.engine)
UNION ALL
SELECT -2 * o.id, o.check_id, o.keyword_id, o.engine, o.position, o.url, o.provider,
       o.duration_ms, o.error, o.check_depth, o.result_status, 0, '',
       strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
FROM report_cell_overlays o
WHERE o.engine IN ('yandex', 'google')
UNION ALL
SELECT -2 * r.id - 1, r.check_id, r.keyword_id, r.engine, r.position, r.url, r.provider,
       r.duration_ms, '', r.check_depth, r.result_status, 0, r.source_check_id, r.checked_at
FROM report_cell_carry r
WHERE r.engine IN ('yandex', 'google')
  AND NOT EXISTS (SELECT 1 FROM positions p
                  WHERE p.check_id = r.check_id AND p.keyword_id = r.keyword_id
                    AND p.engine = r.engine)
  AND NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = r.check_id AND o.keyword_id = r.keyword_id
                    AND o.engine = r.engine);

CREATE VIEW IF NOT EXISTS report_frequencies AS
SELECT f.id AS id, f.check_id AS check_id, f.keyword_id AS keyword_id, f.frequency AS frequency,
       f.provider AS provider, f.duration_ms AS duration_ms, f.error AS error,
       f.result_status AS result_status, f.source_checked_at AS source_checked_at,
       '' AS carried_from_check_id, '' AS checked_at
FROM frequency_results f
WHERE NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = f.check_id AND o.keyword_id = f.keyword_id
                    AND o.engine = 'frequency')
UNION ALL
SELECT -2 * o.id, o.check_id, o.keyword_id, o.frequency, o.provider, o.duration_ms, o.error,
       o.result_status, 0, '',
       strftime('%Y-%m-%dT%H:%M:%fZ', o.revision_ns / 1000000000.0, 'unixepoch')
FROM report_cell_overlays o
WHERE o.engine = 'frequency'
UNION ALL
SELECT -2 * r.id - 1, r.check_id, r.keyword_id, r.frequency, r.provider, r.duration_ms, '',
       r.result_status, 0, r.source_check_id, r.checked_at
FROM report_cell_carry r
WHERE r.engine = 'frequency'
  AND NOT EXISTS (SELECT 1 FROM frequency_results f
                  WHERE f.check_id = r.check_id AND f.keyword_id = r.keyword_id)
  AND NOT EXISTS (SELECT 1 FROM report_cell_overlays o
                  WHERE o.check_id = r.check_id AND o.keyword_id = r.keyword_id
                    AND o.engine = 'frequency');
)sql";

}  // namespace

Status migrateReportCells(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease)
    return fail(lease.error());
  if (auto st = execSql(*lease, kSchema); !st)
    return st;
  store.setReportReadViews(true);
  return ok();
}

}  // namespace talvex::store
