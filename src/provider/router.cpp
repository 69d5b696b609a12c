#include "provider/router.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "core/json.h"
#include "core/unicode.h"

namespace talvex::provider {

const ErrorIdentity ErrNoConnection{"нет связи с сервисами"};

namespace {

using namespace std::chrono_literals;

constexpr Duration kHorizon = 45s;
constexpr Duration kServicePause = 5min;
constexpr Duration kRateOpen = 5s;  // how long repeated rate limits open an engine's circuit
// The shortest wait before an open circuit with attempts under way is looked at again.
constexpr auto kRecheckAtLeast = 10ms;
constexpr std::string_view kPausedText = "сервис приостановлен: проверьте ключ и баланс";
constexpr std::string_view kCircuitText =
    "источник этой операции временно приостановлен; повторите позже";

const TimePoint kZeroTime{};

Error pausedError(bool blocked) {
  return serviceError(std::string(kPausedText),
                      std::string(blocked ? errorclass::kAuth : errorclass::kBalance));
}

Error circuitError() {
  return serviceError(std::string(kCircuitText), std::string(errorclass::kTemporary));
}

// A wait long enough to stand for "until woken" on any clock.
constexpr Duration kForever = std::chrono::hours(24 * 365);

}  // namespace

// ---- SlotWaiter ----

void SlotWaiter::arm(CancelFunc wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool SlotWaiter::handOver(SlotPool& pool) {
  CancelFunc wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    handed_.push_back(&pool);
    wake = wake_;
    cv_.notify_all();
  }
  if (wake) wake();
  return true;
}

void SlotWaiter::wait(const Context& ctx) {
  OnDoneGuard interrupt(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !handed_.empty() || ctx.done(); });
}

std::vector<SlotPool*> SlotWaiter::take() {
  std::lock_guard lock(mu_);
  return std::exchange(handed_, {});
}

std::vector<SlotPool*> SlotWaiter::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_ = nullptr;
  return std::exchange(handed_, {});
}

// ---- SlotPool ----

bool SlotPool::tryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ >= capacity_) return false;
  ++held_;
  return true;
}

Status SlotPool::acquire(const Context& ctx) {
  std::shared_ptr<SlotWaiter> waiter;
  Status result;
  for (;;) {
    if (ctx.done()) {
      result = fail(*ctx.err());
      break;
    }
    {
      std::lock_guard lock(mu_);
      if (held_ < capacity_) {
        ++held_;
        break;
      }
      if (!waiter) waiter = std::make_shared<SlotWaiter>();
      if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) {
        waiters_.push_back(waiter);
      }
    }
    waiter->wait(ctx);
    (void)waiter->take();  // looked at again on the next turn
  }
  if (waiter) {
    removeWaiter(waiter.get());
    // A slot handed over after the last look, or while this call gave up, goes on.
    if (!waiter->close().empty()) handOn();
  }
  return result;
}

void SlotPool::release() {
  {
    std::lock_guard lock(mu_);
    if (held_ > 0) --held_;
  }
  handOn();
}

int SlotPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void SlotPool::addWaiter(const std::shared_ptr<SlotWaiter>& waiter) {
  std::lock_guard lock(mu_);
  if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) {
    waiters_.push_back(waiter);
  }
}

