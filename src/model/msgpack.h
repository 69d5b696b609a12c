// MessagePack forms of the records that travel inside sync packages and stored blobs.
//
// Each record is a map keyed by snake-case names, every key written (ImportedProject leaves out
// its optional keys when empty, as its readers expect); integers in their shortest form.
// Reading is bounded (sizes, counts and depth limited before anything is allocated), refuses a
// value of the wrong type with a text naming the key, and ignores keys it does not know, so
// packages from newer versions still read. A missing key or nil leaves the field empty.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/records.h"

namespace talvex::model {

// Limits of one unpacked document. Counts are also capped by the input's own length, so a
// header that declares more elements than the bytes could hold fails before any allocation.
struct MsgpackLimits {
  std::size_t maxArray = 1'000'000;
  std::size_t maxMap = 100'000;
  std::size_t maxString = 16u << 20;
  std::size_t maxBin = 64u << 20;
  std::size_t maxExt = 1u << 20;
  std::size_t maxDepth = 32;
};

// The fewest bytes a cell and a keyword take in the MessagePack form of a snapshot (every field at
// its shortest): what a snapshot will need in its stored form is known from its counts alone.
inline constexpr std::size_t kMinPackedSourceCell = 172;
inline constexpr std::size_t kMinPackedSourceKeyword = 24;

std::string toMsgpack(const ProjectCheckSettings& value);
std::string toMsgpack(const WordstatSettings& value);
std::string toMsgpack(const CheckSources& value);
std::string toMsgpack(const TreeNode& value);
// Without `keywordId`; duration_ms and revision_ns always as int 64.
std::string toMsgpack(const ReportCellCorrection& value);
std::string toMsgpack(const ImportedKeyword& value);
std::string toMsgpack(const ImportedProject& value);
// Keys in field order, the fields marked "omitted when empty" left out when empty; the signed
// 64-bit fields (checked_at, error_code, sort and the suffix numbers) always as int 64.
std::string toMsgpack(const SourceSnapshot& value);

// Each reads one whole document; trailing bytes are refused.
[[nodiscard]] Result<ProjectCheckSettings>
projectCheckSettingsFromMsgpack(std::string_view data, const MsgpackLimits& limits = {});
[[nodiscard]] Result<WordstatSettings>
wordstatSettingsFromMsgpack(std::string_view data, const MsgpackLimits& limits = {});
[[nodiscard]] Result<CheckSources> checkSourcesFromMsgpack(std::string_view data,
                                                           const MsgpackLimits& limits = {});
[[nodiscard]] Result<TreeNode> treeNodeFromMsgpack(std::string_view data,
                                                   const MsgpackLimits& limits = {});
// `keywordId` stays 0: the reader maps the phrase to its own keyword.
[[nodiscard]] Result<ReportCellCorrection>
reportCellCorrectionFromMsgpack(std::string_view data, const MsgpackLimits& limits = {});
[[nodiscard]] Result<ImportedKeyword> importedKeywordFromMsgpack(std::string_view data,
                                                                 const MsgpackLimits& limits = {});
[[nodiscard]] Result<ImportedProject> importedProjectFromMsgpack(std::string_view data,
                                                                 const MsgpackLimits& limits = {});
[[nodiscard]] Result<SourceSnapshot> sourceSnapshotFromMsgpack(std::string_view data,
                                                               const MsgpackLimits& limits = {});

}  // namespace talvex::model
