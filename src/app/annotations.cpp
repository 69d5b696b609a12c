// Run labels from the interface: saved in the store, then published to the sync folder.
#include "store/annotations.h"
#include "app/app.h"
#include "core/scope_exit.h"

namespace talvex::app {

Status App::annotateCheck(std::string_view projectId, std::string_view checkId,
                          std::string_view label, std::string_view note) {
  // Labels may be saved while the program closes (no guard is tested); counting the save lets a
  // close that is still waiting finish it first. A save after the store closed fails cleanly.
  {
    std::lock_guard lock(jobsMu_);
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context ctx = context();
  if (auto st = store::annotateCheck(*store_, ctx, projectId, checkId, label, note); !st) {
    return st;
  }
  auto manager = workspaceManager();
  if (!manager) return ok();
  auto published =
      manager->publishCheckAnnotation(ctx, std::string(projectId), std::string(checkId));
  if (!published) {
    return fail(
        Error("подпись сохранена, синхронизация не выполнена: " + published.error().text()));
  }
  return ok();
}

}  // namespace talvex::app
