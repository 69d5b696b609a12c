// The desktop controller: one per App, created on first use (App::desktop).
//
// Thread contract: thread-safe. Lock order: the App's jobs and desktop mutexes are never held
// while mu_ is taken (appClosing is read before mu_); the icon's own lock may be taken while mu_
// is held, never the reverse, since the icon calls the controller's actions on threads of their
// own. quit and requestClose run on threads of their own: the shell's quit asks the before-close
// hook, which takes mu_.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "core/json_fwd.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "model/records.h"

namespace talvex::app {

class DesktopController {
public:
  struct Hooks {
    // "desktop-settings.json"; empty when the App has no configuration path.
    std::filesystem::path settingsPath;
    // The App's closing flag.
    std::function<bool()> appClosing;
    // The App's one emit operation.
    std::function<void(std::string_view name, const Json& payload)> emit;
    // Starts the icon; unset: the icon is never available.
    TrayFactory startTray;
  };

  // Reads the settings file (missing: the defaults, silently).
  explicit DesktopController(Hooks hooks);
  ~DesktopController();
  DesktopController(const DesktopController&) = delete;
  DesktopController& operator=(const DesktopController&) = delete;

  DesktopState state();
  // Errors: "приложение завершает работу", "папка настроек недоступна", "создать папку настроек
  // интерфейса", "сохранить настройки интерфейса"; the file and the settings stay as they were.
  [[nodiscard]] Result<DesktopState> saveSettings(const DesktopSettings& settings);
  DesktopState showWindow();
  // Error: "закрытие окна доступно в desktop-приложении".
  [[nodiscard]] Status closeWindow();
  // Error: "выход доступен в desktop-приложении".
  [[nodiscard]] Status quitDesktop();
  DesktopState testNotification();

  // The page-loaded hook; `shell` must outlive the controller's stop. Later calls change nothing
  // once an icon exists or is being started.
  void pageLoaded(DesktopShell& shell);
  // The before-close hook: true keeps the window (hidden to the icon).
  bool beforeClose();
  void prepareExit();
  void notifyCheckCompletion(const std::string& projectName, const model::CheckEvent& event);
  // Sets exiting and closed, closes the icon and joins the controller's threads.
  void stop();

private:
  void show();
  void exit();
  void notify(const DesktopNotification& notification);
  void notificationClicked(const TrayOpenProject& target);
  void trayRegistrationChanged();
  // Runs `task` on a thread of the controller's own (joined by stop).
  void spawn(std::function<void()> task);
  DesktopState stateLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const Hooks hooks_;

  TaskThreads tasks_;  // own synchronisation; taken alone

  std::mutex mu_;
  DesktopSettings settings_ GUARDED_BY(mu_);
  std::shared_ptr<NativeDesktopTray> tray_ GUARDED_BY(mu_);
  bool trayStarting_ GUARDED_BY(mu_) = false;
  bool exiting_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<std::string> notified_ GUARDED_BY(mu_);
  std::optional<bool> lastAccepted_ GUARDED_BY(mu_);
  std::string lastAt_ GUARDED_BY(mu_);
  std::string lastStatus_ GUARDED_BY(mu_) = "none";
  std::string lastError_ GUARDED_BY(mu_);
  DesktopShell* shell_ GUARDED_BY(mu_) = nullptr;  // quit and requestClose
};

}  // namespace talvex::app
