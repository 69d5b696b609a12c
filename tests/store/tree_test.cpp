/*
 * Tests the project tree store: ids derived from folder paths, the writing of nodes, the back-fill
 * at open, and the listing and chain queries. The first tests call the derivation functions
 * directly. The others run on the TreeTest fixture, which seeds three projects and empties the
 * tree. They arrange rows with raw SQL or through the write functions, then compare stored rows
 * rendered as strings. Raw SQL also builds states that the write functions refuse, such as a
 * parent cycle.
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

// The arguments follow the order of TreeNode's fields, which the braces fill by position. An empty
// project marks a folder node.
model::TreeNode node(std::string id, std::string parent, std::int64_t sort, std::string name,
                     std::string path, std::string project = "") {
  return model::TreeNode{std::move(id),   std::move(parent), sort,
                         std::move(name), std::move(path),   std::move(project)};
}

TEST(TreeIds, FolderPathGivesOneIdWhateverItsCaseAndSeparators) {
  // The spellings differ in letter case, separator, and outer slashes. The id is written out as a
  // literal because ids are stored in tree_nodes: if the derivation changed, rows already written
  // would no longer match.
  for (const char* path : {"Clients\\Shops", "/clients/shops/", "CLIENTS/SHOPS"}) {
    EXPECT_EQ(vantrelTreeNodeID(path), "qx-23c16a48f897d482da2e1448") << path;
  }
  // Pins the id of a path outside ASCII as well.
  EXPECT_EQ(vantrelTreeNodeID("Клиенты"), "qx-faa00ce6658cc33d29b9adca");
}

TEST(TreeIds, FallbackNodesFollowTheGroupPath) {
  model::ImportedProject record;
  record.id = "manual-1";
  record.name = "Мой сайт";
  record.groupPath = "\\A\\\\B\\";
  record.sortOrder = 7;
  // Without a source path the project's node id is "project-" and the record id, and its path is
  // the group path followed by the name. The sort order 7 goes to the project's node alone; the
  // derived folders get 0.
  EXPECT_EQ(fallbackProjectNodes(record),
            (std::vector<model::TreeNode>{
                node("qx-40332fd9d4da3547660f6a80", "", 0, "A", "A"),
                node("qx-1ede92826de7226cd64c3627", "qx-40332fd9d4da3547660f6a80", 0, "B", "A/B"),
                node("project-manual-1", "qx-1ede92826de7226cd64c3627", 7, "Мой сайт",
                     "A/B/Мой сайт", "manual-1"),
            }));

  // With a source path, its last component site.ru takes the place of the name in the node's path,
  // and a hashed id replaces "project-manual-1". The displayed name stays the record's.
  record.sourcePath = "C:\\Data\\Projects\\A\\B\\site.ru";
  auto sourced = fallbackProjectNodes(record);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_EQ(sourced.size(), 3u);
  EXPECT_EQ(sourced.back(), node("qx-ae4b126598aaa304f6defc08", "qx-1ede92826de7226cd64c3627", 7,
                                 "Мой сайт", "A/B/site.ru", "manual-1"));

  // The folders come from the group path and not from the source path: with the group path empty,
  // the A\B inside the source path yields no folder and the project becomes a root.
  record.groupPath = "";
  EXPECT_EQ(fallbackProjectNodes(record),
            (std::vector<model::TreeNode>{
                node(vantrelTreeNodeID("site.ru"), "", 7, "Мой сайт", "site.ru", "manual-1")}));
}

class TreeTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // SQL below would run on a store that did not open.
    if (HasFatalFailure()) return;
    exec("INSERT INTO projects(id, name) VALUES ('p1', 'Первый'), ('p2', 'Второй'), "
         "('p3', 'Третий')");
    // The open's back-fill gave them nodes already; these tests arrange their own.
    exec("DELETE FROM tree_nodes");
  }

  // Runs the body in one immediate transaction and commits only if it succeeds. An error from the
  // body returns before the commit, which is why tests of refused writes can expect the old rows.
  // The transaction is declared after the lease and so is destroyed before it.
  Status inTx(const std::function<Status(Tx&)>& body) {
    auto lease = store().acquire(Context::background());
    if (!lease) return fail(lease.error());
    auto tx = Tx::immediate(*lease);
    if (!tx) return fail(tx.error());
    if (auto st = body(*tx); !st) return st;
    return tx->commit();
  }
  Status upsertProject(const model::ImportedProject& r) {
    return inTx([&](Tx& tx) { return upsertProjectTree(tx, r); });
  }
  // With overwrite a stored node takes the incoming values; without it the stored node is kept as
  // it is.
  Status upsertNodes(const std::vector<model::TreeNode>& nodes, bool overwrite) {
    return inTx([&](Tx& tx) { return upsertTreeNodes(tx, nodes, overwrite); });
  }
  // One string for each row, as id|parent|sort|name|path|project. Sorting by id makes the
  // comparison independent of the order of insertion.
  std::vector<std::string> nodes() {
    return column("SELECT id || '|' || parent_id || '|' || sort_order || '|' || name || '|' || "
                  "path || '|' || project_id FROM tree_nodes ORDER BY id");
  }
  // Sets the id and name alone; with treeNodes left empty, the nodes are derived from the group
  // path and the other fields.
  model::ImportedProject record(std::string id, std::string name) {
    model::ImportedProject r;
    r.id = std::move(id);
    r.name = std::move(name);
    return r;
  }
};

TEST_F(TreeTest, DerivedNodesKeepStoredFoldersAndMirrorIntoTheProjectRow) {
  // This is the id that the path "A" derives, so the folder built from the group path below meets
  // this row. Its own name and sort order 4 must survive instead of becoming "A" and 0.
  exec("INSERT INTO tree_nodes VALUES ('qx-40332fd9d4da3547660f6a80', '', 4, 'Мои клиенты', "
       "'A', '')");
  auto r = record("p1", "Первый");
  r.groupPath = "A";
  r.sortOrder = 2;
  r.color = "#aabbcc";
  ASSERT_TRUE(upsertProject(r).has_value());
  EXPECT_EQ(nodes(), (std::vector<std::string>{
                         "project-p1|qx-40332fd9d4da3547660f6a80|2|Первый|A/Первый|p1",
                         "qx-40332fd9d4da3547660f6a80||4|Мои клиенты|A|",
                     }));
  // The project's row repeats the parent and sort order of its node, and takes the colour from the
  // record.
  EXPECT_EQ(scalar("SELECT parent_id || '|' || sort_order || '|' || color FROM projects "
                   "WHERE id = 'p1'"),
            "qx-40332fd9d4da3547660f6a80|2|#aabbcc");

  // A record without nodes for a project that has one changes nothing, not even the colour.
  r.color = "#000000";
  // Group path "Z" would derive a new folder. The count staying at 2 shows that none is written.
  r.groupPath = "Z";
  ASSERT_TRUE(upsertProject(r).has_value());
  EXPECT_EQ(scalar("SELECT color FROM projects WHERE id = 'p1'"), "#aabbcc");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 2);
}

TEST_F(TreeTest, NewNodeIdForAProjectReplacesItsOldNode) {
  // The old node has a child of another project, so replacing it must also move that child.
  exec("INSERT INTO tree_nodes VALUES ('old', '', 0, 'Первый', 'Первый', 'p1'), "
       "('child', 'old', 0, 'Второй', 'Первый/Второй', 'p2')");
  auto r = record("p1", "Первый");
  r.treeNodes = {node("new", "", 3, "Первый", "Первый", "p1")};
  ASSERT_TRUE(upsertProject(r).has_value());
  // The old row is gone and the child now points to "new"; the child's other fields are untouched.
  EXPECT_EQ(nodes(), (std::vector<std::string>{"child|new|0|Второй|Первый/Второй|p2",
                                               "new||3|Первый|Первый|p1"}));
  EXPECT_EQ(scalar("SELECT sort_order FROM projects WHERE id = 'p1'"), "3");
}

TEST_F(TreeTest, OldNodeInATrashedFolderIsNotReplaced) {
  exec("INSERT INTO tree_nodes VALUES ('f', '', 0, 'F', 'F', ''), "
       "('old', 'f', 0, 'Первый', 'F/Первый', 'p1')");
  exec("INSERT INTO archive_folders VALUES ('b1', 'f', 'F', 'F', '2026-01-01T00:00:00Z')");
  // Listing both nodes under the batch is what puts them in the trash together with the folder.
  exec("INSERT INTO archive_folder_nodes VALUES ('f', 'b1'), ('old', 'b1')");
  auto r = record("p1", "Первый");
  // A new id for p1 would normally replace "old", but here that would remove a node which the
  // trashed folder's batch still lists.
  r.treeNodes = {node("new", "", 0, "Первый", "Первый", "p1")};
  auto st = upsertProject(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "сначала восстановите папку перед заменой её узла");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes WHERE id = 'old'"), 1);
}

TEST_F(TreeTest, OtherProjectsNodesAreWrittenBackAsStored) {
  // Neither stored node belongs to p1, the project being written.
  exec("INSERT INTO tree_nodes VALUES ('n2', 'somewhere', 5, 'Второй', 'X/Второй', 'p2'), "
       "('shared', '', 1, 'Проект', 'Проект', 'p3')");
  auto r = record("p1", "Первый");
  r.treeNodes = {
      node("n2", "", 0, "Чужое имя", "Чужое имя", "p2"),
      node("shared", "", 9, "Папка", "Папка", ""),  // a folder node whose id is a project's
      node("n1", "shared", 0, "Первый", "Папка/Первый", "p1"),
  };
  ASSERT_TRUE(upsertProject(r).has_value());
  // Three outcomes in one write: p1's node is inserted, p2's keeps its stored parent, order, name
  // and path, and the folder node takes the incoming values while keeping the stored project p3.
  EXPECT_EQ(nodes(), (std::vector<std::string>{
                         "n1|shared|0|Первый|Папка/Первый|p1",
                         "n2|somewhere|5|Второй|X/Второй|p2",
                         "shared||9|Папка|Папка|p3",
                     }));
}

TEST_F(TreeTest, MissingProjectNodeAfterWritingIsAnError) {
  auto r = record("p1", "Первый");
  // The record brings its own node list, so no fallback nodes are derived, and the list holds none
  // for p1.
  r.treeNodes = {node("f", "", 0, "F", "F")};
  auto st = upsertProject(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "в дереве отсутствует узел проекта: sql: no rows in result set");
  // The added context must not hide the cause: the wrapped error still matches ErrNoRows.
  EXPECT_TRUE(is(st.error(), ErrNoRows));
}

TEST_F(TreeTest, AnOpenGivesEveryProjectANodeWhateverTheStoredTreeHolds) {
  // p1's derived node id is held by p2 (two data folders with one project path), p3's name is
  // empty; the back-fill used to refuse the whole database over either.
  exec("UPDATE projects SET source_path = '/work/Projects/site.ru' WHERE id = 'p1'");
  exec("UPDATE projects SET name = '' WHERE id = 'p3'");
  // Occupies the id that p1's source path derives, so the back-fill cannot use it for p1.
  exec("INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES ('" +
       vantrelTreeNodeID("site.ru") + "', '', 0, 'Второй', 'site.ru', 'p2')");
  // Opening the store again runs the back-fill over the rows arranged above.
  reopen();
  EXPECT_EQ(column("SELECT p.id || ':' || (SELECT COUNT(*) FROM tree_nodes t "
                   "WHERE t.project_id = p.id) FROM projects p ORDER BY p.id"),
            (std::vector<std::string>{"p1:1", "p2:1", "p3:1"}));
  // An empty project name is kept as an empty node name, although upsertTreeNodes refuses such a
  // node.
  EXPECT_EQ(scalar("SELECT name || '|' || parent_id FROM tree_nodes WHERE project_id = 'p3'"),
            "p3|");
  reopen();  // and the next open has nothing left to repair
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 3);
}

TEST_F(TreeTest, InvalidNodesAreRefused) {
  // Each node breaks one rule: empty id, empty name, empty path, being its own parent, negative
  // sort order.
  const std::vector<model::TreeNode> bad = {
      node("", "", 0, "N", "N"),   node("a", "", 0, "", "N"),   node("a", "", 0, "N", ""),
      node("a", "a", 0, "N", "N"), node("a", "", -1, "N", "N"),
  };
  for (const auto& n : bad) {
    // Keep mode must refuse them too, though it would leave an existing row alone.
    for (bool overwrite : {false, true}) {
      auto st = upsertNodes({n}, overwrite);
      ASSERT_FALSE(st.has_value()) << n.id << "/" << n.name << "/" << n.path;
      EXPECT_EQ(st.error().text(), "некорректный узел дерева проектов");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 0);
}

TEST_F(TreeTest, ParentCyclesAreRefused) {
  // Within one list: a -> b -> a.
  auto st = upsertNodes({node("a", "b", 0, "A", "A"), node("b", "a", 0, "B", "B")}, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "некорректный узел дерева проектов");
  // The list is refused as a whole; neither node remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 0);

  // Against the stored tree: r <- x <- y, then r moved under y.
  ASSERT_TRUE(upsertNodes({node("r", "", 0, "R", "R"), node("x", "r", 0, "X", "R/X"),
                           node("y", "x", 0, "Y", "R/X/Y")},
                          true)
                  .has_value());
  // With x under r and y under x, this would close the ring r -> y -> x -> r. The list alone has
  // no cycle, so the check has to follow stored parents.
  st = upsertNodes({node("r", "y", 0, "R", "R/X/Y/R")}, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "некорректный узел дерева проектов");
  EXPECT_EQ(scalar("SELECT parent_id FROM tree_nodes WHERE id = 'r'"), "");

  // Keep mode leaves a stored node as it is, so no cycle can come from it.
  EXPECT_TRUE(upsertNodes({node("r", "y", 0, "R", "R")}, false).has_value());
  EXPECT_EQ(scalar("SELECT parent_id FROM tree_nodes WHERE id = 'r'"), "");
  // A move that keeps the tree acyclic passes.
  EXPECT_TRUE(upsertNodes({node("y", "r", 1, "Y", "R/Y")}, true).has_value());
}

TEST_F(TreeTest, OverwriteKeepsAStoredProjectIdWhenTheIncomingOneIsEmpty) {
  exec("INSERT INTO tree_nodes VALUES ('n', '', 0, 'Первый', 'Первый', 'p1')");
  // The empty project id does not detach p1, while order, name and path are replaced.
  ASSERT_TRUE(upsertNodes({node("n", "", 4, "Новое", "Новое")}, true).has_value());
  EXPECT_EQ(nodes(), (std::vector<std::string>{"n||4|Новое|Новое|p1"}));
  // The same id in keep mode changes nothing at all.
  ASSERT_TRUE(upsertNodes({node("n", "", 0, "Другое", "Другое")}, false).has_value());
  EXPECT_EQ(nodes(), (std::vector<std::string>{"n||4|Новое|Новое|p1"}));
}

TEST_F(TreeTest, MergeGivesProjectNodesTheirStoredNames) {
  // The package's name for p1 differs from the stored one, which wins. The parent and the sort
  // order 2 are taken as they come.
  auto st = mergeSourceTreeNodes(
      store(), Context::background(),
      {node("f", "", 0, "F", "F"), node("n1", "f", 2, "Имя из пакета", "F/x", "p1")});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Its path is its parent's and its name.
  EXPECT_EQ(nodes(), (std::vector<std::string>{"f||0|F|F|", "n1|f|2|Первый|F/Первый|p1"}));
}

TEST_F(TreeTest, MergeWithAnUnknownProjectWritesNothing) {
  // The valid folder comes before the bad node, so an empty tree afterwards shows that the merge
  // is all or nothing.
  auto st =
      mergeSourceTreeNodes(store(), Context::background(),
                           {node("f", "", 0, "F", "F"), node("n9", "f", 0, "N", "F/N", "nobody")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().identity(), &ErrNoRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 0);
}

TEST_F(TreeTest, ListingHidesTrashedBranchesAndPrunesTrashedLeaves) {
  exec("INSERT INTO projects(id, name) VALUES ('p4', 'Четвёртый')");
  // Two visible roots and one to be trashed. Below "a" are two chains of projects, n1 -> n2 and n3
  // -> n4, which differ later in whether the lower one is trashed.
  exec(R"sql(INSERT INTO tree_nodes VALUES
    ('empty', '', 1, 'Пустая', 'Пустая', ''),
    ('a', '', 0, 'A', 'A', ''),
    ('n1', 'a', 0, 'Первый', 'A/Первый', 'p1'),
    ('n2', 'n1', 0, 'Второй', 'A/Первый/Второй', 'p2'),
    ('n3', 'a', 1, 'Третий', 'A/Третий', 'p3'),
    ('n4', 'n3', 0, 'Четвёртый', 'A/Третий/Четвёртый', 'p4'),
    ('gone', '', 2, 'В корзине', 'В корзине', ''),
    ('inside', 'gone', 0, 'Внутри', 'В корзине/Внутри', '')
  )sql");
  exec("INSERT INTO archive_folders VALUES ('b', 'gone', 'В корзине', 'В корзине', 'now')");
  exec("INSERT INTO archive_folder_nodes VALUES ('gone', 'b'), ('inside', 'b')");
  // p1 is trashed but keeps a visible child (p2); p3 is trashed and so is its only child p4.
  exec("INSERT INTO archive_projects VALUES ('p1', 't'), ('p2', 't'), ('p3', 't'), ('p4', 't')");
  // Takes p2 out of the trash again, leaving p1, p3 and p4 in it.
  exec("DELETE FROM archive_projects WHERE project_id = 'p2'");
  auto listed = listTreeNodes(store(), Context::background());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& n : *listed)
    ids.push_back(n.id + ":" + n.projectId);
  // n3 and n4 are archived with no visible child: both pruned. n1 stays as a folder-like node.
  EXPECT_EQ(ids, (std::vector<std::string>{"a:", "empty:", "n1:", "n2:p2"}));
}

TEST_F(TreeTest, ProjectChainIsCappedAtAHundredAncestors) {
  std::string sql = "INSERT INTO tree_nodes VALUES ('f0', '', 0, 'F0', 'F0', '')";
  // Links each folder to the one before it, f1 under f0 up to f149 under f148, so the leaf has 150
  // ancestors.
  for (int i = 1; i < 150; ++i) {
    sql += ", ('f" + std::to_string(i) + "', 'f" + std::to_string(i - 1) + "', 0, 'F', 'F', '')";
  }
  sql += ", ('leaf', 'f149', 0, 'Первый', 'P', 'p1')";
  exec(sql);
  auto chain = projectTreeNodes(store(), Context::background(), "p1");
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  // The leaf and its nearest hundred ancestors, f149 up to f50. The chain runs from the topmost
  // node down to the project.
  ASSERT_EQ(chain->size(), 101u);
  EXPECT_EQ(chain->front().id, "f50");
  EXPECT_EQ(chain->back().id, "leaf");
  EXPECT_EQ(chain->back().projectId, "p1");

  // A project without a node gives an empty chain, not an error.
  auto none = projectTreeNodes(store(), Context::background(), "p2");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(TreeTest, ProjectChainSurvivesAStoredCycleAndBlanksTrashedProjects) {
  // Stored data from before cycles were refused: x -> y -> x, with p1 and p2 in it.
  exec("INSERT INTO tree_nodes VALUES ('x', 'y', 0, 'X', 'X', 'p1'), "
       "('y', 'x', 0, 'Y', 'Y', 'p2')");
  exec("INSERT INTO archive_projects VALUES ('p2', 't')");
  auto chain = projectTreeNodes(store(), Context::background(), "p1");
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  // The walk goes from x to y and would meet x again; each node must appear once.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(chain->front().id, "y");
  // p2 is trashed, so its node stays in the chain as a link but without its project.
  EXPECT_EQ(chain->front().projectId, "");
  EXPECT_EQ(chain->back().id, "x");
  auto listed = listTreeNodes(store(), Context::background());
  ASSERT_TRUE(listed.has_value());
  // Neither node hangs from a root, yet both are listed; a listing that walked down from the roots
  // would lose them.
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace talvex::store
