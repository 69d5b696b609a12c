// TlsTest: a temporary folder, a loopback HTTPS server whose certificate the client trusts, and
// an update client with the test key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testkit/fake_tls_server.h"
#include "testkit/temp_dir.h"
#include "testkit/update_catalog.h"
#include "updater/catalog.h"

namespace talvex::updater::testing {

// A test registers answers with route, builds addresses with url and makes its requests through
// client. These work after SetUp, which creates the server.
class TlsTest : public testkit::TempDirTest {
protected:
  // Loopback is exempted from proxies in both spellings, so a proxy set in the environment does
  // not take the requests.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    TempDirTest::SetUp();
    // A fatal failure in the base only returns from the base's own SetUp, so it has to be checked
    // before its folder is used.
    if (HasFatalFailure()) return;
    server = std::make_unique<testkit::FakeTlsServer>(
        dir(), [this](const testkit::TlsRequest& r) { return answer(r); });
  }
  void TearDown() override {
    // The server's handler uses `mu` and `routes`, which are declared after it and so destroyed
    // before it; stopping it here keeps them alive for its last request.
    server.reset();
    TempDirTest::TearDown();
  }

  // Answers by path from `routes`; 404 otherwise.
  testkit::TlsResponse answer(const testkit::TlsRequest& r) {
    std::lock_guard lock(mu);
    if (auto it = routes.find(r.path); it != routes.end()) return it->second;
    return testkit::TlsResponse{404, {}, "нет", 0, {}, 0, {}};
  }
  // A second call for the same path replaces the first answer.
  void route(const std::string& path, testkit::TlsResponse response) {
    std::lock_guard lock(mu);
    routes[path] = std::move(response);
  }
  static testkit::TlsResponse ok(std::string body) {
    testkit::TlsResponse r;
    r.body = std::move(body);
    return r;
  }
  std::string url(const std::string& path) const { return server->baseUrl() + path; }

  ClientOptions options() const {
    ClientOptions o;
    o.caFile = server->caFile().string();
    return o;
  }
  Client client() const { return Client(testkit::testUpdatePublicKey(), options()); }

  static std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void writeAll(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }

  std::unique_ptr<testkit::FakeTlsServer> server;
  // Guards `routes`, which a test may change while the server is answering.
  std::mutex mu;
  std::map<std::string, testkit::TlsResponse> routes;
};

}  // namespace talvex::updater::testing
