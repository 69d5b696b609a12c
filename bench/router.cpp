// Throughput of the router over two fake search services on loopback.
//
// Each service answers after a fixed latency L; the router has XMLRiver with 5 slots per engine
// and XMLStock with 20 Yandex and 50 Google slots. A run sends a number of searches (depth 10,
// the domain on the first page, so one request each) from a number of callers at once, over a
// router whose connections are already open (the program keeps its router between checks), and
// compares the elapsed time with the ideal router's: ceil(searches / usable slots) rounds of L,
// usable slots being min(callers, slots of the engine). Beside it: the rate against
// usable slots / L over the whole run and between the 10th and 90th percentile of returns. It also
// reports the most requests each service saw in flight per engine (never above the slots: the
// program exits with 1 when it is), the router's overhead per search (the call's start to the
// moment the service has read the request, with free slots), and a run where one service fails
// 30% of its answers with a temporary error, against the healthy service's capacity.
//
// Figures that say where the time went: the cost of a search beyond L, the process's CPU time
// per search (and the callers' part of it: router, HTTP client, parsing), how often searches waited
// for a slot (every wait ends in a wake-up and a new scan), the part of each search from the
// latency's end to the call's return, and how late a plain sleep of L ends on this machine. Exit
// status 1: some service saw more requests in flight than its slots, or a search of a healthy run
// failed.
//
// Output: one "name: value unit" line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <fmt/core.h>

#include "core/context.h"
#include "provider/client.h"
#include "provider/router.h"
#include "testkit/fake_service.h"

namespace {

using namespace std::chrono_literals;
using talvex::Context;
using talvex::provider::Config;
using talvex::provider::EngineName;
using talvex::provider::Request;
using talvex::provider::Router;
using talvex::testkit::FakeRequest;
using talvex::testkit::FakeResponse;
using talvex::testkit::FakeSearchService;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSearches = 2000;
constexpr int kOverheadSearches = 200;
constexpr int kRiverSlots = 5;  // per engine
constexpr int kStockYandexSlots = 20;
constexpr int kStockGoogleSlots = 50;
constexpr std::string_view kQueryPrefix = "bench-q";

bool overCapacity = false;
bool failedHealthy = false;

void print(const std::string& name, double value, const char* unit, int precision = 1) {
  fmt::print("{}: {:.{}f} {}\n", name, value, precision, unit);
}

int slotsOf(const std::string& service, const EngineName& engine) {
  if (service == "xmlriver") return kRiverSlots;
  return engine == "yandex" ? kStockYandexSlots : kStockGoogleSlots;
}

// The real clock, counting the router's waits for a slot (every wait a search begins after a
// scan found no free slot; each wake-up of a waiter ends one).
class CountingClock final : public talvex::Clock {
public:
  talvex::TimePoint now() override { return talvex::Clock::system().now(); }
  SteadyClock::time_point steadyNow() override { return talvex::Clock::system().steadyNow(); }
  talvex::Status sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    ++waits;
    return talvex::Clock::system().sleep(ctx, d);
  }
  std::atomic<std::int64_t> waits{0};
};

// The two services and a router over them.
struct Setup {
  CountingClock clock;
  FakeSearchService river{"river-user", "river-key"};
  FakeSearchService stock{"stock-user", "stock-key"};
  std::unique_ptr<Router> router;

  explicit Setup(std::chrono::milliseconds latency) {
    for (FakeSearchService* s : {&river, &stock}) {
      s->setLatency(latency);
      s->setResults("yandex", 3);
      s->setResults("google", 3);
    }
    Config r;
    r.id = "xmlriver";
    r.name = "XMLRiver";
    r.user = river.user();
    r.key = river.key();
    r.maxConcurrency = kRiverSlots;
    Config s;
    s.id = "xmlstock";
    s.name = "XMLStock";
    s.user = stock.user();
    s.key = stock.key();
    s.maxConcurrency = kStockGoogleSlots;
    s.engineConcurrency = std::map<EngineName, int>{{"yandex", kStockYandexSlots}};
    talvex::provider::RouterOptions options;
    options.clock = &clock;
    options.endpoints = talvex::provider::ServiceEndpoints{river.baseUrl(), stock.baseUrl(),
                                                           stock.baseUrl(), river.baseUrl()};
    router = talvex::provider::newRouterWithClient({r, s}, nullptr, options);
  }
};

Request searchRequest(const EngineName& engine, int n) {
  Request r;
  r.query = std::string(kQueryPrefix) + std::to_string(n);  // finds the call's request again
  r.domain = "example.com";
  r.engine = engine;
  r.yandexRegion = 213;
  r.depth = 10;
  return r;
}

std::optional<int> searchNumber(const FakeRequest& request) {
  for (const auto& [name, value] : request.params) {
    if (value.starts_with(kQueryPrefix)) return std::atoi(value.c_str() + kQueryPrefix.size());
  }
  return std::nullopt;
}

