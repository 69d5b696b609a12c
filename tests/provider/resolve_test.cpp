// Requests that wait on name resolution. The executable supplies its own getaddrinfo (libcurl's
// resolver thread calls it through the dynamic linker), so one name can hang as a slow or
// unreachable name server would, without any network; every other name goes to the system's.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/error.h"
#include "provider/http_client.h"

namespace {

constexpr const char* kHangingName = "resolve-hangs.test";

std::mutex gMu;
std::condition_variable gCv;
int gLookups = 0;        // guarded by gMu: lookups of the hanging name since the test began
int gWaiting = 0;        // guarded by gMu
bool gReleased = false;  // guarded by gMu

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node != nullptr && std::strcmp(node, kHangingName) == 0) {
    std::unique_lock lock(gMu);
    ++gLookups;
    ++gWaiting;
    gCv.notify_all();
    // A stuck name server, bounded so that a faulty test still ends.
    gCv.wait_for(lock, std::chrono::seconds(30), [] { return gReleased; });
    --gWaiting;
    gCv.notify_all();
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace talvex::provider {
namespace {

// Each test starts with the name server stuck and no lookup seen (a repeated run included), and
// leaves no lookup behind for the next one to count.
class NameResolution : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    std::unique_lock lock(gMu);
    ASSERT_TRUE(gCv.wait_for(lock, std::chrono::seconds(30), [] { return gWaiting == 0; }))
        << "a lookup of an earlier test is still stuck";
    gLookups = 0;
    gReleased = false;
  }
  void TearDown() override {
    std::unique_lock lock(gMu);
    gReleased = true;
    gCv.notify_all();
    EXPECT_TRUE(gCv.wait_for(lock, std::chrono::seconds(30), [] { return gWaiting == 0; }))
        << "a stuck lookup did not end once released";
  }
};

TEST_F(NameResolution, CancellationEndsARequestStillResolving) {
  HttpClient client;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return client.get(c, std::string("http://") + kHangingName + ":8080/x", {});
  });
  {
    std::unique_lock lock(gMu);
    ASSERT_TRUE(gCv.wait_for(lock, std::chrono::seconds(10), [] { return gLookups > 0; }))
        << "the name was never looked up";
  }
  cancel();
  // The resolver is still stuck: the request must not wait for it. A ceiling only, well below
  // the stuck lookup's own 30 s.
  const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(gMu);
    gReleased = true;
    gCv.notify_all();
  }
  ASSERT_TRUE(ended) << "the request waited for the resolver";
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().text();

  // The abandoned lookup ends on its own once the name server answers.
  std::unique_lock lock(gMu);
  EXPECT_TRUE(gCv.wait_for(lock, std::chrono::seconds(10), [] { return gWaiting == 0; }));
}

}  // namespace
}  // namespace talvex::provider
