/*
 * Hashes the bytes with OpenSSL's one-shot digest call and spells the result in hexadecimal.
 */
#include "testkit/sha256.h"

#include <openssl/evp.h>

namespace talvex::testkit {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa5 gives "a5".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace talvex::testkit
