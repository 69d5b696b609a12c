// Fetching and checking catalogs over loopback HTTPS: statuses, redirects, sizes, trust.
#include <gtest/gtest.h>

#include "testkit/fake_service.h"
#include "tls_fixture.h"

namespace talvex::updater {
namespace {

using testing::TlsTest;
using testkit::TlsResponse;

// The empty subclass gives these tests their own suite name, since GoogleTest names the suite
// after the fixture class.
class FetchTest : public TlsTest {};

// Success is reduced to the byte count, which is enough for the tests on redirects and limits.
// Tests that care about the content call fetchCatalog themselves.
std::string fetchText(const Client& c, const std::string& address) {
  auto got = c.fetchCatalog(Context::background(), address, "0.4.12");
  return got ? "ok:" + std::to_string(got->size()) : got.error().text();
}

TEST_F(FetchTest, ReturnsTheBytesAndSendsItsHeaders) {
  route("/talvex/stable.json?x=1", ok("  {\"any\": \"bytes\"}\n"));
  auto got = client().fetchCatalog(Context::background(), url("/talvex/stable.json?x=1"), "0.4.12");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The body comes back with its surrounding blanks and is not judged as a catalog. Checking is
  // left to a later step, so fetching must not alter the bytes.
  EXPECT_EQ(*got, "  {\"any\": \"bytes\"}\n");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Talvex/0.4.12");
}

TEST_F(FetchTest, StatusOtherThan200) {
  EXPECT_EQ(fetchText(client(), url("/missing")), "каталог обновлений: HTTP 404");
}

TEST_F(FetchTest, FiveRedirectsAreFollowedTheSixthIsNot) {
  for (int i = 0; i < 6; ++i)
    route("/r" + std::to_string(i), TlsResponse::redirect("/r" + std::to_string(i + 1)));
  // This replaces the redirect that the loop set for /r5. The chain /r0 to /r5 is then five
  // redirects and six requests, ending in the four bytes of "five".
  route("/r5", ok("five"));
  EXPECT_EQ(fetchText(client(), url("/r0")), "ok:4");
  EXPECT_EQ(server->requestCount(), 6u);

  // With /r5 redirecting again, the client makes six more requests, 12 in total, and gives up at
  // the sixth redirect.
  route("/r5", TlsResponse::redirect("/r6"));
  route("/r6", ok("six"));
  EXPECT_EQ(fetchText(client(), url("/r0")), "сервер обновлений недоступен");
  EXPECT_EQ(server->requestCount(), 12u);  // /r6 is never asked for
}

TEST_F(FetchTest, ARedirectToPlainHttpIsRefusedBeforeItIsFollowed) {
  testkit::FakeHttpServer plain(
      [](const testkit::FakeRequest&) { return testkit::FakeResponse::json("{}"); });
  route("/c", TlsResponse::redirect(plain.baseUrl() + "/stable.json", 301));
  EXPECT_EQ(fetchText(client(), url("/c")), "сервер обновлений недоступен");
  // Counting connections rather than requests shows that the client did not even open a socket to
  // the plain server.
  EXPECT_EQ(plain.connections(), 0);
}

// 1048576 is 1024 * 1024 and still accepted; one byte more fails as an unreadable catalog instead
// of being cut to the limit.
TEST_F(FetchTest, AtMostOneMebibyte) {
  route("/exact", ok(std::string(1048576, 'a')));
  route("/over", ok(std::string(1048577, 'a')));
  EXPECT_EQ(fetchText(client(), url("/exact")), "ok:1048576");
  EXPECT_EQ(fetchText(client(), url("/over")), "не удалось прочитать каталог обновлений");
}

TEST_F(FetchTest, RefusesAddressesAndUntrustedServers) {
  EXPECT_EQ(fetchText(client(), "http://127.0.0.1:1/x"), "для обновлений нужен полный HTTPS-адрес");
  route("/ok", ok("{}"));
  // Without the test certificate the server is one nobody vouches for.
  Client untrusted(testkit::testUpdatePublicKey());
  EXPECT_EQ(fetchText(untrusted, url("/ok")), "сервер обновлений недоступен");
  // The same address works for the client with the test certificate, so the refusal above was
  // about trust and not about the route.
  EXPECT_EQ(fetchText(client(), url("/ok")), "ok:2");
}

TEST_F(FetchTest, ABodyThatBreaksOffIsUnreadable) {
  TlsResponse cut = ok("{\"payload\":");
  // The reply ends 100 bytes short. That is reported as a failed read, separate from a server that
  // can't be reached.
  cut.missingBytes = 100;
  route("/cut", cut);
  EXPECT_EQ(fetchText(client(), url("/cut")), "не удалось прочитать каталог обновлений");
}

class CheckTest : public TlsTest {
protected:
  // Only the third file matches linux/amd64 exactly. The others are near misses: another
  // architecture, a capital letter in the system name and a longer architecture name. Choosing by
  // position, ignoring case or matching a prefix would pick the wrong one.
  testkit::TestRelease release(std::string version = "0.5.0") {
    testkit::TestRelease r;
    r.version = std::move(version);
    r.files = {file("linux", "arm64", "arm"), file("Linux", "amd64", "upper"),
               file("linux", "amd64", "first"), file("linux", "amd64-v2", "other")};
    return r;
  }
  // The name goes into the address, so a test can tell from the URL which file was chosen.
  static testkit::TestArtifact file(std::string os, std::string arch, const std::string& name) {
    auto a = testkit::artifactFor(name, "https://example.com/" + name);
    a.os = std::move(os);
    a.arch = std::move(arch);
    return a;
  }
  // The installed version is fixed at 0.4.12 on linux/amd64, and the release versions in the tests
  // are chosen around it. Each call replaces the route, so one test can check several releases in
  // turn.
  Result<CheckResult> check(const testkit::TestRelease& r) {
    route("/stable.json", ok(testkit::signedCatalog(testkit::manifestJson(r))));
    return client().checkWithCatalog(Context::background(), url("/stable.json"), "0.4.12", "linux",
                                     "amd64");
  }
};

TEST_F(CheckTest, ANewerReleaseGivesTheFirstExactPlatformFile) {
  auto got = check(release());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->artifact.has_value());
  EXPECT_EQ(got->artifact->url, "https://example.com/first");
  EXPECT_EQ(got->manifest.version, "0.5.0");
  // The expected catalog is signed anew here, so the comparison depends on the test signing giving
  // the same bytes for the same manifest.
  EXPECT_EQ(got->catalog, testkit::signedCatalog(testkit::manifestJson(release())));
}

TEST_F(CheckTest, TheSameOrAnOlderReleaseIsCurrentEvenWithoutAFile) {
  for (const std::string version : {"0.4.12", "0.4.11"}) {
    auto r = release(version);
    // The only file is for another platform. A newer release would fail for that reason, so the
    // version must be compared before a file is looked for.
    r.files = {file("windows", "amd64", "w")};
    auto got = check(r);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_FALSE(got->artifact.has_value()) << version;
  }
}

TEST_F(CheckTest, MinimumVersionAndMissingPlatform) {
  auto r = release();
  // The installed 0.4.12 is below this minimum, though the release itself is newer. Raising no
  // error at exactly 0.4.12, as checked next, makes the bound inclusive.
  r.minimumVersion = "0.4.13";
  auto got = check(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "для этого релиза сначала обновите программу до 0.4.13");

  r.minimumVersion = "0.4.12";
  EXPECT_TRUE(check(r).has_value());

  // Clearing the minimum leaves the missing platform as the only obstacle; "AMD64" does not count
  // as amd64.
  r.minimumVersion.clear();
  r.files = {file("linux", "AMD64", "a"), file("windows", "amd64", "w")};
  got = check(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "релиз пока не содержит файл для linux/amd64");
}

TEST_F(CheckTest, ACatalogSignedForAnotherKeyIsRefused) {
  route("/stable.json", ok(testkit::signedCatalog(testkit::manifestJson(release()))));
  // The key has the required 32 bytes, so it passes the length check and fails only at the
  // signature. The usual options keep the connection itself working.
  Client other(std::string(32, 'k'), options());
  auto got = other.checkWithCatalog(Context::background(), url("/stable.json"), "0.4.12", "linux",
                                    "amd64");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "подпись обновления не подтверждена");
}

TEST_F(CheckTest, SaveCatalogVerifiesAndReplacesWhole) {
  const std::string catalog = testkit::signedCatalog(testkit::manifestJson(release()));
  const auto path = dir() / "updates" / "0.5.0" / "stable.json";
  ASSERT_TRUE(client().saveCatalog(catalog, path).has_value());
  EXPECT_EQ(readAll(path), catalog);
  // The test never creates this folder, so saveCatalog must do it, with access for the owner only.
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
            std::filesystem::perms::owner_all);

  std::string broken = catalog;
  broken[broken.find("0.5.0")] = '9';
  auto st = client().saveCatalog(broken, path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "подпись обновления не подтверждена");
  // One blank over the mebibyte limit gets the size message, not the signature one, so the length
  // is checked first.
  st = client().saveCatalog(std::string(1048577, ' '), path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "неверный размер каталога обновлений");
  EXPECT_EQ(readAll(path), catalog);
  // Counting the folder's entries shows that neither the successful save nor the two refused ones
  // left a temporary file beside the catalog.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace talvex::updater
