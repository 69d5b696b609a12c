// Throughput of a whole check: an App over a temporary data directory (real SQLite) with two fake
// search services on loopback.
//
// XMLRiver has 5 slots per engine and XMLStock 20 Yandex and 50 Google slots; both answer after a
// fixed latency L. A run checks N phrases on Yandex and Google at depth 10 with the domain on the
// first page (one request per cell) with W workers, and measures the time from startCheck to the
// job's "done" event against the ideal
//   T = max(ceil(N*E / W), max over engines e of ceil(N / C_e)) * L,
// where C_e is the slots of engine e over both services. It counts the job's events (a start, a
// done and two per cell: the program exits with 1 when the count differs, or when a run does not
// complete), the connections the services accepted (the HTTP client's keep-alive reuse) and the
// process's peak resident memory so far (getrusage); with L = 0 it reports the engine's own cost
// per cell: the run's time per cell, and the process's CPU time per cell (the fake services'
// share included).
//
// A hung engine: the same check of H = 200 phrases with W = 4 and 8 workers, L = 50 ms, once with
// both engines healthy and once with every Google request of both services hanging (until the
// run is stopped); it reports when the last Yandex cell was stored, from the start, in both runs
// and their ratio (about 1: the healthy engine keeps its share of the workers).
//
// Paid requests per phrase: one search at depth 100 for a Yandex list of 5, 15, 45 and 100
// results (the domain absent), the page past the list sent as the services do it, an empty
// grouping with the counts and no empty-result code; each count of requests the service saw.
//
// Mixed faults (--faults, also in the default run): XMLRiver answering after 2 s, XMLStock after
// 50 ms but failing 30% (then 10%) of its pages with a temporary error, XMLProxy after 50 ms;
// 200 phrases on both engines with 24 workers, beside the all-healthy run (every service at
// 50 ms) and the slot-limit ideal (every attempt, failures included, at 50 ms on the workers, plus
// the pauses between rounds the unluckiest cell waits); it reports the slow service's share of
// the requests. And a check of 300 phrases while no service can be reached (every connection
// refused): the time until it ends and its reason, beside the all-healthy run.
//
// Options: --quick runs N = 1,000 only (the default: N = 1,000 and 5,000); --engines only the hung
// engine and the paid requests per phrase; --faults only the mixed faults and the unreachable
// services. The data directory is
// made under TMPDIR (/tmp when unset), so TMPDIR=/dev/shm shows the share of the disk's syncs.
//
// Output: one "name: value unit" line per figure.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/resource.h>

#include <fmt/core.h>

#include "app/app.h"
#include "core/json.h"
#include "model/records.h"
#include "platform/key_source.h"
#include "provider/client.h"
#include "provider/http_client.h"
#include "store/projects.h"
#include "store/store.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_service.h"

