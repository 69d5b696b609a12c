// CheckJobs: this session's check jobs, the engines that run them, and the handling of their
// events.
//
// A job is registered by its start (while admitted, so that edits see it at once), receives its
// engine once prepared, and leaves the running table with its "done" event or its failed start;
// its JobInfo stays in the table until trimmed (at most 100 entries, the oldest finished first).
// An engine is destroyed, which joins its thread, only by reap(), once its start returned and its
// end was handled.
//
// Thread contract: thread-safe. The mutex is the last App lock before the workspace lock: nothing
// else is taken under it, and no event is emitted, no cancel function runs and no ticket ends
// while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/admission.h"
#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "model/records.h"

namespace talvex::provider {
class Router;
}
namespace talvex::checker {
class Engine;
}

namespace talvex::app {

class CheckJobs {
public:
  struct Hooks {
    // Sends one event of a job as "check:event".
    std::function<void(const model::CheckEvent&)> emit;
    // Runs after a job's "done" was emitted and before its count ends (notice, publication).
    std::function<void(const std::string& projectName, const model::CheckEvent&)> finished;
  };

  explicit CheckJobs(Hooks hooks);
  ~CheckJobs();
  CheckJobs(const CheckJobs&) = delete;
  CheckJobs& operator=(const CheckJobs&) = delete;

  // Whether no job runs; whether a job of the project runs.
  bool empty() const;
  bool projectRunning(const std::string& projectId) const;

  // Registers a running job (`info.id`) with its cancel function.
  void add(model::JobInfo info, CancelFunc cancel);
  // Keeps the job's count in the run counter until its end is handled or its start fails.
  void holdEnd(const std::string& jobId, Admission::Ticket ticket);
  // The engine's event callback for a job of the project named `projectName`.
  std::function<void(const model::CheckEvent&)> callback(std::string projectName);
  void attach(const std::string& jobId, std::shared_ptr<provider::Router> router,
              std::unique_ptr<checker::Engine> engine);
  // Takes back the engine of a job whose start was refused (it never started: nothing to join).
  std::unique_ptr<checker::Engine> detach(const std::string& jobId);
  // Records what a successful start returned; the job's JobInfo as it stands then.
  model::JobInfo started(const std::string& jobId, const model::JobInfo& start);
  // Ends a job whose start failed after registration: "cancelled" ("проверка отменена") when
  // `cancelled`, otherwise "failed" with the error's text; the job's "done" is emitted.
  void failStart(const std::string& jobId, bool cancelled, const Error& err);
  // Destroys the engines whose runs are over.
  void reap();

  // The cancel functions of every running job.
  std::vector<CancelFunc> cancels() const;
  // Errors: "задача не найдена в текущем сеансе".
  [[nodiscard]] Result<model::JobInfo> get(const std::string& jobId) const;
  // The JobInfo of every running job.
  std::vector<model::JobInfo> running() const;
  // Errors: "активная задача не найдена".
  [[nodiscard]] Status cancel(const std::string& jobId);

private:
  struct CellKey {
    std::int64_t keywordId = 0;
    std::string engine;
    bool operator==(const CellKey&) const = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const;
  };
  using CellIndex = std::unordered_map<CellKey, std::size_t, CellKeyHash>;
  struct Running {
    CancelFunc cancel;
    std::optional<Admission::Ticket> end;
  };
  // An engine with the router it runs on.
  struct RunningEngine {
    std::shared_ptr<provider::Router> router;
    std::unique_ptr<checker::Engine> engine;
    bool startReturned = false;
    bool endHandled = false;
  };

  void onEvent(const std::string& projectName, const model::CheckEvent& event);
  void applyLocked(const model::CheckEvent& event) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void applyProgressLocked(model::JobInfo& info, const model::CheckEvent& event)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void trimLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Hooks hooks_;

  mutable std::mutex mu_;
  std::map<std::string, Running> running_ GUARDED_BY(mu_);
  std::map<std::string, model::JobInfo> infos_ GUARDED_BY(mu_);
  std::map<std::string, CellIndex> pendingCellIndices_ GUARDED_BY(mu_);
  std::map<std::string, RunningEngine> engines_ GUARDED_BY(mu_);
};

}  // namespace talvex::app
