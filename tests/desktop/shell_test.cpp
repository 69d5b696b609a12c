// The window shell's file dialogs in a real window under a virtual display: a dialog open over
// the window never keeps the window from ending (quit, a signal, a call that asks for a dialog as
// the window ends), and the call that waits on it gets its answer. Also what the page's bridge
// answers for a failure that carries data beside its error, and what ends the program when the
// display's connection is lost.
//
// Run under xvfb-run inside dbus-run-session; one window per case, on the test's main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app/imports.h"
#include "core/json.h"
#include "desktop/dialogs.h"
#include "desktop/window.h"

namespace talvex::desktop {
namespace {

using namespace std::chrono_literals;

// Ends the whole test program when a window never ends: the failure this file is about would
// otherwise hang the run until the test driver's time-out.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([limit](std::stop_token stop) {
          const auto end = std::chrono::steady_clock::now() + limit;
          while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > end) {
              std::fprintf(stderr, "FAIL: the window did not end within %lld s\n",
                           static_cast<long long>(limit.count()));
              std::_Exit(1);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}

private:
  std::jthread thread_;
};

// Whether a top-level window with this title is shown, asked on the window's thread.
bool dialogShown(WindowShell& shell, const std::string& title) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto shown = answer->get_future();
  if (!shell.post([answer, title] {
        bool found = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          GtkWindow* window = GTK_WINDOW(w->data);
          const char* t = gtk_window_get_title(window);
          found =
              found || (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(window)));
        }
        g_list_free(windows);
        answer->set_value(found);
      })) {
    return false;
  }
  return shown.wait_for(5s) == std::future_status::ready && shown.get();
}

bool waitForDialog(WindowShell& shell, const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (dialogShown(shell, title)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string answerText(const Result<std::string>& r) {
  return r ? "chosen:" + *r : "error:" + r.error().text();
}

class ShellDialogs : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1); }

  WindowOptions options() {
    WindowOptions o;
    o.files = {{"index.html", page}};
    o.websiteDataDir = std::filesystem::path(::testing::TempDir()) / "talvex-shell-test";
    o.invoke = [](std::string_view, const Json&) -> Result<std::string> { return "null"; };
    return o;
  }

  std::string page = "<!doctype html><title>Talvex</title><p>окно</p>";
  WindowShell shell;
};

// While a folder dialog and a save dialog are open: both ways of ending the window end it, and
// each waiting call is answered as cancelled.
TEST_F(ShellDialogs, EndingTheWindowEndsItsOpenDialogs) {
  for (const std::string way : {"quit", "SIGTERM"}) {
    WindowShell window;
    std::promise<std::string> folder;
    std::promise<std::string> save;
    std::jthread asking;
    WindowOptions o = options();
    o.started = [&] {
      asking = std::jthread([&] {
        std::jthread saving([&] {
          app::SaveDialogOptions dialog;
          dialog.title = "Сохранить отчёт";
          dialog.defaultFilename = "отчёт.csv";
          save.set_value(answerText(saveFileDialog(window, dialog)));
        });
        folder.set_value(answerText(folderDialog(window, "Папка синхронизации")));
      });
    };
    std::jthread ending([&] {
      const bool shown =
          waitForDialog(window, "Папка синхронизации") && waitForDialog(window, "Сохранить отчёт");
      EXPECT_TRUE(shown) << way;
      if (way == "quit") {
        window.quit();
      } else {
        ::kill(::getpid(), SIGTERM);
      }
    });
    Watchdog watchdog(30s);
    ASSERT_TRUE(window.run(std::move(o)).has_value()) << way;
    ending.join();
    asking.join();
    EXPECT_EQ(folder.get_future().get(), "chosen:") << way;
    EXPECT_EQ(save.get_future().get(), "chosen:") << way;
  }
}

