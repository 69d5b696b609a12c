// Check jobs: the job table, the start with its refusals and preparation, the engine callback
// that turns every engine event into job state and an interface event, and the handling after
// "done" (completion notice, publication to the sync folder).
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/app.h"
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

namespace talvex::app {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxJobEntries = 100;
constexpr auto kPrepareTimeout = 30s;
constexpr auto kPublishTimeout = 15s;

}  // namespace

Result<model::JobInfo> App::startCheck(std::string_view projectId, model::CheckOptions options) {
  return startCheckWith(projectId, nullptr, std::move(options));
}

Result<model::JobInfo> App::recheckErrors(std::string_view projectId, std::string_view checkId) {
  std::string runId = trimSpace(checkId);
  PrepareFunc prepare =
      [this, runId](const Context& ctx,
                    const model::ProjectSummary& project) -> Result<model::CheckOptions> {
    if (runId.empty()) return fail("выберите отчёт для повторения ошибок");
    auto targets = store::errorCheckTargets(*store_, ctx, project.id, runId);
    if (!targets) return fail(targets.error());
    if (targets->empty()) {
      return fail("в выбранном съёме нет ошибок активных запросов, требующих повторения");
    }
    model::CheckOptions o;
    o.targetCheckId = runId;
    o.cellTargets = *targets;
    std::set<std::int64_t> seen;
    for (const model::CheckTarget& t : *targets) {
      if (seen.insert(t.keywordId).second) o.keywordIds.push_back(t.keywordId);
    }
    o.searchMode = "live";
    o.verifyNotFound = true;
    o.smartRetry = true;
    o.workers = 24;
    o.depth = 100;
    return o;
  };
  return startCheckWith(projectId, std::move(prepare), {});
}

