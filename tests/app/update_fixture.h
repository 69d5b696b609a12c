// UpdateAppTest: AppTest with a loopback HTTPS server serving a signed catalog of release 0.5.0
// and its file, and the App's update options pointed at it (the test key, the server's
// certificate).
#pragma once

#include "app/update_controller.h"
#include "app_fixture.h"
#include "testkit/fake_tls_server.h"
#include "testkit/update_catalog.h"

namespace talvex::app::testing {

using testkit::readAll;
using testkit::writeAll;

// The server calls answer() for each request, and answer() picks a canned response by path. Tests
// change what the App sees by replacing those responses, even while the server is up.
class UpdateAppTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // here before dir() is used.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir() / "tls");
    // The content is the same on every run and repeats after 251 bytes, for example byte 20 is 260
    // % 251 = 9.
    release = std::string(300000, '\0');
    for (std::size_t i = 0; i < release.size(); ++i)
      release[i] = static_cast<char>(i * 13 % 251);
    server = std::make_unique<testkit::FakeTlsServer>(
        dir() / "tls", [this](const testkit::TlsRequest& r) { return answer(r); });
    // Must follow the server's creation, because the manifest holds a file URL built from
    // baseUrl().
    serveRelease("0.5.0");
  }
  void TearDown() override {
    // The App goes first, so it is closed while its server still exists. It may be null if SetUp()
    // or open() failed.
    if (app) (void)app->close();
    app.reset();
    server.reset();
    AppTest::TearDown();
  }

  testkit::TlsResponse answer(const testkit::TlsRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/talvex/stable.json") return catalogResponse;
    if (r.path == "/files/talvex") return fileResponse;
    return testkit::TlsResponse{404, {}, "", 0, {}, 0, {}};
  }
  // Replaces both responses, dropping any set by the setters below. Only the manifest changes with
  // the version; the file's bytes stay those of release.
  void serveRelease(const std::string& version) {
    testkit::TestRelease r;
    r.version = version;
    r.notes = "Новая версия " + version;
    r.files = {testkit::artifactFor(release, server->baseUrl() + "/files/talvex")};
    std::lock_guard lock(mu);
    catalog = testkit::signedCatalog(testkit::manifestJson(r));
    catalogResponse = testkit::TlsResponse{};
    catalogResponse.body = catalog;
    fileResponse = testkit::TlsResponse{};
    fileResponse.body = release;
  }
  void setFileResponse(testkit::TlsResponse r) {
    std::lock_guard lock(mu);
    fileResponse = std::move(r);
  }
  void setCatalogResponse(testkit::TlsResponse r) {
    std::lock_guard lock(mu);
    catalogResponse = std::move(r);
  }
  std::size_t requestsFor(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server->requests())
      n += r.path == path ? 1 : 0;
    return n;
  }

  std::string catalogUrl() const { return server->baseUrl() + "/talvex/stable.json"; }

  AppOptions updateOptions(bool fakeClock = true) {
    AppOptions o = options();
    if (!fakeClock) o.clock = nullptr;
    o.updates.publicKey = testkit::kTestUpdatePublicKey;
    o.updates.defaultManifestUrl = catalogUrl();
    o.updates.caFile = server->caFile().string();
    return o;
  }
  // Opens the App; with `window` it has a window context, as the desktop program has.
  void openUpdates(AppOptions o, bool window) {
    // A fatal failure inside open() does not stop this function, so startup must be skipped
    // explicitly.
    open(std::move(o));
    if (HasFatalFailure()) return;
    if (window) {
      app->startup(Context::background());
    } else {
      app->startup();
    }
  }

  // The "update:event" payloads so far.
  std::vector<Json> updateEvents() {
    std::vector<Json> out;
    for (const Event& e : events.all()) {
      if (e.name == "update:event") out.push_back(e.payload);
    }
    return out;
  }

  // Fixed to 0.5.0, whatever version serveRelease() was last given.
  std::filesystem::path versionFolder() const { return dir() / "updates" / "0.5.0"; }

  std::string release;
  std::unique_ptr<testkit::FakeTlsServer> server;
  // Guards catalog and both responses, which answer() reads while a test may be replacing them.
  mutable std::mutex mu;
  // The signed catalog from the last serveRelease(); setCatalogResponse() leaves it unchanged.
  std::string catalog;
  testkit::TlsResponse catalogResponse;
  testkit::TlsResponse fileResponse;
};

}  // namespace talvex::app::testing
