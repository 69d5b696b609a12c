#include "checker/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/ids.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "core/sync.h"
#include "core/timefmt.h"
#include "catalog/regions.h"
#include "provider/router.h"
#include "provider/types.h"
#include "provider/wordstat.h"
#include "store/carry.h"
#include "store/check_settings.h"
#include "store/checks.h"
#include "store/corrections.h"
#include "store/keywords.h"
#include "store/reports.h"
#include "store/store.h"

namespace talvex::checker {

using namespace std::chrono_literals;
using model::CheckCell;
using model::CheckEvent;
using model::CheckOptions;
using model::JobInfo;
using model::KeywordRow;

namespace {

constexpr auto kPrepareTimeout = 30s;
constexpr auto kWriteTimeout = 5s;
constexpr int kDefaultWorkers = 24;
constexpr int kMaxWorkers = 96;

constexpr std::string_view kYandex = "yandex";
constexpr std::string_view kGoogle = "google";
constexpr std::string_view kFrequency = "frequency";

bool validDepth(std::int64_t d) {
  return d == 10 || d == 30 || d == 50 || d == 100;
}

bool knownEngine(std::string_view e) {
  return e == kYandex || e == kGoogle || e == kFrequency;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A failure the transport reports as a time-out: curl's "timed out" texts and the header
// time-out of our HTTP client, anywhere along the chain of causes.
bool isNetworkTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    std::string text = e->text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos ||
        text.find("истекло время ожидания заголовков") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::int64_t toMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::optional<std::int64_t> widen(std::optional<int> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

// ---- planning ----

Result<std::vector<Task>> planTasks(const std::vector<KeywordRow>& keywords,
                                    const std::vector<std::string>& engines,
                                    const CheckOptions& options) {
  std::vector<Task> tasks;
  if (!options.cellTargets.empty()) {
    std::map<std::int64_t, const KeywordRow*> byId;
    for (const KeywordRow& k : keywords)
      byId.emplace(k.id, &k);
    std::set<std::pair<std::int64_t, std::string>> seen;
    for (const model::CheckTarget& t : options.cellTargets) {
      auto it = byId.find(t.keywordId);
      if (it == byId.end() || it->second->phrase != t.phrase) {
        return fail("повторяемый запрос изменён или больше не активен");
      }
      if (!validDepth(t.depth)) return fail("неподдерживаемая глубина повторной проверки");
      if (!seen.emplace(t.keywordId, t.engine).second) {
        return fail("повторяемая ячейка указана дважды");
      }
      tasks.push_back(Task{*it->second, t.engine, t.depth, {}, 0});
    }
    return tasks;
  }
  tasks.reserve(keywords.size() * engines.size());
  for (const KeywordRow& k : keywords) {
    for (const std::string& e : engines)
      tasks.push_back(Task{k, e, options.depth, {}, 0});
  }
  return tasks;
}

int workerCount(std::int64_t requested, std::size_t tasks) {
  std::int64_t n = requested >= 1 ? requested : kDefaultWorkers;
  n = std::min<std::int64_t>(n, kMaxWorkers);
  n = std::min<std::int64_t>(n, static_cast<std::int64_t>(tasks));
  return static_cast<int>(std::max<std::int64_t>(n, 1));
}

bool retryTimeout(const Context& runCtx, const std::optional<Error>& err,
                  std::string_view errorClass) {
  if (runCtx.done() || !err) return false;
  if (errorClass != provider::errorclass::kTemporary) return false;
  if (is(*err, ErrCanceled)) return false;
  return is(*err, ErrDeadline) || isNetworkTimeout(*err);
}

// ---- the engine ----

struct Engine::RunInput {
  std::string runId;
  std::vector<KeywordRow> keywords;
  model::ProjectSummary project;
  CheckOptions options;  // as resolved: engines, Wordstat settings and service lists filled in
  JobInfo job;
  std::vector<std::string> engines;
  std::vector<Task> tasks;
};

Engine::Engine(store::Store& store, provider::Router& router, EmitFunc emit, EngineOptions options)
    : store_(store), router_(router), emit_(std::move(emit)),
      clock_(options.clock != nullptr ? *options.clock : Clock::system()),
      options_(std::move(options)) {}

Engine::~Engine() {
  wait();
}

void Engine::wait() {
  if (runner_.joinable()) runner_.join();
}

Result<JobInfo> Engine::startWithJobID(const Context& ctx, const std::string& jobId,
                                       const model::ProjectSummary& project, CheckOptions options) {
  auto [prep, release] = Context::withTimeout(ctx, kPrepareTimeout);
  ScopeExit releaseAtEnd([cancel = release] { cancel(); });

  // 1. Search mode.
  if (options.searchMode.empty()) options.searchMode = "auto";
  if (options.searchMode != "auto" && options.searchMode != "live" &&
      options.searchMode != "search_api") {
    return fail("выберите живую выдачу, Search API или автоматический режим");
  }

  // 2. Active keywords.
  auto active = store::activeKeywords(store_, prep, project.id);
  if (!active) return fail(active.error());

  // 3. Correction target.
  options.targetCheckId = trimSpace(options.targetCheckId);
  const bool correction = !options.targetCheckId.empty();
  std::vector<KeywordRow> targetRows;
  if (correction) {
    if (options.keywordIds.empty())
      return fail("укажите запросы для исправления выбранного отчёта");
    auto rows = store::reportTargetRows(store_, prep, project.id, options.targetCheckId);
    if (!rows) return fail(rows.error());
    targetRows = std::move(*rows);
  }

  // 4. Keyword choice, in the order of the active keywords.
  std::vector<KeywordRow> kept;
  if (!options.keywordIds.empty()) {
    const std::set<std::int64_t> wanted(options.keywordIds.begin(), options.keywordIds.end());
    std::set<std::int64_t> activeIds;
    for (const KeywordRow& k : *active)
      activeIds.insert(k.id);
    for (std::int64_t id : wanted) {
      if (!activeIds.contains(id))
        return fail("выбранные запросы отсутствуют в активных запросах проекта");
    }
    for (const KeywordRow& k : *active) {
      if (wanted.contains(k.id)) kept.push_back(k);
    }
  } else {
    kept = std::move(*active);
  }

  // 5. Correction: each kept keyword stands in the report with the same phrase.
  if (correction) {
    std::map<std::int64_t, const KeywordRow*> byId;
    for (const KeywordRow& r : targetRows)
      byId.emplace(r.id, &r);
    for (const KeywordRow& k : kept) {
      auto it = byId.find(k.id);
      if (it == byId.end() || it->second->phrase != k.phrase) {
        return fail("запрос отсутствует в выбранном отчёте или его текст изменён");
      }
    }
  }

  // 6. Depth.
  if (options.depth == 0) options.depth = 100;
  if (!validDepth(options.depth)) return fail("выберите глубину 10, 30, 50 или 100");

  // 7. Settings: defaults, then the options' own values, normalised by the settings rules.
  model::ProjectCheckSettings settings;
  settings.yandex = settings.google = settings.frequency = true;
  settings.depth = options.depth;
  settings.searchMode = options.searchMode;
  settings.smartRetry = settings.verifyNotFound = true;
  settings.wordstat.mode = "basic";
  if (options.wordstat) settings.wordstat = *options.wordstat;
  if (options.sources) settings.sources = *options.sources;
  auto normalized = store::normalizeProjectCheckSettings(settings);
  if (!normalized) return fail(normalized.error());
  options.wordstat = normalized->wordstat;
  options.sources = normalized->sources;
  const model::WordstatSettings& wordstat = *options.wordstat;
  const model::CheckSources& sources = *options.sources;

  // 8. Cells to re-check decide the engines.
  if (!options.cellTargets.empty()) {
    options.yandex = options.google = options.frequency = false;
    for (const model::CheckTarget& t : options.cellTargets) {
      if (!knownEngine(t.engine)) return fail("неподдерживаемый столбец повторной проверки");
      if (t.engine == kYandex) options.yandex = true;
      if (t.engine == kGoogle) options.google = true;
      if (t.engine == kFrequency) options.frequency = true;
    }
  }

  // 9. The engine list, always in this order.
  std::vector<std::string> engines;
  if (options.yandex) engines.emplace_back(kYandex);
  if (options.google) engines.emplace_back(kGoogle);
  if (options.frequency) engines.emplace_back(kFrequency);
  const bool search = options.yandex || options.google;

  // 10. Region review.
  if (project.regionNeedsReview &&
      (search || (options.frequency && wordstat.regionIds.empty() && project.yandexRegionId < 1))) {
    return fail("подтвердите регион проекта после импорта");
  }
  // 11. Verification needs live results.
  if (search && options.verifyNotFound && options.searchMode == "search_api") {
    return fail("для перепроверки нужны два источника живой выдачи");
  }
  // 12-14.
  if (engines.empty()) return fail("выберите частотность, Яндекс или Google");
  if (kept.empty()) return fail("в проекте нет активных запросов");
  if (router_.providerIDs().empty()) return fail("настройте хотя бы один сервис проверки");

  // 15. Google geography.
  if (options.google) {
    auto geo = catalog::googleGeography(project.googleCountryId, project.googleRegionId);
    if (!geo) return fail(wrap("регион Google", geo.error()));
  }
  // 16. A service for each search engine, now.
  for (const std::string& e : engines) {
    if (e == kFrequency) continue;
    provider::Request probe;
    probe.engine = e;
    probe.searchMode = options.searchMode;
    probe.verifyNotFound = options.verifyNotFound;
    probe.allowedProviders = sources.forEngine(e);
    if (!router_.hasSearchProvider(probe)) {
      return fail(fmt::format("для {} в выбранном режиме нет настроенного источника", e));
    }
  }
  // 17-18. Frequency.
  if (options.frequency) {
    provider::FrequencyRequest probe;
    probe.allowedProviders = sources.frequency;
    if (!router_.hasFrequencyRequest(probe)) {
      return fail("для частотности включите XMLRiver с доступом к Wordstat");
    }
    provider::FrequencyRequest check;
    check.yandexRegion = project.yandexRegionId;
    check.settings = wordstat;
    if (auto st = provider::validateFrequencyRequest(check); !st) return fail(st.error());
  }

  // 19. Baseline: the project's current rows.
  auto baseline = store::keywordRankBaseline(store_, prep, project.id);
  if (!baseline) return fail(baseline.error());

  // 20. Previous values of the search cells.
  if (search) {
    std::vector<KeywordRow> previous;
    if (correction) {
      auto rows = store::reportPreviousRows(store_, prep, project.id, options.targetCheckId);
      if (!rows) return fail(rows.error());
      previous = std::move(*rows);
    } else {
      previous = *baseline;
    }
    std::map<std::int64_t, const KeywordRow*> byId;
    for (const KeywordRow& r : previous)
      byId.emplace(r.id, &r);
    for (KeywordRow& k : kept) {
      auto it = byId.find(k.id);
      if (it == byId.end() || it->second->phrase != k.phrase) continue;
      const KeywordRow& r = *it->second;
      // A carried value belongs to the run that really fetched it.
      k.yandexPosition = r.yandexPosition;
      k.yandexStatus = r.yandexStatus;
      k.yandexDepth = r.yandexDepth;
      k.yandexCheckId =
          r.yandexCarriedFromCheckId.empty() ? r.yandexCheckId : r.yandexCarriedFromCheckId;
      k.googlePosition = r.googlePosition;
      k.googleStatus = r.googleStatus;
      k.googleDepth = r.googleDepth;
      k.googleCheckId =
          r.googleCarriedFromCheckId.empty() ? r.googleCheckId : r.googleCarriedFromCheckId;
    }
  }

  // 21-22. Tasks, and each frequency phrase in the Wordstat mode.
  auto tasks = planTasks(kept, engines, options);
  if (!tasks) return fail(tasks.error());
  for (const Task& t : *tasks) {
    if (t.engine != kFrequency) continue;
    if (auto q = provider::wordstatQuery(t.keyword.phrase, wordstat.mode); !q) {
      return fail(q.error());
    }
  }

  // 23. The run.
  const TimePoint startedAt = clock_.now();
  const auto total = static_cast<std::int64_t>(tasks->size());
  std::string runId;
  if (correction) {
    runId = options.targetCheckId;
  } else {
    runId = randomHex(12);  // 24 lower-case hexadecimal digits
    auto created = store::createCheckWithCarry(store_, prep, runId, project.id, total, startedAt,
                                               options, *baseline);
    if (!created) return fail(created.error());
  }

  // 24. The job record.
  JobInfo job;
  job.reportUpdate = correction;
  job.id = jobId;
  job.projectId = project.id;
  job.status = "running";
  job.total = total;
  job.completed = 0;
  job.startedAt = formatLocalNano(startedAt);
  job.checkId = runId;
  job.pendingCells.reserve(tasks->size());
  for (const Task& t : *tasks)
    job.pendingCells.push_back(CheckCell{t.keyword.id, t.engine, "waiting"});

  // 25. "start", before the run's thread exists.
  CheckEvent start;
  start.reportUpdate = correction;
  start.pendingCells = job.pendingCells;
  start.type = "start";
  start.jobId = jobId;
  start.projectId = project.id;
  start.checkId = runId;
  start.total = total;
  emit_(start);

  // 26. The execution, under the job's context.
  wait();
  RunInput input{runId, std::move(kept),    project,          options,
                 job,   std::move(engines), std::move(*tasks)};
  runner_ = std::thread(
      [this, jobCtx = ctx, in = std::move(input)]() mutable { execute(jobCtx, std::move(in)); });
  return job;
}

// ---- the execution ----

namespace {

// State shared by every thread of one run.
struct RunState {
  // Constant after construction.
  Context ctx;
  CancelFunc cancel;
  std::int64_t total = 0;
  int workers = 1;

  // Own synchronisation.
  std::atomic<std::int64_t> completed{0};
  std::atomic<std::int64_t> failed{0};

  std::mutex fatalMu;
  std::optional<Error> fatal;  // guarded by fatalMu: the first failed save

  void recordFatal(Error err) {
    {
      std::lock_guard lock(fatalMu);
      if (!fatal) fatal = std::move(err);
    }
    cancel();
  }
  std::optional<Error> firstFatal() {
    std::lock_guard lock(fatalMu);
    return fatal;
  }
};

// The outcome of one fetch, search or frequency alike.
struct Fetched {
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> frequency;
  std::string url;
  std::string provider;
  std::chrono::nanoseconds duration{0};
  std::optional<Error> error;
  std::string errorClass;
  std::int64_t retry = 0;
};

}  // namespace

void Engine::execute(const Context& jobCtx, RunInput in) {
  auto [runCtx, cancelRun] = Context::withCancel(jobCtx);
  RunState run;
  run.ctx = runCtx;
  run.cancel = cancelRun;
  run.total = static_cast<std::int64_t>(in.tasks.size());
  run.workers = workerCount(in.options.workers, in.tasks.size());

  const bool correction = in.job.reportUpdate;
  const model::CheckSources& sources = *in.options.sources;
  const model::WordstatSettings& wordstat = *in.options.wordstat;

  auto event = [&](std::string type) {
    CheckEvent e;
    e.reportUpdate = correction;
    e.type = std::move(type);
    e.jobId = in.job.id;
    e.projectId = in.project.id;
    e.checkId = in.runId;
    e.total = run.total;
    return e;
  };
  auto percent = [&](std::int64_t completed) {
    return run.total > 0 ? completed * 100 / run.total : 0;
  };

  auto fetch = [&](const Task& t) {
    Fetched f;
    if (t.engine == kFrequency) {
      provider::FrequencyRequest r;
      r.query = t.keyword.phrase;
      r.yandexRegion = in.project.yandexRegionId;
      r.settings = wordstat;
      r.allowedProviders = sources.frequency;
      provider::FrequencyResult res =
          router_.frequencyRequestWithRetry(run.ctx, r, in.options.smartRetry);
      f.frequency = res.frequency;
      f.provider = std::move(res.provider);
      f.duration = res.duration;
      f.error = std::move(res.error);
      f.errorClass = std::move(res.errorClass);
      f.retry = res.retry;
      return f;
    }
    provider::Request r;
    r.query = t.keyword.phrase;
    r.domain = in.project.domain;
    r.engine = t.engine;
    r.yandexRegion = in.project.yandexRegionId;
    r.googleRegion = in.project.googleRegionId;
    r.googleCountry = in.project.googleCountryId;
    r.depth = static_cast<int>(t.depth);
    r.includeSubdomains = in.project.includeSubdomains;
    r.searchMode = in.options.searchMode;
    r.verifyNotFound = in.options.verifyNotFound;
    r.allowedProviders = sources.forEngine(t.engine);
    provider::SearchResult res = router_.searchWithRetry(run.ctx, r, in.options.smartRetry);
    f.position = widen(res.position);
    f.url = std::move(res.url);
    f.provider = std::move(res.provider);
    f.duration = res.duration;
    f.error = std::move(res.error);
    f.errorClass = std::move(res.errorClass);
    f.retry = res.retry;
    return f;
  };

  // Saves one cell under a write context of its own; the fatal text on failure.
  auto save = [&](const Task& t, const Fetched& f, std::int64_t durationMs,
                  const std::string& errorText) -> Status {
    auto [wctx, done] = Context::detached(kWriteTimeout);
    Status st;
    const bool freq = t.engine == kFrequency;
    if (!correction) {
      st = freq ? store::saveFrequency(store_, wctx, in.runId, t.keyword.id, f.frequency,
                                       f.provider, durationMs, errorText)
                : store::savePosition(store_, wctx, in.runId, t.keyword.id, t.engine, f.position,
                                      f.url, f.provider, durationMs, errorText, {t.depth});
    } else {
      model::ReportCellCorrection c;
      c.keywordId = t.keyword.id;
      c.phrase = t.keyword.phrase;
      c.engine = t.engine;
      c.provider = f.provider;
      c.durationMs = durationMs;
      c.error = errorText;
      if (freq) {
        c.status = !errorText.empty() ? "error" : f.frequency ? "found" : "not_checked";
        if (c.status == "found") c.frequency = f.frequency;
        c.depth = 0;
      } else {
        c.status = f.error ? "error" : f.position ? "found" : "not_found";
        if (c.status == "found") c.position = f.position;
        c.url = f.url;
        c.depth = t.depth;
      }
      st = store::saveReportCorrection(store_, wctx, in.project.id, in.runId, std::move(c));
    }
    done();
    if (st) return ok();
    if (freq) {
      return fail(Error::withCause(fmt::format("сохранить частотность запроса {}: {}",
                                               quote(t.keyword.phrase), st.error().text()),
                                   st.error()));
    }
    return fail(Error::withCause(fmt::format("сохранить позицию запроса {} ({}): {}",
                                             quote(t.keyword.phrase), t.engine, st.error().text()),
                                 st.error()));
  };

  // Runs one pass over `tasks`; the tasks put aside, in the order they were put aside.
  auto runPass = [&](int pass, std::vector<Task> tasks) {
    Channel<Task> queue(static_cast<std::size_t>(run.workers) * 2);
    WaitGroup wg;
    std::mutex asideMu;
    std::vector<Task> aside;  // guarded by asideMu

    auto worker = [&] {
      while (std::optional<Task> next = queue.receive()) {
        Task& t = *next;
        if (run.ctx.done()) break;
        {
          CheckEvent e = event("working");
          e.keywordId = t.keyword.id;
          e.phrase = t.keyword.phrase;
          e.engine = t.engine;
          e.completed = run.completed.load();
          e.retry = pass;
          e.status = "checking";
          emit_(e);
        }
        Fetched f = fetch(t);
        if (run.ctx.done()) break;

        if (in.options.smartRetry && pass < 2 && retryTimeout(run.ctx, f.error, f.errorClass)) {
          t.duration += f.duration;
          t.retries += f.retry + 1;
          CheckEvent e = event("working");
          e.keywordId = t.keyword.id;
          e.phrase = t.keyword.phrase;
          e.engine = t.engine;
          e.completed = run.completed.load();
          e.retry = pass + 1;
          e.status = "retry_wait";
          {
            std::lock_guard lock(asideMu);
            aside.push_back(std::move(t));
          }
          emit_(e);
          continue;
        }

        const std::chrono::nanoseconds duration = f.duration + t.duration;
        const std::int64_t retry = f.retry + t.retries;
        const std::int64_t durationMs = toMillis(duration);
        std::string errorText;
        if (f.error) {
          errorText = f.error->text();
          run.failed.fetch_add(1);
        }
        if (auto st = save(t, f, durationMs, errorText); !st) {
          run.recordFatal(st.error());
          break;
        }
        const std::int64_t completed = run.completed.fetch_add(1) + 1;
        if (!correction) {
          auto [wctx, done] = Context::detached(kWriteTimeout);
          Status st = store::setCheckProgress(store_, wctx, in.runId, completed);
          done();
          if (!st) {
            run.recordFatal(wrap("сохранить прогресс проверки", st.error()));
            break;
          }
        }
        CheckEvent e = event("result");
        e.keywordId = t.keyword.id;
        e.phrase = t.keyword.phrase;
        e.engine = t.engine;
        e.provider = f.provider;
        e.durationMs = durationMs;
        e.error = errorText;
        e.completed = completed;
        e.percent = percent(completed);
        e.retry = retry;
        if (t.engine == kFrequency) {
          e.frequency = f.frequency;
        } else {
          const bool y = t.engine == kYandex;
          const KeywordRow& k = t.keyword;
          e.position = f.position;
          e.resultStatus = f.error ? "error" : f.position ? "found" : "not_found";
          e.previousPosition = y ? k.yandexPosition : k.googlePosition;
          e.previousStatus = y ? k.yandexStatus : k.googleStatus;
          if (e.previousStatus.empty()) e.previousStatus = "not_checked";
          e.previousDepth = y ? k.yandexDepth : k.googleDepth;
          e.previousCheckId = y ? k.yandexCheckId : k.googleCheckId;
          e.checkDepth = t.depth;
          e.url = f.url;
        }
        emit_(e);
      }
      wg.done();
    };

    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(run.workers) + 1);
    for (int i = 0; i < run.workers; ++i) {
      wg.add();
      threads.emplace_back(worker);
    }
    threads.emplace_back([&] {
      for (Task& t : tasks) {
        if (!queue.send(run.ctx, std::move(t))) break;
      }
      queue.close();
    });
    wg.wait();
    threads.clear();  // joins the feeder too
    return aside;
  };

  // Passes: every planned task, then the ones put aside, after 15 s and 45 s.
  std::vector<Task> tasks = std::move(in.tasks);
  for (int pass = 0; !tasks.empty() && !run.ctx.done(); ++pass) {
    if (pass > 0) {
      const auto pause = pass == 1 ? std::chrono::nanoseconds(15s) : std::chrono::nanoseconds(45s);
      if (!clock_.sleep(run.ctx, pause)) break;
    }
    tasks = runPass(pass, std::move(tasks));
  }

  // Status and text.
  std::string status;
  std::string text;
  if (auto fatal = run.firstFatal()) {
    status = "failed";
    text = fatal->text();
  } else if (auto err = jobCtx.err()) {
    status = "cancelled";
    text = err->text();
  } else if (const std::int64_t failed = run.failed.load(); failed > 0) {
    status = "failed";
    text = fmt::format("Ошибки получения данных: {} из {} результатов. Результаты и ошибки "
                       "сохранены; повторите проверку после устранения ошибок.",
                       failed, run.total);
  } else {
    status = "completed";
  }

  // Close the run. A failed closing write is tried again until it succeeds or the program
  // closes: a row left "running" would refuse every later check of the project.
  for (;;) {
    auto [wctx, done] = Context::detached(kWriteTimeout);
    Status st = correction ? store::refreshCorrectedReport(store_, wctx, in.project.id, in.runId)
                           : store::completeCheck(store_, wctx, in.runId, status, text);
    done();
    if (st) break;
    if (correction || !options_.appContext || options_.appContext->done() ||
        !clock_.sleep(*options_.appContext, options_.closeRetryDelay)) {
      status = "failed";
      text = (text.empty() ? "" : text + "; ") +
             fmt::format("сохранить завершение проверки: {}", st.error().text());
      break;
    }
  }

  CheckEvent done = event("done");
  done.status = status;
  done.error = text;
  const std::int64_t completed = run.completed.load();
  done.completed = completed;
  done.percent = percent(completed);
  emit_(done);
  cancelRun();
}

}  // namespace talvex::checker
