#include "checker/engine.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "catalog/regions.h"
#include "core/ids.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "core/thread_annotations.h"
#include "core/timefmt.h"
#include "provider/router.h"
#include "provider/types.h"
#include "provider/wordstat.h"
#include "store/carry.h"
#include "store/cell_writer.h"
#include "store/check_settings.h"
#include "store/checks.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/keywords.h"
#include "store/reports.h"
#include "store/run_ends.h"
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

constexpr std::string_view kYandex = model::kEngineYandex;
constexpr std::string_view kGoogle = model::kEngineGoogle;
constexpr std::string_view kFrequency = model::kEngineFrequency;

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
  return is(*err, ErrDeadline) || is(*err, provider::ErrNetworkTimeout);
}

// ---- the stages of a start ----
//
// Each stage refuses with its own texts; startWithJobID runs them in this order, which is the
// order of the refusals.

namespace {

// What the stages hand to the run's thread.
struct RunInput {
  std::string runId;
  model::ProjectSummary project;
  CheckOptions options;  // as resolved: engines, Wordstat settings and service lists filled in
  JobInfo job;
  std::vector<Task> tasks;
};

// The search mode: empty means "auto".
Status validateSearchMode(CheckOptions& options) {
  if (options.searchMode.empty()) options.searchMode = "auto";
  if (options.searchMode != "auto" && options.searchMode != "live" &&
      options.searchMode != "search_api") {
    return fail("выберите живую выдачу, Search API или автоматический режим");
  }
  return ok();
}

// The keywords of the run, in the order of the project's active keywords: all of them, or the
// chosen ones. A correction (its target run trimmed in `options`) needs chosen keywords, each
// standing in the target report with the same phrase.
Result<std::vector<KeywordRow>> chooseKeywords(store::Store& store, const Context& ctx,
                                               const model::ProjectSummary& project,
                                               CheckOptions& options) {
  auto active = store::activeKeywords(store, ctx, project.id);
  if (!active) return fail(active.error());

  options.targetCheckId = trimSpace(options.targetCheckId);
  const bool correction = !options.targetCheckId.empty();
  std::vector<KeywordRow> targetRows;
  if (correction) {
    if (options.keywordIds.empty())
      return fail("укажите запросы для исправления выбранного отчёта");
    auto rows = store::reportTargetRows(store, ctx, project.id, options.targetCheckId);
    if (!rows) return fail(rows.error());
    targetRows = std::move(*rows);
  }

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
  return kept;
}

// The depth, the Wordstat settings and service lists by the settings rules (written back into
// `options`), and the engines of the run, always yandex, google, frequency in this order. Cells
// to re-check decide the engines.
Result<std::vector<std::string>> resolveSettings(CheckOptions& options) {
  if (options.depth == 0) options.depth = 100;
  if (!validDepth(options.depth)) return fail("выберите глубину 10, 30, 50 или 100");

  model::ProjectCheckSettings settings = model::defaultProjectCheckSettings();
  settings.depth = options.depth;
  settings.searchMode = options.searchMode;
  if (options.wordstat) settings.wordstat = *options.wordstat;
  if (options.sources) settings.sources = *options.sources;
  auto normalized = store::normalizeProjectCheckSettings(settings);
  if (!normalized) return fail(normalized.error());
  options.wordstat = normalized->wordstat;
  options.sources = normalized->sources;

  if (!options.cellTargets.empty()) {
    options.yandex = options.google = options.frequency = false;
    for (const model::CheckTarget& t : options.cellTargets) {
      if (!knownEngine(t.engine)) return fail("неподдерживаемый столбец повторной проверки");
      if (t.engine == kYandex) options.yandex = true;
      if (t.engine == kGoogle) options.google = true;
      if (t.engine == kFrequency) options.frequency = true;
    }
  }

  std::vector<std::string> engines;
  if (options.yandex) engines.emplace_back(kYandex);
  if (options.google) engines.emplace_back(kGoogle);
  if (options.frequency) engines.emplace_back(kFrequency);
  return engines;
}

// The refusals that need neither the store nor a service.
Status validateRun(const model::ProjectSummary& project, const CheckOptions& options,
                   const std::vector<std::string>& engines, const std::vector<KeywordRow>& kept) {
  const bool search = options.yandex || options.google;
  if (project.regionNeedsReview &&
      (search ||
       (options.frequency && options.wordstat->regionIds.empty() && project.yandexRegionId < 1))) {
    return fail("подтвердите регион проекта после импорта");
  }
  // Verification needs live results.
  if (search && options.verifyNotFound && options.searchMode == "search_api") {
    return fail("для перепроверки нужны два источника живой выдачи");
  }
  if (engines.empty()) return fail("выберите частотность, Яндекс или Google");
  if (kept.empty()) return fail("в проекте нет активных запросов");
  return ok();
}

// A configured service for every engine of the run, now, and the geography and Wordstat
// settings the services will be asked with.
Status probeServices(const provider::Router& router, const model::ProjectSummary& project,
                     const CheckOptions& options, const std::vector<std::string>& engines) {
  if (router.providerIDs().empty()) return fail("настройте хотя бы один сервис проверки");
  if (options.google) {
    auto geo = catalog::googleGeography(project.googleCountryId, project.googleRegionId);
    if (!geo) return fail(wrap("регион Google", geo.error()));
  }
  for (const std::string& e : engines) {
    if (e == kFrequency) continue;
    provider::Request probe;
    probe.engine = e;
    probe.searchMode = options.searchMode;
    probe.verifyNotFound = options.verifyNotFound;
    probe.allowedProviders = options.sources->forEngine(e);
    if (!router.hasSearchProvider(probe)) {
      // A service that could serve alone is there: only the second one for verification is not.
      probe.verifyNotFound = false;
      if (options.verifyNotFound && router.hasSearchProvider(probe)) {
        return fail(fmt::format("для перепроверки отсутствия позиции {} нужен второй сервис той "
                                "же выдачи; добавьте сервис или отключите перепроверку в "
                                "настройках проверки",
                                e == kYandex ? "в Яндексе" : "в Google"));
      }
      return fail(fmt::format("для {} в выбранном режиме нет настроенного источника",
                              e == kYandex ? "Яндекса" : "Google"));
    }
  }
  if (options.frequency) {
    provider::FrequencyRequest probe;
    probe.allowedProviders = options.sources->frequency;
    if (!router.hasFrequencyRequest(probe)) {
      return fail("для частотности включите XMLRiver с доступом к Wordstat");
    }
    provider::FrequencyRequest check;
    check.yandexRegion = project.yandexRegionId;
    check.settings = *options.wordstat;
    if (auto st = provider::validateFrequencyRequest(check); !st) return fail(st.error());
  }
  return ok();
}

// The project's current rows (the new run's baseline), and in `kept` the previous values of the
// search cells: of the current rows, or for a correction of the report before its target.
Result<std::vector<KeywordRow>> carryPreviousValues(store::Store& store, const Context& ctx,
                                                    const model::ProjectSummary& project,
                                                    const CheckOptions& options,
                                                    std::vector<KeywordRow>& kept) {
  auto baseline = store::keywordRankBaseline(store, ctx, project.id);
  if (!baseline) return fail(baseline.error());
  if (!options.yandex && !options.google) return baseline;

  std::vector<KeywordRow> beforeTarget;
  if (!options.targetCheckId.empty()) {
    auto rows = store::reportPreviousRows(store, ctx, project.id, options.targetCheckId);
    if (!rows) return fail(rows.error());
    beforeTarget = std::move(*rows);
  }
  const std::vector<KeywordRow>& previous =
      options.targetCheckId.empty() ? *baseline : beforeTarget;
  std::map<std::int64_t, const KeywordRow*> byId;
  for (const KeywordRow& r : previous)
    byId.emplace(r.id, &r);
  for (KeywordRow& k : kept) {
    auto it = byId.find(k.id);
    if (it == byId.end() || it->second->phrase != k.phrase) continue;
    const KeywordRow& r = *it->second;
    for (std::string_view engine : {kYandex, kGoogle}) {
      const model::SearchCell& was = *r.search(engine);
      // A carried value belongs to the run that really fetched it.
      k.search(engine)->previous = model::PreviousCell{
          was.position, was.status, was.depth,
          was.carriedFromCheckId.empty() ? was.checkId : was.carriedFromCheckId};
    }
  }
  return baseline;
}

// The tasks, with each frequency phrase asked in the Wordstat mode.
Result<std::vector<Task>> planRun(const std::vector<KeywordRow>& kept,
                                  const std::vector<std::string>& engines,
                                  const CheckOptions& options) {
  auto tasks = planTasks(kept, engines, options);
  if (!tasks) return fail(tasks.error());
  for (const Task& t : *tasks) {
    if (t.engine != kFrequency) continue;
    if (auto q = provider::wordstatQuery(t.keyword.phrase, options.wordstat->mode); !q) {
      return fail(q.error());
    }
  }
  return tasks;
}

// The job record of a started run, every cell waiting.
JobInfo jobRecord(const std::string& jobId, const RunInput& in, TimePoint startedAt) {
  JobInfo job;
  job.reportUpdate = !in.options.targetCheckId.empty();
  job.id = jobId;
  job.projectId = in.project.id;
  job.status = "running";
  job.total = static_cast<std::int64_t>(in.tasks.size());
  job.completed = 0;
  job.startedAt = formatLocalNano(startedAt);
  job.checkId = in.runId;
  job.pendingCells.reserve(in.tasks.size());
  for (const Task& t : in.tasks)
    job.pendingCells.push_back(CheckCell{t.keyword.id, t.engine, "waiting"});
  return job;
}

CheckEvent startEvent(const JobInfo& job) {
  CheckEvent start;
  start.reportUpdate = job.reportUpdate;
  start.pendingCells = job.pendingCells;
  start.type = "start";
  start.jobId = job.id;
  start.projectId = job.projectId;
  start.checkId = job.checkId;
  start.total = job.total;
  return start;
}

}  // namespace

