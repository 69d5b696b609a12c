// The notification-area icon's notices over a real session bus, with the stand-in notification
// service that the bus starts on the first notice (as many desktops start theirs). No tray host
// runs on this bus: notices must work without one.
//
// Run inside dbus-run-session with the test's own bus configuration and under xvfb-run (the
// icon's menu is a GTK menu). The cases share the one service and run in order; the last one
// leaves the service's call unanswered.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/notifier.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "testkit/fake_clock.h"

namespace talvex::desktop {
namespace {

using namespace std::chrono_literals;

// The log the bus-started service writes (its path is in the service file of the bus).
std::vector<std::string> serviceLog() {
  std::ifstream in(TALVEX_NOTICES_LOG);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> noticesSince(std::size_t from) {
  const auto lines = serviceLog();
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].starts_with("notify ") || lines[i].starts_with("refused "))
      out.push_back(lines[i]);
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The id a logged notice got ("notify id=<id> ...").
std::string noticeId(const std::string& line) {
  const auto start = line.find("id=") + 3;
  return line.substr(start, line.find(' ', start) - start);
}

void control(const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "test.Control",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
  g_object_unref(bus);
}

// The clock of the notices' 2 s: it moves only when a test says, so a slow machine never lets a
// notice's time run out. It outlives any notifier thread a close leaves behind.
testkit::FakeClock& noticeClock() {
  static testkit::FakeClock clock;
  return clock;
}

void click(const std::string& id) {
  control("Invoke", g_variant_new("(us)", static_cast<guint32>(std::stoul(id)), "default"));
}

class TrayNotices : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // Before the first notice: the bus starts the service on demand.
    std::ofstream(TALVEX_NOTICES_LOG, std::ios::trunc);
  }

  void SetUp() override {
    app::TrayActions actions;
    actions.clicked = [this](const app::TrayOpenProject& target) {
      std::lock_guard lock(mu);
      clicks.push_back(target);
      clicked.notify_all();
    };
    actions.showWindow = [] {};
    actions.hideWindow = [] {};
    tray = startTray(shell, std::move(actions), {}, noticeClock()).tray;
    mark = serviceLog().size();
  }
  void TearDown() override {
    if (tray) tray->close();
  }

  // The target of the next click, once it has come.
  std::optional<app::TrayOpenProject> nextClick() {
    std::unique_lock lock(mu);
    const std::size_t seen = seenClicks;
    if (!clicked.wait_for(lock, 10s, [&] { return clicks.size() > seen; })) return std::nullopt;
    return clicks[seenClicks++];
  }

  static app::DesktopNotification notice(std::string title, app::TrayOpenProject target,
                                         bool warning = false) {
    return app::DesktopNotification{std::move(title),
                                    "Сайт · 3 из 3. Нажмите, чтобы открыть результат.", warning,
                                    std::move(target)};
  }

  WindowShell shell;  // never shown: the icon's window actions are not the subject here
  std::unique_ptr<app::NativeDesktopTray> tray;
  std::size_t mark = 0;
  std::mutex mu;
  std::condition_variable clicked;
  std::vector<app::TrayOpenProject> clicks;  // guarded by mu
  std::size_t seenClicks = 0;
};

TEST_F(TrayNotices, ReachTheServiceWithoutATrayHostAndTheClickOpensTheRun) {
  EXPECT_FALSE(tray->registered());
  EXPECT_TRUE(tray->canNotify());  // not running yet, but the bus starts it
  // The bus starts it now: a start that outlasts a notice's 2 s on a busy machine must not
  // decide the notice below.
  control("SetDelay", g_variant_new("(u)", 0u));
  ASSERT_TRUE(tray->notify(notice("Проверка завершена", {"p1", "c1"})));
  const auto lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "notify id=1 replaces=0 app=Talvex icon=dialog-information summary=Проверка завершена "
            "body=Сайт · 3 из 3. Нажмите, чтобы открыть результат. actions=default,Открыть");
  click("1");
  EXPECT_EQ(nextClick(), (app::TrayOpenProject{"p1", "c1"}));
}

TEST_F(TrayNotices, ANewerNoticeReplacesTheOldOneAndARefusedOneLeavesNothingToOpen) {
  ASSERT_TRUE(tray->notify(notice("Проверка завершена", {"p1", "c1"})));
  ASSERT_TRUE(tray->notify(notice("Проверка отменена", {"p2", "c2"}, true)));
  auto lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  const std::string id = noticeId(lines[0]);
  EXPECT_TRUE(lines[1].starts_with("notify id=" + id + " replaces=" + id +
                                   " app=Talvex icon=dialog-warning summary=Проверка отменена "))
      << lines[1];
  click(id);
  EXPECT_EQ(nextClick(), (app::TrayOpenProject{"p2", "c2"}));

  ASSERT_TRUE(tray->notify(notice("Проверка завершена", {"p3", "c3"})));
  lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 3u);
  const std::string shown = noticeId(lines[2]);
  control("SetRefuse", g_variant_new("(b)", TRUE));
  EXPECT_FALSE(tray->notify(notice("Проверка завершена с ошибками", {"p4", "c4"}, true)));
  control("SetRefuse", g_variant_new("(b)", FALSE));
  // The notice still on screen is an older one: clicking it opens nothing.
  click(shown);
  EXPECT_EQ(nextClick(), (app::TrayOpenProject{}));
}

