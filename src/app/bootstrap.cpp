// The start data of the interface: everything it shows before the user picks anything.
#include "app/app.h"
#include "core/version.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/tree.h"

namespace talvex::app {

Result<model::Bootstrap> App::bootstrap() {
  const Context ctx = context();
  model::Bootstrap out;
  auto projects = store::listProjectIndex(*store_, ctx);
  if (!projects) return fail(projects.error());
  out.projects = std::move(*projects);
  auto providers = providerSummaries(ctx);
  if (!providers) return fail(providers.error());
  out.providers = std::move(*providers);
  auto nodes = store::listTreeNodes(*store_, ctx);
  if (!nodes) return fail(nodes.error());
  out.treeNodes = std::move(*nodes);
  out.jobs = getJobs();
  out.dataPath = store_->path();
  out.version = kVersion;
  out.sync = syncInfo();
  return out;
}

}  // namespace talvex::app
