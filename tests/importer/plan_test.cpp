// Planning an import of a generated data folder: the tree and its order, projects with their
// profiles, snapshot files with dates and labels, drafts, and the refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/unicode.h"
#include "importer/plan.h"
#include "store/tree.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"
#include "testkit/zone_override.h"

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

// The profiles here are the source of the region ids 213 and 2643, the depth 30 and the desktop
// device that the plan tests expect on a project; a folder's settings file can override the
// region.
std::string snapshotFileWith(std::vector<std::string> keywords) {
  vantrel::ProjectSnapshot p;
  p.keywords = std::move(keywords);
  p.wordstat = vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return vantrel::projectSnapshot(p);
}

// There is one cell for the one keyword, so the enabling flag 7 is what the reading stumbles over.
// The strict reading refuses it and the reading that allows drafts accepts it, which lets the
// tests tell which one the planner used.
std::string damagedDraft() {
  vantrel::Snapshot s;
  s.keywords = {{1, "черновик", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  g.enabled = 7;
  g.cells.resize(1);
  s.groups.push_back(g);
  return vantrel::write(s).bytes;
}

class PlanTest : public testkit::TempDirTest {
protected:
  void SetUp() override {
    // The base SetUp has to run first, since dir() is used right after it.
    TempDirTest::SetUp();
    data_ = std::make_unique<vantrel::DataFolder>(dir() / "data");
  }
  vantrel::DataFolder& data() { return *data_; }
  std::string path(const std::string& rel) {
    // Appending an empty component to a filesystem path adds a trailing separator, and the result
    // would no longer equal the planned paths. The data folder is therefore returned without it.
    return rel.empty() ? (dir() / "data").string() : (dir() / "data" / rel).string();
  }

  // Projects: A, b and C (ordered by "_order.ini"), C/inner.site.ru inside C; a file in the
  // root; a Drafts folder beside with one damaged draft.
  void standardFolder() {
    // A key must be a number from 0 up: x and -1 are ignored, so C counts as unlisted and gets 3,
    // one past the largest index 2.
    data().orderIni("Projects", {{"2", "b"}, {"0", "A"}, {"x", "C"}, {"-1", "C"}});
    // The three names write one instant in three forms, given the +05:00 zone, so the path decides
    // the order. A space sorts before a digit, hence "s", "ms", "first", and the last of them
    // counts as the newest.
    data().file("Projects/A/20240115103000 first.dat", snapshotFileWith({"окна", "двери"}));
    data().file("Projects/A/1705296600000 ms.dat", snapshotFileWith({"окна"}));
    data().file("Projects/A/1705296600 s.DAT", snapshotFileWith({"старое"}));
    data().file("Projects/b/1705296600 second.dat", snapshotFileWith({"b"}));
    data().settingsIni("Projects/b", "YandexRegion=2\n");
    data().file("Projects/C/inner.site.ru/1705296600.dat", snapshotFileWith({"inner"}));
    // A snapshot lying directly in Projects belongs to no project folder and must not show up in
    // the plan.
    data().file("Projects/root.dat", snapshotFileWith({"ignored"}));
    data().file("Drafts/d1/1705296600.dat", damagedDraft());
  }

  Result<FullImportPlan> plan(const std::string& chosen) {
    return VantrelFolder{}.planFull(Context::background(), chosen);
  }

private:
  std::unique_ptr<vantrel::DataFolder> data_;
};

TEST_F(PlanTest, TheDataFolderPlansProjectsThenDrafts) {
  testkit::ZoneOverride zone("Asia/Yekaterinburg");
  standardFolder();
  // Spaces around the chosen path are trimmed.
  auto p = plan(" " + path("") + " ");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->root, path("Projects"));

  std::vector<std::string> nodes;
  for (const auto& n : p->treeNodes)
    nodes.push_back(n.path + ":" + std::to_string(n.sortOrder) + ":" + n.name);
  // Parents come before their children, and the drafts folder has the order 1000000 to land after
  // the projects.
  EXPECT_EQ(nodes,
            (std::vector<std::string>{"A:0:A", "b:2:b", "C:3:C", "C/inner.site.ru:0:inner.site.ru",
                                      "Drafts:1000000:Черновики", "Drafts/d1:0:d1"}));
  const auto& c = p->treeNodes[2];
  const auto& inner = p->treeNodes[3];
  EXPECT_EQ(c.id, store::vantrelTreeNodeID("C"));
  EXPECT_TRUE(c.projectId.empty());
  EXPECT_EQ(inner.parentId, c.id);
  const auto& drafts = p->treeNodes[4];
  EXPECT_EQ(drafts.id, store::vantrelTreeNodeID("Drafts"));
  EXPECT_TRUE(drafts.parentId.empty());
  EXPECT_EQ(p->treeNodes[5].id, store::vantrelTreeNodeID("Drafts/d1"));
  EXPECT_EQ(p->treeNodes[5].parentId, drafts.id);

  ASSERT_EQ(p->projects.size(), 4u);
  const auto& a = p->projects[0];
  // The project id hashes the lower-cased full path, so the same data folder at another place
  // gives other projects, while a node id depends on the path inside the folder alone.
  EXPECT_EQ(a.id, stableID("vantrel:" + toLower(path("Projects/A"))));
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.sourcePath, path("Projects/A"));
  EXPECT_EQ(a.groupPath, "");
  EXPECT_EQ(a.parentId, "");
  EXPECT_EQ(a.sortOrder, 0);
  EXPECT_EQ(a.domain, "");
  // The newest snapshot (all three have one date: the last by path) gives keywords and profile.
  EXPECT_EQ(a.keywords, (std::vector<model::ImportedKeyword>{{"окна", true, "#112233"},
                                                             {"двери", true, "#112233"}}));
  EXPECT_EQ(a.yandexRegionId, 213);
  EXPECT_EQ(a.yandexRegion, "Москва");
  EXPECT_EQ(a.googleRegionId, 2643);
  // The id is the file's, the name is not: the file says Россия for 2643.
  EXPECT_EQ(a.googleRegion, "Russia");
  EXPECT_EQ(a.googleCountryId, 2643);
  EXPECT_FALSE(a.regionNeedsReview);
  ASSERT_TRUE(a.checkSettings.has_value());
  EXPECT_EQ(a.checkSettings->wordstat.mode, "phrase");
  EXPECT_EQ(a.checkSettings->wordstat.devices, (std::vector<std::string>{"desktop"}));
  EXPECT_EQ(a.checkSettings->wordstat.regionIds, (std::vector<std::int64_t>{213}));
  EXPECT_EQ(a.checkSettings->depth, 30);
  EXPECT_EQ(a.treeNodes, (std::vector<model::TreeNode>{p->treeNodes[0]}));

  EXPECT_EQ(p->projects[1].yandexRegionId, 2);  // its "_settings.ini" decides
  EXPECT_EQ(p->projects[1].yandexRegion, "Санкт-Петербург");
  const auto& innerProject = p->projects[2];
  EXPECT_EQ(innerProject.domain, "inner.site.ru");
  EXPECT_EQ(innerProject.groupPath, "C");
  EXPECT_EQ(innerProject.parentId, c.id);
  // A project carries its own node first and then its ancestors, nearest first, which is enough to
  // place it without the whole tree.
  EXPECT_EQ(innerProject.treeNodes, (std::vector<model::TreeNode>{inner, c}));
  const auto& draft = p->projects[3];
  EXPECT_EQ(draft.id, stableID("vantrel:" + toLower(path("Drafts/d1"))));
  EXPECT_EQ(draft.groupPath, "Черновики");
  EXPECT_EQ(draft.parentId, drafts.id);
  EXPECT_EQ(draft.keywords, (std::vector<model::ImportedKeyword>{{"черновик", true, "#000000"}}));
  EXPECT_EQ(draft.treeNodes, (std::vector<model::TreeNode>{p->treeNodes[5], drafts}));

  std::vector<std::string> files;
  for (const auto& s : p->snapshots) {
    files.push_back(s.path + "|" + s.label + "|" +
                    std::to_string(unixNanos(s.startedAt) / 1'000'000'000) + "|" + s.sourceRoot +
                    "|" + s.manifestPath);
  }
  EXPECT_EQ(files,
            (std::vector<std::string>{
                "A/1705296600 s.DAT|s|1705296600||",
                "A/1705296600000 ms.dat|ms|1705296600||",
                "A/20240115103000 first.dat|first|1705296600||",
                "b/1705296600 second.dat|second|1705296600||",
                "C/inner.site.ru/1705296600.dat||1705296600||",
                "Drafts/d1/1705296600.dat||1705296600|" + path("") + "|Drafts/d1/1705296600.dat",
            }));
  // The check id joins the project id with the lower-cased path of the file. For the draft below,
  // that path starts at d1, without the Drafts/ that its listed path has.
  EXPECT_EQ(p->snapshots[0].projectId, a.id);
  EXPECT_EQ(p->snapshots[0].checkId,
            "qx-" + stableID("vantrel-snapshot:" + a.id + ":a/1705296600 s.dat"));
  EXPECT_EQ(p->snapshots[5].checkId,
            "qx-" + stableID("vantrel-snapshot:" + draft.id + ":d1/1705296600.dat"));
}

TEST_F(PlanTest, ProjectsChosenDirectlyBringNoDraftsAndDraftsAloneAreReRooted) {
  standardFolder();
  auto projects = plan(path("Projects"));
  ASSERT_TRUE(projects.has_value()) << projects.error().text();
  EXPECT_EQ(projects->projects.size(), 3u);
  EXPECT_EQ(projects->treeNodes.size(), 4u);

  // Chosen alone, the drafts folder is the root, yet the node paths still begin with Drafts/ and
  // the source root is its parent, just as when the whole data folder is chosen.
  auto drafts = plan(path("Drafts"));
  ASSERT_TRUE(drafts.has_value()) << drafts.error().text();
  EXPECT_EQ(drafts->root, path("Drafts"));
  ASSERT_EQ(drafts->treeNodes.size(), 2u);
  EXPECT_EQ(drafts->treeNodes[0].name, "Черновики");
  EXPECT_EQ(drafts->treeNodes[1].path, "Drafts/d1");
  ASSERT_EQ(drafts->snapshots.size(), 1u);
  EXPECT_EQ(drafts->snapshots[0].sourceRoot, path(""));
}

TEST_F(PlanTest, TheSamePlanEveryTime) {
  standardFolder();
  auto first = plan(path(""));
  auto second = plan(path(""));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The order counts too: the file system lists a folder in no fixed order, so the plan has to
  // sort what it finds.
  EXPECT_EQ(first->projects, second->projects);
  EXPECT_EQ(first->treeNodes, second->treeNodes);
  EXPECT_EQ(first->snapshots, second->snapshots);
}

// Outside "Drafts" a draft's damaged columns make its project unreadable: that project alone is
// left out, with its warning.
TEST_F(PlanTest, ADraftOutsideTheDraftsFolderIsLeftOutByItself) {
  // The same bytes are planned without complaint under Drafts, so the folder decides which reading
  // applies.
  data().file("Projects/site/1705296600.dat", damagedDraft());
  data().file("Projects/other/1705296600.dat", snapshotFileWith({"a"}));
  auto p = plan(path(""));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_EQ(p->projects.size(), 1u);
  EXPECT_EQ(p->projects[0].name, "other");
  ASSERT_EQ(p->snapshots.size(), 1u);
  EXPECT_EQ(p->snapshots[0].projectId, p->projects[0].id);
  EXPECT_EQ(p->warnings, std::vector<std::string>{"Проект «site» не перенесён (снимков: 1): "
                                                  "последний снимок site: группа Yand: "
                                                  "некорректный флаг включения 7."});
}

TEST_F(PlanTest, FileNamesWithoutAReliableDate) {
  // Unlike a file that cannot be parsed, a file without a believable date refuses the whole plan,
  // even beside a good one. 999999999999 does read as seconds, but as a date it is refused like
  // the 0 that means none.
  const struct {
    const char* name;
  } cases[] = {{"без даты.dat"}, {"0.dat"}, {"999999999999.dat"}, {"99999999999999999.dat"}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir() / "data");
    data().file("Projects/site/1705296600.dat", snapshotFileWith({"a"}));
    data().file(std::string("Projects/site/") + c.name, snapshotFileWith({"a"}));
    auto p = plan(path("Projects"));
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().text(), std::string("нет достоверной даты в имени снимка site/") + c.name);
  }
}

