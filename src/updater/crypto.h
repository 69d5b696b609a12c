// The digests and signatures of updates, over OpenSSL: streaming SHA-256, pure Ed25519
// verification, and the strict decoders of the catalog's Base64 and hexadecimal texts.
//
// Thread contract: Sha256 is thread-compatible (one object per stream); the functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvex::updater {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hexDigest();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard Base64 with padding, nothing else (no blanks, no line breaks, no URL alphabet, no
// stray bits in the last group); nothing when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text);

// Hexadecimal digits of either case, in pairs; nothing otherwise.
std::optional<std::string> decodeHex(std::string_view text);

// Pure Ed25519 (no pre-hashing, no context) of `message` under a 32-byte public key with a
// 64-byte signature; false for every other length.
bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// ASCII case-insensitive equality (digests in either case).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace talvex::updater
