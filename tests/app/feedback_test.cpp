// The App's feedback operations over the loopback dispatch, delivering to a fake feedback
// service on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/dispatch.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "testkit/fake_feedback.h"

namespace talvex::app::testing {
namespace {

// Drives the feedback operations by name through `invoke`, against an App whose feedback endpoint
// is a fake service held by the fixture. A test opens the App, passes its arguments as a JSON
// array, and then compares two views of the result: the state the call returned and the outbox
// file on disk. Preparing a message yields an id, and the later send refers to the message by that
// id. Tests of interrupted sends run the call on a second thread, because it blocks while the
// service holds back its response.
class FeedbackAppTest : public AppTest {
protected:
  // Held responses are let go first, so the base does not tear down while the service still keeps
  // a request waiting.
  void TearDown() override {
    service.releaseHangs();
    AppTest::TearDown();
  }

  // The App is not opened by the fixture itself: a test can put files in the data directory first,
  // and must call this before `call`, which dereferences `app`.
  void openWithFeedback() {
    AppOptions o = options();
    o.feedbackEndpoint = service.endpoint();
    open(std::move(o));
  }

  Result<Json> call(std::string_view name, Json args) { return invoke(*app, "", name, args); }

  // For calls that must succeed. A refusal is recorded as a non-fatal failure and a null Json
  // comes back, so the test goes on to its own checks; tests of refusals use `call`.
  Json mustCall(std::string_view name, Json args) {
    auto got = call(name, std::move(args));
    // gtest evaluates the streamed operands only when the expectation fails, so `error()` is not
    // read from a result that holds a value.
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error().text();
    return got ? *got : Json();
  }

  static Json form(bool diagnostics = false) {
    return Json{{"type", "bug"},
                {"category", "positions"},
                {"title", "Позиции не обновляются"},
                {"description", "После проверки позиции в отчёте остаются прежними."},
                {"contactEmail", ""},
                {"includeDiagnostics", diagnostics}};
  }

  std::filesystem::path outbox() const { return dir() / "feedback" / "outbox.json"; }

  // Reads what is on disk now, at most 1 << 20 = 1048576 bytes, independently of the state the App
  // reports. A missing or malformed file fails the test and gives a null Json.
  Json outboxJson() {
    auto text = readFileLimited(outbox(), 1 << 20);
    EXPECT_TRUE(text.has_value());
    auto json = text ? parseStrictJson(*text) : Result<Json>(Json());
    EXPECT_TRUE(json.has_value());
    return json ? *json : Json();
  }

  // Destroyed before the AppTest base, being a member of the derived class; that is why TearDown
  // deals with it while it still exists.
  testkit::FakeFeedbackService service;
};

TEST_F(FeedbackAppTest, TheFiveOperationsByName) {
  openWithFeedback();
  Json state = mustCall("GetFeedbackState", Json::array());
  EXPECT_EQ(state["form"],
            Json::parse(R"({"type":"bug","category":"interface","title":"","description":"",)"
                        R"("contactEmail":"","includeDiagnostics":false})"));
  EXPECT_TRUE(state["preview"].is_null());
  EXPECT_EQ(state["items"], Json::array());
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["error"], "");

  // The form argument is read leniently: keys of any case, unknown keys ignored.
  Json draft = mustCall(
      "SaveFeedbackDraft",
      Json::array({{{"TITLE", "Ой"}, {"type", "idea"}, {"category", "other"}, {"unknown", 1}}}));
  EXPECT_EQ(draft["form"]["title"], "Ой");
  // The draft must already be on disk when the call returns, not only in the returned state.
  EXPECT_EQ(outboxJson()["form"]["type"], "idea");

