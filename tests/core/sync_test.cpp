/*
 * Checks that WaitGroup waits for its count to reach zero, and that a bounded Channel blocks,
 * closes and gives way to a context as it should. Threads write plain results into locals of the
 * test, which reads them only after a join. Where two threads meet, either may arrive first, so
 * the expected results hold for both orders.
 */
#include "core/sync.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "watchdog.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using testutil::Watchdog;

TEST(WaitGroupTest, WaitReturnsOnceEveryWorkerIsDone) {
  Watchdog watchdog;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  constexpr int kWorkers = 8;
  // Counted before a worker starts; otherwise wait() could see zero and return before the workers
  // had added themselves.
  wg.add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Comes before done(), so that all eight increments are visible once wait() returns.
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), kWorkers);
}

TEST(WaitGroupTest, WaitWithNothingAddedReturnsAtOnce) {
  WaitGroup wg;
  wg.wait();
  wg.add();
  wg.done();
  wg.wait();
}

TEST(ChannelTest, CloseDrainsWhatIsLeftThenEnds) {
  Channel<int> ch(4);
  auto ctx = Context::background();
  ASSERT_TRUE(ch.send(ctx, 1).has_value());
  ASSERT_TRUE(ch.send(ctx, 2).has_value());
  // Closing keeps what is queued: both values still come out, and the empty result follows only
  // then.
  ch.close();
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
  EXPECT_EQ(ch.receive(ctx), std::nullopt);
}

TEST(ChannelTest, SendAfterCloseFails) {
  Channel<int> ch(1);
  ch.close();
  Status st = ch.send(Context::background(), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "канал закрыт");
}

TEST(ChannelTest, BlockedSendFailsWhenItsContextIsCancelled) {
  Watchdog watchdog;
  Channel<int> ch(2);
  auto bg = Context::background();
  ASSERT_TRUE(ch.send(bg, 1).has_value());
  ASSERT_TRUE(ch.send(bg, 2).has_value());

  auto [ctx, cancel] = Context::withCancel(bg);
  Status third;
  std::thread sender([&, c = ctx] { third = ch.send(c, 3); });
  // May come before the send starts or while it blocks. The channel is full either way, so the
  // send can end only with the context's error.
  cancel();
  sender.join();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().text(), "context canceled");

  // The full channel kept exactly its two values.
  ch.close();
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(ChannelTest, SendOnAnEndedContextQueuesNothingEvenWithRoom) {
  Channel<int> ch(4);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // There is room for four values, so only the ended context can refuse this one. The receive
  // after close() shows that nothing was queued.
  Status st = ch.send(ctx, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  ch.close();
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(ChannelTest, FullChannelBlocksTheSenderUntilAReceive) {
  Watchdog watchdog;
  Channel<int> ch(1);
  auto bg = Context::background();
  ASSERT_TRUE(ch.send(bg, 1).has_value());
  Status second;
  std::thread sender([&] { second = ch.send(bg, 2); });
  EXPECT_EQ(ch.receive(), 1);  // makes room for the blocked sender
  sender.join();
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(ch.receive(), 2);
}

TEST(ChannelTest, CloseWakesBlockedReceivers) {
  Watchdog watchdog;
  Channel<int> ch(1);
  // Both start with a value, so an empty result can only come from receive().
  std::optional<int> a = 0, b = 0;
  std::thread r1([&] { a = ch.receive(); });
  std::thread r2([&] { b = ch.receive(Context::background()); });
  ch.close();
  r1.join();
  r2.join();
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(b, std::nullopt);
}

TEST(ChannelTest, ReceiveWithContextEndsOnCancel) {
  Watchdog watchdog;
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::optional<int> got = 0;
  std::thread receiver([&, c = ctx] { got = ch.receive(c); });
  cancel();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelTest, ManyProducersAndConsumersPassEveryValueOnce) {
  Watchdog watchdog;
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 500;
  Channel<int> ch(3);
  // One counter per value, 4 × 500 = 2000. Producer p sends p × 500 + i, so its values do not
  // overlap another's.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  // One slot per pair of consumer and producer. Each is touched by one consumer thread, so plain
  // ints need no lock; -1 lies below the first value, 0.
  std::vector<int> lastPerProducer(kProducers * kConsumers, -1);
  std::atomic<bool> ordered{true};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.receive()) {
          ++seen[*v];
          // Values of one producer reach one consumer in the order they were sent.
          int producer = *v / kPerProducer;
          // Value 1007 comes from producer 1007 / 500 = 2; consumer 1 keeps it in slot 1 × 4 + 2 =
          // 6.
          int& last = lastPerProducer[c * kProducers + producer];
          if (*v <= last) ordered = false;
          last = *v;
        }
      });
    }
    {
      // The inner scope joins the producers at its end, so no send can meet a closed channel.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(ch.send(Context::background(), p * kPerProducer + i).has_value());
          }
        });
      }
    }
    // Ends the consumers' loops once the queue is empty. Without it they would block, and the join
    // at the end of the outer scope would not return.
    ch.close();
  }
  // A count of 0 would mean a lost value, 2 one delivered twice.
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace talvex
