/*
 * Turns bytes into hexadecimal text: randomHex fills a buffer from OpenSSL, in several calls if
 * need be, and passes it to hexEncode.
 */
#include "core/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace talvex {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    // RAND_bytes takes an int count.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes - filled, INT_MAX));
    // Any answer but 1 is a failure, so a partly filled buffer never becomes an id.
    if (RAND_bytes(buf.data() + filled, chunk) != 1) {
      std::fputs("talvex: the secure random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(chunk);
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string hexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Where char is signed, 0xAF would be negative and index outside the table; unsigned, it gives
    // 10 and 15, written "af".
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace talvex