  Json prepared = mustCall("PrepareFeedback", Json::array({form()}));
  ASSERT_TRUE(prepared["preview"].is_object()) << prepared.dump();
  // The id ties the preview to its outbox item; the send and restore calls below depend on it.
  const std::string id = prepared["preview"]["id"];
  EXPECT_EQ(prepared["preview"]["endpoint"], service.endpoint());
  EXPECT_EQ(prepared["preview"]["payload"]["appVersion"], "0.4.12");
  EXPECT_TRUE(prepared["preview"]["payload"]["diagnostics"].is_null());
  ASSERT_EQ(prepared["items"].size(), 1u);
  EXPECT_EQ(prepared["items"][0]["status"], "ready");
  EXPECT_TRUE(prepared["items"][0]["receipt"].is_null());

  // The second argument is the user's confirmation. The refusal must leave the message ready,
  // since the same id is sent successfully right after.
  auto unconfirmed = call("SendFeedback", Json::array({id, false}));
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().text(), "Подтвердите отправку просмотренного сообщения");

  Json sent = mustCall("SendFeedback", Json::array({id, true}));
  EXPECT_EQ(sent["items"][0]["status"], "delivered");
  EXPECT_EQ(sent["items"][0]["receipt"]["id"], "TVX-20261215-000000000001");
  EXPECT_EQ(sent["items"][0]["receipt"]["duplicate"], false);
  EXPECT_EQ(outboxJson()["records"][0]["item"]["status"], "delivered");

  // Once delivered, the message no longer counts as unsent, so there is nothing to restore.
  auto restored = call("RestoreFeedback", Json::array({id}));
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().text(), "Неотправленное сообщение не найдено");
  // A missing confirmation is an error of its own and is not read as false, which would give the
  // text checked above.
  auto missing = call("SendFeedback", Json::array({id}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "недостаточно аргументов");
}

TEST_F(FeedbackAppTest, DiagnosticsCarryWordsAndCountersOnly) {
  openWithFeedback();
  // The project name and the provider's credentials are planted here so that the search at the end
  // has real values to look for.
  addProject("p", "Окна", {"окна", "двери"});
  model::ProviderConfig config;
  config.id = "xmlriver";
  config.enabled = true;
  config.user = river.user();
  config.key = river.key();
  config.priority = 1;
  config.maxConcurrency = 8;
  ASSERT_TRUE(app->saveProvider(config).has_value());

  Json prepared = mustCall("PrepareFeedback", Json::array({form(true)}));
  const Json& diagnostics = prepared["preview"]["payload"]["diagnostics"];
  ASSERT_TRUE(diagnostics.is_object()) << prepared.dump();
  EXPECT_EQ(diagnostics["app"]["platform"], "linux");
  EXPECT_EQ(diagnostics["app"]["version"], "0.4.12");
  // The updater's word is the one the updates tab reads (none is configured here).
  const Json updates = mustCall("GetUpdateStatus", Json::array());
  EXPECT_EQ(diagnostics["updater"]["status"], updates["status"]);
  EXPECT_EQ(diagnostics["updater"]["status"], "not_configured");
  EXPECT_EQ(diagnostics["workspace"]["status"], "not_configured");
  // Every known service is listed; only the configured one says so.
  ASSERT_EQ(diagnostics["providers"].size(), 4u) << diagnostics.dump();
  EXPECT_EQ(diagnostics["providers"][0]["id"], "xmlriver");
  EXPECT_EQ(diagnostics["providers"][0]["configured"], true);
  EXPECT_EQ(diagnostics["providers"][0]["maxConcurrency"], 8);
  EXPECT_EQ(diagnostics["providers"][1]["configured"], false);

  // The search covers the stored text of the whole message, not just the diagnostics object
  // checked above.
  const std::string wire = outboxJson()["records"][0]["wire"];
  for (const std::string& secret :
       {river.user(), river.key(), river.baseUrl(), dir().string(), std::string("Окна")}) {
    // The planted values must not be empty: `find` of an empty string returns 0, not npos, and
    // would fail here.
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret << " in " << wire;
  }
}