// ---- the execution ----

namespace {

// What one fetch gave: the service's result as it came, a search or a frequency.
using Outcome = std::variant<provider::SearchResult, provider::FrequencyResult>;

// The tasks of one pass, taken in their order; a thread that waits for some engines takes the
// first task of another. While more than one engine has tasks left, no engine's cells hold more
// than their share of the workers (the workers divided by those engines, rounded up): an engine
// whose requests hang keeps its share, and the other engines' cells go on with theirs. The
// shares add up to at least the workers, so a free worker always finds a task while any is left.
class PassQueue {
public:
  PassQueue(std::vector<Task> tasks, int workers) : workers_(std::max(1, workers)) {
    std::uint64_t order = 0;
    for (Task& t : tasks)
      byEngine_[t.engine].push_back(Entry{order++, std::move(t)});
  }

  // The first task left whose engine is not in `busy` and holds less than its share; nothing
  // when there is none. The task holds a worker of its engine until release().
  std::optional<Task> take(const std::set<std::string>& busy = {}) {
    std::lock_guard lock(mu_);
    int engines = 0;
    for (const auto& [engine, queue] : byEngine_)
      engines += queue.empty() ? 0 : 1;
    const int share = engines > 0 ? (workers_ + engines - 1) / engines : workers_;
    std::deque<Entry>* first = nullptr;
    const std::string* firstEngine = nullptr;
    for (auto& [engine, queue] : byEngine_) {
      if (queue.empty() || busy.contains(engine) || holding_[engine] >= share) continue;
      if (first == nullptr || queue.front().order < first->front().order) {
        first = &queue;
        firstEngine = &engine;
      }
    }
    if (first == nullptr) return std::nullopt;
    ++holding_[*firstEngine];
    Task t = std::move(first->front().task);
    first->pop_front();
    return t;
  }

