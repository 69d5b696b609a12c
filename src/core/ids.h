// Identifiers made by the program: lower-case hexadecimal text of bytes from the operating
// system's secure random source (OpenSSL RAND_bytes), high half of each byte first.
//
// Thread contract: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvex {

// `bytes` random bytes as 2*bytes hexadecimal digits. Terminates the process when the secure
// source fails: a predictable id is worse than no program.
std::string randomHex(std::size_t bytes);

// Lower-case hexadecimal of `data`, high half first.
std::string hexEncode(std::string_view data);

}  // namespace talvex
