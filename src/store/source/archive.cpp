// Revision heads and loaders of stored source archives.

#include "store/source/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "core/timefmt.h"
#include "model/msgpack.h"
#include "model/msgpack_detail.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/recovery_detail.h"
#include "store/db.h"
#include "store/source/errors.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// A column holds at most this many cells, so an archive at most this many keywords.
constexpr std::size_t kMaxSourceKeywords = 2'000'000;

// Starts from the model's default limits and replaces only the array length. The keyword-id reader
// uses the result directly, the snapshot writer and reader through detail::sourceArchiveLimits().
// Lowering the number would therefore also make archives already stored with longer lists
// unreadable.
model::MsgpackLimits archiveLimits() {
  model::MsgpackLimits limits;
  limits.maxArray = kMaxSourceKeywords;
  return limits;
}

}  // namespace

// Shifts only the bytes A to Z, independent of the locale: "AB12" becomes "ab12", and any other
// byte stays. Hashes pass through here both when a head is written and when hashes are read back,
// so comparisons between them don't depend on letter case.
std::string lowerHex(std::string_view hash) {
  std::string out(hash);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A strict order: for equal versions it is false both ways round. Lowering matters for the
// tie-break: with equal revisions, "B0" against "a0" compares as "b0" > "a0" and is newer, while
// the raw bytes would say the opposite, since 'B' sorts before 'a'.
bool sourceVersionAfter(std::int64_t revisionA, std::string_view hashA, std::int64_t revisionB,
                        std::string_view hashB) {
  if (revisionA != revisionB) return revisionA > revisionB;
  return lowerHex(hashA) > lowerHex(hashB);
}

// Overwrites an existing head without comparing versions, so an older revision replaces a newer
// one. A caller that must keep the newer one has to decide with sourceVersionAfter first. The
// revision isn't checked here either: a value of 0 or below is stored, and ensureSourceRevision
// then refuses it.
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

// Reads archive and head in one query, then takes one of three ways: no archive gives the empty
// version, an existing head is checked against the archive, and a missing head is created. A
// created head lasts only if the caller commits `tx`.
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
    // The LEFT JOIN keeps an archive that has no head yet. COALESCE turns its missing head columns
    // into 0 and '', so the separate IS NOT NULL column is what tells a missing head from a stored
    // head with revision 0: the first is created below, the second is an error.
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
    // A head that disagrees with its archive is reported, not repaired: a new revision made up
    // here would change which of two versions counts as newer.
    if (row->headRevision <= 0 || row->headHash != row->archiveHash)
      return fail(errors::kSourceHeadMismatch);
    return SourceVersion{row->headRevision, row->archiveHash, true};
  }
  // The head takes the archive's own hash, so the next call finds the two equal and returns this
  // same revision instead of a later time.
  const std::int64_t revision = unixNanos(nowTime());
  if (auto st = putSourceRevision(tx, checkId, revision, row->archiveHash); !st)
    return fail(st.error());
  return SourceVersion{revision, row->archiveHash, true};
}

// The transaction is opened as a writing one although most of the work is a read, because a
// missing head is inserted on the way. Taking the write lock first keeps two callers from both
// finding no head and giving the same archive different revisions.
Result<SourceVersion> sourceRunVersion(Store& store, const Context& ctx, std::string_view checkId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());
  auto version = ensureSourceRevision(*tx, checkId);
  if (!version) return version;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return version;
}

