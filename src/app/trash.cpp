// Trash operations: projects, single runs and whole folder branches moved into and out of this
// device's trash, and its listing. Nothing here is published: the trash belongs to this device.
//
// A change enters through the admission with its key (the project, or "folder:" and the folder's
// node or batch id), then, for a folder, reserves the member projects its plan names, and runs
// the store's change under a 15-second deadline; the store reads the plan again under its trash
// lock and refuses when the branch changed meanwhile.
#include <chrono>

#include "app/app.h"
#include "app/errors.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "store/folder_trash.h"
#include "store/trash_ops.h"

namespace talvex::app {

namespace {

constexpr auto kTrashChangeTimeout = std::chrono::seconds(15);

}  // namespace

Status App::changeTrash(std::string_view projectIdIn, std::string_view checkIdIn, bool archive) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectIdIn, [&]() -> Status {
    const std::string projectId = trimSpace(projectIdIn);
    const std::string checkId = trimSpace(checkIdIn);
    if (projectId.empty()) return fail(errors::kProjectIdMissing);
    Admission::Entry entry;
    entry.mark = ProjectMark::trashChange;
    entry.ctx = context();
    if (!checkId.empty()) {
      // Only a job on this run, or one that has not chosen its run yet, keeps the change out.
      entry.checkRunning = [this, &checkId](const std::string& project) {
        for (const model::JobInfo& job : checkJobs_.running()) {
          if (job.projectId == project && (job.checkId.empty() || job.checkId == checkId)) {
            return true;
          }
        }
        return false;
      };
    }
    auto ticket = admission_.enter(
        projectId, checkId.empty() ? errors::kTrashProjectAdmission : errors::kTrashRunAdmission,
        std::move(entry));
    if (!ticket) return fail(std::move(ticket.error()));
    auto [ctx, cancel] = Context::withTimeout(context(), kTrashChangeTimeout);
    ScopeExit stop([cancel = cancel] { cancel(); });
    if (checkId.empty()) {
      return archive ? store::archiveProject(*store_, ctx, projectId)
                     : store::restoreProject(*store_, ctx, projectId);
    }
    return archive ? store::archiveCheck(*store_, ctx, projectId, checkId)
                   : store::restoreCheck(*store_, ctx, projectId, checkId);
  }());
}

Result<model::TrashFolder> App::changeFolderTrash(std::string_view idIn, bool archive) {
  const std::string id = trimSpace(idIn);
  if (id.empty()) return fail(errors::kFolderIdMissing);
  Admission::Entry entry;
  entry.mark = ProjectMark::trashChange;
  entry.ctx = context();
  auto ticket = admission_.enter("folder:" + id, errors::kTrashFolderAdmission, std::move(entry));
  if (!ticket) return fail(std::move(ticket.error()));
  auto [ctx, cancel] = Context::withTimeout(context(), kTrashChangeTimeout);
  ScopeExit stop([cancel = cancel] { cancel(); });

  auto plan = archive ? store::planFolderArchive(*store_, ctx, id)
                      : store::planFolderRestore(*store_, ctx, id);
  if (!plan) return fail(std::move(plan.error()));
  if (auto st = admission_.markAlso(*ticket, plan->projectIds, errors::kTrashMembersAdmission,
                                    ProjectMark::trashChange, ctx);
      !st) {
    return fail(std::move(st.error()));
  }
  if (archive) return store::archiveFolderPlanned(*store_, ctx, *plan);
  if (auto st = store::restoreFolderPlanned(*store_, ctx, *plan); !st) return fail(st.error());
  return model::TrashFolder{};
}

Status App::archiveProject(std::string_view projectId) {
  return changeTrash(projectId, "", true);
}

Status App::restoreProject(std::string_view projectId) {
  return changeTrash(projectId, "", false);
}

Status App::archiveCheck(std::string_view projectId, std::string_view checkId) {
  if (trimSpace(checkId).empty()) return fail(errors::kRunIdMissing);
  return changeTrash(projectId, checkId, true);
}

Status App::restoreCheck(std::string_view projectId, std::string_view checkId) {
  if (trimSpace(checkId).empty()) return fail(errors::kRunIdMissing);
  return changeTrash(projectId, checkId, false);
}

Result<model::TrashFolder> App::archiveFolder(std::string_view nodeId) {
  return changeFolderTrash(nodeId, true);
}

Status App::restoreFolder(std::string_view batchId) {
  auto restored = changeFolderTrash(batchId, false);
  if (!restored) return fail(std::move(restored.error()));
  return ok();
}

Result<model::Trash> App::getTrash() {
  auto ticket = admission_.enter("", errors::kClosingAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  auto [ctx, cancel] = Context::withTimeout(context(), kTrashChangeTimeout);
  ScopeExit stop([cancel = cancel] { cancel(); });
  return store::getTrash(*store_, ctx);
}

}  // namespace talvex::app
