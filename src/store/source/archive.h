// Source archives as stored: the revision heads that decide which of two versions of one source
// check is newer, and the loaders of a stored archive (the typed snapshot, its keyword-id list,
// the transport view). The tables and their migration are in source_history.cpp; the writer that
// fills them is source_writer.h.
//
// A source check is a finished run whose content came from one snapshot file of the other
// program; its archive (`source_snapshots`) keeps the file and the typed snapshot compressed, and
// the keyword-id list whose entry i names the keyword of the snapshot's keyword i.
//
// Thread contract: thread-safe. The functions taking a Tx run inside the caller's transaction;
// the others borrow a connection of their own.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/msgpack.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace talvex::store {

class Store;
class Tx;

// The version of a source check's content.
struct SourceVersion {
  std::int64_t revisionNs = 0;  // 0 for a run without archive
  std::string sha256;           // lower case; empty for a run without archive
  bool source = false;          // the run has an archive

  bool operator==(const SourceVersion&) const = default;
};

// True when version a is newer than version b: the greater revision; with equal revisions the
// greater lower-cased hash in byte order. Equal versions are not newer.
bool sourceVersionAfter(std::int64_t revisionA, std::string_view hashA, std::int64_t revisionB,
                        std::string_view hashB);

// Writes the head of `checkId` (hash lower-cased), replacing an existing one. Errors: database
// errors.
[[nodiscard]] Status putSourceRevision(Tx& tx, std::string_view checkId, std::int64_t revisionNs,
                                       std::string_view sha256);

// The head of `checkId` inside `tx`: a run without archive gives {0, "", false}; an archive
// without a head gets one now (the current time, in `tx`). Errors: "редакция исходного снимка не
// соответствует архиву" for a head whose revision is not above 0 or whose hash is another than
// the archive's (letter case ignored); database errors.
[[nodiscard]] Result<SourceVersion> ensureSourceRevision(Tx& tx, std::string_view checkId);

// ensureSourceRevision in a transaction of its own, committed so that a head made on the way
// persists. Errors: those of ensureSourceRevision; nothing is written then.
[[nodiscard]] Result<SourceVersion> sourceRunVersion(Store& store, const Context& ctx,
                                                     std::string_view checkId);

// The source part of a run record as it travels between devices; the transport fills the
// payload fields.
struct SourceRun {
  std::string path;
  std::string sha256;
  std::int64_t revisionNs = 0;
  std::string payloadSha256;
  std::string typedSnapshotZstd;

  bool operator==(const SourceRun&) const = default;
};

// What the export of a source run reads of its archive.
struct SourceTransportArchive {
  SourceRun run;               // path, sha256 and revision filled
  std::string snapshotZstd;    // the stored typed-snapshot blob
  std::string keywordIdsZstd;  // the stored keyword-id blob
  bool source = false;         // false: the run has no archive, nothing else was read
};

// The archive of `checkId` in project `projectId`, with its head (made when missing), in one
// transaction. Errors: those of ensureSourceRevision; ErrNoRows (unwrapped) when the archive
// belongs to another project; database errors. Nothing is written on error.
[[nodiscard]] Result<SourceTransportArchive> sourceTransportArchive(Store& store,
                                                                    const Context& ctx,
                                                                    std::string_view projectId,
                                                                    std::string_view checkId);

// A stored archive decoded.
struct StoredSourceSnapshot {
  model::SourceSnapshot snapshot;
  std::vector<std::int64_t> keywordIds;  // one per snapshot keyword, in keyword order
};

// The typed snapshot and keyword-id list of the archive of `checkId` in `projectId`. Errors:
// ErrNoRows (unwrapped) when there is none; the decoder's errors; "повреждён корпус исходного
// снимка" when the list's length differs from the snapshot's keyword count.
[[nodiscard]] Result<StoredSourceSnapshot> sourceSnapshot(Store& store, const Context& ctx,
                                                          std::string_view projectId,
                                                          std::string_view checkId);
// The same inside the caller's transaction.
[[nodiscard]] Result<StoredSourceSnapshot> sourceSnapshot(Tx& tx, std::string_view projectId,
                                                          std::string_view checkId);

// The columns of that stored snapshot; the errors of sourceSnapshot.
[[nodiscard]] Result<std::vector<model::SourceSnapshotColumn>>
sourceSnapshotColumns(Store& store, const Context& ctx, std::string_view projectId,
                      std::string_view checkId);

// Every check id that has an archive. Errors: the read's error.
[[nodiscard]] Result<std::set<std::string>> sourceSnapshotCheckIDs(Store& store,
                                                                   const Context& ctx);

// The lower-cased hash of every archive that holds its file, by check id: content a save would
// find unchanged. Errors: the read's error.
[[nodiscard]] Result<std::map<std::string, std::string>> storedSourceFileHashes(Store& store,
                                                                                const Context& ctx);

// The keyword-id list's stored form: a MessagePack array of integers, compressed.
std::string encodeSourceKeywordIds(const std::vector<std::int64_t>& ids);
// Its reader: at most 2,000,000 ids. Errors: the decoder's, "неверный MessagePack: ...".
[[nodiscard]] Result<std::vector<std::int64_t>> decodeSourceKeywordIds(std::string_view zstd);
// The typed snapshot's stored form (MessagePack, compressed) and its reader. One rule holds for
// both, so that whatever is stored can be loaded again: the MessagePack form has lists of at most
// 2,000,000 elements, texts of at most 16 MiB, settings of at most 100,000 entries, and is at
// most 256 MiB long. The writer refuses what breaks it ("снимок не помещается в архив: %s" with
// the limit); the reader refuses the same ("неверный MessagePack: ...", "распакованный снимок
// больше 256 МиБ") and any damage.
// With `cellsOf`, the columns' cells are read by it (model/source_cells.h), a block at a time,
// and the blob is the one of the snapshot holding them; its errors are passed on.
[[nodiscard]] Result<std::string>
encodeSourceSnapshot(const model::SourceSnapshot& snapshot,
                     const model::SourceColumnCells& cellsOf = {});
[[nodiscard]] Result<model::SourceSnapshot> decodeSourceSnapshot(std::string_view zstd);
// Whether encodeSourceSnapshot takes `snapshot`, without making the blob: its errors. Cheap for
// a snapshot whose counts alone keep it well inside the limits.
[[nodiscard]] Status checkStorableSourceSnapshot(const model::SourceSnapshot& snapshot,
                                                 const model::SourceColumnCells& cellsOf = {});

namespace detail {
// The same three with the limits and the length cap given, so that tests reach them with small
// snapshots.
struct SourceArchiveLimits {
  model::MsgpackLimits msgpack;
  std::size_t maxBytes = 0;
};
SourceArchiveLimits sourceArchiveLimits();
[[nodiscard]] Result<std::string>
encodeSourceSnapshot(const model::SourceSnapshot& snapshot, const SourceArchiveLimits& limits,
                     const model::SourceColumnCells& cellsOf = {});
[[nodiscard]] Result<model::SourceSnapshot> decodeSourceSnapshot(std::string_view zstd,
                                                                 const SourceArchiveLimits& limits);
[[nodiscard]] Status checkStorableSourceSnapshot(const model::SourceSnapshot& snapshot,
                                                 const SourceArchiveLimits& limits,
                                                 const model::SourceColumnCells& cellsOf = {});
}  // namespace detail

// ASCII lower case of a hexadecimal hash.
std::string lowerHex(std::string_view hash);

}  // namespace talvex::store
