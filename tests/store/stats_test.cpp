/*
 * Checks how keyword rows are reduced to top-10 and top-30 counts, an average position and an
 * average change. Small builders turn a Yandex and a Google cell into a row. A table of single
 * rows then pins each counting rule, and a mixed list checks the averaging and the copy into a
 * project summary. The rows are built in memory, so no database is needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/stats.h"

namespace talvex::store {
namespace {

struct Cell {
  std::optional<std::int64_t> position;
  std::string status = "found";
  std::string error;
  std::optional<std::int64_t> previous;
};

// The previous position carries no status or error of its own here; only the number is set.
model::KeywordRow row(Cell yandex, Cell google, bool active = true) {
  model::KeywordRow r;
  r.active = active;
  r.yandex.position = yandex.position;
  r.yandex.status = yandex.status;
  r.yandex.error = yandex.error;
  r.yandex.previous.position = yandex.previous;
  r.google.position = google.position;
  r.google.status = google.status;
  r.google.error = google.error;
  r.google.previous.position = google.previous;
  return r;
}

Cell at(std::optional<std::int64_t> position, std::string status = "found", std::string error = "",
        std::optional<std::int64_t> previous = std::nullopt) {
  return Cell{position, std::move(status), std::move(error), previous};
}

// Stands for an engine that gave no result, so the other cell alone decides the row.
const Cell kNone = at(std::nullopt, "not_checked");

TEST(CurrentStatsTest, FiguresOfSingleRows) {
  struct Case {
    const char* name;
    model::KeywordRow row;
    CurrentStats want;
  };
  // Wanted values are top 10, top 30, average, change. The change is best previous minus best
  // current, whichever engines they come from: previous 3 and 2 against current 5 and 7 give 2 - 5
  // = -3.
  const std::vector<Case> cases = {
      {"equal positions count for Yandex", row(at(7), at(7)), {1, 1, 7.0, std::nullopt}},
      {"the smaller Google position wins", row(at(12), at(9)), {1, 1, 9.0, std::nullopt}},
      {"top 30 only", row(at(25), kNone), {0, 1, 25.0, std::nullopt}},
      {"an error text voids a found cell", row(at(3, "found", "сбой"), kNone), {}},
      {"position 0 is no position", row(at(0), kNone), {}},
      {"negative is no position", row(at(-4), kNone), {}},
      {"not_found is no position", row(at(5, "not_found"), kNone), {}},
      {"previous from another engine",
       row(at(5, "found", "", 3), at(7, "found", "", 2)),
       {1, 1, 5.0, -3.0}},
      {"only Yandex enters the change", row(at(5, "found", "", 8), at(7)), {1, 1, 5.0, 3.0}},
      {"previous 0 does not enter", row(at(5, "found", "", 0), kNone), {1, 1, 5.0, std::nullopt}},
      {"a previous without a current does not enter",
       row(at(std::nullopt, "error", "", 4), at(50)),
       {0, 0, 50.0, std::nullopt}},
      {"inactive rows are skipped", row(at(1, "found", "", 9), at(1), false), {}},
  };
  for (const auto& [name, r, want] : cases) {
    EXPECT_EQ(currentStatsFromKeywordRows({r}), want) << name;
  }
}

TEST(CurrentStatsTest, AveragesArePlainDivisionsOverCountedRows) {
  std::vector<model::KeywordRow> rows = {
      row(at(1, "found", "", 4), kNone),         // best 1, change 3
      row(at(2), kNone),                         // best 2, no change
      row(kNone, at(40, "found", "", 30)),       // best 40, change -10
      row(kNone, kNone),                         // nothing
      row(at(3, "found", "", 1), at(3), false),  // inactive
  };
  auto stats = currentStatsFromKeywordRows(rows);
  EXPECT_EQ(stats.top10, 2);
  EXPECT_EQ(stats.top30, 2);
  ASSERT_TRUE(stats.average.has_value());
  EXPECT_DOUBLE_EQ(*stats.average, 43.0 / 3.0);
  ASSERT_TRUE(stats.delta.has_value());
  // Only rows with both a previous and a current position enter: previous 4 + 30 = 34, current 1 +
  // 40 = 41, so the change is -7 / 2 = -3.5.
  EXPECT_DOUBLE_EQ(*stats.delta, (34.0 - 41.0) / 2.0);

  model::ProjectSummary summary;
  applyCurrentStats(summary, stats);
  EXPECT_TRUE(summary.statsLoaded);
  EXPECT_EQ(summary.top10, 2);
  EXPECT_EQ(summary.average, stats.average);
}

TEST(CurrentStatsTest, NoRowsGiveZeroCountsAndAbsentFigures) {
  EXPECT_EQ(currentStatsFromKeywordRows({}), CurrentStats{});
}

}  // namespace
}  // namespace talvex::store
