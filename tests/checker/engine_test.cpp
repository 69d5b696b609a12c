/*
 * Runs the check engine from planning to its closing write and judges it by the events sent, the
 * requests a fake service saw and the rows stored. The planning, worker-count, retry and id rules
 * are tested first, without the fixture. A run test queues the service's answers, builds an Engine
 * over a router, starts a job and waits for its "done" event before reading the final state. The
 * answers are set up before the start, since the run goes on while the test's thread continues.
 * Separate clocks drive the router's pauses, the header limit and the engine's own waits, so a
 * test can move just the wait it is about.
 */
#include "checker/engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids.h"
#include "provider/client.h"
#include "provider/http_client.h"
#include "provider/router.h"
#include "store/keywords.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"
#include "testkit/fake_tls_server.h"
#include "testkit/store_fixture.h"

namespace talvex::checker {
namespace {

using namespace std::chrono_literals;
using model::CheckCell;
using model::CheckEvent;
using model::CheckOptions;
using model::CheckTarget;
using model::KeywordRow;
using testkit::FakeResponse;
using testkit::FakeSearchService;

// The router's own clock: every wait passes at once and moves the time by its length, so the
// router's pauses between rounds and its open circuits cost no real time.
class InstantClock final : public Clock {
public:
  // A fixed date plus the sum of all waits. steadyNow() uses the same sum, so both kinds of time
  // move together, and only through sleep().
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) + elapsed_;
  }
  std::chrono::steady_clock::time_point steadyNow() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  // An ended context fails the wait before any time is added. Waits of several threads add up
  // instead of overlapping: two workers that sleep 1 s each move the clock by 2 s.
  Status sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    if (auto err = ctx.err()) return fail(*err);
    std::lock_guard lock(mu_);
    // A zero or negative wait succeeds without moving the time, so the steady clock cannot run
    // backwards.
    if (d > 0ns) elapsed_ += d;
    return ok();
  }

private:
  std::mutex mu_;
  std::chrono::nanoseconds elapsed_{0};
};

// Every event the engine sends, in arrival order.
class Events {
public:
  // The returned function keeps a bare pointer to this object, so an Events has to outlive the
  // engine that sends to it. That is why tests with their own Events declare it before the Engine.
  // The lock makes the order in events_ the order of arrival even when several threads send.
  EmitFunc sink() {
    return [this](const CheckEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits (real time, bounded) until an event satisfies `pred`.
  template <typename P> bool waitFor(P pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // The whole list is searched again at each wake-up, starting before the first wait, so an
    // event that arrived before the call counts too. `pred` runs with mu_ held and must not call
    // back into this object.
    return cv_.wait_for(lock, timeout, [&] {
      for (const CheckEvent& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // Waits (real time, bounded) until `n` events satisfy `pred`.
  template <typename P>
  bool waitForCount(P pred, std::ptrdiff_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::count_if(events_.begin(), events_.end(), pred) >= n; });
  }
  // Finds any "done" recorded so far, so it suits an Events that sees a single run. Tests that put
  // several runs on one Events match the check id as well.
  bool waitDone() {
    return waitFor([](const CheckEvent& e) { return e.type == "done"; });
  }
  // Returns a copy, so a test can walk through it without the lock while the run still sends
  // events.
  std::vector<CheckEvent> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // With nothing recorded yet an empty event is returned, so a comparison of its type or status
  // simply fails. After a finished run this is its "done" event, the last one sent.
  CheckEvent last() {
    std::lock_guard lock(mu_);
    return events_.empty() ? CheckEvent{} : events_.back();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CheckEvent> events_;
};

// The response-header limit of the routers that cut hanging answers, on the test's own clock
// (EngineTest::httpClock): it passes only when a test cuts a hang, never while an answer that
// does not hang is on its way, however slow the machine.
constexpr std::chrono::milliseconds hangTimeout{150};

// An answer that does not come by itself: the request stays open until a time limit or a cancel
// cuts it, or until releaseHangs() lets it go.
FakeResponse hang() {
  FakeResponse r;
  r.hang = true;
  return r;
}

// Gives each test a project "p" with two phrases, one service called xmlriver and a router to it.
// Tests that need other services, limits or addresses build another router before they create the
// engine.
class EngineTest : public testkit::StoreTest {
protected:
  // The proxy exceptions are set first, in both spellings since programs differ in the one they
  // read, so that a proxy configured on the test machine does not catch the requests to the local
  // fake service.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    StoreTest::SetUp();
    // A fatal assertion leaves only the function it stands in. Without this check the inserts
    // below would run on a store whose set-up had failed.
    if (HasFatalFailure()) return;
    // Project "empty" exists but has no keywords, which is a different refusal from an unknown
    // project id. The phrases of "p" have fixed ids, 1 for "окна" and 2 for "двери", because cell
    // targets name both the id and the text.
    exec("INSERT INTO projects(id, name, domain) VALUES ('p', 'Окна', 'example.com'), "
         "('empty', 'Пусто', 'example.com');"
         "INSERT INTO keywords(id, project_id, phrase, sort_order) VALUES "
         "(1, 'p', 'окна', 0), (2, 'p', 'двери', 1)");
    project.id = "p";
    project.domain = "example.com";
    project.yandexRegionId = 213;
    // Yandex shows the domain at position 3 and Google does not show it, so a plain run covers
    // both a found and a not found result.
    river.setResults("yandex", 3);
    river.setResults("google", std::nullopt);
    router = makeRouter({"xmlriver"});
  }
  void TearDown() override {
    // Open hangs are let go first, so no request is still waiting for its answer while the store
    // and the service are taken down.
    river.releaseHangs();
    StoreTest::TearDown();
  }

  // A generous limit by default: a loaded test machine must not turn a slow answer into a
  // time-out. Tests of hanging answers cut them through httpClock (cutHang).
  std::unique_ptr<provider::Router> makeRouter(const std::vector<std::string>& ids,
                                               bool cutsHangs = false, std::string base = {}) {
    std::vector<provider::Config> configs;
    // The services differ in id and name only. They share one account and, through allAt() below,
    // one address, so a router with two ids still talks to a single server.
    for (const std::string& id : ids) {
      provider::Config c;
      c.id = id;
      c.name = id;
      c.user = river.user();
      c.key = river.key();
      configs.push_back(c);
    }
    provider::HttpOptions http;
    http.requestTimeout = 10s;  // a ceiling only: a hang no test cuts still ends, in real time
    // The header limit is counted on httpClock, which stands still until a test moves it. Without
    // this switch a hanging request ends only at the real-time ceiling above, unless it is
    // cancelled or released first.
    if (cutsHangs) {
      http.responseHeaderTimeout = hangTimeout;
      http.headerClock = &httpClock;
    }
    provider::RouterOptions o;
    o.clock = &routerClock;
    // An empty base means the fixture's own fake service. Another address lets a test send the
    // router to a server that refuses connections or fails the handshake.
    o.endpoints = provider::ServiceEndpoints::allAt(base.empty() ? river.baseUrl() : base);
    return provider::newRouterWithClient(configs, std::make_shared<provider::HttpClient>(http), o);
  }

  // Waits until the service has seen its `n`-th Yandex request, a hanging one, then moves the
  // header limit's clock far past the limit: that request times out, and one sent after it
  // starts its own limit afresh.
  void cutHang(std::size_t n) {
    // `n` counts all Yandex requests this service has seen, not only the hanging ones, so three
    // hangs in a row are cut with n = 1, 2 and 3. The assertion in the loop leaves only this
    // helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (river.requests("yandex").size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "hanging request " << n << " not sent";
      std::this_thread::sleep_for(1ms);
    }
    httpClock.advance(10min);
  }

  // Adds keywords 3..n to project "p".
  void addKeywords(int n) {
    std::string sql = "INSERT INTO keywords(id, project_id, phrase, sort_order) VALUES ";
    for (int i = 3; i <= n; ++i) {
      // The first row, i = 3, goes without a leading comma. For n = 4 the values are (3, 'p',
      // 'фраза 3', 3), (4, 'p', 'фраза 4', 4). `n` must be at least 3, or the statement would end
      // after VALUES.
      sql += (i > 3 ? ", (" : "(") + std::to_string(i) + ", 'p', 'фраза " + std::to_string(i) +
             "', " + std::to_string(i) + ")";
    }
    exec(sql);
  }

  // Without an argument the fixture's router is used as it is at this moment, so a test that
  // replaces `router` has to do so before this call. The engine sends to `events` and waits on
  // `clock`, not on the router's clock.
  std::unique_ptr<Engine> engine(provider::Router* r = nullptr) {
    EngineOptions o;
    o.clock = &clock;
    return std::make_unique<Engine>(store(), r != nullptr ? *r : *router, events.sink(), o);
  }

  // The common starting point: both search engines, live results and depth 10, the smallest depth
  // accepted. Tests change single fields of it, so smart retry and the number of workers keep
  // their defaults unless a test sets them.
  static CheckOptions searchOptions() {
    CheckOptions o;
    o.yandex = true;
    o.google = true;
    o.searchMode = "live";
    o.depth = 10;
    return o;
  }

  model::ProjectSummary project;
  FakeSearchService river;
  InstantClock routerClock;
  // Counts only the response-header limit, and only for routers made with cutsHangs. cutHang()
  // moves it.
  testkit::FakeClock httpClock;
  // The engine's own waits run on this clock: the pause before a retry pass and the pauses between
  // attempts at the closing write. It stands still until a test advances it, and waitForSleepers()
  // tells when the engine has reached such a wait.
  testkit::FakeClock clock;
  // Declared after the service and the clocks it points to, so it is destroyed before them.
  std::unique_ptr<provider::Router> router;
  Events events;
};

// ---- planning and the pure rules ----

KeywordRow keyword(std::int64_t id, std::string phrase) {
  KeywordRow k;
  k.id = id;
  k.phrase = std::move(phrase);
  k.active = true;
  return k;
}

// Tasks go phrase by phrase and, within a phrase, in the order of the engine list, so three
// phrases and two engines make six tasks. Frequency tasks get the run's depth too, although a
// frequency result later reports depth 0.
TEST(PlanTasks, KeywordMajorInEngineOrder) {
  std::vector<KeywordRow> rows{keyword(1, "a"), keyword(2, "b"), keyword(3, "c")};
  CheckOptions o;
  o.depth = 30;
  auto tasks = planTasks(rows, {"yandex", "frequency"}, o);
  ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const Task& t : *tasks) {
    got.emplace_back(t.keyword.id, t.engine);
    EXPECT_EQ(t.depth, 30);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{1, "yandex"},
                                                                    {1, "frequency"},
                                                                    {2, "yandex"},
                                                                    {2, "frequency"},
                                                                    {3, "yandex"},
                                                                    {3, "frequency"}}));
}

