// The canonical MessagePack of every package payload, and the corrections content id over it.
//
// Writing follows one set of rules byte for byte (content ids are digests over it): a record is
// a map of its keys in field order, fields marked "omitted when empty" left out when empty and
// not counted; the smallest map, text, list and bin headers; integers in their shortest form,
// the signed 64-bit fields (revisions, durations) always as int 64 (0xd3 and eight bytes); an
// absent nullable value or record as nil, a present list without elements as 0x90.
//
// Reading accepts every standard form, skips keys a record does not declare, refuses bytes
// after the value, and is bounded by the package limits (packageMsgpackLimits) before anything
// is allocated. Encoders refuse a record that those limits would refuse, so every package this
// program writes can be read back.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/msgpack.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/workspace_records.h"

namespace talvex::workspace {

// Most results of one run: 2,000,000 keywords of three columns each.
inline constexpr std::size_t kMaxRunResults = 6'000'000;
// Cells of one corrections package.
inline constexpr std::size_t kMaxCorrectionCells = 100'000;

// Limits of decoding a package payload: lists up to kMaxRunResults, texts up to 16 MiB, byte
// blobs up to 64 MiB (a source run's snapshot), nesting up to 32.
const model::MsgpackLimits& packageMsgpackLimits();

// The label package: version 1, the writing device and the label. It has no event id of its
// own: the label's event id is its identity.
struct AnnotationPackage {
  std::int64_t version = 1;
  std::string deviceId;
  store::CheckAnnotation annotation;

  bool operator==(const AnnotationPackage&) const = default;
};

// Keys: version, event_id, device_id, created_at, project.
[[nodiscard]] Result<std::string> encodeWorkspaceProject(const store::WorkspaceProject& value);
// Keys: version, event_id, device_id, project_id, check_id, status, started_at, completed_at,
// error (omitted when empty), total, completed (omitted when 0), totals_known (omitted when
// false), source (omitted when absent: path, sha256, revision_ns, payload_sha256,
// typed_snapshot_zstd), results (result_status, carried_from_check_id, checked_at omitted when
// empty, check_depth omitted when 0, phrase, engine, position, frequency, url, provider,
// duration_ms, error). Errors: "в пакете съёма больше 6000000 ячеек" and the limits' texts.
[[nodiscard]] Result<std::string> encodeWorkspaceRun(const store::WorkspaceRun& value);
// The same bytes handed to `take` in pieces of about 1 MiB as they are packed, with the results
// made by `results` (the record's own when it has no `each`): neither the results nor the whole
// payload are ever held. Errors: encodeWorkspaceRun's (a result over the limits stops the
// packing there; what was handed over is to be dropped), the results' own.
[[nodiscard]] Status encodeWorkspaceRunInPieces(const store::WorkspaceRun& value,
                                                const store::WorkspaceRunResults& results,
                                                const std::function<void(std::string_view)>& take);
// Keys: version, device_id, annotation (project_id, check_id, label, note, revision_ns,
// event_id).
[[nodiscard]] Result<std::string> encodeAnnotationPackage(const AnnotationPackage& value);
// Keys: version, event_id, device_id, project_id, check_id, cells (phrase, engine, position,
// frequency, url, provider, duration_ms, error, status, depth, revision_ns, event_id). Errors:
// "в пакете исправлений должно быть от 1 до 100000 ячеек" (receivers refuse other counts) and
// the limits' texts.
[[nodiscard]] Result<std::string>
encodeReportCorrections(const store::WorkspaceReportCorrections& value);

// Decoders of one whole payload. Errors: "неверный MessagePack: ..." and the field readers'
// texts ("поле \"key\": ожидается ..."); all final.
[[nodiscard]] Result<store::WorkspaceProject> decodeWorkspaceProject(std::string_view data);
[[nodiscard]] Result<store::WorkspaceRun> decodeWorkspaceRun(std::string_view data);
[[nodiscard]] Result<AnnotationPackage> decodeAnnotationPackage(std::string_view data);
// A run package read from `next`'s pieces of its payload (empty at its end) as
// decodeWorkspaceRun reads the whole payload, but that the results of a run with a source part
// standing before them (as every writer packs it) are passed over and left out: no receiver of
// such a run reads them, and they are most of its bytes. Errors: decodeWorkspaceRun's (for the
// results passed over, only that they end within the payload); `next`'s unchanged.
[[nodiscard]] Result<store::WorkspaceRun>
decodeWorkspaceRunInPieces(const std::function<Result<std::string_view>()>& next);
[[nodiscard]] Result<store::WorkspaceReportCorrections>
decodeReportCorrections(std::string_view data);

// The content id of a corrections package: "correction-" and the lower-case SHA-256 of the
// encoding of a copy with empty event and device ids and the cells sorted by phrase, then engine
// (byte order). The same content gives the same id on every device. Errors: "пакет исправлений
// содержит повторную ячейку" for two cells of one phrase and engine; the encoder's errors.
[[nodiscard]] Result<std::string> correctionEventID(const store::WorkspaceReportCorrections& value);

}  // namespace talvex::workspace
