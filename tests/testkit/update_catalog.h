// Signed update catalogs for the tests: the test key pair (test use only; the program's own
// build never carries it), signing with it, and manifests built from a few fields.
#pragma once

#include "testkit/sha256.h"  // sha256Hex, for the artifacts

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::testkit {

// The test key pair's public half in the program's built-in form (Base64 and a line end).
inline constexpr char kTestUpdatePublicKey[] = "ft6vuNrbEUnCngONmrlrsoe+ei9jVb8qcVoftAhUsk8=\n";

// The public key's 32 raw bytes.
std::string testUpdatePublicKey();
// Base64 of the pure Ed25519 signature of `message` with the test private key.
std::string signWithTestKey(std::string_view message);
// {"payload":<payload exactly as given>,"signature":"<its signature>"}.
std::string signedCatalog(std::string_view payload);

struct TestArtifact {
  std::string os = "linux";
  std::string arch = "amd64";
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// An artifact for `content` served at `url`.
TestArtifact artifactFor(std::string_view content, std::string url);

struct TestRelease {
  std::int64_t schema = 1;
  std::string product = "talvex";
  std::string version = "0.5.0";
  std::string channel = "stable";
  std::string publishedAt = "2026-02-01T10:00:00Z";
  std::string minimumVersion;
  std::string notes = "Исправления";
  std::vector<TestArtifact> files;
};

// The manifest's compact JSON, keys in the catalog's order.
std::string manifestJson(const TestRelease& release);

}  // namespace talvex::testkit