TEST_F(FeedbackAppTest, CloseDuringAHangingSendLeavesAnErrorItemOnDisk) {
  openWithFeedback();
  Json prepared = mustCall("PrepareFeedback", Json::array({form()}));
  const std::string id = prepared["preview"]["id"];
  testkit::FakeResponse hang;
  hang.hang = true;
  service.push(hang);
  // The call blocks until the send ends, so it needs its own thread. `id` is captured by reference
  // and outlives the future, which is declared after it.
  auto pending = std::async(std::launch::async, [&] {
    return call("SendFeedback", Json::array({id, true}));
  });
  // Without this wait the state could be read before the send has begun, and `busy` might still be
  // false.
  ASSERT_TRUE(service.waitRequests(1));
  Json busy = mustCall("GetFeedbackState", Json::array());
  EXPECT_EQ(busy["busy"], true);

  // Close comes while the response is still held, and the file is read right after it: the error
  // status must be on disk by the time close returns.
  ASSERT_TRUE(app->close().has_value());
  Json disk = outboxJson();
  EXPECT_EQ(disk["records"][0]["item"]["status"], "error");
  EXPECT_EQ(disk["records"][0]["item"]["error"],
            "Получение не подтверждено. Сообщение сохранено; повторите отправку позже");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // An unconfirmed delivery is not a failed call: the call returns a state, and the failure is
  // recorded in the item.
  EXPECT_TRUE(pending.get().has_value());

  for (const char* name : {"GetFeedbackState", "SaveFeedbackDraft", "PrepareFeedback"}) {
    auto refused = call(name, Json::array({form()}));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().text(), "Программа закрывается") << name;
  }
}

// The quit's first step (a signal, the window's end) must not wait for the service's silence:
// the send ends at once and the message stays in the outbox to be sent again.
TEST_F(FeedbackAppTest, EndingTheLongOperationsEndsAHangingSend) {
  openWithFeedback();
  Json prepared = mustCall("PrepareFeedback", Json::array({form()}));
  const std::string id = prepared["preview"]["id"];
  testkit::FakeResponse hang;
  hang.hang = true;
  service.push(hang);
  auto pending = std::async(std::launch::async, [&] {
    return call("SendFeedback", Json::array({id, true}));
  });
  ASSERT_TRUE(service.waitRequests(1));

  app->cancelLongOperations();
  // Far below the client's own limit of 25 s.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pending.get().has_value());
  // Unlike after close, the App still answers here, and it must no longer report itself busy.
  Json state = mustCall("GetFeedbackState", Json::array());
  EXPECT_EQ(state["busy"], false);
  Json disk = outboxJson();
  // The interrupted message keeps its single record and its id; no second copy is made for the
  // retry.
  ASSERT_EQ(disk["records"].size(), 1u);
  EXPECT_EQ(disk["records"][0]["item"]["id"], id);
  EXPECT_EQ(disk["records"][0]["item"]["status"], "error");
  ASSERT_TRUE(app->close().has_value());
}

TEST_F(FeedbackAppTest, AFailedLoadKeepsNothingAndIsTriedAgain) {
  // The key `schema` appears twice. Many parsers accept that and keep one value, so this checks
  // that the outbox is read strictly.
  const std::string broken = R"({"schema":1,"schema":1})";
  ASSERT_TRUE(ensureDir(outbox().parent_path(), 0700).has_value());
  ASSERT_TRUE(writeFileAtomic(outbox(), broken).has_value());
  openWithFeedback();
  auto refused = call("GetFeedbackState", Json::array());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Файл сообщений повреждён; исходный файл сохранён");
  // A save after the failed load must be refused too, or it would replace the user's damaged file
  // with a new one.
  auto alsoRefused = call("SaveFeedbackDraft", Json::array({form()}));
  ASSERT_FALSE(alsoRefused.has_value());
  EXPECT_EQ(readFileLimited(outbox(), 1 << 20).value_or(""), broken);

  // The same App, without being reopened, succeeds once the file is gone, so the earlier failure
  // was not remembered.
  std::filesystem::remove(outbox());
  Json state = mustCall("SaveFeedbackDraft", Json::array({form()}));
  EXPECT_EQ(state["form"]["title"], "Позиции не обновляются");
}

}  // namespace
}  // namespace talvex::app::testing
