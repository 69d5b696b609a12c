// Decimal integers as the other program's files write them.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvex::sourceprofile {

// A decimal integer with an optional sign and nothing else (no blanks); nothing when it does not
// read or does not fit in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace talvex::sourceprofile
