// Checks of a user with one search service: what verification of results not found asks for, the
// re-check of a run's errors, what a corrected run then says, and what "Стоп" leaves behind.
#include "app_fixture.h"

namespace talvex::app::testing {
namespace {

constexpr const char* kNeedsSecondService =
    "для перепроверки отсутствия позиции в Яндексе нужен второй сервис той же выдачи; добавьте "
    "сервис или отключите перепроверку в настройках проверки";

class RecheckTest : public AppTest {
protected:
  // The project's stored settings: Yandex and Google, depth 10, live, with or without
  // verification.
  void storeSettings(bool verify) {
    auto stored = app->getProjectCheckSettings("p");
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    model::SaveProjectCheckSettingsInput in;
    in.projectId = "p";
    in.settings = *stored;
    in.settings.frequency = false;
    in.settings.depth = 10;
    in.settings.verifyNotFound = verify;
    auto st = app->saveProjectCheckSettings(in);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // A finished run of "p" whose first `failing` Yandex requests were refused by the service.
  std::string failedRun(int failing) {
    for (int i = 0; i < failing; ++i)
      river.push("yandex", testkit::FakeResponse::xml(
                               testkit::FakeSearchService::errorPage("2", "Неверный запрос")));
    auto job = app->startCheck("p", searchOptions());
    EXPECT_TRUE(job.has_value()) << job.error().text();
    if (!job) return "";
    EXPECT_TRUE(events.waitDone(job->id));
    return job->checkId;
  }

  std::string runState(const std::string& checkId) {
    return scalar("SELECT status || '|' || error FROM checks WHERE id = '" + checkId + "'");
  }

  Json doneOf(const std::string& jobId) {
    EXPECT_TRUE(events.waitDone(jobId));
    auto seq = events.checkEvents(jobId);
    return seq.empty() ? Json() : seq.back();
  }
};

TEST_F(RecheckTest, OneServiceWithVerificationIsRefusedNamingTheWayOut) {
  openWithProject();
  model::CheckOptions o = searchOptions();
  o.verifyNotFound = true;
  auto job = app->startCheck("p", o);
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().text(), kNeedsSecondService);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM checks"), "0");
}

TEST_F(RecheckTest, RecheckTakesVerificationFromTheProjectsSettings) {
  openWithProject();
  storeSettings(true);
  const std::string run = failedRun(2);
  ASSERT_EQ(runState(run).rfind("failed|", 0), 0u) << runState(run);

  // Verification on in the project: the re-check is refused as a start would be.
  auto refused = app->recheckErrors("p", run);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kNeedsSecondService);

  storeSettings(false);
  auto job = app->recheckErrors("p", run);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  const Json done = doneOf(job->id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done.value("error", ""), "");
}

TEST_F(RecheckTest, ACorrectionRestatesTheRunFromItsCells) {
  struct Case {
    const char* name;
    int failing;    // Yandex cells in error after the first run
    int stillFail;  // of them, refused again by the re-check
    std::string state;
  };
  const std::vector<Case> cases{
      {"every error fixed", 2, 0, "completed|"},
      {"one error left", 2, 1,
       "failed|Ошибки получения данных: 1 из 4 результатов. Результаты и ошибки сохранены; "
       "повторите проверку после устранения ошибок."},
  };
  openWithProject();
  storeSettings(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = failedRun(c.failing);
    EXPECT_EQ(runState(run),
              "failed|Ошибки получения данных: 2 из 4 результатов. Результаты и ошибки "
              "сохранены; повторите проверку после устранения ошибок.");
    for (int i = 0; i < c.stillFail; ++i)
      river.push("yandex", testkit::FakeResponse::xml(
                               testkit::FakeSearchService::errorPage("2", "Неверный запрос")));
    auto job = app->recheckErrors("p", run);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    (void)doneOf(job->id);
    EXPECT_EQ(runState(run), c.state);
    // The summary the dates list and the chart read is the corrected one.
    auto detail = app->getProjectCheck("p", run);
    ASSERT_TRUE(detail.has_value()) << detail.error().text();
    bool listed = false;
    for (const auto& h : detail->history) {
      if (h.checkId != run) continue;
      listed = true;
      // The history shows the text cut to its first 180 bytes.
      EXPECT_EQ(h.status + "|" + h.error,
                c.state.substr(0, c.state.find('|') + 1 + h.error.size()));
      EXPECT_EQ(h.error.empty(), c.state.back() == '|');
    }
    EXPECT_TRUE(listed);
  }
}

TEST_F(RecheckTest, StopEndsTheRunCancelledWithARussianText) {
  openWithProject();
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(events.waitType("working"));
  ASSERT_TRUE(app->cancelCheck(job->id).has_value());
  const Json done = doneOf(job->id);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done.value("error", ""), "проверка остановлена");
  EXPECT_EQ(runState(job->checkId), "cancelled|проверка остановлена");
  auto entry = app->getJob(job->id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->status, "cancelled");
  EXPECT_EQ(entry->error, "проверка остановлена");
}

}  // namespace
}  // namespace talvex::app::testing
