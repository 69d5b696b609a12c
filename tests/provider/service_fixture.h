// Shared set-up of the client, Wordstat, account and router tests: services on loopback with no
// proxy, service configs, and a gzip helper for compressed answers and region tables.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "provider/client.h"
#include "provider/router.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"

namespace talvex::provider::fixture {

// Loopback never goes through a proxy the environment may name.
inline void noProxyForLoopback() {
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

inline Config config(const std::string& id, const testkit::FakeSearchService& service,
                     int priority = 0, int maxConcurrency = 0) {
  Config c;
  c.id = id;
  c.name = id;
  c.user = service.user();
  c.key = service.key();
  c.priority = priority;
  c.maxConcurrency = maxConcurrency;
  return c;
}

inline std::string gzip(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A base test: a fake clock and one client per service id over its own HTTP client.
class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override { noProxyForLoopback(); }

  std::unique_ptr<APIProvider> client(const std::string& id, const testkit::FakeSearchService& s,
                                      Config base = {}, HttpOptions http = {},
                                      const catalog::RegionCatalogs* regions = nullptr) {
    Config c = config(id, s);
    c.useMirror = base.useMirror;
    c.engineConcurrency = base.engineConcurrency;
    if (!base.user.empty()) c.user = base.user;
    if (!base.key.empty()) c.key = base.key;
    ServiceEndpoints e = ServiceEndpoints::allAt(s.baseUrl());
    if (!mirror.empty()) e.xmlstockMirror = mirror;
    return std::make_unique<APIProvider>(c, std::make_shared<HttpClient>(http), e, clock, regions);
  }

  testkit::FakeClock clock;
  std::string mirror;  // the mirror address when set
};

}  // namespace talvex::provider::fixture
