// Folder operations: creating and renaming folders and moving a project between them, each behind
// the admission with the reservations of the branches it touches.
//
// Reservations, in the order they are made: "folder:" and the folder id (the root's key is
// "folder:" alone), the project being moved, then the projects of the folder's branch and of the
// project's branch, read from plans outside the store's lock. The store reads the tree again
// under its trash lock; the reservations keep this application's other changes, check starts and
// imports off those projects meanwhile. Lock order: the admission's mutex only for the guards and
// the marks, never during store work; the trash lock only inside store calls.
#include <chrono>
#include <set>

#include "app/app.h"
#include "app/errors.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "store/folder_trash.h"
#include "store/folders.h"
#include "store/trash.h"
#include "store/tree.h"

namespace talvex::app {

namespace {

constexpr auto kFolderChangeTimeout = std::chrono::seconds(15);

}  // namespace

Status App::manageFolderAndProject(std::string_view folderIdIn, const std::string& projectId,
                                   const FolderStep& step) {
  const std::string folderId = trimSpace(folderIdIn);
  Admission::Entry entry;
  entry.mark = ProjectMark::trashChange;
  entry.ctx = context();
  auto ticket =
      admission_.enter("folder:" + folderId, errors::kFolderKeyAdmission, std::move(entry));
  if (!ticket) return fail(std::move(ticket.error()));
  if (!projectId.empty()) {
    if (auto st = admission_.markAlso(*ticket, {projectId}, errors::kFolderProjectAdmission,
                                      ProjectMark::trashChange, context());
        !st) {
      return st;
    }
  }
  auto [ctx, cancel] = Context::withTimeout(context(), kFolderChangeTimeout);
  ScopeExit stop([cancel = cancel] { cancel(); });

  std::vector<std::string> roots;
  if (!folderId.empty()) roots.push_back(folderId);
  if (!projectId.empty()) {
    auto node = folderProjectNodeID(ctx, projectId);
    if (!node) return fail(std::move(node.error()));
    roots.push_back(std::move(*node));
  }
  std::set<std::string> members;
  for (const std::string& root : roots) {
    auto plan = store::planFolderArchive(*store_, ctx, root);
    if (!plan) return fail(std::move(plan.error()));
    members.insert(plan->projectIds.begin(), plan->projectIds.end());
  }
  if (auto st =
          admission_.markAlso(*ticket, std::vector<std::string>(members.begin(), members.end()),
                              errors::kFolderMembersAdmission, ProjectMark::trashChange, ctx);
      !st) {
    return st;
  }
  return step(ctx);
}

Result<std::string> App::folderProjectNodeID(const Context& ctx, const std::string& projectId) {
  if (auto st = store::requireVisibleProject(*store_, ctx, projectId); !st) return fail(st.error());
  auto nodes = store::listTreeNodes(*store_, ctx);
  if (!nodes) return fail(std::move(nodes.error()));
  for (const model::TreeNode& node : *nodes) {
    if (node.projectId == projectId) return node.id;
  }
  return fail(errors::kProjectNodeNotFound);
}

void App::publishFolderBranch(const Context& ctx, const std::string& nodeId) {
  auto manager = workspaceManager();
  if (!manager) return;
  auto plan = store::planFolderArchive(*store_, ctx, nodeId);
  if (!plan) {
    reportFolderSyncError(plan.error());
    return;
  }
  for (const std::string& projectId : plan->projectIds) {
    if (auto failure = exportAndPublish(ctx, *manager, projectId)) {
      reportFolderSyncError(failure->error);
      return;
    }
  }
}

Result<model::TreeNode> App::createFolder(std::string_view parentId, std::string_view name) {
  model::TreeNode created;
  auto st = manageFolderAndProject(parentId, "", [&](const Context& ctx) -> Status {
    auto node = store::createFolder(*store_, ctx, parentId, name);
    if (!node) return fail(std::move(node.error()));
    created = std::move(*node);
    return ok();
  });
  if (!st) return fail(std::move(st.error()));
  return created;
}

Status App::renameFolder(std::string_view folderIdIn, std::string_view name) {
  const std::string folderId = trimSpace(folderIdIn);
  if (folderId.empty()) return fail(errors::kFolderIdMissing);
  return manageFolderAndProject(folderId, "", [&](const Context& ctx) -> Status {
    if (auto st = store::renameFolder(*store_, ctx, folderId, name); !st) return st;
    publishFolderBranch(ctx, folderId);
    return ok();
  });
}

Status App::moveProjectToFolder(std::string_view projectIdIn, std::string_view folderId) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectIdIn, [&]() -> Status {
    const std::string projectId = trimSpace(projectIdIn);
    if (projectId.empty()) return fail(errors::kProjectIdMissing);
    return manageFolderAndProject(folderId, projectId, [&](const Context& ctx) -> Status {
      if (auto st = store::moveProjectToFolder(*store_, ctx, projectId, folderId); !st) return st;
      auto node = folderProjectNodeID(ctx, projectId);
      if (!node) {
        reportFolderSyncError(node.error());
        return ok();
      }
      publishFolderBranch(ctx, *node);
      return ok();
    });
  }());
}

}  // namespace talvex::app
