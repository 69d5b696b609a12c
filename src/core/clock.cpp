/*
 * Forwards the real clock to nowTime, steady_clock and the context's own sleep, through one
 * stateless instance that is created on first use and shared by all callers.
 */
#include "core/clock.h"

namespace talvex {
namespace {

class SystemClock final : public Clock {
public:
  TimePoint now() override { return nowTime(); }
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.sleepFor(std::chrono::duration_cast<Context::Duration>(d));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace talvex