// With cell targets the plan is the list of targets itself and not every phrase on every engine.
// Keyword 2 stays ahead of keyword 1, and the depths 50 and 10 take the place of the run's 100.
TEST(PlanTasks, CellTargetsKeepTheirOrderAndDepths) {
  std::vector<KeywordRow> rows{keyword(1, "a"), keyword(2, "b")};
  CheckOptions o;
  o.depth = 100;
  o.cellTargets = {{2, "b", "yandex", 50}, {1, "a", "yandex", 10}};
  auto tasks = planTasks(rows, {"yandex"}, o);
  ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].keyword.id, 2);
  EXPECT_EQ((*tasks)[0].depth, 50);
  EXPECT_EQ((*tasks)[1].keyword.id, 1);
  EXPECT_EQ((*tasks)[1].depth, 10);
}

// A target has to match a keyword in both id and text, including case: "A" is not "a". Two targets
// are the same cell when keyword and engine agree, so 10 and 30 as depths do not tell them apart.
TEST(PlanTasks, RefusesBadTargets) {
  std::vector<KeywordRow> rows{keyword(1, "a"), keyword(2, "b")};
  struct Case {
    std::vector<CheckTarget> targets;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{3, "c", "yandex", 10}}, "повторяемый запрос изменён или больше не активен"},
      {{{1, "A", "yandex", 10}}, "повторяемый запрос изменён или больше не активен"},
      {{{1, "a", "yandex", 20}}, "неподдерживаемая глубина повторной проверки"},
      {{{1, "a", "google", 10}, {1, "a", "google", 30}}, "повторяемая ячейка указана дважды"},
      // The first failing target decides.
      {{{1, "a", "yandex", 20}, {3, "c", "yandex", 10}},
       "неподдерживаемая глубина повторной проверки"},
  };
  for (const auto& [targets, text] : cases) {
    CheckOptions o;
    o.cellTargets = targets;
    auto tasks = planTasks(rows, {"yandex", "google"}, o);
    ASSERT_FALSE(tasks.has_value()) << text;
    EXPECT_EQ(tasks.error().text(), text);
  }
}

// Zero or a negative number asks for the default of 24, a request above 96 is cut to 96, and there
// are no more workers than tasks: 0 with 5 tasks gives 5, -3 with 500 gives 24, 200 with 500 gives
// 96.
TEST(WorkerCount, DefaultCapAndCells) {
  struct Case {
    std::int64_t requested;
    std::size_t tasks;
    int want;
  };
  for (const auto& [requested, tasks, want] : std::vector<Case>{
           {0, 5, 5}, {0, 500, 24}, {-3, 500, 24}, {200, 500, 96}, {3, 500, 3}, {96, 96, 96}}) {
    EXPECT_EQ(workerCount(requested, tasks), want) << requested << " " << tasks;
  }
}

