/*
 * Drives the service router against fake search services and a fake clock, from slots and circuits
 * to retry rounds, verification and Wordstat frequency. A typical test builds a router through the
 * fixture, runs a blocking call on another thread, waits until StepClock reports that call asleep,
 * and then moves time, frees a slot or cancels. That order matters, since acting before the sleep
 * begins would exercise another path. Slots taken directly are given back by the test, while
 * searchWithRetry gives back its own.
 */
#include "provider/router.h"

#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/service_fixture.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"

namespace talvex::provider {
namespace {

using namespace std::chrono_literals;
using testkit::FakeResponse;
using testkit::FakeSearchService;

// The fake clock, with a count of the sleeps begun and ended, so a test moves time exactly when
// the n-th wait of the code under test is waiting.
class StepClock final : public Clock {
public:
  TimePoint now() override { return fake.now(); }
  std::chrono::steady_clock::time_point steadyNow() override { return fake.steadyNow(); }
  // Counts the wait before the fake clock gets it and again after it returns, whatever the status,
  // so a cancelled wait also counts as ended. mu_ is free during the sleep, or other sleepers and
  // the test could not reach the counters.
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      ++begun_;
      waits_.push_back(d);
    }
    cv_.notify_all();
    Status st = fake.sleep(ctx, d);
    {
      std::lock_guard lock(mu_);
      ++ended_;
    }
    cv_.notify_all();
    return st;
  }

  // Waits (at most 10 s of real time) until wait number n (from 1) is the one waiting.
  bool waiting(int n) {
    // Suits waits that follow one another: n have begun and n - 1 are over. If wait n has already
    // ended, the condition cannot hold and the result is false.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return begun_ >= n && ended_ == n - 1; })) return false;
    // begun_ rises before the thread is inside the fake clock, so the sleeper itself is awaited
    // too; time moved in that gap could come too early for it.
    lock.unlock();
    return fake.waitForSleepers(1);
  }
  // Moves time by `d` once wait number n waits.
  bool step(int n, std::chrono::nanoseconds d) {
    if (!waiting(n)) return false;
    fake.advance(d);
    return true;
  }
  // The lengths asked for, in the order the waits began. A wait cut short by a release or a
  // cancellation is listed with its full length.
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Waits (at most 10 s of real time) until exactly n waits are under way.
  bool sleeping(int n) {
    // For waits that overlap, which waiting() cannot tell apart. With n = 0 it waits until nobody
    // sleeps.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return begun_ - ended_ == n; }) &&
           (lock.unlock(), fake.waitForSleepers(n));
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Public, so that a test can also move time while nobody sleeps, for example past the end of a
  // circuit.
  testkit::FakeClock fake;

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;
  int ended_ = 0;
  std::vector<std::chrono::nanoseconds> waits_;
};

// A future from std::async waits for its thread when destroyed. A test that returns early while
// the call is still blocked would hang there, so some tests free the slot first and judge
// afterwards.
template <typename F> auto runAsync(F f) {
  return std::async(std::launch::async, std::move(f));
}

template <typename T> T await(std::future<T>& f) {
  // This only reports a call that takes too long; get() still waits for its end.
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "the routed call never returned";
  return f.get();
}

Request search(const std::string& engine = "yandex") {
  Request r;
  r.query = "купить слона";
  r.domain = "example.com";
  r.engine = engine;
  r.yandexRegion = 213;
  r.depth = 10;
  return r;
}

// A test's router is a local variable and is destroyed before these members, which it needs while
// it lives: it holds a pointer to clock and sends its requests to the fakes.
class RouterTest : public ::testing::Test {
protected:
  void SetUp() override { fixture::noProxyForLoopback(); }

  std::unique_ptr<Router> router(std::vector<Config> configs) {
    RouterOptions o;
    o.clock = &clock;
    o.endpoints =
        ServiceEndpoints{river.baseUrl(), stock.baseUrl(), stock.baseUrl(), proxy.baseUrl()};
    return newRouterWithClient(configs, nullptr, o);
  }
  // The river fake goes into the config whatever the id, because the endpoints set in router()
  // decide where requests go. Lower priority numbers come first, and slots = 0 asks for the
  // default.
  Config cfg(const std::string& id, int priority = 0, int slots = 0) {
    return fixture::config(id, river, priority, slots);
  }
  // The reference points into the router and must not outlive it. An unknown id fails the test,
  // but something has to be returned, so the first service stands in; the router needs at least
  // one.
  ManagedProvider& provider(Router& r, const std::string& id) {
    for (const auto& p : r.providers()) {
      if (p->id() == id) return *p;
    }
    ADD_FAILURE() << "no service " << id;
    return *r.providers().front();
  }

