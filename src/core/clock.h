// The time source of code with time-outs or periodic work, injected so tests move time
// themselves (tests/testkit/fake_clock.h).
//
// Thread contract: implementations are thread-safe.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace talvex {

class Clock {
public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual TimePoint now() = 0;
  // Monotonic time for measuring durations.
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  // Waits `d` (on this clock) or until `ctx` ends; the context's error when it ended first.
  virtual Status sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;

  // The real clock.
  static Clock& system();
};

}  // namespace talvex