// A retry needs three things at once: a run that is still live, the class "temporary" and an error
// whose identity is a deadline or a network time-out. The rows take one of them away at a time,
// for example the same deadline error with an ended context or with the class "rate_limit".
TEST(RetryTimeout, OnlyTemporaryTimeOuts) {
  auto [live, cancelLive] = Context::withCancel(Context::background());
  auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  const Error deadline = wrap("истекло время проверки запроса; повторите проверку", ErrDeadline);
  // The identity sits on the inner error and has to survive wrap(), which puts text in front of
  // it. Router errors reach the engine in this wrapped form.
  const Error network =
      wrap("сетевой запрос", Error::withIdentity("Operation timed out after 300 milliseconds",
                                                 provider::ErrNetworkTimeout));
  struct Case {
    const char* name;
    Context ctx;
    std::optional<Error> err;
    std::string cls;
    bool want;
  };
  const std::vector<Case> cases{
      {"deadline", live, deadline, "temporary", true},
      {"network time-out", live, network, "temporary", true},
      {"header time-out", live,
       Error::withIdentity("истекло время ожидания заголовков ответа", provider::ErrNetworkTimeout),
       "temporary", true},
      // The identity decides, not the wording: a reworded time-out is still retried, a text that
      // merely mentions one is not.
      {"reworded time-out", live, Error::withIdentity("нет ответа", provider::ErrNetworkTimeout),
       "temporary", true},
      {"time-out only in words", live, Error("Operation timed out after 300 milliseconds"),
       "temporary", false},
      {"no error", live, std::nullopt, "", false},
      {"run ended", ended, deadline, "temporary", false},
      {"rate limit", live, deadline, "rate_limit", false},
      {"auth", live, network, "auth", false},
      {"cancellation", live, wrap("проверка отменена", ErrCanceled), "temporary", false},
      {"other temporary", live, Error("HTTP 502: down"), "temporary", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retryTimeout(c.ctx, c.err, c.cls), c.want) << c.name;
  cancelLive();
}

// The argument counts bytes and each byte gives two digits, hence 24 digits for 12. Check ids have
// the same length. With 96 random bits the two ids compared at the end do not meet by chance.
TEST(RandomID, TwentyFourLowerHexDigits) {
  const std::string id = randomHex(12);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, randomHex(12));
}

// ---- whole runs ----

TEST_F(EngineTest, RunOverTwoPhrasesAndTwoEnginesCompletes) {
  auto e = engine();
  auto job = e->startWithJobID(Context::background(), "job-1", project, searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone());
  // waitDone() returns as soon as the event is there. wait() also lets the run itself finish, so
  // nothing is still at work while the tables and the event list are read.
  e->wait();

  EXPECT_TRUE(job->reportUpdate == false);
  EXPECT_EQ(job->id, "job-1");
  EXPECT_EQ(job->projectId, "p");
  // The job describes the run at its start: status "running", and all cells "waiting" in the order
  // of the plan. Two phrases on two engines make the total of 4.
  EXPECT_EQ(job->status, "running");
  EXPECT_EQ(job->total, 4);
  EXPECT_EQ(job->checkId.size(), 24u);
  EXPECT_EQ(job->pendingCells, (std::vector<CheckCell>{{1, "yandex", "waiting"},
                                                       {1, "google", "waiting"},
                                                       {2, "yandex", "waiting"},
                                                       {2, "google", "waiting"}}));

  const auto all = events.all();
  // One "start", one "done" and two events for each of the four cells, "working" and "result": ten
  // in all.
  ASSERT_EQ(all.size(), 2u + 2u * 4u);
  const CheckEvent& start = all.front();
  EXPECT_EQ(start.type, "start");
  EXPECT_EQ(start.jobId, "job-1");
  EXPECT_EQ(start.checkId, job->checkId);
  EXPECT_EQ(start.total, 4);
  EXPECT_EQ(start.pendingCells, job->pendingCells);

  const CheckEvent& done = all.back();
  EXPECT_EQ(done.type, "done");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.completed, 4);
  EXPECT_EQ(done.total, 4);
  EXPECT_EQ(done.percent, 100);

  // Per cell: "working"/"checking" first, then "result".
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::string>> perCell;
  std::vector<std::int64_t> completedSeen;
  // Leaves out the first and the last event, "start" and "done". Events of different cells may
  // interleave when several workers run, so they are grouped by cell and only the order within a
  // cell is checked.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    const CheckEvent& ev = all[i];
    EXPECT_EQ(ev.checkId, job->checkId);
    perCell[{ev.keywordId, ev.engine}].push_back(ev.type + "/" + ev.status);
    if (ev.type != "result") continue;
    completedSeen.push_back(ev.completed);
    // The share includes the cell just finished and is rounded down to a whole number: the first
    // of four results carries completed 1 and percent 25.
    EXPECT_EQ(ev.percent, ev.completed * 100 / 4);
    EXPECT_EQ(ev.checkDepth, 10);
    // No earlier run exists for this project, which is told as "not_checked" and not as
    // "not_found", the status of a cell that was checked without finding the domain.
    EXPECT_EQ(ev.previousStatus, "not_checked");
    EXPECT_FALSE(ev.previousPosition.has_value());
    EXPECT_EQ(ev.provider, "xmlriver");
    EXPECT_EQ(ev.error, "");
    if (ev.engine == "yandex") {
      EXPECT_EQ(ev.position, 3);
      EXPECT_EQ(ev.resultStatus, "found");
    } else {
      EXPECT_FALSE(ev.position.has_value());
      EXPECT_EQ(ev.resultStatus, "not_found");
    }
  }
  ASSERT_EQ(perCell.size(), 4u);
  for (const auto& [cell, seq] : perCell) {
    EXPECT_EQ(seq, (std::vector<std::string>{"working/checking", "result/"})) << cell.second;
  }
  // Sorted because the order of arrival between workers is not fixed. The counts themselves must
  // be 1 to 4, with no gap and no repeat.
  std::sort(completedSeen.begin(), completedSeen.end());
  EXPECT_EQ(completedSeen, (std::vector<std::int64_t>{1, 2, 3, 4}));

  const std::string id = job->checkId;
  // The row carries the status, both counts, an empty error and, as the last field, 1 when the
  // completion time is set.
  EXPECT_EQ(scalar("SELECT status || '|' || total_items || '|' || completed_items || '|' || error "
                   "|| '|' || (completed_at IS NOT NULL) FROM checks WHERE id = '" +
                   id + "'"),
            "completed|4|4||1");
  // A domain that was not found is stored with a NULL position. IFNULL turns it into "-", since
  // joining NULL with || would make the whole line NULL.
  EXPECT_EQ(column("SELECT keyword_id || ' ' || engine || ' ' || IFNULL(position, '-') || ' ' || "
                   "provider FROM positions WHERE check_id = '" +
                   id + "' ORDER BY keyword_id, engine"),
            (std::vector<std::string>{"1 google - xmlriver", "1 yandex 3 xmlriver",
                                      "2 google - xmlriver", "2 yandex 3 xmlriver"}));
}