// Makes sure of the head first, then reads blobs, hash and revision inside the same transaction,
// so that they describe one state of the archive even while other connections write.
Result<SourceTransportArchive> sourceTransportArchive(Store& store, const Context& ctx,
                                                      std::string_view projectId,
                                                      std::string_view checkId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());
  auto version = ensureSourceRevision(*tx, checkId);
  if (!version) return fail(version.error());
  // Leaving without a commit loses nothing: `source` is false only when no archive row was found,
  // and then no head was written.
  if (!version->source) return SourceTransportArchive{};
  auto archive = attempt(tx->ctx(), [&]() -> Result<SourceTransportArchive> {
    // The inner JOIN can rely on a head, because ensureSourceRevision has just checked or created
    // it.
    SQLite::Statement q(tx->db(), R"sql(
SELECT s.path, s.sha256, h.revision_ns, s.snapshot_zstd, s.keyword_ids_zstd
FROM source_snapshots s JOIN source_revision_heads h ON h.check_id = s.check_id
WHERE s.check_id = ? AND s.project_id = ?
)sql");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    // The archive and its head are known to exist by now, so an empty result means that the
    // project id doesn't match. Returning the error skips the commit, and a head created above is
    // not kept.
    if (!q.executeStep()) return fail(ErrNoRows);
    SourceTransportArchive out;
    out.run.path = q.getColumn(0).getString();
    out.run.sha256 = lowerHex(q.getColumn(1).getString());
    out.run.revisionNs = q.getColumn(2).getInt64();
    out.snapshotZstd = q.getColumn(3).getString();
    out.keywordIdsZstd = q.getColumn(4).getString();
    out.source = true;
    return out;
  });
  if (!archive) return archive;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return archive;
}

std::string encodeSourceKeywordIds(const std::vector<std::int64_t>& ids) {
  msgpack::sbuffer buffer;
  model::detail::Packer p(buffer);
  model::detail::packValue(p, ids);
  return sourceprofile::compressSource(std::string_view(buffer.data(), buffer.size()));
}

// Undoes encodeSourceKeywordIds step by step: decompress, unpack within the limits, check that the
// top value is an array, read the integers. The count isn't compared with any snapshot here;
// sourceSnapshot does that.
Result<std::vector<std::int64_t>> decodeSourceKeywordIds(std::string_view zstd) {
  try {
    auto bytes = sourceprofile::decompressSource(zstd);
    if (!bytes) return fail(bytes.error());
    auto handle = model::detail::unpackBounded(*bytes, archiveLimits());
    if (!handle) return fail(handle.error());
    if (handle->get().type != msgpack::type::ARRAY)
      return fail("неверный MessagePack: ожидается массив идентификаторов");
    std::vector<std::int64_t> ids;
    if (auto st = model::detail::readValue(handle->get(), ids); !st) return fail(st.error());
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  }
}

namespace {

// Uses MiB only for exact multiples, so that a limit in a message is never rounded: 16777216 gives
// "16 МиБ", 1000 gives "1000 байт".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} МиБ", bytes / kMiB);
  return fmt::format("{} байт", bytes);
}

Error notStorable(const std::string& reason) {
  return Error("снимок не помещается в архив: " + reason);
}

// The bounds of a snapshot's MessagePack form, from its counts and text lengths.
struct PackedBounds {
  std::size_t atLeast = 0;  // every field at its shortest
  // Every field at its longest encoding (a cell has 19 keys of 204 bytes and values of 101
  // bytes around its texts, a column 173 bytes).
  std::size_t atMost = 0;
};

