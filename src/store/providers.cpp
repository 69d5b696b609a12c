/*
 * Reads and updates rows of provider_settings, each call running one statement inside withRead or
 * withWrite. Nothing here inserts a row, so both writers treat an update that matched nothing as
 * an unknown id. The balance and account_json columns are shared: saveProviderAccount fills them,
 * saveProviderSettings resets them when the account changes, and providerSettings turns them back
 * into a summary.
 */
#include "store/providers.h"

#include <cmath>
#include <utility>

#include "core/json.h"
#include "core/unicode.h"
#include "model/json.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// Reads what it can of stored account facts: damaged text gives empty facts, a member of the
// wrong type is skipped.
model::ProviderAccount decodeAccount(const std::string& text) {
  model::ProviderAccount account;
  auto parsed = parseStrictJson(text);
  if (!parsed || !parsed->is_object()) return account;
  const Json& j = *parsed;
  // A missing key leaves its field as default-constructed, so one bad member does not cost the
  // others.
  auto text_ = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text_("balanceCheckedAt", account.balanceCheckedAt);
  text_("currency", account.currency);
  text_("tariff", account.tariff);
  text_("accountStatus", account.accountStatus);
  text_("lastError", account.lastError);
  if (auto it = j.find("costPer1000"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // Entries are checked one by one: {"a": 2, "b": "x"} keeps a as 2.0 and drops b.
      if (value.is_number()) account.costPer1000[name] = value.get<double>();
    }
  }
  if (auto it = j.find("availableThreads"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // Stricter than the prices above: 5 is taken, while 5.0 parses as a floating-point number
      // and is skipped.
      if (value.is_number_integer()) account.availableThreads[name] = value.get<std::int64_t>();
    }
  }
  if (auto it = j.find("engineAvailable"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (value.is_boolean()) account.engineAvailable[name] = value.get<bool>();
    }
  }
  return account;
}

}  // namespace

// decodeAccount looks these members up by name, so a key renamed on the writing side alone would
// silently read back as an empty fact.
std::string providerAccountJson(const model::ProviderAccount& account) {
  return dumpJson(model::toJson(account));
}

Result<std::vector<model::ProviderSummary>> providerSettings(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) {
    std::vector<model::ProviderSummary> out;
    // The columns are read by position below, so a change to this list must be matched in the
    // getColumn indexes.
    SQLite::Statement q(tx.db(), R"sql(
SELECT id, name, user_id, enabled, priority, max_concurrency, balance, status, latency_ms,
       error_rate, use_mirror, account_json
FROM provider_settings ORDER BY priority, id
)sql");
    while (q.executeStep()) {
      model::ProviderSummary s;
      s.id = q.getColumn(0).getString();
      s.name = q.getColumn(1).getString();
      s.user = q.getColumn(2).getString();
      s.enabled = q.getColumn(3).getInt64() == 1;
      s.priority = q.getColumn(4).getInt64();
      s.maxConcurrency = q.getColumn(5).getInt64();
      // SQLite would convert NULL to 0.0, so the check keeps an unknown balance apart from a
      // balance of zero.
      if (!q.getColumn(6).isNull()) s.balance = q.getColumn(6).getDouble();
      s.status = q.getColumn(7).getString();
      s.latencyMs = q.getColumn(8).getInt64();
      s.errorRate = q.getColumn(9).getDouble();
      s.useMirror = q.getColumn(10).getInt64() == 1;
      s.account = decodeAccount(q.getColumn(11).getString());
      out.push_back(std::move(s));
    }
    return out;
  });
}

Status saveProviderSettings(Store& store, const Context& ctx, std::string_view id, bool enabled,
                            std::string_view userId, std::string_view key, std::int64_t priority,
                            std::int64_t maxConcurrency, bool useMirror) {
  // Trimmed before the comparison in the update, so " 42 " against a stored "42" does not count as
  // a new account.
  const std::string user = trimSpace(userId);
  // The key only tells whether the account changed; it is never bound into any statement.
  const bool keyGiven = !trimSpace(key).empty();
  auto changed = withWrite(store, ctx, [&](Tx& tx) {
    // SQLite evaluates every right-hand side against the row as it was, so both CASE tests see the
    // old user_id although the same statement replaces it. With the same user and no key, the
    // stored facts and balance survive a change of priority or limit.
    SQLite::Statement q(tx.db(), R"sql(
UPDATE provider_settings SET
  account_json = CASE WHEN user_id <> ?2 OR ?3 THEN '{}' ELSE account_json END,
  balance = CASE WHEN user_id <> ?2 OR ?3 THEN NULL ELSE balance END,
  enabled = ?4, user_id = ?2, priority = ?5, max_concurrency = ?6, use_mirror = ?7,
  updated_at = CURRENT_TIMESTAMP
WHERE id = ?1
)sql");
    bindText(q, 1, id);
    bindText(q, 2, user);
    q.bind(3, keyGiven ? 1 : 0);
    q.bind(4, enabled ? 1 : 0);
    q.bind(5, priority > 0 ? priority : std::int64_t{100});
    q.bind(6, maxConcurrency > 0 ? maxConcurrency : std::int64_t{8});
    q.bind(7, useMirror ? 1 : 0);
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  // SQLite counts a matched row even when its values stay the same, so saving identical settings
  // again does not end up here.
  if (*changed == 0) return fail(errors::kUnknownProvider);
  return ok();
}

Result<std::string> providerUser(Store& store, const Context& ctx, std::string_view id) {
  // The return type is spelled out because the two returns differ in type, an error and a string.
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::string> {
    SQLite::Statement q(tx.db(), "SELECT user_id FROM provider_settings WHERE id = ?");
    bindText(q, 1, id);
    if (!q.executeStep()) return fail(ErrNoRows);
    return q.getColumn(0).getString();
  });
}

Status saveProviderAccount(Store& store, const Context& ctx, std::string_view id,
                           std::optional<double> balance, const model::ProviderAccount& account) {
  const std::string text = providerAccountJson(account);
  auto changed = withWrite(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "UPDATE provider_settings SET balance = ?, account_json = ?, "
                                 "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    // NaN and infinities are stored as NULL, like an absent balance, so providerSettings later
    // reports no balance for them.
    if (balance && std::isfinite(*balance))
      q.bind(1, *balance);
    else
      q.bind(1);
    bindText(q, 2, text);
    bindText(q, 3, id);
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(errors::kUnknownService);
  return ok();
}

}  // namespace talvex::store