// CPU time of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD), seconds.
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Load {
  double seconds = 0;
  double cpu = 0;         // process CPU time (callers and services together), seconds
  double callersCpu = 0;  // of the calling threads alone: router, HTTP client and parsing
  int failed = 0;         // searches that ended with an error
  int notFound = 0;       // searches without the position (never, when all goes well)
  int failovers = 0;      // failed attempts before the final one, summed
  std::vector<SteadyClock::time_point> starts;  // per search number
  std::vector<SteadyClock::time_point> ends;    // per search number
};

// `searches` searches from `callers` threads at once, numbered from `first`.
Load runLoad(Router& router, const EngineName& engine, int callers, int searches, int first = 0) {
  Load load;
  load.starts.resize(static_cast<std::size_t>(searches));
  load.ends.resize(static_cast<std::size_t>(searches));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::atomic<int> notFound{0};
  std::atomic<int> failovers{0};
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> callersCpuUs{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      const double cpuStart = cpuSeconds(RUSAGE_THREAD);
      Context ctx = Context::background();
      for (int n = next++; n < searches; n = next++) {
        Request request = searchRequest(engine, first + n);
        load.starts[static_cast<std::size_t>(n)] = SteadyClock::now();
        auto result = router.searchWithRetry(ctx, request, true);
        load.ends[static_cast<std::size_t>(n)] = SteadyClock::now();
        if (result.error) {
          ++failed;
        } else if (result.position != 3) {
          ++notFound;
        }
        failovers += result.retry;
      }
      callersCpuUs += static_cast<std::int64_t>((cpuSeconds(RUSAGE_THREAD) - cpuStart) * 1e6);
    });
  }
  const double cpuBefore = cpuSeconds();
  const auto began = SteadyClock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads)
    t.join();
  load.seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  load.cpu = cpuSeconds() - cpuBefore;
  load.callersCpu = static_cast<double>(callersCpuUs.load()) / 1e6;
  load.failed = failed;
  load.notFound = notFound;
  load.failovers = failovers;
  return load;
}

struct Split {
  std::vector<double> toRequest;    // the call's start to the service's read of the request, ms
  std::vector<double> afterAnswer;  // the latency's end to the call's return, ms
};

// Where the time of a search went, from the service's record of its first request.
Split split(const Load& load, const Setup& setup, std::chrono::milliseconds latency) {
  std::map<int, SteadyClock::time_point> firstSeen;
  for (const FakeSearchService* s : {&setup.river, &setup.stock}) {
    for (const FakeRequest& r : s->requests()) {
      auto n = searchNumber(r);
      if (!n || *n < 0 || *n >= static_cast<int>(load.starts.size())) continue;
      auto [it, fresh] = firstSeen.emplace(*n, r.received);
      if (!fresh && r.received < it->second) it->second = r.received;
    }
  }
  Split out;
  using Ms = std::chrono::duration<double, std::milli>;
  for (const auto& [n, seen] : firstSeen) {
    const auto i = static_cast<std::size_t>(n);
    out.toRequest.push_back(Ms(seen - load.starts[i]).count());
    out.afterAnswer.push_back(Ms(load.ends[i] - (seen + latency)).count());
  }
  std::sort(out.toRequest.begin(), out.toRequest.end());
  std::sort(out.afterAnswer.begin(), out.afterAnswer.end());
  return out;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v)
    sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Prints the largest number in flight per service and engine; notes a breach of the slots.
void reportInFlight(const std::string& name, const Setup& setup, const EngineName& engine) {
  for (const auto& [id, service] :
       {std::pair{"xmlriver", &setup.river}, std::pair{"xmlstock", &setup.stock}}) {
    const int seen = service->maxInFlight(engine);
    const int slots = slotsOf(id, engine);
    print(fmt::format("{}/max_in_flight/{}/{}", name, id, engine), seen, "requests", 0);
    print(fmt::format("{}/slots/{}/{}", name, id, engine), slots, "requests", 0);
    print(fmt::format("{}/connections/{}", name, id), service->connections(), "connections", 0);
    if (seen > slots) {
      print(fmt::format("{}/over_capacity/{}/{}", name, id, engine), seen - slots, "requests", 0);
      overCapacity = true;
    }
  }
}

struct Summary {
  double minEfficiency = 1e9;
  double minEfficiencyVsRate = 1e9;
  double singleCallerOverhead = 0;  // the larger mean of the two engines
  double loadedOverhead = 0;        // the largest mean of the runs with free slots
};

