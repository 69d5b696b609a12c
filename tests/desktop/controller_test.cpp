// The desktop controller with a fake icon and a fake window shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/desktop_controller.h"
#include "core/json.h"
#include "testkit/temp_dir.h"

namespace talvex::app {
namespace {

using namespace std::chrono_literals;

// The fields are the answers a test wants the icon to give, plus a record of what was asked of it.
// The mutex guards them because the controller can call in from threads of its own; `closes` is
// atomic and needs no lock.
struct FakeTray : NativeDesktopTray {
  std::mutex mu;
  bool isRegistered = true;
  bool isVisible = true;
  bool notifyAnswer = true;
  bool notifier = true;
  bool hideWorks = true;
  std::atomic<int>* closes = nullptr;  // outlives the tray, which the controller owns
  int shows = 0;
  std::vector<DesktopNotification> notices;

  // There is no null check: make() has to set `closes` before it hands the tray over.
  void close() override { ++*closes; }
  // Answers whether the window is hidden now, not whether this call hid it. With hideWorks false a
  // visible window stays visible and the answer is false.
  bool hide() override {
    std::lock_guard l(mu);
    if (hideWorks) isVisible = false;
    return !isVisible;
  }
  bool notify(const DesktopNotification& n) override {
    std::lock_guard l(mu);
    // Recorded before the answer is given, so a refused notice is also in the list.
    notices.push_back(n);
    return notifyAnswer;
  }
  std::optional<DesktopIconRect> rect() override { return std::nullopt; }
  bool registered() override {
    std::lock_guard l(mu);
    return isRegistered;
  }
  bool show() override {
    std::lock_guard l(mu);
    ++shows;
    isVisible = true;
    return true;
  }
  bool visible() override {
    std::lock_guard l(mu);
    return isVisible;
  }
  bool canNotify() override {
    std::lock_guard l(mu);
    return notifier;
  }
};

// `quits` is atomic because the controller calls quit() on separate threads while the test reads
// the count. The other calls need no record.
struct FakeShell : DesktopShell {
  std::atomic<int> quits{0};
  void quit() override { ++quits; }
  void hide() override {}
  void show() override {}
  void unminimise() override {}
};

class ControllerTest : public testkit::TempDirTest {
protected:
  // The hooks capture the fixture, so the controller must not outlive it; tests hold it in a
  // local. With `trayFails` the hook returns a working tray together with an error, as an icon
  // that exists but is not usable would.
  std::unique_ptr<DesktopController> make(bool withTray = true, bool trayFails = false) {
    DesktopController::Hooks hooks;
    hooks.settingsPath = settingsPath();
    hooks.appClosing = [this] { return appClosing.load(); };
    hooks.emit = [this](std::string_view name, const Json& payload) {
      // Events can be emitted from several threads at once, as when pages load in parallel.
      std::lock_guard l(eventsMu);
      events.emplace_back(std::string(name), payload);
    };
    if (withTray) {
      // Runs when the first page loads, not in make(), so `tray` stays null until pageLoaded() was
      // called.
      hooks.startTray = [this, trayFails](TrayActions actions) {
        ++trayStarts;
        // Kept so that a test can act as the system: click a notice or report a changed
        // registration.
        this->actions = std::move(actions);
        auto t = std::make_unique<FakeTray>();
        t->closes = &trayCloses;
        // Taken before the move. The pointer is good only for as long as the controller keeps the
        // tray.
        tray = t.get();
        StartedTray started{std::move(t), std::nullopt};
        if (trayFails) started.error = Error("нет");
        return started;
      };
    }
    return std::make_unique<DesktopController>(std::move(hooks));
  }
  std::filesystem::path settingsPath() const { return dir() / "data" / "desktop-settings.json"; }
  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(settingsPath().parent_path());
    std::ofstream(settingsPath()) << text;
  }
  std::string readSettings() const {
    // Binary, for comparing exact bytes. A file that cannot be opened reads as an empty string.
    std::ifstream in(settingsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> eventNames() {
    std::lock_guard l(eventsMu);
    std::vector<std::string> names;
    for (auto& [n, p] : events)
      names.push_back(n);
    return names;
  }
  // The ids and the 7 of 9 are fixed because the expected notice bodies and click targets spell
  // them out.
  static model::CheckEvent done(std::string job, std::string status = "completed",
                                std::string error = {}) {
    model::CheckEvent e;
    e.type = "done";
    e.jobId = std::move(job);
    e.projectId = "p1";
    e.checkId = "c1";
    e.status = std::move(status);
    e.error = std::move(error);
    e.completed = 7;
    e.total = 9;
    return e;
  }

  std::atomic<bool> appClosing{false};
  std::atomic<int> trayStarts{0};
  std::atomic<int> trayCloses{0};
  FakeTray* tray = nullptr;
  TrayActions actions;
  FakeShell shell;
  std::mutex eventsMu;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ControllerTest, FirstStateBeforeThePageLoaded) {
  auto c = make();
  // Compares the whole text, so key names and their order count as well. There is no entry for an
  // error or a notice time while these are empty, and lastNotificationAccepted is null until a
  // notice was tried.
  EXPECT_EQ(dumpJson(toJson(c->state())),
            R"({"settings":{"closeToTray":true,"notifyOnComplete":true},"supported":true,)"
            R"("desktop":false,"trayRegistered":false,"notificationsAvailable":false,)"
            R"("windowVisible":false,"exiting":false,)"
            R"("lastNotificationAccepted":null,"lastNotificationStatus":"none"})");
  // The preview's own words: no window to close or quit, notices unavailable.
  EXPECT_EQ(c->quitDesktop().error().text(), "выход доступен в desktop-приложении");
  EXPECT_EQ(c->closeWindow().error().text(), "закрытие окна доступно в desktop-приложении");
  // Without a tray the attempt is still recorded: accepted turns from null to false and the time
  // is filled in.
  DesktopState s = c->testNotification();
  EXPECT_EQ(s.lastNotificationStatus, "unavailable");
  EXPECT_EQ(s.lastNotificationAccepted, std::optional<bool>(false));
  EXPECT_FALSE(s.lastNotificationAt.empty());
}

TEST_F(ControllerTest, SettingsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    DesktopSettings expected;
    const char* error;
  };
  // A key that is absent keeps its default of true without an error. A file that is unreadable as
  // a whole, or has a value of the wrong type, gives both defaults and an error text.
  const Case cases[] = {
      {"missing", std::nullopt, {true, true}, ""},
      {"partial", R"({"closeToTray": false})", {false, true}, ""},
      {"unknown keys", R"({"notifyOnComplete": false, "x": 1})", {true, false}, ""},
      {"garbage", "{not json", {true, true}, "Не удалось прочитать настройки интерфейса"},
      {"wrong type",
       R"({"closeToTray": "no"})",
       {true, true},
       "Не удалось прочитать настройки интерфейса"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a row without content would read the file of the row before it.
    std::filesystem::remove_all(dir() / "data");
    if (c.content) writeSettings(*c.content);
    auto controller = make();
    DesktopState s = controller->state();
    EXPECT_EQ(s.settings, c.expected);
    EXPECT_EQ(s.error, c.error);
  }
}

TEST_F(ControllerTest, SaveWritesTheExactBytesPrivately) {
  auto c = make();
  auto saved = c->saveSettings({true, false});
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_FALSE(saved->settings.notifyOnComplete);
  // Exact bytes: two spaces of indentation and no newline at the end.
  EXPECT_EQ(readSettings(), "{\n  \"closeToTray\": true,\n  \"notifyOnComplete\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the file and for
  // its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settingsPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Anything else in the folder would be a temporary file left by the save.
  for (auto& entry : std::filesystem::directory_iterator(settingsPath().parent_path()))
    EXPECT_EQ(entry.path().filename(), "desktop-settings.json");
  // Read back by the next controller.
  EXPECT_FALSE(make()->state().settings.notifyOnComplete);
}

TEST_F(ControllerTest, SaveFailuresKeepFileAndSettings) {
  if (::geteuid() == 0) {
    // root writes into a read-only folder: only the folder that cannot be created is tried.
  }
  {
    // The folder cannot be made: a file stands where it should be.
    std::ofstream(dir() / "data") << "x";
    auto c = make();
    auto saved = c->saveSettings({false, false});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "создать папку настроек интерфейса");
    // The rejected values must not stay in memory either: the state still shows what applied
    // before the save.
    EXPECT_EQ(c->state().settings, (DesktopSettings{true, true}));
    std::filesystem::remove(dir() / "data");
  }
  {
    // The target is a folder: the rename fails, nothing else changes.
    std::filesystem::create_directories(settingsPath());
    // The folder exists this time, so the save gets further than in the block above and fails with
    // a different text.
    auto c = make();
    auto saved = c->saveSettings({false, false});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "сохранить настройки интерфейса");
    EXPECT_EQ(c->state().settings, (DesktopSettings{true, true}));
    // The one entry expected is the folder standing at the settings path.
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(settingsPath().parent_path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left
  }
  {
    // Hooks left empty carry no settings path, so there is nowhere to save.
    DesktopController::Hooks hooks;
    DesktopController c(std::move(hooks));
    EXPECT_EQ(c.saveSettings({}).error().text(), "папка настроек недоступна");
  }
  {
    auto c = make();
    c->prepareExit();
    EXPECT_EQ(c->saveSettings({}).error().text(), "приложение завершает работу");
  }
}

TEST_F(ControllerTest, BeforeCloseMatrix) {
  struct Case {
    const char* name;
    bool closeToTray;
    bool registered;
    bool appClosing;
    bool exiting;
    bool hideWorks;
    bool keeps;
  };
  // The window is kept only when all the conditions hold, as in the first row. Each further row
  // breaks exactly one of them.
  const Case cases[] = {
      {"hidden to the icon", true, true, false, false, true, true},
      {"close to tray off", false, true, false, false, true, false},
      {"icon not registered", true, false, false, false, true, false},
      {"application closing", true, true, true, false, true, false},
      {"after Выход", true, true, false, true, true, false},
      {"hiding failed", true, true, false, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir() / "data");
    auto c = make();
    // Has to come before prepareExit(), after which saving is refused.
    ASSERT_TRUE(c->saveSettings({k.closeToTray, true}).has_value());
    c->pageLoaded(shell);
    ASSERT_NE(tray, nullptr);
    tray->isRegistered = k.registered;
    tray->hideWorks = k.hideWorks;
    // Set only now, after the settings are saved and the page has loaded, so that it affects
    // beforeClose() alone.
    appClosing = k.appClosing;
    if (k.exiting) c->prepareExit();
    EXPECT_EQ(c->beforeClose(), k.keeps);
    // A window that was not hidden, including one whose hiding failed, must still be reported as
    // visible.
    EXPECT_EQ(c->state().windowVisible, !k.keeps);
    // The flag belongs to the fixture, not to the controller, and would carry over into the next
    // row.
    appClosing = false;
  }
}

TEST_F(ControllerTest, WithoutTheIconClosingEndsTheProgram) {
  auto c = make(true, true);
  c->pageLoaded(shell);
  DesktopState s = c->state();
  EXPECT_EQ(s.error, "Значок в области уведомлений недоступен; закрытие окна завершит приложение");
  EXPECT_TRUE(s.desktop);
  // The tray object exists despite the start error, so the answer of registered() is what decides
  // here.
  tray->isRegistered = false;
  EXPECT_FALSE(c->beforeClose());
}

TEST_F(ControllerTest, OneIconForManyPageLoads) {
  auto c = make();
  // Four first loads race for the icon, and a fifth comes afterwards like a page reload.
  std::vector<std::jthread> loads;
  for (int i = 0; i < 4; ++i)
    loads.emplace_back([&] { c->pageLoaded(shell); });
  // Destroying a jthread joins it, so all four loads are over before the next one starts.
  loads.clear();
  c->pageLoaded(shell);
  EXPECT_EQ(trayStarts.load(), 1);
  // Five loads, yet a single state event: the loads that find the icon started announce nothing.
  EXPECT_EQ(eventNames(), std::vector<std::string>{"desktop:state"});
}

TEST_F(ControllerTest, CompletionNotices) {
  struct Case {
    model::CheckEvent event;
    const char* title;
    bool warning;
  };
  // Only a clean completion is no warning. The last row has status "completed" but carries an
  // error text, and that alone makes it one. The job ids differ because a job is notified once.
  const Case cases[] = {
      {done("j1"), "Проверка завершена", false},
      {done("j2", "cancelled"), "Проверка отменена", true},
      {done("j3", "failed"), "Проверка завершена с ошибками", true},
      {done("j4", "error"), "Проверка завершена с ошибками", true},
      {done("j5", "completed", "сеть"), "Проверка завершена с ошибками", true},
  };
  auto c = make();
  c->pageLoaded(shell);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    c->notifyCheckCompletion("Сайт", k.event);
    ASSERT_FALSE(tray->notices.empty());
    const DesktopNotification& n = tray->notices.back();
    EXPECT_EQ(n.title, k.title);
    EXPECT_EQ(n.warning, k.warning);
    EXPECT_EQ(n.body, "Сайт · 7 из 9. Нажмите, чтобы открыть результат.");
    EXPECT_EQ(n.target, (TrayOpenProject{"p1", "c1"}));
  }
  EXPECT_EQ(tray->notices.size(), 5u);
  DesktopState s = c->state();
  EXPECT_EQ(s.lastNotificationStatus, "accepted");
  EXPECT_EQ(s.lastNotificationAccepted, std::optional<bool>(true));
  // A notice the system turns down ends as "error", apart from "unavailable", which is for having
  // no tray at all.
  tray->notifyAnswer = false;
  c->notifyCheckCompletion("Сайт", done("j6"));
  EXPECT_EQ(c->state().lastNotificationStatus, "error");
}

TEST_F(ControllerTest, ProjectNameCleaning) {
  // Each control character becomes one space: \x01 and the tab give two, \x7f gives the one at the
  // end. The bytes C2 85 and C2 9F are control characters in UTF-8 and count too. A name with
  // nothing but spaces left becomes "Проект"; otherwise spaces at the ends are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Сайт\x01\tномер\x7f", "Сайт  номер "}, {" \x01\n\x1f ", "Проект"},
      {"\xc2\x85\xc2\x9f", "Проект"},          {"", "Проект"},
      {"  с пробелами  ", "  с пробелами  "},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(notificationProjectName(name), expected) << name;
  auto c = make();
  c->pageLoaded(shell);
  c->notifyCheckCompletion("\x02 \x03", done("j1"));
  EXPECT_EQ(tray->notices.at(0).body, "Проект · 7 из 9. Нажмите, чтобы открыть результат.");
}

TEST_F(ControllerTest, OneNoticePerJob) {
  auto c = make();
  c->pageLoaded(shell);
  c->notifyCheckCompletion("a", done("j1"));
  // The same job id again, as when its end is reported twice, adds no second notice.
  c->notifyCheckCompletion("a", done("j1"));
  EXPECT_EQ(tray->notices.size(), 1u);
  // Ended while notices were off: never notified later.
  ASSERT_TRUE(c->saveSettings({true, false}).has_value());
  c->notifyCheckCompletion("a", done("j2"));
  ASSERT_TRUE(c->saveSettings({true, true}).has_value());
  c->notifyCheckCompletion("a", done("j2"));
  EXPECT_EQ(tray->notices.size(), 1u);
  // Events that are not a finished job, and a closing application, send nothing.
  model::CheckEvent working = done("j3");
  // All other fields are those of a finished job, so the type alone holds this one back.
  working.type = "working";
  c->notifyCheckCompletion("a", working);
  model::CheckEvent noCheck = done("j4");
  noCheck.checkId.clear();
  c->notifyCheckCompletion("a", noCheck);
  appClosing = true;
  c->notifyCheckCompletion("a", done("j5"));
  // Cleared again so that the last event is held back by prepareExit() and by nothing else.
  appClosing = false;
  c->prepareExit();
  c->notifyCheckCompletion("a", done("j6"));
  EXPECT_EQ(tray->notices.size(), 1u);
}

TEST_F(ControllerTest, ClickOpensTheRunButTheTestNoticeOnlyShows) {
  auto c = make();
  c->pageLoaded(shell);
  DesktopState s = c->testNotification();
  EXPECT_EQ(s.lastNotificationStatus, "accepted");
  EXPECT_EQ(tray->notices.at(0).title, "Talvex — уведомления");
  EXPECT_EQ(tray->notices.at(0).body, "Проверка уведомлений. Нажмите, чтобы открыть Talvex.");
  // An empty target only brings the window back: shows goes up, but no event follows.
  actions.clicked(TrayOpenProject{});
  EXPECT_EQ(tray->shows, 1);
  EXPECT_EQ(eventNames(), std::vector<std::string>{"desktop:state"});
  actions.clicked(TrayOpenProject{"p1", "c1"});
  EXPECT_EQ(tray->shows, 2);
  // Taken after the last eventNames() call, which locks the same non-recursive mutex and would
  // hang if called from here on.
  std::lock_guard l(eventsMu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "tray:open-project");
  EXPECT_EQ(dumpJson(events[1].second), R"({"projectId":"p1","checkId":"c1"})");
}

TEST_F(ControllerTest, QuitAndCloseGoThroughTheShell) {
  auto c = make();
  c->pageLoaded(shell);
  ASSERT_TRUE(c->closeWindow().has_value());
  ASSERT_TRUE(c->quitDesktop().has_value());
  EXPECT_TRUE(c->state().exiting);
  // Already exiting: no error, and the request reaches the shell again (a quit that did not end
  // the window must not leave the program running).
  EXPECT_TRUE(c->quitDesktop().has_value());
  c->stop();  // joins the quit threads
  // One quit from closeWindow() and one from each of the two quitDesktop() calls.
  EXPECT_EQ(shell.quits.load(), 3);
  EXPECT_EQ(trayCloses.load(), 1);
  // After stop() the controller answers as it did before a page was loaded.
  EXPECT_EQ(c->quitDesktop().error().text(), "выход доступен в desktop-приложении");
}

TEST_F(ControllerTest, QuittingAfterAnInstallationsExitStillQuits) {
  auto c = make();
  c->pageLoaded(shell);
  // Marks the controller as exiting without calling the shell, so the single quit counted below
  // comes from quitDesktop().
  c->prepareExit();
  ASSERT_TRUE(c->quitDesktop().has_value());
  c->stop();
  EXPECT_EQ(shell.quits.load(), 1);
}

// The address space of this process in KiB.
long addressSpaceKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "VmSize:" has 7 characters; stol skips the blanks after it and stops at the unit. Without
    // such a line the function returns -1.
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

TEST_F(ControllerTest, FinishedTasksDoNotKeepTheirThreads) {
  auto c = make();
  c->pageLoaded(shell);
  // Each close runs the shell's quit on a thread of its own; a thread left unjoined keeps its
  // stack (8 MiB of address space) until the controller stops.
  auto closeMany = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Counted before the call: its thread may quit before the call returns.
      const int want = shell.quits.load() + 1;
      ASSERT_TRUE(c->closeWindow().has_value());
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Waits for each quit before the next close, so the threads come one after another and do
      // not pile up by overlapping.
      while (shell.quits.load() < want) {
        // Ends only the lambda; the test itself goes on.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "close " << i << " never quit";
        std::this_thread::sleep_for(1ms);
      }
    }
  };
  // A first round lets one-time allocations happen before the baseline is read.
  closeMany(20);
  const long before = addressSpaceKiB();
  closeMany(100);
  const long grown = addressSpaceKiB() - before;
  // The limit is 64 MiB, the room of eight stacks. A hundred unjoined threads would take about 800
  // MiB, so the two outcomes are far apart.
  EXPECT_LT(grown, 64 * 1024) << "KiB after 100 closes";
  c->stop();
  EXPECT_EQ(shell.quits.load(), 120);
}