  StepClock clock;
  FakeSearchService river;
  FakeSearchService stock;
  FakeSearchService proxy;
};

FakeResponse status(int code, std::string body = "down") {
  FakeResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

// ---- construction ----

TEST_F(RouterTest, KeepsRoutedServicesWithCredentialsInPriorityOrder) {
  // Four of the seven configs drop out: two ids that are not routed, a blank key and a blank user.
  // The blank entries do not affect the complete ones with the same id. Of the two at priority
  // 100, xmlstock stays first because it is listed first.
  Config blankKey = cfg("xmlriver", 1);
  blankKey.key = "  ";
  Config blankUser = cfg("xmlstock", 1);
  blankUser.user = "\t";
  auto r = router({cfg("parsec"), cfg("acme"), blankKey, blankUser, cfg("xmlstock", 100),
                   cfg("xmlriver", 100), cfg("xmlproxy", 1)});
  EXPECT_EQ(r->providerIDs(), (std::vector<std::string>{"xmlproxy", "xmlstock", "xmlriver"}));
}

TEST_F(RouterTest, RouterWithoutServicesServesNothing) {
  auto r = router({cfg("parsec"), cfg("acme")});
  EXPECT_TRUE(r->providers().empty());
  EXPECT_FALSE(r->hasSearchProvider(search()));
  SearchResult got = r->searchWithRetry(Context::background(), search(), true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "нет настроенных активных сервисов");
  EXPECT_EQ(got.errorClass, "auth");
}

TEST_F(RouterTest, PoolsFollowSlotCountAndEngineEntries) {
  // With 0 slots xmlriver gets 5 per engine, and an engine entry replaces that number for its
  // engine. Entries are held between 0 and the slot count: with 8 slots, 50 becomes 8 and -3
  // becomes 0.
  Config a = cfg("xmlriver", 0, 0);
  a.engineConcurrency = std::map<EngineName, int>{{"google", 2}};
  Config b = cfg("xmlstock", 1, 8);
  b.engineConcurrency = std::map<EngineName, int>{{"google", 50}, {"yandex", -3}};
  Config c = cfg("xmlproxy", 2, 3);
  auto r = router({a, b, c});
  // Hides the fixture's fake of the same name: from here on, river is the routed service.
  auto& river = provider(*r, "xmlriver");
  EXPECT_EQ(river.pool("yandex").capacity(), 5);
  EXPECT_EQ(river.pool("google").capacity(), 2);
  EXPECT_EQ(river.pool("frequency").capacity(), 5);
  auto& stockP = provider(*r, "xmlstock");
  EXPECT_EQ(stockP.pool("google").capacity(), 8);
  EXPECT_EQ(stockP.pool("yandex").capacity(), 0);
  EXPECT_EQ(&stockP.pool("frequency"), &stockP.pool("yandex"));  // no pool of its own
  auto& proxyP = provider(*r, "xmlproxy");
  EXPECT_EQ(&proxyP.pool("google"), &proxyP.pool("yandex"));
  EXPECT_EQ(proxyP.pool("yandex").capacity(), 3);
}

// ---- slots, circuits, pauses ----

TEST_F(RouterTest, EnginesOfOneServiceHaveTheirOwnSlots) {
  // The slot count holds per engine, so google gets a slot while yandex is full. inFlight adds up
  // the engines, which gives 2.
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  EXPECT_TRUE(r->trySearchSlot(p, "yandex").taken);
  EXPECT_TRUE(r->trySearchSlot(p, "google").taken);
  EXPECT_FALSE(r->trySearchSlot(p, "yandex").taken);
  EXPECT_EQ(r->healthSnapshot()["xmlriver"].inFlight, 2);
  EXPECT_EQ(r->healthSnapshot()["xmlriver"].status, "checking");
  r->release(p, "yandex");
  r->release(p, "google");
  EXPECT_EQ(r->healthSnapshot()["xmlriver"].inFlight, 0);
}

// Three temporary or parse failures pause the engine for 20 s, two rate limits for 5 s. Each row
// has its own router and so starts counting at zero, while the fake clock runs on.
TEST_F(RouterTest, RepeatedFailuresOpenTheEngineCircuit) {
  struct Case {
    const char* cls;
    int threshold;
    Duration open;
  };
  for (const auto& [cls, threshold, open] :
       {Case{"temporary", 3, 20s}, Case{"parse", 3, 20s}, Case{"rate_limit", 2, 5s}}) {
    SCOPED_TRACE(cls);
    auto r = router({cfg("xmlriver", 0, 1)});
    auto& p = provider(*r, "xmlriver");
    for (int i = 1; i < threshold; ++i)
      r->failure(p, "google", cls);
    auto before = r->trySearchSlot(p, "google");
    EXPECT_TRUE(before.taken);
    // There is one slot, so it must be free again for the refusal below to come from the circuit
    // and not from a full pool.
    r->release(p, "google");
    r->failure(p, "google", cls);
    auto during = r->trySearchSlot(p, "google");
    EXPECT_FALSE(during.taken);
    // A short pause is reported as a time to wait, without an error. The clock has not moved since
    // the last failure, so the whole span remains.
    EXPECT_FALSE(during.error);
    EXPECT_EQ(during.wait, open);
    EXPECT_TRUE(r->available(p, "google"));            // within the 45-second horizon
    EXPECT_TRUE(r->trySearchSlot(p, "yandex").taken);  // the other engine goes on
    r->release(p, "yandex");
    EXPECT_EQ(r->healthSnapshot()["xmlriver"].status, "paused");

    // At the exact end of the span a try gets through, and that try resets the count. The circuits
    // are read under the service's own lock.
    clock.fake.advance(open);
    EXPECT_TRUE(r->trySearchSlot(p, "google").taken);  // cleared by this try
    r->release(p, "google");
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.circuits["google"].failures, 0);
  }
}

TEST_F(RouterTest, CircuitPastItsTimeReopensOnOneMoreFailureBeforeATry) {
  // Time alone does not reset the count. Failures at 0 s open the circuit until 20 s; at 21 s,
  // with no try in between, a single failure opens it again for the full 20 s.
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  for (int i = 0; i < 3; ++i)
    r->failure(p, "yandex", "temporary");
  clock.fake.advance(21s);
  r->failure(p, "yandex", "temporary");  // the count is still at the threshold
  EXPECT_EQ(r->trySearchSlot(p, "yandex").wait, 20s);
}

TEST_F(RouterTest, LongServiceDelayOpensTheCircuitBeyondTheHorizon) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  // A delay of 60 s leaves the engine available, one of 5 min does not. The second error is
  // wrapped, so the delay has to be found beneath the outer layer.
  r->pauseForPending(p, "yandex", serviceError("x", "temporary", 60s));
  EXPECT_TRUE(r->available(p, "yandex"));
  r->pauseForPending(p, "yandex", wrap("outer", serviceError("x", "temporary", 5min)));
  EXPECT_FALSE(r->available(p, "yandex"));
  auto slot = r->trySearchSlot(p, "yandex");
  EXPECT_FALSE(slot.taken);
  ASSERT_TRUE(slot.error);
  EXPECT_EQ(slot.error->text(), "источник этой операции временно приостановлен; повторите позже");
  EXPECT_EQ(classifyError(*slot.error), "temporary");
}

TEST_F(RouterTest, AuthBlocksTheServiceAndALaterBalanceFailureTurnsItIntoAPause) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  // The failure is booked on google, yet yandex is refused too, and 10 minutes do not lift the
  // block. The balance failure below replaces it with a pause that ends after 5 minutes.
  r->failure(p, "google", "auth");
  auto slot = r->trySearchSlot(p, "yandex");
  ASSERT_TRUE(slot.error);
  EXPECT_EQ(slot.error->text(), "сервис приостановлен: проверьте ключ и баланс");
  EXPECT_EQ(classifyError(*slot.error), "auth");
  EXPECT_EQ(r->healthSnapshot()["xmlriver"].status, "paused");
  clock.fake.advance(10min);
  EXPECT_FALSE(r->available(p, "yandex"));  // blocked for the router's life

  r->failure(p, "yandex", "balance");  // an attempt that was already under way
  EXPECT_EQ(classifyError(*r->trySearchSlot(p, "yandex").error), "balance");
  clock.fake.advance(5min);
  EXPECT_TRUE(r->available(p, "yandex"));
}