void throughputRun(const EngineName& engine, std::chrono::milliseconds latency, int callers,
                   Summary& summary) {
  const std::string name =
      fmt::format("router/{}/L={}ms/callers={}", engine, latency.count(), callers);
  Setup setup(latency);
  // The program keeps its router and the connections to the services between checks: the
  // connections are opened before the measurement, by searches numbered out of its range.
  (void)runLoad(*setup.router, engine, callers, 4 * callers, 1'000'000);
  setup.clock.waits = 0;
  Load load = runLoad(*setup.router, engine, callers, kSearches);
  const int slots = slotsOf("xmlriver", engine) + slotsOf("xmlstock", engine);
  const int usable = std::min(callers, slots);
  const double achieved = kSearches / load.seconds;
  const double ideal = usable / std::chrono::duration<double>(latency).count();
  // Against the ideal router, which needs ceil(searches / usable slots) rounds of L: the last
  // round cannot fill every slot whatever the router does.
  const int rounds = (kSearches + usable - 1) / usable;
  const double efficiency = rounds * std::chrono::duration<double>(latency).count() / load.seconds;
  print(name + "/efficiency_vs_rate", achieved / ideal, "ratio", 3);
  // The rate between the 10th and the 90th percentile of the returns: the last round, which
  // cannot fill every slot, left out.
  std::vector<SteadyClock::time_point> ends = load.ends;
  std::sort(ends.begin(), ends.end());
  const std::size_t lo = ends.size() / 10;
  const std::size_t hi = ends.size() * 9 / 10;
  const double steady =
      static_cast<double>(hi - lo) / std::chrono::duration<double>(ends[hi] - ends[lo]).count();
  print(name + "/efficiency_steady", steady / ideal, "ratio", 3);
  print(name + "/searches", kSearches, "searches", 0);
  print(name + "/elapsed", load.seconds * 1000, "ms");
  print(name + "/ideal_elapsed", rounds * static_cast<double>(latency.count()), "ms");
  print(name + "/achieved", achieved, "searches/s");
  print(name + "/ideal", ideal, "searches/s");
  print(name + "/efficiency", efficiency, "ratio", 3);
  // What each search cost beyond L, had every usable slot been busy all the time.
  print(name + "/cost_per_search_above_L",
        load.seconds * 1000 * std::min(callers, slots) / kSearches -
            static_cast<double>(latency.count()),
        "ms", 3);
  print(name + "/cpu_per_search", load.cpu * 1e6 / kSearches, "us", 0);
  print(name + "/cpu_per_search_callers", load.callersCpu * 1e6 / kSearches, "us", 0);
  print(name + "/slot_waits_per_search", static_cast<double>(setup.clock.waits.load()) / kSearches,
        "waits", 2);
  print(name + "/failed", load.failed + load.notFound, "searches", 0);
  reportInFlight(name, setup, engine);
  summary.minEfficiency = std::min(summary.minEfficiency, efficiency);
  summary.minEfficiencyVsRate = std::min(summary.minEfficiencyVsRate, achieved / ideal);
  if (load.failed + load.notFound > 0) failedHealthy = true;
  if (callers < slots) {
    // Every caller finds a free slot here: the overhead under load.
    Split o = split(load, setup, latency);
    print(name + "/overhead_mean", mean(o.toRequest), "ms", 3);
    print(name + "/overhead_median", quantile(o.toRequest, 0.5), "ms", 3);
    print(name + "/overhead_p99", quantile(o.toRequest, 0.99), "ms", 3);
    print(name + "/answer_to_return_mean", mean(o.afterAnswer), "ms", 3);
    print(name + "/answer_to_return_median", quantile(o.afterAnswer, 0.5), "ms", 3);
    summary.loadedOverhead = std::max(summary.loadedOverhead, mean(o.toRequest));
  }
}

// One caller, every slot free: the call's own cost up to the request on the wire.
void overheadRun(const EngineName& engine, Summary& summary) {
  const std::string name = fmt::format("router/{}/single_caller", engine);
  constexpr auto latency = 1ms;
  Setup setup(latency);
  // Both services' connections opened before the measurement; numbered out of its range.
  (void)runLoad(*setup.router, engine, 1, 10, 1'000'000);
  Load load = runLoad(*setup.router, engine, 1, kOverheadSearches);
  Split o = split(load, setup, latency);
  print(name + "/overhead_mean", mean(o.toRequest), "ms", 3);
  print(name + "/overhead_median", quantile(o.toRequest, 0.5), "ms", 3);
  print(name + "/overhead_p99", quantile(o.toRequest, 0.99), "ms", 3);
  print(name + "/overhead_max", o.toRequest.empty() ? 0 : o.toRequest.back(), "ms", 3);
  print(name + "/answer_to_return_mean", mean(o.afterAnswer), "ms", 3);
  print(name + "/answer_to_return_median", quantile(o.afterAnswer, 0.5), "ms", 3);
  summary.singleCallerOverhead = std::max(summary.singleCallerOverhead, mean(o.toRequest));
  if (load.failed + load.notFound > 0) failedHealthy = true;
}

