/*
 * Turns keyword rows into a project's summary figures in one pass. CurrentStatsSum::add filters
 * both engines' positions, takes the better one for the average and the top counters, and gathers
 * the change apart from them; result divides only when asked. The average and the change keep
 * separate counts because a row can enter the first without entering the second. The function over
 * a whole vector runs the same accumulator, so both routes share one arithmetic.
 */
#include "store/stats.h"

namespace talvex::store {

std::optional<std::int64_t> comparableCurrentPosition(std::optional<std::int64_t> position,
                                                      std::string_view status,
                                                      std::string_view error) {
  if (!position || *position <= 0 || status != model::kStatusFound || !error.empty())
    return std::nullopt;
  return position;
}

std::optional<std::int64_t> minCurrentPosition(std::optional<std::int64_t> yandex,
                                               std::optional<std::int64_t> google) {
  if (google && (!yandex || *google < *yandex)) return google;
  return yandex;
}

namespace {

std::optional<std::int64_t> positivePrevious(std::optional<std::int64_t> previous) {
  // A zero or negative value must not pass: being smaller than a real position, it would win the
  // minimum taken in add.
  if (!previous || *previous <= 0) return std::nullopt;
  return previous;
}

}  // namespace

void CurrentStatsSum::add(const model::KeywordRow& row) {
  if (!row.active) return;
  auto yandex = comparableCurrentPosition(row.yandex.position, row.yandex.status, row.yandex.error);
  auto google = comparableCurrentPosition(row.google.position, row.google.status, row.google.error);
  if (auto best = minCurrentPosition(yandex, google)) {
    ++bestCount_;
    bestSum_ += static_cast<double>(*best);
    // Both bounds are inclusive and the counters nest: a best of 7 raises both, 25 raises only
    // top30.
    if (*best <= 10) ++stats_.top10;
    if (*best <= 30) ++stats_.top30;
  }
  // Each engine enters the change only with both a current and a previous position; the current
  // and the previous value are each the smaller among those that enter.
  std::optional<std::int64_t> yandexNow, yandexBefore, googleNow, googleBefore;
  if (auto prev = positivePrevious(row.yandex.previous.position); yandex && prev) {
    yandexNow = yandex;
    yandexBefore = prev;
  }
  if (auto prev = positivePrevious(row.google.previous.position); google && prev) {
    googleNow = google;
    googleBefore = prev;
  }
  // The two minima may come from different engines: Yandex going from 3 to 8 and Google from 9 to
  // 4 give before 3 and now 4, a change of -1.
  auto now = minCurrentPosition(yandexNow, googleNow);
  auto before = minCurrentPosition(yandexBefore, googleBefore);
  if (now && before) {
    currentSum_ += static_cast<double>(*now);
    previousSum_ += static_cast<double>(*before);
    ++changeCount_;
  }
}

CurrentStats CurrentStatsSum::result() const {
  CurrentStats stats = stats_;
  // With nothing counted the optional stays empty, which also avoids dividing by zero.
  if (bestCount_ > 0) stats.average = bestSum_ / static_cast<double>(bestCount_);
  if (changeCount_ > 0)
    stats.delta = (previousSum_ - currentSum_) / static_cast<double>(changeCount_);
  return stats;
}

CurrentStats currentStatsFromKeywordRows(const std::vector<model::KeywordRow>& rows) {
  CurrentStatsSum sum;
  for (const auto& row : rows)
    sum.add(row);
  return sum.result();
}

void applyCurrentStats(model::ProjectSummary& summary, const CurrentStats& stats) {
  summary.top10 = stats.top10;
  summary.top30 = stats.top30;
  summary.average = stats.average;
  summary.delta = stats.delta;
  summary.statsLoaded = true;
}

}  // namespace talvex::store
