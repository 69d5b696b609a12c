// AppTest: an App over a fresh temporary data directory (real SQLite), one fake XMLRiver on
// loopback configured as the only service, an in-memory key store and a recorder of events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/json.h"
#include "model/records.h"
#include "platform/key_source.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/store.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"
#include "testkit/temp_dir.h"

namespace talvex::app::testing {

using namespace std::chrono_literals;

// Holds keys in a map and lets a test make reads stall or fail and writes fail. The map is touched
// only under `mu_`, so the App's threads and the test can use one store at the same time.
class MemoryKeys final : public platform::KeySource {
public:
  // A missing id is a success holding an empty optional, so callers can tell "no key stored" from
  // "the store failed".
  Result<std::optional<std::string>> read(const Context& ctx, std::string_view id) override {
    if (blockReads) {
      // Holds the caller until its context ends (bounded in real time).
      readers++;
      // At most 2000 waits of 10 ms, about 20 s in all. The loop runs before `mu_` is taken, so
      // writes, removals and `all()` go on while a reader is held.
      for (int i = 0; i < 2000 && !ctx.done(); ++i)
        ctx.waitFor(10ms);
      // An ended context returns its own error. If the loop ran out with the context still live,
      // the read goes on to the normal lookup.
      if (auto err = ctx.err()) return fail(*err);
    }
    std::lock_guard lock(mu_);
    if (failReads) return fail("хранилище недоступно");
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const Context&, std::string_view id, std::string_view key) override {
    std::lock_guard lock(mu_);
    // Checked before the map is touched, so a failed write leaves the old key in place.
    if (failWrites) return fail("хранилище отказало");
    keys_[std::string(id)] = std::string(key);
    return ok();
  }
  Status remove(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    // Erasing an absent id does nothing, so removing a key twice succeeds both times.
    keys_.erase(std::string(id));
    return ok();
  }
  std::map<std::string, std::string> all() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // Atomic because `read()` looks at it before taking the lock.
  std::atomic<bool> blockReads{false};
  // Counts reads that entered the blocking branch and never goes down, so a test can poll it to
  // learn that a reader is being held.
  std::atomic<int> readers{0};
  bool failReads = false;
  bool failWrites = false;

private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// Owns copies of both parts, because the name arrives as a view that need not outlive the
// callback.
struct Event {
  std::string name;
  Json payload;
};

// Keeps events in arrival order. The waits scan the whole history each time, so an event that came
// before the wait began still counts and is not missed.
class EventLog {
public:
  // The returned function captures `this`, so the log must outlive the App that calls it.
  EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(Event{std::string(name), payload});
      cv_.notify_all();
    };
  }
  // Waits (real time, bounded) for a "check:event" of type "done" of the job.
  bool waitDone(const std::string& jobId) {
    std::unique_lock lock(mu_);
    // The name is tested first, so payload fields are looked up only on check events. A missing
    // field reads as an empty text. The result is false after 20 s without a match.
    return cv_.wait_for(lock, 20s, [&] {
      for (const Event& e : events_) {
        if (e.name == "check:event" && e.payload.value("type", "") == "done" &&
            e.payload.value("jobId", "") == jobId) {
          return true;
        }
      }
      return false;
    });
  }
  // Matches an event of any job, unlike `waitDone`.
  bool waitType(const std::string& type) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      for (const Event& e : events_) {
        if (e.name == "check:event" && e.payload.value("type", "") == type) return true;
      }
      return false;
    });
  }
  // Counts from the start of the log, not from this call: after four "working" events a second
  // wait for 4 returns at once, and four more need n = 8.
  bool waitCount(const std::string& type, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      std::size_t seen = 0;
      for (const Event& e : events_) {
        if (e.name == "check:event" && e.payload.value("type", "") == type) ++seen;
      }
      return seen >= n;
    });
  }
  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Json> checkEvents(const std::string& jobId) {
    std::vector<Json> out;
    // `all()` copies the log and frees the mutex before the filtering starts. Calling this with
    // `mu_` held would deadlock.
    for (const Event& e : all()) {
      if (e.name == "check:event" && e.payload.value("jobId", "") == jobId)
        out.push_back(e.payload);
    }
    return out;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The failure of the fake sync folder's label publication: a cause callers can still find.
inline const ErrorIdentity ErrFolderUnavailable{"папка недоступна"};

// A sync manager that records publications and fails them on request.
class FakeSync final : public SyncManager {
public:
  // Reports "ready" whatever happened before, even after `close()`.
  model::SyncInfo info() override {
    model::SyncInfo i;
    i.enabled = true;
    i.path = "/sync";
    i.deviceId = "device-000000000001";
    i.status = "ready";
    return i;
  }
  Status close() override {
    std::lock_guard lock(mu);
    closed = true;
    return ok();
  }
  Result<std::string> publishRun(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // Logged before the failure switch is checked, so a refused publication still shows up as an
    // attempt.
    log.push_back("run:" + id);
    if (failRuns) return fail("папка недоступна");
    return std::string("/sync/run");
  }
  Result<std::string> publishReportCorrections(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    log.push_back("corrections:" + id);
    return std::string("/sync/corrections");
  }
  Result<std::string> publishCheckAnnotation(const Context&, const std::string& p,
                                             const std::string& id) override {
    std::lock_guard lock(mu);
    log.push_back("label:" + p + "/" + id);
    // Fails with the shared identity, so a test can recognise the cause with `is()`. The run and
    // project failures carry only the same words.
    if (failLabels) return fail(ErrFolderUnavailable);
    return std::string("/sync/label");
  }
  Result<std::string> publishProject(const Context&, const model::ImportedProject& p) override {
    std::lock_guard lock(mu);
    log.push_back("project:" + p.id);
    projects.push_back(p);
    if (failProjects) return fail("папка недоступна");
    return std::string("/sync/project");
  }
  // The bulk publications succeed without a log entry, so `log` shows only calls for a single
  // item.
  Status publishAllProjects(const Context&) override { return ok(); }
  Status publishAllRuns(const Context&) override { return ok(); }
  Status publishAllCheckAnnotations(const Context&) override { return ok(); }
  Status publishAllReportCorrections(const Context&) override { return ok(); }
  // Public so that a test can hold it while reading `log` or `projects`, which App threads may be
  // filling.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<model::ImportedProject> projects;
  bool failProjects = false;
  bool failRuns = false;
  bool failLabels = false;
  bool closed = false;
};

class AppTest : public testkit::TempDirTest {
protected:
  // The proxy exceptions keep requests to the loopback fake away from any proxy set on the
  // machine. Both spellings are set because HTTP clients differ in which one they read.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    TempDirTest::SetUp();
    // A fatal assertion in the base leaves only the base's function, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    river.setResults("yandex", 3);
    river.setResults("google", std::nullopt);
  }
  void TearDown() override {
    // Held replies are released first, so that closing the App does not wait on requests the fake
    // never answers. The App is then destroyed before the folder under it is removed.
    river.releaseHangs();
    if (app) (void)app->close();
    app.reset();
    TempDirTest::TearDown();
  }

  // The options point back into the fixture (clock, event log, fake service), so they must not be
  // used after the test object is gone.
  AppOptions options() {
    AppOptions o;
    o.eventSink = events.sink();
    o.clock = &clock;
    o.endpoints = provider::ServiceEndpoints::allAt(river.baseUrl());
    o.services.openWorkspace =
        [this](const WorkspaceRequest&) -> Result<std::shared_ptr<SyncManager>> {
      // `sync` is read when the folder is opened, not when the options are built. A test may
      // therefore set it after `options()`; left null, opening fails.
      if (sync) return std::shared_ptr<SyncManager>(sync);
      return fail("папка синхронизации недоступна");
    };
    return o;
  }

  // Opens the App over `dataDir`, the test's folder when empty.
  void open(AppOptions o, const std::filesystem::path& dataDir = {}) {
    auto opened = App::openAtDataDirectory(dataDir.empty() ? dir() : dataDir, keys, std::move(o));
    // This assertion returns from `open()` alone. A caller that goes on to use `app` must check
    // `HasFatalFailure()`, as `openWithProject` does.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    app = std::move(*opened);
  }

  // Opens the App (over `dataDir`, the test's folder when empty), adds project "p" with two
  // keywords and sets up XMLRiver.
  void openWithProject(const std::filesystem::path& dataDir = {}) {
    open(options(), dataDir);
    if (HasFatalFailure()) return;
    addProject("p", "Окна", {"окна", "двери"});
    // This local hides the fixture's fake service of the same name, hence `this->river` below.
    model::ProviderConfig river;
    river.id = "xmlriver";
    river.enabled = true;
    river.user = this->river.user();
    river.key = this->river.key();
    river.priority = 1;
    // Leaves room for all four cells of two phrases on two engines to be in flight at once.
    river.maxConcurrency = 8;
    auto st = app->saveProvider(river);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Writes straight to the store instead of through an App operation, so the test picks the id
  // itself.
  void addProject(const std::string& id, const std::string& name,
                  const std::vector<std::string>& phrases) {
    model::ImportedProject p;
    p.id = id;
    p.name = name;
    p.domain = "example.com";
    for (const std::string& phrase : phrases)
      p.keywords.push_back({phrase, true, ""});
    auto st = store::upsertImportedProject(app->store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  void exec(const std::string& sql) {
    auto lease = app->store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    auto st = store::execSql(*lease, sql);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Gives the first column of the first row, "NULL" for an SQL null and an empty text when there
  // is no row. It uses EXPECT because ASSERT works only in functions returning void.
  std::string scalar(const std::string& sql) {
    std::string out;
    auto lease = app->store().acquire(Context::background());
    EXPECT_TRUE(lease.has_value());
    if (!lease) return out;
    // SQLiteCpp throws on bad SQL; running the query inside `attempt` lets the helper check a
    // status instead.
    auto st = store::attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), sql);
      if (q.executeStep()) out = q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  // Both engines are on, so a check has two cells per phrase: the project "p" with two phrases
  // gives 4.
  static model::CheckOptions searchOptions() {
    model::CheckOptions o;
    o.yandex = true;
    o.google = true;
    o.searchMode = "live";
    o.depth = 10;
    return o;
  }

  testkit::FakeSearchService river;
  testkit::FakeClock clock;
  MemoryKeys keys;
  EventLog events;
  // Null stands for a folder that cannot be opened. The test keeps its own share, so it can
  // inspect the fake after the App has closed.
  std::shared_ptr<FakeSync> sync;
  // Declared last and so destroyed first, before the clock, keys and event log it works with.
  std::unique_ptr<App> app;
};

// A reply the fake holds back, keeping a cell in progress until `releaseHangs()`.
inline testkit::FakeResponse hang() {
  testkit::FakeResponse r;
  r.hang = true;
  return r;
}

}  // namespace talvex::app::testing
