// The desktop controller's records and the two surroundings it works through: the window shell
// (given to the page-loaded hook) and the notification-area icon (started by a factory the
// program provides; tests give fakes).
//
// The controller keeps the desktop settings in "desktop-settings.json", turns closing the window
// into hiding it while the icon is registered, quits on request, sends one notice per finished
// check job and reports its state. It lives inside the App (desktop.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex::app {

struct DesktopSettings {
  bool closeToTray = true;
  bool notifyOnComplete = true;

  bool operator==(const DesktopSettings&) const = default;
};
// {"closeToTray", "notifyOnComplete"}.
Json toJson(const DesktopSettings& settings);
// The lenient reading of an argument: keys without regard to ASCII case, unknown keys ignored,
// null or a missing key keeps the value given in `base`. Error: the wrong JSON type of a key.
[[nodiscard]] Result<DesktopSettings> readDesktopSettings(const Json& raw,
                                                          DesktopSettings base = {});

struct DesktopIconRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const DesktopIconRect&) const = default;
};

// The project and run a notice opens; the payload of "tray:open-project".
struct TrayOpenProject {
  std::string projectId;
  std::string checkId;

  bool operator==(const TrayOpenProject&) const = default;
};
Json toJson(const TrayOpenProject& target);

struct DesktopNotification {
  std::string title;
  std::string body;
  bool warning = false;  // shown with the warning icon
  TrayOpenProject target;

  bool operator==(const DesktopNotification&) const = default;
};

struct DesktopState {
  DesktopSettings settings;
  bool supported = true;
  bool desktop = false;
  bool trayRegistered = false;
  // A notification service can show notices; apart from the tray, which a desktop may lack
  // while it shows notices.
  bool notificationsAvailable = false;
  bool windowVisible = false;
  bool exiting = false;
  std::optional<bool> lastNotificationAccepted;
  std::string lastNotificationAt;  // left out of the JSON when empty
  std::string lastNotificationStatus = "none";
  std::string error;  // left out of the JSON when empty
  std::optional<DesktopIconRect> iconRect;
};
// Keys in the order "settings", "supported", "desktop", "trayRegistered",
// "notificationsAvailable", "windowVisible",
// "exiting", "lastNotificationAccepted", "lastNotificationAt", "lastNotificationStatus", "error",
// "iconRect".
Json toJson(const DesktopState& state);

// The notification-area icon with the window operations that depend on it. Thread-safe: called
// from any thread; it calls the actions it was started with on threads of its own, never while
// holding its own lock.
class NativeDesktopTray {
public:
  virtual ~NativeDesktopTray() = default;
  // Removes the icon and ends its work; harmless when called again.
  virtual void close() = 0;
  // Hides the main window; true when it is hidden afterwards (false without a registered icon).
  virtual bool hide() = 0;
  // Shows the notice; true when the notification service took it. Waits at most 2 s.
  virtual bool notify(const DesktopNotification& notification) = 0;
  virtual std::optional<DesktopIconRect> rect() = 0;
  // The icon is shown by a tray host.
  virtual bool registered() = 0;
  // Shows and raises the main window; true when it is visible afterwards.
  virtual bool show() = 0;
  virtual bool visible() = 0;
  // A notification service is there. Notices do not depend on a tray host here: a desktop with
  // a notification service but no tray (GNOME by default) still shows them.
  virtual bool canNotify() = 0;
};

// What the icon calls back; each runs on a thread of its own.
struct TrayActions {
  std::function<void()> show;
  std::function<void()> exit;
  std::function<void(const TrayOpenProject&)> clicked;
  std::function<void()> hideWindow;
  std::function<void()> showWindow;
  // A tray host took the icon or went away (the icon's registered() tells which).
  std::function<void()> registrationChanged;
};

struct StartedTray {
  std::unique_ptr<NativeDesktopTray> tray;  // always present
  std::optional<Error> error;               // the icon is not available
};
using TrayFactory = std::function<StartedTray(TrayActions actions)>;

// The window shell as the controller sees it. Thread-safe: every call may come from any thread
// and is carried to the window's own thread; after the window has ended each does nothing.
class DesktopShell {
public:
  virtual ~DesktopShell() = default;
  // Asks the before-close hook first; closes the window unless the hook keeps it.
  virtual void quit() = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual void unminimise() = 0;
};

// "Проверка отменена", "Проверка завершена с ошибками" (both warnings) or "Проверка завершена".
std::pair<std::string, bool> completionTitle(const std::string& status, const std::string& error);
// Control characters (U+0000–U+001F, U+007F–U+009F) become blanks; a blank result is "Проект".
std::string notificationProjectName(const std::string& name);

}  // namespace talvex::app
