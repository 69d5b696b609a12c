// Run labels from the interface: saved in the store, then published to the sync folder.
#include "store/annotations.h"
#include "app/app.h"
#include "core/scope_exit.h"

namespace talvex::app {

Status App::annotateCheck(std::string_view projectId, std::string_view checkId,
                          std::string_view label, std::string_view note) {
  // Counted like any other write, so close never closes the store under a save.
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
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
