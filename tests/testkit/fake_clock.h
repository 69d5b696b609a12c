// A Clock whose time moves only when the test calls advance(): code with time-outs and periodic
// work runs fast and the same way every time.
//
// Thread contract: thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace talvex::testkit {

class FakeClock final : public Clock {
public:
  // Starts at `start` wall time (2026-01-01T00:00:00Z by default).
  FakeClock();
  explicit FakeClock(TimePoint start);

  TimePoint now() override;
  std::chrono::steady_clock::time_point steadyNow() override;
  // Returns once advance() has moved the clock by `d` since the call began, or with the
  // context's error when it ends first. A zero or negative `d` returns at once.
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves both the wall and the monotonic time forward and wakes the sleepers that are due.
  void advance(std::chrono::nanoseconds d);

  // Number of sleep() calls waiting now.
  int sleepers();
  // Waits (in real time) until at least `n` sleep() calls wait; false after `timeout`, so a test
  // fails instead of hanging.
  bool waitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint wall_;                       // guarded by mu_
  std::chrono::nanoseconds elapsed_{0};  // guarded by mu_
  int sleepers_ = 0;                     // guarded by mu_
};

}  // namespace talvex::testkit
