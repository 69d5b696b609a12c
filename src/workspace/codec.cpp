#include "workspace/codec.h"

namespace talvex::workspace {

const model::MsgpackLimits& packageMsgpackLimits() {
  static const model::MsgpackLimits limits{.maxArray = kMaxRunResults};
  return limits;
}

Result<std::string> encodeWorkspaceProject(const store::WorkspaceProject&) {
  return fail("not implemented");
}
Result<std::string> encodeWorkspaceRun(const store::WorkspaceRun&) {
  return fail("not implemented");
}
Result<std::string> encodeAnnotationPackage(const AnnotationPackage&) {
  return fail("not implemented");
}
Result<std::string> encodeReportCorrections(const store::WorkspaceReportCorrections&) {
  return fail("not implemented");
}
Result<store::WorkspaceProject> decodeWorkspaceProject(std::string_view) {
  return fail("not implemented");
}
Result<store::WorkspaceRun> decodeWorkspaceRun(std::string_view) {
  return fail("not implemented");
}
Result<AnnotationPackage> decodeAnnotationPackage(std::string_view) {
  return fail("not implemented");
}
Result<store::WorkspaceReportCorrections> decodeReportCorrections(std::string_view) {
  return fail("not implemented");
}
Result<std::string> correctionEventID(const store::WorkspaceReportCorrections&) {
  return fail("not implemented");
}

}  // namespace talvex::workspace
