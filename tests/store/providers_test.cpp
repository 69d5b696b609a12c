/*
 * Checks how the store keeps provider settings: listing the rows, saving account facts, saving
 * settings and looking up a service's user. No test inserts a provider, so the tests rest on the
 * rows the fixture's store starts with. Writes go through the store's own functions, while most
 * stored values are read back as raw SQL text, so a mistake shared by the writer and the reader
 * still shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/providers.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

class ProvidersTest : public testkit::StoreTest {
protected:
  // The assertion returns from this helper alone: after a failed save the calling test is marked
  // failed but runs on.
  void setAccount() {
    model::ProviderAccount account;
    account.balanceCheckedAt = "2026-03-01T10:00:00+03:00";
    account.currency = "RUB";
    account.costPer1000 = {{"yandex", 12.5}, {"google", 20}};
    account.availableThreads = {{"yandex", 10}};
    account.accountStatus = "ready";
    auto st = saveProviderAccount(store(), Context::background(), "xmlriver", 150.25, account);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // In SQL, joining NULL with text gives NULL, so an absent balance is turned into the word first.
  // A row without facts then reads "NULL {}".
  std::string account() {
    return scalar("SELECT COALESCE(balance, 'NULL') || ' ' || account_json FROM provider_settings "
                  "WHERE id = 'xmlriver'");
  }
};

TEST_F(ProvidersTest, ListsSeedRowsByPriorityThenId) {
  auto list = providerSettings(store(), Context::background());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& p : *list)
    ids.push_back(p.id);
  // Sorting by id alone would put parsec first, so this order shows that priority decides before
  // the id.
  EXPECT_EQ(ids, (std::vector<std::string>{"xmlriver", "xmlstock", "parsec", "xmlproxy"}));
  EXPECT_EQ(list->front().name, "XMLRiver");
  EXPECT_EQ(list->front().status, "idle");
  EXPECT_FALSE(list->front().balance.has_value());
  EXPECT_FALSE(list->front().configured);
}

TEST_F(ProvidersTest, AccountFactsAreStoredCompactAndReadBack) {
  setAccount();
  // The map keys come out sorted, google before yandex although yandex was set first; the whole
  // number 20 is written as 20.0, and empty fields keep their place.
  EXPECT_EQ(account(),
            R"(150.25 {"balanceCheckedAt":"2026-03-01T10:00:00+03:00","currency":"RUB",)"
            R"("tariff":"","costPer1000":{"google":20.0,"yandex":12.5},)"
            R"("availableThreads":{"yandex":10},"accountStatus":"ready","lastError":""})");
  auto list = providerSettings(store(), Context::background());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().balance, std::optional<double>(150.25));
  EXPECT_EQ(list->front().account.costPer1000.at("yandex"), 12.5);
  EXPECT_EQ(list->front().account.accountStatus, "ready");

  auto unknown = saveProviderAccount(store(), Context::background(), "nope", std::nullopt, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "неизвестный сервис");
}

TEST_F(ProvidersTest, DamagedAccountTextListsEmptyFacts) {
  // Two degrees of damage: text that does not parse loses all the facts, while a value of the
  // wrong type loses just its own field, so the tariff beside the numeric currency survives.
  exec("UPDATE provider_settings SET account_json = '{not json' WHERE id = 'xmlriver'");
  exec("UPDATE provider_settings SET account_json = '{\"currency\":5,\"tariff\":\"Pro\"}' "
       "WHERE id = 'xmlstock'");
  auto list = providerSettings(store(), Context::background());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ((*list)[0].account, model::ProviderAccount{});
  EXPECT_EQ((*list)[1].account.currency, "");
  EXPECT_EQ((*list)[1].account.tariff, "Pro");
}

TEST_F(ProvidersTest, SavingSettingsClearsAccountFactsOnlyWhenTheAccountChanges) {
  // Input is normalised on saving: " 42 " is trimmed to 42, priority 0 becomes 100 and concurrency
  // -3 becomes 8.
  ASSERT_TRUE(saveProviderSettings(store(), Context::background(), "xmlriver", true, " 42 ", "", 0,
                                   -3, true));
  EXPECT_EQ(scalar("SELECT enabled || ':' || user_id || ':' || priority || ':' || "
                   "max_concurrency || ':' || use_mirror FROM provider_settings WHERE id = "
                   "'xmlriver'"),
            "1:42:100:8:1");
  setAccount();
  const std::string facts = account();

  struct Case {
    const char* what;
    const char* user;
    const char* key;
    bool cleared;
  };
  // The user saved above is 42, so the first three cases vary the key alone. The changed user
  // comes last because a later case with 42 would itself be a change from 43.
  const std::vector<Case> cases = {
      {"same user, no key", "42", "", false},
      {"same user, blank key", "42", "   ", false},
      {"same user, new key", "42", "secret-key", true},
      {"other user", "43", "", true},
  };
  for (const auto& [what, user, key, cleared] : cases) {
    // An earlier case may have cleared the facts, so each one starts by writing them again.
    setAccount();
    auto st = saveProviderSettings(store(), Context::background(), "xmlriver", false, user, key, 5,
                                   500, false);
    ASSERT_TRUE(st.has_value()) << what << ": " << st.error().text();
    EXPECT_EQ(account(), cleared ? std::string("NULL {}") : facts) << what;
  }
  // Positive values are stored as given, even a concurrency of 500.
  EXPECT_EQ(scalar("SELECT priority || ':' || max_concurrency FROM provider_settings WHERE id = "
                   "'xmlriver'"),
            "5:500");
  // The key reaches no column.
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_settings WHERE instr(id || name || user_id || "
                  "account_json || status, 'secret-key') > 0"),
            0);

  auto unknown =
      saveProviderSettings(store(), Context::background(), "nope", true, "", "", 1, 1, false);
  ASSERT_FALSE(unknown.has_value());
  // This wording differs from the one saveProviderAccount gives for an unknown id.
  EXPECT_EQ(unknown.error().text(), "неизвестный провайдер");
}

TEST_F(ProvidersTest, UserOfAServiceOrNoRows) {
  // A blank user is stored as an empty string, and looking it up succeeds; ErrNoRows is kept for
  // an id without a row.
  ASSERT_TRUE(saveProviderSettings(store(), Context::background(), "xmlstock", true, "   ", "", 1,
                                   1, false));
  auto user = providerUser(store(), Context::background(), "xmlstock");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, "");
  auto missing = providerUser(store(), Context::background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));
}

}  // namespace
}  // namespace talvex::store
