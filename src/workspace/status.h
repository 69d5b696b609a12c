// The sync status of one open folder as the user sees it, with its change callback.
//
// Thread contract: thread-safe. The callback is called outside the lock, so it may call info();
// it runs on the task whose step changed the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "model/records.h"

namespace talvex::workspace {

class SyncStatus {
public:
  using OnChange = std::function<void(const model::SyncInfo&)>;

  // Starts as enabled, `root`, `deviceId`, status "syncing". `onChange` may be empty. `clock`
  // gives the times of touch() and must outlive the status.
  SyncStatus(std::string root, std::string deviceId, OnChange onChange,
             Clock& clock = Clock::system());

  // A copy with `applied` from the counter.
  model::SyncInfo info() const;

  // A successful step: "ready" ("syncing" while work waits), lastSyncAt = now (local, to the
  // second, with offset), lastError cleared; then publishStatus(). While a lasting fault holds,
  // the step keeps "error" with that fault's text: one package applied says nothing of another
  // that still fails.
  void touch();
  // Whether work waits (a publication to try again, a package held until its cause ends): a
  // "ready" status says "syncing" meanwhile, and "ready" again once nothing waits. An error stays
  // until the next step.
  void setWaiting(bool waiting);
  // A failed step: "error" and lastError = the error's text, lastSyncAt kept; then
  // publishStatus().
  void setError(const Error& err);
  // "ready" ("syncing" while work waits) without a new time and without publishing (the end of a
  // first scan that applied nothing); the caller publishes.
  void setReady();
  // A run that stays on this device for good (`text` names it): kept in the notice, whatever
  // the steps after it, until the manager closes; tells onChange when it is new.
  void noteStaysLocal(const std::string& checkId, const std::string& text);
  // Tells onChange of info(), when set.
  void publishStatus();

  // A fault that holds until its cause ends (a package that keeps failing, a folder without its
  // watch), under `key`: "error" with its text, also across successful steps, until
  // clearFault(key). Setting a key again replaces its text; the newest fault's text is shown.
  void setFault(const std::string& key, const Error& err);
  // The fault under `key` ended. With none left the status is "ready" ("syncing" while work
  // waits), unless another failure was reported since; the newest remaining fault shows
  // otherwise. Publishes when the status changed.
  void clearFault(const std::string& key);

  // One more package applied to the database.
  void countApplied() { applied_.fetch_add(1, std::memory_order_relaxed); }

private:
  // Constant after construction.
  const OnChange onChange_;
  Clock& clock_;

  // Own synchronisation.
  std::atomic<std::int64_t> applied_{0};

  mutable std::shared_mutex mu_;
  model::SyncInfo info_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;
  bool settled_ GUARDED_BY(mu_) = false;  // a first step has ended the opening "syncing"
  std::map<std::string, std::string> staysLocal_ GUARDED_BY(mu_);  // check id to its text
  // Lasting faults by key, each with its text and when it was set (for the newest).
  struct Fault {
    std::string text;
    std::uint64_t order = 0;
  };
  std::map<std::string, Fault> faults_ GUARDED_BY(mu_);
  std::uint64_t faultOrder_ GUARDED_BY(mu_) = 0;
  // The newest fault's text, or nothing.
  const std::string* newestFault() const SHARED_LOCKS_REQUIRED(mu_);
};

}  // namespace talvex::workspace