TEST_F(RouterTest, HealthReportsCountsLatencyAndStatus) {
  auto r = router({cfg("xmlriver"), cfg("xmlstock", 1)});
  auto& p = provider(*r, "xmlriver");
  // Latency averages successes and failures alike: (1500 + 2900) / 2 = 2200 ms. One failure in two
  // requests gives a rate of 0.5 and still leaves the status "ready".
  r->record(p, 1500ms, "", true);
  r->record(p, 2900ms, "temporary", false);
  auto h = r->healthSnapshot();
  EXPECT_EQ(h["xmlriver"].requests, 2);
  EXPECT_EQ(h["xmlriver"].successful, 1);
  EXPECT_EQ(h["xmlriver"].failures, 1);
  EXPECT_EQ(h["xmlriver"].latencyMs, 2200);
  EXPECT_EQ(h["xmlriver"].errorRate, 0.5);
  EXPECT_EQ(h["xmlriver"].status, "ready");
  EXPECT_EQ(h["xmlriver"].lastErrorClass, "temporary");
  EXPECT_EQ(h["xmlstock"], (Health{0, 0, 0, 0, 0, 0, "idle", "", {}}));
}

TEST_F(RouterTest, ReleaseWakesASearchWaitingForASlot) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  // With the only slot held, the search has to sleep. The clock is not moved in this test, so the
  // release alone ends the wait.
  ASSERT_TRUE(r->trySearchSlot(p, "yandex").taken);
  auto waiting =
      runAsync([&] { return r->acquireSearchSource(Context::background(), 0, {}, {}, search()); });
  ASSERT_TRUE(clock.waiting(1));
  r->release(p, "yandex");
  auto choice = await(waiting);
  EXPECT_EQ(choice.provider, &p);
  EXPECT_FALSE(choice.error);
  r->release(p, "yandex");
}

TEST_F(RouterTest, AWaitForAFullPoolLendsTheThreadFirst) {
  // The lent thread finds one piece of other work, then none; the second offer is the moment it
  // goes to wait for the slot.
  struct Lender {
    int offers = 0;
    std::promise<void> idle;
    // The returned function points back at this Lender, which must outlive the call that uses it.
    // The promise is set at exactly the second offer, as a second set_value would throw.
    LendFunc func() {
      return [this] {
        if (++offers == 2) idle.set_value();
        return offers == 1;
      };
    }
  };
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");

  // A search's choice of source.
  Lender search;
  ASSERT_TRUE(r->trySearchSlot(p, "yandex").taken);
  // The Lender named search hides the helper function, hence the qualified call inside.
  auto chosen = runAsync([&] {
    return r->acquireSearchSource(Context::background(), 0, {}, {}, ::talvex::provider::search(),
                                  search.func());
  });
  ASSERT_TRUE(clock.waiting(1));
  EXPECT_EQ(search.offers, 2);
  r->release(p, "yandex");
  auto choice = await(chosen);
  EXPECT_EQ(choice.provider, &p);
  EXPECT_FALSE(choice.error);
  r->release(p, "yandex");

  // The blocking take of Wordstat requests and verification.
  Lender take;
  auto idle = take.idle.get_future();
  ASSERT_TRUE(p.pool("frequency").tryAcquire());
  auto taken =
      runAsync([&] { return r->acquire(p, Context::background(), "frequency", take.func()); });
  // Here the second offer, not the clock, tells that the take is about to wait.
  const bool lent = idle.wait_for(10s) == std::future_status::ready;
  r->release(p, "frequency");  // before any verdict: the take must end in any case
  EXPECT_TRUE(lent) << "the take was never lent";
  Status st = await(taken);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(take.offers, 2);
  EXPECT_EQ(p.pool("frequency").held(), 1);
  r->release(p, "frequency");
}

// Waiters are served in the order they came, one per release. Adding a queued waiter again neither
// moves nor doubles it, so three calls leave 2 waiting.
TEST(SlotPoolTest, ReleaseHandsTheSlotToTheFirstWaiterAlone) {
  SlotPool pool(1);
  ASSERT_TRUE(pool.tryAcquire());
  auto first = std::make_shared<SlotWaiter>();
  auto second = std::make_shared<SlotWaiter>();
  int woken = 0;
  first->arm([&] { ++woken; });
  second->arm([&] { ++woken; });
  pool.addWaiter(first);
  pool.addWaiter(second);
  pool.addWaiter(first);  // keeps its place
  EXPECT_EQ(pool.waiting(), 2);

  pool.release();
  EXPECT_EQ(woken, 1);
  // take() returns the pools that have offered this waiter a slot. The offer does not hold the
  // slot: it still has to be taken with tryAcquire below.
  EXPECT_EQ(first->take(), (std::vector<SlotPool*>{&pool}));
  EXPECT_TRUE(second->take().empty());
  EXPECT_EQ(pool.waiting(), 1);

  // The first looks again and takes the slot: nobody else is woken.
  ASSERT_TRUE(pool.tryAcquire());
  // handOn() offers a free slot to the next waiter. The pool is full again, so nobody is woken and
  // the count stays at 1.
  pool.handOn();
  EXPECT_EQ(woken, 1);
  pool.release();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(second->take(), (std::vector<SlotPool*>{&pool}));
}

TEST(SlotPoolTest, ASlotNotUsedGoesOnToTheNextWaiter) {
  SlotPool pool(1);
  ASSERT_TRUE(pool.tryAcquire());
  auto gone = std::make_shared<SlotWaiter>();
  auto unlucky = std::make_shared<SlotWaiter>();
  auto next = std::make_shared<SlotWaiter>();
  pool.addWaiter(gone);
  pool.addWaiter(unlucky);
  pool.addWaiter(next);
  (void)gone->close();  // stopped listening while still queued: skipped

  // The closed waiter is passed over and the slot is offered to unlucky. None of these waiters has
  // a callback armed; the offer is recorded all the same.
  pool.release();
  EXPECT_TRUE(next->take().empty());
  // The one handed the slot stops without using it, and passes it on.
  EXPECT_EQ(unlucky->close(), (std::vector<SlotPool*>{&pool}));
  // close() has returned the pool whose offer was not used. The closing side must then call
  // handOn() on it, or the slot would stay free while next goes on waiting.
  pool.handOn();
  EXPECT_EQ(next->take(), (std::vector<SlotPool*>{&pool}));
  EXPECT_EQ(pool.waiting(), 0);
}

