// The store's operations run in one transaction each: every statement of a multi-step read sees
// one snapshot, and a write's reads and writes commit together. A statement trace installed on
// every connection the store opens shows where each operation begins and ends its transaction.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/corrections.h"
#include "store/export.h"
#include "store/project_edits.h"
#include "store/project_list.h"

namespace talvex::store {
namespace {

std::mutex traceMu;
bool tracing = false;
std::vector<std::string> traced;

int onStatement(unsigned type, void*, void*, void* sql) {
  if (type != SQLITE_TRACE_STMT) return 0;
  std::lock_guard lock(traceMu);
  if (tracing) traced.emplace_back(static_cast<const char*>(sql));
  return 0;
}

int installTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onStatement, nullptr);
  return SQLITE_OK;
}

bool beginsTransaction(const std::string& sql) {
  return sql.starts_with("BEGIN");
}

class TransactionTest : public ReportStoreTest {
protected:
  void SetUp() override {
    // Before the store opens its connections, so that every one of them is traced.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    kw = addKeyword("p", "окна", 1);
    addKeyword("p", "двери", 2);
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, false);
    pos("A", kw, "yandex", 4);
    pos("A", kw, "google", std::nullopt, "тайм-аут");
    finish("A");
  }
  void TearDown() override {
    ReportStoreTest::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
  }

  // The statements `op` runs, in order.
  std::vector<std::string> statementsOf(const std::function<bool()>& op) {
    {
      std::lock_guard lock(traceMu);
      traced.clear();
      tracing = true;
    }
    const bool succeeded = op();
    std::lock_guard lock(traceMu);
    tracing = false;
    EXPECT_TRUE(succeeded);
    return traced;
  }

  std::int64_t kw = 0;
};

TEST_F(TransactionTest, EachOperationRunsInsideOneTransaction) {
  struct Case {
    const char* name;
    const char* begin;  // the statement that opens the transaction
    std::function<bool()> op;
  };
  const Case cases[] = {
      {"current report", "BEGIN",
       [&] { return projectDetailAt(store(), ctx(), "p", "").has_value(); }},
      {"report of a run", "BEGIN",
       [&] { return projectDetailAt(store(), ctx(), "p", "A").has_value(); }},
      {"latest report", "BEGIN",
       [&] { return latestProjectDetail(store(), ctx(), "p").has_value(); }},
      {"project list", "BEGIN", [&] { return listProjects(store(), ctx(), "").has_value(); }},
      {"project record", "BEGIN", [&] { return exportProject(store(), ctx(), "p").has_value(); }},
      {"error targets", "BEGIN",
       [&] { return errorCheckTargets(store(), ctx(), "p", "A").has_value(); }},
      {"baseline", "BEGIN", [&] { return keywordRankBaseline(store(), ctx(), "p").has_value(); }},
      {"correction", "BEGIN IMMEDIATE",
       [&] {
         model::ReportCellCorrection c;
         c.keywordId = kw;
         c.phrase = "окна";
         c.engine = "google";
         c.status = "found";
         c.position = 7;
         c.depth = 100;
         return saveReportCorrection(store(), ctx(), "p", "A", c).has_value();
       }},
      // Another computer's cells, the run's summary and the package's record: a reader never
      // sees the new cells beside the old averages.
      {"corrections package", "BEGIN IMMEDIATE",
       [&] {
         model::ReportCellCorrection c;
         c.phrase = "окна";
         c.engine = "google";
         c.status = "found";
         c.position = 5;
         c.depth = 100;
         c.revisionNs = 4'000'000'000'000'000'000;  // later than the correction above
         c.eventId = "z";
         WorkspaceReportCorrections package;
         package.eventId = "package-1";
         package.projectId = "p";
         package.checkId = "A";
         package.cells = {c};
         return applyReportCorrections(store(), ctx(), "/sync/a.tvc", package).has_value();
       }},
  };
  for (const auto& [name, begin, op] : cases) {
    SCOPED_TRACE(name);
    auto statements = statementsOf(op);
    ASSERT_GE(statements.size(), 3u);
    EXPECT_EQ(statements.front(), begin);
    EXPECT_EQ(statements.back(), "COMMIT");
    int transactions = 0;
    for (const auto& sql : statements)
      transactions += beginsTransaction(sql) ? 1 : 0;
    EXPECT_EQ(transactions, 1) << "a step ran outside the operation's transaction";
  }
}

// A failing step rolls back what the operation's earlier steps wrote: the clone's row, settings
// and keywords go when its tree node cannot be added.
TEST_F(TransactionTest, AFailedStepUndoesTheEarlierOnes) {
  exec("INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES "
       "('project-q', '', 9, 'занят', 'занят', '')");
  auto statements = statementsOf([&] {
    auto st = cloneProject(store(), ctx(), "p", "q", "Копия");
    return !st.has_value() && st.error().text().starts_with("добавить копию в дерево: ");
  });
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(statements.back(), "ROLLBACK");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'q'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE project_id = 'q'"), 0);
}

}  // namespace
}  // namespace talvex::store