namespace {

using namespace std::chrono_literals;
using talvex::Context;
using talvex::Json;
using talvex::Result;
using talvex::Status;
using talvex::testkit::FakeSearchService;
using SteadyClock = std::chrono::steady_clock;

constexpr int kEngines = 2;
constexpr int kRiverSlots = 5;  // per engine
constexpr int kStockYandexSlots = 20;
constexpr int kStockGoogleSlots = 50;
constexpr int kStockSlots = 50;  // the service's bound; its per-engine limits follow from it
constexpr int kProxySlots = 20;  // Yandex only
constexpr auto kDoneWait = 10min;

bool failed = false;

void print(const std::string& name, double value, const char* unit, int precision = 1) {
  fmt::print("{}: {:.{}f} {}\n", name, value, precision, unit);
  std::fflush(stdout);
}

class MemoryKeys final : public talvex::platform::KeySource {
public:
  Result<std::optional<std::string>> read(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const Context&, std::string_view id, std::string_view key) override {
    std::lock_guard lock(mu_);
    keys_[std::string(id)] = std::string(key);
    return talvex::ok();
  }
  Status remove(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    keys_.erase(std::string(id));
    return talvex::ok();
  }

private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// Counts the check events of one job and wakes the waiter on its "done"; keeps no payloads, so
// the peak memory is the program's own. It also notes when the latest Yandex result came and
// wakes a waiter once `yandexWanted` of them have.
class EventCounter {
public:
  talvex::app::EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      if (name != "check:event") return;
      const std::string type = payload.value("type", "");
      const std::string job = payload.value("jobId", "");
      std::lock_guard lock(mu_);
      ++all_;
      if (job != jobId_) return;
      ++count_;
      if (type == "result" && payload.value("engine", "") == "yandex") {
        ++yandex_;
        lastYandexAt_ = SteadyClock::now();
        cv_.notify_all();
      }
      if (type == "done") {
        done_ = true;
        doneAt_ = SteadyClock::now();
        status_ = payload.value("status", "");
        error_ = payload.value("error", "");
        cv_.notify_all();
      }
    };
  }
  // Events may come before startCheck returns the job's id: until then every check event counts.
  void setJob(const std::string& jobId) {
    std::lock_guard lock(mu_);
    jobId_ = jobId;
    count_ = all_;
  }
  bool waitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDoneWait, [&] { return done_ && !jobId_.empty(); });
  }
  SteadyClock::time_point doneAt() {
    std::lock_guard lock(mu_);
    return doneAt_;
  }
  bool waitYandex(std::int64_t wanted) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDoneWait, [&] { return yandex_ >= wanted; });
  }
  SteadyClock::time_point lastYandexAt() {
    std::lock_guard lock(mu_);
    return lastYandexAt_;
  }
  std::int64_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string jobId_;
  std::int64_t all_ = 0;
  std::int64_t count_ = 0;
  bool done_ = false;
  std::int64_t yandex_ = 0;
  SteadyClock::time_point lastYandexAt_{};
  std::string status_;
  std::string error_;
  SteadyClock::time_point doneAt_{};
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double peakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

double idealSeconds(int phrases, int workers, std::chrono::milliseconds latency) {
  const std::int64_t cells = static_cast<std::int64_t>(phrases) * kEngines;
  const std::int64_t yandex = ceilDiv(phrases, kRiverSlots + kStockYandexSlots);
  const std::int64_t google = ceilDiv(phrases, kRiverSlots + kStockGoogleSlots);
  const std::int64_t rounds = std::max({ceilDiv(cells, workers), yandex, google});
  return static_cast<double>(rounds) * std::chrono::duration<double>(latency).count();
}

// A fresh data directory, removed with everything in it at the end.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fmt::print(stderr, "mkdtemp {} failed\n", pattern);
      std::exit(2);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

[[noreturn]] void die(const std::string& what, const talvex::Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.text());
  std::exit(2);
}

struct Outcome {
  double seconds = 0;
  double yandexSeconds = 0;  // the last Yandex result, from the start
  double cpu = 0;
  std::int64_t events = 0;
  std::string status;
  std::string error;
  int connections = 0;
  std::map<std::string, std::size_t> requests;  // per service, failures included
};

// The services of one run: XMLRiver and XMLStock, and XMLProxy when `proxy` is set; the
// setup step gives them their latencies, answers and failures. With `unreachable` every address
// refuses connections (nothing listens there).
struct RunShape {
  int phrases = 0;
  int workers = 0;
  std::function<void(FakeSearchService& river, FakeSearchService& stock, FakeSearchService& proxy)>
      setup;
  bool proxy = false;
  bool unreachable = false;
  bool googleHangs = false;  // stop the run once every Yandex cell is stored
  bool smartRetry = false;
  std::string searchMode = "live";
};

// A loopback address where nothing listens any more.
std::string refusedAddress() {
  FakeSearchService gone;
  return gone.baseUrl();
}

