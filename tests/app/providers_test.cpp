/*
 * Checks how a service's own limit and its reported account data combine into concurrency limits,
 * and how the app saves, lists and refreshes service settings. The limit tests call free functions
 * with a fixed clock value, so they need no database. The others open an app through the fixture,
 * save settings with saveProvider, and then look at the result from several sides: the returned
 * list, the database row and the key store. Saving comes before every other step there, because a
 * service's status, its account refresh and the life of the router's counters depend on what was
 * saved.
 */
#include <functional>

#include "app_fixture.h"
#include "core/atomic_file.h"

namespace talvex::app::testing {
namespace {

// A constant time makes the age limits exact: a check 24 hours old can be tested on the boundary
// itself.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

// Leaves the account part untouched, so a case built from this alone shows the limits used when no
// account data exists.
model::ProviderSummary service(std::string id, std::int64_t limit) {
  model::ProviderSummary s;
  s.id = std::move(id);
  s.enabled = true;
  s.maxConcurrency = limit;
  return s;
}

// The age is subtracted from kNow, so a negative one gives a time in the future: -120s becomes
// kNow plus two minutes.
model::ProviderSummary withAccount(model::ProviderSummary s, std::chrono::seconds age,
                                   std::map<std::string, std::int64_t> threads,
                                   std::map<std::string, bool> available = {}) {
  s.account.accountStatus = "ready";
  s.account.balanceCheckedAt = formatUTCNano(kNow - age);
  s.account.availableThreads = std::move(threads);
  s.account.engineAvailable = std::move(available);
  return s;
}

TEST(ProviderLimits, TableOfServicesAndAccountData) {
  using Limits = std::optional<std::map<std::string, std::int64_t>>;
  using M = std::map<std::string, std::int64_t>;
  // An empty engines value means the service has no limits per engine. That differs from a map
  // holding 0, which means the engine is known but unavailable.
  struct Case {
    std::string name;
    model::ProviderSummary summary;
    std::int64_t shared;
    Limits engines;
  };
  // Reported threads replace an engine's default and are then cut to the shared limit. With limit
  // 8 and yandex 10, google 10, wordstat 3, the result is 8, 8 and 3, where the wordstat count
  // appears as frequency. Engines without a usable count keep their default, 5 for xmlriver.
  // Account data older than 24 hours or two minutes ahead of the clock is ignored as a whole,
  // while a count of 101 is ignored by itself.
  std::vector<Case> cases{
      {"river without account", service("xmlriver", 16), 16,
       M{{"yandex", 5}, {"google", 5}, {"frequency", 5}}},
      {"river with threads",
       withAccount(service("xmlriver", 16), 60s, {{"yandex", 10}, {"google", 10}, {"wordstat", 3}}),
       16, M{{"yandex", 10}, {"google", 10}, {"frequency", 3}}},
      {"river threads capped by limit",
       withAccount(service("xmlriver", 8), 60s, {{"yandex", 10}, {"google", 10}, {"wordstat", 3}}),
       8, M{{"yandex", 8}, {"google", 8}, {"frequency", 3}}},
      {"river frequency under its own name",
       withAccount(service("xmlriver", 16), 60s, {{"frequency", 7}}), 16,
       M{{"yandex", 5}, {"google", 5}, {"frequency", 7}}},
      {"river no wordstat threads", withAccount(service("xmlriver", 16), 60s, {{"yandex", 9}}), 16,
       M{{"yandex", 9}, {"google", 5}, {"frequency", 5}}},
      {"stock", service("xmlstock", 80), 80, M{{"yandex", 20}, {"google", 50}}},
      {"stock google stays capped", withAccount(service("xmlstock", 80), 60s, {{"google", 70}}), 80,
       M{{"yandex", 20}, {"google", 50}}},
      {"proxy", service("xmlproxy", 30), 30, std::nullopt},
      {"engine unavailable",
       withAccount(service("xmlriver", 16), 60s, {{"google", 9}}, {{"google", false}}), 16,
       M{{"yandex", 5}, {"google", 0}, {"frequency", 5}}},
      {"stale after 25 hours",
       withAccount(service("xmlriver", 16), std::chrono::hours(25), {{"yandex", 10}}), 16,
       M{{"yandex", 5}, {"google", 5}, {"frequency", 5}}},
      {"fresh at exactly 24 hours",
       withAccount(service("xmlriver", 16), std::chrono::hours(24), {{"yandex", 10}}), 16,
       M{{"yandex", 10}, {"google", 5}, {"frequency", 5}}},
      {"two minutes in the future", withAccount(service("xmlriver", 16), -120s, {{"yandex", 10}}),
       16, M{{"yandex", 5}, {"google", 5}, {"frequency", 5}}},
      {"thread count over 100 ignored",
       withAccount(service("xmlriver", 16), 60s, {{"yandex", 101}}), 16,
       M{{"yandex", 5}, {"google", 5}, {"frequency", 5}}},
      {"limit 0 counts as 1", service("xmlriver", 0), 1,
       M{{"yandex", 1}, {"google", 1}, {"frequency", 1}}},
      {"limit 500 counts as 100", service("xmlproxy", 500), 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared limit is held between 1 and 100 whatever the settings say: 0 gives 1 and 500
    // gives 100.
    EXPECT_EQ(providerConcurrency(c.summary), c.shared);
    EXPECT_EQ(providerEngineConcurrency(kNow, c.summary), c.engines);
  }
}

TEST(ProviderLimits, CapacitiesOfEnabledRoutedServices) {
  auto disabled = service("xmlstock", 10);
  disabled.enabled = false;
  CapacityMap caps = providerRouterCapacities(
      {service("xmlriver", 16), disabled, service("xmlproxy", 30), service("parsec", 8)}, kNow);
  // The size must be asserted first, because operator[] below would insert a default entry for a
  // missing service. Two remain of four: the disabled one and parsec are left out.
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps["xmlriver"], (ProviderRouterCapacity{16, true, 5, 5, 5}));
  // With no limits per engine the flag is false and the three engine fields are 0, so the zeros
  // here do not mean a blocked engine.
  EXPECT_EQ(caps["xmlproxy"], (ProviderRouterCapacity{30, false, 0, 0, 0}));
}

TEST_F(AppTest, SaveProviderKeepsTheKeyOutOfTheDatabase) {
  open(options());
  model::ProviderConfig c;
  // The id is trimmed and lower-cased before use, so this saves under "xmlriver". The key is
  // trimmed as well.
  c.id = "  XMLRiver ";
  c.enabled = true;
  c.user = "u1";
  c.key = "  secret-key-42  ";
  c.maxConcurrency = 4;
  ASSERT_TRUE(app->saveProvider(c).has_value());
  EXPECT_EQ(keys.all(), (std::map<std::string, std::string>{{"xmlriver", "secret-key-42"}}));

  // An empty key keeps the stored one.
  c.key = "";
  c.user = "u2";
  ASSERT_TRUE(app->saveProvider(c).has_value());
  EXPECT_EQ(keys.all().at("xmlriver"), "secret-key-42");
  EXPECT_EQ(scalar("SELECT user_id FROM provider_settings WHERE id = 'xmlriver'"), "u2");

  ASSERT_TRUE(app->close().has_value());
  for (const char* file : {"talvex.db", "talvex.db-wal"}) {
    auto bytes = readFileLimited(dir() / file, 64u << 20);
    // SQLite normally removes the WAL file when the last connection closes, so its absence after
    // close() is expected.
    if (!bytes) continue;
    EXPECT_EQ(bytes->find("secret-key-42"), std::string::npos) << file;
  }
}

// A refused save changes nothing: neither the service's row nor its stored key.
TEST_F(AppTest, SaveProviderRefusalsChangeNothing) {
  open(options());
  model::ProviderConfig before;
  before.id = "xmlstock";
  before.enabled = true;
  before.user = "old-user";
  before.key = "old-key";
  before.priority = 7;
  before.maxConcurrency = 3;
  ASSERT_TRUE(app->saveProvider(before).has_value());
  // Joining the columns into one string lets a single comparison notice a change in any of the
  // four.
  const std::string rowSql = "SELECT enabled || '|' || user_id || '|' || priority || '|' || "
                             "max_concurrency FROM provider_settings WHERE id = 'xmlstock'";
  const std::string row = scalar(rowSql);
  ASSERT_EQ(row, "1|old-user|7|3");

  // arrange puts a fault in place just before the save and heal removes it just after; both are
  // empty where the input itself is refused.
  struct Case {
    std::string what;
    std::string id;
    std::string key;
    std::function<void()> arrange;
    std::function<void()> heal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown service", "yandex", "k", [] {}, [] {}, "неизвестный провайдер"},
      {"key over 2560 bytes", "xmlstock", std::string(2561, 'k'), [] {}, [] {},
       "сохранить ключ в системном хранилище: ключ API длиннее 2560 байт"},
      {"keyring refuses", "xmlstock", "new-key", [&] { keys.failWrites = true; },
       [&] { keys.failWrites = false; },
       "сохранить ключ в системном хранилище: хранилище отказало"},
      {"settings cannot be written", "xmlstock", "new-key",
       [&] {
         // The row already exists, so the save reaches an UPDATE and the trigger aborts it with
         // this text. The new key must not survive that failure either, which the key comparison
         // in the loop checks.
         exec("CREATE TRIGGER no_save BEFORE UPDATE ON provider_settings "
              "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
       },
       [&] { exec("DROP TRIGGER no_save"); }, "диск полон"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::ProviderConfig changed;
    changed.id = c.id;
    changed.enabled = false;
    changed.user = "new-user";
    changed.key = c.key;
    changed.priority = 1;
    changed.maxConcurrency = 9;
    c.arrange();
    auto r = app->saveProvider(changed);
    // Heals before the first ASSERT, which would leave the test at once, and before the next case
    // meets the same fault.
    c.heal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(scalar(rowSql), row);
    EXPECT_EQ(keys.all(), (std::map<std::string, std::string>{{"xmlstock", "old-key"}}));
  }
  // A key of exactly 2560 bytes is taken.
  before.key = std::string(2560, 'k');
  ASSERT_TRUE(app->saveProvider(before).has_value());
  EXPECT_EQ(keys.all().at("xmlstock").size(), 2560u);
}

TEST_F(AppTest, ServiceListMarksConfiguredServices) {
  open(options());
  model::ProviderConfig c;
  c.id = "xmlriver";
  c.enabled = true;
  c.user = "u";
  c.key = "k";
  ASSERT_TRUE(app->saveProvider(c).has_value());
  // The user and key carry over from the first save, so both services are configured and only the
  // enabled flag separates "ready" from "idle".
  c.id = "xmlstock";
  c.enabled = false;
  ASSERT_TRUE(app->saveProvider(c).has_value());
  auto list = app->providerSummaries(Context::background());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::map<std::string, std::pair<bool, std::string>> got;
  for (const auto& s : *list)
    got[s.id] = {s.configured, s.status};
  EXPECT_EQ(got["xmlriver"], std::make_pair(true, std::string("ready")));
  EXPECT_EQ(got["xmlstock"], std::make_pair(true, std::string("idle")));
  EXPECT_EQ(got["parsec"], std::make_pair(false, std::string("not_configured")));

  // A key store that cannot be read counts as not configured.
  keys.failReads = true;
  list = app->providerSummaries(Context::background());
  ASSERT_TRUE(list.has_value());
  for (const auto& s : *list)
    EXPECT_EQ(s.status, "not_configured") << s.id;
}

TEST_F(AppTest, KeptRouterShowsHealthUntilServicesAreSaved) {
  openWithProject();
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // The check runs on after startCheck returns, so the counters are read only once the job has
  // reported its end.
  ASSERT_TRUE(events.waitDone(job->id));
  // Gives 0 also when the service is not in the list, so the first expectation below needs both an
  // entry and a counted success.
  auto successes = [&] {
    auto list = app->providerSummaries(Context::background());
    EXPECT_TRUE(list.has_value());
    for (const auto& s : *list) {
      if (s.id == "xmlriver") return s.successfulRequests;
    }
    return std::uint64_t{0};
  };
  EXPECT_GT(successes(), 0u);  // the router is kept between checks
  model::ProviderConfig c;
  c.id = "xmlriver";
  c.enabled = true;
  c.user = river.user();
  c.maxConcurrency = 8;
  ASSERT_TRUE(app->saveProvider(c).has_value());
  EXPECT_EQ(successes(), 0u);  // dropped by the save
}

TEST_F(AppTest, RefreshProviderStatsSavesAccountDataOfConfiguredServices) {
  AppOptions o = options();
  std::atomic<int> asked{0};
  // Replaces the account request with a fixed answer, counts the calls, and checks that the client
  // got the key as stored: " k " was saved and "k" arrives.
  o.accountFetcher = [&](const provider::APIProvider& client, const Context&) {
    ++asked;
    provider::AccountInfo info;
    info.balance = 12.5;
    info.currency = "RUB";
    info.status = "ready";
    info.checkedAt = clock.now();
    info.availableThreads = {{"yandex", 2}};
    EXPECT_EQ(client.config().key, "k");
    return info;
  };
  open(std::move(o));
  auto none = app->refreshProviderStats();
  ASSERT_TRUE(none.has_value()) << none.error().text();
  // Before any service is configured a refresh succeeds without asking for an account.
  EXPECT_EQ(asked.load(), 0);

  model::ProviderConfig c;
  c.id = "xmlriver";
  c.enabled = true;
  c.user = "u";
  c.key = " k ";
  ASSERT_TRUE(app->saveProvider(c).has_value());
  auto list = app->refreshProviderStats();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(asked.load(), 1);
  for (const auto& s : *list) {
    if (s.id != "xmlriver") continue;
    EXPECT_EQ(s.balance, 12.5);
    EXPECT_EQ(s.account.accountStatus, "ready");
    EXPECT_EQ(s.account.availableThreads.at("yandex"), 2);
  }
}

}  // namespace
}  // namespace talvex::app::testing
