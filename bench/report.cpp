// Report reads over a large project built through the store's own writers.
//
// One large project (by default 10,000 active keywords with 36 finished runs checking Yandex and
// Google: 720,000 cells; --full gives 365 runs, 7.3 million cells; --scale K,R chooses K keywords
// and R runs) and 499 small ones (10 keywords, 2 runs each), so the project list covers 500
// projects. Runs are created with createCheckWithCarry, every cell goes through the cell writer
// that a check's workers use (cell_writer.h: batches of cells per transaction, the run's progress
// in each) and every run is closed with completeCheck. The database lives in a temporary folder
// under TMPDIR (/tmp when unset; --dir chooses another parent). --keep leaves
// the database in place for a look at its query plans; --db FILE reads such a database again
// (built with the same scale) without building; --dump PREFIX writes each report as JSON, with
// the rows' internal run ids, so that two builds can be compared (the shapes below too).
//
// Timed (best of --repeat calls, default 3): the current view (projectDetail), the view at the
// middle run (projectDetailAt), the latest run (latestProjectDetail), projectHistory, listProjects
// over all 500 projects, and the floor: a plain SELECT of every stored cell of one run with the
// columns a report reads. Goals: current view within 3x of the floor and under 300 ms, project
// list under 200 ms; exit status 1 when a read fails or returns the wrong number of rows.
//
// Then the sparse shapes: for each, the newest N runs check only a selection of the keywords
// (1 to 50 % of them, in 1 to 40 runs); the current view, the latest view and the project list
// are timed over them and set against the dense current view (goal: within 3x of it and under
// 300 ms). The sparse runs are removed again after each shape (--no-sparse leaves them out).
//
// --log N measures only the write-ahead log: one more dense run of the large project written
// through the cell writer while N threads read its current view again and again, then waits
// (at most 5 s) for the store to empty the log once the readers are gone (measureLog).
//
// Output: one "name: value unit" line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/context.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "model/json.h"
#include "model/records.h"
#include "store/carry.h"
#include "store/cell_writer.h"
#include "store/checks.h"
#include "store/db.h"
#include "store/keywords.h"
#include "store/project_list.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/run_digests.h"
#include "store/store.h"
#include "store_bench.h"

