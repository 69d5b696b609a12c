// Search-service set-up: saving a service, the service list with live health, the router's
// configurations and limits, the router kept between checks with its rebuild rules, and the
// refresh of the services' account data.
//
// Store and credential-store reads run without jobsMu_ (they may be slow and running checks
// take jobsMu_ for every event); providerCapacityRevision_ tells whether settings were saved
// meanwhile, and a result built from stale settings is thrown away.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/app.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "platform/key_source.h"
#include "provider/http_client.h"
#include "provider/router.h"
#include "store/providers.h"

namespace talvex::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettingsReadTimeout = 3s;
constexpr auto kAccountRequestTimeout = 20s;

bool routed(std::string_view id) {
  return id == "xmlriver" || id == "xmlstock" || id == "xmlproxy";
}

std::int64_t clampLimit(std::int64_t v) {
  return std::clamp<std::int64_t>(v, 1, 100);
}

// The key of a service when it counts as configured (read, not blank); nothing otherwise.
std::optional<std::string> configuredKey(platform::KeySource& keys, const Context& ctx,
                                         const std::string& id) {
  auto key = keys.read(ctx, id);
  if (!key || !key->has_value()) return std::nullopt;
  if (trimSpace(**key).empty()) return std::nullopt;
  return **key;
}

}  // namespace

std::int64_t providerConcurrency(const model::ProviderSummary& summary) {
  return clampLimit(summary.maxConcurrency);
}

bool accountFresh(TimePoint now, const model::ProviderSummary& summary) {
  if (summary.account.accountStatus != "ready") return false;
  auto checked = parseRFC3339(summary.account.balanceCheckedAt);
  if (!checked) return false;
  if (*checked > now + 60s) return false;
  return now - *checked <= std::chrono::hours(24);
}

std::optional<std::map<std::string, std::int64_t>>
providerEngineConcurrency(TimePoint now, const model::ProviderSummary& summary) {
  const std::int64_t c = clampLimit(summary.maxConcurrency);
  std::map<std::string, std::int64_t> limits;
  if (summary.id == "xmlriver") {
    limits = {{"yandex", std::min<std::int64_t>(c, 5)},
              {"google", std::min<std::int64_t>(c, 5)},
              {"frequency", std::min<std::int64_t>(c, 5)}};
  } else if (summary.id == "xmlstock") {
    limits = {{"yandex", std::min<std::int64_t>(c, 20)}, {"google", std::min<std::int64_t>(c, 50)}};
  } else {
    return std::nullopt;
  }
  if (!accountFresh(now, summary)) return limits;
  const model::ProviderAccount& account = summary.account;
  for (auto& [engine, limit] : limits) {
    const std::string accountName = engine == "frequency" ? "wordstat" : engine;
    auto available = account.engineAvailable.find(accountName);
    if (available != account.engineAvailable.end() && !available->second) {
      limit = 0;
      continue;
    }
    auto threads = account.availableThreads.find(accountName);
    if (threads == account.availableThreads.end() && engine == "frequency") {
      threads = account.availableThreads.find("frequency");
    }
    if (threads == account.availableThreads.end()) continue;
    if (threads->second < 0 || threads->second > 100) continue;
    const std::int64_t cap = summary.id == "xmlriver" ? c : limit;
    limit = std::min(threads->second, cap);
  }
  return limits;
}

CapacityMap providerRouterCapacities(const std::vector<model::ProviderSummary>& summaries,
                                     TimePoint now) {
  CapacityMap out;
  for (const model::ProviderSummary& s : summaries) {
    if (!s.enabled || !routed(s.id)) continue;
    ProviderRouterCapacity cap;
    cap.shared = providerConcurrency(s);
    if (auto engines = providerEngineConcurrency(now, s)) {
      cap.independent = true;
      auto get = [&](const char* e) {
        auto it = engines->find(e);
        return it == engines->end() ? std::int64_t{0} : it->second;
      };
      cap.yandex = get("yandex");
      cap.google = get("google");
      cap.frequency = get("frequency");
    }
    out[s.id] = cap;
  }
  return out;
}

void App::dropRouterLocked() {
  router_.reset();
  routerCapacities_.clear();
  routerCapacityDirty_ = false;
}

