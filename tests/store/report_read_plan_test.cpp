// How many cells a report reads, and how many steps SQLite takes for it, to show a project whose
// history a user shaped again and again: one selection re-checked in every newest run, or many
// older runs corrected. Each view must read about what it reads of the same project without
// them, not every cell of every run.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "report_fixture.h"
#include "store/run_digests.h"

namespace talvex::store {
namespace {

constexpr int kKeywords = 300;
constexpr int kRuns = 30;

class ReportReadPlanTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "{}) INSERT INTO keywords(project_id, phrase, sort_order, active) "
                     "SELECT 'p', 'фраза ' || i, i, 1 FROM n",
                     kKeywords));
    // Dense runs d00 (the oldest) to d29 on both engines; the frequency is never checked.
    for (int r = 0; r < kRuns; ++r)
      addRun(fmt::format("d{:02d}", r), r, "1");
  }

  // A finished run on day `day` checking both engines of the keywords `which` selects.
  void addRun(const std::string& id, int day, const std::string& which) {
    exec(fmt::format("INSERT INTO checks(id, project_id, status, started_at, completed_at, "
                     "total_items) SELECT '{}', 'p', 'completed', '{}', '2027-01-01T00:00:00Z', "
                     "2 * COUNT(*) FROM keywords WHERE project_id = 'p' AND ({})",
                     id, timeOfDay(day), which));
    exec(fmt::format("INSERT INTO positions(check_id, keyword_id, engine, position, url, "
                     "provider, duration_ms, error, check_depth) SELECT '{}', k.id, e.engine, "
                     "1 + (k.id + {}) % 90, '', 'xmlriver', 1, '', 100 FROM keywords k, "
                     "(SELECT 'yandex' AS engine UNION ALL SELECT 'google') e "
                     "WHERE k.project_id = 'p' AND ({})",
                     id, day, which));
    // The digest of its cells, as its end writes it.
    exec("INSERT OR REPLACE INTO run_cell_digests SELECT * FROM (" + runDigestsFromCellsSQL() +
         ") WHERE check_id = '" + id + "'");
  }

  // `runs` newer runs s00, s01, ..., checking the selections in turn, in place of any before.
  void reCheck(int runs, const std::vector<const char*>& selections) {
    exec("DELETE FROM checks WHERE id LIKE 's%'");
    for (int r = 0; r < runs; ++r)
      addRun(fmt::format("s{:02d}", r), kRuns + r,
             selections[static_cast<std::size_t>(r) % selections.size()]);
  }

  static std::string timeOfDay(int day) {
    return fmt::format("2026-{:02d}-{:02d}T10:00:00Z", 1 + day / 28, 1 + day % 28);
  }

  // The cells each view reads (the current view, the latest run's, the view at run d15), and
  // the steps of its report statement.
  struct Reads {
    std::uint64_t current = 0, latest = 0, middle = 0;
    std::uint64_t currentSteps = 0, latestSteps = 0, middleSteps = 0;
  };
  Reads reads() {
    Reads out;
    std::uint64_t* steps = nullptr;
    auto count = [&](auto&& view) {
      const ReportReadCounts before = reportReadsForTesting();
      view();
      const ReportReadCounts& after = reportReadsForTesting();
      *steps = after.steps - before.steps;
      return after.cellsByRun - before.cellsByRun + after.cellsByKeyword - before.cellsByKeyword;
    };
    steps = &out.currentSteps;
    out.current = count([&] {
      auto d = projectDetail(store(), ctx(), "p");
      ASSERT_TRUE(d.has_value()) << d.error().text();
      EXPECT_EQ(d->keywords.size(), static_cast<std::size_t>(kKeywords));
    });
    steps = &out.latestSteps;
    out.latest = count([&] {
      auto d = latestProjectDetail(store(), ctx(), "p");
      ASSERT_TRUE(d.has_value()) << d.error().text();
    });
    steps = &out.middleSteps;
    out.middle = count([&] {
      auto d = projectDetailAt(store(), ctx(), "p", "d15");
      ASSERT_TRUE(d.has_value()) << d.error().text();
    });
    return out;
  }

  // Each view of `now` reads at most `extra` cells more than the same view of `dense`.
  static void expectNear(const Reads& now, const Reads& dense, std::uint64_t extra) {
    EXPECT_LE(now.current, dense.current + extra) << "current view, dense " << dense.current;
    EXPECT_LE(now.latest, dense.latest + extra) << "latest view, dense " << dense.latest;
    EXPECT_LE(now.middle, dense.middle + extra) << "view at a run, dense " << dense.middle;
  }

  // Each view of `now` takes at most `factor` times the steps of the same view of `dense`.
  static void expectStepsNear(const Reads& now, const Reads& dense, double factor) {
    auto bound = [factor](std::uint64_t steps) { return factor * static_cast<double>(steps); };
    EXPECT_LE(static_cast<double>(now.currentSteps), bound(dense.currentSteps))
        << "current view, dense " << dense.currentSteps;
    EXPECT_LE(static_cast<double>(now.latestSteps), bound(dense.latestSteps))
        << "latest view, dense " << dense.latestSteps;
    EXPECT_LE(static_cast<double>(now.middleSteps), bound(dense.middleSteps))
        << "view at a run, dense " << dense.middleSteps;
  }

  // Every cell of the runs before `before` corrected (to its stored value again).
  void correctRunsBefore(const std::string& before) {
    exec("INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, engine, position, "
         "frequency, url, provider, duration_ms, error, result_status, check_depth, revision_ns, "
         "event_id) SELECT p.check_id, p.keyword_id, k.phrase, p.engine, p.position, NULL, "
         "p.url, p.provider, p.duration_ms, p.error, p.result_status, p.check_depth, 1, 'e' || "
         "p.id FROM positions p JOIN keywords k ON k.id = p.keyword_id WHERE p.check_id < '" +
         before + "'");
  }
};