TEST(SlotPoolTest, BlockingTakeGetsTheReleasedSlotAndGivesUpWithTheContext) {
  SlotPool pool(1);
  ASSERT_TRUE(pool.tryAcquire());
  auto waiting = runAsync([&] { return pool.acquire(Context::background()); });
  // A release before the take is queued would let it succeed without waiting, so spin until it
  // stands in the queue.
  while (pool.waiting() == 0)
    std::this_thread::yield();
  pool.release();
  EXPECT_TRUE(await(waiting));
  EXPECT_EQ(pool.held(), 1);

  // The first take still holds the slot, so this one can end only through its context. Its waiter
  // must be out of the queue afterwards.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto cancelled = runAsync([&, c = ctx] { return pool.acquire(c); });
  while (pool.waiting() == 0)
    std::this_thread::yield();
  cancel();
  Status st = await(cancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(pool.waiting(), 0);
}

TEST_F(RouterTest, OneReleaseWakesOneOfTheSearchesWaitingForTheSlot) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  ASSERT_TRUE(r->trySearchSlot(p, "yandex").taken);
  std::vector<std::future<Router::SourceChoice>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(runAsync(
        [&] { return r->acquireSearchSource(Context::background(), 0, {}, {}, search()); }));
  }
  ASSERT_TRUE(clock.sleeping(3));
  for (int round = 0; round < 3; ++round) {
    // Round 0 gives back the test's own slot, later rounds that of the search which returned
    // before. The number of sleepers falls from 3 to 2, 1 and 0, and the last winner's slot is
    // freed after the loop.
    r->release(p, "yandex");
    // Exactly one more search returns with the slot; the others sleep on.
    ASSERT_TRUE(clock.sleeping(2 - round));
    EXPECT_EQ(clock.ended(), round + 1);
    int ready = 0;
    // The sleep ends a little before the future is ready, so poll in real time. get() leaves a
    // future invalid, and valid() skips it in later rounds.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         ready == 0 && std::chrono::steady_clock::now() < deadline;) {
      for (auto& w : waiting) {
        if (w.valid() && w.wait_for(1ms) == std::future_status::ready) {
          auto choice = w.get();
          EXPECT_EQ(choice.provider, &p);
          EXPECT_FALSE(choice.error);
          ++ready;
        }
      }
    }
    EXPECT_EQ(ready, 1);
  }
  r->release(p, "yandex");
}

TEST_F(RouterTest, ASlotTheWokenSearchDidNotUseGoesToAnotherWaitingSearch) {
  // The first search takes either service, the second only XMLRiver. Both services are full;
  // their slots come free one right after the other, so the first may be handed both.
  auto r = router({cfg("xmlriver", 0, 1), cfg("xmlstock", 1, 1)});
  auto& river = provider(*r, "xmlriver");
  auto& stock = provider(*r, "xmlstock");
  ASSERT_TRUE(r->trySearchSlot(river, "yandex").taken);
  ASSERT_TRUE(r->trySearchSlot(stock, "yandex").taken);
  // Start index 1 makes this search look at XMLStock first. It must be asleep before the other one
  // starts, so that it stands ahead in XMLRiver's queue.
  auto either =
      runAsync([&] { return r->acquireSearchSource(Context::background(), 1, {}, {}, search()); });
  ASSERT_TRUE(clock.sleeping(1));
  Request riverOnly = search();
  riverOnly.allowedProviders = {"xmlriver"};
  auto onlyRiver =
      runAsync([&] { return r->acquireSearchSource(Context::background(), 0, {}, {}, riverOnly); });
  ASSERT_TRUE(clock.sleeping(2));
  // If the first search is offered both slots, it takes XMLStock's and has to hand on XMLRiver's.
  // Time stands still here, so without that the second search would sleep on beside a free slot.
  r->release(stock, "yandex");
  r->release(river, "yandex");
  EXPECT_EQ(await(either).provider, &stock);  // it looks at XMLStock first
  EXPECT_EQ(await(onlyRiver).provider, &river);
  r->release(river, "yandex");
  r->release(stock, "yandex");
}

TEST_F(RouterTest, OpenCircuitIsWaitedOut) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  // The slot is free throughout; the 20 s circuit opened by three failures is the only thing the
  // search waits for.
  for (int i = 0; i < 3; ++i)
    r->failure(p, "yandex", "temporary");
  auto waiting =
      runAsync([&] { return r->acquireSearchSource(Context::background(), 0, {}, {}, search()); });
  ASSERT_TRUE(clock.step(1, 20s));
  auto choice = await(waiting);
  EXPECT_EQ(choice.provider, &p);
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::nanoseconds>{20s}));
  r->release(p, "yandex");
}

TEST_F(RouterTest, ServicePausedAtFirstLookEndsTheRoundAtOnce) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  // A service already paused at the first look gives neither a service nor an error, which ends
  // the round. The next test has the pause begin during the wait instead.
  r->failure(p, "yandex", "balance");
  auto choice = r->acquireSearchSource(Context::background(), 0, {}, {}, search());
  EXPECT_EQ(choice.provider, nullptr);
  EXPECT_FALSE(choice.error);
}

TEST_F(RouterTest, ServicePausedWhileWaitedForIsReturnedWithItsError) {
  auto r = router({cfg("xmlriver", 0, 1)});
  auto& p = provider(*r, "xmlriver");
  ASSERT_TRUE(r->trySearchSlot(p, "yandex").taken);
  auto waiting =
      runAsync([&] { return r->acquireSearchSource(Context::background(), 0, {}, {}, search()); });
  ASSERT_TRUE(clock.waiting(1));
  // The failure has to come before the release, or the woken search would find a usable slot. The
  // service is then returned with its error, and the test has no slot to give back for it.
  r->failure(p, "yandex", "auth");
  r->release(p, "yandex");
  auto choice = await(waiting);
  EXPECT_EQ(choice.provider, &p);
  ASSERT_TRUE(choice.error);
  EXPECT_EQ(choice.error->text(), "сервис приостановлен: проверьте ключ и баланс");
}

