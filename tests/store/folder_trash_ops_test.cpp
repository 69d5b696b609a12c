// Folder batches: plans, archive and restore of whole branches, nesting, and the second reading
// of the plan under the trash lock, over a real database file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_records.h"
#include "store/folder_trash.h"
#include "store/projects.h"
#include "store/trash_ops.h"
#include "store/tree.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

// Folder o (root) holds project p and folder s; s holds project q. Project r stays at the root.
class FolderBatchTest : public testkit::StoreTest {
protected:
  // Imports four projects and then arranges the tree by SQL. The import gives a project a node
  // named "project-" plus its id, and the tests rely on these names.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* id : {"p", "q", "r", "n"}) {
      auto st = upsertImportedProject(store(), Context::background(),
                                      testkit::ownProject(id, std::string("Проект ") + id));
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    // Project n exists but has no place in the tree, so a later test can make it appear in a
    // folder between plan and act.
    exec("DELETE FROM tree_nodes WHERE project_id = 'n'");
    exec("INSERT INTO tree_nodes VALUES ('o', '', 1, 'O', 'O', ''), ('s', 'o', 1, 'S', 'O/S', '')");
    // Only the parent changes here; the stored path of the moved node is left as the import wrote
    // it.
    exec("UPDATE tree_nodes SET parent_id = 'o' WHERE project_id = 'p'");
    exec("UPDATE tree_nodes SET parent_id = 's' WHERE project_id = 'q'");
  }

  // Every row of the trash tables.
  std::vector<std::string> trashRows() {
    // The letter before each row names its table: f for batches, n for their nodes, m for their
    // member projects and p for trashed projects. Comparing two such snapshots shows that a
    // refused action changed nothing in any of the four.
    return column(
        "SELECT 'f:' || batch_id || '|' || node_id || '|' || name || '|' || path || '|' "
        "|| archived_at FROM archive_folders UNION ALL SELECT 'n:' || node_id || '|' || "
        "batch_id FROM archive_folder_nodes UNION ALL SELECT 'm:' || project_id || '|' || "
        "batch_id FROM archive_folder_projects UNION ALL SELECT 'p:' || project_id || '|' "
        "|| archived_at FROM archive_projects ORDER BY 1");
  }

  // Ids are sorted so that two calls can be compared without regard to tree order.
  std::vector<std::string> visibleIds() {
    auto nodes = listTreeNodes(store(), Context::background());
    EXPECT_TRUE(nodes.has_value());
    std::vector<std::string> out;
    if (nodes) {
      for (const auto& n : *nodes)
        out.push_back(n.id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Returns an empty folder after a failure instead of reading a missing value, so the test
  // reports the error and goes on.
  model::TrashFolder archive(const std::string& node) {
    auto folder = archiveFolder(store(), Context::background(), node);
    EXPECT_TRUE(folder.has_value()) << folder.error().text();
    return folder.value_or(model::TrashFolder{});
  }
};

// The id is trimmed before the lookup. The plan covers the whole branch, so q is counted although
// it sits one level down in s. The batch id and time are still empty, because a plan writes
// nothing.
TEST_F(FolderBatchTest, ArchivePlanListsTheBranchSorted) {
  auto plan = planFolderArchive(store(), Context::background(), " o ");
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->folder.nodeId, "o");
  EXPECT_EQ(plan->folder.name, "O");
  EXPECT_EQ(plan->folder.path, "O");
  EXPECT_EQ(plan->folder.projectCount, 2);
  EXPECT_EQ(plan->projectIds, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(plan->nodeIds, (std::vector<std::string>{"o", "project-p", "project-q", "s"}));
  EXPECT_TRUE(plan->folder.batchId.empty());
  EXPECT_TRUE(plan->folder.archivedAt.empty());
}

// With restore set, the id is taken as a batch id, otherwise as a node id. That is why "nope"
// gives two different messages.
TEST_F(FolderBatchTest, PlanRefusals) {
  struct Case {
    std::string id;
    bool restore;
    std::string error;
  };
  // Puts s into the trash by hand, with just the two rows that the plan for it has to notice.
  exec("INSERT INTO archive_folders VALUES ('bs', 's', 'S', 'O/S', '2026-03-01T00:00:00Z')");
  exec("INSERT INTO archive_folder_nodes VALUES ('s', 'bs')");
  const std::vector<Case> cases = {
      {"  ", false, "укажите папку"},
      {"nope", false, "папка не найдена: sql: no rows in result set"},
      {"s", false, "объект находится в корзине; сначала восстановите его"},
      {"nope", true, "папка в корзине не найдена: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto plan = c.restore ? planFolderRestore(store(), Context::background(), c.id)
                          : planFolderArchive(store(), Context::background(), c.id);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text(), c.error);
  }
}

// A folder without projects still gets a batch; otherwise it could not be listed in the trash or
// brought back. The listed entry must equal the one returned by the archive call.
TEST_F(FolderBatchTest, ArchivingAnEmptyFolderMakesABatchOfOneNode) {
  exec("INSERT INTO tree_nodes VALUES ('e', '', 5, 'Пустая', 'Пустая', '')");
  auto folder = archive("e");
  EXPECT_EQ(folder.batchId.size(), 32u);
  EXPECT_EQ(folder.projectCount, 0);
  EXPECT_EQ(folder.name, "Пустая");
  EXPECT_EQ(column("SELECT node_id FROM archive_folder_nodes"), (std::vector<std::string>{"e"}));
  auto listed = listTrashFolders(store(), Context::background());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], folder);
}