void SlotPool::removeWaiter(const SlotWaiter* waiter) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const auto& w) { return w.get() == waiter; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void SlotPool::handOn() {
  for (;;) {
    std::shared_ptr<SlotWaiter> next;
    {
      std::lock_guard lock(mu_);
      // With every slot taken nobody needs waking: the holder's release comes later.
      if (held_ >= capacity_ || waiters_.empty()) return;
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    if (next->handOver(*this)) return;
  }
}

int SlotPool::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

// ---- ManagedProvider ----

SlotPool& ManagedProvider::pool(const EngineName& engine) const {
  auto it = engineSemaphores.find(engine);
  return it == engineSemaphores.end() ? *semaphore : *it->second;
}

// ---- Health ----

Json toJson(const Health& h) {
  Json j = Json::object();
  j["requests"] = h.requests;
  j["successful"] = h.successful;
  j["failures"] = h.failures;
  j["inFlight"] = h.inFlight;
  j["latencyMs"] = h.latencyMs;
  j["errorRate"] = h.errorRate;
  j["status"] = h.status;
  j["lastErrorClass"] = h.lastErrorClass;
  j["openUntil"] =
      h.openUntil == kZeroTime ? std::string("0001-01-01T00:00:00Z") : formatUTCNano(h.openUntil);
  return j;
}

// ---- Router ----

Router::Router(const std::vector<Config>& configs, std::shared_ptr<HttpClient> client,
               RouterOptions options)
    : clock_(options.clock != nullptr ? *options.clock : Clock::system()) {
  for (const auto& given : configs) {
    if (given.id != "xmlriver" && given.id != "xmlstock" && given.id != "xmlproxy") continue;
    if (trimSpace(given.key).empty() || trimSpace(given.user).empty()) continue;
    Config config = given;  // a copy: the router never shares the caller's map
    if (config.maxConcurrency <= 0) config.maxConcurrency = 5;
    const int c = config.maxConcurrency;
    auto http = client ? client : std::make_shared<HttpClient>(httpOptionsForSlots(c));
    auto p = std::make_unique<ManagedProvider>();
    p->priority = config.priority;
    auto capacityFor = [&](const EngineName& engine) {
      if (!config.engineConcurrency) return c;
      auto it = config.engineConcurrency->find(engine);
      if (it == config.engineConcurrency->end()) return c;
      return std::min(c, std::max(0, it->second));
    };
    if (config.id == "xmlproxy") {
      p->pools.push_back(std::make_unique<SlotPool>(c));
      p->semaphore = p->pools.back().get();
    } else {
      std::vector<EngineName> engines = {"yandex", "google"};
      if (config.id == "xmlriver") engines.push_back("frequency");
      for (const auto& e : engines) {
        p->pools.push_back(std::make_unique<SlotPool>(capacityFor(e)));
        p->engineSemaphores[e] = p->pools.back().get();
      }
      // An engine without a pool of its own shares the "yandex" pool.
      p->semaphore = p->engineSemaphores["yandex"];
    }
    p->api = std::make_unique<APIProvider>(std::move(config), std::move(http), options.endpoints,
                                           clock_, options.regions);
    providers_.push_back(std::move(p));
  }
  std::stable_sort(providers_.begin(), providers_.end(),
                   [](const auto& a, const auto& b) { return a->priority < b->priority; });
}

Router::~Router() = default;

std::unique_ptr<Router> newRouterWithClient(const std::vector<Config>& configs,
                                            std::shared_ptr<HttpClient> client,
                                            RouterOptions options) {
  return std::make_unique<Router>(configs, std::move(client), std::move(options));
}

std::vector<std::string> Router::providerIDs() const {
  std::vector<std::string> ids;
  for (const auto& p : providers_)
    ids.push_back(p->id());
  return ids;
}

bool Router::sourceAllowed(const ManagedProvider& p, const Request& request) const {
  if (!p.api->supportsRequest(request)) return false;
  if (request.verifyNotFound && (request.searchMode.empty() || request.searchMode == "auto")) {
    return p.api->sourceKind() == "live";
  }
  return true;
}

bool Router::available(ManagedProvider& p, const EngineName& engine) const {
  const TimePoint now = clock_.now();
  std::lock_guard lock(p.mu);
  if (p.blocked || now < p.openUntil) return false;
  OperationCircuit& circuit = p.circuits[engine];
  return !(now < circuit.openUntil) || circuit.openUntil - now <= kHorizon;
}

bool Router::hasSearchProvider(const Request& request) const {
  for (const auto& p : providers_) {
    if (!sourceAllowed(*p, request) || !available(*p, request.engine)) continue;
    if (!request.verifyNotFound) return true;
    for (const auto& q : providers_) {
      if (q == p || q->api->sourceKind() != p->api->sourceKind()) continue;
      if (sourceAllowed(*q, request) && available(*q, request.engine)) return true;
    }
  }
  return false;
}

Router::SlotTry Router::trySearchSlot(ManagedProvider& p, const EngineName& engine) const {
  const TimePoint now = clock_.now();
  std::lock_guard lock(p.mu);
  if (p.blocked || now < p.openUntil) return SlotTry{false, {}, pausedError(p.blocked)};
  OperationCircuit& circuit = p.circuits[engine];
  const Duration w = circuit.openUntil - now;
  if (circuit.openUntil != kZeroTime && w > kHorizon) return SlotTry{false, {}, circuitError()};
  if (circuit.openUntil != kZeroTime && w > Duration::zero()) return SlotTry{false, w, {}};
  if (circuit.openUntil != kZeroTime) circuit.clear();  // its time has passed
  const bool taken = p.pool(engine).tryAcquire();
  if (taken && p.requests == 0 && p.firstAttempt == std::chrono::steady_clock::time_point{}) {
    p.firstAttempt = clock_.steadyNow();
  }
  return SlotTry{taken, {}, {}};
}

Status Router::acquire(ManagedProvider& p, const Context& ctx, const EngineName& engine,
                       const LendFunc& lend) const {
  TimePoint horizon = clock_.now() + kHorizon;
  SlotPool& pool = p.pool(engine);
  while (true) {
    if (auto err = ctx.err()) return fail(std::move(*err));
    if (!pool.tryAcquire()) {
      // A take that must wait for a slot lends the thread to other work first; the time it
      // spends on it is no waiting of this take. Without other work it waits for the slot.
      const auto from = clock_.steadyNow();
      if (lend && lend()) {
        horizon += clock_.steadyNow() - from;
        continue;
      }
      if (auto st = pool.acquire(ctx); !st) return st;
    }
    if (auto err = ctx.err()) {
      pool.release();
      return fail(std::move(*err));
    }
    const TimePoint now = clock_.now();
    bool blocked = false;
    bool paused = false;
    Duration w{};
    {
      std::lock_guard lock(p.mu);
      blocked = p.blocked;
      paused = now < p.openUntil;
      OperationCircuit& circuit = p.circuits[engine];
      if (circuit.openUntil != kZeroTime) {
        w = circuit.openUntil - now;
        if (w <= Duration::zero()) circuit.clear();
      }
    }
    if (blocked || paused) {
      pool.release();
      return fail(pausedError(blocked));
    }
    if (w <= Duration::zero()) return ok();
    pool.release();
    if (horizon - now < w) return fail(circuitError());
    // Time lent to other work beyond the circuit's wait is no waiting of this take.
    const auto from = clock_.steadyNow();
    if (auto st = waitRetry(ctx, w, lend); !st) return st;
    if (const Duration spent = clock_.steadyNow() - from; spent > w) horizon += spent - w;
  }
}

void Router::release(ManagedProvider& p, const EngineName& engine) {
  p.pool(engine).release();
}

void Router::success(ManagedProvider& p, const EngineName& engine) const {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(p.mu);
  OperationCircuit& circuit = p.circuits[engine];
  circuit.clear();
  circuit.lastSuccess = now;
}

void Router::failure(ManagedProvider& p, const EngineName& engine, const ErrorClass& cls,
                     std::optional<std::chrono::steady_clock::time_point> began) const {
  const TimePoint now = clock_.now();
  std::lock_guard lock(p.mu);
  if (cls == errorclass::kAuth || cls == errorclass::kBalance) {
    p.openUntil = now + kServicePause;
    p.blocked = cls == errorclass::kAuth;
    return;
  }
  if (cls != errorclass::kTemporary && cls != errorclass::kParse && cls != errorclass::kRateLimit) {
    return;
  }
  const bool rate = cls == errorclass::kRateLimit;
  const int threshold = rate ? 2 : 3;
  const Duration openFor = rate ? kRateOpen : Duration(20s);
  OperationCircuit& circuit = p.circuits[engine];
  if (began && *began < circuit.lastSuccess) return;
  circuit.failures++;
  if (circuit.failures >= threshold && !(now < circuit.openUntil)) {
    circuit.openUntil = now + openFor;
  }
}

void Router::pauseForPending(ManagedProvider& p, const EngineName& engine, const Error& err) const {
  const ServiceError* se = findServiceError(err);
  if (se == nullptr) return;
  // A rate limit that names a wait longer than the rate circuit's own locks the account out, and
  // so does a suspension of the whole account: every engine of the service waits it out, not
  // only the cell that met it.
  const bool account =
      se->delay > Duration::zero() &&
      (se->wholeAccount || (se->errorClass == errorclass::kRateLimit && se->delay > kRateOpen));
  if (!account && se->delay <= Duration(60s)) return;
  const TimePoint now = clock_.now();
  const TimePoint until = now + se->delay;
  std::lock_guard lock(p.mu);
  if (account) {
    for (const EngineName& e :
         {EngineName("yandex"), EngineName("google"), EngineName("frequency")}) {
      OperationCircuit& circuit = p.circuits[e];
      circuit.openUntil = std::max(circuit.openUntil, until);
    }
  }
  if (se->delay > Duration(60s)) p.circuits[engine].openUntil = until;
}

void Router::record(ManagedProvider& p, Duration duration, const ErrorClass& cls,
                    bool succeeded) const {
  std::lock_guard lock(p.mu);
  p.requests++;
  p.latency += duration;
  p.lastClass = succeeded ? ErrorClass() : cls;
  if (succeeded) {
    p.successes++;
  } else {
    p.errors++;
  }
}

void Router::connection(ManagedProvider& p, const std::optional<Error>& err) {
  const NetworkFailure* failure = err ? findNetworkFailure(*err) : nullptr;
  if (failure == nullptr && err &&
      (is(*err, ErrCanceled) || is(*err, ErrDeadline) || is(*err, ErrNetworkTimeout))) {
    return;  // ended by its context or cut as a hang: it says nothing of the connection
  }
  const auto now = clock_.steadyNow();
  std::lock_guard lock(connectionMu_);
  if (failure == nullptr) {
    noAnswer_ = NoAnswer{};
    return;
  }
  if (!noAnswer_.active || now - noAnswer_.latest > kUnreachableQuiet) {
    noAnswer_ = NoAnswer{};
    noAnswer_.active = true;
    noAnswer_.since = now;
  }
  noAnswer_.latest = now;
  noAnswer_.services.insert(&p);
  noAnswer_.reason = failure->reason;
}

std::optional<Error> Router::unreachable() const {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(connectionMu_);
  if (!noAnswer_.active || now - noAnswer_.since < kUnreachableAfter) return std::nullopt;
  if (now - noAnswer_.latest > kUnreachableQuiet) return std::nullopt;
  std::string names;
  for (const auto& p : providers_) {
    if (!noAnswer_.services.contains(p.get())) continue;
    if (!names.empty()) names += ", ";
    const std::string& name = p->api->config().name;
    names += name.empty() ? p->id() : name;
  }
  return Error::withIdentity(
      std::string(ErrNoConnection.text) + " (" + names + "): " + noAnswer_.reason, ErrNoConnection);
}

Duration Router::averageAttempt(const ManagedProvider& p) const {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(p.mu);
  if (p.requests > 0) return p.latency / p.requests;
  // Before its first attempt has finished: at least as long as that one has taken so far.
  if (p.firstAttempt == std::chrono::steady_clock::time_point{}) return {};
  return now - p.firstAttempt;
}

Duration Router::expectedSlotWait(const ManagedProvider& p, const EngineName& engine) const {
  const SlotPool& pool = p.pool(engine);
  if (pool.capacity() <= 0) return kForever;
  return averageAttempt(p) * (pool.waiting() + 1) / pool.capacity();
}

bool Router::freeNow(const ManagedProvider& p, const EngineName& engine) const {
  const TimePoint now = clock_.now();
  {
    std::lock_guard lock(p.mu);
    if (p.blocked || now < p.openUntil) return false;
    auto it = p.circuits.find(engine);
    if (it != p.circuits.end() && now < it->second.openUntil) return false;
  }
  const SlotPool& pool = p.pool(engine);
  return pool.held() < pool.capacity();
}

Router::SourceChoice Router::acquireSearchSource(const Context& ctx, std::size_t start,
                                                 const std::set<const ManagedProvider*>& attempted,
                                                 const std::set<std::string>& excluded,
                                                 const Request& request, const LendFunc& lend,
                                                 std::optional<Duration> nextRound) {
  TimePoint horizon = clock_.now() + kHorizon;
  std::set<const ManagedProvider*> waitable;
  const std::size_t n = providers_.size();
  // A search that must wait queues on the pools it found full before it looks at them again, so
  // that a release from then on wakes it; the waiter is made at the first wait.
  std::shared_ptr<SlotWaiter> waiter;
  std::vector<SlotPool*> queued;    // the pools it is queued on in this pass
  std::vector<SlotPool*> full;      // the pools found full in the latest pass
  std::vector<Duration> fullWaits;  // the expected wait for a slot of each of them
  auto leaveQueues = [&] {
    for (SlotPool* pool : queued)
      pool->removeWaiter(waiter.get());
    queued.clear();
  };
  auto handOn = [](const std::vector<SlotPool*>& pools) {
    for (SlotPool* pool : pools)
      pool->handOn();
  };
  // Whatever this search was handed and did not use goes on to the next waiter of that pool.
  auto finish = [&](SourceChoice choice) {
    if (waiter) {
      leaveQueues();
      handOn(waiter->close());
    }
    return choice;
  };
  // Whether the thread was lent in vain since this search last slept: it then sleeps until a
  // slot is handed over or a circuit ends, and is offered to other work again after that.
  bool lentInVain = false;
  while (true) {
    if (auto err = ctx.err()) return finish(SourceChoice{nullptr, std::move(*err)});
    Context waitCtx;
    CancelFunc wake;
    if (!full.empty()) {
      if (!waiter) waiter = std::make_shared<SlotWaiter>();
      std::tie(waitCtx, wake) = Context::withCancel(ctx);
      waiter->arm(wake);
      for (SlotPool* pool : full) {
        pool->addWaiter(waiter);
        queued.push_back(pool);
      }
    }
    // Handed over before this pass: looked at in it, passed on after it.
    const std::vector<SlotPool*> handed = waiter ? waiter->take() : std::vector<SlotPool*>{};
    full.clear();
    fullWaits.clear();
    bool anyWaitable = false;
    Duration shortest{};
    // The soonest a result is expected from a service this pass found full or in its circuit:
    // its wait, then one of its attempts.
    std::optional<Duration> soonest;
    auto expect = [&](Duration d) {
      if (!soonest || d < *soonest) soonest = d;
    };
    // A circuit with attempts still under way clears as soon as one of them succeeds: it is
    // looked at again after about one of its attempts rather than only at its end.
    std::optional<Duration> recheck;
    SourceChoice chosen;
    for (std::size_t i = 0; i < n; ++i) {
      ManagedProvider& p = *providers_[(start + i) % n];
      if (attempted.contains(&p) || excluded.contains(p.id()) || !sourceAllowed(p, request)) {
        continue;
      }
      SlotTry slot = trySearchSlot(p, request.engine);
      if (slot.taken) {
        handOn(handed);
        if (auto err = ctx.err()) {
          release(p, request.engine);
          return finish(SourceChoice{nullptr, std::move(*err)});
        }
        return finish(SourceChoice{&p, std::nullopt});
      }
      if (!slot.error && slot.wait > Duration::zero() && horizon - clock_.now() < slot.wait) {
        slot.error = circuitError();
      }
      if (!slot.error) {
        waitable.insert(&p);
        anyWaitable = true;
        if (slot.wait > Duration::zero()) {
          if (shortest == Duration::zero() || slot.wait < shortest) shortest = slot.wait;
          expect(slot.wait + averageAttempt(p));
          if (p.pool(request.engine).held() > 0) {
            const Duration again = std::max(averageAttempt(p), Duration(kRecheckAtLeast));
            if (!recheck || again < *recheck) recheck = again;
          }
        } else {
          full.push_back(&p.pool(request.engine));
          fullWaits.push_back(expectedSlotWait(p, request.engine));
          expect(fullWaits.back() + averageAttempt(p));
        }
        continue;
      }
      // An error of a service seen waitable before is news to report; one never seen waitable
      // (paused from the start) is passed over in silence.
      if (waitable.contains(&p) && chosen.provider == nullptr) {
        chosen = SourceChoice{&p, std::move(slot.error)};
      }
    }
    handOn(handed);
    if (chosen.provider != nullptr) return finish(std::move(chosen));
    if (!anyWaitable) return finish(SourceChoice{});
    // Weigh the waits: a slow service, its slot queued behind other searches, can answer far
    // later than a fast service this search met a failure of would after the pause before the
    // next round, or than a service whose circuit is about to end.
    if (nextRound && soonest &&
        std::any_of(attempted.begin(), attempted.end(), [&](const ManagedProvider* a) {
          return freeNow(*a, request.engine) && *nextRound + averageAttempt(*a) < *soonest;
        })) {
      return finish(SourceChoice{});
    }
    if (shortest > Duration::zero()) {
      // Queue only on the pools a slot of which is expected before the shortest circuit ends.
      std::vector<SlotPool*> sooner;
      for (std::size_t k = 0; k < full.size(); ++k) {
        if (fullWaits[k] <= shortest) sooner.push_back(full[k]);
      }
      full = std::move(sooner);
    }
    const Duration wakeAfter = recheck && *recheck < shortest ? *recheck : shortest;
    const bool covered = std::all_of(full.begin(), full.end(), [&](SlotPool* pool) {
      return std::find(queued.begin(), queued.end(), pool) != queued.end();
    });
    if (covered && full.empty() && waiter) {
      // Only circuits to wait out: no queue to stay on.
      leaveQueues();
      handOn(waiter->take());
    }
    if (covered) {
      // Wait for the shortest circuit, a slot handed over, or the context.
      if (queued.empty()) {
        // Nothing is held while only circuits are waited out: the thread may do other work, and
        // the time it spends on it is no waiting of this search.
        const auto from = clock_.steadyNow();
        (void)waitRetry(ctx, wakeAfter, lend);
        if (const Duration spent = clock_.steadyNow() - from; spent > wakeAfter) {
          horizon += spent - wakeAfter;
        }
      } else if (lend && !lentInVain) {
        // A search waiting for a slot holds nothing either: it leaves the queues while its thread
        // does other work (a slot freed meanwhile goes to the searches that wait), then queues on
        // the pools found full and looks again.
        leaveQueues();
        handOn(waiter->take());
        const auto from = clock_.steadyNow();
        if (lend()) {
          horizon += clock_.steadyNow() - from;
        } else {
          lentInVain = true;
        }
      } else {
        (void)clock_.sleep(waitCtx, wakeAfter > Duration::zero() ? wakeAfter : kForever);
        lentInVain = false;
      }
    }
    // Otherwise a pool was found full that this search is not queued on yet: queue on the pools
    // found full, then look again.
    if (wake) wake();
    if (waiter) leaveQueues();
  }
}

std::pair<Context, CancelFunc> Router::operationContext(const Context& ctx, int n) const {
  Duration queue = queueTimeout_ > Duration::zero() ? queueTimeout_ : Duration(180s);
  Duration op = operationTimeout_ > Duration::zero() ? operationTimeout_ : Duration(120s);
  return Context::withTimeout(ctx, std::chrono::duration_cast<Context::Duration>(queue + n * op));
}

Router::Attempt::Attempt(OperationBudget& budget, Clock& clock, std::pair<Context, CancelFunc> ctx)
    : budget_(budget), clock_(clock), began_(clock.steadyNow()), ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {}

Router::Attempt::~Attempt() {
  if (!finished_) (void)finish();
}

std::optional<Error> Router::Attempt::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  std::optional<Error> err = ctx_.err();
  budget_.remaining -= clock_.steadyNow() - began_;
  cancel_();
  return err;
}

Router::Attempt Router::begin(OperationBudget& budget, const Context& ctx) const {
  Duration remaining = budget.remaining > Duration::zero() ? budget.remaining : Duration::zero();
  return Attempt(
      budget, clock_,
      Context::withTimeout(ctx, std::chrono::duration_cast<Context::Duration>(remaining)));
}

Status Router::waitRetry(const Context& ctx, Duration d, const LendFunc& lend) const {
  const auto until = clock_.steadyNow() + d;
  while (lend && !ctx.done() && clock_.steadyNow() < until && lend()) {
  }
  if (auto err = ctx.err()) return fail(std::move(*err));
  return clock_.sleep(ctx, until - clock_.steadyNow());
}

std::map<std::string, Health> Router::healthSnapshot() const {
  std::map<std::string, Health> out;
  const TimePoint now = clock_.now();
  for (const auto& p : providers_) {
    Health h;
    for (const auto& pool : p->pools)
      h.inFlight += pool->held();
    std::lock_guard lock(p->mu);
    h.requests = p->requests;
    h.successful = p->successes;
    h.failures = p->errors;
    h.lastErrorClass = p->lastClass;
    h.openUntil = p->openUntil;
    for (const auto& [engine, circuit] : p->circuits)
      h.openUntil = std::max(h.openUntil, circuit.openUntil);
    h.status = "idle";
    if (p->requests > 0) {
      h.latencyMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(p->latency).count() / p->requests;
      h.errorRate = static_cast<double>(p->errors) / static_cast<double>(p->requests);
      h.status = "ready";
    }
    if (p->blocked || now < h.openUntil) h.status = "paused";
    if (h.inFlight > 0) h.status = "checking";
    out[p->id()] = h;
  }
  return out;
}

bool Router::hasFrequencyRequest(const FrequencyRequest& request) const {
  for (const auto& p : providers_) {
    const Config& c = p->api->config();
    if (c.id != "xmlriver") continue;
    if (c.engineConcurrency) {
      auto it = c.engineConcurrency->find("frequency");
      if (it != c.engineConcurrency->end() && it->second <= 0) continue;
    }
    if (!request.allowedProviders.empty() &&
        std::find(request.allowedProviders.begin(), request.allowedProviders.end(), c.id) ==
            request.allowedProviders.end()) {
      continue;
    }
    return true;
  }
  return false;
}

Error queueError(const Error& err) {
  if (is(err, ErrDeadline)) {
    return wrap("истекло время ожидания свободного источника; повторите проверку", err);
  }
  return operationError(err);
}

Error operationError(const Error& err) {
  if (is(err, ErrDeadline)) return wrap("истекло время проверки запроса; повторите проверку", err);
  if (is(err, ErrCanceled)) return wrap("проверка отменена", err);
  return err;
}

}  // namespace talvex::provider
