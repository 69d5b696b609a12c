// Revision heads and loaders of stored source archives.

#include "store/source_archive.h"

#include <algorithm>
#include <memory>

#include "core/timefmt.h"
#include "model/msgpack.h"
#include "model/msgpack_detail.h"
#include "sourceprofile/compression.h"
#include "store/db.h"
#include "store/source_errors.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// A column holds at most this many cells, so an archive at most this many keywords.
constexpr std::size_t kMaxSourceKeywords = 2'000'000;

// Only the array bound is replaced; the other limits stay as `MsgpackLimits` sets them. Both
// decoders below use these limits, so keyword ids and snapshots are held to the same bound.
model::MsgpackLimits archiveLimits() {
  model::MsgpackLimits limits;
  limits.maxArray = kMaxSourceKeywords;
  return limits;
}

}  // namespace

// Changes only the ASCII letters A to Z, whatever the locale; "3FaB" gives "3fab" and an empty
// hash stays empty. Hashes are compared as text here, so each side has to pass through this first.
std::string lowerHex(std::string_view hash) {
  std::string out(hash);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A strict order: the higher revision wins, and the hash decides between equal ones, so both sides
// of an exchange pick the same winner. Revision 5 with "b0" comes after revision 5 with "a9",
// while (5, "AB") and (5, "ab") are the same version and neither comes after the other.
bool sourceVersionAfter(std::int64_t revisionA, std::string_view hashA, std::int64_t revisionB,
                        std::string_view hashB) {
  if (revisionA != revisionB) return revisionA > revisionB;
  return lowerHex(hashA) > lowerHex(hashB);
}

// Replaces an existing head without comparing, even by a lower revision, so a caller that must not
// go back checks with `sourceVersionAfter` first. The write belongs to the caller's transaction
// and lasts only if that commits.
Status putSourceRevision(Tx& tx, std::string_view checkId, std::int64_t revisionNs,
                         std::string_view sha256) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO source_revision_heads(check_id, revision_ns, sha256) VALUES (?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET revision_ns = excluded.revision_ns, sha256 = excluded.sha256
)sql");
    bindText(q, 1, checkId);
    q.bind(2, static_cast<std::int64_t>(revisionNs));
    bindText(q, 3, lowerHex(sha256));
    q.exec();
  });
}

// Reads the check's version, giving it a head if its archive has none yet. It may therefore write:
// the transaction must allow that, and the caller must commit before handing the version out. A
// check without an archive is no error and yields a default `SourceVersion`.
Result<SourceVersion> ensureSourceRevision(Tx& tx, std::string_view checkId) {
  struct Row {
    bool found = false;
    std::string archiveHash;
    bool hasHead = false;
    std::int64_t headRevision = 0;
    std::string headHash;
  };
  auto row = attempt(tx.ctx(), [&] {
    Row r;
    // The LEFT JOIN keeps an archive whose head is missing. The IS NOT NULL column tells that case
    // from a stored head with revision 0, which COALESCE alone would make look the same.
    SQLite::Statement q(tx.db(), R"sql(
SELECT s.sha256, h.check_id IS NOT NULL, COALESCE(h.revision_ns, 0), COALESCE(h.sha256, '')
FROM source_snapshots s LEFT JOIN source_revision_heads h ON h.check_id = s.check_id
WHERE s.check_id = ?
)sql");
    bindText(q, 1, checkId);
    if (q.executeStep()) {
      r.found = true;
      r.archiveHash = lowerHex(q.getColumn(0).getString());
      r.hasHead = q.getColumn(1).getInt() != 0;
      r.headRevision = q.getColumn(2).getInt64();
      r.headHash = lowerHex(q.getColumn(3).getString());
    }
    return r;
  });
  if (!row) return fail(row.error());
  if (!row->found) return SourceVersion{};
  if (row->hasHead) {
    // A head must carry a positive revision and name the very hash of the archive. A mismatch is
    // reported instead of being overwritten with a new revision.
    if (row->headRevision <= 0 || row->headHash != row->archiveHash)
      return fail(errors::kSourceHeadMismatch);
    return SourceVersion{row->headRevision, row->archiveHash, true};
  }
  // The first revision is the current time in nanoseconds. Once committed, later calls find this
  // head and return the same number.
  const std::int64_t revision = unixNanos(nowTime());
  if (auto st = putSourceRevision(tx, checkId, revision, row->archiveHash); !st)
    return fail(st.error());
  return SourceVersion{revision, row->archiveHash, true};
}