TEST_F(FolderBatchTest, ArchiveHidesTheBranchAndRestoreBringsItBack) {
  const auto visible = visibleIds();
  auto folder = archive("o");
  EXPECT_EQ(folder.projectCount, 2);
  // Both projects carry the time of the folder's batch.
  EXPECT_EQ(column("SELECT project_id || '|' || archived_at FROM archive_projects ORDER BY 1"),
            (std::vector<std::string>{"p|" + folder.archivedAt, "q|" + folder.archivedAt}));
  EXPECT_EQ(visibleIds(), (std::vector<std::string>{"project-r"}));

  ASSERT_TRUE(restoreFolder(store(), Context::background(), folder.batchId).has_value());
  EXPECT_TRUE(trashRows().empty());
  EXPECT_EQ(visibleIds(), visible);
}

// The inner batch takes s, project-q and q first, so the outer one gets only o, project-p and p.
// Restoring the inner batch first is refused, since s would come back under a folder that is still
// in the trash.
TEST_F(FolderBatchTest, NestedBatchesAreRestoredParentFirst) {
  auto inner = archive("s");
  auto outer = archive("o");
  // The sub-folder's nodes and member stay in its own batch.
  EXPECT_EQ(outer.projectCount, 1);
  // The comparison in the query yields 1 for nodes of the inner batch and 0 for the others.
  EXPECT_EQ(column("SELECT node_id || '|' || (batch_id = '" + inner.batchId +
                   "') FROM archive_folder_nodes ORDER BY 1"),
            (std::vector<std::string>{"o|0", "project-p|0", "project-q|1", "s|1"}));

  const auto before = trashRows();
  auto st = restoreFolder(store(), Context::background(), inner.batchId);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "сначала восстановите родительскую папку");
  EXPECT_EQ(trashRows(), before);

  ASSERT_TRUE(restoreFolder(store(), Context::background(), outer.batchId).has_value());
  // Restoring the outer batch leaves s and q hidden, because they belong to the inner one.
  EXPECT_EQ(visibleIds(), (std::vector<std::string>{"o", "project-p", "project-r"}));
  ASSERT_TRUE(restoreFolder(store(), Context::background(), inner.batchId).has_value());
  EXPECT_EQ(visibleIds(),
            (std::vector<std::string>{"o", "project-p", "project-q", "project-r", "s"}));
  EXPECT_TRUE(trashRows().empty());
}

// A project already in the trash does not become a member of the folder's batch, so restoring the
// folder cannot bring it back by accident.
TEST_F(FolderBatchTest, AProjectTrashedByItselfStaysTrashedAfterItsFolderComesBack) {
  ASSERT_TRUE(archiveProject(store(), Context::background(), "q").has_value());
  // Kept to show that neither archiving nor restoring the folder overwrites the project's own
  // time.
  const std::string own = scalar("SELECT archived_at FROM archive_projects WHERE project_id = 'q'");
  auto folder = archive("o");
  EXPECT_EQ(column("SELECT project_id FROM archive_folder_projects"),
            (std::vector<std::string>{"p"}));
  ASSERT_TRUE(restoreFolder(store(), Context::background(), folder.batchId).has_value());
  EXPECT_EQ(column("SELECT project_id || '|' || archived_at FROM archive_projects"),
            (std::vector<std::string>{"q|" + own}));
  auto trash = getTrash(store(), Context::background());
  ASSERT_TRUE(trash.has_value());
  ASSERT_EQ(trash->projects.size(), 1u);
  EXPECT_EQ(trash->projects[0].projectId, "q");
}

