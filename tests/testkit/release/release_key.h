// The release settings of the test build of the program's entry (tests/app): the test key pair's
// public half in place of the release key, no default catalog address. Only that test executable
// includes this file; the program's own build includes the header generated from its CMake cache.
#pragma once
#include <cstdlib>
namespace talvex::release {
inline constexpr char kReleasePublicKey[] = "ft6vuNrbEUnCngONmrlrsoe+ei9jVb8qcVoftAhUsk8=\n";
inline constexpr char kUpdateCatalogURL[] = "";
// The test server's certificate, at the place the build gives (the window's quit tests).
#ifdef TALVEX_TEST_UPDATE_CA_FILE
inline constexpr char kUpdateCAFile[] = TALVEX_TEST_UPDATE_CA_FILE;
#else
inline constexpr char kUpdateCAFile[] = "";
#endif
// The feedback service the process tests start beside the program; empty: the maker's.
inline const char* feedbackEndpoint() {
  const char* given = std::getenv("TALVEX_TEST_FEEDBACK_ENDPOINT");
  return given != nullptr ? given : "";
}
}  // namespace talvex::release