// The declared lengths of the MessagePack form, each against the reader's limit, and its bounds,
// in one walk over the cells (read again by `cellsOf` when given).
Result<PackedBounds> measure(const model::SourceSnapshot& s, const model::MsgpackLimits& limits,
                             const model::SourceColumnCells& cellsOf) {
  // The limits are inclusive: a text, list or map exactly as large as its limit passes, and one
  // more is refused.
  const auto longText = [&](std::string_view text) { return text.size() > limits.maxString; };
  const Error textError = notStorable("строка длиннее " + sizeText(limits.maxString));
  const auto tooMany = [&](std::size_t n) { return n > limits.maxArray; };
  const Error listError = notStorable(fmt::format("список длиннее {} элементов", limits.maxArray));
  const Error mapError = notStorable(fmt::format("словарь больше {} записей", limits.maxMap));
  // The records' own maps count too: a keyword has 3 keys, a column 14 or 15, a cell 12 to 19.
  const auto bigMap = [&](std::size_t entries) { return entries > limits.maxMap; };
  const auto settingsOk = [&](const std::map<std::string, std::string>& settings) -> Status {
    if (bigMap(settings.size())) return fail(mapError);
    for (const auto& [key, value] : settings) {
      if (longText(key) || longText(value)) return fail(textError);
    }
    return ok();
  };
  // Five bytes cover the longest MessagePack map header, and ten more per entry the longest
  // headers of its two strings. A map holding "a" with "bc" counts as 5 + 10 + 1 + 2 = 18 bytes.
  const auto settingsAtMost = [](const std::map<std::string, std::string>& m) {
    std::size_t n = 5;
    for (const auto& [key, value] : m)
      n += 10 + key.size() + value.size();
    return n;
  };
  // The snapshot's own map has four keys, plus one each for keyword flags and settings when they
  // aren't empty. Such checks on fixed keys matter when a caller of the detail functions passes a
  // very small map limit.
  if (bigMap(4 + (s.keywordFlags.empty() ? 0 : 1) + (s.settings.empty() ? 0 : 1)))
    return fail(mapError);
  if (!s.keywords.empty() && bigMap(3)) return fail(mapError);
  if (longText(s.format)) return fail(textError);
  if (tooMany(s.keywords.size()) || tooMany(s.keywordFlags.size()) || tooMany(s.columns.size()))
    return fail(listError);
  PackedBounds bounds;
  // Only keywords, and further down cells, enter the lower bound. Leaving out the other parts
  // keeps it a true minimum, so a snapshot whose minimum is over the cap can be refused at once.
  bounds.atLeast = s.keywords.size() * model::kMinPackedSourceKeyword;
  bounds.atMost = 64 + s.format.size() + settingsAtMost(s.settings) + 2 * s.keywordFlags.size();
  for (const auto& k : s.keywords) {
    if (longText(k.phrase) || longText(k.color)) return fail(textError);
    // A phrase of 10 bytes with a color of 7 adds 32 + 10 + 7 = 49 bytes to the upper bound.
    bounds.atMost += 32 + k.phrase.size() + k.color.size();
  }
  if (auto st = settingsOk(s.settings); !st) return fail(st.error());
  auto walked = model::forEachColumnCells(
      s, cellsOf,
      [&](const model::SourceSnapshotColumn& column,
          std::span<const model::SourceSnapshotCell> block, std::size_t first,
          std::size_t rows) -> Status {
        // A column arrives in blocks, and `first` is 0 only for the block at its first row. Its
        // texts, settings and row count are handled there once; otherwise a column of three blocks
        // would be counted three times, and the lower bound would no longer be a minimum.
        if (first == 0) {
          if (longText(column.tag) || longText(column.name) || longText(column.title))
            return fail(textError);
          if (tooMany(rows)) return fail(listError);
          if (bigMap(14 + (column.settings.empty() ? 0 : 1))) return fail(mapError);
          if (auto st = settingsOk(column.settings); !st) return st;
          bounds.atLeast += rows * model::kMinPackedSourceCell;
          // The 256 bytes cover the 173 named at PackedBounds and leave 83 to spare.
          bounds.atMost += 256 + column.tag.size() + column.name.size() + column.title.size() +
                           settingsAtMost(column.settings);
        }
        for (const auto& c : block) {
          if (longText(c.error) || longText(c.url) || longText(c.title) ||
              longText(c.description) || longText(c.extraString))
            return fail(textError);
          // Each comparison adds 0 or 1 for a key present only when its field is set: a cell with
          // a url and an error code has 12 + 2 = 14 keys, one with all seven optional fields 19. A
          // new optional field needs its term here and room in the 320 below.
          const std::size_t keys = 12 + !c.error.empty() + (c.errorCode != 0) + !c.url.empty() +
                                   !c.title.empty() + !c.description.empty() +
                                   !c.extraString.empty() + (c.suffixPosition2 != 0);
          if (bigMap(keys)) return fail(mapError);
          // Keys and values take up to 204 + 101 = 305 bytes, so 320 leaves 15 for the map header
          // and slack. If this sum fell below the real size, checkStorableSourceSnapshot could
          // accept a snapshot that the encoder refuses.
          bounds.atMost += 320 + c.error.size() + c.url.size() + c.title.size() +
                           c.description.size() + c.extraString.size();
        }
        return ok();
      });
  if (!walked) return fail(walked.error());
  return bounds;
}

