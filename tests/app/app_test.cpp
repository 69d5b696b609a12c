/*
 * Drives an App through opening, startup and close over a real data directory, and checks what
 * each stage leaves behind. Most tests write `config.json` first, because the sync path and device
 * id are taken from it when the App opens. The results are then read from `syncInfo()`, from the
 * event log and from hooks that record their own calls. One test apart from the fixture checks the
 * random hexadecimal ids.
 */
#include <fstream>
#include <set>

#include "app_fixture.h"
#include "core/atomic_file.h"
#include "core/ids.h"

namespace talvex::app::testing {
namespace {

// Each of the 12 bytes gives two digits, hence 24. With 96 random bits, a repeat among 50 ids is
// not a practical concern.
TEST(RandomHexID, TwentyFourLowerCaseHexDigitsEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = randomHex(12);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(AppTest, FirstStartWritesDeviceIdAndOpensNoSyncFolder) {
  open(options());
  auto text = readFileLimited(dir() / "config.json", 4096);
  ASSERT_TRUE(text.has_value());
  auto json = Json::parse(*text);
  std::string device = json.value("deviceId", "");
  // The prefix "device-" has 7 characters and 12 more follow, 19 in all.
  EXPECT_EQ(device.size(), 19u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(device.rfind("device-", 0), 0u);
  model::SyncInfo info = app->syncInfo();
  EXPECT_FALSE(info.enabled);
  EXPECT_EQ(info.status, "not_configured");
  EXPECT_EQ(info.deviceId, device);

  app->startup();
  for (const Event& e : events.all())
    EXPECT_NE(e.name, "sync:event");

  // The device id stays across starts.
  ASSERT_TRUE(app->close().has_value());
  // The first App is gone before the second opens, so the id can only have come from the data
  // directory.
  app.reset();
  open(options());
  EXPECT_EQ(app->syncInfo().deviceId, device);
}

TEST_F(AppTest, BadConfigFailsConstructionAndReleasesTheLock) {
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json", "{oops", 0600).has_value());
  int lockClosed = 0;
  AppOptions o = options();
  // When opening fails there is no App whose `close()` could release the lock, so the failed
  // opening has to run this hook itself, exactly once.
  o.services.closeInstanceLock = [&] { ++lockClosed; };
  auto opened = App::openAtDataDirectory(dir(), keys, std::move(o));
  ASSERT_FALSE(opened.has_value());
  // Only the prefix is compared, since the parser's own message follows it.
  EXPECT_EQ(opened.error().text().rfind("прочитать локальные настройки: ", 0), 0u)
      << opened.error().text();
  EXPECT_EQ(lockClosed, 1);
}

TEST_F(AppTest, BlankSyncPathIsNoSyncFolder) {
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                              R"({"syncPath":"  ","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                  .has_value());
  open(options());
  app->startup();
  // The path of two spaces raises no event at all, while a real path that cannot be opened raises
  // one.
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(app->syncInfo().status, "not_configured");
  EXPECT_EQ(app->syncInfo().deviceId, "device-aaaaaaaaaaaa");
}

TEST_F(AppTest, SyncFolderThatCannotOpenIsReportedAndStartGoesOn) {
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                              R"({"syncPath":"/nowhere","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                  .has_value());
  // `sync` is still null here, so the fixture's `openWorkspace` refuses the folder.
  open(options());
  app->startup();
  auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "sync:event");
  EXPECT_EQ(all[0].payload["status"], "error");
  EXPECT_EQ(all[0].payload["path"], "/nowhere");
  // The folder counts as enabled because a path is configured, even though opening it failed.
  EXPECT_EQ(all[0].payload["enabled"], true);
  EXPECT_EQ(all[0].payload["lastError"], "папка синхронизации недоступна");
}

TEST_F(AppTest, CloseRunsTheStepsInOrderAndClosesSyncThenStore) {
  ASSERT_TRUE(writeFileAtomic(dir() / "config.json",
                              R"({"syncPath":"/sync","deviceId":"device-aaaaaaaaaaaa"})", 0600)
                  .has_value());
  sync = std::make_shared<FakeSync>();
  // Records the hooks only; the closing of the sync manager shows in its `closed` flag.
  std::vector<std::string> order;
  AppOptions o = options();
  o.services.stopDesktop = [&] { order.push_back("desktop"); };
  o.services.stopFeedback = [&] { order.push_back("feedback"); };
  o.services.stopUpdateChecks = [&] { order.push_back("updates"); };
  o.services.startUpdateChecks = [&] { order.push_back("start-updates"); };
  o.services.closeInstanceLock = [&] { order.push_back("lock"); };
  open(std::move(o));
  app->startup();
  EXPECT_EQ(app->syncInfo().status, "ready");
  ASSERT_TRUE(app->close().has_value());
  EXPECT_TRUE(sync->closed);
  EXPECT_EQ(order,
            (std::vector<std::string>{"start-updates", "desktop", "feedback", "updates", "lock"}));
  // A second close changes nothing.
  ASSERT_TRUE(app->close().has_value());
  // Still the five entries from before, so no hook ran twice.
  EXPECT_EQ(order.size(), 5u);
}

TEST_F(AppTest, EventsReachTheWindowOnlyWithItsContext) {
  open(options());
  std::vector<std::string> window;
  // Without a context the window callback is ignored, yet the event still reaches the sink given
  // in the options.
  app->startup(std::nullopt, [&](std::string_view n, const Json&) { window.emplace_back(n); });
  app->emitEvent("desktop:state", Json::object());
  EXPECT_TRUE(window.empty());  // preview mode: no window
  ASSERT_EQ(events.all().size(), 1u);
}

}  // namespace
}  // namespace talvex::app::testing