// One run's cells on both engines.
constexpr std::uint64_t kRunCells = 2 * kKeywords;

TEST_F(ReportReadPlanTest, ASelectionReCheckedInEveryNewestRunReadsTheRunsNotEveryCell) {
  const Reads dense = reads();
  // Half the keywords re-checked in each of 10 newer runs: once they are closed, one more dense
  // run closes the other half, where reading them keyword by keyword reads all their cells.
  for (int r = 0; r < 10; ++r)
    addRun(fmt::format("s{:02d}", r), kRuns + r, "id % 2 = 0");
  expectNear(reads(), dense, 10 * kRunCells / 2 + 4 * kRunCells);
}

// A selection re-checked again and again, alone or with others: each view reads the rows of
// about the cells it reads of the dense project (the newest runs, then one or two dense runs),
// not the rows of every run in between, whose cells all fall in columns closed already.
TEST_F(ReportReadPlanTest, ReCheckedSelectionsReadTheRowsOfOpenCellsOnly) {
  struct Case {
    const char* name;
    int runs;
    std::vector<const char*> selections;  // taken in turn, oldest newer run first
  };
  const Case cases[] = {
      {"half the keywords in 10 newer runs", 10, {"id % 2 = 0"}},
      {"2, 10 and 50 % of them in turn over 40 newer runs",
       40,
       {"(id - 1) % 2 = 0", "(id - 1) % 10 = 0", "(id - 1) % 50 = 0"}},
  };
  const Reads dense = reads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reCheck(c.runs, c.selections);
    const ReportReadCounts before = reportReadsForTesting();
    expectNear(reads(), dense, 2 * kRunCells);
    const ReportReadCounts& after = reportReadsForTesting();
    EXPECT_GT(after.runsReadByFold + after.runsKnownClosed,
              before.runsReadByFold + before.runsKnownClosed);
  }
}

