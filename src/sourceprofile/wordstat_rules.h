// The region rules of the Wordstat profile (internal to the library; tests read them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvex::sourceprofile::detail {

// 1 to 20 comma-separated parts, each trimmed of white space and 1 to 9 ASCII digits of at most
// 100,000,000; 0 only as the only part. The parts in plain decimal joined by ",".
std::optional<std::string> normalizeRegionIds(std::string_view text);
// Not blank once trimmed, and no control character anywhere.
bool regionTextAcceptable(std::string_view text);

}  // namespace talvex::sourceprofile::detail
