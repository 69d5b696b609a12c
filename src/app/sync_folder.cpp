// The sync folder of the application: opening the configured folder, and choosing a new one with
// everything published into it.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/errors.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "model/json.h"
#include "workspace/layout.h"
#include "workspace/local_config.h"

namespace talvex::app {

namespace {

// The configured folder that could not be opened at start: its status is the failure, and every
// publication is refused with it, so an edit says it was saved but not synced rather than "ok".
class UnopenedSyncFolder final : public SyncManager {
public:
  UnopenedSyncFolder(model::SyncInfo info, const Error& cause)
      : info_(std::move(info)), refusal_(wrap(errors::kSyncFolderNotOpen, cause)) {}

  model::SyncInfo info() override { return info_; }
  Status close() override { return ok(); }
  Result<std::string> publishRun(const Context&, const std::string&) override { return refuse(); }
  Result<std::string> publishReportCorrections(const Context&, const std::string&) override {
    return refuse();
  }
  Result<std::string> publishCheckAnnotation(const Context&, const std::string&,
                                             const std::string&) override {
    return refuse();
  }
  Result<std::string> publishProject(const Context&, const model::ImportedProject&) override {
    return refuse();
  }
  Status publishAllProjects(const Context&) override { return fail(refusal_); }
  Status publishAllRuns(const Context&) override { return fail(refusal_); }
  Status publishAllCheckAnnotations(const Context&) override { return fail(refusal_); }
  Status publishAllReportCorrections(const Context&) override { return fail(refusal_); }

private:
  Result<std::string> refuse() const { return fail(refusal_); }

  const model::SyncInfo info_;
  const Error refusal_;
};

}  // namespace

void App::keepUnopenedWorkspace(const model::SyncInfo& info, const Error& cause) {
  std::unique_lock lock(workspaceMu_);
  if (!workspace_) workspace_ = std::make_shared<UnopenedSyncFolder>(info, cause);
}

Status App::openWorkspace(const std::string& path, bool chosen) {
  std::string deviceId;
  {
    std::lock_guard lock(configMu_);
    deviceId = localConfig_.deviceId;
  }
  // Readers wait for the whole opening, whose first scan applies packages to the database.
  std::unique_lock lock(workspaceMu_);
  if (workspace_) {
    std::shared_ptr<SyncManager> previous = std::move(workspace_);
    (void)previous->close();
  }
  if (!options_.services.openWorkspace) return ok();
  WorkspaceRequest request;
  request.ctx = context();
  request.path = path;
  request.deviceId = std::move(deviceId);
  request.store = store_.get();
  request.chosen = chosen;
  request.onChange = [this](const model::SyncInfo& info) {
    emitEvent("sync:event", model::toJson(info));
  };
  auto opened = options_.services.openWorkspace(request);
  if (!opened) return fail(std::move(opened.error()));
  workspace_ = std::move(*opened);
  return ok();
}

Result<model::SyncInfo> App::configureSyncFolder() {
  if (!ctx_ || !options_.services.folderDialog) return fail(errors::kSyncFolderNeedsDesktop);
  auto chosen = options_.services.folderDialog(errors::kSyncFolderDialogTitle);
  if (!chosen) return fail(std::move(chosen.error()));
  if (chosen->empty()) return fail(errors::kSyncFolderNotChosen);

  // Counted until the last publication returns, so close never closes the store or the manager
  // under one.
  auto ticket = admission_.enter("", errors::kSyncFolderAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  if (auto st = openWorkspace(*chosen, true); !st) return fail(std::move(st.error()));
  {
    std::lock_guard lock(configMu_);
    const std::string cleaned = workspace::cleanRoot(*chosen);
    if (auto st = workspace::saveLocalConfig(configPath_, cleaned, localConfig_.deviceId); !st) {
      return fail(std::move(st.error()));
    }
    localConfig_.syncPath = cleaned;
  }
  std::shared_ptr<SyncManager> manager = workspaceManager();
  if (!manager) return fail(errors::kSyncNotStarted);

  // The application's context, also ended by close.
  auto [ctx, cancel] = Context::withCancel(context());
  OnDoneGuard closing(appCtx_, cancel);
  ScopeExit release([c = cancel] { c(); });
  if (auto st = manager->publishAllProjects(ctx); !st) {
    return fail(wrap(errors::kPublishAllProjects, std::move(st.error())));
  }
  if (auto st = manager->publishAllRuns(ctx); !st) {
    return fail(wrap(errors::kPublishAllRuns, std::move(st.error())));
  }
  if (auto st = manager->publishAllCheckAnnotations(ctx); !st) {
    return fail(wrap(errors::kPublishAllLabels, std::move(st.error())));
  }
  if (auto st = manager->publishAllReportCorrections(ctx); !st) {
    return fail(wrap(errors::kPublishAllCorrections, std::move(st.error())));
  }
  return manager->info();
}

}  // namespace talvex::app
