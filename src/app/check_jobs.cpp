/*
 * Follows check jobs from registration to the destruction of their engines, in maps keyed by job
 * id under one mutex. A job goes through add, attach, and then started or failStart, while the
 * engine's events enter through callback() and may overtake started(). Each event updates the
 * stored JobInfo under the lock; hooks, cancel functions and ticket ends run after it is released,
 * on data moved or copied out. Two flags, one set by started() and one after the "done" hooks,
 * together let reap() take the engine.
 */
#include "app/check_jobs.h"

#include <algorithm>
#include <utility>

#include "app/errors.h"
#include "checker/engine.h"
#include "provider/router.h"

namespace talvex::app {

namespace {

// Limits infos_ only, and softly: running jobs are not trimmed, so more than 100 of them keep the
// table above it.
constexpr std::size_t kMaxJobEntries = 100;

}  // namespace

std::size_t CheckJobs::CellKeyHash::operator()(const CellKey& k) const {
  return std::hash<std::int64_t>()(k.keywordId) * 31 + std::hash<std::string>()(k.engine);
}

CheckJobs::CheckJobs(Hooks hooks) : hooks_(std::move(hooks)) {}

// Defined here because the header only forward-declares checker::Engine, and destroying the
// unique_ptr to it needs the complete type.
CheckJobs::~CheckJobs() = default;

// Turns true once a "done" event has taken the last job out of running_, which is before the
// finished hook runs and the ticket ends.
bool CheckJobs::empty() const {
  std::lock_guard lock(mu_);
  return running_.empty();
}

bool CheckJobs::projectRunning(const std::string& projectId) const {
  std::lock_guard lock(mu_);
  for (const auto& [jobId, job] : running_) {
    auto info = infos_.find(jobId);
    if (info != infos_.end() && info->second.projectId == projectId) return true;
  }
  return false;
}

void CheckJobs::add(model::JobInfo info, CancelFunc cancel) {
  std::lock_guard lock(mu_);
  running_[info.id] = Running{std::move(cancel), std::nullopt};
  // std::move is only a cast, so the key is read from info.id before the assignment empties info.
  infos_[info.id] = std::move(info);
}

void CheckJobs::holdEnd(const std::string& jobId, Admission::Ticket ticket) {
  // Declared before the lock since locals are destroyed in reverse order: the mutex is released
  // first, then the ticket ends.
  std::optional<Admission::Ticket> unused;  // ends after the lock, for a job already gone
  std::lock_guard lock(mu_);
  auto it = running_.find(jobId);
  if (it == running_.end()) {
    unused.emplace(std::move(ticket));
    return;
  }
  it->second.end.emplace(std::move(ticket));
}

// The function captures this, so the CheckJobs object must outlive every engine that holds it.
std::function<void(const model::CheckEvent&)> CheckJobs::callback(std::string projectName) {
  return [this, projectName = std::move(projectName)](const model::CheckEvent& e) {
    onEvent(projectName, e);
  };
}

// Must come before the engine starts: it writes both flags as false, and would wipe out a start or
// end already recorded.
void CheckJobs::attach(const std::string& jobId, std::shared_ptr<provider::Router> router,
                       std::unique_ptr<checker::Engine> engine) {
  std::lock_guard lock(mu_);
  engines_[jobId] = RunningEngine{std::move(router), std::move(engine), false, false};
}

std::unique_ptr<checker::Engine> CheckJobs::detach(const std::string& jobId) {
  std::lock_guard lock(mu_);
  auto it = engines_.find(jobId);
  if (it == engines_.end()) return nullptr;
  std::unique_ptr<checker::Engine> engine = std::move(it->second.engine);
  engines_.erase(it);
  return engine;
}

// The run may already have reported progress or even ended, so only these three fields are taken
// from start; status and counts set by events stay.
model::JobInfo CheckJobs::started(const std::string& jobId, const model::JobInfo& start) {
  std::lock_guard lock(mu_);
  engines_[jobId].startReturned = true;
  model::JobInfo& info = infos_[jobId];
  info.checkId = start.checkId;
  info.total = start.total;
  info.startedAt = start.startedAt;
  // Copied before trimming, which may erase this very entry if the job has already finished.
  model::JobInfo answer = info;
  trimLocked();
  return answer;
}

void CheckJobs::failStart(const std::string& jobId, bool cancelled, const Error& err) {
  model::CheckEvent done;
  Running job;
  {
    std::lock_guard lock(mu_);
    model::JobInfo& info = infos_[jobId];
    if (cancelled) {
      info.status = "cancelled";
      info.error = errors::kCheckCancelled;
    } else {
      info.status = "failed";
      info.error = userText(err.text());
    }
    if (auto it = running_.find(jobId); it != running_.end()) {
      job = std::move(it->second);
      running_.erase(it);
    }
    pendingCellIndices_.erase(jobId);
    // The event is filled before trimLocked(), which may erase this entry and leave info dangling.
    done.type = "done";
    done.jobId = jobId;
    done.projectId = info.projectId;
    done.checkId = info.checkId;
    done.reportUpdate = info.reportUpdate;
    done.status = info.status;
    done.error = info.error;
    // Failed starts are trimmed too, or the table grows without bound.
    trimLocked();
  }
  // The cancel function is empty if the job was not in running_. Here the ticket ends before
  // "done" is emitted, and the finished hook is not called.
  if (job.cancel) job.cancel();
  job.end.reset();
  hooks_.emit(done);
}

void CheckJobs::onEvent(const std::string& projectName, const model::CheckEvent& event) {
  const bool isDone = event.type == "done";
  Running job;
  {
    std::lock_guard lock(mu_);
    applyLocked(event);
    if (isDone) {
      pendingCellIndices_.erase(event.jobId);
      if (auto it = running_.find(event.jobId); it != running_.end()) {
        job = std::move(it->second);
        running_.erase(it);
      }
    }
  }
  // For events other than "done", job is still empty and nothing is cancelled.
  if (job.cancel) job.cancel();
  hooks_.emit(event);
  if (!isDone) return;

  hooks_.finished(projectName, event);
  {
    std::lock_guard lock(mu_);
    auto it = engines_.find(event.jobId);
    // Set only after the hooks have returned. From here reap() on another thread may be joining
    // this one, so little may follow.
    if (it != engines_.end()) it->second.endHandled = true;
  }
  job.end.reset();
}

void CheckJobs::applyLocked(const model::CheckEvent& event) {
  auto found = infos_.find(event.jobId);
  if (found == infos_.end()) return;
  model::JobInfo& info = found->second;
  info.checkId = event.checkId;
  info.reportUpdate = event.reportUpdate;
  info.total = event.total;
  if (event.type == "start") {
    info.pendingCells = event.pendingCells;
    CellIndex index;
    for (std::size_t i = 0; i < info.pendingCells.size(); ++i) {
      // Maps each cell to its position: pending cells A, B, C give A=0, B=1, C=2.
      index[CellKey{info.pendingCells[i].keywordId, info.pendingCells[i].engine}] = i;
    }
    pendingCellIndices_[event.jobId] = std::move(index);
  } else {
    applyProgressLocked(info, event);
  }
  if (event.type == "done") {
    info.status = event.status;
    info.error = event.error;
    info.activeCells.clear();
    info.pendingCells.clear();
  }
}

void CheckJobs::applyProgressLocked(model::JobInfo& info, const model::CheckEvent& event) {
  // The count does not go back: after 5, an event carrying 4 leaves 5.
  info.completed = std::max(info.completed, event.completed);
  const CellKey key{event.keywordId, event.engine};
  if (event.type == "working" || event.type == "result") {
    // The cell leaves the pending list: swapped with the last one, its index kept in step.
    auto idx = pendingCellIndices_.find(event.jobId);
    if (idx != pendingCellIndices_.end()) {
      auto pos = idx->second.find(key);
      if (pos != idx->second.end()) {
        const std::size_t at = pos->second;
        idx->second.erase(pos);
        const std::size_t last = info.pendingCells.size() - 1;
        // For A, B, C with A leaving, at is 0 and last is 2: C moves to 0, its index becomes 0,
        // and the list ends as C, B. Without the index update, C's later removal would use a stale
        // position.
        if (at != last) {
          info.pendingCells[at] = std::move(info.pendingCells[last]);
          idx->second[CellKey{info.pendingCells[at].keywordId, info.pendingCells[at].engine}] = at;
        }
        info.pendingCells.pop_back();
      }
    }
  }
  // The event's cell is dropped first and re-added only for "working", so a repeated "working"
  // replaces its entry instead of duplicating it.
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

// Erases at most one entry per call: 101 entries become 100, provided one is not running. On equal
// start times the smaller job id goes.
void CheckJobs::trimLocked() {
  if (infos_.size() <= kMaxJobEntries) return;
  auto oldest = infos_.end();
  for (auto it = infos_.begin(); it != infos_.end(); ++it) {
    if (it->second.status == "running") continue;
    if (oldest == infos_.end() || it->second.startedAt < oldest->second.startedAt) oldest = it;
  }
  if (oldest != infos_.end()) infos_.erase(oldest);
}

void CheckJobs::reap() {
  // Engines are moved out so that the joins happen with the mutex free and other jobs' events are
  // not held up.
  std::vector<RunningEngine> finished;
  {
    std::lock_guard lock(mu_);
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

// Returns copies to be called without the lock; a job may have ended by then.
std::vector<CancelFunc> CheckJobs::cancels() const {
  std::lock_guard lock(mu_);
  std::vector<CancelFunc> out;
  out.reserve(running_.size());
  for (const auto& [id, job] : running_)
    out.push_back(job.cancel);
  return out;
}

Result<model::JobInfo> CheckJobs::get(const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = infos_.find(jobId);
  if (it == infos_.end()) return fail(errors::kJobNotFound);
  return it->second;
}

std::vector<model::JobInfo> CheckJobs::running() const {
  std::lock_guard lock(mu_);
  std::vector<model::JobInfo> out;
  out.reserve(running_.size());
  for (const auto& [id, job] : running_) {
    auto it = infos_.find(id);
    if (it != infos_.end()) out.push_back(it->second);
  }
  return out;
}

Status CheckJobs::cancel(const std::string& jobId) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(jobId);
    if (it == running_.end()) return fail(errors::kActiveJobNotFound);
    // Copied, not moved: the job stays in running_, with its status unchanged, until its end is
    // reported, and can be cancelled again.
    cancel = it->second.cancel;
  }
  cancel();
  return ok();
}

}  // namespace talvex::app
