/*
 * Checks that a FakeClock stands still until advance() moves it, and that sleep() ends through
 * advanced time or through its context. Tests with a sleeping thread call waitForSleepers first,
 * because time advanced before the sleep began would not count towards it.
 */
#include "testkit/fake_clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "watchdog.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using testkit::FakeClock;
using testutil::Watchdog;

TEST(FakeClockTest, TimeMovesOnlyOnAdvance) {
  FakeClock clock;
  EXPECT_EQ(formatUTCNano(clock.now()), "2026-01-01T00:00:00Z");
  // The steady clock must move by the same step as the wall clock; the extra 5 ns would expose
  // rounding in either.
  auto steady = clock.steadyNow();
  EXPECT_EQ(clock.now(), clock.now());
  clock.advance(90s + 5ns);
  EXPECT_EQ(formatUTCNano(clock.now()), "2026-01-01T00:01:30.000000005Z");
  EXPECT_EQ(clock.steadyNow() - steady, 90s + 5ns);
}

TEST(FakeClockTest, SleepWaitsUntilEnoughWasAdvanced) {
  Watchdog watchdog;
  FakeClock clock;
  // Starts as a failure, so the success read below can only come from sleep().
  Status result = fail("not yet");
  std::thread sleeper([&] { result = clock.sleep(Context::background(), 10s); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(4s);
  clock.advance(5s);
  EXPECT_EQ(clock.sleepers(), 1);  // 9 s of 10: still asleep
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClockTest, SleepEndsWithTheContext) {
  Watchdog watchdog;
  FakeClock clock;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Status result;
  std::thread sleeper([&, c = ctx] { result = clock.sleep(c, 1h); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
}

TEST(FakeClockTest, ZeroSleepReturnsAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(clock.sleep(Context::background(), 0s).has_value());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // An ended context fails even a sleep of zero length.
  EXPECT_FALSE(clock.sleep(ctx, 0s).has_value());
}

}  // namespace
}  // namespace talvex