// Packs the snapshot in pieces of about 1 MiB, each handed to `take`; the length of the whole
// form, counted also past `maxBytes`, where the pieces stop being handed over.
Result<std::size_t> packInPieces(const model::SourceSnapshot& snapshot,
                                 const model::SourceColumnCells& cellsOf, std::size_t maxBytes,
                                 const std::function<void(std::string_view)>& take) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The 64 KiB above the piece size give room for what is packed after the buffer has reached 1
  // MiB and before the next drain, so that it seldom has to grow.
  msgpack::sbuffer buffer(kPiece + (std::size_t{64} << 10));
  model::detail::Packer p(buffer);
  std::size_t total = 0;
  // Adds the piece to the total before testing the cap, so the piece that crosses it is already
  // held back. With a cap of 2.5 MiB and pieces of 1 MiB, two are handed over and the third is
  // only counted. `take` must use its view before returning, because the buffer is cleared right
  // after.
  const auto drain = [&] {
    total += buffer.size();
    if (total <= maxBytes && take) take(std::string_view(buffer.data(), buffer.size()));
    buffer.clear();
  };
  auto packed = model::detail::packTo(p, snapshot, cellsOf, [&] {
    if (buffer.size() >= kPiece) drain();
  });
  if (!packed) return fail(packed.error());
  // The last piece is usually shorter than 1 MiB and never triggers the drain in the callback;
  // without this call it would be missing from both the output and the total.
  drain();
  return total;
}

Status withinLength(std::size_t packed, std::size_t maxBytes) {
  if (packed > maxBytes) return fail(notStorable("запись больше " + sizeText(maxBytes)));
  return ok();
}

}  // namespace

detail::SourceArchiveLimits detail::sourceArchiveLimits() {
  return SourceArchiveLimits{archiveLimits(), sourceprofile::kMaxSourceBytes};
}

// Decides as cheaply as it can. With a cap of 100 bytes, a minimum of 120 is refused and a maximum
// of 80 accepted, both without packing; only a range such as 20 to 130 is packed for its exact
// length. In that last case `cellsOf` is read a second time.
Status detail::checkStorableSourceSnapshot(const model::SourceSnapshot& snapshot,
                                           const SourceArchiveLimits& limits,
                                           const model::SourceColumnCells& cellsOf) {
  auto bounds = measure(snapshot, limits.msgpack, cellsOf);
  if (!bounds) return fail(bounds.error());
  if (auto st = withinLength(bounds->atLeast, limits.maxBytes); !st) return st;
  // Only a snapshot that might come near the cap is packed to be measured.
  if (bounds->atMost <= limits.maxBytes) return ok();
  // With an empty `take` the pieces are counted and dropped, so the cap of 0 passed here has no
  // effect on the result.
  auto packed = packInPieces(snapshot, cellsOf, 0, {});
  if (!packed) return fail(packed.error());
  return withinLength(*packed, limits.maxBytes);
}

