/*
 * Keeps wall and elapsed time under one mutex and moves both together in advance(). One condition
 * variable serves both directions: advance() wakes sleepers, and a new sleeper wakes
 * waitForSleepers(). Call waitForSleepers() before advance(), or the sleep may begin after the
 * move and wait for another.
 */
#include "testkit/fake_clock.h"

namespace talvex::testkit {
namespace {
// 2026-01-01T00:00:00Z
constexpr std::int64_t kDefaultStartSeconds = 1767225600;
// Any fixed steady origin: tests compare steady times only with each other.
const auto kSteadyOrigin = std::chrono::steady_clock::time_point(std::chrono::hours(1));
}  // namespace

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::seconds(kDefaultStartSeconds))) {}

FakeClock::FakeClock(TimePoint start) : wall_(start) {}

TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() {
  std::lock_guard lock(mu_);
  return kSteadyOrigin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_);
}

Status FakeClock::sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return ctx.check();
  // The callback locks mu_, so the guard is made before this thread takes the lock and destroyed
  // after it is released.
  OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto due = elapsed_ + d;
  ++sleepers_;
  cv_.notify_all();  // waitForSleepers
  cv_.wait(lock, [&] { return elapsed_ >= due || ctx.done(); });
  --sleepers_;
  // A sleep that is due succeeds even if the context has ended too.
  if (elapsed_ >= due) return ok();
  return fail(*ctx.err());
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  wall_ += d;
  cv_.notify_all();
}

int FakeClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::waitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace talvex::testkit
