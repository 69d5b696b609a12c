// The older UTF-16 text format (internal to the library).
#pragma once

#include <string_view>

#include "core/error.h"
#include "model/records.h"

namespace talvex::sourceprofile::detail {

// The whole file, byte-order mark included. Dates of positions are read in the time zone
// "Europe/Moscow" from the operating system's zone database, whatever the machine's own zone.
[[nodiscard]] Result<model::SourceSnapshot> parseLegacySnapshot(std::string_view data);

// yyyyMMddHHmmss (exactly 14 digits) in "Europe/Moscow" as Unix seconds; nothing when the text
// is not such a date; the zone database's own error when the zone cannot be loaded.
[[nodiscard]] Result<std::optional<std::int64_t>> moscowSeconds(std::string_view text);

}  // namespace talvex::sourceprofile::detail
