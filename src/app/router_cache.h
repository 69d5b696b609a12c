// RouterCache: the router kept between checks, the capacities of the services it was built with,
// and the revision of the service settings and account data.
//
// Settings and accounts are read without this cache's mutex (the reads may be slow); the
// revision tells whether they were saved meanwhile, and a result built from stale settings is
// thrown away. A router whose capacities no longer match the stored accounts is marked dirty and
// rebuilt before the next check that no other check shares it with.
//
// Thread contract: thread-safe. Its mutex is taken after the admission's and before the job
// table's (the idle tests read the job table under it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "model/records.h"

namespace talvex::provider {
class Router;
}

namespace talvex::app {

class CheckJobs;

// The capacity of one service as a router was built with it.
struct ProviderRouterCapacity {
  std::int64_t shared = 0;
  bool independent = false;
  std::int64_t yandex = 0;
  std::int64_t google = 0;
  std::int64_t frequency = 0;
  bool operator==(const ProviderRouterCapacity&) const = default;
};
using CapacityMap = std::map<std::string, ProviderRouterCapacity>;

// The pure rules of service limits.
std::int64_t providerConcurrency(const model::ProviderSummary& summary);
bool accountFresh(TimePoint now, const model::ProviderSummary& summary);
std::optional<std::map<std::string, std::int64_t>>
providerEngineConcurrency(TimePoint now, const model::ProviderSummary& summary);
CapacityMap providerRouterCapacities(const std::vector<model::ProviderSummary>& summaries,
                                     TimePoint now);

class RouterCache {
public:
  // `jobs` must outlive the cache.
  explicit RouterCache(const CheckJobs& jobs);
  ~RouterCache();
  RouterCache(const RouterCache&) = delete;
  RouterCache& operator=(const RouterCache&) = delete;

  // The kept router, or null.
  std::shared_ptr<provider::Router> current() const;
  // For a check being registered, the first one when `firstJob`: a dirty router is dropped then.
  // The router to run on; null when one must be built.
  std::shared_ptr<provider::Router> forNewJob(bool firstJob);
  std::uint64_t revision() const;
  // Keeps `built` with its capacities unless the revision moved since `revision` or another
  // router was kept meanwhile. The kept router; null when the revision moved (build again).
  std::shared_ptr<provider::Router>
  install(std::uint64_t revision, std::shared_ptr<provider::Router> built, CapacityMap capacities);
  // Before a service save: drops the router and moves the revision, unless a check runs (false).
  bool dropForSave();
  // After an account save: moves the revision; the new one.
  std::uint64_t bump();
  // Marks the kept router dirty when its capacities differ from those of `summaries`, if the
  // revision is still `revision`.
  void updateCapacity(std::uint64_t revision, const std::vector<model::ProviderSummary>& summaries,
                      TimePoint now);
  // The revision when a router is kept and no check runs; nothing otherwise.
  std::optional<std::uint64_t> idleRevision() const;
  // With no check running: compares the capacities and drops a dirty router. False when the
  // revision moved since `revision` (read again); true otherwise.
  bool refreshIdle(std::uint64_t revision, const std::vector<model::ProviderSummary>& summaries,
                   TimePoint now);
  // Forgets the kept router (close).
  void clear();

private:
  void updateCapacityLocked(const std::vector<model::ProviderSummary>& summaries, TimePoint now)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void dropLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const CheckJobs& jobs_;

  mutable std::mutex mu_;
  std::shared_ptr<provider::Router> router_ GUARDED_BY(mu_);
  CapacityMap capacities_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  std::uint64_t revision_ GUARDED_BY(mu_) = 0;
};

}  // namespace talvex::app
