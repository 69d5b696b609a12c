/*
 * Checks that a project can be turned into a record that another device can store without loss.
 * Projects are put in through the import function, changed where needed by SQL or by saving
 * settings, and read back through the export functions. The single export refuses trashed and
 * unknown projects with different errors, while the list export simply leaves trashed ones out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/check_settings.h"
#include "store/export.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::ownProject;

class ExportTest : public testkit::StoreTest {
protected:
  // The assertion leaves only this helper, not the calling test, so after a failed import the test
  // goes on and its own checks fail as well.
  void create(const model::ImportedProject& p) {
    auto st = upsertImportedProject(store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
};

// Sets values that differ from the defaults, so a field dropped by the export cannot pass
// unnoticed.
TEST_F(ExportTest, RecordCarriesRowKeywordsSettingsAndNode) {
  model::ImportedProject p = ownProject("p1", "Магазин", {"купить стол", "стол дуб", "стул"});
  p.color = "#aa3300";
  p.includeSubdomains = false;
  create(p);
  // Changes the keyword after the import. An inactive keyword must stay in the record with its
  // flag and color, in its old place between the other two.
  exec("UPDATE keywords SET active = 0, color = '#00ff00' WHERE phrase = 'стол дуб'");
  model::ProjectCheckSettings settings = model::defaultProjectCheckSettings();
  // Differs from the default depth of 100, which proves that the saved settings were read.
  settings.depth = 30;
  auto saved = saveProjectCheckSettings(store(), Context::background(), "p1", settings);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  auto record = exportProject(store(), Context::background(), "p1");
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->name, "Магазин");
  EXPECT_EQ(record->domain, "example.ru");
  EXPECT_EQ(record->color, "#aa3300");
  // The two region ids come from the fixture's ownProject, not from this test.
  EXPECT_EQ(record->yandexRegionId, 213);
  EXPECT_EQ(record->googleCountryId, 2643);
  // The field is optional, so its presence is checked first: a missing value and an explicit false
  // are different answers.
  ASSERT_TRUE(record->includeSubdomains.has_value());
  EXPECT_FALSE(*record->includeSubdomains);
  ASSERT_EQ(record->keywords.size(), 3u);
  EXPECT_EQ(record->keywords[1].phrase, "стол дуб");
  EXPECT_FALSE(record->keywords[1].active);
  EXPECT_EQ(record->keywords[1].color, "#00ff00");
  EXPECT_TRUE(record->keywords[2].active);
  ASSERT_TRUE(record->checkSettings.has_value());
  EXPECT_EQ(record->checkSettings->depth, 30);
  ASSERT_FALSE(record->treeNodes.empty());
  // The project's own node comes last in the list. The check above is fatal because back() on an
  // empty vector is undefined.
  EXPECT_EQ(record->treeNodes.back().projectId, "p1");
}

// What one device exports, another stores and exports again unchanged.
TEST_F(ExportTest, ExportedRecordRoundTripsThroughAnotherStore) {
  create(ownProject("p1", "Сайт", {"один", "два"}));
  auto first = exportProject(store(), Context::background(), "p1");
  ASSERT_TRUE(first.has_value()) << first.error().text();

  // A second database file in the same test directory, so nothing can be carried over except
  // through the record.
  auto other = Store::open(dir() / "other.db");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  ASSERT_TRUE(upsertImportedProject(**other, Context::background(), *first).has_value());
  auto second = exportProject(**other, Context::background(), "p1");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Compares whole records, so a field added to the model is covered here as soon as its equality
  // operator includes it.
  EXPECT_EQ(*first, *second);
}

TEST_F(ExportTest, ProjectWithoutKeywordsHasAnEmptyListAndDefaultSettings) {
  create(ownProject("p1", "Пустой"));
  auto record = exportProject(store(), Context::background(), "p1");
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_TRUE(record->keywords.empty());
  // The settings are present even though none were saved for this project: the export fills in the
  // defaults.
  ASSERT_TRUE(record->checkSettings.has_value());
  EXPECT_EQ(record->checkSettings->depth, 100);
}

TEST_F(ExportTest, TrashedAndUnknownProjectsAreRefused) {
  create(ownProject("p1", "Корзина"));
  // Writes the trash row directly, so the test depends only on how the export reads that table.
  exec("INSERT INTO archive_projects(project_id, archived_at) VALUES ('p1', "
       "'2026-01-01T00:00:00Z')");
  auto trashed = exportProject(store(), Context::background(), "p1");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_TRUE(is(trashed.error(), ErrInTrash));
  auto missing = exportProject(store(), Context::background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));
}

// The projects are created as "b", "a" and "t", and the expected order puts "a" first, so creation
// order cannot be what decides.
TEST_F(ExportTest, AllVisibleProjectsInListOrder) {
  create(ownProject("b", "бета"));
  create(ownProject("a", "Альфа"));
  create(ownProject("t", "В корзине"));
  exec("INSERT INTO archive_projects(project_id, archived_at) VALUES ('t', "
       "'2026-01-01T00:00:00Z')");
  auto all = exportProjects(store(), Context::background());
  ASSERT_TRUE(all.has_value()) << all.error().text();
  std::vector<std::string> ids;
  for (const auto& p : *all)
    ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace talvex::store