// XMLRiver fails 30% of its result pages with HTTP 500 ("temporary"); XMLStock stays healthy.
void failingRun() {
  const EngineName engine = "yandex";
  constexpr auto latency = 20ms;
  constexpr int callers = 96;
  const std::string name = "router/failing_xmlriver_30pct/yandex/L=20ms/callers=96";
  Setup setup(latency);
  FakeResponse failure;
  failure.status = 500;
  failure.body = "temporary failure";
  setup.river.setFailures("*", 0.3, failure);
  Load load = runLoad(*setup.router, engine, callers, kSearches);
  const double achieved = kSearches / load.seconds;
  const double seconds = std::chrono::duration<double>(latency).count();
  const double healthy = slotsOf("xmlstock", engine) / seconds;
  const double both = (slotsOf("xmlriver", engine) + slotsOf("xmlstock", engine)) / seconds;
  print(name + "/searches", kSearches, "searches", 0);
  print(name + "/elapsed", load.seconds * 1000, "ms");
  print(name + "/achieved", achieved, "searches/s");
  print(name + "/healthy_service_capacity", healthy, "searches/s");
  print(name + "/achieved_vs_healthy_capacity", achieved / healthy, "ratio", 3);
  print(name + "/ideal_both_services", both, "searches/s");
  print(name + "/failed", load.failed, "searches", 0);
  print(name + "/not_found", load.notFound, "searches", 0);
  print(name + "/failed_attempts_retried", load.failovers, "attempts", 0);
  print(name + "/cpu_per_search", load.cpu * 1e6 / kSearches, "us", 0);
  print(name + "/slot_waits_per_search", static_cast<double>(setup.clock.waits.load()) / kSearches,
        "waits", 2);
  print(name + "/requests/xmlriver", static_cast<double>(setup.river.requestCount()), "requests",
        0);
  print(name + "/requests/xmlstock", static_cast<double>(setup.stock.requestCount()), "requests",
        0);
  auto health = setup.router->healthSnapshot();
  const auto& h = health["xmlriver"];
  print(name + "/xmlriver_failures", static_cast<double>(h.failures), "attempts", 0);
  print(name + "/xmlriver_circuit_open_at_end", h.status == "paused" ? 1 : 0, "bool", 0);
  reportInFlight(name, setup, engine);
}

// How late a sleep of L ends on this machine now, with 24 threads sleeping at once: the fake
// services' latency is such a sleep, so this much of every search is the machine's, not the
// router's.
void machineRun() {
  std::ifstream loadavg("/proc/loadavg");
  double load1 = 0;
  if (loadavg >> load1) print("machine/loadavg_1min", load1, "processes", 2);
  print("machine/cores_online", std::thread::hardware_concurrency(), "cores", 0);
  std::atomic<std::int64_t> lateNs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const auto began = SteadyClock::now();
        std::this_thread::sleep_for(20ms);
        lateNs += std::chrono::nanoseconds(SteadyClock::now() - began - 20ms).count();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  print("machine/sleep_20ms_overshoot_mean", static_cast<double>(lateNs.load()) / 240 / 1e6, "ms",
        3);
}

}  // namespace

int main() {
  // Loopback never goes through a proxy the environment may name.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  machineRun();
  Summary summary;
  for (const EngineName& engine : {EngineName("yandex"), EngineName("google")})
    overheadRun(engine, summary);
  for (auto latency : {20ms, 50ms}) {
    for (const EngineName& engine : {EngineName("yandex"), EngineName("google")}) {
      for (int callers : {24, 96})
        throughputRun(engine, latency, callers, summary);
    }
  }
  failingRun();

  // The goals: efficiency at least 0.95, overhead under 1 ms, never over the slots.
  print("router/summary/min_efficiency", summary.minEfficiency, "ratio", 3);
  print("router/summary/min_efficiency_vs_rate", summary.minEfficiencyVsRate, "ratio", 3);
  print("router/summary/overhead_single_caller_mean", summary.singleCallerOverhead, "ms", 3);
  print("router/summary/overhead_loaded_free_slots_mean", summary.loadedOverhead, "ms", 3);
  print("router/summary/goal_efficiency_met", summary.minEfficiency >= 0.95 ? 1 : 0, "bool", 0);
  print("router/summary/goal_overhead_met",
        std::max(summary.singleCallerOverhead, summary.loadedOverhead) < 1.0 ? 1 : 0, "bool", 0);
  print("router/summary/over_capacity", overCapacity ? 1 : 0, "bool", 0);
  print("router/summary/failed_healthy_searches", failedHealthy ? 1 : 0, "bool", 0);
  std::fflush(stdout);
  return overCapacity || failedHealthy ? 1 : 0;
}
