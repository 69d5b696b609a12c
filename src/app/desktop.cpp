// The desktop controller's operations on the App.
#include <utility>

#include "app/app.h"
#include "app/desktop_controller.h"
#include "app/update_controller.h"

namespace talvex::app {

// Built under desktopMu_ on first use, so two threads cannot create two controllers. The lock is
// released on return; the controller's operations then run under its own mutex alone.
DesktopController& App::desktop() {
  std::lock_guard lock(desktopMu_);
  if (!desktop_) {
    DesktopController::Hooks hooks;
    // Without a configuration path settingsPath stays empty: the controller keeps the default
    // settings and refuses to save.
    if (!configPath_.empty())
      hooks.settingsPath = configPath_.parent_path() / "desktop-settings.json";
    // The hooks capture this App, which must therefore outlive every call the controller makes
    // through them.
    hooks.appClosing = [this] { return admission_.closing(); };
    hooks.emit = [this](std::string_view name, const Json& payload) { emitEvent(name, payload); };
    hooks.startTray = options_.services.startTray;
    desktop_ = std::make_unique<DesktopController>(std::move(hooks));
  }
  return *desktop_;
}

DesktopState App::getDesktopState() {
  return desktop().state();
}

Result<DesktopState> App::saveDesktopSettings(const DesktopSettings& settings) {
  return desktop().saveSettings(settings);
}

DesktopState App::showDesktopWindow() {
  return desktop().showWindow();
}

Status App::closeDesktopWindow() {
  return desktop().closeWindow();
}

Status App::quitDesktop() {
  return desktop().quitDesktop();
}

DesktopState App::testDesktopNotification() {
  return desktop().testNotification();
}

void App::desktopStartup(DesktopShell& shell) {
  // The page load is handled before updates are marked ready; on the first load that includes the
  // attempt to start the icon.
  desktop().pageLoaded(shell);
  updates().markReady();
}

bool App::beforeDesktopClose() {
  return desktop().beforeClose();
}

void App::prepareDesktopExit() {
  desktop().prepareExit();
}

void App::stopDesktop() {
  desktop().stop();
}

}  // namespace talvex::app
