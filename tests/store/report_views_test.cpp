/*
 * Checks the SQL views that merge three sources of a report cell into one row: stored results,
 * corrections and carried values. The fixture writes the run straight into the tables, and the
 * test reads both views back as text, which shows what source wins each cell and how a row's id
 * tells its source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

// One run "c" with keywords 1 and 2: stored results, one corrected cell per column, and carried
// cells, some of which a stored or corrected cell hides.
class ReportViewsTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Ids are given, not generated, because the expected view ids are computed from them. Carried
    // row 5 competes with stored row 10 and corrected row 3 for one cell.
    exec(R"sql(
INSERT INTO projects(id, name) VALUES ('p', 'P');
INSERT INTO keywords(id, project_id, phrase) VALUES (1, 'p', 'окна'), (2, 'p', 'двери');
INSERT INTO checks(id, project_id, status, started_at) VALUES
  ('c', 'p', 'completed', '2026-01-02'), ('old', 'p', 'completed', '2026-01-01');
INSERT INTO positions(id, check_id, keyword_id, engine, position, error) VALUES
  (10, 'c', 1, 'yandex', 40, ''), (11, 'c', 1, 'google', 5, '');
INSERT INTO frequency_results(id, check_id, keyword_id, frequency) VALUES (20, 'c', 1, 70);
INSERT INTO report_cell_overlays(id, check_id, keyword_id, phrase, engine, position, frequency,
    url, provider, duration_ms, error, result_status, check_depth, revision_ns, event_id) VALUES
  (3, 'c', 1, 'окна', 'yandex', 4, NULL, 'u', 'xmlriver', 9, '', 'found', 50,
   1767225600123000000, 'e1'),
  (4, 'c', 1, 'окна', 'frequency', NULL, 80, '', 'xmlriver', 9, '', 'found', 100,
   1767225600000000000, 'e2');
INSERT INTO report_cell_carry(id, check_id, keyword_id, phrase, engine, position, frequency, url,
    provider, duration_ms, result_status, check_depth, source_check_id, checked_at) VALUES
  (5, 'c', 1, 'окна', 'yandex', 7, NULL, '', 'x', 1, 'found', 100, 'old', 't1'),
  (6, 'c', 2, 'двери', 'google', 9, NULL, '', 'x', 1, 'found', 100, 'old', 't2'),
  (7, 'c', 2, 'двери', 'frequency', NULL, 15, '', 'x', 1, 'found', 100, 'old', 't3');
)sql");
  }
};

TEST_F(ReportViewsTest, CorrectedCellsReplaceStoredOnesAndCarriedCellsOnlyFillGaps) {
  // A stored row keeps its id, a corrected one becomes -2 * id and a carried one -(2 * id + 1): 3
  // gives -6, 6 gives -13. NULL would blank the whole joined string, so an absent source run or
  // time must be an empty string.
  EXPECT_EQ(column("SELECT id || '|' || keyword_id || '|' || engine || '|' || position || '|' || "
                   "check_depth || '|' || carried_from_check_id || '|' || checked_at "
                   "FROM report_positions WHERE check_id = 'c' ORDER BY keyword_id, engine"),
            (std::vector<std::string>{
                "11|1|google|5|100||",
                "-6|1|yandex|4|50||2026-01-01T00:00:00.123Z",
                "-13|2|google|9|100|old|t2",
            }));
  // Frequencies are numbered the same way, 4 to -8 and 7 to -15.
  EXPECT_EQ(column("SELECT id || '|' || keyword_id || '|' || frequency || '|' || "
                   "carried_from_check_id || '|' || checked_at "
                   "FROM report_frequencies WHERE check_id = 'c' ORDER BY keyword_id"),
            (std::vector<std::string>{"-8|1|80||2026-01-01T00:00:00.000Z", "-15|2|15|old|t3"}));
}

}  // namespace
}  // namespace talvex::store
