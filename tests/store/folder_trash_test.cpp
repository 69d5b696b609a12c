/*
 * Checks what a tree write does to the trash tables when its nodes land under a trashed folder.
 * The fixture seeds the tree and one batch with plain SQL; the tests then send nodes through one
 * immediate transaction and read the result back with SQL. Nodes that land there join the batch,
 * and their projects are trashed with the batch's time unless they were already trashed by
 * themselves. A running check refuses the whole write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/records.h"
#include "store/db.h"
#include "store/tree.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

// A trashed folder "F" (batch b1, trashed at T) beside a visible folder "V".
class FolderTrashTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so it is tested here before
    // any SQL runs.
    if (HasFatalFailure()) return;
    exec("INSERT INTO projects(id, name) VALUES ('p1', 'Первый'), ('p2', 'Второй'), "
         "('p3', 'Третий')");
    // Emptied after the projects are inserted, so that the nodes below are the whole tree.
    exec("DELETE FROM tree_nodes");
    exec("INSERT INTO tree_nodes VALUES ('f', '', 0, 'F', 'F', ''), ('v', '', 1, 'V', 'V', ''), "
         "('sub', 'v', 0, 'S', 'V/S', ''), ('n2', 'sub', 0, 'Второй', 'V/S/Второй', 'p2')");
    // The batch takes two rows: this one holds the time that joining projects must receive, the
    // next makes F itself a member.
    exec("INSERT INTO archive_folders VALUES ('b1', 'f', 'F', 'F', '2026-03-01T10:00:00Z')");
    exec("INSERT INTO archive_folder_nodes VALUES ('f', 'b1')");
  }

  // Returns the first error met. A refused upsert returns before the commit, and the lease,
  // declared first, outlives the transaction that uses it.
  Status write(const std::vector<model::TreeNode>& nodes) {
    auto lease = store().acquire(Context::background());
    if (!lease) return fail(lease.error());
    auto tx = Tx::immediate(*lease);
    if (!tx) return fail(tx.error());
    if (auto st = upsertTreeNodes(*tx, nodes, true); !st) return st;
    return tx->commit();
  }
};

TEST_F(FolderTrashTest, NodeAddedUnderATrashedFolderJoinsItsBatch) {
  ASSERT_TRUE(write({{"n1", "f", 0, "Первый", "F/Первый", "p1"}}).has_value());
  EXPECT_EQ(column("SELECT node_id || ':' || batch_id FROM archive_folder_nodes ORDER BY node_id"),
            (std::vector<std::string>{"f:b1", "n1:b1"}));
  EXPECT_EQ(column("SELECT project_id || ':' || batch_id FROM archive_folder_projects"),
            (std::vector<std::string>{"p1:b1"}));
  EXPECT_EQ(column("SELECT project_id || ':' || archived_at FROM archive_projects"),
            (std::vector<std::string>{"p1:2026-03-01T10:00:00Z"}));
}

TEST_F(FolderTrashTest, BranchMovedUnderATrashedFolderJoinsWithItsProjects) {
  // Only sub is written, yet its child n2 must follow it into the batch and bring p2 along.
  ASSERT_TRUE(write({{"sub", "f", 0, "S", "F/S", ""}}).has_value());
  EXPECT_EQ(column("SELECT node_id FROM archive_folder_nodes ORDER BY node_id"),
            (std::vector<std::string>{"f", "n2", "sub"}));
  EXPECT_EQ(column("SELECT project_id || ':' || archived_at FROM archive_projects"),
            (std::vector<std::string>{"p2:2026-03-01T10:00:00Z"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_folder_nodes WHERE node_id = 'v'"), 0);
}

TEST_F(FolderTrashTest, ProjectTrashedByItselfKeepsItsOwnRowAndIsNoMember) {
  // Dated before the batch, so an overwrite would show as 2026-03-01.
  exec("INSERT INTO archive_projects VALUES ('p1', '2025-12-31T00:00:00Z')");
  ASSERT_TRUE(write({{"n1", "f", 0, "Первый", "F/Первый", "p1"}}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_folder_projects"), 0);
  EXPECT_EQ(scalar("SELECT archived_at FROM archive_projects WHERE project_id = 'p1'"),
            "2025-12-31T00:00:00Z");
}

TEST_F(FolderTrashTest, WriteIntoATrashedBranchIsRefusedWhileItsProjectIsChecked) {
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('c2', 'p2', 'running', '2026-03-02T00:00:00Z')");
  // Two ways in: n9 names the checked project p2 itself, while sub brings it only through its
  // child n2.
  for (const auto& n : {model::TreeNode{"n9", "f", 0, "Второй", "F/Второй", "p2"},
                        model::TreeNode{"sub", "f", 0, "S", "F/S", ""}}) {
    auto st = write({n});
    ASSERT_FALSE(st.has_value()) << n.id;
    EXPECT_EQ(st.error().text(), "дождитесь завершения проверок проектов в папке");
  }
  // The one member is F, and sub is still under V: neither refusal left a part of its write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_folder_nodes"), 1);
  EXPECT_EQ(scalar("SELECT parent_id FROM tree_nodes WHERE id = 'sub'"), "v");
  // Outside trashed branches the same project's node is written as usual.
  EXPECT_TRUE(write({{"n2", "v", 3, "Второй", "V/Второй", "p2"}}).has_value());
}

}  // namespace
}  // namespace talvex::store
