// The program's sync folder for the App: a workspace::Manager behind the App's SyncManager.
#pragma once

#include <memory>

#include "app/app.h"

namespace talvex::app {

// Opens the folder of `request` (AppServices::openWorkspace of the program). Errors: those of
// workspace::Manager::open.
[[nodiscard]] Result<std::shared_ptr<SyncManager>> openSyncFolder(const WorkspaceRequest& request);

}  // namespace talvex::app
