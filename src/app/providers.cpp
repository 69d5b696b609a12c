// Search-service set-up: saving a service, the service list with live health, the router's
// configurations, the building of the router kept between checks (router_cache.cpp keeps it),
// and the refresh of the services' account data.
//
// Settings and accounts are written holding providerSettingsMu_ exclusively and no other App
// lock: running checks take the job table's mutex for every event, so no event ever waits for a
// store write here. Reads run without it; the router cache's revision tells whether settings were
// saved meanwhile, and a result built from stale settings is thrown away.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/errors.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "platform/credentials.h"
#include "platform/key_source.h"
#include "provider/http_client.h"
#include "provider/router.h"
#include "store/providers.h"

namespace talvex::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettingsReadTimeout = 3s;
constexpr auto kAccountRequestTimeout = 20s;

// The key of a service when it counts as configured (read, not blank); nothing otherwise.
std::optional<std::string> configuredKey(platform::KeySource& keys, const Context& ctx,
                                         const std::string& id) {
  auto key = keys.read(ctx, id);
  if (!key || !key->has_value()) return std::nullopt;
  if (trimSpace(**key).empty()) return std::nullopt;
  return **key;
}

}  // namespace

Status App::saveProvider(const model::ProviderConfig& config) {
  auto ticket = admission_.enter("", errors::kClosingAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  // Held for the whole save: a check that registers meanwhile builds its router only after it.
  std::unique_lock settings(providerSettingsMu_);
  if (!checkJobs_.empty()) return fail(errors::kChecksBeforeServices);
  const std::string id = toLower(trimSpace(config.id));
  if (id != "xmlriver" && id != "xmlstock" && id != "xmlproxy" && id != "parsec") {
    return fail(errors::kUnknownProvider);
  }
  if (!routers_.dropForSave()) return fail(errors::kChecksBeforeServices);
  // The revision moves again once the save is over: an account read during it is read again.
  ScopeExit settled([this] { (void)routers_.bump(); });
  const Context ctx = context();
  // The key goes first: a key that is too long, or a keyring that is missing or locked, refuses
  // the save before any setting has changed. When the settings then fail to save, the key that
  // was stored before is put back.
  const std::string key = trimSpace(config.key);
  std::optional<std::optional<std::string>> previousKey;
  if (!key.empty()) {
    if (auto st = platform::checkKeySize(key); !st) {
      return fail(wrap(errors::kSaveServiceKey, st.error()));
    }
    if (auto stored = keys_.read(ctx, id)) previousKey = std::move(*stored);
    if (auto st = keys_.write(ctx, id, key); !st) {
      return fail(wrap(errors::kSaveServiceKey, st.error()));
    }
  }
  if (auto st =
          store::saveProviderSettings(*store_, ctx, id, config.enabled, config.user, config.key,
                                      config.priority, config.maxConcurrency, config.useMirror);
      !st) {
    if (previousKey) {
      (void)(*previousKey ? keys_.write(ctx, id, **previousKey) : keys_.remove(ctx, id));
    }
    return st;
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
  std::shared_ptr<provider::Router> router = routers_.current();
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
  std::shared_lock settings(providerSettingsMu_);
  for (;;) {
    if (auto kept = routers_.current()) return kept;
    const std::uint64_t revision = routers_.revision();
    auto configs = providerConfigs(ctx);
    if (!configs) return fail(configs.error());
    provider::RouterOptions ro;
    ro.clock = options_.routerClock;
    ro.endpoints = options_.endpoints;
    std::shared_ptr<provider::Router> built =
        provider::newRouterWithClient(configs->first, nullptr, ro);
    if (auto kept = routers_.install(revision, std::move(built), std::move(configs->second))) {
      return kept;
    }
    if (auto err = ctx.err()) return fail(*err);
  }
}

Status App::refreshIdleRouterCapacity(const Context& parent) {
  auto [ctx, cancel] = Context::withTimeout(parent, kSettingsReadTimeout);
  ScopeExit release([c = cancel] { c(); });
  for (;;) {
    auto revision = routers_.idleRevision();
    if (!revision) return ok();
    auto rows = store::providerSettings(*store_, ctx);
    if (!rows) return fail(rows.error());
    if (routers_.refreshIdle(*revision, *rows, clock_.now())) return ok();
  }
}

Result<std::vector<model::ProviderSummary>> App::refreshProviderStats() {
  auto ticket = admission_.enter("", errors::kClosingAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  const Context appCtx = context();

  std::vector<provider::Config> targets;
  {
    auto [ctx, cancel] = Context::withTimeout(appCtx, kSettingsReadTimeout);
    ScopeExit release([c = cancel] { c(); });
    auto rows = store::providerSettings(*store_, ctx);
    if (!rows) return fail(rows.error());
    for (const model::ProviderSummary& s : *rows) {
      if (s.id == "parsec") continue;
      auto key = configuredKey(keys_, ctx, s.id);
      if (!key) continue;
      provider::Config c;
      c.id = s.id;
      c.name = s.name;
      c.user = s.user;
      c.key = trimSpace(*key);
      c.useMirror = s.useMirror;
      c.maxConcurrency = 1;
      targets.push_back(std::move(c));
    }
  }

  std::mutex failuresMu;
  std::vector<Error> failures;  // guarded by failuresMu, in the order reported
  auto report = [&](Error err) {
    std::lock_guard lock(failuresMu);
    failures.push_back(std::move(err));
  };
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (const provider::Config& t : targets)
      tasks.emplace_back([this, &appCtx, &t, &report] { refreshAccount(appCtx, t, report); });
  }
  if (!failures.empty()) return fail(failures.front());
  return providerSummaries(appCtx);
}

void App::refreshAccount(const Context& appCtx, const provider::Config& config,
                         const std::function<void(Error)>& report) {
  Clock& routerClock = options_.routerClock != nullptr ? *options_.routerClock : Clock::system();
  provider::APIProvider client(
      config, std::make_shared<provider::HttpClient>(provider::httpOptionsForSlots(1)),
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
    const std::uint64_t revision = routers_.revision();
    auto [ctx, cancel] = Context::withTimeout(appCtx, kSettingsReadTimeout);
    ScopeExit release([c = cancel] { c(); });
    if (admission_.closing()) return;
    auto user = store::providerUser(*store_, ctx, config.id);
    if (!user) return report(user.error());
    auto key = keys_.read(ctx, config.id);
    const bool sameAccount =
        *user == config.user && key && key->has_value() && trimSpace(**key) == config.key;
    std::uint64_t saved = 0;
    {
      // Only the test and the write run under the lock; a save that came since the reads moved
      // the revision, and they are read again.
      std::unique_lock settings(providerSettingsMu_);
      if (admission_.closing()) return;
      if (routers_.revision() != revision) continue;
      if (!sameAccount) return;  // the answer belongs to an account no longer set up
      if (auto st = store::saveProviderAccount(*store_, ctx, config.id, info.balance, account);
          !st) {
        return report(st.error());
      }
      saved = routers_.bump();
    }
    auto rows = store::providerSettings(*store_, ctx);
    if (!rows) return report(rows.error());
    routers_.updateCapacity(saved, *rows, clock_.now());
    return;
  }
}

}  // namespace talvex::app