// A call of the page that asks for a dialog just as the window ends gets an answer, and the
// window's end does not wait for it forever.
TEST_F(ShellDialogs, ADialogAskedForAsTheWindowEndsIsAnswered) {
  page = "<!doctype html><script>window.talvex.Slow();</script>";
  std::promise<void> entered;
  std::promise<void> windowEnded;
  std::promise<std::string> answered;
  WindowOptions o = options();
  o.operations = {"Slow"};
  o.ended = [&] { windowEnded.set_value(); };
  o.invoke = [&](std::string_view, const Json&) -> Result<std::string> {
    entered.set_value();
    // The window ends meanwhile, before this call asks for its dialog.
    windowEnded.get_future().wait();
    answered.set_value(answerText(folderDialog(shell, "Папка синхронизации")));
    return "null";
  };
  std::jthread ending([&] {
    entered.get_future().wait();
    shell.closeNow();
  });
  Watchdog watchdog(30s);
  ASSERT_TRUE(shell.run(std::move(o)).has_value());
  EXPECT_EQ(answered.get_future().get(), "error:выбор папки доступен в desktop-приложении");
}

// A failed call that answers data beside its error (a failed import's counts so far) reaches the
// page with both, as the loopback answers them: the promise is rejected with the error's text and
// carries the data. A plain refusal carries none, and a value still resolves.
TEST_F(ShellDialogs, AFailedImportReachesThePageWithItsCounts) {
  page = R"(<!doctype html><script>
(async () => {
  const out = [];
  for (const name of ["Import", "Refuse", "Answer"]) {
    try {
      out.push("value " + JSON.stringify(await window.talvex[name](0)));
    } catch (error) {
      out.push(error.message + " " + JSON.stringify(error.data === undefined ? null : error.data));
    }
  }
  await window.talvex.Seen(out.join("\n"));
})();
</script>)";
  app::ImportReport counts;
  counts.projects = 2;
  counts.keywords = 5;
  counts.historyChecks = 3;
  counts.warnings = {"Название \"А\" изменено на \"А (2)\""};
  counts.source = "/данные";
  std::promise<std::string> seen;
  WindowOptions o = options();
  o.operations = {"Import", "Refuse", "Answer", "Seen"};
  o.invoke = [&](std::string_view name, const Json& args) -> Result<std::string> {
    if (name == "Import") {
      return fail(Error::withDetail("архив a.dat: нет места",
                                    std::make_shared<app::ImportReportDetail>(counts)));
    }
    if (name == "Refuse") return fail(Error("отказ"));
    if (name == "Answer") return std::string(R"({"a":1})");
    seen.set_value(args.at(0).get<std::string>());
    shell.closeNow();
    return std::string("null");
  };
  Watchdog watchdog(30s);
  ASSERT_TRUE(shell.run(std::move(o)).has_value());
  EXPECT_EQ(seen.get_future().get(), "архив a.dat: нет места " + dumpJson(app::toJson(counts)) +
                                         "\nотказ null\nvalue {\"a\":1}");
}

// A display of the test's own, on a free number.
pid_t startDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  if (number.empty()) return -1;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

// The window of a process of its own, whose display is killed by a task of the window.
[[noreturn]] void runAndLoseTheDisplay() {
  Watchdog watchdog(30s);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  const pid_t display = startDisplay();
  if (display <= 0) {
    std::fprintf(stderr, "no display of its own\n");
    std::_Exit(1);
  }
  WindowShell shell;
  WindowOptions o;
  o.files = {{"index.html", "<!doctype html><title>Talvex</title><p>окно</p>"}};
  o.websiteDataDir = std::filesystem::path(::testing::TempDir()) / "talvex-lost-display";
  o.invoke = [](std::string_view, const Json&) -> Result<std::string> { return "null"; };
  o.ended = [] { std::fprintf(stderr, "window ended\n"); };
  o.closeWithoutWindow = [] {
    std::fprintf(stderr, "program closed\n");
    return 7;
  };
  o.started = [&] {
    shell.post([display] {
      ::kill(display, SIGKILL);
      ::waitpid(display, nullptr, 0);
      gdk_display_sync(gdk_display_get_default());
      std::fprintf(stderr, "GTK went on after the display was lost\n");
    });
  };
  (void)shell.run(std::move(o));
  std::fprintf(stderr, "run returned\n");
  std::_Exit(0);
}

// The display's connection is lost while the window runs: the GDK call that meets it never goes
// on (it would work on a reply that never came), and the program's close runs in its place. Run in
// a process of its own, which starts its own display and kills it.
TEST(ShellLostDisplay, TheCloseRunsInPlaceOfTheCallThatMetIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAndLoseTheDisplay(), ::testing::ExitedWithCode(7),
              "window ended\nprogram closed\n");
}

}  // namespace
}  // namespace talvex::desktop
