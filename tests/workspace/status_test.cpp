/*
 * Drives SyncStatus through its step, error and fault calls, and checks the snapshot that info()
 * returns. The first test also collects what the callback receives, under a fake clock and a fixed
 * zone so that timestamps compare exactly. The later tests pass a null callback and look at the
 * interplay of faults and errors, then at calls from several threads.
 */
#include "workspace/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testkit/fake_clock.h"
#include "testkit/zone_override.h"

namespace talvex::workspace {
namespace {

using namespace std::chrono_literals;

TEST(SyncStatus, StepsAndTheirEvents) {
  // POSIX zone strings count westward, so "MSK-3" lies three hours east of UTC: 16:18:55.5Z is
  // reported as 19:18:55+03:00, with the half second dropped.
  testkit::ZoneOverride zone("MSK-3");
  testkit::FakeClock clock(parseRFC3339("2026-12-14T16:18:55.5Z").value());
  std::vector<model::SyncInfo> events;
  // The callback needs the object still being built, so it goes through a pointer set right after
  // construction. An event sent from the constructor would find it null.
  SyncStatus* self = nullptr;
  SyncStatus status(
      "/sync", "device-0123456789ab",
      [&](const model::SyncInfo& info) {
        events.push_back(info);
        EXPECT_EQ(self->info(), info);  // the callback runs outside the lock
      },
      clock);
  self = &status;

  model::SyncInfo start = status.info();
  EXPECT_EQ(start,
            (model::SyncInfo{true, "/sync", "device-0123456789ab", "syncing", "", "", 0, ""}));

  status.setReady();  // no event: the caller publishes
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(status.info().status, "ready");
  status.publishStatus();
  ASSERT_EQ(events.size(), 1u);

  status.setError(Error("decode a.tvr: неверный MessagePack: данные обрываются"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, "error");
  EXPECT_EQ(events[1].lastError, "decode a.tvr: неверный MessagePack: данные обрываются");
  // Neither setReady() nor setError() stamps a sync time; touch() below does.
  EXPECT_EQ(events[1].lastSyncAt, "");

  // Counting sends no event. The total of 2 travels with the single event from touch(), which also
  // clears the earlier error.
  status.countApplied();
  status.countApplied();
  status.touch();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (model::SyncInfo{true, "/sync", "device-0123456789ab", "ready",
                                        "2026-12-14T19:18:55+03:00", "", 2, ""}));

  // Moving the clock makes a wrongly renewed stamp visible: it would read 19:19:55.
  clock.advance(60s);
  status.setError(Error("e"));
  EXPECT_EQ(events.back().lastSyncAt, "2026-12-14T19:18:55+03:00");  // kept
  EXPECT_EQ(events.back().applied, 2);
}

// A lasting fault outlives successful steps and transient errors; its end restores "ready"
// only when nothing else failed since.
TEST(SyncStatus, LastingFaultsHoldUntilTheyEnd) {
  SyncStatus status("/sync", "d", nullptr);
  status.setReady();
  status.setFault("package:a", Error("a.tvp: плохо"));
  status.touch();  // another package applied
  EXPECT_EQ(status.info().status, "error");
  EXPECT_EQ(status.info().lastError, "a.tvp: плохо");
  EXPECT_FALSE(status.info().lastSyncAt.empty());

  status.setFault("watch", Error("нет наблюдения"));
  status.clearFault("watch");
  EXPECT_EQ(status.info().status, "error");
  EXPECT_EQ(status.info().lastError, "a.tvp: плохо");  // the one still holding

  status.setError(Error("временная"));
  status.clearFault("package:a");
  EXPECT_EQ(status.info().status, "error");  // reported since: stays to the next step
  EXPECT_EQ(status.info().lastError, "временная");
  status.touch();
  EXPECT_EQ(status.info().status, "ready");

  // No error came between the two calls, so ending the fault restores "ready" without a touch().
  status.setFault("package:b", Error("b"));
  status.clearFault("package:b");
  EXPECT_EQ(status.info().status, "ready");
  EXPECT_EQ(status.info().lastError, "");
  status.clearFault("unknown");  // nothing to end
  EXPECT_EQ(status.info().status, "ready");
}

TEST(SyncStatus, WithoutACallbackAndFromManyThreads) {
  SyncStatus status("/sync", "d", nullptr);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&status, t] {
      for (int i = 0; i < 200; ++i) {
        status.countApplied();
        // Threads with even and odd t take opposite branches for the same i, which mixes successes
        // and errors.
        if (i % 2 == t % 2) {
          status.touch();
        } else {
          status.setError(Error("e"));
        }
        (void)status.info();
      }
    });
  }
  // Destroying a jthread joins it, so the total is final when read: 4 threads × 200 rounds = 800.
  threads.clear();
  EXPECT_EQ(status.info().applied, 800);
}

}  // namespace
}  // namespace talvex::workspace
