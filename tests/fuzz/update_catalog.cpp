// The signed update catalog: the envelope as fetched, and its manifest past a good signature
// (signed here with the test key, so that the fuzzer reaches what follows the signature check).
// Oracles: a version compares equal to itself, and two versions compare oppositely both ways.
#include "testkit/update_catalog.h"
#include "fuzz/target.h"
#include "updater/catalog.h"

namespace talvex::fuzz {

std::vector<std::string> seeds() {
  testkit::TestRelease release;
  release.files.push_back(testkit::artifactFor("binary", "https://updates.example.com/t"));
  testkit::TestRelease old = release;
  old.version = "0.4.12";
  old.minimumVersion = "0.1.0";
  return {testkit::manifestJson(release), testkit::manifestJson(old),
          testkit::signedCatalog(testkit::manifestJson(release)), "0.5.0\n0.4.12"};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvex::fuzz::check;
  namespace updater = talvex::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::string key = talvex::testkit::testUpdatePublicKey();
  (void)updater::verifyEnvelope(input, key);
  (void)updater::verifyEnvelope(talvex::testkit::signedCatalog(input), key);
  (void)updater::httpsURL(input);
  const std::size_t cut = input.find('\n');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? a : input.substr(cut + 1);
  auto ab = updater::versionCompare(a, b);
  auto ba = updater::versionCompare(b, a);
  if (ab && ba) check(*ab == -*ba, "two versions do not compare oppositely both ways");
  if (auto aa = updater::versionCompare(a, a)) check(*aa == 0, "a version differs from itself");
  return 0;
}