// Twelve threads with six searches each make 72 searches over 3 + 2 slots, and the slow answers
// let requests overlap. The clock is not moved, so a search waiting for a slot depends on another
// one's release.
TEST_F(RouterTest, SlotsHeldNeverExceedCapacity) {
  FakeResponse slow = FakeResponse::xml(FakeSearchService::resultPage({"https://example.com/"}, 1));
  slow.delay = 3ms;
  river.setDefault("yandex", slow);
  stock.setDefault("yandex", slow);
  auto r = router({cfg("xmlriver", 0, 3), cfg("xmlstock", 0, 2)});
  constexpr int kThreads = 12;
  constexpr int kSearches = 6;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(runAsync([&] {
      int found = 0;
      for (int i = 0; i < kSearches; ++i) {
        found += r->searchWithRetry(Context::background(), search(), true).position == 1;
      }
      return found;
    }));
  }
  int found = 0;
  for (auto& w : workers)
    found += await(w);
  EXPECT_EQ(found, kThreads * kSearches);
  EXPECT_LE(river.maxInFlight("yandex"), 3);
  EXPECT_LE(stock.maxInFlight("yandex"), 2);
  // No slot may stay held, and the router's count and that of the fakes must both be 72: one
  // request per search, nothing lost or repeated.
  auto h = r->healthSnapshot();
  EXPECT_EQ(h["xmlriver"].inFlight + h["xmlstock"].inFlight, 0);
  EXPECT_EQ(h["xmlriver"].requests + h["xmlstock"].requests, kThreads * kSearches);
  EXPECT_EQ(static_cast<int>(river.requestCount() + stock.requestCount()), kThreads * kSearches);
}

// ---- routed search ----

TEST_F(RouterTest, FailedAttemptFailsOverToTheNextServiceAtOnce) {
  // push() queues a single answer ahead of the standing one. The other service is tried within the
  // same round, so there is no pause, and retry counts the attempts after the first.
  river.push("yandex", status(502));
  stock.setResults("yandex", 4);
  auto r = router({cfg("xmlriver", 0), cfg("xmlstock", 1)});
  SearchResult got = r->searchWithRetry(Context::background(), search(), true);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.position, 4);
  EXPECT_EQ(got.provider, "xmlstock");
  EXPECT_EQ(got.retry, 1);
  EXPECT_TRUE(clock.waits().empty());
}

// A fast service that failed this round beside a slow one whose only slot is taken: the search
// ends its round and tries the fast one again after the pause, unless the slow one would answer
// sooner or there is no next round. Each case looks once (a search that waits is released by
// giving the slow service's slot back).
TEST_F(RouterTest, AFailedFastServiceIsTriedAgainRatherThanQueueingOnASlowOne) {
  struct Case {
    const char* name;
    Duration slowAttempt;  // the slow service's average attempt
    std::optional<Duration> nextRound;
    bool fastInCircuit;
    bool endsRound;  // false: waits for the slow service's slot
  };
  const Case cases[] = {
      {"the pause is the shorter wait", 2s, 500ms, false, true},
      {"the last round has no pause to wait", 2s, std::nullopt, false, false},
      {"the fast service's circuit is open", 2s, 500ms, true, false},
      {"the slow service answers sooner", 100ms, 500ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = router({cfg("xmlriver", 0, 1), cfg("xmlstock", 1)});
    auto& slow = provider(*r, "xmlriver");
    auto& fast = provider(*r, "xmlstock");
    // These records set the averages to compare: a slow attempt of 2 s against a pause of 500 ms
    // ends the round, one of 100 ms does not.
    r->record(slow, c.slowAttempt, "", true);
    r->record(fast, 50ms, "temporary", false);
    if (c.fastInCircuit) {
      // Three failures open the circuit for 20 s, so a pause of 500 ms would not bring the fast
      // service back.
      for (int i = 0; i < 3; ++i)
        r->failure(fast, "yandex", "temporary");
    }
    ASSERT_TRUE(r->trySearchSlot(slow, "yandex").taken);
    const std::set<const ManagedProvider*> attempted = {&fast};
    auto choice = runAsync([&] {
      return r->acquireSearchSource(Context::background(), 0, attempted, {}, search(), {},
                                    c.nextRound);
    });
    if (c.endsRound) {
      Router::SourceChoice got = await(choice);
      EXPECT_EQ(got.provider, nullptr);
      EXPECT_FALSE(got.error);
      r->release(slow, "yandex");
      continue;
    }
    // Real time: a search still undecided after 50 ms is taken to be waiting. The first release
    // frees the test's slot, the second the one the search then took.
    EXPECT_EQ(choice.wait_for(50ms), std::future_status::timeout);
    r->release(slow, "yandex");
    Router::SourceChoice got = await(choice);
    EXPECT_EQ(got.provider, &slow);
    if (got.provider != nullptr) r->release(slow, "yandex");
  }
}

// The whole search: the fast service fails once while the slow one's only slot is taken; the
// search pays the fast one's pause and finds the domain there, and the slow service is never
// asked.
TEST_F(RouterTest, ASearchDoesNotQueueBehindASlowServiceAfterAFastOnesFailure) {
  // XMLStock answers with the error page once and with position 2 from then on. XMLRiver's slot is
  // held from the start, so the search goes to XMLStock first.
  stock.push("yandex",
             FakeResponse::xml(FakeSearchService::errorPage("500", "Выполните перезапрос")));
  stock.setResults("yandex", 2);
  auto r = router({cfg("xmlriver", 0, 1), cfg("xmlstock", 1)});
  auto& slow = provider(*r, "xmlriver");
  r->record(slow, 2s, "", true);
  ASSERT_TRUE(r->trySearchSlot(slow, "yandex").taken);
  auto search = runAsync([&] {
    return r->searchWithRetry(Context::background(), ::talvex::provider::search(), true);
  });
  // Both outcomes are stored and the slot is freed before the first ASSERT; leaving with the
  // search still queued would block in the future's destructor.
  const bool paused = clock.step(1, 500ms);
  const bool returned = search.wait_for(10s) == std::future_status::ready;
  r->release(slow, "yandex");
  ASSERT_TRUE(paused) << "no pause before a next round";
  ASSERT_TRUE(returned) << "the search queued behind the slow service";
  SearchResult got = search.get();
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.position, 2);
  EXPECT_EQ(got.provider, "xmlstock");
  EXPECT_EQ(got.retry, 1);
  EXPECT_EQ(river.requestCount(), 0u);
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::nanoseconds>{500ms}));
}

