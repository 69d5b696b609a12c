// Current statistics of a project: top 10, top 30, average position and its change, computed on
// demand from report rows and never stored.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace talvex::store {

// The four figures of a project summary.
struct CurrentStats {
  std::int64_t top10 = 0;
  std::int64_t top30 = 0;
  std::optional<double> average;  // absent when no active row has a position
  std::optional<double> delta;    // previous minus current; positive = better; absent when no row
                                  // has both a current and a previous position

  bool operator==(const CurrentStats&) const = default;
};

// An engine's current position when it can be compared: present, above 0, status "found" and no
// error text. Anything else is absent.
std::optional<std::int64_t> comparableCurrentPosition(std::optional<std::int64_t> position,
                                                      std::string_view status,
                                                      std::string_view error);

// The best of two comparable positions: Google's when strictly smaller or when Yandex has none,
// otherwise Yandex's (equal values count for Yandex).
std::optional<std::int64_t> minCurrentPosition(std::optional<std::int64_t> yandex,
                                               std::optional<std::int64_t> google);

// The figures over `rows`; inactive rows are skipped. Plain real divisions, no rounding.
CurrentStats currentStatsFromKeywordRows(const std::vector<model::KeywordRow>& rows);

// The same figures gathered row by row, for rows that are never all kept: the rows added in the
// same order give the same figures to the last bit.
class CurrentStatsSum {
public:
  void add(const model::KeywordRow& row);
  CurrentStats result() const;

private:
  CurrentStats stats_;
  double bestSum_ = 0;
  std::int64_t bestCount_ = 0;
  double currentSum_ = 0;
  double previousSum_ = 0;
  std::int64_t changeCount_ = 0;
};

// Writes `stats` into the summary's Top10, Top30, Average, Delta and sets StatsLoaded.
void applyCurrentStats(model::ProjectSummary& summary, const CurrentStats& stats);

}  // namespace talvex::store
