// The decoder of stored blobs with its output cap as a parameter, so tests need not produce
// 256 MiB to reach it (internal to the library).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::sourceprofile::detail {

// decompressSource with `cap` in place of 256 MiB (the error text stays the one of 256 MiB).
[[nodiscard]] Result<std::string> decompressSource(std::string_view compressed, std::size_t cap);

}  // namespace talvex::sourceprofile::detail