// Many attempts run at once, and their outcomes arrive out of order: a failure of an attempt
// begun before the engine's latest success is older news and does not count towards its circuit.
TEST_F(RouterTest, FailuresBegunBeforeTheLatestSuccessDoNotOpenTheCircuit) {
  auto r = router({cfg("xmlstock", 0)});
  auto& p = provider(*r, "xmlstock");
  const auto before = clock.steadyNow();
  clock.fake.advance(50ms);
  r->success(p, "yandex");
  // These attempts began 50 ms before the success, so three failures, otherwise enough to open the
  // circuit, count for nothing.
  for (int i = 0; i < 3; ++i)
    r->failure(p, "yandex", "temporary", before);
  Router::SlotTry stale = r->trySearchSlot(p, "yandex");
  EXPECT_TRUE(stale.taken);
  EXPECT_EQ(stale.wait, Duration::zero());
  if (stale.taken) r->release(p, "yandex");
  // Attempts begun after that success count as before.
  const auto after = clock.steadyNow();
  // These began at the very instant of the success, as the clock has not moved since. That is late
  // enough to count, and the circuit opens for 20 s.
  for (int i = 0; i < 3; ++i)
    r->failure(p, "yandex", "temporary", after);
  Router::SlotTry fresh = r->trySearchSlot(p, "yandex");
  EXPECT_FALSE(fresh.taken);
  EXPECT_EQ(fresh.wait, Duration(20s));
}

// Without smart retry there is one attempt: the 502 is returned although XMLStock has an answer
// ready.
TEST_F(RouterTest, WithoutSmartRetryTheFirstFailureIsTheResult) {
  river.push("yandex", status(502));
  stock.setResults("yandex", 4);
  auto r = router({cfg("xmlriver", 0), cfg("xmlstock", 1)});
  SearchResult got = r->searchWithRetry(Context::background(), search(), false);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "HTTP 502: down");
  EXPECT_EQ(got.provider, "xmlriver");
  EXPECT_EQ(got.retry, 0);
  EXPECT_EQ(stock.requestCount(), 0u);
}

// Pauses of 500 ms and 1 s separate the three attempts. The third failure therefore falls 1.5 s
// after the start and opens the circuit for 20 s, which gives the openUntil below. No pause
// follows the last round.
TEST_F(RouterTest, OneFailingServiceIsTriedInThreeRounds) {
  river.setDefault("yandex", status(502));
  auto r = router({cfg("xmlriver")});
  const TimePoint start = clock.now();
  auto pending =
      runAsync([&] { return r->searchWithRetry(Context::background(), search(), true); });
  ASSERT_TRUE(clock.step(1, 500ms));
  ASSERT_TRUE(clock.step(2, 1s));
  SearchResult got = await(pending);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.errorClass, "temporary");
  EXPECT_EQ(got.retry, 2);
  EXPECT_EQ(river.requestCount(), 3u);
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::nanoseconds>{500ms, 1s}));
  EXPECT_EQ(r->healthSnapshot()["xmlriver"].openUntil, start + 1500ms + 20s);
}

// The attempts at 0 s and 2 s fail, and the second opens the circuit until 7 s. The pause before
// the last round ends at 4 s, so 3 s remain to be waited before the third attempt.
TEST_F(RouterTest, RateLimitedServiceWaitsOutItsCircuitInTheLastRound) {
  river.setDefault("yandex", FakeResponse::xml(FakeSearchService::errorPage("110", "лимит")));
  auto r = router({cfg("xmlriver")});
  auto pending =
      runAsync([&] { return r->searchWithRetry(Context::background(), search(), true); });
  ASSERT_TRUE(clock.step(1, 2s));  // round pause: the service's 2-second delay
  ASSERT_TRUE(clock.step(2, 2s));  // the circuit opened for 5 s after the second failure
  ASSERT_TRUE(clock.step(3, 3s));  // the rest of the circuit's time
  SearchResult got = await(pending);
  EXPECT_EQ(got.errorClass, "rate_limit");
  EXPECT_EQ(got.retry, 2);
  EXPECT_EQ(river.requestCount(), 3u);
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 3s}));
}

// Both a 404 and code 42 end the search after one request, without another round. Each row has its
// own fake, so request counts do not add up; the router is declared after it and is destroyed
// first.
TEST_F(RouterTest, UncurableFailureExcludesTheServiceAtOnce) {
  for (auto response :
       {status(404), FakeResponse::xml(FakeSearchService::errorPage("42", "key"))}) {
    FakeSearchService svc;
    svc.setDefault("yandex", response);
    RouterOptions o;
    o.clock = &clock;
    o.endpoints = ServiceEndpoints::allAt(svc.baseUrl());
    auto r = newRouterWithClient({fixture::config("xmlriver", svc)}, nullptr, o);
    SearchResult got = r->searchWithRetry(Context::background(), search(), true);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.retry, 0);
    EXPECT_EQ(svc.requestCount(), 1u);
  }
  EXPECT_TRUE(clock.waits().empty());
}

// One service is blocked for auth, the other paused for balance, yet the search reports the class
// temporary. It fails without a request or a wait.
TEST_F(RouterTest, EveryServicePausedBeforeTheStartFailsAtOnce) {
  auto r = router({cfg("xmlriver"), cfg("xmlstock", 1)});
  r->failure(provider(*r, "xmlriver"), "yandex", "auth");
  r->failure(provider(*r, "xmlstock"), "yandex", "balance");
  SearchResult got = r->searchWithRetry(Context::background(), search(), true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "сервисы временно приостановлены после ошибок");
  EXPECT_EQ(got.errorClass, "temporary");
  EXPECT_EQ(got.retry, 0);
  EXPECT_EQ(river.requestCount() + stock.requestCount(), 0u);
  EXPECT_TRUE(clock.waits().empty());
}

// Successive searches start at the next service in turn, even with different priorities. Had the
// refused one used up a turn, the first served search would have started at xmlstock.
TEST_F(RouterTest, RefusedSearchDoesNotMoveTheCursor) {
  river.setResults("yandex", 1);
  stock.setResults("yandex", 1);
  auto r = router({cfg("xmlriver"), cfg("xmlstock", 1)});
  Request refused = search();
  refused.allowedProviders = {"xmlproxy"};
  SearchResult got = r->searchWithRetry(Context::background(), refused, true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "для выбранной поисковой системы нет настроенных сервисов");
  EXPECT_EQ(got.errorClass, "request");
  EXPECT_EQ(r->searchWithRetry(Context::background(), search(), true).provider, "xmlriver");
  EXPECT_EQ(r->searchWithRetry(Context::background(), search(), true).provider, "xmlstock");
}