Status App::saveProvider(const model::ProviderConfig& config) {
  // jobsMu_ stays held for the whole save: no check may register on half-saved settings, and no
  // check runs meanwhile (a save is refused then), so no event waits for it.
  std::lock_guard lock(jobsMu_);
  if (closing_) return fail("программа закрывается");
  if (!jobs_.empty()) return fail("дождитесь завершения проверок перед изменением сервисов");
  const std::string id = toLower(trimSpace(config.id));
  if (id != "xmlriver" && id != "xmlstock" && id != "xmlproxy" && id != "parsec") {
    return fail("неизвестный провайдер");
  }
  runsWG_.add();
  ScopeExit leave([this] { runsWG_.done(); });
  dropRouterLocked();
  ++providerCapacityRevision_;
  const Context ctx = context();
  if (auto st =
          store::saveProviderSettings(*store_, ctx, id, config.enabled, config.user, config.key,
                                      config.priority, config.maxConcurrency, config.useMirror);
      !st) {
    return st;
  }
  const std::string key = trimSpace(config.key);
  if (key.empty()) return ok();
  if (auto st = keys_.write(ctx, id, key); !st) {
    return fail(wrap("сохранить ключ в системном хранилище", st.error()));
  }
  return ok();
}

Result<std::vector<model::ProviderSummary>> App::providerSummaries(const Context& ctx) {
  auto rows = store::providerSettings(*store_, ctx);
  if (!rows) return fail(rows.error());
  for (model::ProviderSummary& s : *rows) {
    s.configured = configuredKey(keys_, ctx, s.id).has_value();
    if (!s.configured) {
      s.status = "not_configured";
    } else if (s.enabled && s.status == "idle") {
      s.status = "ready";
    }
  }
  std::shared_ptr<provider::Router> router;
  {
    std::lock_guard lock(jobsMu_);
    router = router_;
  }
  if (!router) return rows;
  const auto health = router->healthSnapshot();
  for (model::ProviderSummary& s : *rows) {
    auto it = health.find(s.id);
    if (it == health.end()) continue;
    const provider::Health& h = it->second;
    s.latencyMs = h.latencyMs;
    s.errorRate = h.errorRate;
    s.successfulRequests = static_cast<std::uint64_t>(std::max<std::int64_t>(h.successful, 0));
    s.failedRequests = static_cast<std::uint64_t>(std::max<std::int64_t>(h.failures, 0));
    s.inFlight = h.inFlight;
    if (h.requests > 0 || h.inFlight > 0) s.status = h.status;
  }
  return rows;
}

Result<std::pair<std::vector<provider::Config>, CapacityMap>>
App::providerConfigs(const Context& ctx) {
  auto rows = store::providerSettings(*store_, ctx);
  if (!rows) return fail(rows.error());
  const TimePoint now = clock_.now();
  CapacityMap capacities = providerRouterCapacities(*rows, now);
  std::vector<provider::Config> configs;
  for (const model::ProviderSummary& s : *rows) {
    if (!s.enabled) continue;
    auto key = configuredKey(keys_, ctx, s.id);
    if (!key) continue;
    provider::Config c;
    c.id = s.id;
    c.name = s.name;
    auto user = store::providerUser(*store_, ctx, s.id);
    c.user = user ? *user : std::string();
    c.key = *key;
    c.priority = static_cast<int>(s.priority);
    c.maxConcurrency = static_cast<int>(providerConcurrency(s));
    if (auto engines = providerEngineConcurrency(now, s)) {
      std::map<provider::EngineName, int> m;
      for (const auto& [e, v] : *engines)
        m[e] = static_cast<int>(v);
      c.engineConcurrency = std::move(m);
    }
    c.useMirror = s.useMirror;
    configs.push_back(std::move(c));
  }
  return std::make_pair(std::move(configs), std::move(capacities));
}

Result<std::shared_ptr<provider::Router>> App::routerForCheck(const Context& ctx) {
  for (;;) {
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(jobsMu_);
      if (router_) return router_;
      revision = providerCapacityRevision_;
    }
    auto configs = providerConfigs(ctx);
    if (!configs) return fail(configs.error());
    provider::RouterOptions ro;
    ro.clock = options_.routerClock;
    ro.endpoints = options_.endpoints;
    std::shared_ptr<provider::Router> built =
        provider::newRouterWithClient(configs->first, nullptr, ro);
    {
      std::lock_guard lock(jobsMu_);
      if (!router_ && providerCapacityRevision_ == revision) {
        router_ = built;
        routerCapacities_ = std::move(configs->second);
        routerCapacityDirty_ = false;
      }
      if (router_) return router_;
    }
    if (auto err = ctx.err()) return fail(*err);
  }
}

void App::updateRouterCapacityLocked(const std::vector<model::ProviderSummary>& summaries,
                                     TimePoint now) {
  if (!router_) return;
  const CapacityMap fresh = providerRouterCapacities(summaries, now);
  bool same = fresh.size() == routerCapacities_.size();
  for (const auto& [id, cap] : routerCapacities_) {
    if (!same) break;
    auto it = fresh.find(id);
    same = it != fresh.end() && it->second == cap;
  }
  routerCapacityDirty_ = !same;
}

