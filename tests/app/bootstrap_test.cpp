/*
 * Checks the start data an App hands to its interface, the labelling of finished checks, and calls
 * made by name with JSON arguments. Checks run on the App's own threads, so each test waits for
 * recorded events before it looks at a job. The labelling test covers two App lifetimes over one
 * folder: first without sync, then with a fake sync manager that refuses labels. The last test
 * goes through `invoke` instead of calling the App directly, so both argument decoding and the
 * operations behind it are covered.
 */
#include "app/dispatch.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "model/json.h"

namespace talvex::app::testing {
namespace {

TEST_F(AppTest, BootstrapListsTheStartData) {
  openWithProject();
  auto empty = app->bootstrap();
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  Json json = model::toJson(*empty);
  EXPECT_TRUE(json["jobs"].is_array());
  EXPECT_TRUE(json["jobs"].empty());
  EXPECT_EQ(empty->version, "0.4.12");
  EXPECT_EQ(empty->dataPath, (dir() / "talvex.db").string());
  ASSERT_EQ(empty->projects.size(), 1u);
  EXPECT_EQ(empty->projects[0].id, "p");
  // The start data lists projects without their statistics.
  EXPECT_FALSE(empty->projects[0].statsLoaded);
  bool projectNode = false;
  for (const auto& n : empty->treeNodes)
    projectNode |= n.projectId == "p";
  EXPECT_TRUE(projectNode);
  // All four services are listed, although the fixture has set up only one.
  EXPECT_EQ(empty->providers.size(), 4u);
  EXPECT_EQ(empty->sync.status, "not_configured");
  EXPECT_FALSE(empty->sync.enabled);

  // Held replies freeze the check halfway, so the job can be examined while it runs. `TearDown`
  // lets them go.
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // Two phrases on two engines make 2 × 2 = 4 cells, all of them pending in the job that
  // `startCheck` returns.
  EXPECT_EQ(job->pendingCells.size(), 4u);
  // Four cells, four workers: every cell leaves the pending list and is held by a worker.
  ASSERT_TRUE(events.waitCount("working", 4));
  auto held = app->getJob(job->id);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->pendingCells.empty());
  ASSERT_EQ(held->activeCells.size(), 4u);
  for (const auto& c : held->activeCells)
    EXPECT_EQ(c.status, "checking");
  auto running = app->bootstrap();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->jobs.size(), 1u);
  // The same call that gave an empty job list before now includes the running job.
  EXPECT_EQ(running->jobs[0].id, job->id);
  EXPECT_EQ(running->jobs[0].status, "running");
}

TEST_F(AppTest, AnnotateCheckSavesAndPublishes) {
  openWithProject();
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // The label is set only after the check has finished, so the test does not race with its
  // workers.
  ASSERT_TRUE(events.waitDone(job->id));
  ASSERT_TRUE(app->annotateCheck("p", job->checkId, "Апрель", "после правок").has_value());
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id = '" + job->checkId + "'"),
            "Апрель");

  addProject("q", "Двери", {"двери"});
  // The check exists but belongs to "p", so asking through "q" must fail. An unknown project gets
  // a different error below.
  auto other = app->annotateCheck("q", job->checkId, "x", "");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "съём не найден в выбранном проекте: sql: no rows in result set");
  auto missing = app->annotateCheck("nope", job->checkId, "x", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "проект не найден");

  // With a sync folder open the label is published; a failed publication keeps the label.
  ASSERT_TRUE(app->close().has_value());
  // The first App must be closed and destroyed before the folder is opened again with a sync path
  // in its settings.
  app.reset();
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                              R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                  .has_value());
  sync = std::make_shared<FakeSync>();
  sync->failLabels = true;
  open(options());
  app->startup();
  // The label is stored before it is published. The call therefore reports a failure while the
  // database already holds the new label, as the query below shows.
  auto r = app->annotateCheck("p", job->checkId, "Май", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "подпись сохранена, синхронизация не выполнена: папка недоступна");
  EXPECT_TRUE(is(r.error(), ErrFolderUnavailable));  // the cause stays reachable
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id = '" + job->checkId + "'"),
            "Май");
  // Publications are logged under this mutex, so the test takes it to read them.
  std::lock_guard lock(sync->mu);
  // One entry only: the attempt is logged although it failed, and the earlier label was set while
  // no sync folder was open.
  EXPECT_EQ(sync->log, (std::vector<std::string>{"label:p/" + job->checkId}));
}

}  // namespace
}  // namespace talvex::app::testing

namespace talvex::app::testing {
namespace {

TEST_F(AppTest, CallDecodesArgumentsByPosition) {
  openWithProject();
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // The null argument of GetJob decodes to an empty id, so the operation itself answers. With 5
  // the decoding fails first and names the argument, counting from 1.
  std::vector<Case> cases{
      {"Close", Json::array(), "метод недоступен"},
      {"", Json::array(), "метод недоступен"},
      {"GetJob", Json::array(), "недостаточно аргументов"},
      {"GetJob", Json::array({nullptr}), "задача не найдена в текущем сеансе"},
      {"GetJob", Json::array({5}), "неверный формат аргумента 1"},
      {"StartCheck", Json::array({"p"}), "недостаточно аргументов"},
      {"StartCheck", Json::array({"p", Json{{"depth", "ten"}}}), "неверный формат аргумента 2"},
      {"RecheckErrors", Json::array({"p", 1}), "неверный формат аргумента 2"},
      {"SaveProvider", Json::array({Json{{"ID", "nope"}}}), "неизвестный провайдер"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto r = invoke(*app, "", c.name, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }

  auto jobs = invoke(*app, "", "GetJobs", Json::array());
  ASSERT_TRUE(jobs.has_value());
  // No jobs gives an empty array, not null.
  EXPECT_EQ(*jobs, Json::array());

  // "Depth" is accepted despite its capital letter and the unknown key is skipped. Google is not
  // named and stays off.
  auto started = invoke(
      *app, "", "StartCheck",
      Json::array(
          {"p", Json{{"yandex", true}, {"Depth", 10}, {"searchMode", "live"}, {"unknown", 1}}}));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const std::string id = (*started)["id"].get<std::string>();
  ASSERT_TRUE(events.waitDone(id));
  auto job = invoke(*app, "", "GetJob", Json::array({id}));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["status"], "completed");
  // Two phrases on Yandex alone make 2 cells.
  EXPECT_EQ((*job)["total"], 2);
  auto label =
      invoke(*app, "", "AnnotateCheck", Json::array({"p", (*job)["checkId"], "Метка", ""}));
  ASSERT_TRUE(label.has_value()) << label.error().text();
  // The operation returns no data, so a success comes back as null.
  EXPECT_TRUE(label->is_null());
}

}  // namespace
}  // namespace talvex::app::testing