// Unlike the check, this skips the shortcut through the upper bound: the snapshot is packed
// anyway, and its exact length comes with it. `cellsOf` is read twice, once to measure and once to
// pack, and has to give the same cells both times.
Result<std::string> detail::encodeSourceSnapshot(const model::SourceSnapshot& snapshot,
                                                 const SourceArchiveLimits& limits,
                                                 const model::SourceColumnCells& cellsOf) {
  auto bounds = measure(snapshot, limits.msgpack, cellsOf);
  if (!bounds) return fail(bounds.error());
  if (auto st = withinLength(bounds->atLeast, limits.maxBytes); !st) return fail(st.error());
  // Packed and compressed piece by piece: the whole form, often ten times the file, is never
  // held.
  sourceprofile::SourceCompressor compressor;
  auto packed = packInPieces(snapshot, cellsOf, limits.maxBytes,
                             [&](std::string_view piece) { compressor.append(piece); });
  if (!packed) return fail(packed.error());
  // Past the cap the compressor has received only the beginning of the form. This test must come
  // before finish(), or a cut-off archive would be returned as a good one.
  if (auto st = withinLength(*packed, limits.maxBytes); !st) return fail(st.error());
  return compressor.finish();
}

Result<model::SourceSnapshot> detail::decodeSourceSnapshot(std::string_view zstd,
                                                           const SourceArchiveLimits& limits) {
  try {
    // The length cap is passed to the decompressor itself, so the limit applies while the data is
    // unpacked and not only to the finished result.
    auto bytes = sourceprofile::detail::decompressSource(zstd, limits.maxBytes);
    if (!bytes) return fail(bytes.error());
    return model::sourceSnapshotFromMsgpack(*bytes, limits.msgpack);
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);  // the file is sound; the memory for it is not there
  }
}

// The public forms of encode, decode and check all take their limits from
// detail::sourceArchiveLimits(), which keeps what is written within what can be read.
Result<std::string> encodeSourceSnapshot(const model::SourceSnapshot& snapshot,
                                         const model::SourceColumnCells& cellsOf) {
  return detail::encodeSourceSnapshot(snapshot, detail::sourceArchiveLimits(), cellsOf);
}

Result<model::SourceSnapshot> decodeSourceSnapshot(std::string_view zstd) {
  return detail::decodeSourceSnapshot(zstd, detail::sourceArchiveLimits());
}

Status checkStorableSourceSnapshot(const model::SourceSnapshot& snapshot,
                                   const model::SourceColumnCells& cellsOf) {
  return detail::checkStorableSourceSnapshot(snapshot, detail::sourceArchiveLimits(), cellsOf);
}

Result<StoredSourceSnapshot> sourceSnapshot(Store& store, const Context& ctx,
                                            std::string_view projectId, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) { return sourceSnapshot(tx, projectId, checkId); });
}

// Copies both blobs out of one row first and decodes them after the statement is gone, so the
// query isn't held open during the slow part. An archive of another project gives ErrNoRows, the
// same as a missing one.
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
  // Ids and keywords are paired by index, so lists of different length can't be matched up at all.
  // Two empty lists pass.
  if (out.keywordIds.size() != out.snapshot.keywords.size())
    return fail(errors::kSourceCorpusDamaged);
  return out;
}

// Decodes the whole archive, keyword ids included, before moving the columns out, so a damaged id
// list fails this call too.
Result<std::vector<model::SourceSnapshotColumn>> sourceSnapshotColumns(Store& store,
                                                                       const Context& ctx,
                                                                       std::string_view projectId,
                                                                       std::string_view checkId) {
  auto stored = sourceSnapshot(store, ctx, projectId, checkId);
  if (!stored) return fail(stored.error());
  return std::move(stored->snapshot.columns);
}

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

Result<std::map<std::string, std::string>> storedSourceFileHashes(Store& store,
                                                                  const Context& ctx) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    std::map<std::string, std::string> hashes;
    // The length test leaves out archives with an empty raw_zstd and also those where it is NULL,
    // because length(NULL) is NULL and not above 0.
    SQLite::Statement q(lease->db(),
                        "SELECT check_id, sha256 FROM source_snapshots WHERE length(raw_zstd) > 0");
    while (q.executeStep())
      hashes.emplace(q.getColumn(0).getString(), lowerHex(q.getColumn(1).getString()));
    return hashes;
  });
}

}  // namespace talvex::store
