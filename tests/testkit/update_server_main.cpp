// talvex_update_server: a signed update catalog and its release file over loopback HTTPS, for the
// window's tests that quit while an update check or download runs.
//
//   talvex_update_server <certificate folder>
//
// Writes the server's certificate to <certificate folder>/test-ca.pem, prints its address
// ("https://127.0.0.1:<port>") as one line and serves until SIGTERM or SIGINT:
//   /talvex/stable.json       the catalog of version 99.0.0 signed with the test key;
//   /slow/talvex/stable.json  the same catalog, its body held back until the client goes;
//   /files/talvex             the release file (4 MiB), trickling 4 KiB every 100 ms.
#include <csignal>
#include <cstdio>
#include <string>

#include "testkit/fake_tls_server.h"
#include "testkit/update_catalog.h"

int main(int argc, char** argv) {
  using namespace talvex::testkit;
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvex_update_server <certificate folder>\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string release(4 << 20, 'r');
  std::string catalog;
  FakeTlsServer server(argv[1], [&](const TlsRequest& r) {
    TlsResponse answer;
    if (r.path == "/talvex/stable.json" || r.path == "/slow/talvex/stable.json") {
      answer.body = catalog;
      if (r.path.starts_with("/slow/")) answer.stallAfter = 0;
    } else if (r.path == "/files/talvex") {
      answer.body = release;
      answer.chunk = 4096;
      answer.pause = std::chrono::milliseconds(100);
    } else {
      answer.status = 404;
    }
    return answer;
  });
  TestRelease r;
  r.version = "99.0.0";
  r.files = {artifactFor(release, server.baseUrl() + "/files/talvex")};
  catalog = signedCatalog(manifestJson(r));
  std::printf("%s\n", server.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
