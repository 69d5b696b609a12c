// User folders of the project tree: names, sibling rules, sort orders, renames with their branch
// paths, moves of projects, and their refusals, over a real database file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "project_records.h"
#include "store/folders.h"
#include "store/projects.h"
#include "store/trash.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::runSql;

// Repeats whole strings, not bytes: 120 times "я" is 120 characters but 240 bytes in UTF-8, so the
// length cases below can tell a limit in characters from one in bytes.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Trimming comes before the other rules: " \t " shrinks to nothing and is refused as a bad length,
// while the tab inside "a\tb" survives the trim and is refused as a control character.
TEST(FolderNameTest, NamesAreTrimmedAndRefusedByTheirRules) {
  const std::string invalid = "укажите название папки от 1 до 120 символов без разделителей пути";
  const std::string control = "название папки не должно содержать управляющие символы";
  struct Case {
    std::string input;
    std::string name;   // the stored name; empty when refused
    std::string error;  // empty when accepted
  };
  // The pairs sit on both sides of each limit: 120 letters pass and 121 do not, "." and ".." are
  // refused but "..." is a name. U+3000 is trimmed like a plain space, and U+0085 counts as a
  // control character although it lies outside ASCII. The literals with \xff and \x7f are split
  // because a hex escape takes in every hex digit after it, and "b" is one.
  const std::vector<Case> cases = {
      {repeated("я", 120), repeated("я", 120), ""},
      {repeated("я", 121), "", invalid},
      {"  Клиенты \u3000", "Клиенты", ""},
      {"", "", invalid},
      {" \t ", "", invalid},
      {".", "", invalid},
      {"..", "", invalid},
      {"...", "...", ""},
      {"a/b", "", invalid},
      {"a\\b", "", invalid},
      {"a\xff"
       "b",
       "", invalid},
      {"a\tb", "", control},
      {"a\x7f"
       "b",
       "", control},
      {"a\u0085b", "", control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto name = validateFolderName(c.input);
    if (c.error.empty()) {
      // A fatal assertion, since the next line reads the value, which a refusal does not have.
      ASSERT_TRUE(name.has_value()) << name.error().text();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().text(), c.error);
    }
  }
}

// A tree: folder A (root) holding folder B, which holds project p's node; project q at the root;
// folder T (root) in a trashed batch.
class FoldersTest : public testkit::StoreTest {
protected:
  // The projects are imported first because the import gives each its tree node; the SQL below
  // then moves p's node under B and leaves q's at the root. A and T take the root orders 1 and 2,
  // on which the expected orders of later tests rest.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& record :
         {testkit::ownProject("p", "Окна"), testkit::ownProject("q", "Двери")}) {
      auto st = upsertImportedProject(store(), Context::background(), record);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    exec("INSERT INTO tree_nodes VALUES ('a', '', 1, 'A', 'A', ''), ('b', 'a', 0, 'B', 'A/B', ''), "
         "('t', '', 2, 'T', 'T', '')");
    exec("UPDATE tree_nodes SET parent_id = 'b', path = 'A/B/Окна' WHERE project_id = 'p'");
    // The project row repeats its node's parent, so both are changed together. The old updated_at
    // is a marker: any write that renews the time replaces it.
    exec("UPDATE projects SET parent_id = 'b', updated_at = '2020-01-01 00:00:00' WHERE id = 'p'");
    exec("INSERT INTO archive_folders VALUES ('bt', 't', 'T', 'T', '2026-03-01T00:00:00Z')");
    exec("INSERT INTO archive_folder_nodes VALUES ('t', 'bt')");
  }

  // The whole tree and the projects' mirrors of it, to show what a change wrote.
  std::vector<std::string> treeRows() {
    // One text row per node and per project, sorted, so that two calls can be compared whole. The
    // projects' updated_at is included, so a write that changes nothing but the time shows up too.
    // The "project " prefix tells the two kinds of row apart.
    return column(
        "SELECT id || '|' || parent_id || '|' || sort_order || '|' || name || '|' || path "
        "|| '|' || project_id FROM tree_nodes UNION ALL SELECT 'project ' || id || '|' || "
        "parent_id || '|' || sort_order || '|' || updated_at FROM projects ORDER BY 1");
  }

  // The project id goes into the SQL as it is, so it must not contain a quote.
  std::string nodeOf(const std::string& project) {
    return scalar("SELECT id FROM tree_nodes WHERE project_id = '" + project + "'");
  }

  Result<model::TreeNode> create(const std::string& parent, const std::string& name) {
    return createFolder(store(), Context::background(), parent, name);
  }
  Status rename(const std::string& id, const std::string& name) {
    return renameFolder(store(), Context::background(), id, name);
  }
  // An empty target stands for the root.
  Status move(const std::string& project, const std::string& target) {
    return moveProjectToFolder(store(), Context::background(), project, target);
  }
};