Result<model::JobInfo> App::startCheckWith(std::string_view rawProjectId, PrepareFunc prepare,
                                           model::CheckOptions options) {
  const std::string projectId = trimSpace(rawProjectId);

  // The closing mark comes before the limits are read, so a closing program does not answer
  // with a database error.
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
  }
  if (auto st = refreshIdleRouterCapacity(context()); !st) {
    return fail(wrap("прочитать лимиты сервисов", st.error()));
  }
  reapEngines();

  std::string jobId;
  Context jobCtx;
  CancelFunc jobCancel;
  std::shared_ptr<provider::Router> router;
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
    if (importRunning_) return fail("дождитесь завершения импорта перед проверкой позиций");
    if (trashChanges_.contains(projectId)) {
      return fail("дождитесь завершения изменения корзины проекта");
    }
    for (const auto& [id, cancel] : jobs_) {
      auto it = jobInfos_.find(id);
      if (it != jobInfos_.end() && it->second.projectId == projectId) {
        return fail("этот проект уже проверяется");
      }
    }
    if (jobs_.empty() && routerCapacityDirty_) dropRouterLocked();

    jobId = randomHex(12);
    std::tie(jobCtx, jobCancel) = Context::withCancel(Context::background());
    jobs_[jobId] = jobCancel;
    model::JobInfo info;
    info.reportUpdate = !options.targetCheckId.empty();
    info.id = jobId;
    info.projectId = projectId;
    info.status = "running";
    info.startedAt = formatLocalNano(clock_.now());
    info.checkId = options.targetCheckId;
    jobInfos_[jobId] = std::move(info);
    // One count for the job's end, one for this call (released when it returns), so close never
    // passes while a start is still touching the table.
    runsWG_.add(2);
    router = router_;
  }
  ScopeExit leave([this] { runsWG_.done(); });

  auto failStart = [&](Error err) -> Result<model::JobInfo> {
    model::CheckEvent done;
    {
      std::lock_guard lock(jobsMu_);
      model::JobInfo& info = jobInfos_[jobId];
      if (jobCtx.done()) {
        info.status = "cancelled";
        info.error = "проверка отменена";
      } else {
        info.status = "failed";
        info.error = err.text();
      }
      jobs_.erase(jobId);
      pendingCellIndices_.erase(jobId);
      done.type = "done";
      done.jobId = jobId;
      done.projectId = info.projectId;
      done.checkId = info.checkId;
      done.reportUpdate = info.reportUpdate;
      done.status = info.status;
      done.error = info.error;
      // Failed starts are trimmed too, or the table grows without bound.
      trimJobsLocked();
    }
    jobCancel();
    runsWG_.done();
    emitEvent("check:event", model::toJson(done));
    return fail(std::move(err));
  };

  auto [prepCtx, prepCancel] = Context::withTimeout(jobCtx, kPrepareTimeout);
  ScopeExit releasePrep([cancel = prepCancel] { cancel(); });

  auto project = store::project(*store_, prepCtx, projectId);
  if (!project) return failStart(wrap("прочитать проект для проверки", project.error()));
  if (project->running) return failStart(Error("этот проект уже проверяется"));

  if (prepare) {
    auto prepared = prepare(prepCtx, *project);
    if (!prepared) return failStart(prepared.error());
    options = std::move(*prepared);
  }
  auto resolved = resolveProjectCheckOptions(prepCtx, project->id, std::move(options));
  if (!resolved) return failStart(resolved.error());

  if (!router) {
    auto built = routerForCheck(prepCtx);
    if (!built) return failStart(built.error());
    router = std::move(*built);
  }

  checker::EngineOptions engineOptions;
  engineOptions.clock = &clock_;
  engineOptions.appContext = appCtx_;
  const std::string projectName = project->name;
  auto engine = std::make_unique<checker::Engine>(
      *store_, *router,
      [this, projectName](const model::CheckEvent& e) { onEngineEvent(projectName, e); },
      engineOptions);
  checker::Engine* enginePtr = engine.get();
  {
    std::lock_guard lock(jobsMu_);
    engines_[jobId] = RunningEngine{router, std::move(engine), false, false};
  }

  auto started = enginePtr->startWithJobID(jobCtx, jobId, *project, std::move(*resolved));
  if (!started) {
    std::unique_ptr<checker::Engine> refused;
    {
      std::lock_guard lock(jobsMu_);
      auto it = engines_.find(jobId);
      refused = std::move(it->second.engine);
      engines_.erase(it);
    }
    refused.reset();  // never started: nothing to join
    return failStart(started.error());
  }

  std::lock_guard lock(jobsMu_);
  engines_[jobId].startReturned = true;
  model::JobInfo& info = jobInfos_[jobId];
  info.checkId = started->checkId;
  info.total = started->total;
  info.startedAt = started->startedAt;
  model::JobInfo answer = info;
  trimJobsLocked();
  return answer;
}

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

