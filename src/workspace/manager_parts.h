// The manager's scoped helpers, shared by its translation units: a counted publication and a
// project's turn.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "workspace/manager.h"

namespace talvex::workspace {

class Manager::Publication {
public:
  Publication(Manager& manager, const Context& caller) : manager_(manager) {
    {
      // The check of closed_ and the count happen under one hold of closeMu_, so a publication is
      // either refused or counted before closed_ can be set.
      std::lock_guard lock(manager_.closeMu_);
      if (manager_.closed_) {
        refused_ = Error("папка синхронизации закрыта");
        return;
      }
      manager_.publications_.add();
    }
    counted_ = true;
    auto [ctx, cancel] = Context::withCancel(caller);
    ctx_ = ctx;
    cancel_ = cancel;
    // The hook passes the manager's cancellation on to this publication, beside the caller's own.
    hook_ = manager_.ctx_.onDone(cancel_);
  }
  ~Publication() {
    if (!counted_) return;
    // The hook goes before the context it cancels. The count is dropped last, since close() waits
    // for it and the manager may be gone right after.
    manager_.ctx_.removeOnDone(hook_);
    cancel_();
    manager_.publications_.done();
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  const std::optional<Error>& refused() const { return refused_; }
  const Context& ctx() const { return ctx_; }

private:
  Manager& manager_;
  std::optional<Error> refused_;
  bool counted_ = false;
  Context ctx_;
  CancelFunc cancel_;
  std::uint64_t hook_ = 0;
};

class Manager::ProjectTurn {
public:
  // The slot's `users` must already count this turn: the constructor only waits for the mutex,
  // while the destructor takes the count back.
  ProjectTurn(Manager& manager, std::string projectId, TurnSlot* slot)
      : manager_(manager), projectId_(std::move(projectId)), slot_(slot) {
    slot_->mu.lock();
  }
  ~ProjectTurn() {
    // Unlocking before taking turnsMu_ is sound because this turn is still counted, so the slot
    // cannot be erased in between. The last user erases it, mutex included.
    slot_->mu.unlock();
    std::lock_guard lock(manager_.turnsMu_);
    if (--slot_->users == 0) manager_.turns_.erase(projectId_);
  }
  ProjectTurn(const ProjectTurn&) = delete;
  ProjectTurn& operator=(const ProjectTurn&) = delete;

private:
  Manager& manager_;
  const std::string projectId_;
  TurnSlot* slot_;
};

}  // namespace talvex::workspace