// The notifier's queue and its 2 s, on a clock the test moves: the limit passes only when the
// test says, however slow the machine, and the service answers only when let go.
TEST_F(TrayNotices, ALateServiceGetsNoExpiredNoticesAndTheSeventeenthWaitingOneIsRefused) {
  testkit::FakeClock& clock = noticeClock();
  // One notifier in the process at a time.
  tray->close();
  tray.reset();
  desktop::Notifier notifier([](std::uint64_t) {}, clock);
  const std::string body = "Сайт · 3 из 3. Нажмите, чтобы открыть результат.";
  std::atomic<bool> firstAnswer{true};
  std::atomic<int> accepted{0};
  std::atomic<int> answered{0};
  std::jthread first;
  std::vector<std::jthread> waiting;
  // Whatever fails below, the waiting calls end before their threads are joined.
  struct LetGo {
    ~LetGo() {
      noticeClock().advance(1h);
      control("Hold", g_variant_new("(b)", FALSE));
    }
  } letGo;
  control("Hold", g_variant_new("(b)", TRUE));
  first = std::jthread([&] { firstAnswer = notifier.show("первое", body, false, 0); });
  // The first is with the service; sixteen more wait in the queue.
  ASSERT_TRUE(waitFor([&] { return noticesSince(mark).size() == 1; }, 60s));
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back([&] {
      if (notifier.show("в очереди", body, false, 0)) ++accepted;
      ++answered;
    });
  }
  ASSERT_TRUE(waitFor([&] { return notifier.waitingForTesting() == 16; }, 60s));
  EXPECT_FALSE(notifier.show("семнадцатое", body, false, 0));
  EXPECT_EQ(answered.load(), 0) << "the seventeenth waited like the queued ones";
  // The first and the sixteen wait out their 2 s.
  ASSERT_TRUE(clock.waitForSleepers(17, 60s));
  clock.advance(2s);
  first.join();
  waiting.clear();
  EXPECT_FALSE(firstAnswer.load());
  EXPECT_EQ(accepted.load(), 0);

  // Once the service answers the first, the expired ones are dropped, not shown.
  control("Hold", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(waitFor([&] {
    const auto lines = serviceLog();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                       [](const std::string& l) { return l.starts_with("answered "); });
  }));
  ASSERT_TRUE(notifier.show("после", body, false, 0));
  const auto lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("summary=первое "), std::string::npos);
  EXPECT_NE(lines[1].find("summary=после "), std::string::npos);
}

TEST_F(TrayNotices, TheBodyReachesAServiceThatReadsMarkupAsText) {
  // A project name from an import or another device, with tags, a link and a bare "&".
  const app::DesktopNotification n{"Проверка завершена",
                                   "<b>A&B</b> <a href=\"https://example.com\">сайт</a> · 1 из 1.",
                                   false,
                                   {}};
  control("SetMarkup", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(tray->notify(n));
  control("SetMarkup", g_variant_new("(b)", FALSE));
  auto lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(" body=&lt;b&gt;A&amp;B&lt;/b&gt; &lt;a href=&quot;https://example.com&quot;"
                    "&gt;сайт&lt;/a&gt; · 1 из 1. actions="),
      std::string::npos)
      << lines[0];

  // A service that shows the body as it is gets it unchanged.
  app::TrayActions none;
  auto plain = startTray(shell, std::move(none), {}, noticeClock()).tray;
  ASSERT_TRUE(plain->notify(n));
  plain->close();
  lines = noticesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" body=<b>A&B</b> <a href=\"https://example.com\">сайт</a> · 1 из 1. "
                          "actions="),
            std::string::npos)
      << lines[1];
}

// Last: the service's call stays open after it. The service answers after 10 s, well within the
// bus's own time-out for the call: a close that waited for the thread would see the answer.
TEST_F(TrayNotices, ClosingDoesNotWaitForAServiceThatDoesNotAnswer) {
  control("SetDelay", g_variant_new("(u)", 10000u));
  std::atomic<bool> answer{true};
  std::jthread caller([&] { answer = tray->notify(notice("без ответа", {})); });
  // The notice's 2 s pass while the service still holds its call.
  ASSERT_TRUE(noticeClock().waitForSleepers(1, 60s));
  noticeClock().advance(2s);
  caller.join();
  EXPECT_FALSE(answer.load());
  tray->close();
  const auto lines = serviceLog();
  EXPECT_TRUE(std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                           [](const std::string& l) { return l.starts_with("answered "); }));
  EXPECT_FALSE(tray->notify(notice("после закрытия", {})));
}

}  // namespace
}  // namespace talvex::desktop
