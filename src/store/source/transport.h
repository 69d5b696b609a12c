// The transport form of a source check between devices: the rules that make a snapshot fit to
// leave the device (paths, URLs, column profiles, cell fields), the encoder and the strict
// decoder with their limits.
//
// Thread contract: thread-safe; pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

// A snapshot the transport's size limits refuse (payload, unpacked form, corpus): it cannot
// travel however often it is tried, so a publication passes it over and goes on with the rest.
extern const ErrorIdentity ErrSourceTooLargeToTravel;

// The kept entries of a column's settings: "region_id" (1 to 100,000,000) and "check_until" (1 to
// 10,000) in canonical decimal form, "region_text" of 1 to 1200 bytes without control
// characters, and "domain" when it is a bare yandex or google host name; nothing when none is
// kept.
std::optional<std::map<std::string, std::string>>
sanitizedSourceProfile(const std::map<std::string, std::string>& settings);

// Whether a snapshot path relative to the import root may travel: 1 to 2048 bytes, no ":" and no
// control character, and, with backslashes read as "/", no empty, "." or ".." segment.
bool validSourceTransportPath(std::string_view path);

// The copy fit to leave the device: no snapshot settings, column profiles sanitised, in every
// cell no extra string, a generic error text for any error text, and a sanitised URL.
model::SourceSnapshot sanitizedSourceSnapshot(const model::SourceSnapshot& snapshot);
// The same change made on `snapshot` itself, for a copy nobody else reads.
void sanitizeSourceSnapshot(model::SourceSnapshot& snapshot);
// The change of one cell: what sanitizeSourceSnapshot does to each, for cells read apart.
void sanitizeSourceCell(model::SourceSnapshotCell& cell);
// Whether sanitizedSourceSnapshot would change nothing, found without making the copy.
bool isSanitizedSourceSnapshot(const model::SourceSnapshot& snapshot);

// Whether every receiver would take a payload this device encoded of `snapshot` (sanitised), as
// decodeSourceTransport checks it, without decoding it again: the same texts, in its order, for
// all but the checks the program's own encoding always passes (its hash and its schema). The
// unpacked size is counted as the payload is unpacked, nothing of it kept.
[[nodiscard]] Status checkOutgoingSourceTransport(std::string_view path, std::string_view sha256,
                                                  std::int64_t revisionNs,
                                                  const model::SourceSnapshot& snapshot,
                                                  std::string_view payload);
// The same for a snapshot whose cells were left out and packed apart, one per keyword in every
// column, each through sanitizeSourceCell: the checks of its cells are the packing's own.
[[nodiscard]] Status checkOutgoingSourceTransportWithoutCells(std::string_view path,
                                                              std::string_view sha256,
                                                              std::int64_t revisionNs,
                                                              const model::SourceSnapshot& snapshot,
                                                              std::string_view payload);

// The payload of a snapshot (compressed MessagePack) and its lower-case SHA-256.
struct SourceTransportPayload {
  std::string bytes;
  std::string sha256;
};
[[nodiscard]] Result<SourceTransportPayload>
encodeSourceTransport(const model::SourceSnapshot& snapshot);
// The lower-case SHA-256 of a payload, as encodeSourceTransport gives it.
std::string sourceTransportSha256(std::string_view payload);

// A stored archive's typed snapshot and keyword ids. Errors: the decoders' errors; "корпус
// исходного архива повреждён" when their lengths differ.
struct DecodedSourceArchive {
  model::SourceSnapshot snapshot;
  std::vector<std::int64_t> keywordIds;
};
[[nodiscard]] Result<DecodedSourceArchive> decodeSourceArchive(std::string_view snapshotZstd,
                                                               std::string_view keywordIdsZstd);

// The snapshot a payload from another device carries, checked before anything is kept: revision,
// path, file hash, payload size and hash, unpacking capped at 128 MiB, one strictly typed value
// with no bytes after it, corpus limits, cell counts, and that it is already sanitised. Errors:
// the first failed check's text (see the .cpp).
[[nodiscard]] Result<model::SourceSnapshot>
decodeSourceTransport(std::string_view path, std::string_view sha256, std::int64_t revisionNs,
                      std::string_view payloadSha256, std::string_view payload);

// decodeSourceTransport's checks, in its order and with its texts, made as the payload is
// decoded: the snapshot comes back with every column's cells left out, to be read again from the
// payload (StoredSnapshotCells), so that it never holds them all. A payload the stream does not
// take is decoded whole, for its error or for the whole snapshot: `whole` then says so.
struct TransportSnapshot {
  model::SourceSnapshot snapshot;
  bool whole = false;  // the cells are in `snapshot`
};
[[nodiscard]] Result<TransportSnapshot>
decodeSourceTransportWithoutCells(std::string_view path, std::string_view sha256,
                                  std::int64_t revisionNs, std::string_view payloadSha256,
                                  std::string_view payload);

class Store;
struct WorkspaceRun;
struct WorkspaceRunResults;

// Fills `run` (project and check id set) as a source run when its check has an archive: version
// 2, the sanitised payload with the archive's path, hash and revision, and three results per
// keyword (yandex, google, frequency). The payload passes the receiver's checks before it is
// given out. Returns false, with `run` unchanged, for a run without archive. Errors: the
// archive's and decoders' errors, "некорректный относительный путь снимка", the receiver's
// refusals; a size refusal as "исходный снимок «path» не передан на другие устройства: " and its
// text, with ErrSourceTooLargeToTravel.
[[nodiscard]] Result<bool> exportSourceRun(Store& store, const Context& ctx, WorkspaceRun& run);
// The same with the results left out of `run` and made one at a time by `results` as they are
// written: the stored snapshot is read as it is decoded, a block of cells at a time, and never
// held whole, nor are the results. `results` reads the store's archive as it was read here.
[[nodiscard]] Result<bool> exportSourceRunStreamed(Store& store, const Context& ctx,
                                                   WorkspaceRun& run, WorkspaceRunResults& results);

namespace detail {
// With true, the export decodes the stored snapshot whole, as it once did: the seam that
// compares the two ways. False by default.
void setWholeSourceExportForTesting(bool whole);
}  // namespace detail

// Records the source run of a run package from another device: checks it, saves the snapshot
// as a transported source check and marks the event applied. Returns whether it was newly
// recorded (false when the event was applied before; nothing is changed then). Errors:
// "исходный снимок требует вторую версию протокола", "некорректная дата исходного съёма", the
// decoder's refusals, "идентификатор снимка принадлежит другому исходному проекту или пути" for a
// check id of another project, the writer's errors. A refused package changes nothing.
[[nodiscard]] Result<bool> applySourceRun(Store& store, const Context& ctx,
                                          std::string_view packagePath, const WorkspaceRun& run);

}  // namespace talvex::store
