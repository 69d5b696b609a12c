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
    info_.status = "ready";
    info_.lastSyncAt = now;
    info_.lastError.clear();
  }
  publishStatus();
}

void SyncStatus::setError(const Error& err) {
  {
    std::unique_lock lock(mu_);
    info_.status = "error";
    info_.lastError = err.text();
  }
  publishStatus();
}

void SyncStatus::setReady() {
  std::unique_lock lock(mu_);
  info_.status = "ready";
}

void SyncStatus::publishStatus() {
  if (onChange_) onChange_(info());
}

}  // namespace talvex::workspace
