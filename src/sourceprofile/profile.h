// Recovery of an imported project's profile: regions, check settings and the Wordstat options,
// from the profile records a snapshot file keeps after its columns and from the "_settings.ini"
// files of the other program's project folders.
//
// None of these report an error text: a search gives nothing, the settings reader gives empty or
// "invalid" values, the apply operations give false and leave the project as it was (except for
// the review mark that the region confirmation sets before it tests).
//
// Thread contract: thread-safe. The tables are constant; each recovery uses its own decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/records.h"
#include "sourceprofile/compression.h"

namespace talvex::sourceprofile {

using Settings = std::map<std::string, std::string>;

// The Wordstat profile record of a frequency column: searched between `end` and the next block
// marker (at most 1024 starts, each beginning 00 then a byte of at most 2). Gives
// "wordstat_mode", "wordstat_devices", "region_id" (normalised ids, "0" for all regions) and
// "region_text", or nothing when `format` is not "QXv2/0", "QXv2/1" or "QXv2/2", `end` lies
// outside the data, no record is found, or two are (the record must be unambiguous).
std::optional<Settings> parseWordstatProfile(std::string_view data, std::string_view format,
                                             std::int64_t end);

// The `wanted` keys of the nearest "_settings.ini" at or above `projectFolder` up to `root` (an
// empty root is found by walking up to a folder named "Projects" or "Drafts", letter case
// ignored). Empty for a folder that is not absolute, a network path ("//" or two backslashes),
// a folder outside the root, or one at or below a symbolic link. Only the nearest file is read,
// never following a link; when it cannot be used (not a regular file, above 65,536 bytes,
// unreadable) every wanted key reads "invalid". A value of 13 bytes or more reads "invalid"; a
// decimal value above 0 is written in plain decimal.
Settings readSourceSettings(std::string_view projectFolder, std::string_view root,
                            std::initializer_list<std::string_view> wanted);

// The check-settings normalisation the caller's layer owns (the store's rules); it is given in
// because this library lies below the store.
using NormalizeCheckSettings =
    std::function<Result<model::ProjectCheckSettings>(const model::ProjectCheckSettings&)>;

// Derives the project's check settings from the snapshot's frequency column (its Wordstat
// profile is required), its engine columns and the nearest settings file's "WordstatRegions".
// True when `project.checkSettings` was set; false leaves the project unchanged.
bool applyCheckSettings(model::ImportedProject& project, std::string_view root,
                        const model::SourceSnapshot& snapshot,
                        const NormalizeCheckSettings& normalize);

// Sets the project's regions from the last Yandex and Google columns' "region_id" (the text
// format: the snapshot settings "YandexRegion" and "GoogleRegion"), overridden by the nearest
// settings file, when the region catalogues confirm them. Returns whether they were set.
bool applyRegions(model::ImportedProject& project, std::string_view root,
                  const model::SourceSnapshot& snapshot);

// Check settings rebuilt from a stored archive: the compressed raw file and the compressed typed
// snapshot (MessagePack), with the project's id and source path. Nothing on any failure.
std::optional<model::ProjectCheckSettings>
recoverCheckSettings(std::string_view rawZstd, std::string_view snapshotZstd,
                     const model::ImportedProject& project,
                     const NormalizeCheckSettings& normalize);

// What the start-up repairs read of a stored typed snapshot: the format, the settings and, per
// column, kind, end, enabled, enabled_known and settings; other keys are skipped.
[[nodiscard]] Result<model::SourceSnapshot> readStoredSnapshotView(std::string_view snapshotZstd);

}  // namespace talvex::sourceprofile