TEST_F(FoldersTest, CreatedFolderGetsItsIdPathAndTheNextSortOrder) {
  // The parent's id is trimmed as well as the name: " b " has to find folder B.
  auto first = create(" b ", "  Новая ");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The prefix "folder-" is 7 characters long, followed by 32 lower-case hex digits; the search
  // below starts at index 7 to leave the prefix out.
  EXPECT_EQ(first->id.size(), 7u + 32u);
  EXPECT_EQ(first->id.substr(0, 7), "folder-");
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(first->parentId, "b");
  EXPECT_EQ(first->name, "Новая");
  EXPECT_EQ(first->path, "A/B/Новая");
  EXPECT_EQ(first->sortOrder, 1);  // after the project's node (0)
  // The stored row has to agree with the returned node. The empty last field shows that a folder
  // names no project.
  EXPECT_EQ(scalar("SELECT path || '|' || sort_order || '|' || project_id FROM tree_nodes WHERE id "
                   "= '" +
                   first->id + "'"),
            "A/B/Новая|1|");

  auto root = create("", "Корень");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(root->path, "Корень");
  EXPECT_EQ(root->sortOrder, 3);  // after the trashed folder T (2)
}

TEST_F(FoldersTest, FirstFolderGetsZeroAndTheNextOneEvenWhenTheFirstIsTrashed) {
  auto first = create("a", "Один");
  ASSERT_TRUE(first.has_value());
  exec("DELETE FROM tree_nodes WHERE id = 'b'");
  exec("UPDATE tree_nodes SET parent_id = '' WHERE project_id = 'p'");
  auto empty = create(first->id, "Первая");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->sortOrder, 0);
  // Puts the folder into the trash by its rows alone; its node stays in the tree with order 0. If
  // trashed siblings were left out of the count, the next folder would get 0 as well instead of 1.
  exec("INSERT INTO archive_folders VALUES ('b9', '" + empty->id +
       "', 'x', 'x', "
       "'2026-03-01T00:00:00Z'); INSERT INTO archive_folder_nodes VALUES ('" +
       empty->id + "', 'b9')");
  auto second = create(first->id, "Вторая");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sortOrder, 1);
}

TEST_F(FoldersTest, NameCollidesWithEverySiblingWithoutRegardToCase) {
  // Together with B these lines give A four siblings of different kinds: a visible folder, a
  // trashed folder, the node of a trashed project and an ordinary folder from the fixture. Each of
  // them holds its name.
  exec("INSERT INTO tree_nodes VALUES ('v', 'a', 5, 'Видимая', 'A/Видимая', ''), "
       "('h', 'a', 6, 'Скрытая', 'A/Скрытая', '')");
  exec("UPDATE tree_nodes SET parent_id = 'a', name = 'Проект' WHERE project_id = 'q'");
  exec("INSERT INTO archive_folders VALUES ('bh', 'h', 'Скрытая', 'A/Скрытая', "
       "'2026-03-01T00:00:00Z'); INSERT INTO archive_folder_nodes VALUES ('h', 'bh')");
  exec("INSERT INTO archive_projects VALUES ('q', '2026-03-01T00:00:00Z')");
  // Each name differs from its sibling's only in case. Three are Cyrillic, so a comparison that
  // folds ASCII letters alone would let them through.
  for (const char* name : {"ВИДИМАЯ", "скрытая", "пРОЕКТ", "b"}) {
    SCOPED_TRACE(name);
    const auto before = treeRows();
    auto made = create("a", name);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "в этой папке уже есть узел с таким названием");
    EXPECT_EQ(treeRows(), before);
  }
  EXPECT_TRUE(create("b", "видимая").has_value());  // another parent
}