// A plan is what the user agreed to, so it is compared with the current state before anything is
// written. Both directions are tested: a project added before archiving, and a member row removed
// before restoring.
TEST_F(FolderBatchTest, ABranchChangedAfterThePlanIsRefusedAndNothingIsWritten) {
  auto plan = planFolderArchive(store(), Context::background(), "o");
  ASSERT_TRUE(plan.has_value());
  // Project n arrives in the folder between the plan and the act.
  exec("INSERT INTO tree_nodes VALUES ('project-n', 's', 5, 'Проект n', 'O/S/Проект n', 'n')");
  auto folder = archiveFolderPlanned(store(), Context::background(), *plan);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "состав папки изменился; повторите действие");
  EXPECT_TRUE(trashRows().empty());

  // This batch holds q and also n, which was added to s above. Deleting the member row of n then
  // makes the batch differ from its plan.
  auto first = archive("s");
  auto restorePlan = planFolderRestore(store(), Context::background(), first.batchId);
  ASSERT_TRUE(restorePlan.has_value());
  exec("DELETE FROM archive_folder_projects WHERE project_id = 'n'");
  const auto before = trashRows();
  auto st = restoreFolderPlanned(store(), Context::background(), *restorePlan);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "состав папки изменился; повторите действие");
  EXPECT_EQ(trashRows(), before);
}

// The running check belongs to q, two levels below the folder, and still blocks the whole branch.
// The same rule holds for restoring.
TEST_F(FolderBatchTest, ARunningMemberKeepsTheFolderWhereItIs) {
  exec(testkit::runSql("run", "q", "running", "2026-03-01T00:00:00Z"));
  auto folder = archiveFolder(store(), Context::background(), "o");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "дождитесь завершения проверок проектов в папке");
  EXPECT_TRUE(trashRows().empty());

  // The check is finished just long enough to archive the folder, then set to running again to
  // test the restore.
  exec("UPDATE checks SET status = 'completed'");
  auto made = archive("o");
  exec("UPDATE checks SET status = 'running'");
  const auto before = trashRows();
  auto st = restoreFolder(store(), Context::background(), made.batchId);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "дождитесь завершения проверок проектов в папке");
  EXPECT_EQ(trashRows(), before);
}

// x and y are each other's parent and z hangs below x. A walk that did not remember visited nodes
// would never end here.
TEST_F(FolderBatchTest, AStoredCycleGoesToTheTrashWholeWithoutHanging) {
  exec("INSERT INTO tree_nodes VALUES ('x', 'y', 0, 'X', 'X', ''), ('y', 'x', 0, 'Y', 'Y', ''), "
       "('z', 'x', 1, 'Z', 'Z', '')");
  for (const char* node : {"x", "y"}) {
    SCOPED_TRACE(node);
    auto plan = planFolderArchive(store(), Context::background(), node);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    // Starting from either side of the cycle gives the same three nodes, each listed once.
    EXPECT_EQ(plan->nodeIds, (std::vector<std::string>{"x", "y", "z"}));
  }
  auto trashed = archiveFolder(store(), Context::background(), "x");
  ASSERT_TRUE(trashed.has_value()) << trashed.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_folder_nodes WHERE batch_id = '" +
                  trashed->batchId + "'"),
            3);
  // Drops the batch made above, so the final count refers to the batch bz alone.
  exec("DELETE FROM archive_folders");

  // A batch below the cycle cannot test its ancestors for another batch.
  exec("INSERT INTO archive_folders VALUES ('bz', 'z', 'Z', 'Z', '2026-03-01T00:00:00Z')");
  exec("INSERT INTO archive_folder_nodes VALUES ('z', 'bz')");
  // Going up from z leads to x, y and x again. The restore must stop with an error and leave the
  // batch in the trash.
  auto st = restoreFolder(store(), Context::background(), "bz");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "в дереве папок обнаружен цикл");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_folders"), 1);
}

// The folder that was archived becomes the top: x loses its parent while y stays below it, which
// breaks the cycle. Paths are rebuilt from the new top, so x changes from "Y/X" to "X" and the
// project ends up at X, then Y, then its own name.
TEST_F(FolderBatchTest, ATrashedCycleComesBackWithItsTopAtTheRoot) {
  // x <-> y with project p inside: the whole cycle goes to the trash, then back.
  exec(
      "INSERT INTO tree_nodes VALUES ('x', 'y', 0, 'X', 'Y/X', ''), ('y', 'x', 0, 'Y', 'X/Y', '')");
  exec("UPDATE tree_nodes SET parent_id = 'y' WHERE project_id = 'p'");
  auto trashed = archiveFolder(store(), Context::background(), "x");
  ASSERT_TRUE(trashed.has_value()) << trashed.error().text();
  // Reopens the store between the two steps, so the restore has to work from what the database
  // file holds.
  reopen();
  auto st = restoreFolder(store(), Context::background(), trashed->batchId);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(column("SELECT id || '|' || parent_id || '|' || path FROM tree_nodes "
                   "WHERE id IN ('x', 'y', 'project-p') ORDER BY id"),
            (std::vector<std::string>{"project-p|y|X/Y/Проект p", "x||X", "y|x|X/Y"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_projects WHERE project_id = 'p'"), 0);
}

}  // namespace
}  // namespace talvex::store
