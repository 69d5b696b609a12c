#include "workspace/package_file.h"

namespace talvex::workspace {

Status writePackage(const std::filesystem::path&, std::string_view, std::string_view) {
  return fail("not implemented");
}

Result<Package> readPackage(const std::filesystem::path&) {
  return fail("not implemented");
}

bool isPackage(std::string_view) {
  return false;
}

}  // namespace talvex::workspace
