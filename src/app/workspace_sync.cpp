/*
 * Puts a workspace::Manager behind the App's SyncManager interface. Opening sets the options that
 * follow from the request, opens the manager and wraps it; from then on every call is forwarded
 * with its arguments and its result unchanged. The wrapper adds no locking, retries or error text,
 * so all of these are the manager's matter.
 */
#include "app/workspace_sync.h"

#include <utility>

#include "workspace/manager.h"

namespace talvex::app {

namespace {

class WorkspaceSync final : public SyncManager {
public:
  explicit WorkspaceSync(std::unique_ptr<workspace::Manager> manager)
      : manager_(std::move(manager)) {}

  model::SyncInfo info() override { return manager_->info(); }
  Status close() override { return manager_->close(); }
  Result<std::string> publishRun(const Context& ctx, const std::string& checkId) override {
    return manager_->publishRun(ctx, checkId);
  }
  Result<std::string> publishReportCorrections(const Context& ctx,
                                               const std::string& checkId) override {
    return manager_->publishReportCorrections(ctx, checkId);
  }
  Result<std::string> publishCheckAnnotation(const Context& ctx, const std::string& projectId,
                                             const std::string& checkId) override {
    return manager_->publishCheckAnnotation(ctx, projectId, checkId);
  }
  Result<std::string> publishProject(const Context& ctx,
                                     const model::ImportedProject& project) override {
    return manager_->publishProject(ctx, project);
  }
  Result<std::string> publishExportedProject(const Context& ctx, const std::string& projectId,
                                             const ProjectExport& exportRecord) override {
    return manager_->publishExportedProject(ctx, projectId, exportRecord);
  }
  Status publishAllProjects(const Context& ctx) override {
    return manager_->publishAllProjects(ctx);
  }
  Status publishAllRuns(const Context& ctx) override { return manager_->publishAllRuns(ctx); }
  Status publishAllCheckAnnotations(const Context& ctx) override {
    return manager_->publishAllCheckAnnotations(ctx);
  }
  Status publishAllReportCorrections(const Context& ctx) override {
    return manager_->publishAllReportCorrections(ctx);
  }

private:
  // Sole owner of the manager. The pointer is const and cannot be reseated after construction; the
  // methods use it without a null check, so the constructor must be given a real manager.
  const std::unique_ptr<workspace::Manager> manager_;
};

}  // namespace

Result<std::shared_ptr<SyncManager>> openSyncFolder(const WorkspaceRequest& request) {
  return openSyncFolderWith(request, workspace::ManagerOptions{});
}

Result<std::shared_ptr<SyncManager>> openSyncFolderWith(const WorkspaceRequest& request,
                                                        workspace::ManagerOptions options) {
  // Overwrites whatever the caller put in these two options. A request with chosen set gives
  // createRoot true and publishMissing false; one without it gives the reverse, so the root is
  // then not to be created.
  options.createRoot = request.chosen;
  // A newly chosen folder gets everything from ConfigureSyncFolder itself.
  options.publishMissing = !request.chosen;
  // The store pointer is dereferenced unchecked, so the request must carry one.
  auto manager = workspace::Manager::open(request.ctx, request.path, request.deviceId,
                                          *request.store, request.onChange, options);
  if (!manager) return fail(std::move(manager.error()));
  // Ownership moves into the wrapper, and the manager is destroyed with the last shared pointer.
  // The wrapper has no destructor code of its own that calls close().
  return std::shared_ptr<SyncManager>(std::make_shared<WorkspaceSync>(std::move(*manager)));
}

}  // namespace talvex::app
