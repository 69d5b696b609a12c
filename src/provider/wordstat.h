// Yandex Wordstat frequency through XMLRiver: the query text of the five Wordstat modes, the
// check of a frequency request before a run, and the two readings of Wordstat's answers (the
// monthly total, and the daily figures of the previous month summed after every day of it was
// proven present exactly once). Period dates are days in a fixed UTC+3 zone.
//
// Thread contract: thread-safe (pure functions; the client's request uses only its fixed
// settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "provider/errors.h"

namespace talvex::catalog {
class RegionCatalogs;
}  // namespace talvex::catalog

namespace talvex::provider {

// One frequency cell to fetch.
struct FrequencyRequest {
  std::string query;              // the phrase as typed
  std::int64_t yandexRegion = 0;  // used when the settings name no region; 0 = all regions
  model::WordstatSettings settings;
  std::vector<std::string> allowedProviders;  // empty = every service
};

struct FrequencyResult {
  std::optional<std::int64_t> frequency;  // 0 is a value; absent on failure
  std::string provider;
  Duration duration{};
  std::optional<Error> error;
  ErrorClass errorClass;
  int retry = 0;  // set by the router
};

// The query as Wordstat gets it for `mode` ("" or "basic": as typed), or why it cannot be asked.
talvex::Result<std::string> wordstatQuery(std::string_view query, std::string_view mode);

// The settings (catalog::normalizeWordstatSettings), the region (it must be selectable in the
// Yandex catalogue) and, when the query is not empty, the query in the chosen mode.
Status validateFrequencyRequest(const FrequencyRequest& request);
Status validateFrequencyRequest(const FrequencyRequest& request,
                                const catalog::RegionCatalogs& regions);

// Whether a basic-mode phrase carries operators or minus-words and needs the daily form.
bool wordstatNeedsDaily(std::string_view query);

// The Wordstat days of a request made at `now`: the first day of the current month in UTC+3 is
// M; `last` is M minus one day; `first` is M minus one month (daily) or three months (monthly).
struct WordstatPeriod {
  std::chrono::year_month_day first;
  std::chrono::year_month_day last;
};
WordstatPeriod wordstatPeriod(TimePoint now, bool daily);
// "dd.mm.yyyy".
std::string formatWordstatDate(std::chrono::year_month_day day);

// The monthly form: the answer's totalValue (top level first, then inside "graph").
talvex::Result<std::int64_t> parseWordstatFrequency(std::string_view answer);
// The daily form: the sum of the daily values, every day from `first` to `last` present once.
talvex::Result<std::int64_t> parseWordstatDailyMonthFrequency(std::string_view answer,
                                                              std::chrono::year_month_day first,
                                                              std::chrono::year_month_day last);

}  // namespace talvex::provider
