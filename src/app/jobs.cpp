// Check jobs: the start with its admission and preparation, the publication after "done", and the
// job table's reads (the table itself and the engines' callbacks are check_jobs.cpp's).
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/app.h"
#include "app/errors.h"
#include "checker/engine.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "model/json.h"
#include "provider/router.h"
#include "store/check_settings.h"
#include "store/corrections.h"
#include "store/project_list.h"
#include "store/run_ends.h"

namespace talvex::app {

namespace {

using namespace std::chrono_literals;

// Bounds the steps launchCheck runs before the engine starts: the project read, the prepare
// function, the merge of options and the building of a router. The run itself gets jobCtx, which
// has no such deadline.
constexpr auto kPrepareTimeout = 30s;
// One limit for both steps of publishFinishedRun, which share a context.
constexpr auto kPublishTimeout = 15s;

}  // namespace

Result<model::JobInfo> App::startCheck(std::string_view projectId, model::CheckOptions options) {
  return startCheckWith(projectId, nullptr, std::move(options));
}

Result<model::JobInfo> App::recheckErrors(std::string_view projectId, std::string_view checkId) {
  std::string runId = trimSpace(checkId);
  // Nothing is read yet: launchCheck calls this function after admission, under the prepare
  // deadline. So an empty run id is also refused only there, once the job is in the table.
  PrepareFunc prepare =
      [this, runId](const Context& ctx,
                    const model::ProjectSummary& project) -> Result<model::CheckOptions> {
    if (runId.empty()) return fail(errors::kChooseRunForRecheck);
    auto targets = store::errorCheckTargets(*store_, ctx, project.id, runId);
    if (!targets) return fail(runRefusal(project.id, runId, std::move(targets.error())));
    if (targets->empty()) {
      return fail(errors::kNothingToRecheck);
    }
    model::CheckOptions o;
    o.targetCheckId = runId;
    o.cellTargets = *targets;
    // A keyword may have several failed targets. Targets with keywords 7, 7 and 9 give the keyword
    // list 7, 9, while cellTargets keeps all three.
    std::set<std::int64_t> seen;
    for (const model::CheckTarget& t : *targets) {
      if (seen.insert(t.keywordId).second) o.keywordIds.push_back(t.keywordId);
    }
    // Verification as the project's own checks have it: forced on, a user with one service
    // could never re-check.
    auto stored = store::projectCheckSettings(*store_, ctx, project.id);
    if (!stored) return fail(stored.error());
    o.searchMode = "live";
    o.verifyNotFound = stored->verifyNotFound;
    o.smartRetry = true;
    o.workers = 24;
    o.depth = 100;
    return o;
  };
  return startCheckWith(projectId, std::move(prepare), {});
}

// Common path of both starts: checks that may refuse without leaving a trace come first, then
// admission puts the job in the table, then launchCheck prepares and starts it. After admission a
// failure must also be reported to the table.
Result<model::JobInfo> App::startCheckWith(std::string_view rawProjectId, PrepareFunc prepare,
                                           model::CheckOptions options) {
  const std::string projectId = trimSpace(rawProjectId);

  // The closing mark comes before the limits are read, so a closing program does not answer
  // with a database error.
  if (admission_.closing()) return fail(errors::kClosing);
  if (auto st = refreshIdleRouterCapacity(context()); !st) {
    return fail(wrap(errors::kReadServiceLimits, st.error()));
  }
  checkJobs_.reap();

  model::JobInfo info;
  info.reportUpdate = !options.targetCheckId.empty();
  info.id = randomHex(12);
  info.projectId = projectId;
  info.status = "running";
  info.startedAt = formatLocalNano(clock_.now());
  info.checkId = options.targetCheckId;
  // Derived from the background context, so the job outlives this call and ends early through
  // jobCancel, which the table receives on admission.
  auto [jobCtx, jobCancel] = Context::withCancel(Context::background());
  std::shared_ptr<provider::Router> router;
  // This call's count; the job's own lasts until its end is handled.
  auto ticket = admitCheck(projectId, info, jobCancel, router);
  if (!ticket) return fail(std::move(ticket.error()));
  checkJobs_.holdEnd(info.id, ticket->alsoCount());

  auto started =
      launchCheck(jobCtx, info.id, projectId, prepare, std::move(options), std::move(router));
  if (!started) {
    // The table gets the error before the next line moves it out.
    checkJobs_.failStart(info.id, jobCtx.done(), started.error());
    return fail(std::move(started.error()));
  }
  return checkJobs_.started(info.id, *started);
}

Result<Admission::Ticket> App::admitCheck(const std::string& projectId, const model::JobInfo& info,
                                          CancelFunc cancel,
                                          std::shared_ptr<provider::Router>& router) {
  Admission::Entry entry;
  entry.ctx = context();
  // The lambda borrows this call's parameters by reference, so it must not run after admitCheck
  // returns. It fills `router` for the caller, possibly with null.
  entry.whileAdmitted = [&] {
    // Read before the add: afterwards the table would hold this job and `first` could not be true.
    const bool first = checkJobs_.empty();
    checkJobs_.add(info, std::move(cancel));
    router = routers_.forNewJob(first);
  };
  return admission_.enter(projectId, errors::kStartCheckAdmission, std::move(entry));
}

// Prepares under prepCtx but starts the engine under jobCtx. prepCtx derives from jobCtx, so
// cancelling the job also stops its preparation, while the end of prepCtx on return leaves the run
// alone.
Result<model::JobInfo> App::launchCheck(const Context& jobCtx, const std::string& jobId,
                                        const std::string& projectId, const PrepareFunc& prepare,
                                        model::CheckOptions options,
                                        std::shared_ptr<provider::Router> router) {
  auto [prepCtx, prepCancel] = Context::withTimeout(jobCtx, kPrepareTimeout);
  ScopeExit releasePrep([cancel = prepCancel] { cancel(); });

  auto project = store::project(*store_, prepCtx, projectId);
  if (!project) {
    return fail(projectRefusal(projectId, wrap(errors::kReadProjectForCheck, project.error())));
  }
  if (project->running) return fail(errors::kAlreadyChecking);

  if (prepare) {
    auto prepared = prepare(prepCtx, *project);
    if (!prepared) return fail(prepared.error());
    // Prepared options replace the passed ones whole; nothing is merged from the earlier value.
    options = std::move(*prepared);
  }
  // Prepared options pass through here too: a re-check keeps its own depth of 100 and "live" mode,
  // and takes the wordstat and sources it left unset from the project.
  auto resolved = resolveProjectCheckOptions(prepCtx, project->id, std::move(options));
  if (!resolved) return fail(resolved.error());

  // Null means that admission supplied no router, so one is built here, within the prepare
  // deadline.
  if (!router) {
    auto built = routerForCheck(prepCtx);
    if (!built) return fail(built.error());
    router = std::move(*built);
  }

  checker::EngineOptions engineOptions;
  engineOptions.clock = &clock_;
  engineOptions.appContext = appCtx_;
  auto engine = std::make_unique<checker::Engine>(
      *store_, *router, checkJobs_.callback(project->name), engineOptions);
  // The raw pointer stays usable after the unique_ptr moves into the table. Attaching comes before
  // the start, so the table already holds the engine and the router it refers to when the run
  // begins.
  checker::Engine* enginePtr = engine.get();
  checkJobs_.attach(jobId, router, std::move(engine));

  // Copied because the next line moves the options away, and a refusal still needs the run id.
  const std::string target = resolved->targetCheckId;
  auto started = enginePtr->startWithJobID(jobCtx, jobId, *project, std::move(*resolved));
  if (!started) {
    checkJobs_.detach(jobId).reset();  // never started: nothing to join
    return fail(runRefusal(projectId, target, std::move(started.error())));
  }
  return started;
}

// Lays the call's options over the project's stored settings. Depth 0, an empty search mode and
// unset wordstat or sources mean "as stored": with a stored depth of 50, a call with 0 runs at 50
// and a call with 100 at 100.
Result<model::CheckOptions> App::resolveProjectCheckOptions(const Context& ctx,
                                                            const std::string& projectId,
                                                            model::CheckOptions options) {
  auto stored = store::projectCheckSettings(*store_, ctx, projectId);
  if (!stored) return fail(stored.error());
  model::ProjectCheckSettings merged = *stored;
  if (options.depth != 0) merged.depth = options.depth;
  if (!options.searchMode.empty()) merged.searchMode = options.searchMode;
  if (options.wordstat) merged.wordstat = *options.wordstat;
  if (options.sources) merged.sources = *options.sources;
  auto normalised = store::normalizeProjectCheckSettings(merged);
  if (!normalised) return fail(normalised.error());
  options.depth = merged.depth;
  options.searchMode = merged.searchMode;
  options.wordstat = normalised->wordstat;
  options.sources = normalised->sources;
  return options;
}

void App::publishAfterDone(const model::CheckEvent& event) {
  if (event.checkId.empty()) return;
  // The row still says "running": the run goes out once the store writes its end.
  if (!event.reportUpdate && store::runEndOfCheckWaiting(*store_, event.checkId)) return;
  publishFinishedRun(event.checkId, event.reportUpdate);
}

// Does nothing without a workspace manager. The context is independent of the job's, so a
// cancelled job does not cut publication short. A failure is emitted as a sync failure, not
// returned.
void App::publishFinishedRun(const std::string& checkId, bool reportUpdate) {
  auto manager = workspaceManager();
  if (!manager) return;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kPublishTimeout);
  ScopeExit release([c = cancel] { c(); });
  auto published = manager->publishRun(ctx, checkId);
  // Corrections follow only a successful run publication. Reusing `published` lets a failure of
  // either step reach the report below.
  if (published && reportUpdate) published = manager->publishReportCorrections(ctx, checkId);
  if (published) return;
  emitSyncFailure(*manager, published.error().text());
}

Result<model::JobInfo> App::getJob(const std::string& jobId) {
  return checkJobs_.get(jobId);
}

std::vector<model::JobInfo> App::getJobs() {
  return checkJobs_.running();
}

Status App::cancelCheck(const std::string& jobId) {
  return checkJobs_.cancel(jobId);
}

}  // namespace talvex::app