TEST_F(EngineTest, OneEnginesOpenCircuitDoesNotHoldUpTheOtherEnginesCells) {
  // The router on a clock that moves only when told: Google's open circuit is waited out only
  // when the test moves the time.
  testkit::FakeClock circuitClock;
  provider::RouterOptions ro;
  ro.clock = &circuitClock;
  ro.endpoints = provider::ServiceEndpoints::allAt(river.baseUrl());
  provider::Config c;
  c.id = c.name = "xmlriver";
  c.user = river.user();
  c.key = river.key();
  auto r = provider::newRouterWithClient({c}, std::make_shared<provider::HttpClient>(), ro);
  provider::ManagedProvider& service = *r->providers().front();
  // Three temporary failures open Google's circuit. The assertion below confirms that no slot can
  // be taken before the engine starts, otherwise the run would not meet the case under test.
  for (int i = 0; i < 3; ++i)
    r->failure(service, "google", "temporary");
  ASSERT_FALSE(r->trySearchSlot(service, "google").taken);

  auto e = engine(r.get());
  CheckOptions o = searchOptions();
  // As many workers as there are Google cells: if a worker slept until the circuit closed, both
  // would be held and no Yandex cell could start.
  o.workers = 2;
  // Both workers meet Google's circuit first.
  o.cellTargets = {{1, "окна", "google", 10},
                   {2, "двери", "google", 10},
                   {1, "окна", "yandex", 10},
                   {2, "двери", "yandex", 10}};
  ASSERT_TRUE(e->startWithJobID(Context::background(), "job-1", project, o).has_value());
  // The Yandex cells finish while Google's circuit is still open.
  EXPECT_TRUE(events.waitForCount(
      [](const CheckEvent& ev) { return ev.type == "result" && ev.engine == "yandex"; }, 2, 5s));

  // Then the circuit's time passes and the Google cells finish too.
  for (int i = 0;
       i < 600 && !events.waitFor([](const CheckEvent& ev) { return ev.type == "done"; }, 20ms);
       ++i) {
    // Moves the time in steps of 1 s and gives the run up to 20 ms of real time after each to
    // finish. That is at most 600 s on the router's clock in about 12 s of waiting, and workers
    // that wait again are woken by a later step.
    circuitClock.advance(1s);
  }
  e->wait();
  EXPECT_EQ(events.last().status, "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE check_id = '" + events.last().checkId +
                  "' AND IFNULL(error, '') = ''"),
            4);
}

TEST_F(EngineTest, AHangingEngineHoldsNoWorkerTheOtherEnginesCellsCouldUse) {
  // Eight phrases: sixteen cells, Yandex and Google in turn. Google's requests hang for as long as
  // the test lets them; Yandex answers at once.
  for (int id = 3; id <= 8; ++id) {
    exec("INSERT INTO keywords(id, project_id, phrase, sort_order) VALUES (" + std::to_string(id) +
         ", 'p', 'фраза " + std::to_string(id) + "', " + std::to_string(id) + ")");
  }
  struct Case {
    const char* name;
    int workers;
    int googleSlots;
  };
  // With 5 slots for 4 workers the slots alone would let Google's hangs take every worker, so the
  // engine has to keep some back for other cells. With 2 slots two workers may hang, and the
  // others must pass over the Google cells that wait for a slot instead of waiting with them.
  const Case cases[] = {
      {"fewer workers than Google's slots", 4, 5},
      {"Google's slots all taken, more cells waiting for them", 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a service of its own, so maxInFlight() and the hanging requests of one case
    // do not reach into the next.
    FakeSearchService service;
    service.setResults("yandex", 3);
    service.setDefault("google", hang());
    provider::Config cfg;
    cfg.id = cfg.name = "xmlriver";
    cfg.user = service.user();
    cfg.key = service.key();
    cfg.engineConcurrency = std::map<provider::EngineName, int>{{"google", c.googleSlots}};
    provider::HttpOptions http;
    http.requestTimeout = 120s;  // longer than any run here: the hang is never cut short
    provider::RouterOptions ro;  // the system clock: no circuit or pause is met
    ro.endpoints = provider::ServiceEndpoints::allAt(service.baseUrl());
    auto r = provider::newRouterWithClient({cfg}, std::make_shared<provider::HttpClient>(http), ro);
    auto e = engine(r.get());
    CheckOptions o = searchOptions();
    o.workers = c.workers;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto job = e->startWithJobID(ctx, "job-" + std::to_string(c.workers), project, o);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    const std::string checkId = job->checkId;
    // Both cases send to the same `events`, so the check id is part of the match. Without it the
    // eight Yandex results of the first case would satisfy the wait of the second at once.
    auto of = [&](const char* engine) {
      return [&checkId, engine](const CheckEvent& ev) {
        return ev.checkId == checkId && ev.type == "result" && ev.engine == engine;
      };
    };
    // Every Yandex cell is stored while every Google request still hangs.
    EXPECT_TRUE(events.waitForCount(of("yandex"), 8, 20s));
    const auto all = events.all();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), of("google")), 0);
    EXPECT_LE(service.maxInFlight("google"), c.googleSlots);
    // The run is cancelled before the hangs are released. The other way round, freed Google
    // requests could still be taken as results of a live run.
    cancel();
    service.releaseHangs();
    ASSERT_TRUE(events.waitFor(
        [&](const CheckEvent& ev) { return ev.checkId == checkId && ev.type == "done"; }));
    e->wait();
  }
}

TEST_F(EngineTest, ServicesOutOfReachEndTheCheckWithOneReason) {
  // Keywords 1 to 40 on two engines make the 80 cells that the texts and counts below speak of.
  addKeywords(40);
  std::string refused;  // an address where nothing listens any more
  {
    FakeSearchService gone;
    refused = gone.baseUrl();
  }
  // A TLS service whose certificate the client does not trust (its CA file is never passed on):
  // every handshake fails, and no request is read.
  testkit::FakeTlsServer untrusted(
      dir(), [](const testkit::TlsRequest&) { return testkit::TlsResponse{}; });
  struct Case {
    const char* name;
    std::string base;
    const char* cause;  // the transport's reason, in every cell's and the run's error
  };
  const Case cases[] = {
      {"connection refused", refused, "сервер отклонил подключение"},
      {"certificate not trusted", untrusted.baseUrl(), "сертификат сервера не принят"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The router's clock goes on from the case before, so each case measures from its own start.
    const auto start = routerClock.steadyNow();
    // Both services lead to the same dead address, and the run's reason has to name the two of
    // them.
    router = makeRouter({"xmlriver", "xmlstock"}, false, c.base);
    auto e = engine();
    CheckOptions o = searchOptions();
    o.smartRetry = true;
    o.workers = 4;
    const std::string jobId = std::string("job-") + c.name;
    auto job = e->startWithJobID(Context::background(), jobId, project, o);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    const std::string checkId = job->checkId;
    ASSERT_TRUE(events.waitFor(
        [&](const CheckEvent& ev) { return ev.checkId == checkId && ev.type == "done"; }, 60s));
    e->wait();

    const std::string reason =
        std::string("нет связи с сервисами (xmlriver, xmlstock): ") + c.cause;
    const CheckEvent done = events.last();
    EXPECT_EQ(done.status, "failed");
    // Only the start and the end of the text are fixed. The number of results between them depends
    // on how many cells the workers had under way when the run stopped.
    EXPECT_TRUE(done.error.starts_with(reason + ". Получено результатов: ")) << done.error;
    EXPECT_TRUE(done.error.ends_with(" из 80; остальные отмечены этой ошибкой — повторите "
                                     "проверку ошибок, когда связь восстановится."))
        << done.error;
    // Ended within a few minutes of the router's clock, which moves by every wait of every
    // worker (so it runs ahead of a real clock): without the stop every cell spends its rounds
    // and the circuits' waits, hours on this clock.
    EXPECT_LE(routerClock.steadyNow() - start, std::chrono::nanoseconds(5min));
    // Every cell is saved, as an error a re-check of the run's errors takes up: the ones fetched
    // with their own error, the rest with the reason.
    EXPECT_EQ(done.completed, 80);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM positions WHERE check_id = '" + checkId + "' AND error <> ''"),
        80);
    // `marked` counts the cells that got the run's reason instead of an attempt of their own.
    // Together with the cells that carry their own network error they must make 80, and more than
    // half being marked shows that the run stopped early.
    const std::int64_t marked = count("SELECT COUNT(*) FROM positions WHERE check_id = '" +
                                      checkId + "' AND error = '" + reason + "'");
    EXPECT_GT(marked, 40);
    EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE check_id = '" + checkId +
                    "' AND error LIKE 'сетевой запрос: " + c.cause + "%'"),
              80 - marked);
    EXPECT_EQ(
        scalar("SELECT status || '|' || completed_items FROM checks WHERE id = '" + checkId + "'"),
        "failed|80");
  }
  // No request was read, so the second case did fail in the handshake and not through an answer of
  // the server.
  EXPECT_EQ(untrusted.requestCount(), 0u);
}