TEST_F(PlanTest, NamesDifferingOnlyInLetterCaseAreRefused) {
  // Project ids hash lower-cased paths, so Site and site would share one id; the plan refuses them
  // instead of mixing their snapshots. The test itself needs a file system that tells the two
  // names apart.
  data().file("Projects/Group/Site/1705296600.dat", snapshotFileWith({"a"}));
  data().file("Projects/Group/site/1705296600.dat", snapshotFileWith({"a"}));
  auto folders = plan(path("Projects"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().text(),
            "пути Group/Site и Group/site различаются только регистром букв: переименуйте один из "
            "них");

  std::filesystem::remove_all(dir() / "data");
  data().file("Projects/p/1705296600.dat", snapshotFileWith({"a"}));
  data().file("Projects/p/1705296600.DAT", snapshotFileWith({"a"}));
  auto files = plan(path("Projects"));
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().text(),
            "пути p/1705296600.DAT и p/1705296600.dat различаются только регистром букв: "
            "переименуйте один из них");
}

TEST_F(PlanTest, NamesDifferingOnlyInBytesOutsideUTF8AreRefusedForThat) {
  // The bytes ff and fe never occur in valid UTF-8. The message shows them escaped and gives its
  // own reason, because advice about letter case would not help here.
  data().file("Projects/a\xff/1705296600.dat", snapshotFileWith({"a"}));
  data().file("Projects/a\xfe/1705296600.dat", snapshotFileWith({"a"}));
  auto folders = plan(path("Projects"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().text(),
            "пути \"a\\xfe\" и \"a\\xff\" различаются только байтами вне UTF-8: переименуйте "
            "один из них");
  // One such name alone is planned as before.
  std::filesystem::remove_all(dir() / "data" / "Projects" / "a\xfe");
  EXPECT_TRUE(plan(path("Projects")).has_value());
}

TEST_F(PlanTest, LinksAndPipesAreNotFollowed) {
  data().file("Projects/p/1705296600.dat", snapshotFileWith({"a"}));
  data().fifo("Projects/p/1705296601.dat");
  data().symlink("Projects/p/1705296602.dat", path("Projects/p/1705296600.dat"));
  data().file("elsewhere/q/1705296600.dat", snapshotFileWith({"b"}));
  // If followed, this link would add the folder linked with the project q below it; the counts of
  // one project and one node show that it was not.
  data().symlink("Projects/linked", path("elsewhere"));
  auto p = plan(path("Projects"));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_EQ(p->projects.size(), 1u);
  EXPECT_EQ(p->projects[0].name, "p");
  ASSERT_EQ(p->snapshots.size(), 1u);
  EXPECT_EQ(p->snapshots[0].path, "p/1705296600.dat");
  EXPECT_EQ(p->treeNodes.size(), 1u);
}

TEST_F(PlanTest, CancellationAndTheChosenFolder) {
  standardFolder();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // The context is cancelled before the call, so planning must notice it on its own and return the
  // cancellation, not a plan.
  auto cancelled = VantrelFolder{}.planFull(ctx, path(""));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled));

  EXPECT_EQ(plan("  ").error().text(), "папка не выбрана");
  EXPECT_EQ(plan(path("missing")).error().text(),
            "открыть папку: " + path("missing") + ": нет такого файла или папки");
  EXPECT_EQ(plan(path("Projects/root.dat")).error().text(), "нужно выбрать папку исходных данных");
}

}  // namespace
}  // namespace talvex::importer
