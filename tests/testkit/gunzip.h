// Unpacks a gzip stream with zlib, apart from the code under test.
#pragma once

#include <string>
#include <string_view>

namespace talvex::testkit {

// The unpacked bytes; a failure of the test (and what was unpacked) when `data` is not one whole
// gzip stream.
std::string gunzip(std::string_view data);

}  // namespace talvex::testkit
