// The data directory's small files as found on disk: the locator "data-location.json", the
// "config.json" that names the device and the sync folder, and a "talvex.db" that is to be proved
// a database before it is used. The same bytes go into each. Oracles: a locator read and written
// again reads back equal; a cleaned path cleans to itself.
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "datalocation/internal.h"
#include "datalocation/session.h"
#include "fuzz/target.h"
#include "testkit/temp_dir.h"
#include "workspace/local_config.h"

namespace talvex::fuzz {

std::vector<std::string> seeds() {
  datalocation::Locator locator{1, "/home/user/Talvex", "device-0123456789ab"};
  return {dumpJson(datalocation::locatorJson(locator)),
          R"({"syncPath":"/home/user/Yandex.Disk/Talvex","deviceId":"device-0123456789ab"})",
          R"({"version":0})", "SQLite format 3"};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  namespace dl = talvex::datalocation;
  using talvex::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const fs::path folder =
      fs::temp_directory_path() / ("talvex-fuzz-data-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* name : {"data-location.json", "config.json", "talvex.db"})
    talvex::testkit::writeAll(folder / name, input);

  (void)dl::recordedDirectory(folder);
  dl::Locator locator;
  auto read = dl::readJSON(
      folder / "data-location.json",
      [&](const talvex::Json& value) { return dl::decodeLocator(value, locator); }, 4096, false);
  if (read) {
    dl::Locator again;
    auto st = dl::decodeLocator(dl::locatorJson(locator), again);
    check(st.has_value(), "a locator written again does not read");
    check(again.version == locator.version && again.directory == locator.directory &&
              again.deviceId == locator.deviceId,
          "a locator written again reads back different");
  }
  (void)dl::readDeviceID(folder, false);
  (void)talvex::workspace::loadLocalConfig(folder / "config.json");
  (void)dl::validateDatabase(folder / "talvex.db");
  const std::string clean = dl::cleanPath(input);
  check(dl::cleanPath(clean) == clean, "a cleaned data path cleans to something else");
  (void)dl::plainPath(input);
  fs::remove_all(folder);
  return 0;
}
