/*
 * Derives concurrency limits from service settings and account data, and keeps one router with the
 * limits it was built from. A build reads its data outside the lock, so install accepts it only if
 * the revision has not moved. New account data that changes the limits marks the router dirty, and
 * an idle refresh or the next first job drops it.
 */
#include "app/router_cache.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "app/check_jobs.h"
#include "core/clock.h"
#include "core/timefmt.h"
#include "provider/router.h"

namespace talvex::app {

namespace {

using namespace std::chrono_literals;

bool routed(std::string_view id) {
  return id == "xmlriver" || id == "xmlstock" || id == "xmlproxy";
}

std::int64_t clampLimit(std::int64_t v) {
  return std::clamp<std::int64_t>(v, 1, 100);
}

}  // namespace

std::int64_t providerConcurrency(const model::ProviderSummary& summary) {
  return clampLimit(summary.maxConcurrency);
}

// A check time up to 60 seconds ahead of now still counts, which tolerates small clock
// differences; an unparsable one does not.
bool accountFresh(TimePoint now, const model::ProviderSummary& summary) {
  if (summary.account.accountStatus != "ready") return false;
  auto checked = parseRFC3339(summary.account.balanceCheckedAt);
  if (!checked) return false;
  if (*checked > now + 60s) return false;
  return now - *checked <= std::chrono::hours(24);
}

// Starts from fixed ceilings, which only a fresh account may adjust. With a setting of 30,
// xmlstock starts at yandex 20 and google 30. Other services get nullopt and have only the shared
// limit.
std::optional<std::map<std::string, std::int64_t>>
providerEngineConcurrency(TimePoint now, const model::ProviderSummary& summary) {
  const std::int64_t c = clampLimit(summary.maxConcurrency);
  std::map<std::string, std::int64_t> limits;
  if (summary.id == "xmlriver") {
    limits = {{"yandex", std::min<std::int64_t>(c, 5)},
              {"google", std::min<std::int64_t>(c, 5)},
              {"frequency", std::min<std::int64_t>(c, 5)}};
  } else if (summary.id == "xmlstock") {
    limits = {{"yandex", std::min<std::int64_t>(c, 20)}, {"google", std::min<std::int64_t>(c, 50)}};
  } else {
    return std::nullopt;
  }
  if (!accountFresh(now, summary)) return limits;
  const model::ProviderAccount& account = summary.account;
  for (auto& [engine, limit] : limits) {
    // Frequency is looked up as wordstat; only the thread count, not the availability flag, falls
    // back to the key frequency.
    const std::string accountName = engine == "frequency" ? "wordstat" : engine;
    auto available = account.engineAvailable.find(accountName);
    if (available != account.engineAvailable.end() && !available->second) {
      limit = 0;
      continue;
    }
    auto threads = account.availableThreads.find(accountName);
    if (threads == account.availableThreads.end() && engine == "frequency") {
      threads = account.availableThreads.find("frequency");
    }
    if (threads == account.availableThreads.end()) continue;
    // An out-of-range count leaves the ceiling in place; 0 is accepted and becomes the limit.
    if (threads->second < 0 || threads->second > 100) continue;
    // For xmlriver the account may exceed the ceiling of 5, up to the setting: setting 10 with 8
    // threads gives 8. For xmlstock it can only lower the limit.
    const std::int64_t cap = summary.id == "xmlriver" ? c : limit;
    limit = std::min(threads->second, cap);
  }
  return limits;
}

CapacityMap providerRouterCapacities(const std::vector<model::ProviderSummary>& summaries,
                                     TimePoint now) {
  CapacityMap out;
  for (const model::ProviderSummary& s : summaries) {
    if (!s.enabled || !routed(s.id)) continue;
    ProviderRouterCapacity cap;
    cap.shared = providerConcurrency(s);
    if (auto engines = providerEngineConcurrency(now, s)) {
      cap.independent = true;
      auto get = [&](const char* e) {
        auto it = engines->find(e);
        return it == engines->end() ? std::int64_t{0} : it->second;
      };
      cap.yandex = get("yandex");
      cap.google = get("google");
      cap.frequency = get("frequency");
    }
    out[s.id] = cap;
  }
  return out;
}

RouterCache::RouterCache(const CheckJobs& jobs) : jobs_(jobs) {}

RouterCache::~RouterCache() = default;

std::shared_ptr<provider::Router> RouterCache::current() const {
  std::lock_guard lock(mu_);
  return router_;
}

std::shared_ptr<provider::Router> RouterCache::forNewJob(bool firstJob) {
  std::lock_guard lock(mu_);
  if (firstJob && dirty_) dropLocked();
  return router_;
}

std::uint64_t RouterCache::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::shared_ptr<provider::Router> RouterCache::install(std::uint64_t revision,
                                                       std::shared_ptr<provider::Router> built,
                                                       CapacityMap capacities) {
  std::lock_guard lock(mu_);
  // When two callers build from the same revision, the first one here wins; the other gets the
  // kept router and its own build is discarded.
  if (!router_ && revision_ == revision) {
    router_ = std::move(built);
    capacities_ = std::move(capacities);
    dirty_ = false;
  }
  return router_;
}

bool RouterCache::dropForSave() {
  std::lock_guard lock(mu_);
  // The job test, the drop and the revision step share one lock hold; the step makes install
  // reject a router still being built from the old settings.
  if (!jobs_.empty()) return false;
  dropLocked();
  ++revision_;
  return true;
}

std::uint64_t RouterCache::bump() {
  std::lock_guard lock(mu_);
  return ++revision_;
}

void RouterCache::updateCapacity(std::uint64_t revision,
                                 const std::vector<model::ProviderSummary>& summaries,
                                 TimePoint now) {
  std::lock_guard lock(mu_);
  if (revision_ == revision) updateCapacityLocked(summaries, now);
}

std::optional<std::uint64_t> RouterCache::idleRevision() const {
  std::lock_guard lock(mu_);
  if (!router_ || !jobs_.empty()) return std::nullopt;
  return revision_;
}

bool RouterCache::refreshIdle(std::uint64_t revision,
                              const std::vector<model::ProviderSummary>& summaries, TimePoint now) {
  std::lock_guard lock(mu_);
  // True here means there is nothing to refresh, so the caller need not read again.
  if (!router_ || !jobs_.empty()) return true;
  if (revision_ != revision) return false;
  updateCapacityLocked(summaries, now);
  if (dirty_) dropLocked();
  return true;
}

void RouterCache::clear() {
  std::lock_guard lock(mu_);
  router_.reset();
}

void RouterCache::updateCapacityLocked(const std::vector<model::ProviderSummary>& summaries,
                                       TimePoint now) {
  if (!router_) return;
  const CapacityMap fresh = providerRouterCapacities(summaries, now);
  // Equal sizes plus a match for each kept entry mean equal maps, so a service added or removed
  // counts as a difference.
  bool same = fresh.size() == capacities_.size();
  for (const auto& [id, cap] : capacities_) {
    if (!same) break;
    auto it = fresh.find(id);
    same = it != fresh.end() && it->second == cap;
  }
  // Assigned both ways: if a limit goes from 5 to 3 and back to 5 before the router is dropped,
  // the mark clears and the router stays.
  dirty_ = !same;
}

void RouterCache::dropLocked() {
  router_.reset();
  capacities_.clear();
  dirty_ = false;
}

}  // namespace talvex::app
