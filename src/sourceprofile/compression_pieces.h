// The capped decoder of stored source archives, handing its output over a piece at a time: a
// reader that walks the document as it comes never holds the whole of it (often ten times the
// snapshot file).
//
// Thread contract: thread-safe; each call uses a decoder of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace talvex::sourceprofile {

// Decodes `compressed` as decompressSource does (the same decoder settings, the same 256 MiB cap
// on the output and the same error texts), giving each decoded piece to `take` in order; a piece
// is valid only during the call. An error of `take` ends the decoding and is returned as it is.
[[nodiscard]] Status
decompressSourcePieces(std::string_view compressed,
                       const std::function<Status(std::string_view piece)>& take);

namespace detail {
// The same with `cap` in place of 256 MiB (the error text stays the one of 256 MiB).
[[nodiscard]] Status
decompressSourcePieces(std::string_view compressed, std::size_t cap,
                       const std::function<Status(std::string_view piece)>& take);
}  // namespace detail

}  // namespace talvex::sourceprofile
