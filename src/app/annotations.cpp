// Run labels from the interface: saved in the store, then published to the sync folder.
#include "store/annotations.h"
#include "app/app.h"
#include "app/errors.h"
#include "core/unicode.h"

namespace talvex::app {

Status App::annotateCheck(std::string_view projectIdIn, std::string_view checkIdIn,
                          std::string_view label, std::string_view note) {
  // Blanks around an id are no part of it.
  const std::string projectId = trimSpace(projectIdIn);
  const std::string checkId = trimSpace(checkIdIn);
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectId, [&]() -> Status {
    if (checkId.empty()) return fail(errors::kRunIdMissing);
    // Counted like any other write, so close never closes the store under a save; a label is saved
    // during a check, an import or a change of its project.
    auto ticket = admission_.enter("", errors::kClosingAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    const Context ctx = context();
    if (auto st = store::annotateCheck(*store_, ctx, projectId, checkId, label, note); !st) {
      return fail(runRefusal(projectId, checkId, std::move(st.error())));
    }
    auto manager = workspaceManager();
    if (!manager) return ok();
    auto published = manager->publishCheckAnnotation(ctx, projectId, checkId);
    if (!published) {
      return fail(wrap(errors::kLabelSavedNotSynced, std::move(published.error())));
    }
    return ok();
  }());
}

}  // namespace talvex::app
