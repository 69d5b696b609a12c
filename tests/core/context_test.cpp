/*
 * Checks how a Context ends, by cancel, by deadline or through its parent, and what callers and
 * callbacks then see. Most tests derive contexts from the background one, end one of them and read
 * done(), err() or check() on it and its relatives. Several tests that wait declare a Watchdog
 * first, so it is destroyed last and covers the joins and waits below it. The two race tests at
 * the end repeat one round many times, because a single pass would rarely hit the bad
 * interleaving.
 */
#include "core/context.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "watchdog.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using testutil::Watchdog;

// Gives a context without an error a text of its own, so a failed comparison prints "<live>"
// instead of reading an empty optional.
std::string errText(const Context& ctx) {
  auto e = ctx.err();
  return e ? e->text() : "<live>";
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_TRUE(bg.check().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  bool ran = false;
  // The id goes straight back to removeOnDone: the pair has to work even on a context that never
  // ends, and neither call may run the callback.
  bg.removeOnDone(bg.onDone([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(bg.sleepFor(1ms).has_value());
}

TEST(ContextTest, CancelReachesChildrenAndGrandchildrenButNotTheParent) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  auto [sibling, cancelSibling] = Context::withCancel(parent);

  // Ends the middle of the tree. The end has to travel down to grandchild, but neither up to
  // parent nor across to sibling.
  cancelChild();
  EXPECT_EQ(errText(child), "context canceled");
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(errText(parent), "context canceled");
}

TEST(ContextTest, CancelTwiceKeepsTheFirstReason) {
  // One hour is far beyond the test's run time, so the reason read below comes from cancel() and
  // not from the deadline.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 1h);
  int runs = 0;
  ctx.onDone([&] { ++runs; });
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(errText(ctx), "context canceled");
  ASSERT_FALSE(ctx.check().has_value());
  EXPECT_TRUE(is(ctx.check().error(), ErrCanceled));
}

TEST(ContextTest, DeadlineEndsTheContextWithTheDeadlineError) {
  Watchdog watchdog;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // The limit of 1 h is far longer than the 5 ms deadline, so a true result means that the context
  // ended, not that the wait ran out.
  EXPECT_TRUE(ctx.waitFor(1h));
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx.err(), ErrDeadline));
  cancel();  // after the deadline: changes nothing
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
}

TEST(ContextTest, HugeTimeoutsMeanNoTimeOut) {
  // Adding Duration::max() to the current time would overflow and could give a deadline in the
  // past. The context must stay live and still report a deadline, more than 365 days ahead.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), Context::Duration::max());
  auto [write, cancelWrite] = Context::detached(Context::Duration::max());
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(write.done());
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_GT(*ctx.deadline(), Context::Clock::now() + std::chrono::hours(24 * 365));
}

TEST(ContextTest, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  // Read without any wait: the context must already have ended when withDeadline returns.
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
}

TEST(ContextTest, ChildDeadlineIsCappedByTheParents) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1h);
  auto [longer, cancelLonger] = Context::withTimeout(parent, 2h);
  auto [shorter, cancelShorter] = Context::withTimeout(parent, 1min);
  auto [plain, cancelPlain] = Context::withCancel(parent);
  // The earlier deadline wins: 2 h under a 1 h parent becomes the parent's own time point, while 1
  // min stays. The plain child asked for none and inherits the parent's. Exact equality holds only
  // if the time point is passed on and not computed again.
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_EQ(plain.deadline(), parent.deadline());
  ASSERT_TRUE(shorter.deadline().has_value());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(ContextTest, ParentDeadlineEndsAChildWithALongerOne) {
  Watchdog watchdog;
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 5ms);
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  // Only parent has the short deadline, so this wait ends only if the end passes through child,
  // which has 1 h of its own, to grandchild.
  EXPECT_TRUE(grandchild.waitFor(1h));
  EXPECT_EQ(errText(child), "context deadline exceeded");
  EXPECT_EQ(errText(grandchild), "context deadline exceeded");
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnceWithItsReason) {
  auto [parent, cancelParent] =
      Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  // The child takes over the parent's reason, so it reports the deadline although withCancel made
  // it.
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(errText(child), "context deadline exceeded");
}

TEST(ContextTest, DetachedHasNoParentToBeCancelledBy) {
  Watchdog watchdog;
  auto [work, cancelWork] = Context::withCancel(Context::background());
  cancelWork();
  ASSERT_TRUE(work.done());

  // The write that the cancelled work asked for still runs, under its own time-out.
  auto [write, cancelWrite] = Context::detached(1h);
  // Still live after work has ended, because detached takes no parent. Its own time-out is what
  // bounds it.
  EXPECT_FALSE(write.done());
  ASSERT_TRUE(write.deadline().has_value());

  auto [shortWrite, cancelShort] = Context::detached(5ms);
  EXPECT_TRUE(shortWrite.waitFor(1h));
  EXPECT_EQ(errText(shortWrite), "context deadline exceeded");

  cancelWrite();
  EXPECT_EQ(errText(write), "context canceled");
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  Watchdog watchdog;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> sleeping{false};
  Status result;
  std::thread sleeper([&] {
    sleeping = true;
    result = ctx.sleepFor(Context::Duration::max());  // "until cancelled"
  });
  // The flag shows that the thread has started, not that it is inside sleepFor. The cancel may
  // therefore come before or during the sleep, and both must give the same error.
  while (!sleeping)
    std::this_thread::yield();
  cancel();
  // The join orders the thread's write to result before the reads below.
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
}

