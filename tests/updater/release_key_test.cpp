// The program's own build carries the release key of its CMake cache, never the test key: a
// catalog signed with the test key is refused by it.
#include <gtest/gtest.h>

#include "release_key.h"
#include "testkit/update_catalog.h"
#include "updater/catalog.h"

namespace talvex::updater {
namespace {

TEST(ReleaseKey, TheProductRefusesACatalogSignedWithTheTestKey) {
  EXPECT_NE(std::string(release::kReleasePublicKey), std::string(testkit::kTestUpdatePublicKey));
  testkit::TestRelease r;
  r.files = {testkit::artifactFor("x", "https://example.com/talvex")};
  const std::string catalog = testkit::signedCatalog(testkit::manifestJson(r));
  ASSERT_TRUE(verifyEnvelope(catalog, testkit::testUpdatePublicKey()).has_value());
  auto got = verifyEnvelope(catalog, decodePublicKey(release::kReleasePublicKey));
  ASSERT_FALSE(got.has_value());
  // No key configured, or the release's own: either way the test signature is not trusted.
  EXPECT_TRUE(got.error().text() == "ключ проверки обновлений не настроен" ||
              got.error().text() == "подпись обновления не подтверждена")
      << got.error().text();
}

}  // namespace
}  // namespace talvex::updater