void App::onEngineEvent(const std::string& projectName, const model::CheckEvent& event) {
  const bool isDone = event.type == "done";
  CancelFunc cancel;
  {
    std::lock_guard lock(jobsMu_);
    auto found = jobInfos_.find(event.jobId);
    if (found != jobInfos_.end()) {
      model::JobInfo& info = found->second;
      info.checkId = event.checkId;
      info.reportUpdate = event.reportUpdate;
      info.total = event.total;
      if (event.type == "start") {
        info.pendingCells = event.pendingCells;
        CellIndex index;
        for (std::size_t i = 0; i < info.pendingCells.size(); ++i) {
          index[CellKey{info.pendingCells[i].keywordId, info.pendingCells[i].engine}] = i;
        }
        pendingCellIndices_[event.jobId] = std::move(index);
      } else {
        info.completed = std::max(info.completed, event.completed);
        const CellKey key{event.keywordId, event.engine};
        if (event.type == "working" || event.type == "result") {
          auto idx = pendingCellIndices_.find(event.jobId);
          if (idx != pendingCellIndices_.end()) {
            auto pos = idx->second.find(key);
            if (pos != idx->second.end()) {
              const std::size_t at = pos->second;
              idx->second.erase(pos);
              const std::size_t last = info.pendingCells.size() - 1;
              if (at != last) {
                info.pendingCells[at] = std::move(info.pendingCells[last]);
                idx->second[CellKey{info.pendingCells[at].keywordId,
                                    info.pendingCells[at].engine}] = at;
              }
              info.pendingCells.pop_back();
            }
          }
        }
        std::vector<model::ActiveCheckCell> active;
        active.reserve(info.activeCells.size() + 1);
        for (const model::ActiveCheckCell& c : info.activeCells) {
          if (c.keywordId != key.keywordId || c.engine != key.engine) active.push_back(c);
        }
        if (event.type == "working") {
          active.push_back(
              model::ActiveCheckCell{event.keywordId, event.engine, event.retry, event.status});
        }
        info.activeCells = std::move(active);
      }
      if (isDone) {
        info.status = event.status;
        info.error = event.error;
        info.activeCells.clear();
        info.pendingCells.clear();
      }
    }
    if (isDone) {
      pendingCellIndices_.erase(event.jobId);
      auto job = jobs_.find(event.jobId);
      if (job != jobs_.end()) {
        cancel = std::move(job->second);
        jobs_.erase(job);
      }
    }
  }
  if (cancel) cancel();
  emitEvent("check:event", model::toJson(event));
  if (!isDone) return;

  if (options_.services.notifyCheckCompletion) {
    options_.services.notifyCheckCompletion(projectName, event);
  }
  publishAfterDone(event);
  {
    std::lock_guard lock(jobsMu_);
    auto it = engines_.find(event.jobId);
    if (it != engines_.end()) it->second.endHandled = true;
  }
  runsWG_.done();
}

void App::publishAfterDone(const model::CheckEvent& event) {
  if (event.checkId.empty()) return;
  auto manager = workspaceManager();
  if (!manager) return;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kPublishTimeout);
  ScopeExit release([c = cancel] { c(); });
  auto published = manager->publishRun(ctx, event.checkId);
  if (published && event.reportUpdate) {
    published = manager->publishReportCorrections(ctx, event.checkId);
  }
  if (published) return;
  emitSyncFailure(*manager, published.error().text());
}

void App::trimJobsLocked() {
  if (jobInfos_.size() <= kMaxJobEntries) return;
  auto oldest = jobInfos_.end();
  for (auto it = jobInfos_.begin(); it != jobInfos_.end(); ++it) {
    if (it->second.status == "running") continue;
    if (oldest == jobInfos_.end() || it->second.startedAt < oldest->second.startedAt) oldest = it;
  }
  if (oldest != jobInfos_.end()) jobInfos_.erase(oldest);
}

void App::reapEngines() {
  std::vector<RunningEngine> finished;
  {
    std::lock_guard lock(jobsMu_);
    for (auto it = engines_.begin(); it != engines_.end();) {
      if (it->second.startReturned && it->second.endHandled) {
        finished.push_back(std::move(it->second));
        it = engines_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joins each run's thread, which has at most the tail of its "done" callback left.
  finished.clear();
}

Result<model::JobInfo> App::getJob(const std::string& jobId) {
  std::lock_guard lock(jobsMu_);
  auto it = jobInfos_.find(jobId);
  if (it == jobInfos_.end()) return fail("задача не найдена в текущем сеансе");
  return it->second;
}

std::vector<model::JobInfo> App::getJobs() {
  std::lock_guard lock(jobsMu_);
  std::vector<model::JobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& [id, cancel] : jobs_) {
    auto it = jobInfos_.find(id);
    if (it != jobInfos_.end()) out.push_back(it->second);
  }
  return out;
}

Status App::cancelCheck(const std::string& jobId) {
  CancelFunc cancel;
  {
    std::lock_guard lock(jobsMu_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return fail("активная задача не найдена");
    cancel = it->second;
  }
  cancel();
  return ok();
}

}  // namespace talvex::app