TEST_F(FoldersTest, CreateRefusalsWriteNothing) {
  // Written under T, the node joins T's batch; taken out again, only its parent hides it.
  exec("INSERT INTO tree_nodes VALUES ('under', 't', 0, 'U', 'T/U', '')");
  exec("DELETE FROM archive_folder_nodes WHERE node_id = 'under'");
  struct Case {
    const char* name;
    const char* setup;
    std::string parent;
    std::string folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad name", "", "a", "a/b",
       "укажите название папки от 1 до 120 символов без разделителей пути"},
      {"control", "", "a", "a\nb", "название папки не должно содержать управляющие символы"},
      {"missing parent", "", "nope", "X", "узел дерева не найден: sql: no rows in result set"},
      {"trashed parent", "", "t", "X", "объект находится в корзине; сначала восстановите его"},
      {"below a trashed parent", "", "under", "X",
       "объект находится в корзине; сначала восстановите его"},
      {"a check runs in the parent's branch",
       "INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('r', 'p', 'running', '2026-03-01T00:00:00Z')",
       "a", "X", "дождитесь завершения проверок проектов в папке"},
  };
  // Setups are not undone between cases. The running check comes with the last case, so the ones
  // before it are refused for their own reasons.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.setup != '\0') exec(c.setup);
    // Taken after the setup, so that a difference can only come from the refused call.
    const auto before = treeRows();
    auto made = create(c.parent, c.folder);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.error);
    EXPECT_EQ(treeRows(), before);
  }
}

TEST_F(FoldersTest, CreateUnderATrashedProjectsNodeIsInTrash) {
  // q is trashed by its own row and belongs to no batch, so the parent check has to look at
  // projects as well as at folder batches.
  exec("INSERT INTO archive_projects VALUES ('q', '2026-03-01T00:00:00Z')");
  auto made = create(nodeOf("q"), "X");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(is(made.error(), ErrInTrash));
}

TEST_F(FoldersTest, RenameRewritesTheBranchsPathsAndNotTheirNames) {
  // The path "stale" shares no prefix with A's. It can only become "Клиенты/B/C" if paths are
  // rebuilt from parent to child out of the names, not by replacing the old prefix.
  exec("INSERT INTO tree_nodes VALUES ('c', 'b', 3, 'C', 'stale', '')");
  ASSERT_TRUE(rename("a", " Клиенты ").has_value());
  EXPECT_EQ(column("SELECT id || '|' || name || '|' || path FROM tree_nodes WHERE id IN "
                   "('a', 'b', 'c') OR project_id = 'p' ORDER BY id"),
            (std::vector<std::string>{"a|Клиенты|Клиенты", "b|B|Клиенты/B", "c|C|Клиенты/B/C",
                                      nodeOf("p") + "|Окна|Клиенты/B/Окна"}));
}

TEST_F(FoldersTest, RenameBelowAParentKeepsThatParentsPathTrimmed) {
  // The parent's stored path is used with its trailing slashes cut: "A//" and "Б" give "A/Б", and
  // p's node below follows with "A/Б/Окна".
  exec("UPDATE tree_nodes SET path = 'A//' WHERE id = 'a'");
  ASSERT_TRUE(rename("b", "Б").has_value());
  EXPECT_EQ(scalar("SELECT path FROM tree_nodes WHERE id = 'b'"), "A/Б");
  EXPECT_EQ(scalar("SELECT path FROM tree_nodes WHERE project_id = 'p'"), "A/Б/Окна");
}

TEST_F(FoldersTest, RenameToTheSameNameInAnotherCaseIsAllowed) {
  // "b" equals "B" once case is ignored, so this passes only if the folder is left out of its own
  // sibling check.
  ASSERT_TRUE(rename("b", "b").has_value());
  EXPECT_EQ(scalar("SELECT name || '|' || path FROM tree_nodes WHERE id = 'b'"), "b|A/b");
}

TEST_F(FoldersTest, RenameRefusalsWriteNothing) {
  exec("INSERT INTO tree_nodes VALUES ('b2', 'a', 4, 'Занято', 'A/Занято', '')");
  struct Case {
    const char* name;
    const char* setup;
    std::string id;
    std::string folder;
    std::string error;
  };
  // Renaming A is refused for a check two levels down: p's node lies in B, which lies in A, and
  // the rename would rewrite its path. The "taken" case differs from its sibling only in case.
  const std::vector<Case> cases = {
      {"blank name", "", "b", "   ",
       "укажите название папки от 1 до 120 символов без разделителей пути"},
      {"missing", "", "nope", "X", "узел дерева не найден: sql: no rows in result set"},
      {"trashed", "", "t", "X", "объект находится в корзине; сначала восстановите его"},
      {"project node", "", "project-p", "X", "название этого узла меняется в настройках проекта"},
      {"taken", "", "b", "занято", "в этой папке уже есть узел с таким названием"},
      {"a check runs below",
       "INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('r', 'p', 'running', '2026-03-01T00:00:00Z')",
       "a", "X", "дождитесь завершения проверок проектов в папке"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.setup != '\0') exec(c.setup);
    const auto before = treeRows();
    auto st = rename(c.id, c.folder);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(treeRows(), before);
  }
}

