/*
 * Checks the figures shown in the project list (top counts, average, delta) against those of the
 * detail view and against numbers worked out by hand. Projects, keywords, runs and positions come
 * from the shared report fixture; each test fills them in and then reads through listProjects,
 * projectDetail or project. The same project must give the same figures whichever of these it is
 * read through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/project_list.h"

namespace talvex::store {
namespace {

TEST_F(ReportStoreTest, ListFiguresMatchTheCurrentView) {
  addProject("p");
  addProject("empty");
  auto a = addKeyword("p", "alpha", 1);
  auto b = addKeyword("p", "beta", 2);
  auto off = addKeyword("p", "gamma", 3, false);
  startRun("A", "p", "2026-03-01T10:00:00Z", true, true, false);
  pos("A", a, "yandex", 12);
  pos("A", b, "google", 40);
  // Position 1 on an inactive keyword would raise the top count and lower the average if it were
  // counted.
  pos("A", off, "yandex", 1);
  finish("A");
  // The second run has no position for "beta", so its 40 from the first run still counts in the
  // current view.
  startRun("B", "p", "2026-03-02T10:00:00Z", true, false, false);
  pos("B", a, "yandex", 4);
  finish("B");

  auto list = listProjects(store(), ctx(), "");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The two rows are told apart by id, so the test does not depend on the list's order.
  const auto& e = (*list)[0].id == "empty" ? (*list)[0] : (*list)[1];
  const auto& p = (*list)[0].id == "p" ? (*list)[0] : (*list)[1];
  EXPECT_TRUE(e.statsLoaded);
  EXPECT_EQ(e.top10, 0);
  EXPECT_EQ(e.average, std::nullopt);
  EXPECT_EQ(e.delta, std::nullopt);

  auto detail = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(p.statsLoaded);
  EXPECT_EQ(p.top10, detail->project.top10);
  EXPECT_EQ(p.top30, detail->project.top30);
  EXPECT_EQ(p.average, detail->project.average);
  EXPECT_EQ(p.delta, detail->project.delta);
  // Agreement alone could hide an error common to both views, so the numbers are pinned too: 4 is
  // within the first ten, 40 is not.
  EXPECT_EQ(p.top10, 1);
  EXPECT_EQ(p.average, 22.0);  // (4 + 40) / 2; the inactive keyword never counts
  EXPECT_EQ(p.delta, 8.0);     // 12 -> 4

  auto one = project(store(), ctx(), "p");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, p);
  EXPECT_TRUE(is(project(store(), ctx(), "").error(), ErrNoRows));
  // A project in the trash reads as absent, with ErrNoRows.
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-03-04T00:00:00Z')");
  EXPECT_TRUE(is(project(store(), ctx(), "p").error(), ErrNoRows));
}

TEST_F(ReportStoreTest, ListOfManyProjectsIsComputedInBatches) {
  // Creates p0001 to p1001 in one statement. The one project with data is the highest id, so a
  // last batch left out would show.
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "1001) INSERT INTO projects(id, name) SELECT printf('p%04d', i), 'P' FROM n";
  exec(sql);
  auto k = addKeyword("p1001", "last", 1);
  startRun("A", "p1001", "2026-03-01T10:00:00Z", true, false, false);
  pos("A", k, "yandex", 3);
  finish("A");
  auto list = listProjects(store(), ctx(), "");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1001u);
  for (const auto& s : *list)
    ASSERT_TRUE(s.statsLoaded) << s.id;
  const auto& last = (*list)[1000].id == "p1001"
                         ? (*list)[1000]
                         : *std::find_if(list->begin(), list->end(),
                                         [](const auto& s) { return s.id == "p1001"; });
  EXPECT_EQ(last.top10, 1);
  EXPECT_EQ(last.average, 3.0);
}

}  // namespace
}  // namespace talvex::store
