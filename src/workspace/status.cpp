/*
 * Keeps the sync status shown for one folder and tells a callback about changes. The steps write
 * one shared record under the exclusive lock and publish, if at all, only after releasing it, so
 * that the callback can read the status back. Lasting faults sit in a map beside the record: while
 * one is left, a successful step shows the newest fault instead of success.
 */
#include "workspace/status.h"

#include <mutex>
#include <utility>

#include "core/timefmt.h"

namespace talvex::workspace {

SyncStatus::SyncStatus(std::string root, std::string deviceId, OnChange onChange, Clock& clock)
    : onChange_(std::move(onChange)), clock_(clock) {
  info_.enabled = true;
  info_.path = std::move(root);
  info_.deviceId = std::move(deviceId);
  info_.status = "syncing";
}

model::SyncInfo SyncStatus::info() const {
  model::SyncInfo out;
  {
    std::shared_lock lock(mu_);
    out = info_;
  }
  // Read after the lock is released, so the count may be newer than the rest of the copy.
  out.applied = applied_.load(std::memory_order_relaxed);
  return out;
}

// The map runs in key order, so the newest is found by its number. The pointer leads into faults_
// and is good only while mu_ is held.
const std::string* SyncStatus::newestFault() const {
  const Fault* newest = nullptr;
  for (const auto& [key, fault] : faults_) {
    if (newest == nullptr || fault.order > newest->order) newest = &fault;
  }
  return newest == nullptr ? nullptr : &newest->text;
}

void SyncStatus::touch() {
  const std::string now = formatLocalSeconds(clock_.now());
  {
    std::unique_lock lock(mu_);
    settled_ = true;
    info_.lastSyncAt = now;
    if (const std::string* fault = newestFault()) {
      info_.status = "error";
      info_.lastError = *fault;
    } else {
      info_.status = waiting_ ? "syncing" : "ready";
      info_.lastError.clear();
    }
  }
  publishStatus();
}

void SyncStatus::setFault(const std::string& key, const Error& err) {
  {
    std::unique_lock lock(mu_);
    // Setting a key again also makes it the newest: A (1), B (2), then A again (3) shows A's text.
    faults_[key] = Fault{err.text(), ++faultOrder_};
    info_.status = "error";
    settled_ = true;
    info_.lastError = err.text();
  }
  publishStatus();
}

void SyncStatus::clearFault(const std::string& key) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = faults_.find(key);
    if (it == faults_.end()) return;
    const std::string text = std::move(it->second.text);
    faults_.erase(it);
    if (const std::string* fault = newestFault()) {
      // Compared before the overwrite: with A (1) and B (2) set and B shown, clearing A publishes
      // nothing, while clearing B shows A and publishes.
      changed = info_.status != "error" || info_.lastError != *fault;
      info_.status = "error";
      info_.lastError = *fault;
    } else if (info_.status == "error" && info_.lastError == text) {
      // Only the fault's own error ends with it: a failure reported since stays to its next step.
      info_.status = waiting_ ? "syncing" : "ready";
      info_.lastError.clear();
      changed = true;
    }
  }
  if (changed) publishStatus();
}

void SyncStatus::setError(const Error& err) {
  {
    std::unique_lock lock(mu_);
    info_.status = "error";
    settled_ = true;
    info_.lastError = err.text();
  }
  publishStatus();
}

void SyncStatus::setReady() {
  std::unique_lock lock(mu_);
  settled_ = true;
  if (const std::string* fault = newestFault()) {
    info_.status = "error";
    info_.lastError = *fault;
    return;
  }
  info_.status = waiting_ ? "syncing" : "ready";
}

void SyncStatus::setWaiting(bool waiting) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    waiting_ = waiting;
    // Until a first step has settled, only the flag is kept, for touch() or setReady() to read.
    if (settled_ && info_.status != "error") {
      const char* now = waiting ? "syncing" : "ready";
      changed = info_.status != now;
      info_.status = now;
    }
  }
  if (changed) publishStatus();
}

void SyncStatus::noteStaysLocal(const std::string& checkId, const std::string& text) {
  {
    std::unique_lock lock(mu_);
    if (!staysLocal_.emplace(checkId, text).second) return;
    // One sentence per run, in the order of their ids: the same after every start.
    std::string notice;
    for (const auto& [id, said] : staysLocal_) {
      if (!notice.empty()) notice += "; ";
      notice += said;
    }
    info_.notice = std::move(notice);
  }
  publishStatus();
}

void SyncStatus::publishStatus() {
  // info() locks mu_ itself, so a caller still holding it could deadlock.
  if (onChange_) onChange_(info());
}

}  // namespace talvex::workspace
