/*
 * Wraps OpenSSL for SHA-256 and Ed25519 and decodes the Base64 and hex texts that carry keys,
 * signatures and digests. Sha256 is a running hash: construct it, feed it with update, then take
 * hexDigest last. The decoders return nothing on malformed text and leave the length of the result
 * to their callers, while verifyEd25519 checks its lengths itself and answers every failure with
 * false.
 */
#include "updater/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "core/ids.h"

namespace talvex::updater {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so a State whose context was never made can still be destroyed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a few bytes: nothing sensible is left to do.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Defaulted here, where State is complete, because deleting it through a unique_ptr needs the full
// type.
Sha256::~Sha256() = default;

// Pieces must come in order; how the data is split does not affect the digest. An empty piece may
// have a null pointer and is skipped.
void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

// Finishes the context, so call it once and make no update after it. `length` becomes 32 for
// SHA-256, which keeps the rest of the larger buffer out of the text.
std::string Sha256::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), length));
}

namespace {

// The standard alphabet; the URL variant's "-" and "_" give -1, and so does "=", which
// decodeBase64 handles before calling.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts just in the last two places of the final group; elsewhere "=" falls through
      // to base64Value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t group =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    // The bits that padding leaves over must be zero: one text for one byte string.
    if (padding == 1 && (group & 0xff) != 0) return std::nullopt;
    // "QQ==" gives the group 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose leftover
    // bits are not zero, and is refused.
    if (padding == 2 && (group & 0xffff) != 0) return std::nullopt;
  }
  return out;
}

// Takes digits in either case: "4a" gives 4 * 16 + 10 = 74. An empty text decodes to an empty
// string, not to a failure.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool verified = false;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore takes the
  // message in one call and not in pieces.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    // Just 1 means a match; 0 and negative error results both leave `verified` false.
    verified = EVP_DigestVerify(
                   ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return verified;
}

// Folds ASCII letters alone; other bytes must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace talvex::updater
