// Cancellation and deadlines for work that can be stopped: network requests, SQLite statements,
// waits. Modelled on Go's context: a Context is a cheap handle to shared state; cancelling a
// parent cancels its children; a child never outlives its parent's cancellation.
//
// Thread contract: thread-safe. Callbacks registered with onDone run on the thread that cancels
// (or on the timer thread for deadlines), outside every internal lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace talvex {

namespace detail {
struct ContextState;
}

class Context;
struct ContextFactory;
// Cancels its context with "context canceled"; idempotent, safe from any thread.
using CancelFunc = std::function<void()>;

class Context {
public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // Never cancelled, no deadline.
  static Context background();
  // A child cancelled by its parent or by the returned function.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that also ends with "context deadline exceeded" after `timeout`.
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point at);
  // A context with no parent and its own time-out: for writes that must finish even when the
  // work that asked for them was cancelled.
  static std::pair<Context, CancelFunc> detached(Duration timeout);

  Context();  // same as background()

  bool done() const;
  // The reason the context ended (identity ErrCanceled or ErrDeadline), or nothing while live.
  std::optional<Error> err() const;
  // Fails with err() when done; for the start of each step of long work.
  Status check() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits `d` or until the context ends; the context's error when it ended first.
  Status sleepFor(Duration d) const;
  // Waits until the context ends or `d` passes; true when it ended.
  bool waitFor(Duration d) const;

  // Registers `callback` to run once when the context ends; runs it at once (on this thread)
  // when it already has. The returned id unregisters it with removeOnDone (harmless after it ran).
  // Once removeOnDone returns, the callback is not running and will not run: when another thread
  // is running it at that moment, removeOnDone waits for it to return (not when called from
  // inside the callback). So never call removeOnDone holding a lock the callback takes.
  std::uint64_t onDone(std::function<void()> callback) const;
  void removeOnDone(std::uint64_t id) const;

private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Registers a callback for the lifetime of the guard (e.g. to abort a transfer on cancel).
class OnDoneGuard {
public:
  OnDoneGuard(const Context& ctx, std::function<void()> callback)
      : ctx_(ctx), id_(ctx.onDone(std::move(callback))) {}
  ~OnDoneGuard() { ctx_.removeOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

private:
  Context ctx_;
  std::uint64_t id_;
};

}  // namespace talvex
