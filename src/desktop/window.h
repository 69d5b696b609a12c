// The window shell: one GTK window holding a WebKitGTK web view that shows the embedded web
// interface from the talvex://app/ scheme, with the bridge through which the page calls the
// App's operations and receives its events.
//
// Thread contract: thread-affine: GTK main thread (the one that called run), except where a
// member says otherwise. The DesktopShell operations, emit and post may be called from any
// thread; they are carried to the main thread through the default main context and do nothing
// once the window has ended.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/thread_annotations.h"
#include "loopback/loopback.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace talvex::desktop {

// Runs one bridge call (name, positional arguments) on a worker thread; answers the JSON text of
// its value, which the page parses. A failure's text rejects the page's call; what it answers
// beside it (app::errorAnswerData: a failed import's counts) goes with it as the error's `data`.
using BridgeInvoker = std::function<Result<std::string>(std::string_view name, const Json& args)>;

struct WindowOptions {
  std::string title = "Talvex";
  int width = 1480;
  int height = 920;
  int minWidth = 1000;
  int minHeight = 720;
  // The page's assets, served under talvex://app/.
  app::InterfaceFiles files;
  // The browser storage's folder (kept between runs).
  std::filesystem::path websiteDataDir;
  // The operations the page may call by name.
  std::vector<std::string> operations;
  BridgeInvoker invoke;
  // Before the first load.
  std::function<void()> started;
  // After every load of the page.
  std::function<void()> pageLoaded;
  // On a close request: true keeps the window.
  std::function<bool()> beforeClose;
  // SIGTERM, SIGINT or SIGHUP reached the process.
  std::function<void()> terminate;
  // The window has ended: run on the main thread before the bridge calls still running are
  // waited for, so that the long ones among them can be told to end.
  std::function<void()> ended;
  // The program's own close after the window, where run cannot return to its caller: the display's
  // connection was lost, and GTK, whose calls on it now answer with replies that never came, must
  // not run again. Its result is the process's exit code. Unset, the process exits with 0.
  std::function<int()> closeWithoutWindow;
};

class WindowShell final : public app::DesktopShell {
public:
  WindowShell();
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Binds the window's libraries (loadWindowLibraries's errors when one is missing or too old),
  // initialises GTK (error "нет доступа к графическому дисплею" without a display), shows the
  // window and runs the main loop until the window has closed; then runs the ended hook and waits
  // for every bridge call still running. When the display's connection is lost, the same happens
  // without GTK, then closeWithoutWindow, and the process exits: run does not return. SIGTERM,
  // SIGINT and SIGHUP stay caught until the shell is destroyed (after the loop they change
  // nothing), so a repeated signal cannot kill the process while it closes. Called once, on the
  // thread that becomes the GTK main thread.
  [[nodiscard]] Status run(WindowOptions options);

  // Any thread.
  void quit() override;
  void hide() override;
  void show() override;
  void unminimise() override;
  bool visible() const { return visible_.load(); }
  // Shows and raises the window for a second start, with its activation token. Any thread.
  void present(const std::string& token);
  // Queues an event for the page; never blocks on the page. Any thread.
  void emit(std::string_view name, const Json& payload);
  // Runs `task` on the main thread while the window lives; false when it has ended. Any thread.
  bool post(std::function<void()> task);
  // A file dialog over the window, without a nested main loop: `open` builds it on the main
  // thread for the window given as its parent (the shell takes the returned reference), and the
  // call waits for the chosen path, empty when the user cancelled or the window ended meanwhile
  // (the dialog then goes with it). Nothing once the window has ended. Any thread but the main
  // one.
  std::optional<std::string> runFileDialog(std::function<GtkNativeDialog*(GtkWindow* parent)> open);
  // Closes the window without asking the before-close hook. Any thread.
  void closeNow();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> visible_{false};
};

// The user script of the page: window.talvex with one async function per name, window.
// talvexEvents.on(name, handler) → off, and the delivery function the shell's event batches call.
// `token` is the per-process secret every message must carry.
std::string bridgeScript(const std::vector<std::string>& operations, std::string_view token);
// The script that hands a batch of events [[name, payload], ...] to the page: the batch's JSON
// text inside a string literal given to JSON.parse.
std::string eventDeliveryScript(const Json& batch);

}  // namespace talvex::desktop