  // A cell of `engine` gives its worker back: it ended, or its thread is lent to another cell.
  void release(const std::string& engine) {
    std::lock_guard lock(mu_);
    --holding_[engine];
  }
  // A cell whose thread was lent holds it again.
  void hold(const std::string& engine) {
    std::lock_guard lock(mu_);
    ++holding_[engine];
  }

private:
  struct Entry {
    std::uint64_t order;
    Task task;
  };
  const int workers_;
  std::mutex mu_;
  std::map<std::string, std::deque<Entry>> byEngine_ GUARDED_BY(mu_);
  std::map<std::string, int> holding_ GUARDED_BY(mu_);  // workers held by each engine's cells
};

// The execution of one run: passes of worker threads taking the tasks in order (a thread that
// waits out one engine's circuit serves the other engines' cells meanwhile), each cell fetched and
// handed to the run's one writer the moment it arrives, and reported once the batch it went into
// has committed; cells that timed out put aside for up to two later passes; then the run closed in
// the store and "done" sent.
class Execution {
public:
  Execution(store::Store& store, provider::Router& router, const EmitFunc& emit, Clock& clock,
            const EngineOptions& options, const Context& jobCtx, RunInput in)
      : store_(store), router_(router), emit_(emit), clock_(clock), options_(options),
        jobCtx_(jobCtx), in_(std::move(in)), correction_(in_.job.reportUpdate),
        total_(static_cast<std::int64_t>(in_.tasks.size())),
        workers_(workerCount(in_.options.workers, in_.tasks.size())),
        writer_(store_, writerOptions()) {
    std::tie(runCtx_, cancelRun_) = Context::withCancel(jobCtx_);
  }

