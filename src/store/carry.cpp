#include "store/carry.h"

#include "store/db.h"

namespace talvex::store {

Status upsertStoredRunSummary(Lease& lease, std::string_view checkId) {
  return attempt(lease.ctx(), [&] {
    SQLite::Statement q(lease.db(), R"sql(
INSERT INTO check_summaries(check_id, yandex_average, google_average, average, top10, top30,
                            has_yandex, has_google, has_frequency)
SELECT c.id,
  (SELECT AVG(p.position) FROM positions p WHERE p.check_id = c.id AND p.engine = 'yandex'
     AND p.position > 0 AND p.error = ''),
  (SELECT AVG(p.position) FROM positions p WHERE p.check_id = c.id AND p.engine = 'google'
     AND p.position > 0 AND p.error = ''),
  (SELECT AVG(best) FROM (SELECT MIN(p.position) AS best FROM positions p
     WHERE p.check_id = c.id AND p.position > 0 AND p.error = '' GROUP BY p.keyword_id)),
  (SELECT COUNT(DISTINCT p.keyword_id) FROM positions p WHERE p.check_id = c.id
     AND p.position BETWEEN 1 AND 10 AND p.error = ''),
  (SELECT COUNT(DISTINCT p.keyword_id) FROM positions p WHERE p.check_id = c.id
     AND p.position BETWEEN 1 AND 30 AND p.error = ''),
  EXISTS (SELECT 1 FROM positions p WHERE p.check_id = c.id AND p.engine = 'yandex'),
  EXISTS (SELECT 1 FROM positions p WHERE p.check_id = c.id AND p.engine = 'google'),
  EXISTS (SELECT 1 FROM frequency_results f WHERE f.check_id = c.id)
FROM checks c
WHERE c.id = ? AND NOT EXISTS (SELECT 1 FROM source_snapshots s WHERE s.check_id = c.id)
ON CONFLICT(check_id) DO UPDATE SET
  yandex_average = excluded.yandex_average, google_average = excluded.google_average,
  average = excluded.average, top10 = excluded.top10, top30 = excluded.top30,
  has_yandex = excluded.has_yandex, has_google = excluded.has_google,
  has_frequency = excluded.has_frequency
)sql");
    bindText(q, 1, checkId);
    q.exec();
  });
}

}  // namespace talvex::store