namespace {

namespace fs = std::filesystem;
using talvex::Context;
using talvex::bench::die;
using talvex::bench::gMadeDir;
using talvex::bench::msSince;
using talvex::bench::must;
using talvex::bench::SteadyClock;

constexpr int kSmallProjects = 499;
constexpr int kSmallKeywords = 10;
constexpr int kSmallRuns = 2;

struct Options {
  int keywords = 10000;
  int runs = 36;
  int repeat = 3;
  std::string parent;
  bool keep = false;
  bool sparse = true;
  int logReaders = 0;  // --log N: only the write-ahead log over a check with N readers
  std::string db;      // an existing database left by --keep: nothing is built
  std::string dump;    // a prefix for the reports written out, to compare two builds
};

std::string runId(const std::string& project, int run) {
  return fmt::format("{}-run-{:04d}", project, run);
}

// A position that moves from run to run, with a not-found cell now and then and a rare error;
// `saved` is called once the cell is stored.
void saveCell(talvex::store::CellWriter& writer, const std::string& run, std::int64_t keyword,
              int k, int r, const char* engine, int salt, const std::function<void()>& saved = {}) {
  talvex::store::PositionCell c;
  c.checkId = run;
  c.keywordId = keyword;
  c.engine = engine;
  int v = (k * 7 + r * 13 + salt) % 130;
  if (v < 100) c.position = v + 1;
  if ((k + r + salt) % 997 == 0) {
    c.position.reset();
    c.error = "временная ошибка сервиса";
  }
  if (c.position) c.url = fmt::format("https://example.ru/p/{}", k);
  c.provider = "xmlriver";
  c.durationMs = 100 + v;
  c.depths = {100};
  const bool queued = writer.submit(std::move(c), [saved](const talvex::store::CellSaved& done) {
    if (!done.cell) die("save a cell: " + done.cell.error().text());
    if (!done.progress) die("save the progress: " + done.progress.error().text());
    if (saved) saved();
  });
  if (!queued) die("the cell writer is closed");
}

// A project with `keywords` keywords and `runs` finished runs, one day apart.
void buildProject(talvex::store::Store& store, const std::string& id, int keywords, int runs,
                  bool progress) {
  {
    auto lease = must(store.acquire(Context::background()), "acquire");
    must(talvex::store::execSql(lease, "INSERT INTO projects(id, name, domain) VALUES ('" + id +
                                           "', 'Проект " + id + "', 'example.ru')"),
         "insert project");
  }
  std::vector<std::string> phrases;
  phrases.reserve(static_cast<std::size_t>(keywords));
  for (int k = 0; k < keywords; ++k)
    phrases.push_back(fmt::format("купить товар {} {}", id, k));
  must(talvex::store::addKeywords(store, Context::background(), id, phrases), "addKeywords");
  auto rows =
      must(talvex::store::activeKeywords(store, Context::background(), id), "activeKeywords");
  if (rows.size() != static_cast<std::size_t>(keywords)) die("keyword count");

  talvex::model::CheckOptions options;
  options.yandex = true;
  options.google = true;
  auto start = talvex::parseRFC3339("2025-01-01T09:00:00Z");
  if (!start) die("start time");
  auto t0 = SteadyClock::now();
  for (int r = 0; r < runs; ++r) {
    std::string run = runId(id, r);
    // Both engines are checked, so the run carries nothing and needs no baseline.
    must(talvex::store::createCheckWithCarry(store, Context::background(), run, id,
                                             2 * static_cast<std::int64_t>(keywords),
                                             *start + std::chrono::hours(24 * r), options, {}),
         "createCheckWithCarry");
    {
      // Larger batches than a check's: one thread queues the cells as fast as it can.
      talvex::store::CellWriter::Options wo;
      wo.progressCheckId = run;
      wo.maxBatch = 1000;
      wo.capacity = 4000;
      talvex::store::CellWriter writer(store, wo);
      for (int k = 0; k < keywords; ++k) {
        saveCell(writer, run, rows[static_cast<std::size_t>(k)].id, k, r, "yandex", 0);
        saveCell(writer, run, rows[static_cast<std::size_t>(k)].id, k, r, "google", 31);
      }
      writer.close();
    }
    must(talvex::store::completeCheck(store, Context::background(), run, "completed", ""),
         "completeCheck");
    if (progress && (r + 1) % 10 == 0) {
      std::fprintf(stderr, "  %d/%d runs, %.0f s\n", r + 1, runs, msSince(t0) / 1000.0);
    }
  }
}

// `runs` more runs of project `id`, newer than its `after` runs, each checking both engines of
// every `stride`-th keyword only (starting at a different keyword in each run).
// `rotate` false: every run checks the same keywords, from the first one (a selection re-checked
// again and again); `strides` gives each run its own stride in turn (empty: `stride` for all).
// Whether keyword `k` is among the `percent` % that run `r` of a new selection each run checks:
// a hash of both, so that every run's selection is its own and about that large.
bool freshlyChosen(std::size_t k, int r, int percent) {
  std::uint64_t x = (static_cast<std::uint64_t>(k) << 20) ^ static_cast<std::uint64_t>(r);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<int>(x % 100) < percent;
}

// The newest `runs` runs after run `after` check a selection of the keywords: every `stride`-th
// one (rotated by the run's number when `rotate`; `strides` in turn when given), or, with
// `freshPercent` above 0, a new selection of that share in every run.
void addSparseRuns(talvex::store::Store& store, const std::string& id,
                   const std::vector<talvex::model::KeywordRow>& rows, int after, int runs,
                   int stride, bool rotate = true, const std::vector<int>& strides = {},
                   int freshPercent = 0) {
  talvex::model::CheckOptions options;
  options.yandex = true;
  options.google = true;
  auto start = talvex::parseRFC3339("2025-01-01T09:00:00Z");
  if (!start) die("start time");
  for (int r = 0; r < runs; ++r) {
    const std::string run = fmt::format("{}-sparse-{:04d}", id, r);
    std::vector<std::size_t> chosen;
    const int step =
        strides.empty() ? stride : strides[static_cast<std::size_t>(r) % strides.size()];
    if (freshPercent > 0) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (freshlyChosen(k, r, freshPercent)) chosen.push_back(k);
      }
    } else {
      for (std::size_t k = rotate ? static_cast<std::size_t>(r % step) : 0; k < rows.size();
           k += static_cast<std::size_t>(step))
        chosen.push_back(k);
    }
    options.keywordIds.clear();
    for (std::size_t k : chosen)
      options.keywordIds.push_back(rows[k].id);
    must(talvex::store::createCheckWithCarry(
             store, Context::background(), run, id, 2 * static_cast<std::int64_t>(chosen.size()),
             *start + std::chrono::hours(24 * (after + r)), options, {}),
         "createCheckWithCarry");
    {
      talvex::store::CellWriter::Options wo;
      wo.progressCheckId = run;
      wo.maxBatch = 1000;
      wo.capacity = 4000;
      talvex::store::CellWriter writer(store, wo);
      for (std::size_t k : chosen) {
        const int ki = static_cast<int>(k);
        saveCell(writer, run, rows[k].id, ki, after + r, "yandex", 0);
        saveCell(writer, run, rows[k].id, ki, after + r, "google", 31);
      }
      writer.close();
    }
    must(talvex::store::completeCheck(store, Context::background(), run, "completed", ""),
         "completeCheck");
  }
}