  void run();

private:
  store::CellWriter::Options writerOptions() const;
  Outcome fetch(const Task& t, const provider::LendFunc& lend);
  store::CellWrite cell(const Task& t, const Outcome& outcome, std::int64_t durationMs,
                        const std::string& errorText) const;
  void save(const Task& t, const Outcome& outcome, std::int64_t durationMs,
            const std::string& errorText);
  std::vector<Task> pass(int number, std::vector<Task> tasks);
  bool work(PassQueue& queue, int pass, Task& t, const std::set<std::string>& busy);
  void close(std::string& status, std::string& text);

  CheckEvent event(std::string type) const;
  CheckEvent cellEvent(std::string type, const Task& t) const;
  CheckEvent resultEvent(const Task& t, const Outcome& outcome, std::int64_t durationMs,
                         const std::string& errorText) const;
  std::int64_t percent(std::int64_t completed) const {
    return total_ > 0 ? completed * 100 / total_ : 0;
  }
  void recordFatal(Error err);
  std::optional<Error> firstFatal();
  void stopUnreachable(Error reason);
  std::optional<Error> unreachable();
  void markUnreached(const std::vector<Task>& plan, const Error& reason);

  // Constant after construction.
  store::Store& store_;
  provider::Router& router_;
  const EmitFunc& emit_;
  Clock& clock_;
  const EngineOptions& options_;
  const Context jobCtx_;
  RunInput in_;  // its tasks go to the first pass; the rest stays as it is
  const bool correction_;
  const std::int64_t total_;
  const int workers_;
  Context runCtx_;
  CancelFunc cancelRun_;

  // Own synchronisation.
  std::atomic<std::int64_t> completed_{0};
  std::atomic<std::int64_t> failed_{0};

  std::mutex fatalMu_;
  std::optional<Error> fatal_ GUARDED_BY(fatalMu_);  // the first failed save

  // The tasks put aside by the pass in progress.
  std::mutex asideMu_;
  std::vector<Task> aside_ GUARDED_BY(asideMu_);

  // The cells handed to the writer so far, and why the run stopped when no service could be
  // reached (the first reason).
  std::mutex cellsMu_;
  std::set<std::pair<std::int64_t, std::string>> saved_ GUARDED_BY(cellsMu_);
  std::optional<Error> unreachable_ GUARDED_BY(cellsMu_);
  std::int64_t savedBeforeStop_ GUARDED_BY(cellsMu_) = 0;

  // The save stage: every worker's results go to this one writer, which commits them in
  // batches and reports each cell once its batch has committed. Last, so that its thread ends
  // before the state its callbacks use.
  store::CellWriter writer_;
};

store::CellWriter::Options Execution::writerOptions() const {
  store::CellWriter::Options o;
  if (!correction_) o.progressCheckId = in_.runId;  // a correction keeps no progress of its own
  o.capacity = std::max<std::size_t>(64, 2 * static_cast<std::size_t>(workers_));
  o.writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout);
  return o;
}

void Execution::recordFatal(Error err) {
  {
    std::lock_guard lock(fatalMu_);
    if (!fatal_) fatal_ = std::move(err);
  }
  cancelRun_();
}

std::optional<Error> Execution::firstFatal() {
  std::lock_guard lock(fatalMu_);
  return fatal_;
}

