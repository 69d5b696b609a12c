// The routed operations: a search or a Wordstat request over the router's services, with
// failover inside a round, up to three retry rounds, exclusions of services whose errors waiting
// cannot cure, and the second-source check of a result not found.
#include <algorithm>

#include "core/scope_exit.h"
#include "provider/router.h"

namespace talvex::provider {
namespace {

constexpr std::string_view kSearchPausedText = "сервисы временно приостановлены после ошибок";
constexpr std::string_view kFrequencyPausedText = "Wordstat временно приостановлен после ошибок";

// Sets only the error and its class; the other fields keep their defaults, so callers that report
// a duration or a retry number set them afterwards.
template <typename R> R failedWith(Error err, std::string_view cls) {
  R r;
  r.error = std::move(err);
  r.errorClass = std::string(cls);
  return r;
}

// An empty list admits every id.
bool listed(const std::vector<std::string>& allowed, const std::string& id) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), id) != allowed.end();
}

}  // namespace

SearchResult Router::searchWithRetry(const Context& ctx, const Request& request, bool smartRetry,
                                     const LendFunc& lend) {
  const auto start = clock_.steadyNow();
  auto since = [&] { return Duration(clock_.steadyNow() - start); };
  // This limit covers waiting as well as attempts: 180 s for the queue plus 120 s per operation
  // gives 300 s, or 420 s when a result not found may need its second-source check, which runs
  // under the same context.
  auto [opCtx, cancel] = operationContext(ctx, request.verifyNotFound ? 2 : 1);
  ScopeExit endOperation([&cancel] { cancel(); });
  // Attempts of all rounds draw on this one allowance of 120 s, charged in Attempt::finish();
  // waits for slots and pauses between rounds count against opCtx instead.
  OperationBudget budget = newBudget();

  if (auto err = opCtx.err()) {
    auto r = failedWith<SearchResult>(operationError(*err), errorclass::kTemporary);
    r.duration = since();
    return r;
  }
  if (providers_.empty()) {
    return failedWith<SearchResult>(Error("нет настроенных активных сервисов"), errorclass::kAuth);
  }
  std::size_t allowedCount = 0;
  for (const auto& p : providers_)
    allowedCount += sourceAllowed(*p, request) ? 1 : 0;
  if (allowedCount == 0) {
    return failedWith<SearchResult>(
        Error("для выбранной поисковой системы нет настроенных сервисов"), errorclass::kRequest);
  }
  // Each search that gets this far starts one service further on: with three services, a cursor of
  // 7 gives index 1 and the next search gets index 2. The check for an empty list above also keeps
  // the modulus from being zero.
  const std::size_t startIndex = cursor_.fetch_add(1) % providers_.size();
  const int rounds = smartRetry ? 3 : 1;

  // Returned as it stands when the first round ends without a service to attempt.
  SearchResult last =
      failedWith<SearchResult>(Error(std::string(kSearchPausedText)), errorclass::kTemporary);
  // Exclusions last for the whole operation, while `attempted` starts empty in each round, so a
  // service that failed in a way waiting can cure gets another try in the next round.
  std::set<std::string> excluded;
  int attempts = 0;
  // Kept per service across rounds, so a repeated attempt is handed the same progress object as
  // the service's earlier one.
  std::map<const ManagedProvider*, SearchPageProgress> progress;
  // `attempts` counts failed attempts but the reported retry number starts from zero: three
  // failures give 2, and no attempt gives 0 rather than -1.
  auto finalRetry = [&] { return std::max(0, attempts - 1); };

  for (int round = 0; round < rounds; ++round) {
    std::set<const ManagedProvider*> attempted;
    const int attemptsBefore = attempts;
    while (true) {
      if (budget.remaining <= Duration::zero()) {
        last.error = operationError(Error(ErrDeadline));
        last.errorClass = std::string(errorclass::kTemporary);
        last.retry = finalRetry();
        last.duration = since();
        return last;
      }
      // A round that can go on to another one may end early instead of queueing on a slow
      // service (acquireSearchSource weighs the waits).
      std::optional<Duration> nextRound;
      // Set only when another round can follow and this round has already attempted a service; the
      // last round passes no pause, so it has no later round to prefer over waiting.
      if (round < rounds - 1 && !attempted.empty()) nextRound = retryDelay(last.error, round);
      SourceChoice choice =
          acquireSearchSource(opCtx, startIndex, attempted, excluded, request, lend, nextRound);
      if (choice.error) {
        // An ended operation context is told apart first, because it ends the whole search.
        // Otherwise the error belongs to the chosen service, which is excluded while the loop
        // looks for another; this does not count as an attempt.
        if (auto ctxErr = opCtx.err()) {
          auto r = failedWith<SearchResult>(queueError(*ctxErr), errorclass::kTemporary);
          r.retry = finalRetry();
          r.duration = since();
          return r;
        }
        last = SearchResult{};
        // The class must be read before the error is moved from on the next line.
        last.errorClass = classifyError(*choice.error);
        last.error = std::move(choice.error);
        last.provider = choice.provider->id();
        excluded.insert(choice.provider->id());
        continue;
      }
      if (choice.provider == nullptr) break;  // nothing more to try in this round
      ManagedProvider& p = *choice.provider;
      attempted.insert(&p);
      SearchPageProgress& pages = progress[&p];

      const auto began = clock_.steadyNow();
      Attempt attempt = begin(budget, opCtx);
      SearchResult r = p.api->searchWithProgress(attempt.context(), &pages, request);
      std::optional<Error> ended = attempt.finish();
      // The slot goes back before the outcome is handled, so it is not held during a second-source
      // check or a pause between rounds.
      release(p, request.engine);
      // r.duration is still the service's own attempt time here and r.error its own error. Both
      // are overwritten below, with the time since the operation began and with the operation's
      // text, so the bookkeeping has to come first.
      record(p, r.duration, r.errorClass, !r.error);
      connection(p, r.error);
      r.retry = attempts;
      r.duration = since();

      // An attempt cut off by its context ends the operation without a call to failure(), so it
      // does not count towards the engine's circuit.
      if (ended) {
        r.error = operationError(*ended);
        r.errorClass = std::string(errorclass::kTemporary);
        return r;
      }
      if (!r.error) {
        success(p, request.engine);
        if (request.verifyNotFound && !r.position) {
          return verifyMissing(opCtx, p, start, smartRetry, request, std::move(r), lend);
        }
        return r;
      }
      // A copy, since r.error and r.errorClass are still needed for the circuit, the pause and the
      // exclusion below.
      last = r;
      if (auto ctxErr = opCtx.err()) {
        last.error = operationError(*ctxErr);
        return last;
      }
      failure(p, request.engine, r.errorClass, began);
      pauseForPending(p, request.engine, *r.error);
      if (!retryableError(r.error, r.errorClass)) excluded.insert(p.id());
      // Without smartRetry the first failed attempt is final, with no failover. A service that
      // gave an error before any attempt is still passed over for another, even then.
      if (!smartRetry || opCtx.done()) return last;
      ++attempts;
    }
    // Another round is pointless when this was the last one, when each allowed service is
    // excluded, or when this round attempted nothing. With two allowed services, one exclusion
    // still leaves a round for the other.
    if (round == rounds - 1 || excluded.size() >= allowedCount || attempts == attemptsBefore) break;
    if (auto st = waitRetry(opCtx, retryDelay(last.error, round), lend); !st) {
      auto r = failedWith<SearchResult>(operationError(opCtx.err().value_or(st.error())),
                                        errorclass::kTemporary);
      r.retry = finalRetry();
      r.duration = since();
      return r;
    }
  }
  last.retry = finalRetry();
  last.duration = since();
  return last;
}