TEST(ContextTest, SleepForOnAnEndedContextFailsAtOnce) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // Zero is the edge case: with nothing to sleep, an ended context must still fail, so its state
  // counts before the duration.
  for (auto d : {Context::Duration::zero(), Context::Duration(1h)}) {
    Status st = ctx.sleepFor(d);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(is(st.error(), ErrCanceled));
  }
}

TEST(ContextTest, SleepForOnALiveContextSleepsAndSucceeds) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_TRUE(ctx.sleepFor(1ms).has_value());
  EXPECT_TRUE(ctx.sleepFor(Context::Duration::zero()).has_value());
}

TEST(ContextTest, OnDoneRunsAtOnceOnThisThreadWhenAlreadyDone) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // A default thread id matches no running thread, so the comparison fails both when the callback
  // did not run and when it ran on another thread.
  std::thread::id ranOn;
  ctx.onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, RemoveOnDonePreventsTheCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int removed = 0, kept = 0;
  auto id = ctx.onDone([&] { ++removed; });
  // Shows that cancel() does run callbacks, so a zero in removed is due to the removal.
  ctx.onDone([&] { ++kept; });
  ctx.removeOnDone(id);
  cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
  ctx.removeOnDone(id);  // again, after the end: harmless
}

TEST(ContextTest, CallbacksMayUseTheContextAgain) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::string seen;
  bool nestedRan = false;
  // Declared before the registration because the lambda reads it by reference. It holds the real
  // id by the time cancel() starts the callback.
  std::uint64_t self = 0;
  self = ctx.onDone([&, c = ctx] {
    seen = c.err()->text();
    c.removeOnDone(self);  // from inside itself: must not wait for itself
    // The context is already done here, so this callback runs at once, inside the outer one.
    // Running callbacks under a non-recursive lock would deadlock.
    c.onDone([&] { nestedRan = true; });
  });
  cancel();
  EXPECT_EQ(seen, "context canceled");
  EXPECT_TRUE(nestedRan);
}

TEST(ContextTest, OnDoneGuardUnregistersWhenItEnds) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int runs = 0;
  {
    // This guard ends before the cancel and the next one lives through it. A total of 10, not 1 or
    // 11, shows that just the second callback ran.
    OnDoneGuard guard(ctx, [&] { ++runs; });
  }
  {
    OnDoneGuard guard(ctx, [&] { runs += 10; });
    cancel();
  }
  EXPECT_EQ(runs, 10);
}

TEST(ContextTest, DeadlineRunsCallbacks) {
  Watchdog watchdog;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 2ms);
  // Declared before the guard, so the guard unregisters the callback before this variable is
  // destroyed.
  std::atomic<bool> ran{false};
  OnDoneGuard guard(ctx, [&] { ran = true; });
  ASSERT_TRUE(ctx.waitFor(1h));
  while (!ran)
    std::this_thread::yield();  // callbacks run just after done is set
}

// Once removeOnDone has returned, the callback must neither run nor still be running: its
// captures are about to be freed (a channel's wake-up on a cancelled send, a transfer's abort).
TEST(ContextTest, RemoveOnDoneRacingCancelNeverLeavesTheCallbackRunning) {
  Watchdog watchdog(std::chrono::seconds(60));
  for (int i = 0; i < 500; ++i) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto released = std::make_shared<std::atomic<bool>>(false);
    // Runs first and holds cancel() back until the other thread has let go of its callback,
    // which widens the window in which a removed callback could still be started.
    ctx.onDone([released, i] {
      // Even rounds hold cancel() back; odd rounds let the two threads race at their own speed.
      if (i % 2 == 0) {
        // The limit of 1 s matters if removeOnDone waits for callbacks in progress: released would
        // then never be set, and both threads would hang.
        auto until = std::chrono::steady_clock::now() + 1s;
        while (!*released && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
    });
    // What one round observes. Its released flag turns true after removeOnDone has returned, so a
    // callback that sees it set is running too late and counts in lateRuns.
    struct Probe {
      std::atomic<int> runs{0};
      std::atomic<int> lateRuns{0};
      std::atomic<bool> released{false};
    };
    auto probe = std::make_unique<Probe>();
    std::thread registrar([&, raw = probe.get()] {
      auto id = ctx.onDone([raw] {
        if (raw->released) ++raw->lateRuns;
        // Yielding between the two reads lets the registrar finish in the middle, which catches a
        // callback still running after its removal as well as one that starts late.
        std::this_thread::yield();
        if (raw->released) ++raw->lateRuns;
        ++raw->runs;
      });
      ctx.removeOnDone(id);
      raw->released = true;
      *released = true;
    });
    std::thread canceller([&cancel = cancel] { cancel(); });
    registrar.join();
    canceller.join();
    // Both outcomes are allowed: one run if the cancel wins, none if the removal does.
    ASSERT_LE(probe->runs.load(), 1) << "repeat " << i;
    ASSERT_EQ(probe->lateRuns.load(), 0) << "repeat " << i;
  }
}

TEST(ContextTest, ChildMadeWhileTheParentIsCancelledStillEnds) {
  Watchdog watchdog(std::chrono::seconds(60));
  for (int i = 0; i < 1000; ++i) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    std::thread canceller([&cancel = cancelParent] { cancel(); });
    auto [child, cancelChild] = Context::withCancel(parent);
    canceller.join();
    // The child was either made under an ended parent or registered in time to be told. Once the
    // canceller has been joined, no further wait may be needed.
    ASSERT_TRUE(child.done()) << "repeat " << i;
    ASSERT_EQ(errText(child), "context canceled");
  }
}

}  // namespace
}  // namespace talvex
