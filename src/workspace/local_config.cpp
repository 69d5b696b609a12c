#include "workspace/local_config.h"

namespace talvex::workspace {

std::string deviceID() {
  return {};
}
Result<model::LocalConfig> loadLocalConfig(const std::filesystem::path&) {
  return fail("not implemented");
}
Status saveLocalConfig(const std::filesystem::path&, std::string_view, std::string_view) {
  return fail("not implemented");
}

}  // namespace talvex::workspace