// The write-ahead log over one more dense run of project `id`, written through the cell writer
// while `readers` threads read its current view again and again, as the page's calls do during a
// check: the largest size seen after a cell was stored, the size once completeCheck returned (the
// readers still reading), and after the readers stopped and two more writes (the first lets the
// log be copied back, the second starts it again). The run is removed again afterwards.
void measureLog(talvex::store::Store& store, const fs::path& dbFile, const std::string& id,
                int runs, int readers) {
  const fs::path wal = dbFile.string() + "-wal";
  auto walSize = [&] {
    std::error_code ec;
    const auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  auto rows =
      must(talvex::store::activeKeywords(store, Context::background(), id), "activeKeywords");
  talvex::model::CheckOptions options;
  options.yandex = true;
  options.google = true;
  auto start = talvex::parseRFC3339("2025-01-01T09:00:00Z");
  if (!start) die("start time");
  const std::string run = id + "-log";
  const std::uintmax_t before = walSize();
  must(talvex::store::createCheckWithCarry(store, Context::background(), run, id,
                                           2 * static_cast<std::int64_t>(rows.size()),
                                           *start + std::chrono::hours(24 * runs), options, {}),
       "createCheckWithCarry");
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<std::int64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load()) {
        must(talvex::store::projectDetail(store, Context::background(), id), "projectDetail");
        reads.fetch_add(1);
      }
    });
  }
  // Every reader has begun before the run writes its first cell.
  while (started.load() < readers)
    std::this_thread::yield();
  std::atomic<std::uintmax_t> peak{walSize()};
  auto sample = [&] {
    const std::uintmax_t n = walSize();
    std::uintmax_t seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
  };
  auto t0 = SteadyClock::now();
  {
    talvex::store::CellWriter::Options wo;
    wo.progressCheckId = run;
    talvex::store::CellWriter writer(store, wo);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const int ki = static_cast<int>(k);
      saveCell(writer, run, rows[k].id, ki, runs, "yandex", 0, sample);
      saveCell(writer, run, rows[k].id, ki, runs, "google", 31, sample);
    }
    writer.close();
  }
  must(talvex::store::completeCheck(store, Context::background(), run, "completed", ""),
       "completeCheck");
  const double checkMs = msSince(t0);
  const std::uintmax_t afterCheck = walSize();
  const std::int64_t readsDuring = reads.load();
  stop = true;
  for (auto& t : threads)
    t.join();
  const std::uintmax_t afterReaders = walSize();
  // The store empties the log on a thread of its own once no reader is left: wait for that
  // state, at most 5 s, and say how long it took.
  const auto idleStart = SteadyClock::now();
  while (walSize() > talvex::store::kLogSizeLimit && msSince(idleStart) < 5000.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double idleMs = msSince(idleStart);
  const std::uintmax_t afterIdle = walSize();
  for (const char* step : {"+ 1", "- 1"}) {
    // A write that changes its row: SQLite writes nothing for a row stored again as it was.
    auto lease = must(store.acquire(Context::background()), "acquire");
    must(talvex::store::execSql(lease, "UPDATE checks SET completed_items = completed_items " +
                                           std::string(step) + " WHERE id = '" + run + "'"),
         "write");
  }
  const std::uintmax_t afterWrites = walSize();
  {
    auto lease = must(store.acquire(Context::background()), "acquire");
    must(talvex::store::execSql(lease, "DELETE FROM checks WHERE id = '" + run + "'"),
         "remove the run");
  }
  std::error_code ec;
  const double mib = 1024.0 * 1024.0;
  fmt::print("log_check_cells: {}\n", 2 * rows.size());
  fmt::print("log_check_time: {:.1f} s\n", checkMs / 1000.0);
  fmt::print("log_readers: {} ({} current views read during the check)\n", readers, readsDuring);
  fmt::print("log_database_size: {:.1f} MiB\n",
             static_cast<double>(fs::file_size(dbFile, ec)) / mib);
  fmt::print("log_before_check: {:.1f} MiB\n", static_cast<double>(before) / mib);
  fmt::print("log_peak_during_check: {:.1f} MiB\n", static_cast<double>(peak.load()) / mib);
  fmt::print("log_after_check: {:.1f} MiB (readers still reading)\n",
             static_cast<double>(afterCheck) / mib);
  fmt::print("log_after_readers_stopped: {:.1f} MiB\n", static_cast<double>(afterReaders) / mib);
  fmt::print("log_once_idle: {:.1f} MiB ({:.0f} ms after the readers stopped)\n",
             static_cast<double>(afterIdle) / mib, idleMs);
  fmt::print("log_after_two_writes: {:.1f} MiB\n", static_cast<double>(afterWrites) / mib);
}

