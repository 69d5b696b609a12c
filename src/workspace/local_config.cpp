#include "workspace/local_config.h"

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/unicode.h"
#include "model/json.h"

namespace talvex::workspace {
namespace {

// "config.json" is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

}  // namespace

std::string deviceID() {
  return "device-" + randomHex(6);
}

Result<model::LocalConfig> loadLocalConfig(const std::filesystem::path& path) {
  model::LocalConfig config;
  auto text = readFileLimited(path, kMaxConfigBytes);
  if (!text) {
    if (!isFileNotFound(text.error())) return fail(text.error());
  } else if (!trimSpace(*text).empty()) {
    auto json = parseStrictJson(*text);
    if (!json) return fail(json.error());
    if (auto st = model::fromJson(*json, config); !st) return fail(st.error());
  }
  if (!config.deviceId.empty()) return config;
  config.deviceId = deviceID();
  if (auto st = saveLocalConfig(path, config.syncPath, config.deviceId); !st) {
    return fail(st.error());
  }
  return config;
}

Status saveLocalConfig(const std::filesystem::path& path, std::string_view syncPath,
                       std::string_view deviceId) {
  model::LocalConfig config{std::string(syncPath), std::string(deviceId)};
  if (path.has_parent_path()) {
    if (auto st = ensureDir(path.parent_path(), kDataDirMode); !st) return st;
  }
  // Written through a temporary file and a rename: a torn "config.json" would block the next
  // start or lose the device id that other devices know this one by.
  return writeFileAtomic(path, dumpJsonIndented(model::toJson(config), 2), kDataFileMode);
}

}  // namespace talvex::workspace