TEST_F(FoldersTest, MoveSetsTheNodeTheProjectRowAndTheBranchsPaths) {
  // A node below the project's own node, with a wrong path, to show that a move rewrites the whole
  // branch and not just the moved node.
  exec("INSERT INTO tree_nodes VALUES ('child', '" + nodeOf("p") + "', 0, 'Под', 'x', '')");
  // The highest order at the root is T's 2, so p gets 3, both in its node and in its project row.
  ASSERT_TRUE(move("p", "").has_value());
  EXPECT_EQ(scalar("SELECT parent_id || '|' || sort_order || '|' || path FROM tree_nodes "
                   "WHERE project_id = 'p'"),
            "|3|Окна");
  EXPECT_EQ(scalar("SELECT path FROM tree_nodes WHERE id = 'child'"), "Окна/Под");
  EXPECT_EQ(scalar("SELECT parent_id || '|' || sort_order FROM projects WHERE id = 'p'"), "|3");
  // The marker from SetUp is gone: a real move renews the project's time.
  EXPECT_NE(scalar("SELECT updated_at FROM projects WHERE id = 'p'"), "2020-01-01 00:00:00");

  // Both ids are trimmed. A already holds B with order 0, so p comes after it with 1.
  ASSERT_TRUE(move(" p ", " a ").has_value());
  EXPECT_EQ(scalar("SELECT parent_id || '|' || sort_order || '|' || path FROM tree_nodes "
                   "WHERE project_id = 'p'"),
            "a|1|A/Окна");
  // The old siblings keep their numbers.
  EXPECT_EQ(scalar("SELECT sort_order FROM tree_nodes WHERE id = 'b'"), "0");
}

