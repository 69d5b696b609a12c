#include "workspace/layout.h"

namespace talvex::workspace {

std::string cleanRoot(std::string_view) {
  return {};
}
Result<std::filesystem::path> prepareWorkspaceFolder(std::string_view) {
  return fail("not implemented");
}
Status ensureWorkspaceMetadata(const std::filesystem::path&, TimePoint) {
  return fail("not implemented");
}
std::string safeName(std::string_view) {
  return {};
}
std::string newID() {
  return {};
}
std::string packageStamp(TimePoint) {
  return {};
}
Result<PackagePlace> projectPackagePlace(const std::filesystem::path&, std::string_view,
                                         std::string_view, std::string_view, TimePoint) {
  return fail("not implemented");
}
Result<PackagePlace> runPackagePlace(const std::filesystem::path&, std::string_view,
                                     std::string_view, std::string_view, TimePoint) {
  return fail("not implemented");
}
Result<PackagePlace> annotationPackagePlace(const std::filesystem::path&, std::string_view,
                                            std::int64_t, std::string_view) {
  return fail("not implemented");
}
Result<PackagePlace> correctionsPackagePlace(const std::filesystem::path&, std::string_view,
                                             std::string_view, std::string_view) {
  return fail("not implemented");
}

}  // namespace talvex::workspace