TEST_F(ControllerTest, NoticesAreReportedApartFromTheTray) {
  auto c = make();
  c->pageLoaded(shell);
  {
    std::lock_guard l(tray->mu);
    tray->isRegistered = false;  // no tray host, as on a default GNOME desktop
  }
  DesktopState s = c->state();
  EXPECT_FALSE(s.trayRegistered);
  // Notices do not depend on a registered icon: with the tray host gone they are still offered and
  // accepted.
  EXPECT_TRUE(s.notificationsAvailable);
  EXPECT_EQ(c->testNotification().lastNotificationStatus, "accepted");
  {
    std::lock_guard l(tray->mu);
    // Only canNotify() changes here, and it alone switches the availability off.
    tray->notifier = false;
  }
  EXPECT_FALSE(c->state().notificationsAvailable);
}

TEST_F(ControllerTest, ATrayHostGoingAwayIsShownUntilOneIsBack) {
  auto c = make();
  c->pageLoaded(shell);
  EXPECT_EQ(c->state().error, "");
  // The lock is released before the callback, since the controller may ask registered() on this
  // same thread and would wait for a mutex the thread already holds.
  auto setRegistered = [&](bool registered) {
    {
      std::lock_guard l(tray->mu);
      tray->isRegistered = registered;
    }
    actions.registrationChanged();
  };
  setRegistered(false);
  EXPECT_EQ(c->state().error,
            "Значок в области уведомлений недоступен; закрытие окна завершит приложение");
  EXPECT_EQ(eventNames().back(), "desktop:state");
  // The error is not permanent: it goes away as soon as the icon is registered again.
  setRegistered(true);
  EXPECT_EQ(c->state().error, "");
}

TEST(DesktopSettingsArgument, LenientReading) {
  auto read = [](const char* text) { return readDesktopSettings(Json::parse(text)); };
  // Key names match without regard to case, unknown keys are skipped, and the missing
  // notifyOnComplete stays true.
  EXPECT_EQ(*read(R"({"CLOSETOTRAY": false, "other": 1})"), (DesktopSettings{false, true}));
  // Null counts as not given and leaves the default.
  EXPECT_EQ(*read(R"({"notifyOnComplete": null})"), (DesktopSettings{true, true}));
  // A number is not taken for a boolean, and anything but an object is refused as a whole.
  EXPECT_FALSE(read(R"({"closeToTray": 1})").has_value());
  EXPECT_FALSE(read("[]").has_value());
}

}  // namespace
}  // namespace talvex::app