TEST_F(RouterTest, CancelDuringThePauseBetweenRoundsEndsTheSearch) {
  river.setDefault("yandex", status(502));
  auto r = router({cfg("xmlriver")});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto pending = runAsync([&, c = ctx] { return r->searchWithRetry(c, search(), true); });
  // The search is asleep in its first pause when cancelled. The clock is not moved, so the
  // cancellation alone ends the sleep, and it is reported with the class temporary.
  ASSERT_TRUE(clock.waiting(1));
  cancel();
  SearchResult got = await(pending);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "проверка отменена: context canceled");
  EXPECT_EQ(got.errorClass, "temporary");
}

// Whether the services count as out of reach after a run of attempts: each step books one
// attempt of a service (a network failure, an answer, or an attempt its context ended), after
// moving the router's clock.
TEST_F(RouterTest, ServicesOutOfReachOnlyAfterAWholeSpanWithoutAnyAnswer) {
  enum class Got { kNoAnswer, kAnswer, kCancelled };
  struct Step {
    // Counted from the previous step, not from the start of the case.
    std::chrono::seconds after;
    const char* service;
    Got got;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* unreachable;  // null: not out of reach
  };
  const char* kDown = "нет связи с сервисами (xmlriver, xmlstock): сервер отклонил подключение";
  // The rows fix the limits. Failures spread over 89 s are not enough, over 90 s they are. A gap
  // of 60 s between failures still belongs to the same run, while 61 s between them or since the
  // last one does not. An answer from one service ends the run for both.
  const Case cases[] = {
      {"failures for less than the span",
       {{0s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer},
        {59s, "xmlriver", Got::kNoAnswer}},
       nullptr},
      {"failures over the whole span",
       {{0s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer},
        {30s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer}},
       kDown},
      {"an answer of one service starts afresh",
       {{0s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer},
        {30s, "xmlriver", Got::kAnswer},
        {30s, "xmlstock", Got::kNoAnswer},
        {30s, "xmlriver", Got::kNoAnswer}},
       nullptr},
      {"cancelled attempts say nothing of the connection",
       {{0s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kCancelled},
        {30s, "xmlstock", Got::kNoAnswer},
        {30s, "xmlriver", Got::kNoAnswer}},
       kDown},
      {"a failure after a quiet spell is not read against older ones",
       {{0s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer},
        {61s, "xmlriver", Got::kNoAnswer},
        {30s, "xmlstock", Got::kNoAnswer}},
       nullptr},
      {"a span long over, no failure since",
       {{0s, "xmlriver", Got::kNoAnswer},
        {45s, "xmlstock", Got::kNoAnswer},
        {45s, "xmlriver", Got::kNoAnswer},
        {61s, "", Got::kCancelled}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = router({cfg("xmlriver"), cfg("xmlstock")});
    for (const Step& step : c.steps) {
      clock.fake.advance(step.after);
      if (std::string_view(step.service).empty()) continue;
      std::optional<Error> err;
      // A 502 counts as an answer, since the service was reached. The other two errors are
      // wrapped, so connection() has to look beneath the outer layer.
      if (step.got == Got::kNoAnswer) {
        err = wrap("сетевой запрос", networkFailure("сервер отклонил подключение",
                                                    "сервер отклонил подключение", false));
      } else if (step.got == Got::kCancelled) {
        err = wrap("сетевой запрос", Error(ErrCanceled));
      } else {
        err = serviceError("HTTP 502: down", "temporary");
      }
      r->connection(provider(*r, step.service), err);
    }
    auto down = r->unreachable();
    ASSERT_EQ(down.has_value(), c.unreachable != nullptr) << (down ? down->text() : "");
    if (down) {
      EXPECT_EQ(down->text(), c.unreachable);
      EXPECT_TRUE(is(*down, ErrNoConnection));
    }
  }
}

// A deadline or cancellation gets a readable prefix and keeps its cause, so is() still finds
// ErrDeadline. The two functions word the deadline differently and leave other errors as they are.
TEST(RouterTexts, TimeLimitsAndCancellationKeepTheirCause) {
  Error deadline(ErrDeadline);
  Error canceled(ErrCanceled);
  Error queued = queueError(deadline);
  EXPECT_EQ(queued.text(),
            "истекло время ожидания свободного источника; повторите проверку: context deadline "
            "exceeded");
  EXPECT_TRUE(is(queued, ErrDeadline));
  EXPECT_EQ(classifyError(queued), "temporary");
  EXPECT_EQ(queueError(canceled).text(), "проверка отменена: context canceled");
  EXPECT_EQ(operationError(deadline).text(),
            "истекло время проверки запроса; повторите проверку: context deadline exceeded");
  Error other("HTTP 502: down");
  EXPECT_EQ(operationError(other).text(), "HTTP 502: down");
  EXPECT_EQ(queueError(other).text(), "HTTP 502: down");
}

// The expected keys are not in alphabetical order, so Json has to keep the order of insertion. An
// unset openUntil is written as the first moment of year 1, not left out.
TEST(RouterTexts, HealthJsonKeys) {
  Health h{3, 2, 1, 1, 250, 1.0 / 3, "checking", "temporary", {}};
  Json j = toJson(h);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"requests", "successful", "failures", "inFlight", "latencyMs",
                                      "errorRate", "status", "lastErrorClass", "openUntil"}));
  EXPECT_EQ(j["openUntil"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["status"], "checking");
}

// ---- verification of results not found ----

class VerifyTest : public RouterTest {
protected:
  Request verified() {
    Request r = search();
    r.verifyNotFound = true;
    return r;
  }
  // XMLRiver comes first, so on a fresh router it runs the search and XMLStock is left to verify.
  std::unique_ptr<Router> twoLive() { return router({cfg("xmlriver", 0), cfg("xmlstock", 1)}); }
};

// When the second service finds the domain, its result replaces the first one: provider becomes
// xmlstock, and verifiedBy names xmlriver, which had found nothing.
TEST_F(VerifyTest, SecondServiceFindsTheDomain) {
  river.setResults("yandex", std::nullopt);
  stock.setResults("yandex", 7);
  auto r = twoLive();
  EXPECT_TRUE(r->hasSearchProvider(verified()));
  SearchResult got = r->searchWithRetry(Context::background(), verified(), true);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.position, 7);
  EXPECT_EQ(got.provider, "xmlstock");
  EXPECT_EQ(got.verifiedBy, "xmlriver");
}

