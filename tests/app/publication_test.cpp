// Publication of project edits to an open sync folder: what each operation publishes and how a
// failed publication reaches the user while the stored change stays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/atomic_file.h"

namespace talvex::app {
namespace {

using testing::AppTest;

// One result type for all operations, so that calls returning different values can share a table.
struct Published {
  Status status;
  std::string newProjectId;  // of a created or copied project
};

class PublicationTest : public AppTest {
public:
  // The config naming the sync folder is written before the app opens, and startup() runs after
  // the project exists. With failing set, the fake refuses projects from the start, so every edit
  // made later meets the failure.
  void openSynced(bool failing) {
    sync = std::make_shared<testing::FakeSync>();
    sync->failProjects = failing;
    ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                                R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                    .has_value());
    openWithProject();
    // A fatal failure in openWithProject() returns only from that helper, so without this check
    // startup() would run on an app that may not have opened.
    if (HasFatalFailure()) return;
    app->startup();
  }
  // Returns error texts in the order the events were recorded. Missing fields read as empty
  // strings, so an event without a status is passed over.
  std::vector<std::string> syncErrors() {
    std::vector<std::string> out;
    for (const auto& e : events.all()) {
      if (e.name == "sync:event" && e.payload.value("status", "") == "error") {
        out.push_back(e.payload.value("lastError", ""));
      }
    }
    return out;
  }
  // The phrase is pasted into the SQL text as it is, so it must not contain a single quote. The
  // project filter keeps out the same phrase in another project.
  std::int64_t keywordId(const std::string& phrase) {
    return std::stoll(
        scalar("SELECT id FROM keywords WHERE project_id = 'p' AND phrase = '" + phrase + "'"));
  }
};

// Keeps only success or the error and drops the operation's value.
template <typename T> Published publishedOf(const Result<T>& r) {
  if (r) return {ok(), ""};
  return {fail(r.error()), ""};
}

// In each row exactly one of failureError and failureEvent is filled, which decides how the
// failure is expected to reach the user.
struct Case {
  const char* name;
  std::function<Published(App&, PublicationTest&)> run;
  // The returned error when publishing fails; empty: the operation succeeds and only a
  // "sync:event" carries this text.
  const char* failureError;
  const char* failureEvent;
  // A check of the store after the failed publication: the change was kept.
  const char* keptSql;
  const char* keptValue;
};

// Built on the first call and shared by the tests. The rows run in order on one store, so a row
// sees the edits of those above it: UpdateKeyword renames "окна", and the lookup by that phrase
// would not find it on a second pass. A new row must not take away what a later one needs.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"CreateProject",
       [](App& app, PublicationTest&) {
         model::CreateProjectInput in;
         in.name = "Новый";
         in.domain = "new.example.ru";
         auto r = app.createProject(in);
         return publishedOf(r);
       },
       "проект создан, но не синхронизирован: папка недоступна", "",
       "SELECT count(*) FROM projects WHERE name = 'Новый'", "1"},
      {"CloneProject",
       [](App& app, PublicationTest&) { return publishedOf(app.cloneProject("p", "Копия")); },
       "проект сохранён, но не синхронизирован: папка недоступна", "",
       "SELECT count(*) FROM projects WHERE name = 'Копия'", "1"},
      {"UpdateProjectMetadata",
       [](App& app, PublicationTest&) {
         return publishedOf(app.updateProjectMetadata("p", "Окна-2", "#112233"));
       },
       "проект сохранён, но не синхронизирован: папка недоступна", "",
       "SELECT name FROM projects WHERE id = 'p'", "Окна-2"},
      {"UpdateKeyword",
       [](App& app, PublicationTest& t) {
         model::UpdateKeywordInput in;
         in.projectId = "p";
         in.keywordId = t.keywordId("окна");
         in.phrase = "окна пвх";
         return publishedOf(app.updateKeyword(in));
       },
       "проект сохранён, но не синхронизирован: папка недоступна", "",
       "SELECT count(*) FROM keywords WHERE phrase = 'окна пвх'", "1"},
      {"UpdateProjectRegions",
       [](App& app, PublicationTest&) {
         return publishedOf(
             app.updateProjectRegions({"p", 213, "Москва", 2643, "Россия", 2643, true}));
       },
       "профиль сохранён, но не синхронизирован: папка недоступна", "",
       "SELECT yandex_region_id FROM projects WHERE id = 'p'", "213"},
      {"AddKeywords",
       [](App& app, PublicationTest&) { return publishedOf(app.addKeywords("p", "рамы\r\n")); },
       "запросы добавлены, но синхронизация не выполнена: папка недоступна", "",
       "SELECT count(*) FROM keywords WHERE phrase = 'рамы'", "1"},
      {"UpdateProjectProfile",
       [](App& app, PublicationTest&) {
         // The name differs from the "Окна-2" set by an earlier row, so the stored value can only
         // match if this edit was kept.
         return publishedOf(app.updateProjectProfile({"p", "Окна-3", "", "example.com", true}));
       },
       "", "Профиль проекта сохранён, но не синхронизирован: папка недоступна",
       "SELECT name FROM projects WHERE id = 'p'", "Окна-3"},
      {"SaveProjectCheckSettings",
       [](App& app, PublicationTest&) {
         model::SaveProjectCheckSettingsInput in;
         in.projectId = "p";
         in.settings = model::defaultProjectCheckSettings();
         in.settings.depth = 50;
         return publishedOf(app.saveProjectCheckSettings(in));
       },
       "", "Настройки проверки сохранены, но не синхронизированы: папка недоступна",
       "SELECT count(*) FROM project_check_settings WHERE project_id = 'p'", "1"},
  };
  return table;
}

