// The router over the configured search services: it spreads the searches and Wordstat
// requests of every running check over the services with per-engine slot pools, a pause of the
// whole service after "auth" and "balance" failures, a circuit per engine after repeated
// temporary failures, retry rounds with failover, and a second-source check of results not
// found.
//
// Thread contract: thread-safe. The round-robin cursor is atomic; each service has one mutex over
// its pause, block, circuits and counters; slot pools are counting semaphores with their own
// synchronisation; a slot release wakes only one search waiting for that pool (SlotWaiter). No
// mutex is held during a network request or a wait. The configuration (services, pools, time
// limits) is fixed at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/thread_annotations.h"
#include "provider/client.h"
#include "provider/types.h"
#include "provider/wordstat.h"

namespace talvex::catalog {
class RegionCatalogs;
}  // namespace talvex::catalog

namespace talvex::provider {

// The figures of one service for the user.
struct Health {
  std::int64_t requests = 0;  // finished attempts
  std::int64_t successful = 0;
  std::int64_t failures = 0;
  int inFlight = 0;            // slots held now
  std::int64_t latencyMs = 0;  // average attempt duration
  double errorRate = 0;        // 0 to 1
  std::string status;          // "idle", "ready", "paused" or "checking"
  ErrorClass lastErrorClass;
  TimePoint openUntil{};  // the latest pause or circuit end; zero when none

  bool operator==(const Health&) const = default;
};

// Keys requests, successful, failures, inFlight, latencyMs, errorRate, status, lastErrorClass,
// openUntil (RFC 3339, UTC; "0001-01-01T00:00:00Z" for the zero time).
Json toJson(const Health& health);

class SlotPool;

// One search waiting for a slot of one or more pools. A release hands the freed slot's pool to
// the first waiter queued on that pool alone, which then looks again; whatever a waiter was
// handed and did not use goes on to the next waiter of that pool (SlotPool::handOn), so a free
// slot is never left while a search that could take it sleeps.
class SlotWaiter {
public:
  // `wake` runs (outside every lock) at each hand-over from now on.
  void arm(CancelFunc wake);
  // Called by a pool that took this waiter off its queue. False when the waiter has stopped
  // listening: the pool then goes on to its next waiter.
  bool handOver(SlotPool& pool);
  // Waits until something was handed over or `ctx` ends.
  void wait(const Context& ctx);
  // The pools handed over since the last call.
  std::vector<SlotPool*> take();
  // Stops listening; returns what was handed over and not yet taken.
  std::vector<SlotPool*> close();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SlotPool*> handed_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  CancelFunc wake_;                // guarded by mu_
};

// A counting semaphore of fixed capacity; a capacity of 0 never gives a slot. Searches that wait
// for one queue on it in order of arrival.
class SlotPool {
public:
  explicit SlotPool(int capacity) : capacity_(capacity < 0 ? 0 : capacity) {}
  bool tryAcquire();
  // Waits for a free slot or the end of `ctx` (then its error).
  Status acquire(const Context& ctx);
  // Gives a slot back and hands it to the first waiter (handOn).
  void release();
  int held() const;
  int capacity() const { return capacity_; }

  // Queues `waiter` for the next free slot; a waiter already queued keeps its place.
  void addWaiter(const std::shared_ptr<SlotWaiter>& waiter);
  void removeWaiter(const SlotWaiter* waiter);
  // While a slot is free, hands it to the first queued waiter still listening.
  void handOn();
  int waiting() const;

private:
  const int capacity_;
  mutable std::mutex mu_;
  int held_ = 0;                                     // guarded by mu_
  std::deque<std::shared_ptr<SlotWaiter>> waiters_;  // guarded by mu_
};

struct OperationCircuit {
  int failures = 0;       // since the circuit was last cleared
  TimePoint openUntil{};  // zero: never opened or cleared
  // When a success last cleared it (steady clock): a failure of an attempt begun before then is
  // older news than that success and does not count.
  std::chrono::steady_clock::time_point lastSuccess{};

  // Clears the count and the open time (the last success stays known).
  void clear() {
    failures = 0;
    openUntil = TimePoint{};
  }
};

// One service inside the router.
struct ManagedProvider {
  // Constant after construction.
  std::unique_ptr<APIProvider> api;
  int priority = 0;
  std::vector<std::unique_ptr<SlotPool>> pools;      // every pool, each once
  SlotPool* semaphore = nullptr;                     // the default pool
  std::map<EngineName, SlotPool*> engineSemaphores;  // empty for a service with one pool

  SlotPool& pool(const EngineName& engine) const;
  const std::string& id() const { return api->id(); }

