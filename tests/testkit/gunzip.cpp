/*
 * Inflates a gzip stream in 64 KiB steps into a string and checks that zlib reached the stream's
 * end.
 */
#include "testkit/gunzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace talvex::testkit {

std::string gunzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[65536];
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    // Truncated input ends the loop too: with nothing left to read, inflate returns Z_BUF_ERROR
    // instead of Z_OK.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  return out;
}

}  // namespace talvex::testkit