Status App::refreshIdleRouterCapacity(const Context& parent) {
  auto [ctx, cancel] = Context::withTimeout(parent, kSettingsReadTimeout);
  ScopeExit release([c = cancel] { c(); });
  for (;;) {
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(jobsMu_);
      if (!jobs_.empty() || !router_) return ok();
      revision = providerCapacityRevision_;
    }
    auto rows = store::providerSettings(*store_, ctx);
    if (!rows) return fail(rows.error());
    std::lock_guard lock(jobsMu_);
    if (!jobs_.empty() || !router_) return ok();
    if (providerCapacityRevision_ != revision) continue;
    updateRouterCapacityLocked(*rows, clock_.now());
    if (routerCapacityDirty_) dropRouterLocked();
    return ok();
  }
}

Result<std::vector<model::ProviderSummary>> App::refreshProviderStats() {
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context appCtx = context();

  struct Target {
    provider::Config config;
  };
  std::vector<Target> targets;
  {
    auto [ctx, cancel] = Context::withTimeout(appCtx, kSettingsReadTimeout);
    ScopeExit release([c = cancel] { c(); });
    auto rows = store::providerSettings(*store_, ctx);
    if (!rows) return fail(rows.error());
    for (const model::ProviderSummary& s : *rows) {
      if (s.id == "parsec") continue;
      auto key = configuredKey(keys_, ctx, s.id);
      if (!key) continue;
      Target t;
      t.config.id = s.id;
      t.config.name = s.name;
      t.config.user = s.user;
      t.config.key = trimSpace(*key);
      t.config.useMirror = s.useMirror;
      t.config.maxConcurrency = 1;
      targets.push_back(std::move(t));
    }
  }

  std::mutex failuresMu;
  std::vector<Error> failures;  // guarded by failuresMu, in the order reported
  auto report = [&](Error err) {
    std::lock_guard lock(failuresMu);
    failures.push_back(std::move(err));
  };

  auto refreshOne = [&](const Target& t) {
    Clock& routerClock = options_.routerClock != nullptr ? *options_.routerClock : Clock::system();
    provider::APIProvider client(
        t.config, std::make_shared<provider::HttpClient>(provider::httpOptionsForSlots(1)),
        options_.endpoints, routerClock);
    provider::AccountInfo info;
    {
      auto [ctx, cancel] = Context::withTimeout(appCtx, kAccountRequestTimeout);
      ScopeExit release([c = cancel] { c(); });
      info = options_.accountFetcher ? options_.accountFetcher(client, ctx)
                                     : provider::accountInfo(client, ctx);
    }
    model::ProviderAccount account;
    account.balanceCheckedAt = formatLocalSeconds(info.checkedAt);
    account.currency = info.currency;
    account.tariff = info.tariff;
    account.costPer1000 = info.costPer1000;
    account.availableThreads = info.availableThreads;
    account.engineAvailable = info.engineAvailable;
    account.accountStatus = info.status;
    account.lastError = info.message;

    for (;;) {
      std::uint64_t revision = 0;
      {
        std::lock_guard lock(jobsMu_);
        if (closing_) return;
        revision = providerCapacityRevision_;
      }
      auto [ctx, cancel] = Context::withTimeout(appCtx, kSettingsReadTimeout);
      ScopeExit release([c = cancel] { c(); });
      auto user = store::providerUser(*store_, ctx, t.config.id);
      if (!user) return report(user.error());
      auto key = keys_.read(ctx, t.config.id);
      const bool sameAccount =
          *user == t.config.user && key && key->has_value() && trimSpace(**key) == t.config.key;
      std::uint64_t saved = 0;
      {
        std::lock_guard lock(jobsMu_);
        if (closing_) return;
        if (providerCapacityRevision_ != revision) continue;  // settings saved meanwhile
        if (!sameAccount) return;  // the answer belongs to an account no longer set up
        if (auto st = store::saveProviderAccount(*store_, ctx, t.config.id, info.balance, account);
            !st) {
          return report(st.error());
        }
        saved = ++providerCapacityRevision_;
      }
      auto rows = store::providerSettings(*store_, ctx);
      if (!rows) return report(rows.error());
      std::lock_guard lock(jobsMu_);
      if (providerCapacityRevision_ == saved) updateRouterCapacityLocked(*rows, clock_.now());
      return;
    }
  };

  {
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (const Target& t : targets)
      tasks.emplace_back([&refreshOne, &t] { refreshOne(t); });
  }
  if (!failures.empty()) return fail(failures.front());
  return providerSummaries(appCtx);
}

}  // namespace talvex::app
