// SHA-256 of test data as 64 lower-case hexadecimal digits, computed apart from the code under
// test.
#pragma once

#include <string>
#include <string_view>

namespace talvex::testkit {

std::string sha256Hex(std::string_view data);

}  // namespace talvex::testkit
