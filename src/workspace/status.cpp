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
  out.applied = applied_.load(std::memory_order_relaxed);
  return out;
}

void SyncStatus::touch() {
  const std::string now = formatLocalSeconds(clock_.now());
  {
    std::unique_lock lock(mu_);
    info_.status = waiting_ ? "syncing" : "ready";
    settled_ = true;
    info_.lastSyncAt = now;
    info_.lastError.clear();
  }
  publishStatus();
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
  info_.status = waiting_ ? "syncing" : "ready";
  settled_ = true;
}

void SyncStatus::setWaiting(bool waiting) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    waiting_ = waiting;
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
  if (onChange_) onChange_(info());
}

}  // namespace talvex::workspace
