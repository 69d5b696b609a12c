// Start-up repair of the regions of imported projects (step 11 of the migration chain): a
// project whose regions await review takes them from its current stored snapshot when the
// region catalogues confirm them.

#include <string>
#include <vector>

#include "sourceprofile/profile.h"
#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/project_edits.h"
#include "store/source/repairs.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// The reader of the migration step: the stored snapshot's format, columns and settings, with
// the source folder's nearest "_settings.ini" taking precedence, confirmed by the catalogues.
bool applySnapshotRegions(model::ImportedProject& record, std::string_view snapshotZstd) {
  auto snapshot = sourceprofile::readStoredSnapshotView(snapshotZstd);
  if (!snapshot) return false;
  return sourceprofile::applyRegions(record, "", *snapshot);
}

}  // namespace

Status restoreImportedRegions(Store& store, const SnapshotRegions& regions) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  struct Candidate {
    std::string id;
    std::string sourcePath;
  };
  // Read all candidates and close the query before the first write; each one's snapshot is read
  // only when its turn comes, so one archive is held at a time.
  auto candidates = attempt(lease->ctx(), [&] {
    std::vector<Candidate> out;
    SQLite::Statement q(lease->db(), R"sql(
SELECT p.id, p.source_path FROM projects p
JOIN source_current sc ON sc.project_id = p.id
JOIN source_snapshots ss ON ss.check_id = sc.check_id
WHERE p.region_needs_review = 1 AND p.source_path <> '' AND )sql" +
                                         repairNotTried(kRepairRegions) + R"sql(
ORDER BY p.id
)sql");
    while (q.executeStep())
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  });
  if (!candidates) return fail(candidates.error());
  for (const auto& c : *candidates) {
    auto snapshot = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
SELECT ss.snapshot_zstd FROM source_current sc
JOIN source_snapshots ss ON ss.check_id = sc.check_id WHERE sc.project_id = ?
)sql");
      bindText(q, 1, c.id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string();
    });
    if (!snapshot) return fail(snapshot.error());
    model::ImportedProject record;
    record.sourcePath = c.sourcePath;
    // The country must stay positive: a reader that left it out confirms nothing.
    const bool found = regions(record, *snapshot) && record.googleCountryId > 0;
    std::string().swap(*snapshot);
    if (found) {
      auto st = attempt(lease->ctx(), [&] {
        SQLite::Statement q(lease->db(), R"sql(
UPDATE projects SET yandex_region_id = ?, yandex_region = ?, google_region_id = ?,
  google_region = ?, google_country_id = ?, region_needs_review = 0
WHERE id = ? AND region_needs_review = 1
)sql");
        q.bind(1, record.yandexRegionId);
        bindText(q, 2, record.yandexRegion);
        q.bind(3, record.googleRegionId);
        bindText(q, 4, record.googleRegion);
        q.bind(5, record.googleCountryId);
        bindText(q, 6, c.id);
        q.exec();
      });
      if (!st) return st;
    }
    if (auto st = recordRepairTried(*lease, c.id, kRepairRegions); !st) return st;
  }
  return ok();
}

// Step 11 of the migration chain.
Status restoreImportedRegions(Store& store) {
  return restoreImportedRegions(store, applySnapshotRegions);
}

}  // namespace talvex::store