// A confirmed absence keeps the first service as provider, and verifiedBy names the second.
TEST_F(VerifyTest, SecondServiceConfirmsTheAbsence) {
  river.setResults("yandex", std::nullopt);
  stock.setResults("yandex", std::nullopt);
  SearchResult got = twoLive()->searchWithRetry(Context::background(), verified(), true);
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.position);
  EXPECT_EQ(got.provider, "xmlriver");
  EXPECT_EQ(got.verifiedBy, "xmlstock");
}

// Verification has its own three rounds with the usual pauses. An absence that cannot be confirmed
// becomes an error, not a plain "not found"; provider stays xmlriver, and retry counts the two
// repeats of the verification.
TEST_F(VerifyTest, FailedVerificationMakesTheCellAnError) {
  river.setResults("yandex", std::nullopt);
  stock.setDefault("yandex", status(502));
  auto r = twoLive();
  auto pending =
      runAsync([&] { return r->searchWithRetry(Context::background(), verified(), true); });
  ASSERT_TRUE(clock.step(1, 500ms));
  ASSERT_TRUE(clock.step(2, 1s));
  SearchResult got = await(pending);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "отсутствие позиции не перепроверено (xmlstock): HTTP 502: down");
  EXPECT_EQ(got.errorClass, "temporary");
  EXPECT_EQ(got.provider, "xmlriver");
  EXPECT_EQ(got.retry, 2);
  EXPECT_EQ(stock.requestCount(), 3u);
}

TEST_F(VerifyTest, FoundResultIsNeverVerified) {
  river.setResults("yandex", 2);
  SearchResult got = twoLive()->searchWithRetry(Context::background(), verified(), true);
  EXPECT_EQ(got.position, 2);
  EXPECT_EQ(got.verifiedBy, "");
  EXPECT_EQ(stock.requestCount(), 0u);
}

// XMLProxy does not count as a second source here: hasSearchProvider says no beforehand, and a
// search run anyway ends in an error without a request to it.
TEST_F(VerifyTest, WithoutASecondLiveServiceTheAbsenceStaysUnverified) {
  river.setResults("yandex", std::nullopt);
  auto r = router({cfg("xmlriver"), cfg("xmlproxy", 1)});
  EXPECT_FALSE(r->hasSearchProvider(verified()));
  SearchResult got = r->searchWithRetry(Context::background(), verified(), true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(),
            "отсутствие позиции не перепроверено: нет второго доступного источника той же выдачи");
  EXPECT_EQ(got.errorClass, "request");
  EXPECT_EQ(proxy.requestCount(), 0u);
}

// The queued 404 is used up by the search, which moves on to XMLStock and finds nothing there.
// XMLRiver's standing answer then gives position 2 in the verification. The retry of 1 comes from
// the failover.
TEST_F(VerifyTest, VerificationMayUseAServiceTheSearchExcluded) {
  river.push("yandex", status(404));  // "request": excluded from the search
  river.setResults("yandex", 2);      // but it still verifies
  stock.setResults("yandex", std::nullopt);
  SearchResult got = twoLive()->searchWithRetry(Context::background(), verified(), true);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.position, 2);
  EXPECT_EQ(got.provider, "xmlriver");
  EXPECT_EQ(got.verifiedBy, "xmlstock");
  EXPECT_EQ(got.retry, 1);
}

// ---- routed frequency ----

FrequencyRequest frequency() {
  FrequencyRequest f;
  f.query = "купить слона";
  return f;
}

// An empty allowed list sets no limit, while a list without xmlriver rules it out. A frequency
// entry of 0 switches Wordstat off for a service that otherwise has it.
TEST_F(RouterTest, FrequencyNeedsAnXMLRiverServiceWithWordstat) {
  Config off = cfg("xmlriver");
  off.engineConcurrency = std::map<EngineName, int>{{"frequency", 0}};
  struct Case {
    std::vector<Config> configs;
    std::vector<std::string> allowed;
    bool expected;
  };
  const Case cases[] = {
      {{cfg("xmlriver")}, {}, true},
      {{cfg("xmlstock"), cfg("xmlproxy")}, {}, false},
      {{cfg("xmlriver")}, {"xmlstock"}, false},
      {{cfg("xmlriver")}, {"xmlriver"}, true},
      {{off}, {}, false},
  };
  for (const auto& [configs, allowed, expected] : cases) {
    FrequencyRequest f = frequency();
    f.allowedProviders = allowed;
    EXPECT_EQ(router(configs)->hasFrequencyRequest(f), expected);
  }
  FrequencyResult got = router({cfg("xmlstock")})
                            ->frequencyRequestWithRetry(Context::background(), frequency(), true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "для частотности включите XMLRiver с доступом к Wordstat");
  EXPECT_EQ(got.errorClass, "auth");
}

// Code 2 has the class request, which a repeat would not cure, so smart retry stops after one
// attempt and the clock need not be moved.
TEST_F(RouterTest, FrequencyRequestClassFailureStopsAfterOneAttempt) {
  river.setDefault("frequency",
                   FakeResponse::json(R"({"error_code":2,"message":"плохой запрос"})"));
  FrequencyResult got = router({cfg("xmlriver")})
                            ->frequencyRequestWithRetry(Context::background(), frequency(), true);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "API 2: плохой запрос");
  EXPECT_EQ(got.errorClass, "request");
  EXPECT_EQ(got.retry, 0);
  EXPECT_EQ(river.requestCount(), 1u);
}

// The queued answers are used in order: two 502s cost the pauses of 500 ms and 1 s, and the third
// attempt reads 4321 from totalValue.
TEST_F(RouterTest, FrequencyTemporaryFailuresAreTriedInThreeRounds) {
  river.push("frequency", status(502));
  river.push("frequency", status(502));
  river.push("frequency", FakeResponse::json(R"({"totalValue": 4321})"));
  auto r = router({cfg("xmlriver")});
  auto pending = runAsync(
      [&] { return r->frequencyRequestWithRetry(Context::background(), frequency(), true); });
  ASSERT_TRUE(clock.step(1, 500ms));
  ASSERT_TRUE(clock.step(2, 1s));
  FrequencyResult got = await(pending);
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.frequency, 4321);
  EXPECT_EQ(got.provider, "xmlriver");
  EXPECT_EQ(got.retry, 2);
  EXPECT_EQ(river.requestCount(), 3u);
}

}  // namespace
}  // namespace talvex::provider