TEST_F(PublicationTest, EachEditPublishesItsProjectOnce) {
  openSynced(false);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Emptied before each edit, so a size of 1 means this edit published once. Without it the size
    // would grow by one with each row.
    sync->projects.clear();
    Published p = c.run(*app, *this);
    ASSERT_TRUE(p.status.has_value()) << p.status.error().text();
    ASSERT_EQ(sync->projects.size(), 1u);
  }
  EXPECT_TRUE(syncErrors().empty());
}

TEST_F(PublicationTest, FailedPublicationKeepsTheChangeAndSaysSo) {
  openSynced(true);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Error events pile up over the rows, so each row is compared with the count before it: the
    // first row that reports by event takes it from 0 to 1, the next from 1 to 2.
    const std::size_t eventsBefore = syncErrors().size();
    Published p = c.run(*app, *this);
    if (*c.failureError != '\0') {
      ASSERT_FALSE(p.status.has_value());
      EXPECT_EQ(p.status.error().text(), c.failureError);
      // A failure returned to the caller must not be reported a second time as an event.
      EXPECT_EQ(syncErrors().size(), eventsBefore);
    } else {
      ASSERT_TRUE(p.status.has_value()) << p.status.error().text();
      auto errors = syncErrors();
      ASSERT_EQ(errors.size(), eventsBefore + 1);
      EXPECT_EQ(errors.back(), c.failureEvent);
    }
    // Runs in both branches: however the failure was reported, the edit must still be in the
    // store.
    EXPECT_EQ(scalar(c.keptSql), c.keptValue);
  }
  // The manager's own state is not changed by the reports.
  EXPECT_EQ(sync->info().status, "ready");
}

TEST_F(PublicationTest, PublishedRecordIsTheStateAfterTheChange) {
  openSynced(false);
  // Two phrases in one call make one publication, not two.
  ASSERT_TRUE(app->addKeywords("p", "рамы\nстворки").has_value());
  ASSERT_EQ(sync->projects.size(), 1u);
  const model::ImportedProject& record = sync->projects[0];
  EXPECT_EQ(record.id, "p");
  std::vector<std::string> phrases;
  for (const auto& k : record.keywords)
    phrases.push_back(k.phrase);
  // The record carries the whole project, the two phrases it had before and then the two added
  // ones, rather than just the difference.
  EXPECT_EQ(phrases, (std::vector<std::string>{"окна", "двери", "рамы", "створки"}));
  EXPECT_TRUE(record.checkSettings.has_value());

  // A new project goes out as it was built: no settings, no tree nodes, no keywords.
  sync->projects.clear();
  model::CreateProjectInput in;
  in.domain = "https://WWW.Shop.example.ru/catalog";
  auto created = app->createProject(in);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_EQ(sync->projects.size(), 1u);
  EXPECT_EQ(sync->projects[0].id, created->id);
  EXPECT_EQ(sync->projects[0].domain, "shop.example.ru");
  EXPECT_FALSE(sync->projects[0].checkSettings.has_value());
  EXPECT_TRUE(sync->projects[0].treeNodes.empty());
  EXPECT_TRUE(sync->projects[0].keywords.empty());
}

// No config with a sync path is written here, so the same edits must succeed without a single
// "sync:event", not even one reporting success.
TEST_F(PublicationTest, WithoutASyncFolderNothingIsPublished) {
  openWithProject();
  app->startup();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Published p = c.run(*app, *this);
    ASSERT_TRUE(p.status.has_value()) << p.status.error().text();
  }
  for (const auto& e : events.all())
    EXPECT_NE(e.name, "sync:event");
}

}  // namespace
}  // namespace talvex::app