// Asks one other service to confirm a miss. If that service finds a position, its result is
// returned; if it finds none either, the first result is returned as verified; if the check cannot
// be completed, the first result is returned with an error, so an unconfirmed miss does not pass
// for a confirmed one. `start` is the beginning of the whole search, so the durations include it.
SearchResult Router::verifyMissing(const Context& ctx, ManagedProvider& first,
                                   std::chrono::steady_clock::time_point start, bool smartRetry,
                                   const Request& request, SearchResult notFound,
                                   const LendFunc& lend) {
  auto since = [&] { return Duration(clock_.steadyNow() - start); };
  // The operation's exclusions are not consulted: the second source is the first other service
  // of the same kind that is available now.
  ManagedProvider* second = nullptr;
  for (const auto& q : providers_) {
    if (q.get() == &first || !sourceAllowed(*q, request)) continue;
    if (q->api->sourceKind() != first.api->sourceKind()) continue;
    // This reserves no slot, so the acquire below may still have to wait.
    if (!available(*q, request.engine)) continue;
    second = q.get();
    break;
  }
  if (second == nullptr) {
    notFound.error = Error(
        "отсутствие позиции не перепроверено: нет второго доступного источника той же выдачи");
    notFound.errorClass = std::string(errorclass::kRequest);
    notFound.duration = since();
    return notFound;
  }
  ManagedProvider& q = *second;
  // A fresh allowance, not what the first search left over; operationContext was given 2 operation
  // times to make room for it.
  OperationBudget budget = newBudget();
  SearchPageProgress pages;
  SearchResult v;
  v.retry = notFound.retry;
  const int rounds = smartRetry ? 3 : 1;
  // Retries stay with the same second service; there is no failover to a third.
  for (int j = 0; j < rounds; ++j) {
    if (budget.remaining <= Duration::zero()) {
      v.error = operationError(Error(ErrDeadline));
      v.errorClass = std::string(errorclass::kTemporary);
      break;
    }
    if (auto st = acquire(q, ctx, request.engine, lend); !st) {
      // Drops what an earlier failed attempt left in v, so only the queue error is reported.
      v = SearchResult{};
      v.error = queueError(st.error());
      v.errorClass = classifyError(st.error());
      v.retry = notFound.retry;
      break;
    }
    const auto began = clock_.steadyNow();
    Attempt attempt = begin(budget, ctx);
    v = q.api->searchWithProgress(attempt.context(), &pages, request);
    std::optional<Error> ended = attempt.finish();
    release(q, request.engine);
    record(q, v.duration, v.errorClass, !v.error);
    connection(q, v.error);
    // The numbering continues from the first search: if that ended at retry 1, the second attempt
    // here (j = 1) reports 2.
    v.retry = notFound.retry + j;
    if (ended) {
      v.error = operationError(*ended);
      v.errorClass = std::string(errorclass::kTemporary);
      break;
    }
    if (!v.error) {
      success(q, request.engine);
      break;
    }
    if (auto ctxErr = ctx.err()) {
      v.error = operationError(*ctxErr);
      break;
    }
    failure(q, request.engine, v.errorClass, began);
    pauseForPending(q, request.engine, *v.error);
    // The last round leaves before the pause, keeping the error of its own attempt.
    if (j == rounds - 1 || !retryableError(v.error, v.errorClass)) break;
    if (auto st = waitRetry(ctx, retryDelay(v.error, j), lend); !st) {
      v.error = operationError(ctx.err().value_or(st.error()));
      v.errorClass = std::string(errorclass::kTemporary);
      break;
    }
  }
  if (v.error) {
    notFound.error = Error::withCause(
        "отсутствие позиции не перепроверено (" + q.id() + "): " + v.error->text(), *v.error);
    notFound.errorClass = v.errorClass;
    notFound.retry = v.retry;
    notFound.duration = since();
    return notFound;
  }
  // The position found outweighs the first service's miss; verifiedBy then names the service that
  // had missed it.
  if (v.position) {
    v.verifiedBy = first.id();
    v.duration = since();
    return v;
  }
  notFound.verifiedBy = q.id();
  notFound.retry = v.retry;
  notFound.duration = since();
  return notFound;
}

