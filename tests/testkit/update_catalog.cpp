/*
 * Builds signed update catalogs for tests. manifestJson() turns a release into JSON text, and
 * signedCatalog() wraps such text with an Ed25519 signature over it. The key pair comes from one
 * fixed seed, so the public key given by testUpdatePublicKey() matches what signWithTestKey()
 * signs.
 */
#include "testkit/update_catalog.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>

namespace talvex::testkit {

namespace {

// The test private key's seed.
constexpr std::array<unsigned char, 32> kSeed = {
    0xc3, 0x18, 0x34, 0x33, 0x90, 0x39, 0xda, 0xa9, 0xeb, 0x2b, 0x3d, 0x27, 0x6e, 0x9b, 0xc0, 0x82,
    0x59, 0xeb, 0x3e, 0x61, 0xf9, 0x54, 0x7b, 0x48, 0x26, 0x7a, 0x95, 0x82, 0xc8, 0x17, 0xa5, 0x95};

std::string base64(std::string_view bytes) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL. A 64-byte
  // signature needs 4 * 22 + 1 = 89, and the resize below leaves 88.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string testUpdatePublicKey() {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
  if (key == nullptr) throw std::runtime_error("test key");
  std::string out(32, '\0');
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_PKEY_free(key);
  return out;
}

std::string signWithTestKey(std::string_view message) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t len = signature.size();
  // Ed25519 hashes the message itself, so no digest is named, and it signs in one call without
  // separate updates.
  if (key == nullptr || ctx == nullptr ||
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("test signature");
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return base64(signature);
}

std::string signedCatalog(std::string_view payload) {
  // The payload goes in byte for byte, because the signature covers its exact text; it must
  // already be valid JSON.
  return "{\"payload\":" + std::string(payload) + ",\"signature\":\"" + signWithTestKey(payload) +
         "\"}";
}

TestArtifact artifactFor(std::string_view content, std::string url) {
  TestArtifact a;
  a.url = std::move(url);
  a.sha256 = sha256Hex(content);
  a.size = static_cast<std::int64_t>(content.size());
  return a;
}

std::string manifestJson(const TestRelease& r) {
  // ordered_json keeps the fields in the order they are set here, where the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["schema"] = r.schema;
  j["product"] = r.product;
  j["version"] = r.version;
  j["channel"] = r.channel;
  j["publishedAt"] = r.publishedAt;
  j["minimumVersion"] = r.minimumVersion;
  j["notes"] = r.notes;
  j["files"] = nlohmann::ordered_json::array();
  for (const TestArtifact& a : r.files) {
    nlohmann::ordered_json f;
    f["os"] = a.os;
    f["arch"] = a.arch;
    f["url"] = a.url;
    f["sha256"] = a.sha256;
    f["size"] = a.size;
    j["files"].push_back(f);
  }
  return j.dump();
}

}  // namespace talvex::testkit