TEST_F(EngineTest, ABriefOutageStillRecovers) {
  addKeywords(3);
  // Seven requests closed without an answer: about 45 s of the router's clock without a
  // connection, the first two cells spending their rounds on it.
  FakeResponse closed;
  closed.closeWithoutAnswer = true;
  for (int i = 0; i < 7; ++i)
    river.push("yandex", closed);
  auto e = engine();
  CheckOptions o = searchOptions();
  // One engine and one worker fix the order of the requests: the closed answers fall on keywords 1
  // and 2, and keyword 3 gets the service's normal one.
  o.google = false;
  o.smartRetry = true;
  o.workers = 1;
  auto job = e->startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitDone());
  e->wait();

  const CheckEvent done = events.last();
  // The run goes through all its cells and lists the errors, instead of stopping with the "no
  // connection" reason of the test above. Two failed cells out of three still make it "failed".
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, "Ошибки получения данных: 2 из 3 результатов. Результаты и ошибки "
                        "сохранены; повторите проверку после устранения ошибок.");
  EXPECT_EQ(column("SELECT keyword_id || ' ' || IFNULL(position, '-') || ' ' || error FROM "
                   "positions WHERE check_id = '" +
                   job->checkId + "' ORDER BY keyword_id"),
            (std::vector<std::string>{"1 - сетевой запрос: сервер закрыл соединение без ответа",
                                      "2 - сетевой запрос: сервер закрыл соединение без ответа",
                                      "3 3 "}));
  // The seven closed requests, all spent on the first two cells, and the one answered for the
  // third.
  EXPECT_EQ(river.requests("yandex").size(), 8u);
}

TEST_F(EngineTest, SecondRunReportsThePreviousValues) {
  {
    auto e = engine();
    CheckOptions o = searchOptions();
    o.google = false;
    ASSERT_TRUE(e->startWithJobID(Context::background(), "job-1", project, o).has_value());
    ASSERT_TRUE(events.waitDone());
  }
  const std::string first = events.all().front().checkId;
  // This run needs its own Events: `events` already holds a "done", which waitDone() would find at
  // once, and the indexes below count from this run's start.
  Events second;
  // Moves the domain from 3 to 5, so the new and the previous position cannot be mistaken for each
  // other.
  river.setResults("yandex", 5);
  EngineOptions eo;
  eo.clock = &clock;
  Engine e(store(), *router, second.sink(), eo);
  CheckOptions o = searchOptions();
  o.google = false;
  o.keywordIds = {1};
  ASSERT_TRUE(e.startWithJobID(Context::background(), "job-2", project, o).has_value());
  ASSERT_TRUE(second.waitDone());
  e.wait();
  const auto all = second.all();
  // One keyword on one engine gives "start", "working", "result" and "done", so the result is at
  // index 2.
  ASSERT_EQ(all.size(), 4u);
  const CheckEvent& result = all[2];
  ASSERT_EQ(result.type, "result");
  EXPECT_EQ(result.position, 5);
  EXPECT_EQ(result.previousPosition, 3);
  EXPECT_EQ(result.previousStatus, "found");
  EXPECT_EQ(result.previousDepth, 10);
  EXPECT_EQ(result.previousCheckId, first);
}

TEST_F(EngineTest, TimedOutCellIsRetriedInTheNextPassAfterFifteenSeconds) {
  // Three hanging answers: the router's three rounds of the first cell all time out.
  for (int i = 0; i < 3; ++i)
    river.push("yandex", hang());
  // Replaces the fixture's router by one whose header limit the test controls. It has to happen
  // before engine(), which takes the router in use at that moment.
  router = makeRouter({"xmlriver"}, true);
  auto e = engine();
  CheckOptions o = searchOptions();
  o.google = false;
  o.smartRetry = true;
  o.workers = 1;
  auto job = e->startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  for (std::size_t n = 1; n <= 3; ++n)
    ASSERT_NO_FATAL_FAILURE(cutHang(n));

  ASSERT_TRUE(events.waitFor([](const CheckEvent& ev) { return ev.status == "retry_wait"; }));
  // The event alone does not prove that the engine is already waiting. If the time moved before
  // the wait began, the wait would count its 15 s from the later time and the steps below would
  // not end it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  // Nothing of the put-aside cell is stored before its next pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE keyword_id = 1"), 0);
  // After 14 s the engine still sleeps and one more second wakes it, which pins the pause to 15 s
  // from both sides.
  clock.advance(14s);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1s);
  ASSERT_TRUE(events.waitDone());
  e->wait();

  const auto all = events.all();
  std::vector<std::string> cell1;
  CheckEvent result1;
  for (const CheckEvent& ev : all) {
    if (ev.keywordId != 1) continue;
    cell1.push_back(ev.type + "/" + ev.status + "/" + std::to_string(ev.retry));
    if (ev.type == "result") result1 = ev;
  }
  // The last number means different things: a "working" event carries the pass, 0 and then 1,
  // while the result has 3, as three requests hung before the fourth was answered.
  EXPECT_EQ(cell1, (std::vector<std::string>{"working/checking/0", "working/retry_wait/1",
                                             "working/checking/1", "result//3"}));
  EXPECT_EQ(result1.position, 3);
  EXPECT_EQ(result1.error, "");
  // The first pass's time counts: the router's two pauses between its rounds (0.5 s and 1 s) on
  // its own clock, which moves only by its waits.
  EXPECT_EQ(result1.durationMs, 1500);
  // A time-out cured in the second pass leaves no mark on the run, which ends as "completed".
  EXPECT_EQ(all.back().status, "completed");
  EXPECT_EQ(scalar("SELECT status || '|' || completed_items FROM checks WHERE id = '" +
                   job->checkId + "'"),
            "completed|2");
  EXPECT_EQ(count("SELECT duration_ms FROM positions WHERE keyword_id = 1"), 1500);
}

TEST_F(EngineTest, WithoutSmartRetryATimeOutIsSavedAtOnce) {
  // One hang is enough: a repeated request would get the service's normal answer and the cell
  // would succeed. The saved error therefore shows that neither the router nor the engine tried
  // again.
  river.push("yandex", hang());
  router = makeRouter({"xmlriver"}, true);
  auto e = engine();
  CheckOptions o = searchOptions();
  o.google = false;
  o.workers = 1;
  auto job = e->startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_NO_FATAL_FAILURE(cutHang(1));
  ASSERT_TRUE(events.waitDone());
  e->wait();
  const CheckEvent done = events.last();
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, "Ошибки получения данных: 1 из 2 результатов. Результаты и ошибки "
                        "сохранены; повторите проверку после устранения ошибок.");
  // A cell saved with an error counts as completed too, so the run reaches 2 of 2 and 100 percent
  // although it ends as "failed".
  EXPECT_EQ(done.completed, 2);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM checks WHERE id = '" + job->checkId + "'"),
            "failed|" + done.error);
  EXPECT_NE(scalar("SELECT error FROM positions WHERE keyword_id = 1"), "");
}