FrequencyResult Router::frequencyRequestWithRetry(const Context& ctx,
                                                  const FrequencyRequest& request, bool smartRetry,
                                                  const LendFunc& lend) {
  const auto start = clock_.steadyNow();
  auto since = [&] { return Duration(clock_.steadyNow() - start); };
  auto [opCtx, cancel] = operationContext(ctx, 1);
  ScopeExit endOperation([&cancel] { cancel(); });
  OperationBudget budget = newBudget();
  // Slots, circuits and the concurrency setting for Wordstat are looked up under this name, as if
  // it were a search engine.
  const EngineName engine = "frequency";

  if (auto err = opCtx.err()) {
    auto r = failedWith<FrequencyResult>(operationError(*err), errorclass::kTemporary);
    r.duration = since();
    return r;
  }
  if (!hasFrequencyRequest(request)) {
    return failedWith<FrequencyResult>(
        Error("для частотности включите XMLRiver с доступом к Wordstat"), errorclass::kAuth);
  }
  const int rounds = smartRetry ? 3 : 1;
  FrequencyResult last =
      failedWith<FrequencyResult>(Error(std::string(kFrequencyPausedText)), errorclass::kTemporary);
  std::set<std::string> excluded;
  int attempts = 0;
  auto finalRetry = [&] { return std::max(0, attempts - 1); };

  for (int round = 0; round < rounds; ++round) {
    const int attemptsBefore = attempts;
    // Services are tried in routing order from the first one; the round-robin cursor is neither
    // used nor advanced.
    for (const auto& entry : providers_) {
      ManagedProvider& p = *entry;
      const Config& c = p.api->config();
      if (c.id != "xmlriver") continue;
      // A configured concurrency of zero or less rules the service out, while a missing entry does
      // not.
      if (c.engineConcurrency) {
        auto it = c.engineConcurrency->find(engine);
        if (it != c.engineConcurrency->end() && it->second <= 0) continue;
      }
      if (!listed(request.allowedProviders, c.id) || excluded.contains(c.id)) continue;
      if (!available(p, engine)) continue;
      if (budget.remaining <= Duration::zero()) {
        last.error = operationError(Error(ErrDeadline));
        last.errorClass = std::string(errorclass::kTemporary);
        last.retry = finalRetry();
        last.duration = since();
        return last;
      }
      // Unlike in a search, failing to get a slot ends the whole operation instead of excluding
      // the service.
      if (auto st = acquire(p, opCtx, engine, lend); !st) {
        auto r = failedWith<FrequencyResult>(queueError(st.error()), classifyError(st.error()));
        r.retry = finalRetry();
        r.duration = since();
        return r;
      }
      const auto began = clock_.steadyNow();
      Attempt attempt = begin(budget, opCtx);
      FrequencyResult r = p.api->frequencyRequest(attempt.context(), request);
      std::optional<Error> ended = attempt.finish();
      release(p, engine);
      record(p, r.duration, r.errorClass, !r.error);
      connection(p, r.error);
      r.retry = attempts;
      r.duration = since();
      if (ended) {
        r.error = operationError(*ended);
        r.errorClass = std::string(errorclass::kTemporary);
        return r;
      }
      if (!r.error) {
        success(p, engine);
        return r;
      }
      last = r;
      if (auto ctxErr = opCtx.err()) {
        last.error = operationError(*ctxErr);
        return last;
      }
      failure(p, engine, r.errorClass, began);
      pauseForPending(p, engine, *r.error);
      if (!retryableError(r.error, r.errorClass)) excluded.insert(c.id);
      if (!smartRetry || opCtx.done()) return last;
      ++attempts;
    }
    // A single exclusion is enough to stop: only the id "xmlriver" passes the filter above and
    // exclusions go by id, so no candidate would remain.
    if (round == rounds - 1 || !excluded.empty() || attempts == attemptsBefore) break;
    if (auto st = waitRetry(opCtx, retryDelay(last.error, round), lend); !st) {
      auto r = failedWith<FrequencyResult>(operationError(opCtx.err().value_or(st.error())),
                                           errorclass::kTemporary);
      r.retry = finalRetry();
      r.duration = since();
      return r;
    }
  }
  last.retry = finalRetry();
  last.duration = since();
  return last;
}

}  // namespace talvex::provider