// No service answers at all: the run stops now instead of spending every cell's retries, rounds
// and passes on a network that is down; the cells not fetched yet are marked at its end.
void Execution::stopUnreachable(Error reason) {
  {
    std::lock_guard lock(cellsMu_);
    if (!unreachable_) {
      unreachable_ = std::move(reason);
      savedBeforeStop_ = static_cast<std::int64_t>(saved_.size());
    }
  }
  cancelRun_();
}

std::optional<Error> Execution::unreachable() {
  std::lock_guard lock(cellsMu_);
  return unreachable_;
}

// Every planned cell not saved yet gets the reason as its error, so that a re-check of the run's
// errors fetches exactly these (and the cells that failed on their own) once the connection is
// back.
void Execution::markUnreached(const std::vector<Task>& plan, const Error& reason) {
  const std::string text = userText(reason.text());
  for (const Task& t : plan) {
    {
      std::lock_guard lock(cellsMu_);
      if (saved_.contains({t.keyword.id, t.engine})) continue;
    }
    Outcome outcome;
    if (t.engine == kFrequency) {
      provider::FrequencyResult r;
      r.error = reason;
      r.errorClass = std::string(provider::errorclass::kTemporary);
      outcome = std::move(r);
    } else {
      provider::SearchResult r;
      r.error = reason;
      r.errorClass = std::string(provider::errorclass::kTemporary);
      outcome = std::move(r);
    }
    save(t, outcome, toMillis(t.duration), text);
  }
}

CheckEvent Execution::event(std::string type) const {
  CheckEvent e;
  e.reportUpdate = correction_;
  e.type = std::move(type);
  e.jobId = in_.job.id;
  e.projectId = in_.project.id;
  e.checkId = in_.runId;
  e.total = total_;
  return e;
}

CheckEvent Execution::cellEvent(std::string type, const Task& t) const {
  CheckEvent e = event(std::move(type));
  e.keywordId = t.keyword.id;
  e.phrase = t.keyword.phrase;
  e.engine = t.engine;
  return e;
}

Outcome Execution::fetch(const Task& t, const provider::LendFunc& lend) {
  const model::CheckSources& sources = *in_.options.sources;
  if (t.engine == kFrequency) {
    provider::FrequencyRequest r;
    r.query = t.keyword.phrase;
    r.yandexRegion = in_.project.yandexRegionId;
    r.settings = *in_.options.wordstat;
    r.allowedProviders = sources.frequency;
    return router_.frequencyRequestWithRetry(runCtx_, r, in_.options.smartRetry, lend);
  }
  provider::Request r;
  r.query = t.keyword.phrase;
  r.domain = in_.project.domain;
  r.engine = t.engine;
  r.yandexRegion = in_.project.yandexRegionId;
  r.googleRegion = in_.project.googleRegionId;
  r.googleCountry = in_.project.googleCountryId;
  r.depth = static_cast<int>(t.depth);
  r.includeSubdomains = in_.project.includeSubdomains;
  r.searchMode = in_.options.searchMode;
  r.verifyNotFound = in_.options.verifyNotFound;
  r.allowedProviders = sources.forEngine(t.engine);
  return router_.searchWithRetry(runCtx_, r, in_.options.smartRetry, lend);
}

// What the store is given for one cell.
store::CellWrite Execution::cell(const Task& t, const Outcome& outcome, std::int64_t durationMs,
                                 const std::string& errorText) const {
  const auto* frequency = std::get_if<provider::FrequencyResult>(&outcome);
  const auto* search = std::get_if<provider::SearchResult>(&outcome);
  if (!correction_) {
    if (frequency != nullptr) {
      return store::FrequencyCell{in_.runId,           t.keyword.id, frequency->frequency,
                                  frequency->provider, durationMs,   errorText};
    }
    return store::PositionCell{in_.runId,   t.keyword.id,     t.engine,   widen(search->position),
                               search->url, search->provider, durationMs, errorText,
                               {t.depth}};
  }
  model::ReportCellCorrection c;
  c.keywordId = t.keyword.id;
  c.phrase = t.keyword.phrase;
  c.engine = t.engine;
  c.durationMs = durationMs;
  c.error = errorText;
  std::optional<std::int64_t> value;
  if (frequency != nullptr) {
    c.provider = frequency->provider;
    value = frequency->frequency;
  } else {
    c.provider = search->provider;
    c.url = search->url;
    c.depth = t.depth;
    value = widen(search->position);
  }
  c.status = model::cellStatus(
      t.engine, {.exists = true, .value = value, .error = errorText, .storedStatus = {}});
  if (c.status == model::kStatusFound && frequency != nullptr) c.frequency = value;
  if (c.status == model::kStatusFound && frequency == nullptr) c.position = value;
  return store::CorrectionCell{in_.project.id, in_.runId, std::move(c)};
}