// One check of `phrases` phrases on both engines with `workers` workers, every service
// answering after `latency`. With `googleHangs` every Google request hangs: the run is stopped
// once every Yandex cell is stored.
Outcome runCheck(int phrases, int workers, std::chrono::milliseconds latency,
                 bool googleHangs = false);
Outcome runCheck(const RunShape& shape);

Outcome runCheck(int phrases, int workers, std::chrono::milliseconds latency, bool googleHangs) {
  RunShape shape;
  shape.phrases = phrases;
  shape.workers = workers;
  shape.googleHangs = googleHangs;
  shape.setup = [&](FakeSearchService& river, FakeSearchService& stock, FakeSearchService&) {
    for (FakeSearchService* s : {&river, &stock}) {
      s->setLatency(latency);
      s->setResults("yandex", 1);
      s->setResults("google", 1);
      if (googleHangs) {
        talvex::testkit::FakeResponse hang;
        hang.hang = true;
        s->setDefault("google", hang);
      }
    }
  };
  return runCheck(shape);
}

Outcome runCheck(const RunShape& shape) {
  const int phrases = shape.phrases;
  const int workers = shape.workers;
  const bool googleHangs = shape.googleHangs;
  FakeSearchService river{"river-user", "river-key"};
  FakeSearchService stock{"stock-user", "stock-key"};
  FakeSearchService proxy{"proxy-user", "proxy-key"};
  shape.setup(river, stock, proxy);
  TempDir dir;
  MemoryKeys keys;
  EventCounter events;

  talvex::app::AppOptions options;
  options.eventSink = events.sink();
  options.endpoints = talvex::provider::ServiceEndpoints{river.baseUrl(), stock.baseUrl(),
                                                         stock.baseUrl(), proxy.baseUrl()};
  if (shape.unreachable)
    options.endpoints = talvex::provider::ServiceEndpoints::allAt(refusedAddress());
  auto opened = talvex::app::App::openAtDataDirectory(dir.path(), keys, std::move(options));
  if (!opened) die("open the data directory", opened.error());
  std::unique_ptr<talvex::app::App> app = std::move(*opened);

  talvex::model::ImportedProject project;
  project.id = "bench";
  project.name = "Бенчмарк";
  project.domain = "example.com";
  for (int i = 0; i < phrases; ++i)
    project.keywords.push_back({fmt::format("фраза {}", i), true, ""});
  if (auto st = talvex::store::upsertImportedProject(app->store(), Context::background(), project);
      !st) {
    die("add the project", st.error());
  }

  auto save = [&](const char* id, const FakeSearchService& service, int priority, int slots) {
    talvex::model::ProviderConfig c;
    c.id = id;
    c.enabled = true;
    c.user = service.user();
    c.key = service.key();
    c.priority = priority;
    c.maxConcurrency = slots;
    if (auto st = app->saveProvider(c); !st) die(fmt::format("save {}", id), st.error());
  };
  save("xmlriver", river, 1, kRiverSlots);
  save("xmlstock", stock, 2, kStockSlots);
  if (shape.proxy) save("xmlproxy", proxy, 3, kProxySlots);

  talvex::model::CheckOptions o;
  o.yandex = true;
  o.google = true;
  o.searchMode = shape.searchMode;
  o.smartRetry = shape.smartRetry;
  o.depth = 10;
  o.workers = workers;

  const double cpu0 = cpuSeconds();
  const auto start = SteadyClock::now();
  auto job = app->startCheck("bench", o);
  if (!job) die("start the check", job.error());
  events.setJob(job->id);
  if (googleHangs) {
    if (!events.waitYandex(phrases)) {
      fmt::print(stderr, "the Yandex cells did not end within {} s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(kDoneWait).count());
      std::exit(2);
    }
    if (auto st = app->cancelCheck(job->id); !st) die("stop the check", st.error());
    river.releaseHangs();
    stock.releaseHangs();
  }
  if (!events.waitDone()) {
    fmt::print(stderr, "the check did not end within {} s\n",
               std::chrono::duration_cast<std::chrono::seconds>(kDoneWait).count());
    std::exit(2);
  }
  Outcome out;
  out.seconds = std::chrono::duration<double>(events.doneAt() - start).count();
  out.yandexSeconds = std::chrono::duration<double>(events.lastYandexAt() - start).count();
  out.cpu = cpuSeconds() - cpu0;
  out.status = events.status();
  out.error = events.error();
  if (auto st = app->close(); !st) die("close", st.error());
  app.reset();
  out.events = events.count();
  out.connections = river.connections() + stock.connections() + proxy.connections();
  out.requests = {{"xmlriver", river.requestCount()},
                  {"xmlstock", stock.requestCount()},
                  {"xmlproxy", proxy.requestCount()}};
  return out;
}

void measure(int phrases, int workers, std::chrono::milliseconds latency) {
  const std::string tag = fmt::format("n{}_w{}_l{}", phrases, workers, latency.count());
  const Outcome r = runCheck(phrases, workers, latency);
  const std::int64_t cells = static_cast<std::int64_t>(phrases) * kEngines;
  const std::int64_t expected = 2 + 2 * cells;
  print(tag + " time", r.seconds, "s", 3);
  print(tag + " cells_per_second", static_cast<double>(cells) / r.seconds, "cells/s");
  if (latency.count() > 0) {
    const double ideal = idealSeconds(phrases, workers, latency);
    print(tag + " ideal_time", ideal, "s", 3);
    print(tag + " efficiency", ideal / r.seconds, "", 3);
  } else {
    print(tag + " own_cost_per_cell", r.seconds * 1000.0 / static_cast<double>(cells), "ms", 3);
    print(tag + " cpu_per_cell", r.cpu * 1000.0 / static_cast<double>(cells), "ms", 3);
  }
  print(tag + " events", static_cast<double>(r.events), "", 0);
  print(tag + " events_expected", static_cast<double>(expected), "", 0);
  print(tag + " connections", r.connections, "", 0);
  print(tag + " peak_memory", peakMiB(), "MiB");
  if (r.events != expected) {
    fmt::print(stderr, "{}: {} events, expected {}\n", tag, r.events, expected);
    failed = true;
  }
  if (r.status != "completed") {
    fmt::print(stderr, "{}: the check ended \"{}\": {}\n", tag, r.status, r.error);
    failed = true;
  }
}

void measureHang(int phrases, int workers, std::chrono::milliseconds latency) {
  const std::string tag =
      fmt::format("google_hangs_n{}_w{}_l{}", phrases, workers, latency.count());
  const Outcome healthy = runCheck(phrases, workers, latency);
  const Outcome hung = runCheck(phrases, workers, latency, true);
  print(tag + " yandex_done_both_healthy", healthy.yandexSeconds, "s", 3);
  print(tag + " yandex_done_google_hanging", hung.yandexSeconds, "s", 3);
  print(tag + " ratio", hung.yandexSeconds / healthy.yandexSeconds, "", 2);
  if (healthy.status != "completed") {
    fmt::print(stderr, "{}: the healthy check ended \"{}\": {}\n", tag, healthy.status,
               healthy.error);
    failed = true;
  }
}

// The three services with the domain on the first page of both engines: XMLRiver after `slow`,
// XMLStock and XMLProxy after `fast`, XMLStock failing `share` of its pages with a temporary
// error that asks for the request again.
RunShape mixedShape(int phrases, int workers, std::chrono::milliseconds slow,
                    std::chrono::milliseconds fast, double share) {
  RunShape shape;
  shape.phrases = phrases;
  shape.workers = workers;
  shape.proxy = true;
  shape.smartRetry = true;
  shape.searchMode = "auto";
  shape.setup = [=](FakeSearchService& river, FakeSearchService& stock, FakeSearchService& proxy) {
    river.setLatency(slow);
    stock.setLatency(fast);
    proxy.setLatency(fast);
    for (FakeSearchService* s : {&river, &stock, &proxy}) {
      s->setResults("yandex", 1);
      s->setResults("google", 1);
    }
    if (share > 0) {
      stock.setFailures("*", share,
                        talvex::testkit::FakeResponse::xml(FakeSearchService::errorPage(
                            "500", "Ошибка сбора выдачи. Выполните перезапрос")));
    }
  };
  return shape;
}

// The slot-limit ideal of a shape whose fast services fail `share` of their pages: every
// attempt, the failed ones included, at the fast latency on the workers (the fast services'
// slots are more than the workers), plus the pauses between rounds the unluckiest cell must
// wait (0.5 s after one failure, 1 s more after a second) once some cell is expected to meet
// them.
double faultIdealSeconds(int phrases, int workers, std::chrono::milliseconds fast, double share) {
  const double cells = static_cast<double>(phrases) * kEngines;
  const double attempts = std::ceil(cells / (1 - share) / workers);
  double chain = 0;
  if (cells * share >= 1) chain += 0.5;
  if (cells * share * share >= 1) chain += 1.0;
  return attempts * std::chrono::duration<double>(fast).count() + chain;
}

void expectCompleted(const std::string& tag, const Outcome& r, std::int64_t cells) {
  if (r.status != "completed") {
    fmt::print(stderr, "{}: the check ended \"{}\": {}\n", tag, r.status, r.error);
    failed = true;
  }
  if (r.events != 2 + 2 * cells) {
    fmt::print(stderr, "{}: {} events, expected {}\n", tag, r.events, 2 + 2 * cells);
    failed = true;
  }
}

// A fast service failing now and then beside a slow one: the time against the all-healthy run
// (every service fast) and the slot-limit ideal, and the share of the cells' requests the slow
// service took.
void measureFaults(int phrases, int workers) {
  constexpr auto kFast = 50ms;
  constexpr auto kSlow = 2000ms;
  const std::int64_t cells = static_cast<std::int64_t>(phrases) * kEngines;
  const std::string base = fmt::format("faults_n{}_w{}", phrases, workers);
  const Outcome healthy = runCheck(mixedShape(phrases, workers, kFast, kFast, 0));
  expectCompleted(base + "_all_healthy", healthy, cells);
  print(base + " all_healthy_time", healthy.seconds, "s", 3);
  print(base + " all_healthy_ideal", faultIdealSeconds(phrases, workers, kFast, 0), "s", 3);
  for (double share : {0.3, 0.1}) {
    const std::string tag =
        fmt::format("{}_slow{}_fails{}", base, kSlow.count(), static_cast<int>(share * 100));
    const Outcome r = runCheck(mixedShape(phrases, workers, kSlow, kFast, share));
    expectCompleted(tag, r, cells);
    const double ideal = faultIdealSeconds(phrases, workers, kFast, share);
    std::size_t all = 0;
    for (const auto& [id, n] : r.requests)
      all += n;
    print(tag + " time", r.seconds, "s", 3);
    print(tag + " ideal_time", ideal, "s", 3);
    print(tag + " ratio_to_ideal", r.seconds / ideal, "", 2);
    print(tag + " ratio_to_all_healthy", r.seconds / healthy.seconds, "", 2);
    for (const auto& [id, n] : r.requests)
      print(tag + " requests_" + id, static_cast<double>(n), "", 0);
    print(tag + " slow_service_share", static_cast<double>(r.requests.at("xmlriver")) / all, "", 3);
    print(tag + " requests_per_cell", static_cast<double>(all) / cells, "", 3);
  }
}

// A check while no service can be reached (every connection refused): the time until it ends,
// beside the all-healthy run of the same check and its ideal.
void measureUnreachable(int phrases, int workers) {
  constexpr auto kFast = 50ms;
  const std::int64_t cells = static_cast<std::int64_t>(phrases) * kEngines;
  const std::string tag = fmt::format("unreachable_n{}_w{}", phrases, workers);
  const Outcome healthy = runCheck(mixedShape(phrases, workers, kFast, kFast, 0));
  expectCompleted(tag + "_all_healthy", healthy, cells);
  RunShape down = mixedShape(phrases, workers, kFast, kFast, 0);
  down.unreachable = true;
  const Outcome r = runCheck(down);
  print(tag + " all_healthy_time", healthy.seconds, "s", 3);
  print(tag + " all_healthy_ideal", faultIdealSeconds(phrases, workers, kFast, 0), "s", 3);
  print(tag + " time", r.seconds, "s", 3);
  print(tag + " events", static_cast<double>(r.events), "", 0);
  fmt::print("{} status: {}\n{} reason: {}\n", tag, r.status, tag, r.error);
  if (r.status != "failed" || !r.error.starts_with("нет связи с сервисами")) {
    fmt::print(stderr, "{}: the check ended \"{}\": {}\n", tag, r.status, r.error);
    failed = true;
  }
}

// The requests one search at depth 100 pays for a Yandex list of `length` results.
std::size_t requestsForList(int length) {
  FakeSearchService service{"river-user", "river-key"};
  for (int first = 0; first < 100; first += 10) {
    std::string groups;
    for (int i = first + 1; i <= std::min(length, first + 10); ++i)
      groups += fmt::format("<group><doc><url>https://site{}.ru/</url></doc></group>", i);
    const std::string found = fmt::format("<found priority=\"all\">{}</found>", length);
    service.push("yandex", talvex::testkit::FakeResponse::xml(
                               "<yandexsearch><response>" + found + "<results><grouping>" + found +
                               groups + "</grouping></results></response></yandexsearch>"));
  }
  talvex::testkit::FakeClock clock;
  talvex::provider::Config c;
  c.id = c.name = "xmlriver";
  c.user = service.user();
  c.key = service.key();
  talvex::provider::APIProvider client(c, std::make_shared<talvex::provider::HttpClient>(),
                                       talvex::provider::ServiceEndpoints::allAt(service.baseUrl()),
                                       clock, nullptr);
  talvex::provider::Request r;
  r.query = "фраза";
  r.domain = "example.com";
  r.engine = "yandex";
  r.yandexRegion = 213;
  r.depth = 100;
  const auto got = client.searchWithProgress(Context::background(), nullptr, r);
  if (got.error || got.position) {
    fmt::print(stderr, "list of {}: {}\n", length, got.error ? got.error->text() : "found");
    failed = true;
  }
  return service.requests("yandex").size();
}

}  // namespace

