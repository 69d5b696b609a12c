/*
 * Tests how projects and their keywords are created, re-imported, extended and listed. Own
 * projects go through upsertImportedProject and those of the other program through
 * mergeSourceProject, and the two treat an existing project differently: the first takes the
 * record as the whole truth about the keyword list, the second adds to it and keeps what the user
 * changed. Refused writes are followed by a look at the tables, because a project is written whole
 * or not at all. The last test covers the lock that these writes share with the trash.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/check_settings.h"
#include "store/keywords.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "store/trash.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::ownProject;
using testkit::runSql;
using testkit::sourcedProject;

// Wraps the two write routes and two shortcuts for keywords; each test starts without projects and
// builds its own.
class ProjectsTest : public testkit::StoreTest {
protected:
  void create(const model::ImportedProject& p) {
    auto st = upsertImportedProject(store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  void merge(const model::ImportedProject& p) {
    auto st = mergeSourceProject(store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Gives the list as "phrase:active:order:colour" separated by blanks. The id settles ties, as
  // two keywords may share a sort order.
  std::string keywordsOf(const std::string& project) {
    std::string out;
    for (const auto& r : column("SELECT phrase || ':' || active || ':' || sort_order || ':' || "
                                "color FROM keywords WHERE project_id = '" +
                                project + "' ORDER BY sort_order, id")) {
      out += (out.empty() ? "" : " ") + r;
    }
    return out;
  }
  // Goes through updateKeyword rather than an SQL UPDATE, because later imports recognise a
  // renamed keyword by the revision that call records.
  void rename(const std::string& project, const std::string& from, const std::string& to) {
    model::UpdateKeywordInput in;
    in.projectId = project;
    in.keywordId = std::stoll(scalar("SELECT id FROM keywords WHERE project_id = '" + project +
                                     "' AND phrase = '" + from + "'"));
    in.phrase = to;
    auto row = updateKeyword(store(), Context::background(), in);
    ASSERT_TRUE(row.has_value()) << row.error().text();
  }
};

// The record leaves out the country, the settings and the keywords. The country is filled in as
// 2643, while no settings row is written, so their absence stays visible.
TEST_F(ProjectsTest, CreatingAProjectFillsTheDefaultsAndItsNode) {
  auto p = ownProject("p1", "Сайт");
  p.googleCountryId = 0;
  create(p);
  EXPECT_EQ(scalar("SELECT google_country_id || ':' || include_subdomains || ':' || "
                   "region_needs_review || ':' || yandex_region_id || ':' || yandex_region "
                   "FROM projects WHERE id = 'p1'"),
            "2643:1:0:213:Москва");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords"), 0);
  EXPECT_EQ(scalar("SELECT id || ':' || name || ':' || path FROM tree_nodes "
                   "WHERE project_id = 'p1'"),
            "project-p1:Сайт:Сайт");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_check_settings"), 0);
}

// A second import must leave the user's values alone and still bring in whatever the user has not
// touched.
TEST_F(ProjectsTest, ReimportKeepsTheUsersEdits) {
  auto first = sourcedProject("qx1", "Импорт", {"a", "b", "c"});
  merge(first);
  EXPECT_EQ(scalar("SELECT region_needs_review FROM projects WHERE id = 'qx1'"), "1");
  // The user's edits in this program.
  exec("UPDATE projects SET name = 'Моё имя', color = '#112233', domain = 'mine.ru', "
       "include_subdomains = 0, yandex_region_id = 2, yandex_region = 'Санкт-Петербург', "
       "google_region_id = 2643, google_region = 'Russia', google_country_id = 2643, "
       "region_needs_review = 0 WHERE id = 'qx1'");
  exec("UPDATE keywords SET active = 0 WHERE phrase = 'b'");
  exec("UPDATE keywords SET color = '#abcdef' WHERE phrase = 'c'");
  // The comparisons yield 1 or 0, so "b" is marked for activity only and "c" for colour only. "a"
  // gets no row and remains free to follow the import.
  exec("INSERT INTO keyword_customizations(keyword_id, color_changed, active_changed) "
       "SELECT id, phrase = 'c', phrase = 'b' FROM keywords WHERE phrase IN ('b', 'c')");
  model::ProjectCheckSettings mine = model::defaultProjectCheckSettings();
  mine.depth = 30;
  ASSERT_TRUE(saveProjectCheckSettings(store(), Context::background(), "qx1", mine).has_value());

  // Differs from the stored project in name, colour, domain, subdomains and region, so a value
  // that was wrongly taken over shows up below.
  auto again = sourcedProject("qx1", "Новое имя", {"c", "b", "a", "d"});
  again.color = "#999999";
  again.domain = "their.ru";
  again.includeSubdomains = true;
  again.yandexRegionId = 225;
  again.yandexRegion = "Россия";
  again.groupPath = "Папка";
  // The indexes follow the new order: 0 is "c", 1 is "b" and 2 is "a". Each one contradicts the
  // stored state.
  again.keywords[0].color = "#000000";
  again.keywords[1].active = true;
  again.keywords[2].active = false;
  // The record carries the project's node under the incoming name.
  model::TreeNode node;
  // The existing node's id is reused, so the import meets the stored node under a different name
  // and must not rename it.
  node.id = scalar("SELECT id FROM tree_nodes WHERE project_id = 'qx1'");
  node.name = "Новое имя";
  node.path = "Новое имя";
  node.projectId = "qx1";
  again.treeNodes = {node};
  model::ProjectCheckSettings theirs = model::defaultProjectCheckSettings();
  theirs.depth = 10;
  again.checkSettings = theirs;
  merge(again);

  struct Case {
    const char* what;
    const char* sql;
    const char* want;
  };
  // Group path, keyword order and the activity of "a" follow the record; the other rows keep the
  // user's state.
  const std::vector<Case> cases = {
      {"name", "SELECT name FROM projects WHERE id = 'qx1'", "Моё имя"},
      {"node name", "SELECT name FROM tree_nodes WHERE project_id = 'qx1'", "Моё имя"},
      {"colour", "SELECT color FROM projects WHERE id = 'qx1'", "#112233"},
      {"domain", "SELECT domain FROM projects WHERE id = 'qx1'", "mine.ru"},
      {"subdomains", "SELECT include_subdomains FROM projects WHERE id = 'qx1'", "0"},
      {"confirmed region", "SELECT yandex_region_id FROM projects WHERE id = 'qx1'", "2"},
      {"still confirmed", "SELECT region_needs_review FROM projects WHERE id = 'qx1'", "0"},
      {"group path follows", "SELECT group_path FROM projects WHERE id = 'qx1'", "Папка"},
      {"settings kept", "SELECT settings_json LIKE '%\"depth\":30%' FROM project_check_settings",
       "1"},
      {"customised activity kept", "SELECT active FROM keywords WHERE phrase = 'b'", "0"},
      {"customised colour kept", "SELECT color FROM keywords WHERE phrase = 'c'", "#abcdef"},
      {"plain activity follows", "SELECT active FROM keywords WHERE phrase = 'a'", "0"},
      {"order follows",
       "SELECT group_concat(phrase, ',') FROM (SELECT phrase FROM keywords "
       "ORDER BY sort_order, id)",
       "c,b,a,d"},
  };
  for (const auto& [what, sql, want] : cases)
    EXPECT_EQ(scalar(sql), want) << what;
}

TEST_F(ProjectsTest, ReimportWithoutUserEditsFollowsTheRecord) {
  merge(sourcedProject("qx1", "Импорт"));
  // A domain of blanks counts as empty, not as a choice of the user, so the import may fill it.
  exec("UPDATE projects SET domain = '  ' WHERE id = 'qx1'");
  auto again = sourcedProject("qx1", "Импорт");
  again.domain = "their.ru";
  again.googleCountryId = 0;  // a sourced record without a country needs review
  again.regionNeedsReview = false;
  merge(again);
  // The mark is 1 although the record says no review is needed, because the missing country was
  // filled in with a default.
  EXPECT_EQ(scalar("SELECT domain || ':' || region_needs_review || ':' || google_country_id "
                   "FROM projects WHERE id = 'qx1'"),
            "their.ru:1:2643");
}

// Leaving "a" out of the second list switches it off in an own project but not in an imported one.
// It is not deleted in either case.
TEST_F(ProjectsTest, OwnProjectListIsWholeWhileASourcedOneOnlyAdds) {
  create(ownProject("own", "Свой", {"a", "b"}));
  create(ownProject("own", "Свой", {"b"}));
  // Both have order 0: "b" moved to the first place, and "a" kept the number it had. The id puts
  // "a" first.
  EXPECT_EQ(keywordsOf("own"), "a:0:0: b:1:0:");

  merge(sourcedProject("src", "Чужой", {"a", "b"}));
  merge(sourcedProject("src", "Чужой", {"b"}));
  EXPECT_EQ(keywordsOf("src"), "a:1:0: b:1:0:");
}

// The import knows nothing of the rename and goes on sending the old phrase, which must not create
// a second keyword.
TEST_F(ProjectsTest, RenamedKeywordIsRecognisedByItsOldAndNewPhrase) {
  merge(sourcedProject("src", "Чужой", {"a", "x"}));
  rename("src", "a", "b");
  // "a" is found through the revision: the keyword keeps its new phrase "b" and takes place 1 from
  // the record.
  merge(sourcedProject("src", "Чужой", {"x", "a"}));
  EXPECT_EQ(keywordsOf("src"), "x:1:0: b:1:1:");
  // Now the record uses the new phrase itself, which finds the same keyword directly.
  merge(sourcedProject("src", "Чужой", {"b", "x"}));
  EXPECT_EQ(keywordsOf("src"), "b:1:0: x:1:1:");
}

// With two possible owners for "a" the import cannot choose, and it refuses instead of guessing.
TEST_F(ProjectsTest, PhraseOfTwoRenamedKeywordsRefusesTheWholeProject) {
  merge(sourcedProject("src", "Чужой", {"a", "c"}));
  rename("src", "a", "b");
  rename("src", "c", "a");  // "a" is now the present phrase of one and the old one of another
  auto before = keywordsOf("src");
  // "new" stands before the ambiguous phrase, so a keyword written before the conflict was noticed
  // would show in the comparison.
  auto again = sourcedProject("src", "Чужой", {"new", "a"});
  again.groupPath = "Другая";
  auto st = mergeSourceProject(store(), Context::background(), again);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "исходная фраза относится к нескольким ручным редакциям; импорт "
                               "этого проекта требует уточнения");
  EXPECT_EQ(keywordsOf("src"), before);
  // The new group path is dropped too: the refusal undoes the project row and not just the
  // keywords.
  EXPECT_EQ(scalar("SELECT group_path FROM projects WHERE id = 'src'"), "");
}

// Depth 20 is not among the permitted values. The refusal comes from the settings, yet neither the
// project nor its node may remain.
TEST_F(ProjectsTest, RefusedSettingsWriteDropsTheWholeUpsert) {
  auto p = ownProject("own", "Свой", {"a"});
  p.checkSettings = model::defaultProjectCheckSettings();
  p.checkSettings->depth = 20;
  auto st = upsertImportedProject(store(), Context::background(), p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "upsert project Свой: выберите глубину 10, 30, 50 или 100");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 0);
}

// The count returned is 1 for three inputs: the second equals the first when case and blanks are
// ignored, and the empty one is skipped. The first spelling is the one stored.
TEST_F(ProjectsTest, AddKeywordsTrimsSkipsAndMatchesIgnoringCase) {
  create(ownProject("p", "Проект"));
  auto n =
      addKeywords(store(), Context::background(), "p", {"  Купить Слона ", "купить слона", ""});
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(keywordsOf("p"), "Купить Слона:1:0:");

  // An existing phrase in other case (or inactive) is activated, not added beside it.
  exec("UPDATE keywords SET active = 0, color = '#010203'");
  // Counts both the keyword switched on again and the one added. The existing one keeps its
  // spelling, colour and order; the new one gets order 2, so the order values may have gaps.
  n = addKeywords(store(), Context::background(), "p", {"КУПИТЬ СЛОНА", "продать"});
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(keywordsOf("p"), "Купить Слона:1:0:#010203 продать:1:2:");
}

// A trashed project gives the same ErrNoRows as an unknown one here, unlike activeKeywords, which
// answers with ErrInTrash.
TEST_F(ProjectsTest, AddKeywordsRefusesMissingAndTrashedProjects) {
  create(ownProject("p", "Проект"));
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-01-01T00:00:00Z')");
  for (const char* id : {"p", "nope"}) {
    auto n = addKeywords(store(), Context::background(), id, {"a"});
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(is(n.error(), ErrNoRows)) << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords"), 0);
}

TEST_F(ProjectsTest, ActiveKeywordsInOrderAndGuards) {
  create(ownProject("p", "Проект", {"b", "a"}));
  exec("UPDATE keywords SET color = '#aaaaaa' WHERE phrase = 'a'");
  // "c" is added after the two imported phrases, so it must come behind "a" in the result. "b" is
  // switched off next and has to disappear from it.
  addKeywords(store(), Context::background(), "p", {"c"}).value();
  exec("UPDATE keywords SET active = 0 WHERE phrase = 'b'");
  auto rows = activeKeywords(store(), Context::background(), "p");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].phrase, "a");
  EXPECT_EQ((*rows)[0].color, "#aaaaaa");
  EXPECT_TRUE((*rows)[0].active);
  EXPECT_EQ((*rows)[1].phrase, "c");

  auto missing = activeKeywords(store(), Context::background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-01-01T00:00:00Z')");
  auto trashed = activeKeywords(store(), Context::background(), "p");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_TRUE(is(trashed.error(), ErrInTrash));
}

// Sorts by group path and then by name, ignoring case in both. "c" has no group and comes first.
// Compared by bytes, "Folder" would stand before "folder" and put "a" ahead of "b".
TEST_F(ProjectsTest, IndexOrdersHidesTrashAndReportsRuns) {
  auto a = ownProject("a", "beta", {"k1", "k2"});
  a.groupPath = "Folder";
  create(a);
  auto b = ownProject("b", "Alpha");
  b.groupPath = "folder";
  create(b);
  create(ownProject("c", "zeta"));
  create(ownProject("t", "trashed"));
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('t', '2026-01-01T00:00:00Z')");
  exec(runSql("r1", "a", "completed", "2026-03-01T10:00:00+03:00"));
  exec(runSql("r2", "a", "completed", "2026-03-02T10:00:00+03:00"));
  exec(runSql("r3", "a", "completed", "2026-03-03T10:00:00+03:00"));
  // The newest completed run is archived, so the last check time must fall back to r2.
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('r3', '2026-03-04T00:00:00Z')");
  // A running check sets the running flag but has no say in the last check time, though it started
  // later than r2.
  exec(runSql("r4", "a", "running", "2026-03-05T10:00:00+03:00"));

  auto index = listProjectIndex(store(), Context::background());
  ASSERT_TRUE(index.has_value()) << index.error().text();
  std::vector<std::string> ids;
  for (const auto& p : *index)
    ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  const auto& pa = index->back();
  EXPECT_EQ(pa.keywordCount, 2);
  EXPECT_EQ(pa.lastCheckedAt, std::optional<std::string>("2026-03-02T10:00:00+03:00"));
  EXPECT_TRUE(pa.running);
  // The index carries no ranking figures and says so, which lets a caller tell "not computed" from
  // zero.
  EXPECT_FALSE(pa.statsLoaded);
  EXPECT_FALSE((*index)[0].lastCheckedAt.has_value());
  EXPECT_FALSE((*index)[0].running);

  auto one = listProjectIndex(store(), Context::background(), "b");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "Alpha");
}

// While another holder has the trash lock in shared mode, neither write route may go ahead; each
// has to wait and then give up with its context.
TEST_F(ProjectsTest, WritesUnderTheTrashLockGiveUpWithTheContextAndWriteNothing) {
  auto shared = lockTrashState(store(), Context::background(), false);
  ASSERT_TRUE(shared.has_value());
  // One deadline of 30 ms serves both calls. The first uses it up waiting, so the second starts
  // with a context that has already expired.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(30));
  auto st = upsertImportedProject(store(), ctx, ownProject("p", "Проект", {"a"}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  auto merged = mergeSourceProject(store(), ctx, sourcedProject("q", "Импорт"));
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(is(merged.error(), ErrDeadline));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  // Must come before the next create, which runs on a context without a deadline and would
  // otherwise wait for the lock with no limit. Its success shows that the failed attempts did not
  // keep the lock.
  shared->release();
  create(ownProject("p", "Проект", {"a"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

}  // namespace
}  // namespace talvex::store