// Best wall time of `repeat` calls, in milliseconds.
double best(int repeat, const std::function<void()>& fn) {
  double out = 1e300;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    out = std::min(out, msSince(t0));
  }
  return out;
}

// Best wall and best CPU time (the whole process's) of `repeat` calls, in milliseconds.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
Timing timed(int repeat, const std::function<void()>& fn) {
  Timing out;
  for (int i = 0; i < repeat; ++i) {
    const double cpu0 = processCpuMs();
    auto t0 = SteadyClock::now();
    fn();
    out.wall = std::min(out.wall, msSince(t0));
    out.cpu = std::min(out.cpu, processCpuMs() - cpu0);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--full") {
      o.runs = 365;
    } else if (a == "--scale" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d,%d", &o.keywords, &o.runs) != 2 || o.keywords < 1 ||
          o.runs < 2)
        die("--scale takes KEYWORDS,RUNS (at least 1 keyword and 2 runs)");
    } else if (a == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--db" && i + 1 < argc) {
      o.db = argv[++i];
    } else if (a == "--dump" && i + 1 < argc) {
      o.dump = argv[++i];
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--log" && i + 1 < argc) {
      o.logReaders = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-sparse") {
      o.sparse = false;
    } else if (a == "--dir" && i + 1 < argc) {
      o.parent = argv[++i];
    } else {
      die("usage: bench_report [--full | --scale KEYWORDS,RUNS] [--repeat N] [--dir PARENT] "
          "[--keep] [--db FILE] [--dump PREFIX] [--no-sparse] [--log READERS]");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  talvex::bench::gName = "bench_report";
  Options o = parse(argc, argv);
  std::string parent = o.parent;
  if (parent.empty()) parent = fs::temp_directory_path().string();
  fs::path dir;
  if (o.db.empty()) {
    std::string pattern = parent + "/talvex-bench-report-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder under " + parent);
    dir = pattern;
    gMadeDir = dir;
  }
  const fs::path dbFile = o.db.empty() ? dir / "talvex.db" : fs::path(o.db);
  if (!o.db.empty() && !fs::is_regular_file(dbFile)) die("no database at " + o.db);

  auto cleanUp = [&] {
    if (o.keep && o.db.empty()) {
      fmt::print("database: {}\n", (dir / "talvex.db").string());
    } else if (o.db.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  int status = 0;
  {
    auto store = must(talvex::store::Store::open(dbFile), "open");
    const std::int64_t cells = 2LL * o.keywords * o.runs;
    fmt::print("scale: {} keywords x {} runs x 2 engines = {} cells\n", o.keywords, o.runs, cells);
    fmt::print("projects: 1 large + {} small ({} keywords x {} runs)\n", kSmallProjects,
               kSmallKeywords, kSmallRuns);
    std::fflush(stdout);

    if (o.db.empty()) {
      auto t0 = SteadyClock::now();
      buildProject(*store, "big", o.keywords, o.runs, true);
      double buildMs = msSince(t0);
      fmt::print("build_large: {:.1f} s\n", buildMs / 1000.0);
      fmt::print("write_per_cell: {:.1f} us\n", buildMs * 1000.0 / static_cast<double>(cells));
      t0 = SteadyClock::now();
      for (int p = 0; p < kSmallProjects; ++p)
        buildProject(*store, fmt::format("small{:03d}", p), kSmallKeywords, kSmallRuns, false);
      fmt::print("build_small: {:.1f} s\n", msSince(t0) / 1000.0);
      auto lease = must(store->acquire(Context::background()), "acquire");
      must(talvex::store::execSql(lease, "ANALYZE"), "analyze");
    }
    std::fflush(stdout);

    if (o.logReaders > 0) {
      measureLog(*store, dbFile, "big", o.runs, o.logReaders);
      store.reset();
      cleanUp();
      return status;
    }
    const auto keywords = static_cast<std::size_t>(o.keywords);
    const std::string midRun = runId("big", o.runs / 2);
    auto dump = [&](const talvex::model::ProjectDetail& d, const std::string& name) {
      if (o.dump.empty()) return;
      std::FILE* f = std::fopen((o.dump + "." + name + ".json").c_str(), "w");
      if (f == nullptr) die("cannot write the dump");
      std::string text = talvex::dumpJson(talvex::model::toJson(d)) + "\n";
      for (const auto& r : d.keywords) {
        text +=
            fmt::format("{} {} {} {} {} {}\n", r.id, r.yandex.checkId, r.google.checkId,
                        r.frequency.checkId, r.yandex.previous.checkId, r.google.previous.checkId);
      }
      std::fputs(text.c_str(), f);
      std::fclose(f);
    };
    auto dumpList = [&](const auto& list, const std::string& name) {
      if (o.dump.empty()) return;
      std::string text;
      for (const auto& p : list)
        text += talvex::dumpJson(talvex::model::toJson(p)) + "\n";
      std::FILE* f = std::fopen((o.dump + "." + name + ".json").c_str(), "w");
      if (f == nullptr) die("cannot write the dump");
      std::fputs(text.c_str(), f);
      std::fclose(f);
    };
    auto expectRows = [&](const talvex::model::ProjectDetail& d, const char* what) {
      dump(d, what);
      if (d.keywords.size() != keywords || d.history.size() != static_cast<std::size_t>(o.runs)) {
        std::fprintf(stderr, "bench_report: %s returned %zu rows, %zu runs\n", what,
                     d.keywords.size(), d.history.size());
        status = 1;
      }
    };

    // The floor: every cell of one run with the columns a report reads, through the same
    // connection pool.
    std::size_t floorRows = 0;
    double floorMs = best(o.repeat, [&] {
      auto lease = must(store->acquire(Context::background()), "acquire");
      auto st = talvex::store::attempt(lease.ctx(), [&] {
        SQLite::Statement q(lease.db(),
                            "SELECT id, keyword_id, engine, position, check_depth, url, provider, "
                            "duration_ms, error, result_status FROM positions WHERE check_id = ?");
        q.bind(1, midRun);
        floorRows = 0;
        std::int64_t sum = 0;
        while (q.executeStep()) {
          ++floorRows;
          sum += q.getColumn(1).getInt64();
          (void)q.getColumn(5).getString();
        }
        if (sum == 0) floorRows = 0;
      });
      must(st, "floor");
    });
    if (floorRows != 2 * keywords) {
      std::fprintf(stderr, "bench_report: floor read %zu cells\n", floorRows);
      status = 1;
    }

    double currentMs = best(o.repeat, [&] {
      auto d =
          must(talvex::store::projectDetail(*store, Context::background(), "big"), "projectDetail");
      expectRows(d, "projectDetail");
    });
    double atMs = best(o.repeat, [&] {
      auto d = must(talvex::store::projectDetailAt(*store, Context::background(), "big", midRun),
                    "projectDetailAt");
      expectRows(d, "projectDetailAt");
    });
    double latestMs = best(o.repeat, [&] {
      auto d = must(talvex::store::latestProjectDetail(*store, Context::background(), "big"),
                    "latestProjectDetail");
      expectRows(d, "latestProjectDetail");
    });
    // The parts of the current view: the keyword query alone and the project index.
    double projectionMs = best(o.repeat, [&] {
      auto rows = must(talvex::store::projectKeywordProjection(*store, Context::background(), "big",
                                                               "", 0, true),
                       "projectKeywordProjection");
      if (rows.size() != keywords) status = 1;
    });
    double indexMs = best(o.repeat, [&] {
      auto l = must(talvex::store::listProjectIndex(*store, Context::background(), "big"),
                    "listProjectIndex");
      if (l.empty()) status = 1;
    });
    double historyMs = best(o.repeat, [&] {
      auto h = must(talvex::store::projectHistory(*store, Context::background(), "big"),
                    "projectHistory");
      if (h.size() != static_cast<std::size_t>(o.runs)) status = 1;
    });
    double listMs = best(o.repeat, [&] {
      auto l = must(talvex::store::listProjects(*store, Context::background(), ""), "listProjects");
      dumpList(l, "listProjects");
      if (l.size() != kSmallProjects + 1) {
        std::fprintf(stderr, "bench_report: listProjects returned %zu projects\n", l.size());
        status = 1;
      }
    });

    fmt::print("floor_select_one_run: {:.2f} ms\n", floorMs);
    fmt::print("project_detail_current: {:.2f} ms\n", currentMs);
    fmt::print("  keyword_query_current: {:.2f} ms\n", projectionMs);
    fmt::print("  project_index_one: {:.2f} ms\n", indexMs);
    fmt::print("project_detail_at_run: {:.2f} ms\n", atMs);
    fmt::print("latest_project_detail: {:.2f} ms\n", latestMs);
    fmt::print("project_history: {:.3f} ms\n", historyMs);
    fmt::print("list_projects_500: {:.2f} ms\n", listMs);
    fmt::print("current_over_floor: {:.2f} x\n", currentMs / floorMs);
    fmt::print("goal_current_view: {} (within 3x of the floor and under 300 ms)\n",
               currentMs <= 3 * floorMs && currentMs < 300 ? "met" : "missed");
    fmt::print("goal_project_list: {} (under 200 ms)\n", listMs < 200 ? "met" : "missed");
    std::fflush(stdout);

    if (o.sparse) {
      struct Shape {
        int percent;  // of the keywords each sparse run checks
        int runs;     // the newest runs that check only them
      };
      static const Shape kShapes[] = {{1, 1},   {10, 1},  {50, 1}, {1, 10},
                                      {10, 10}, {10, 40}, {50, 40}};
      auto rows = must(talvex::store::activeKeywords(*store, Context::background(), "big"),
                       "activeKeywords");
      double worst = 0;
      for (const Shape& shape : kShapes) {
        const int stride = 100 / shape.percent;
        addSparseRuns(*store, "big", rows, o.runs, shape.runs, stride);
        const std::string name = fmt::format("sparse_{}pct_{}runs", shape.percent, shape.runs);
        const std::size_t runsNow = static_cast<std::size_t>(o.runs + shape.runs);
        double cur = best(o.repeat, [&] {
          auto d = must(talvex::store::projectDetail(*store, Context::background(), "big"),
                        "projectDetail");
          if (d.keywords.size() != keywords || d.history.size() != runsNow) status = 1;
          dump(d, name + ".projectDetail");
        });
        double lat = best(o.repeat, [&] {
          auto d = must(talvex::store::latestProjectDetail(*store, Context::background(), "big"),
                        "latestProjectDetail");
          if (d.keywords.size() != keywords || d.history.size() != runsNow) status = 1;
          dump(d, name + ".latestProjectDetail");
        });
        double lst = best(o.repeat, [&] {
          auto l =
              must(talvex::store::listProjects(*store, Context::background(), ""), "listProjects");
          if (l.size() != kSmallProjects + 1) status = 1;
          dumpList(l, name + ".listProjects");
        });
        worst = std::max({worst, cur, lat});
        fmt::print("{}_current: {:.2f} ms\n", name, cur);
        fmt::print("{}_latest: {:.2f} ms\n", name, lat);
        fmt::print("{}_list_projects_500: {:.2f} ms\n", name, lst);
        std::fflush(stdout);
        auto lease = must(store->acquire(Context::background()), "acquire");
        must(talvex::store::execSql(lease, "DELETE FROM checks WHERE id LIKE 'big-sparse-%'"),
             "remove the sparse runs");
      }
      fmt::print("sparse_worst_over_dense_current: {:.2f} x\n", worst / currentMs);
      fmt::print("goal_sparse_views: {} (within 3x of the dense current view and under 300 ms)\n",
                 worst <= 3 * currentMs && worst < 300 ? "met" : "missed");

      // The three views of shapes that repeat what a user does again and again, each against the
      // same view of the dense project: one selection re-checked in every newest run, selections
      // of several sizes re-checked in turn, and corrections of many older runs.
      double worstRatio = 0;
      auto views = [&](const std::string& name, std::size_t runsNow, const std::string& at) {
        double cur = best(o.repeat, [&] {
          auto d = must(talvex::store::projectDetail(*store, Context::background(), "big"),
                        "projectDetail");
          if (d.keywords.size() != keywords || d.history.size() != runsNow) status = 1;
          dump(d, name + ".projectDetail");
        });
        double lat = best(o.repeat, [&] {
          auto d = must(talvex::store::latestProjectDetail(*store, Context::background(), "big"),
                        "latestProjectDetail");
          if (d.keywords.size() != keywords || d.history.size() != runsNow) status = 1;
          dump(d, name + ".latestProjectDetail");
        });
        double run = best(o.repeat, [&] {
          auto d = must(talvex::store::projectDetailAt(*store, Context::background(), "big", at),
                        "projectDetailAt");
          if (d.keywords.size() != keywords) status = 1;
          dump(d, name + ".projectDetailAt");
        });
        worstRatio = std::max({worstRatio, cur / currentMs, lat / latestMs, run / atMs});
        fmt::print("{}_current: {:.2f} ms ({:.2f} x)\n", name, cur, cur / currentMs);
        fmt::print("{}_latest: {:.2f} ms ({:.2f} x)\n", name, lat, lat / latestMs);
        fmt::print("{}_at_run: {:.2f} ms ({:.2f} x)\n", name, run, run / atMs);
        std::fflush(stdout);
      };
      auto dropSparse = [&] {
        auto lease = must(store->acquire(Context::background()), "acquire");
        must(talvex::store::execSql(lease, "DELETE FROM checks WHERE id LIKE 'big-sparse-%'"),
             "remove the sparse runs");
      };
      addSparseRuns(*store, "big", rows, o.runs, 10, 2, false);
      views("repeated_50pct_10runs", static_cast<std::size_t>(o.runs + 10), midRun);
      dropSparse();
      addSparseRuns(*store, "big", rows, o.runs, 40, 0, false, {50, 10, 2});
      views("mixed_2_10_50pct_40runs", static_cast<std::size_t>(o.runs + 40), midRun);
      dropSparse();
      {
        // Every cell of the oldest 60% of the runs corrected (its stored value again).
        auto lease = must(store->acquire(Context::background()), "acquire");
        const int corrected = o.runs * 6 / 10;
        must(talvex::store::execSql(lease, fmt::format(R"sql(
INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, engine, position, frequency, url,
  provider, duration_ms, error, result_status, check_depth, revision_ns, event_id)
SELECT p.check_id, p.keyword_id, k.phrase, p.engine, p.position, NULL, p.url, p.provider,
  p.duration_ms, p.error, p.result_status, p.check_depth, 1, 'bench-' || p.id
FROM positions p JOIN keywords k ON k.id = p.keyword_id
WHERE p.check_id IN (SELECT id FROM checks WHERE project_id = 'big' AND id < '{}'))sql",
                                                       runId("big", corrected))),
             "corrections");
        must(talvex::store::execSql(lease, "ANALYZE"), "analyze");
      }
      views("corrected_oldest_60pct", static_cast<std::size_t>(o.runs), midRun);
      {
        auto lease = must(store->acquire(Context::background()), "acquire");
        must(talvex::store::execSql(lease, "DELETE FROM report_cell_overlays WHERE event_id LIKE "
                                           "'bench-%'"),
             "remove the corrections");
      }

      // A new selection in each of the newest 40 runs (2, 10 or 50 % of the keywords), by CPU
      // and wall time against the dense current view, with the runs' digests and without them
      // (as in a database of an older build), with the cells the read went through.
      const auto current = [&] {
        auto d = must(talvex::store::projectDetail(*store, Context::background(), "big"),
                      "projectDetail");
        if (d.keywords.size() != keywords) status = 1;
      };
      const Timing dense = timed(o.repeat, current);
      fmt::print("dense_current: {:.2f} ms wall, {:.2f} ms cpu\n", dense.wall, dense.cpu);
      double worstCpu = 0;
      for (const int percent : {2, 10, 50}) {
        addSparseRuns(*store, "big", rows, o.runs, 40, 0, true, {}, percent);
        for (const bool digests : {true, false}) {
          if (!digests) {
            auto lease = must(store->acquire(Context::background()), "acquire");
            must(talvex::store::execSql(lease, "DELETE FROM run_cell_digests"), "drop digests");
          }
          talvex::store::reportReadsForTesting() = {};
          current();
          const auto reads = talvex::store::reportReadsForTesting();
          const Timing t = timed(o.repeat, current);
          const std::string name =
              fmt::format("new_{}pct_each_of_40runs{}", percent, digests ? "" : "_no_digests");
          worstCpu = std::max(worstCpu, t.cpu / dense.cpu);
          fmt::print("{}_current: {:.2f} ms wall ({:.2f} x), {:.2f} ms cpu ({:.2f} x); cells read "
                     "{} by run, {} by keyword, {} index entries\n",
                     name, t.wall, t.wall / dense.wall, t.cpu, t.cpu / dense.cpu, reads.cellsByRun,
                     reads.cellsByKeyword, reads.cellsLookedAt);
          std::fflush(stdout);
        }
        dropSparse();
        // Every run of the dense project gets its digest again, as completeCheck wrote it.
        auto lease = must(store->acquire(Context::background()), "acquire");
        must(talvex::store::execSql(lease,
                                    "INSERT OR REPLACE INTO run_cell_digests(check_id, cells, "
                                    "sum1, sum2) " +
                                        talvex::store::runDigestsFromCellsSQL()),
             "restore digests");
      }
      fmt::print("new_selection_worst_cpu_over_dense: {:.2f} x\n", worstCpu);
      fmt::print("goal_new_selection_views: {} (every one within 1.5x of the dense one by CPU)\n",
                 worstCpu <= 1.5 ? "met" : "missed");
      fmt::print("repeated_worst_over_dense: {:.2f} x\n", worstRatio);
      fmt::print("goal_repeated_views: {} (every view within 1.5x of the dense one)\n",
                 worstRatio <= 1.5 ? "met" : "missed");
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    fmt::print("peak_memory: {:.1f} MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::error_code ec;
    fmt::print("database_size: {:.1f} MiB\n",
               static_cast<double>(fs::file_size(dbFile, ec)) / (1024.0 * 1024.0));
  }
  cleanUp();
  return status;
}