int main(int argc, char** argv) {
  // The services are on loopback; a proxy from the environment must not take their requests.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  bool quick = false;
  bool enginesOnly = false;
  bool faultsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--engines") {
      enginesOnly = true;
    } else if (a == "--faults") {
      faultsOnly = true;
    } else {
      fmt::print(stderr, "usage: {} [--quick] [--engines] [--faults]\n", argv[0]);
      return 2;
    }
  }
  if (faultsOnly) {
    measureFaults(200, 24);
    measureUnreachable(300, 24);
    return failed ? 1 : 0;
  }
  std::vector<int> sizes = {1000};
  if (!quick) sizes.push_back(5000);
  if (enginesOnly) sizes.clear();
  for (int n : sizes) {
    for (int w : {24, 96})
      measure(n, w, 50ms);
  }
  for (int n : sizes) {
    for (int w : {24, 96})
      measure(n, w, 0ms);
  }
  for (int w : {4, 8})
    measureHang(200, w, 50ms);
  for (int length : {5, 15, 45, 100}) {
    print(fmt::format("depth100_list{} requests_per_phrase", length),
          static_cast<double>(requestsForList(length)), "", 0);
  }
  if (!enginesOnly) {
    measureFaults(200, 24);
    measureUnreachable(300, 24);
  }
  return failed ? 1 : 0;
}
