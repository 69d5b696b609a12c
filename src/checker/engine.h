// The check engine: turns one request for a check of one project into a stored, finished run.
//
// startWithJobID validates the options against the project, the store and the router, plans one
// task per cell, creates the run row with its carried cells (a correction aims at an existing
// finished report instead), sends "start" and runs the tasks on a thread of its own: passes of
// worker threads taking the tasks in order (one engine's open circuit lends the waiting thread to
// the other engines' cells), each result handed the moment it arrives to the
// run's one writer, which commits the results of all workers in batches (a cell is reported only
// once its batch has committed), cells that timed out put aside for up to two later passes (after
// 15 s and 45 s on the injected clock), and finally the run closed in the store and "done" sent.
// When no service has answered at all for long (provider::Router::unreachable), the run stops at
// the next failed cell: the cells not fetched yet are saved with that reason, which is the run's
// text.
//
// Events of one run, in order: "start"; per cell "working" ("checking", and "retry_wait" when put
// aside), then "result"; last "done".
//
// Thread contract: thread-safe for one start at a time. The emit callback is called from the
// caller's thread ("start"), from every worker ("working"), from the run's writer thread
// ("result") and from the run's thread ("done"), so it must be safe for concurrent calls. The
// Engine owns the run's thread: its destructor waits for the run to end, so never destroy an Engine
// from inside its own callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {
class Store;
}
namespace talvex::provider {
class Router;
}

namespace talvex::checker {

using EmitFunc = std::function<void(const model::CheckEvent&)>;

// One planned cell of a run.
struct Task {
  // The keyword and, in the previous cell of its Yandex and Google columns, the values a result
  // is compared with (position, status, depth and the run that fetched them).
  model::KeywordRow keyword;
  std::string engine;                    // "yandex", "google" or "frequency"
  std::int64_t depth = 0;                // 10, 30, 50 or 100
  std::chrono::nanoseconds duration{0};  // spent on this cell in earlier passes
  std::int64_t retries = 0;              // retries spent on this cell in earlier passes
};

// The tasks of a run: one per cell target in the targets' order when the options carry any,
// otherwise keyword-major (each keyword in order, each engine of `engines` in order) at the
// options' depth. Errors: "повторяемый запрос изменён или больше не активен", "неподдерживаемая
// глубина повторной проверки", "повторяемая ячейка указана дважды" (the first failing target).
[[nodiscard]] Result<std::vector<Task>> planTasks(const std::vector<model::KeywordRow>& keywords,
                                                  const std::vector<std::string>& engines,
                                                  const model::CheckOptions& options);

// The size of the worker pool: `requested` when at least 1, else 24; never more than `tasks`
// nor 96 (at least 1).
int workerCount(std::int64_t requested, std::size_t tasks);

// Whether a failed attempt may be put aside for a later pass: the run goes on, the error is a
// "temporary" one, is no cancellation, and is (or wraps) an expired deadline or a network
// time-out (provider::ErrNetworkTimeout).
bool retryTimeout(const Context& runCtx, const std::optional<Error>& err,
                  std::string_view errorClass);

struct EngineOptions {
  // The clock of the waits between passes and of the run's start time; the system clock when
  // null. Must outlive the engine.
  Clock* clock = nullptr;
  // Ends when the program closes. When given, a failed closing write of a new run is retried
  // until it succeeds or this context ends, so a run is not left "running" in the store for the
  // rest of the session; the run's "done" waits for it. The program must end this context
  // before it waits for its checks. When absent, the first failure is final.
  std::optional<Context> appContext;
  // The pause between two attempts of a failed closing write.
  std::chrono::nanoseconds closeRetryDelay = std::chrono::seconds(2);
};

class Engine {
public:
  // `store` and `router` must outlive the engine.
  Engine(store::Store& store, provider::Router& router, EmitFunc emit, EngineOptions options = {});
  // Waits for a started run to end.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validates, plans, creates the run, sends "start" (on this thread, before returning) and
  // starts the run's execution under `ctx`, the job's context, which also bounds the preparation
  // together with a 30-second limit. Success: the job record ("running", the total, the start
  // time, the run id, the pending cells). Errors: the refusals in the order they are tested
  // (see engine.cpp), and the store's, the settings', the Wordstat checks' and the run
  // creation's errors unchanged; nothing is written and no event is sent on error.
  [[nodiscard]] Result<model::JobInfo> startWithJobID(const Context& ctx, const std::string& jobId,
                                                      const model::ProjectSummary& project,
                                                      model::CheckOptions options);

  // Waits until the started run has sent "done" (returns at once when none runs). Not from
  // inside the callback.
  void wait();

private:
  // Constant after construction.
  store::Store& store_;
  provider::Router& router_;
  const EmitFunc emit_;
  Clock& clock_;
  const EngineOptions options_;

  // The run's thread; started by startWithJobID, joined by wait() and the destructor.
  std::thread runner_;
};

}  // namespace talvex::checker