Result<SourceVersion> sourceRunVersion(Store& store, const Context& ctx, std::string_view checkId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  // Immediate, although this is mostly a read: the head may have to be inserted, and holding the
  // write lock from the start keeps two callers from both finding it missing and choosing
  // different revisions.
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());
  auto version = ensureSourceRevision(*tx, checkId);
  if (!version) return version;
  // The version is returned only after the commit succeeds, so a revision that was not stored is
  // never given out.
  if (auto st = tx->commit(); !st) return fail(st.error());
  return version;
}

Result<SourceTransportArchive> sourceTransportArchive(Store& store, const Context& ctx,
                                                      std::string_view projectId,
                                                      std::string_view checkId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());
  // Run before the query below, whose inner join needs a head. It looks the check up by id alone;
  // the project is matched only in that query, so a check of another project ends in `ErrNoRows`
  // before the commit.
  auto version = ensureSourceRevision(*tx, checkId);
  if (!version) return fail(version.error());
  if (!version->source) return SourceTransportArchive{};
  auto archive = attempt(tx->ctx(), [&]() -> Result<SourceTransportArchive> {
    SQLite::Statement q(tx->db(), R"sql(
SELECT s.path, s.sha256, h.revision_ns, s.snapshot_zstd, s.keyword_ids_zstd
FROM source_snapshots s JOIN source_revision_heads h ON h.check_id = s.check_id
WHERE s.check_id = ? AND s.project_id = ?
)sql");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    SourceTransportArchive out;
    out.run.path = q.getColumn(0).getString();
    out.run.sha256 = lowerHex(q.getColumn(1).getString());
    out.run.revisionNs = q.getColumn(2).getInt64();
    // Both blobs leave as stored, still compressed and not decoded.
    out.snapshotZstd = q.getColumn(3).getString();
    out.keywordIdsZstd = q.getColumn(4).getString();
    out.source = true;
    return out;
  });
  if (!archive) return archive;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return archive;
}

// The order of `ids` is part of the format: each id belongs to the snapshot keyword at the same
// index.
std::string encodeSourceKeywordIds(const std::vector<std::int64_t>& ids) {
  msgpack::sbuffer buffer;
  model::detail::Packer p(buffer);
  model::detail::packValue(p, ids);
  return sourceprofile::compressSource(std::string_view(buffer.data(), buffer.size()));
}

Result<std::vector<std::int64_t>> decodeSourceKeywordIds(std::string_view zstd) {
  auto bytes = sourceprofile::decompressSource(zstd);
  if (!bytes) return fail(bytes.error());
  auto handle = model::detail::unpackBounded(*bytes, archiveLimits());
  if (!handle) return fail(handle.error());
  // Well-formed MessagePack of another kind, such as a map, is refused here before its elements
  // are read.
  if (handle->get().type != msgpack::type::ARRAY)
    return fail("неверный MessagePack: ожидается массив идентификаторов");
  std::vector<std::int64_t> ids;
  if (auto st = model::detail::readValue(handle->get(), ids); !st) return fail(st.error());
  return ids;
}

