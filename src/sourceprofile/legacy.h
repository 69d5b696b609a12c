// The older UTF-16 text format (internal to the library).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace talvex::sourceprofile::detail {

// The whole file, byte-order mark included. Dates of positions are read in the time zone
// "Europe/Moscow" from the operating system's zone database, whatever the machine's own zone.
// Like the binary format, at most 2,000,000 keyword records; and a snapshot whose stored form
// would need more than 256 MiB is refused before its columns are built.
[[nodiscard]] Result<model::SourceSnapshot> parseLegacySnapshot(std::string_view data);

// The same with the two limits given (tests).
struct LegacyLimits {
  std::size_t maxRecords = 0;
  std::size_t maxStoredBytes = 0;
};
[[nodiscard]] Result<model::SourceSnapshot> parseLegacySnapshot(std::string_view data,
                                                                const LegacyLimits& limits);

// The same, every cell read and checked, with the columns' cells left out: they are read again
// by legacyColumnCellsReader.
[[nodiscard]] Result<model::SourceSnapshot> parseLegacySnapshotWithoutCells(std::string_view data);
// The reader of the cells left out of `snapshot`, made by parseLegacySnapshotWithoutCells from
// `data`; it keeps both by reference and decodes each record as it reads it.
model::SourceColumnCells legacyColumnCellsReader(std::string_view data,
                                                 const model::SourceSnapshot& snapshot);

// yyyyMMddHHmmss (exactly 14 digits) in "Europe/Moscow" as Unix seconds; nothing when the text
// is not such a date; the zone database's own error when the zone cannot be loaded.
[[nodiscard]] Result<std::optional<std::int64_t>> moscowSeconds(std::string_view text);

}  // namespace talvex::sourceprofile::detail