TEST_F(EngineTest, CancelDuringTheWaitEndsTheRunCancelled) {
  for (int i = 0; i < 3; ++i)
    river.push("yandex", hang());
  router = makeRouter({"xmlriver"}, true);
  auto e = engine();
  CheckOptions o = searchOptions();
  o.google = false;
  o.smartRetry = true;
  o.workers = 1;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto job = e->startWithJobID(ctx, "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  for (std::size_t n = 1; n <= 3; ++n)
    ASSERT_NO_FATAL_FAILURE(cutHang(n));
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The engine is asleep before its next pass and the test does not advance the clock, so only the
  // cancel can end this wait.
  cancel();
  ASSERT_TRUE(events.waitDone());
  e->wait();
  const CheckEvent done = events.last();
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.error, "проверка остановлена");
  // Keyword 2 was finished in the first pass, which makes 1 of 2 and 50 percent. The cell put
  // aside is dropped by the cancel and not saved as an error, as the last check shows.
  EXPECT_EQ(done.completed, 1);
  EXPECT_EQ(done.percent, 50);
  EXPECT_EQ(scalar("SELECT status || '|' || completed_items || '|' || error || '|' || "
                   "(completed_at IS NOT NULL) FROM checks WHERE id = '" +
                   job->checkId + "'"),
            "cancelled|1|проверка остановлена|1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE keyword_id = 1"), 0);
}

TEST_F(EngineTest, CancelMidRunDropsTheFetchInFlightAndClosesTheRun) {
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto e = engine();
  CheckOptions o = searchOptions();
  o.workers = 2;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto job = e->startWithJobID(ctx, "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // Waits until a cell has been taken up, so the cancel meets a run at work and not one that is
  // still to begin.
  ASSERT_TRUE(events.waitFor([](const CheckEvent& ev) { return ev.type == "working"; }));
  cancel();
  ASSERT_TRUE(events.waitDone());
  e->wait();
  // A fetch cut off by the cancel is neither reported nor stored. An error row would count it as
  // completed, while this run has to close with 0.
  for (const CheckEvent& ev : events.all())
    EXPECT_NE(ev.type, "result");
  const CheckEvent done = events.last();
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.error, "проверка остановлена");
  EXPECT_EQ(done.completed, 0);
  EXPECT_EQ(scalar("SELECT status || '|' || completed_items FROM checks WHERE id = '" +
                   job->checkId + "'"),
            "cancelled|0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions"), 0);
}

TEST_F(EngineTest, FailedSaveEndsTheRunWithTheFirstFatalError) {
  // Only inserts into `positions` fail. The check can be opened and its cells fetched, so the
  // first thing to go wrong is the saving of a result.
  exec("CREATE TRIGGER no_positions BEFORE INSERT ON positions "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  auto e = engine();
  CheckOptions o = searchOptions();
  o.google = false;
  o.workers = 1;
  auto job = e->startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_NO_FATAL_FAILURE(cutHang(1));
  ASSERT_TRUE(events.waitDone());
  e->wait();
  const CheckEvent done = events.last();
  EXPECT_EQ(done.status, "failed");
  // rfind with position 0 tests the start of the text. The error first names the phrase and the
  // engine it could not save, and the database's own message follows.
  EXPECT_EQ(done.error.rfind("сохранить позицию запроса \"окна\" (yandex): ", 0), 0u) << done.error;
  EXPECT_NE(done.error.find("диск полон"), std::string::npos) << done.error;
  EXPECT_EQ(done.completed, 0);
  // The feeder and the worker stopped once the failed save was known: the second keyword's
  // fetch had begun at most, and its result was dropped.
  EXPECT_LE(river.requestCount(), 2u);
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM checks WHERE id = '" + job->checkId + "'"),
            "failed|" + done.error);
}

TEST_F(EngineTest, CorrectionWritesIntoTheChosenRun) {
  std::string target;
  {
    auto e = engine();
    auto job = e->startWithJobID(Context::background(), "job-1", project, searchOptions());
    ASSERT_TRUE(job.has_value()) << job.error().text();
    ASSERT_TRUE(events.waitDone());
    target = job->checkId;
  }
  Events fix;
  river.setResults("yandex", 7);
  EngineOptions eo;
  eo.clock = &clock;
  Engine e(store(), *router, fix.sink(), eo);
  CheckOptions o;
  // The spaces and the line break around the id have to be trimmed, as job->checkId below is
  // compared with the bare id.
  o.targetCheckId = "  " + target + "\n";
  o.keywordIds = {2};
  // The depth of 30 differs from the 10 of the first run, so the event and the stored row show
  // whose depth was used.
  o.cellTargets = {{2, "двери", "yandex", 30}};
  o.searchMode = "live";
  auto job = e.startWithJobID(Context::background(), "job-2", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_TRUE(job->reportUpdate);
  EXPECT_EQ(job->checkId, target);
  EXPECT_EQ(job->total, 1);
  ASSERT_TRUE(fix.waitDone());
  e.wait();

  const auto all = fix.all();
  ASSERT_EQ(all.size(), 4u);
  for (const CheckEvent& ev : all) {
    EXPECT_TRUE(ev.reportUpdate) << ev.type;
    EXPECT_EQ(ev.checkId, target) << ev.type;
  }
  EXPECT_EQ(all[2].position, 7);
  EXPECT_EQ(all[2].checkDepth, 30);
  EXPECT_EQ(all.back().status, "completed");
  // A correction opens no check of its own: there is still one row, and its status and count of 4
  // stay those of the first run although the job had a single cell.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 1);
  EXPECT_EQ(scalar("SELECT status || '|' || completed_items FROM checks"), "completed|4");
  // The corrected value goes into a table beside the run's results, with its own position, status
  // and depth.
  EXPECT_EQ(column("SELECT keyword_id || ' ' || engine || ' ' || position || ' ' || "
                   "result_status || ' ' || check_depth FROM report_cell_overlays WHERE check_id "
                   "= '" +
                   target + "'"),
            (std::vector<std::string>{"2 yandex 7 found 30"}));
  // The run's own stored result stays as it was.
  EXPECT_EQ(scalar("SELECT position FROM positions WHERE keyword_id = 2 AND engine = 'yandex'"),
            "3");
}

TEST_F(EngineTest, FrequencyCellsAreSavedAsFrequencies) {
  river.setDefault("frequency", FakeResponse::json(R"({"totalValue":1200})"));
  auto e = engine();
  CheckOptions o = searchOptions();
  o.google = false;
  o.frequency = true;
  o.keywordIds = {1};
  auto job = e->startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->pendingCells,
            (std::vector<CheckCell>{{1, "yandex", "waiting"}, {1, "frequency", "waiting"}}));
  ASSERT_TRUE(events.waitDone());
  e->wait();
  CheckEvent result;
  for (const CheckEvent& ev : events.all()) {
    if (ev.type == "result" && ev.engine == "frequency") result = ev;
  }
  // A frequency has no place in search results, so its status fields stay empty and its depth is 0
  // although the run asked for 10. The value is stored in frequency_results.
  EXPECT_EQ(result.frequency, 1200);
  EXPECT_EQ(result.resultStatus, "");
  EXPECT_EQ(result.previousStatus, "");
  EXPECT_EQ(result.checkDepth, 0);
  EXPECT_EQ(events.last().status, "completed");
  EXPECT_EQ(scalar("SELECT frequency || ' ' || provider FROM frequency_results WHERE check_id = '" +
                   job->checkId + "'"),
            "1200 xmlriver");
}