// The runs between the newest ones and the older dense runs checked the same cells as two newer
// runs: they are known closed from their digests, and not one of their index entries is looked
// at. Only the first runs of each selection, before two newer runs of it were read, are, and the
// first few cells of the dense runs below them, which are then read whole (at most four looked at
// for each of 16 taken, in two runs of each of the three views).
TEST_F(ReportReadPlanTest, RunsOfASelectionReadTwiceAreNotLookedAt) {
  constexpr std::uint64_t kProbes = 3 * 2 * 4 * 16;
  struct Case {
    const char* name;
    int runs;
    std::vector<const char*> selections;
    std::uint64_t lookedAt;  // at most, over the three views
  };
  const Case cases[] = {
      {"half the keywords in 10 newer runs", 10, {"id % 2 = 0"}, kProbes},
      // In each view, one run of each selection before two newer ones of it.
      {"2, 10 and 50 % of them in turn over 40 newer runs",
       40,
       {"(id - 1) % 2 = 0", "(id - 1) % 10 = 0", "(id - 1) % 50 = 0"},
       kProbes + 3 * (kRunCells / 2 + kRunCells / 10 + kRunCells / 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reCheck(c.runs, c.selections);
    const ReportReadCounts before = reportReadsForTesting();
    reads();
    const ReportReadCounts& after = reportReadsForTesting();
    EXPECT_LE(after.cellsLookedAt - before.cellsLookedAt, c.lookedAt);
    EXPECT_GT(after.runsKnownClosed, before.runsKnownClosed);
  }
}

TEST_F(ReportReadPlanTest, CorrectionsOfManyOlderRunsAreNotReadWhereNoneCanShow) {
  const Reads dense = reads();
  // Every cell of the oldest 18 runs corrected.
  correctRunsBefore("d18");
  expectNear(reads(), dense, 4 * kRunCells);
}

TEST_F(ReportReadPlanTest, CorrectionsOfOlderRunsAreNotReadBehindNewerStoredCells) {
  const Reads dense = reads();
  correctRunsBefore("d18");
  const Reads now = reads();
  // The newest runs' stored cells close every search column before a correction could enter:
  // the current and latest views read at most one corrected run, which tells the fold that the
  // corrections fill nothing (the frequency, never checked, stays open). The view at d15 shows
  // that run's corrections and the ones of d14 before it, one more cell for each cell it shows.
  EXPECT_LE(now.current, dense.current + kRunCells) << "current view";
  EXPECT_LE(now.latest, dense.latest + kRunCells) << "latest view";
  EXPECT_LE(now.middle, dense.middle + 2 * kRunCells) << "view at a run";
}

// A database whose tables have statistics (ANALYZE, run by the sqlite3 shell or on a copy) shows
// its views in about the steps it takes without them: a column read by keyword looks up its own
// cells, and no table of cells is scanned whole first (for a Bloom filter over it).
TEST_F(ReportReadPlanTest, StatisticsMakeNoViewDearer) {
  struct Case {
    const char* name;
    std::function<void()> shape;
  };
  const Case cases[] = {
      {"every run but the newest two corrected", [this] { correctRunsBefore("d28"); }},
      {"half the keywords re-checked in 10 newer runs",
       [this] {
         for (int r = 0; r < 10; ++r)
           addRun(fmt::format("s{:02d}", r), kRuns + r, "id % 2 = 0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM report_cell_overlays");
    exec("DELETE FROM checks WHERE id LIKE 's%'");
    exec("DROP TABLE IF EXISTS sqlite_stat1");
    c.shape();
    const Reads without = reads();
    exec("ANALYZE");
    expectStepsNear(reads(), without, 1.1);
  }
}

// Corrections of runs whose columns newer stored cells have closed cost the views of the newer
// runs nothing: the current and latest views read the cells of the same project without them
// and take about its steps (the frequency, never checked, stays open: its corrections are looked
// up run by run and there are none). The view at d15 reads the corrections of d15 and d14 instead
// of their stored cells, which they replace, and nothing of the older corrected runs.
TEST_F(ReportReadPlanTest, CorrectionsThatCannotShowCostNoView) {
  // The columns the view at d15 reads by keyword (none: the frequency, never checked, is read run
  // by run).
  auto keywordReadsAtD15 = [this] {
    const std::int64_t before = reportReadsForTesting().keywordsRead;
    auto d = projectDetailAt(store(), ctx(), "p", "d15");
    EXPECT_TRUE(d.has_value()) << d.error().text();
    return reportReadsForTesting().keywordsRead - before;
  };
  const Reads dense = reads();
  const std::int64_t denseKeywordReads = keywordReadsAtD15();
  correctRunsBefore("d18");
  EXPECT_EQ(keywordReadsAtD15(), denseKeywordReads) << "keyword reads at a run";
  const Reads now = reads();
  EXPECT_EQ(now.current, dense.current) << "current view";
  EXPECT_EQ(now.latest, dense.latest) << "latest view";
  EXPECT_EQ(now.middle, dense.middle) << "view at a run";
  expectStepsNear(now, dense, 1.05);
}

}  // namespace
}  // namespace talvex::store