// Hands one cell to the writer. Once its batch has committed the cell counts as completed, the
// run's progress went with it, and "result" is sent; a failed save or progress write is the
// run's fatal error instead.
void Execution::save(const Task& t, const Outcome& outcome, std::int64_t durationMs,
                     const std::string& errorText) {
  {
    std::lock_guard lock(cellsMu_);
    saved_.emplace(t.keyword.id, t.engine);
  }
  const bool frequency = std::holds_alternative<provider::FrequencyResult>(outcome);
  const bool fetchFailed = std::visit([](const auto& r) { return r.error.has_value(); }, outcome);
  CheckEvent result = resultEvent(t, outcome, durationMs, errorText);
  auto done = [this, frequency, fetchFailed,
               result = std::move(result)](const store::CellSaved& saved) mutable {
    if (!saved.cell) {
      const Error& cause = saved.cell.error();
      recordFatal(frequency ? Error::withCause(fmt::format("сохранить частотность запроса {}: {}",
                                                           quote(result.phrase), cause.text()),
                                               cause)
                            : Error::withCause(fmt::format("сохранить позицию запроса {} ({}): {}",
                                                           quote(result.phrase), result.engine,
                                                           cause.text()),
                                               cause));
      return;
    }
    if (fetchFailed) failed_.fetch_add(1);
    completed_.store(saved.saved);
    if (!saved.progress) {
      recordFatal(wrap("сохранить прогресс проверки", saved.progress.error()));
      return;
    }
    result.completed = saved.saved;
    result.percent = percent(saved.saved);
    emit_(result);
  };
  (void)writer_.submit(cell(t, outcome, durationMs, errorText), std::move(done));
}

// The cell's "result" event but for its count, which only the commit gives.
CheckEvent Execution::resultEvent(const Task& t, const Outcome& outcome, std::int64_t durationMs,
                                  const std::string& errorText) const {
  CheckEvent e = cellEvent("result", t);
  e.durationMs = durationMs;
  e.error = errorText;
  if (const auto* frequency = std::get_if<provider::FrequencyResult>(&outcome)) {
    e.provider = frequency->provider;
    e.retry = frequency->retry + t.retries;
    e.frequency = frequency->frequency;
    return e;
  }
  const auto& search = std::get<provider::SearchResult>(outcome);
  const model::PreviousCell& previous = t.keyword.search(t.engine)->previous;
  e.provider = search.provider;
  e.retry = search.retry + t.retries;
  e.position = widen(search.position);
  e.resultStatus = model::cellStatus(
      t.engine, {.exists = true, .value = e.position, .error = errorText, .storedStatus = {}});
  e.previousPosition = previous.position;
  e.previousStatus = previous.status.empty() ? model::kStatusNotChecked : previous.status;
  e.previousDepth = previous.depth;
  e.previousCheckId = previous.checkId;
  e.checkDepth = t.depth;
  e.url = search.url;
  return e;
}