TEST_F(EngineTest, CorrectionOfAPhraseChangedSinceTheReportIsRefused) {
  std::string target;
  {
    auto e = engine();
    auto job = e->startWithJobID(Context::background(), "job-1", project, searchOptions());
    ASSERT_TRUE(job.has_value()) << job.error().text();
    ASSERT_TRUE(events.waitDone());
    target = job->checkId;
  }
  // The text changes between the run and its correction. Keyword 2 exists under the new text,
  // while the report was made for "двери", and a new position would belong to a different phrase.
  model::UpdateKeywordInput edit;
  edit.projectId = "p";
  edit.keywordId = 2;
  edit.phrase = "двери входные";
  ASSERT_TRUE(store::updateKeyword(store(), Context::background(), edit).has_value());

  Events later;
  EngineOptions eo;
  eo.clock = &clock;
  Engine e(store(), *router, later.sink(), eo);
  CheckOptions o = searchOptions();
  o.targetCheckId = target;
  o.keywordIds = {2};
  auto job = e.startWithJobID(Context::background(), "job-2", project, o);
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().text(), "запрос отсутствует в выбранном отчёте или его текст изменён");
  // The refusal comes before the run starts, so not even a "start" event is sent.
  EXPECT_TRUE(later.all().empty());

  // A new run of the same keyword starts.
  o.targetCheckId.clear();
  job = e.startWithJobID(Context::background(), "job-3", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(later.waitDone());
}

