// Search-service settings: the rows of `provider_settings` (one per service, seeded by the
// schema) with the user's settings and the last fetched account facts. API keys never enter the
// database: they live in the credential store; a given key only marks the account as changed.
//
// Thread contract: thread-safe; each call runs one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;

// Every service ordered by priority, then id, with its stored account facts (a damaged
// `account_json` gives empty facts, a member of the wrong type is skipped). `configured` and the
// request counters stay zero. Errors: the read's error, no list.
[[nodiscard]] Result<std::vector<model::ProviderSummary>> providerSettings(Store& store,
                                                                           const Context& ctx);

// The user's settings of one service in one update. The user id is trimmed; a changed user id or
// a non-blank key clears the stored balance and account facts; `key` itself is never stored.
// Priority 0 or less is stored as 100, a limit 0 or less as 8. Errors: "неизвестный провайдер"
// for an unknown id; database errors as they come. Changes nothing on error.
[[nodiscard]] Status saveProviderSettings(Store& store, const Context& ctx, std::string_view id,
                                          bool enabled, std::string_view userId,
                                          std::string_view key, std::int64_t priority,
                                          std::int64_t maxConcurrency, bool useMirror);

// The stored user id of a service. Errors: ErrNoRows (unwrapped) for an unknown id.
[[nodiscard]] Result<std::string> providerUser(Store& store, const Context& ctx,
                                               std::string_view id);

// Stores the balance (none: NULL) and the account facts fetched from a service. Errors:
// "неизвестный сервис" unless exactly one row changed; database errors as they come.
[[nodiscard]] Status saveProviderAccount(Store& store, const Context& ctx, std::string_view id,
                                         std::optional<double> balance,
                                         const model::ProviderAccount& account);

// The compact JSON of account facts as stored (keys in record order, object members sorted).
std::string providerAccountJson(const model::ProviderAccount& account);

}  // namespace talvex::store