// One cell of pass `pass`: fetched, then put aside for a later pass or saved and reported.
// False when this worker stops: the run ended (a failed write ends it too). `busy` are the
// engines whose waits this thread is lent out of.
bool Execution::work(PassQueue& queue, int pass, Task& t, const std::set<std::string>& busy) {
  const std::string engine = t.engine;  // `t` may be moved aside below
  ScopeExit released([&] { queue.release(engine); });
  if (runCtx_.done()) return false;
  {
    CheckEvent e = cellEvent("working", t);
    e.completed = completed_.load();
    e.retry = pass;
    e.status = "checking";
    emit_(e);
  }
  // While the cell waits out its engine's circuit or a pause between rounds, the thread serves
  // the cells of the other engines instead of sitting on the wait.
  std::set<std::string> waiting = busy;
  waiting.insert(t.engine);
  // While lent, the cell holds no worker of its engine: another of its engine's cells may take
  // the share it leaves.
  const provider::LendFunc lend = [&] {
    if (runCtx_.done()) return false;
    queue.release(engine);
    ScopeExit heldAgain([&] { queue.hold(engine); });
    std::optional<Task> other = queue.take(waiting);
    if (!other) return false;
    (void)work(queue, pass, *other, waiting);
    return true;
  };
  const Outcome outcome = fetch(t, lend);
  if (runCtx_.done()) return false;
  // What both kinds of result share.
  const auto [error, duration, retry, errorClass] = std::visit(
      [](const auto& r) {
        return std::tuple(&r.error, r.duration, r.retry, std::string_view(r.errorClass));
      },
      outcome);
  // A failure while no service has answered for long: the run stops (this cell is still saved).
  if (*error) {
    if (auto down = router_.unreachable()) stopUnreachable(std::move(*down));
  }

  if (in_.options.smartRetry && pass < 2 && retryTimeout(runCtx_, *error, errorClass)) {
    t.duration += duration;
    t.retries += retry + 1;
    CheckEvent e = cellEvent("working", t);
    e.completed = completed_.load();
    e.retry = pass + 1;
    e.status = "retry_wait";
    {
      std::lock_guard lock(asideMu_);
      aside_.push_back(std::move(t));
    }
    emit_(e);
    return true;
  }

  const std::int64_t durationMs = toMillis(duration + t.duration);
  std::string errorText;
  if (*error) errorText = userText((*error)->text());
  save(t, outcome, durationMs, errorText);
  return true;
}

// Runs one pass over `tasks`; the tasks put aside, in the order they were put aside.
std::vector<Task> Execution::pass(int number, std::vector<Task> tasks) {
  PassQueue queue(std::move(tasks), workers_);
  auto worker = [&] {
    while (std::optional<Task> next = queue.take()) {
      if (!work(queue, number, *next, {})) break;
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(workers_));
    for (int i = 0; i < workers_; ++i)
      threads.emplace_back(worker);
  }  // joins every worker
  // Every result of the pass stored (or its failure known) before the next pass or the end.
  writer_.flush();
  std::lock_guard lock(asideMu_);
  return std::exchange(aside_, {});
}

// Whether the database's disk refused a write: full, failing or read-only, or the database file
// gone from its folder.
bool diskFailure(const Error& err) {
  if (is(err, store::ErrDatabaseGone)) return true;
  const auto* sqlite = findDetail<store::SqliteErrorDetail>(err);
  if (sqlite == nullptr) return false;
  const int primary = sqlite->code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_READONLY;
}

// Closes the run in the store. A failed closing write is tried again until it succeeds, the
// program closes or the user cancels the job: a row left "running" would refuse every later check
// of the project, but "Стоп" must still end the run. A disk that refuses it ends the job at once.
void Execution::close(std::string& status, std::string& text) {
  // Ends with the program's context or the job's, whichever ends first.
  std::optional<Context> retryCtx;
  CancelFunc stopRetrying = [] {};
  ScopeExit released([&] { stopRetrying(); });
  std::optional<OnDoneGuard> jobEnded;
  if (!correction_ && options_.appContext) {
    std::tie(retryCtx, stopRetrying) = Context::withCancel(*options_.appContext);
    jobEnded.emplace(jobCtx_, stopRetrying);
  }
  for (;;) {
    auto [wctx, done] = Context::detached(kWriteTimeout);
    Status st;
    if (correction_) {
      // The corrected run now says what its cells say; a stopped correction says so itself.
      auto restated = store::closeCorrectedReport(store_, wctx, in_.project.id, in_.runId,
                                                  store::fetchErrorsText);
      if (!restated) {
        st = fail(std::move(restated.error()));
      } else if (status != "cancelled" && !firstFatal()) {
        status = restated->status;
        text = restated->error;
      }
    } else {
      st = store::completeCheck(store_, wctx, in_.runId, status, text);
    }
    done();
    if (st) return;
    // A full, failing or read-only disk does not clear while the job waits: the job ends now,
    // failed, saying why, instead of waiting for "Стоп".
    if (!diskFailure(st.error()) && retryCtx && !retryCtx->done() &&
        clock_.sleep(*retryCtx, options_.closeRetryDelay)) {
      continue;
    }
    status = "failed";
    text = (text.empty() ? "" : text + "; ") +
           fmt::format("сохранить завершение проверки: {}", userText(st.error().text()));
    // The store writes this end as soon as it can write again, at the latest at its next open,
    // so the run says what the job said and never refuses the project's next check.
    if (!correction_) {
      store::deferRunEnd(store_,
                         {in_.runId, in_.project.id, status, text, formatLocalNano(nowTime())});
    }
    return;
  }
}