// The closing write is tried again while the program runs, so the row does not stay "running".
TEST_F(EngineTest, FailedClosingWriteIsRetried) {
  // The trigger looks at updates of the status column alone. The insert that opens the check and
  // the saving of the cells pass, and only the closing write fails.
  exec("CREATE TRIGGER no_close BEFORE UPDATE OF status ON checks "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  auto [app, closeApp] = Context::withCancel(Context::background());
  EngineOptions eo;
  eo.clock = &clock;
  eo.appContext = app;
  Engine e(store(), *router, events.sink(), eo);
  CheckOptions o = searchOptions();
  o.google = false;
  auto job = e.startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // A sleeper on this clock means that the first closing attempt has failed and the pause before
  // the next has begun. Only after that may the trigger be dropped, or the first attempt could
  // succeed and nothing would be retried.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(scalar("SELECT status FROM checks"), "running");
  // "done" is held back while the row still says "running", so a listener does not hear of an end
  // that is not stored.
  EXPECT_TRUE(events.last().type != "done");
  exec("DROP TRIGGER no_close");
  // Two seconds are enough to end the first pause. The next attempt succeeds, and the failed one
  // leaves no trace in the status or the error.
  clock.advance(2s);
  ASSERT_TRUE(events.waitDone());
  e.wait();
  EXPECT_EQ(events.last().status, "completed");
  EXPECT_EQ(events.last().error, "");
  EXPECT_EQ(scalar("SELECT status || '|' || completed_items FROM checks"), "completed|2");
  closeApp();
}

TEST_F(EngineTest, ClosingWriteGivesUpWhenTheProgramCloses) {
  exec("CREATE TRIGGER no_close BEFORE UPDATE OF status ON checks "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  river.push("yandex", FakeResponse::xml(FakeSearchService::errorPage("42", "Invalid key")));
  auto [app, closeApp] = Context::withCancel(Context::background());
  EngineOptions eo;
  eo.clock = &clock;
  eo.appContext = app;
  Engine e(store(), *router, events.sink(), eo);
  CheckOptions o = searchOptions();
  o.google = false;
  // With one worker the key error is known before the second cell is tried.
  o.workers = 1;
  auto job = e.startWithJobID(Context::background(), "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The engine's clock is not advanced, so it is the end of the program's context that stops the
  // waiting here.
  closeApp();
  ASSERT_TRUE(events.waitDone());
  e.wait();
  const CheckEvent done = events.last();
  EXPECT_EQ(done.status, "failed");
  // The key error pauses the only service, so both cells fail.
  const std::string previous = "Ошибки получения данных: 2 из 2 результатов. Результаты и ошибки "
                               "сохранены; повторите проверку после устранения ошибок.";
  // The closing error is added after the run's own message, separated by "; ", so the reason for
  // the failed cells is not lost.
  EXPECT_EQ(done.error.rfind(previous + "; сохранить завершение проверки: ", 0), 0u) << done.error;
  EXPECT_NE(done.error.find("диск полон"), std::string::npos) << done.error;
  // No closing write got through, so the row keeps "running" although "done" was sent with
  // "failed".
  EXPECT_EQ(scalar("SELECT status FROM checks"), "running");
}

// "Стоп" ends a run whose closing write keeps failing: the retries stop with the job's context,
// while the program goes on.
TEST_F(EngineTest, ClosingWriteGivesUpWhenTheJobIsCancelled) {
  exec("CREATE TRIGGER no_close BEFORE UPDATE OF status ON checks "
       "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  // The program and the job have separate contexts here, so ending one shows which of them the
  // retries obey.
  auto [app, closeApp] = Context::withCancel(Context::background());
  auto [jobCtx, cancelJob] = Context::withCancel(Context::background());
  EngineOptions eo;
  eo.clock = &clock;
  eo.appContext = app;
  Engine e(store(), *router, events.sink(), eo);
  CheckOptions o = searchOptions();
  o.google = false;
  auto job = e.startWithJobID(jobCtx, "job-1", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(2s);  // a second failed attempt, then the next wait
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(events.last().type != "done");
  cancelJob();
  ASSERT_TRUE(events.waitDone());
  e.wait();
  // The program's context is still live, so it was the job's cancel that ended the retries.
  EXPECT_FALSE(app.done());
  const CheckEvent done = events.last();
  // The status is "failed" and not "cancelled", since the cells were done and only the closing
  // write was missing. They had no errors, so the text begins directly with the closing error,
  // without a message in front.
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error.rfind("сохранить завершение проверки: ", 0), 0u) << done.error;
  EXPECT_NE(done.error.find("диск полон"), std::string::npos) << done.error;
  EXPECT_EQ(scalar("SELECT status FROM checks"), "running");
  closeApp();
}

// ---- refusals ----

TEST_F(EngineTest, RefusalsInTheirOrder) {
  // One router has no service at all, the other has only xmlstock, which cannot serve frequency.
  // They reach the refusals that the fixture's xmlriver router would not give.
  auto empty = makeRouter({});
  auto stockOnly = makeRouter({"xmlstock"});
  struct Case {
    const char* name;
    // Edits a copy of the project and of the common options, so a row states only what differs
    // from a valid start. A null router below stands for the fixture's.
    std::function<void(model::ProjectSummary&, CheckOptions&)> arrange;
    provider::Router* router;
    std::string text;
  };
  // Rows with two faults fix the order of the checks: mode "xml" together with depth 20 gives the
  // mode's text, so the mode is looked at before the depth. Moving a check in the engine can
  // change which text the user sees.
  const std::vector<Case> cases{
      {"mode is case-sensitive", [](auto&, auto& o) { o.searchMode = "Auto"; }, nullptr,
       "выберите живую выдачу, Search API или автоматический режим"},
      {"mode before depth",
       [](auto&, auto& o) {
         o.searchMode = "xml";
         o.depth = 20;
       },
       nullptr, "выберите живую выдачу, Search API или автоматический режим"},
      {"correction without keywords", [](auto&, auto& o) { o.targetCheckId = "abc"; }, nullptr,
       "укажите запросы для исправления выбранного отчёта"},
      {"unknown keyword among valid ones",
       [](auto&, auto& o) {
         o.keywordIds = {1, 99};
       },
       nullptr, "выбранные запросы отсутствуют в активных запросах проекта"},
      {"depth", [](auto&, auto& o) { o.depth = 20; }, nullptr,
       "выберите глубину 10, 30, 50 или 100"},
      {"depth before engines",
       [](auto&, auto& o) {
         o.depth = 20;
         o.yandex = o.google = false;
       },
       nullptr, "выберите глубину 10, 30, 50 или 100"},
      {"unknown cell engine",
       [](auto&, auto& o) {
         o.cellTargets = {{1, "окна", "bing", 10}};
       },
       nullptr, "неподдерживаемый столбец повторной проверки"},
      {"region review", [](auto& p, auto&) { p.regionNeedsReview = true; }, nullptr,
       "подтвердите регион проекта после импорта"},
      {"region review of frequency without region",
       [](auto& p, auto& o) {
         p.regionNeedsReview = true;
         p.yandexRegionId = 0;
         o.yandex = o.google = false;
         o.frequency = true;
       },
       nullptr, "подтвердите регион проекта после импорта"},
      {"verification with Search API",
       [](auto&, auto& o) {
         o.searchMode = "search_api";
         o.verifyNotFound = true;
       },
       nullptr, "для перепроверки нужны два источника живой выдачи"},
      {"no engine", [](auto&, auto& o) { o.yandex = o.google = false; }, nullptr,
       "выберите частотность, Яндекс или Google"},
      {"no engine before no keyword",
       [](auto& p, auto& o) {
         // This project has no keywords and no engine is chosen either, and the missing engine is
         // the one reported.
         p.id = "empty";
         o.yandex = o.google = false;
       },
       nullptr, "выберите частотность, Яндекс или Google"},
      {"no keyword", [](auto& p, auto&) { p.id = "empty"; }, nullptr,
       "в проекте нет активных запросов"},
      {"no service", [](auto&, auto&) {}, empty.get(), "настройте хотя бы один сервис проверки"},
      {"verification needs a second live service", [](auto&, auto& o) { o.verifyNotFound = true; },
       nullptr,
       "для перепроверки отсутствия позиции в Яндексе нужен второй сервис той же выдачи; добавьте "
       "сервис или отключите перепроверку в настройках проверки"},
      {"verification of Google needs a second live service",
       [](auto&, auto& o) {
         // Yandex is switched off because with both engines on its refusal comes first, as in the
         // row above, and would hide Google's.
         o.yandex = false;
         o.verifyNotFound = true;
       },
       nullptr,
       "для перепроверки отсутствия позиции в Google нужен второй сервис той же выдачи; добавьте "
       "сервис или отключите перепроверку в настройках проверки"},
      {"verification with no service for the engine at all",
       [](auto&, auto& o) {
         o.verifyNotFound = true;
         // The router knows only xmlriver, so naming xmlstock as the source leaves Yandex without
         // a service. This is reported ahead of the missing second service for verification.
         o.sources = model::CheckSources{{"xmlstock"}, {}, {}};
       },
       nullptr, "для Яндекса в выбранном режиме нет настроенного источника"},
      {"no service for the engine without verification",
       [](auto&, auto& o) {
         o.sources = model::CheckSources{{}, {"xmlstock"}, {}};
       },
       nullptr, "для Google в выбранном режиме нет настроенного источника"},
      {"frequency without XMLRiver",
       [](auto&, auto& o) {
         o.yandex = o.google = false;
         o.frequency = true;
       },
       stockOnly.get(), "для частотности включите XMLRiver с доступом к Wordstat"},
      {"changed re-checked phrase",
       [](auto&, auto& o) {
         o.cellTargets = {{1, "окно", "yandex", 10}};
       },
       nullptr, "повторяемый запрос изменён или больше не активен"},
      {"re-checked depth",
       [](auto&, auto& o) {
         o.cellTargets = {{1, "окна", "yandex", 20}};
       },
       nullptr, "неподдерживаемая глубина повторной проверки"},
      {"re-checked twice",
       [](auto&, auto& o) {
         // The depths differ, but keyword and engine are the same, so it is one cell named twice.
         o.cellTargets = {{1, "окна", "yandex", 10}, {1, "окна", "yandex", 100}};
       },
       nullptr, "повторяемая ячейка указана дважды"},
  };
  for (const Case& c : cases) {
    model::ProjectSummary p = project;
    CheckOptions o = searchOptions();
    c.arrange(p, o);
    auto e = engine(c.router);
    auto job = e->startWithJobID(Context::background(), "job", p, o);
    ASSERT_FALSE(job.has_value()) << c.name;
    EXPECT_EQ(job.error().text(), c.text) << c.name;
  }
  // Checked once for all rows: a refused start sends no event, opens no check and makes no
  // request.
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(river.requestCount(), 0u);
}

TEST_F(EngineTest, BadGoogleRegionIsWrapped) {
  model::ProjectSummary p = project;
  // An id the region lookup refuses. Only the prefix is compared, so the wording of the lookup's
  // own error may change.
  p.googleCountryId = 999999999;
  auto e = engine();
  auto job = e->startWithJobID(Context::background(), "job", p, searchOptions());
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().text().rfind("регион Google: ", 0), 0u) << job.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
}

TEST_F(EngineTest, MissingProjectErrorPassesUnchanged) {
  model::ProjectSummary p = project;
  p.id = "nope";
  auto e = engine();
  auto job = e->startWithJobID(Context::background(), "job", p, searchOptions());
  ASSERT_FALSE(job.has_value());
  // Compares the identity and not the text, so a caller can tell a missing project from one
  // without active keywords, which has a message of its own.
  EXPECT_TRUE(is(job.error(), ErrNoRows)) << job.error().text();
}

TEST_F(EngineTest, EmptyModeMeansAutoAndDepthZeroMeansHundred) {
  auto e = engine();
  CheckOptions o = searchOptions();
  o.searchMode = "";
  o.depth = 0;
  o.google = false;
  // The same keyword named twice gives a single cell, as the pending list below shows.
  o.keywordIds = {2, 2};
  auto job = e->startWithJobID(Context::background(), "job", project, o);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->pendingCells, (std::vector<CheckCell>{{2, "yandex", "waiting"}}));
  ASSERT_TRUE(events.waitDone());
  e->wait();
  // With one cell the events are "start", "working", "result" and "done", so index 2 is the
  // result, and it carries the depth really used.
  EXPECT_EQ(events.all()[2].checkDepth, 100);
}

}  // namespace
}  // namespace talvex::checker
