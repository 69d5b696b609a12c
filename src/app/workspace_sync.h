// The program's sync folder for the App: a workspace::Manager behind the App's SyncManager.
#pragma once

#include <memory>

#include "app/app.h"
#include "workspace/manager.h"

namespace talvex::app {

// Opens the folder of `request` (AppServices::openWorkspace of the program). Errors: those of
// workspace::Manager::open.
[[nodiscard]] Result<std::shared_ptr<SyncManager>> openSyncFolder(const WorkspaceRequest& request);
// The same with the manager's periods from `options`; what the request decides (creating the
// root, publishing what the folder lacks) is the request's.
[[nodiscard]] Result<std::shared_ptr<SyncManager>>
openSyncFolderWith(const WorkspaceRequest& request, workspace::ManagerOptions options);

}  // namespace talvex::app
