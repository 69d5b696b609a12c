// Reports over runs whose cells do not lie together in the table: a run checked while another
// project's run wrote many cells in between is read through the run index, not by row ids, and
// must show the same cells.
#include <gtest/gtest.h>

#include <string>

#include "report_fixture.h"
#include "store/project_list.h"

namespace talvex::store {
namespace {

class ReportSpansTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    k1 = addKeyword("p", "окна", 1);
    k2 = addKeyword("p", "двери", 2);
    addProject("q");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "INSERT INTO keywords(project_id, phrase, sort_order, active) "
         "SELECT 'q', 'фраза ' || i, i, 1 FROM n");
  }

  // Run `run` of project q saves a cell of every one of its 300 keywords on both engines.
  void fillOtherProject(const std::string& run, const std::string& time) {
    startRun(run, "q", time, true, true, false);
    exec("INSERT INTO positions(check_id, keyword_id, engine, position, url, provider, "
         "duration_ms, error, check_depth) SELECT '" +
         run +
         "', k.id, e.engine, 9, '', "
         "'xmlriver', 1, '', 100 FROM keywords k, (SELECT 'yandex' AS engine UNION ALL SELECT "
         "'google') e WHERE k.project_id = 'q'");
  }

  std::int64_t k1 = 0;
  std::int64_t k2 = 0;
};

TEST_F(ReportSpansTest, ARunWhoseCellsLieFarApartShowsAllOfThem) {
  // C, the oldest run, and B, the newest, are written in one go; A's two cells have 600 cells of
  // another run between them.
  startRun("C", "p", "2026-03-01T10:00:00+03:00", true, false, false);
  pos("C", k1, "yandex", 50);
  pos("C", k2, "yandex", 60);
  finish("C");
  startRun("A", "p", "2026-03-02T10:00:00+03:00", true, false, false);
  pos("A", k1, "yandex", 5);
  fillOtherProject("F", "2026-03-02T10:30:00+03:00");
  finish("F");
  pos("A", k2, "yandex", 7);
  finish("A");
  startRun("B", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  pos("B", k1, "yandex", 3);
  pos("B", k2, "yandex", 4);
  finish("B");

  struct Case {
    const char* run;  // "" for the current view
    std::int64_t keyword;
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> previous;
    const char* previousRun;
  };
  const Case cases[] = {
      {"", k1, 3, 5, "A"},  {"", k2, 4, 7, "A"},   {"B", k1, 3, 5, "A"},
      {"B", k2, 4, 7, "A"}, {"A", k1, 5, 50, "C"}, {"A", k2, 7, 60, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.run) + " " + std::to_string(c.keyword));
    const auto rows = rowsAt("p", c.run);
    const auto& r = row(rows, c.keyword);
    EXPECT_EQ(r.yandex.position, c.position);
    EXPECT_EQ(r.yandex.previous.position, c.previous);
    EXPECT_EQ(r.yandex.previous.checkId, c.previousRun);
  }

  auto list = listProjects(store(), ctx(), "p");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // Best positions 3 and 4; both improved, from 5 and 7.
  EXPECT_EQ(list->front().average, 3.5);
  EXPECT_EQ(list->front().delta, 2.5);
}

}  // namespace
}  // namespace talvex::store
