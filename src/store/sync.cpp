#include "store/sync.h"

#include "store/store.h"

namespace talvex::store {

Result<std::vector<std::string>> checkIDsWithStatus(Store&, const Context&, RunCondition) {
  return fail("not implemented");
}
Result<std::vector<std::string>> finalizedCheckIDs(Store& store, const Context& ctx) {
  return checkIDsWithStatus(store, ctx, RunCondition::Finalized);
}
Result<std::vector<std::string>> completedCheckIDs(Store& store, const Context& ctx) {
  return checkIDsWithStatus(store, ctx, RunCondition::Completed);
}
Result<bool> syncApplied(Store&, const Context&, std::string_view) {
  return fail("not implemented");
}
Result<WorkspaceRun> exportRun(Store&, const Context&, std::string_view, std::string_view,
                               std::string_view) {
  return fail("not implemented");
}
Result<bool> applyWorkspaceProject(Store&, const Context&, std::string_view,
                                   const WorkspaceProject&) {
  return fail("not implemented");
}
Result<bool> applyWorkspaceRun(Store&, const Context&, std::string_view, const WorkspaceRun&) {
  return fail("not implemented");
}

}  // namespace talvex::store
