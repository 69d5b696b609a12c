// Start-up repair of the regions of imported projects (step 11 of the migration chain): a
// project whose regions await review takes them from its current stored snapshot when the
// region catalogues confirm them.

#include <zstd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/regions.h"
#include "model/msgpack_detail.h"
#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/project_edits.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// Output cap of one snapshot's decompression.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{256} << 20;

// The fields of a typed snapshot the region choice reads; everything else is skipped.
struct SnapshotColumn {
  std::int64_t kind = 0;
  std::map<std::string, std::string> settings;
};
struct SnapshotRegionsView {
  std::string format;
  std::vector<SnapshotColumn> columns;
  std::map<std::string, std::string> settings;
};

Status readFrom(const msgpack::object& o, SnapshotColumn& out) {
  return model::detail::readMap(o, out, [](model::detail::MapReader& r, SnapshotColumn& v) {
    r("kind", v.kind)("settings", v.settings);
  });
}

Status readFrom(const msgpack::object& o, SnapshotRegionsView& out) {
  return model::detail::readMap(o, out, [](model::detail::MapReader& r, SnapshotRegionsView& v) {
    r("format", v.format)("columns", v.columns)("settings", v.settings);
  });
}

// Zstandard decoding with a fresh decoder, its output capped.
Result<std::string> decompressSnapshot(std::string_view compressed) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: не удалось создать декодер");
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer buf{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &buf, &in);
    if (ZSTD_isError(last)) return fail(std::string("zstd: ") + ZSTD_getErrorName(last));
    if (out.size() + buf.pos > kMaxSnapshotBytes) return fail("zstd: слишком большой снимок");
    out.append(chunk.data(), buf.pos);
    if (buf.pos == 0 && last != 0 && in.pos == in.size) break;
  }
  if (last != 0) return fail("zstd: неполные данные");
  return out;
}

// The reader of the migration step: unpack, decode, let the catalogues settle the regions.
bool applySnapshotRegions(model::ImportedProject& record, std::string_view snapshotZstd) {
  auto bytes = decompressSnapshot(snapshotZstd);
  if (!bytes) return false;
  auto snapshot = model::detail::readDocument<SnapshotRegionsView>(*bytes, model::MsgpackLimits{});
  if (!snapshot) return false;
  return catalog::applyImportedRegions(record, *snapshot);
}

}  // namespace

Status restoreImportedRegions(Store& store, const SnapshotRegions& regions) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  struct Candidate {
    std::string id;
    std::string sourcePath;
    std::string snapshot;
  };
  // Read all candidates and close the query before the first write.
  auto candidates = attempt(lease->ctx(), [&] {
    std::vector<Candidate> out;
    SQLite::Statement q(lease->db(), R"sql(
SELECT p.id, p.source_path, ss.snapshot_zstd FROM projects p
JOIN source_current sc ON sc.project_id = p.id
JOIN source_snapshots ss ON ss.check_id = sc.check_id
WHERE p.region_needs_review = 1 AND p.source_path <> ''
ORDER BY p.id
)sql");
    while (q.executeStep()) {
      out.push_back(
          {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    return out;
  });
  if (!candidates) return fail(candidates.error());
  for (const auto& c : *candidates) {
    model::ImportedProject record;
    record.sourcePath = c.sourcePath;
    // The country must stay positive: a reader that left it out confirms nothing.
    if (!regions(record, c.snapshot) || record.googleCountryId <= 0) continue;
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
  return ok();
}

// Step 11 of the migration chain.
Status restoreImportedRegions(Store& store) {
  return restoreImportedRegions(store, applySnapshotRegions);
}

}  // namespace talvex::store