TEST_F(FoldersTest, MoveToTheCurrentParentWritesNothingButIsNameChecked) {
  // The rows include updated_at, so equality here also means that the time was not renewed.
  auto before = treeRows();
  ASSERT_TRUE(move("p", "b").has_value());
  EXPECT_EQ(treeRows(), before);

  // Inserted past the name rules, since a create would refuse it. The move is then refused
  // although p would stay where it is: the name check comes before the decision that there is
  // nothing to write.
  exec("INSERT INTO tree_nodes VALUES ('twin', 'b', 9, 'ОКНА', 'A/B/ОКНА', '')");
  before = treeRows();
  auto st = move("p", "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "в этой папке уже есть узел с таким названием");
  EXPECT_EQ(treeRows(), before);
}

TEST_F(FoldersTest, MoveRefusalsWriteNothing) {
  const std::string own = nodeOf("p");
  // Gives p's node a child, so that a target can lie inside the branch being moved and not only be
  // the node itself.
  exec("INSERT INTO tree_nodes VALUES ('inside', '" + own +
       "', 0, 'Внутри', 'A/B/Окна/Внутри', '')");
  struct Case {
    const char* name;
    const char* setup;
    std::string project;
    std::string target;
    std::string error;
  };
  // The setups add up here. The check of q still runs when "its own check runs" is tried, but q
  // lies neither in p's branch nor in A, so that refusal comes from p's check. The last case
  // deletes the checks first, which leaves the trash as the only reason to refuse.
  const std::vector<Case> cases = {
      {"blank project", "", " ", "a", "укажите проект"},
      {"no node", "", "nope", "a", "узел проекта не найден: sql: no rows in result set"},
      {"into itself", "", "p", own, "нельзя переместить проект внутрь себя или своей ветки"},
      {"into its branch", "", "p", "inside",
       "нельзя переместить проект внутрь себя или своей ветки"},
      {"missing target", "", "p", "nope", "узел дерева не найден: sql: no rows in result set"},
      {"trashed target", "", "p", "t", "объект находится в корзине; сначала восстановите его"},
      {"a check runs in the target",
       "INSERT INTO checks(id, project_id, status, started_at) "
       "VALUES ('rq', 'q', 'running', '2026-03-01T00:00:00Z')",
       "p", nodeOf("q"), "дождитесь завершения проверок проектов в папке"},
      {"its own check runs",
       "INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('rp', 'p', 'running', '2026-03-01T00:00:00Z')",
       "p", "a", "дождитесь завершения проверок проектов в папке"},
      {"trashed project",
       "DELETE FROM checks; INSERT INTO archive_projects VALUES "
       "('p', '2026-03-01T00:00:00Z')",
       "p", "a", "объект находится в корзине; сначала восстановите его"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.setup != '\0') exec(c.setup);
    const auto before = treeRows();
    auto st = move(c.project, c.target);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(treeRows(), before);
  }
}

// A parent cycle in stored data (x ↔ y, with z below x): every walk stops and refuses instead of
// looping while it holds the trash lock; the lock is free afterwards.
TEST_F(FoldersTest, AStoredCycleIsRefusedWithoutHanging) {
  exec("INSERT INTO tree_nodes VALUES ('x', 'y', 0, 'X', 'X', ''), ('y', 'x', 0, 'Y', 'Y', ''), "
       "('z', 'x', 1, 'Z', 'Z', '')");
  // Hangs q below the cycle: the way up from it is z, x, y and then x again, with no root to
  // reach.
  exec("UPDATE tree_nodes SET parent_id = 'z' WHERE project_id = 'q'");
  const std::string cycle = "в дереве папок обнаружен цикл";
  // One snapshot serves all the cases: none has a setup, and each refused call must leave this
  // same tree.
  const auto before = treeRows();
  struct Case {
    const char* name;
    std::function<Status()> op;
  };
  // The walks meet the cycle from different places: from below it at z, from inside it at x, and
  // in the moves once through the target's ancestors and once through the project's own.
  const std::vector<Case> cases = {
      {"create below",
       [&]() -> Status {
         // A create returns a node or an error, while the table holds calls that return a Status,
         // so the error is passed on by hand.
         auto made = create("z", "Новая");
         if (!made) return fail(made.error());
         return ok();
       }},
      {"rename in the cycle", [&] { return rename("x", "Новая"); }},
      {"rename below", [&] { return rename("z", "Новая"); }},
      {"move into", [&] { return move("p", "z"); }},
      {"move out of", [&] { return move("q", "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call after the first also shows that the one before gave the trash lock back.
    auto st = c.op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), cycle);
    EXPECT_EQ(treeRows(), before);
  }
}

// The way out of a stored cycle: a project below it, or a project node that is part of it, moves
// to the root.
TEST_F(FoldersTest, AProjectMovesOutOfAStoredCycleToTheRoot) {
  exec("INSERT INTO tree_nodes VALUES ('x', 'y', 0, 'X', 'X', ''), ('y', 'x', 0, 'Y', 'Y', ''), "
       "('z', 'x', 1, 'Z', 'Z', '')");
  exec("UPDATE tree_nodes SET parent_id = 'z' WHERE project_id = 'q'");
  // The same q under the same z was refused a move to A in the test above. With the root as target
  // the move goes through, and the path becomes the bare project name.
  ASSERT_TRUE(move("q", "").has_value());
  EXPECT_EQ(scalar("SELECT parent_id || '|' || path FROM tree_nodes WHERE project_id = 'q'"),
            "|Двери");
  EXPECT_EQ(scalar("SELECT parent_id FROM projects WHERE id = 'q'"), "");

  // p's node closes a cycle of its own: p -> w -> p.
  exec("INSERT INTO tree_nodes VALUES ('w', '" + nodeOf("p") + "', 0, 'W', 'W', '')");
  // Until here w is merely a child of p's node; making it the parent too closes the loop.
  exec("UPDATE tree_nodes SET parent_id = 'w' WHERE project_id = 'p'");
  ASSERT_TRUE(move("p", "").has_value());
  EXPECT_EQ(scalar("SELECT parent_id || '|' || path FROM tree_nodes WHERE project_id = 'p'"),
            "|Окна");
  // w stays a child of p's node, so the move cuts the loop and the branch ends at w, whose path is
  // rewritten from "W".
  EXPECT_EQ(scalar("SELECT path FROM tree_nodes WHERE id = 'w'"), "Окна/W");
}

}  // namespace
}  // namespace talvex::store