std::string encodeSourceSnapshot(const model::SourceSnapshot& snapshot) {
  // Packed into a buffer kept by the thread between calls and compressed from there: a fresh
  // buffer of a few megabytes per snapshot costs more in zeroed pages and copies while growing
  // than the packing itself. A buffer grown past 16 MiB is let go after use.
  constexpr std::size_t kKeptBuffer = std::size_t{16} << 20;
  // One buffer per thread, so concurrent calls need no lock.
  thread_local std::unique_ptr<msgpack::sbuffer> kept;
  if (!kept) kept = std::make_unique<msgpack::sbuffer>(std::size_t{1} << 20);
  // Drops the previous snapshot's bytes but keeps the allocation; without it they would precede
  // the new ones in the blob.
  kept->clear();
  model::detail::Packer p(*kept);
  model::detail::packTo(p, snapshot);
  std::string out = sourceprofile::compressSource(std::string_view(kept->data(), kept->size()));
  // Must follow the compression, which reads straight from this buffer. The test is on packed
  // bytes: a 17 MiB snapshot frees the buffer and the next call starts again at 1 MiB, while one
  // of exactly 16 MiB keeps it.
  if (kept->size() > kKeptBuffer) kept.reset();
  return out;
}

Result<model::SourceSnapshot> decodeSourceSnapshot(std::string_view zstd) {
  auto bytes = sourceprofile::decompressSource(zstd);
  if (!bytes) return fail(bytes.error());
  return model::sourceSnapshotFromMsgpack(*bytes, archiveLimits());
}

Result<StoredSourceSnapshot> sourceSnapshot(Store& store, const Context& ctx,
                                            std::string_view projectId, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) { return sourceSnapshot(tx, projectId, checkId); });
}

// Copies both blobs out of one row, so they belong to the same save, and decodes them after the
// statement is finished.
Result<StoredSourceSnapshot> sourceSnapshot(Tx& tx, std::string_view projectId,
                                            std::string_view checkId) {
  struct Blobs {
    std::string snapshot;
    std::string ids;
  };
  auto blobs = attempt(tx.ctx(), [&]() -> Result<Blobs> {
    SQLite::Statement q(tx.db(), "SELECT snapshot_zstd, keyword_ids_zstd FROM source_snapshots "
                                 "WHERE project_id = ? AND check_id = ?");
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return Blobs{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
  if (!blobs) return fail(blobs.error());
  StoredSourceSnapshot out;
  auto snapshot = decodeSourceSnapshot(blobs->snapshot);
  if (!snapshot) return fail(snapshot.error());
  out.snapshot = std::move(*snapshot);
  auto ids = decodeSourceKeywordIds(blobs->ids);
  if (!ids) return fail(ids.error());
  out.keywordIds = std::move(*ids);
  // Ids and keywords are paired by index, so 3 keywords with 2 ids cannot be matched up and the
  // load fails. Only the counts are compared, not whether the ids still exist.
  if (out.keywordIds.size() != out.snapshot.keywords.size())
    return fail(errors::kSourceCorpusDamaged);
  return out;
}

// Decodes the whole archive, so damaged keyword ids make this fail too, though only the columns
// are returned.
Result<std::vector<model::SourceSnapshotColumn>> sourceSnapshotColumns(Store& store,
                                                                       const Context& ctx,
                                                                       std::string_view projectId,
                                                                       std::string_view checkId) {
  auto stored = sourceSnapshot(store, ctx, projectId, checkId);
  if (!stored) return fail(stored.error());
  return std::move(stored->snapshot.columns);
}

// Covers the checks of all projects, not of one.
Result<std::set<std::string>> sourceSnapshotCheckIDs(Store& store, const Context& ctx) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    std::set<std::string> ids;
    SQLite::Statement q(lease->db(), "SELECT check_id FROM source_snapshots");
    while (q.executeStep())
      ids.insert(q.getColumn(0).getString());
    return ids;
  });
}

// Archives without file bytes, such as transported ones, are left out by the length test, which a
// NULL blob fails as well. The hashes are lower-case, ready to compare with a freshly computed one
// in that form.
Result<std::map<std::string, std::string>> storedSourceFileHashes(Store& store,
                                                                  const Context& ctx) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    std::map<std::string, std::string> hashes;
    SQLite::Statement q(lease->db(),
                        "SELECT check_id, sha256 FROM source_snapshots WHERE length(raw_zstd) > 0");
    while (q.executeStep())
      hashes.emplace(q.getColumn(0).getString(), lowerHex(q.getColumn(1).getString()));
    return hashes;
  });
}

}  // namespace talvex::store