void Execution::run() {
  // Passes: every planned task, then the ones put aside, after 15 s and 45 s.
  const std::vector<Task> plan = in_.tasks;
  std::vector<Task> tasks = std::move(in_.tasks);
  for (int number = 0; !tasks.empty() && !runCtx_.done(); ++number) {
    if (number > 0) {
      const auto pause =
          number == 1 ? std::chrono::nanoseconds(15s) : std::chrono::nanoseconds(45s);
      if (!clock_.sleep(runCtx_, pause)) break;
    }
    tasks = pass(number, std::move(tasks));
  }
  const std::optional<Error> down = unreachable();
  if (down && !firstFatal() && !jobCtx_.done()) markUnreached(plan, *down);
  writer_.close();

  std::string status;
  std::string text;
  if (auto fatal = firstFatal()) {
    status = "failed";
    text = userText(fatal->text());
  } else if (jobCtx_.done()) {
    // Ended by "Стоп" or by the program's closing: neither is a failure of the run.
    status = "cancelled";
    text = options_.appContext && options_.appContext->done()
               ? "Проверка была прервана закрытием программы"
               : "проверка остановлена";
  } else if (down) {
    std::int64_t before = 0;
    {
      std::lock_guard lock(cellsMu_);
      before = savedBeforeStop_;
    }
    status = "failed";
    text = fmt::format("{}. Получено результатов: {} из {}; остальные отмечены этой ошибкой — "
                       "повторите проверку ошибок, когда связь восстановится.",
                       userText(down->text()), before, total_);
  } else if (const std::int64_t failed = failed_.load(); failed > 0) {
    status = "failed";
    text = store::fetchErrorsText(failed, total_);
  } else {
    status = "completed";
  }
  close(status, text);

  CheckEvent done = event("done");
  done.status = status;
  done.error = text;
  const std::int64_t completed = completed_.load();
  done.completed = completed;
  done.percent = percent(completed);
  emit_(done);
  cancelRun_();
}

}  // namespace

// ---- the engine ----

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

  if (auto st = validateSearchMode(options); !st) return fail(st.error());
  auto kept = chooseKeywords(store_, prep, project, options);
  if (!kept) return fail(kept.error());
  auto engines = resolveSettings(options);
  if (!engines) return fail(engines.error());
  if (auto st = validateRun(project, options, *engines, *kept); !st) return fail(st.error());
  if (auto st = probeServices(router_, project, options, *engines); !st) return fail(st.error());
  auto baseline = carryPreviousValues(store_, prep, project, options, *kept);
  if (!baseline) return fail(baseline.error());
  auto tasks = planRun(*kept, *engines, options);
  if (!tasks) return fail(tasks.error());

  // The run: a new one with its carried cells, or the finished report being corrected.
  const bool correction = !options.targetCheckId.empty();
  const TimePoint startedAt = clock_.now();
  std::string runId = correction ? options.targetCheckId : randomHex(12);
  if (!correction) {
    auto created = store::createCheckWithCarry(store_, prep, runId, project.id,
                                               static_cast<std::int64_t>(tasks->size()), startedAt,
                                               options, *baseline);
    if (!created) return fail(created.error());
  }

  RunInput input{std::move(runId), project, std::move(options), {}, std::move(*tasks)};
  input.job = jobRecord(jobId, input, startedAt);
  JobInfo job = input.job;
  // "start", before the run's thread exists.
  emit_(startEvent(job));

  // The execution, under the job's context.
  wait();
  runner_ = std::thread([this, jobCtx = ctx, in = std::move(input)]() mutable {
    Execution(store_, router_, emit_, clock_, options_, jobCtx, std::move(in)).run();
  });
  return job;
}

}  // namespace talvex::checker