  mutable std::mutex mu;
  TimePoint openUntil GUARDED_BY(mu){};  // the end of a pause of the whole service
  bool blocked GUARDED_BY(mu) = false;   // takes no more work from this router
  std::int64_t requests GUARDED_BY(mu) = 0;
  std::int64_t successes GUARDED_BY(mu) = 0;
  std::int64_t errors GUARDED_BY(mu) = 0;
  Duration latency GUARDED_BY(mu){};
  ErrorClass lastClass GUARDED_BY(mu);
  // When its first search slot was taken, while no attempt has finished yet.
  std::chrono::steady_clock::time_point firstAttempt GUARDED_BY(mu){};
  std::map<EngineName, OperationCircuit> circuits GUARDED_BY(mu);
};

// Lent the thread of a routed operation while it waits out an engine's circuit, its pause
// between rounds or a full slot pool: runs one piece of other work and answers true, or answers
// false when there is none. The router asks again while the wait lasts and sleeps whatever is
// left of it; a search waiting for a slot is offered again after each wake-up.
using LendFunc = std::function<bool()>;

struct RouterOptions {
  Clock* clock = nullptr;  // the system clock when null; must outlive the router
  ServiceEndpoints endpoints = ServiceEndpoints::defaults();
  const catalog::RegionCatalogs* regions = nullptr;  // the process-wide catalogues when null
};

class Router {
public:
  Router(const std::vector<Config>& configs, std::shared_ptr<HttpClient> client,
         RouterOptions options);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Whether a search of this request could start now (a second live service is needed when
  // the request verifies results not found).
  bool hasSearchProvider(const Request& request) const;
  // Whether some "xmlriver" service with Wordstat on is admitted by the request's list.
  bool hasFrequencyRequest(const FrequencyRequest& request) const;
  // Per service id.
  std::map<std::string, Health> healthSnapshot() const;

  // One routed search: never fails as a call; the failure travels in the result. `lend` (may be
  // empty) is offered the thread while the operation waits out a circuit, a pause between rounds
  // or a full slot pool.
  SearchResult searchWithRetry(const Context& ctx, const Request& request, bool smartRetry,
                               const LendFunc& lend = {});
  FrequencyResult frequencyRequestWithRetry(const Context& ctx, const FrequencyRequest& request,
                                            bool smartRetry, const LendFunc& lend = {});

  // The service ids in routing order.
  std::vector<std::string> providerIDs() const;

  // ---- Inside the router: the steps of the routed operations (public for the tests). ----
  using Providers = std::vector<std::unique_ptr<ManagedProvider>>;
  const Providers& providers() const { return providers_; }
  Clock& clock() const { return clock_; }

  bool sourceAllowed(const ManagedProvider& p, const Request& request) const;
  bool available(ManagedProvider& p, const EngineName& engine) const;
  struct SlotTry {
    bool taken = false;
    Duration wait{};
    std::optional<Error> error;
  };
  SlotTry trySearchSlot(ManagedProvider& p, const EngineName& engine) const;
  // The blocking take used by Wordstat requests and verification.
  Status acquire(ManagedProvider& p, const Context& ctx, const EngineName& engine,
                 const LendFunc& lend = {}) const;
  void release(ManagedProvider& p, const EngineName& engine);
  void success(ManagedProvider& p, const EngineName& engine) const;
  // `began` is when the failed attempt began (on the router's steady clock): an attempt begun
  // before the engine's latest success does not count towards its circuit, since the service has
  // answered well since (many attempts run at once, and their outcomes arrive out of order).
  void failure(ManagedProvider& p, const EngineName& engine, const ErrorClass& errorClass,
               std::optional<std::chrono::steady_clock::time_point> began = std::nullopt) const;
  void pauseForPending(ManagedProvider& p, const EngineName& engine, const Error& err) const;
  void record(ManagedProvider& p, Duration duration, const ErrorClass& errorClass,
              bool succeeded) const;

  // Books whether an attempt of `p` got an answer: a network failure (no answer at all, see
  // findNetworkFailure) extends the run of such failures, an answer of any kind (a result, an
  // HTTP error, a page that cannot be read) ends it. Attempts that ended with their context or a
  // hang the header limit cut change nothing.
  void connection(ManagedProvider& p, const std::optional<Error>& err);
  // Whether the services are out of reach: for kUnreachableAfter no attempt of any service has
  // got an answer while every one failed at the network level. Then the error "нет связи с
  // сервисами (<names>): <reason of the latest failure>" carrying ErrNoConnection; nothing
  // otherwise. A run of failures that pauses longer than kUnreachableQuiet starts afresh, so a
  // failure after a quiet spell is not read against one long before it.
  std::optional<Error> unreachable() const;
  static constexpr Duration kUnreachableAfter = std::chrono::seconds(90);
  static constexpr Duration kUnreachableQuiet = std::chrono::seconds(60);

  struct SourceChoice {
    ManagedProvider* provider = nullptr;
    std::optional<Error> error;
  };
  // `nextRound` is the pause before the operation's next round, when it has one: a search that
  // finds only full pools and open circuits ends its round instead of waiting for them when a
  // service it attempted in this round is free again and would answer sooner after the pause
  // (each service's wait and then its average attempt). Waiting, it waits for whichever comes
  // sooner: a slot of a full pool (the service's attempts ahead of it in the pool's queue at its
  // average attempt time) or the end of an open circuit.
  SourceChoice acquireSearchSource(const Context& ctx, std::size_t start,
                                   const std::set<const ManagedProvider*>& attempted,
                                   const std::set<std::string>& excluded, const Request& request,
                                   const LendFunc& lend = {},
                                   std::optional<Duration> nextRound = std::nullopt);
  // How long a search that queues for a slot of `p`'s pool for `engine` now can expect to wait:
  // the attempts queued before it, and its own, at the service's average attempt time over the
  // pool's slots. Zero while the service has no finished attempt to go by.
  Duration expectedSlotWait(const ManagedProvider& p, const EngineName& engine) const;
  // The service's average attempt time so far; before its first attempt has finished, the time
  // since that one began (zero before any).
  Duration averageAttempt(const ManagedProvider& p) const;
  // Whether a slot of `p` for `engine` could be taken now (not paused, no open circuit, a free
  // slot); takes nothing.
  bool freeNow(const ManagedProvider& p, const EngineName& engine) const;

  // A child of `ctx` ending after queueTimeout + n × operationTimeout.
  std::pair<Context, CancelFunc> operationContext(const Context& ctx, int n) const;
  struct OperationBudget {
    Duration remaining;
  };
  OperationBudget newBudget() const { return OperationBudget{operationTimeout_}; }
  class Attempt {
  public:
    const Context& context() const { return ctx_; }
    // The attempt context's error (none while it has not ended); charges the budget and ends
    // the attempt context.
    std::optional<Error> finish();
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

  private:
    friend class Router;
    Attempt(OperationBudget& budget, Clock& clock, std::pair<Context, CancelFunc> ctx);
    OperationBudget& budget_;
    Clock& clock_;
    std::chrono::steady_clock::time_point began_;
    Context ctx_;
    CancelFunc cancel_;
    bool finished_ = false;
  };
  Attempt begin(OperationBudget& budget, const Context& ctx) const;
  // Waits `d` on the router's clock or until the context ends (then its error), the thread lent
  // to `lend` (may be empty) for as long as it has work and the wait lasts.
  Status waitRetry(const Context& ctx, Duration d, const LendFunc& lend = {}) const;

  Duration operationTimeout() const { return operationTimeout_; }
  Duration queueTimeout() const { return queueTimeout_; }

private:
  SearchResult verifyMissing(const Context& ctx, ManagedProvider& first,
                             std::chrono::steady_clock::time_point start, bool smartRetry,
                             const Request& request, SearchResult notFound, const LendFunc& lend);

  // Constant after construction.
  Clock& clock_;
  Providers providers_;  // in routing order
  const Duration operationTimeout_ = std::chrono::seconds(120);
  const Duration queueTimeout_ = std::chrono::seconds(180);

  // Own synchronisation.
  std::atomic<std::uint64_t> cursor_{0};

  // The run of attempts that got no answer, across all services.
  struct NoAnswer {
    bool active = false;
    std::chrono::steady_clock::time_point since;  // its first failure
    std::chrono::steady_clock::time_point latest;
    std::set<const ManagedProvider*> services;  // those that failed in it
    std::string reason;                         // of its latest failure
  };
  mutable std::mutex connectionMu_;
  NoAnswer noAnswer_ GUARDED_BY(connectionMu_);
};

// The identity of the error unreachable() gives.
extern const ErrorIdentity ErrNoConnection;  // "нет связи с сервисами"

// Builds the router from the configs (ids other than "xmlriver", "xmlstock" and "xmlproxy", and
// configs with a blank key or user, are left out). A given client serves every service instead
// of the per-service clients.
std::unique_ptr<Router> newRouterWithClient(const std::vector<Config>& configs,
                                            std::shared_ptr<HttpClient> client,
                                            RouterOptions options = {});

// The router's texts for time limits and cancellation, the cause kept reachable.
Error queueError(const Error& err);
Error operationError(const Error& err);

}  // namespace talvex::provider
