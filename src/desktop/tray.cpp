#include "desktop/tray.h"

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "desktop/libraries.h"
#include "desktop/notifier.h"
#include "desktop/window.h"

namespace talvex::desktop {
namespace {

class LinuxTray final : public app::NativeDesktopTray {
public:
  LinuxTray(WindowShell& shell, app::TrayActions actions, const std::filesystem::path& iconFile,
            Clock& clock)
      : shell_(shell), actions_(std::move(actions)),
        notifier_([this](std::uint64_t tag) { clickedNotice(tag); }, clock) {
    const std::string icon = iconFile.empty() ? "application-x-executable" : iconFile.string();
    indicator_ =
        app_indicator_new("talvex", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Talvex");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* showItem = gtk_menu_item_new_with_label("Показать Talvex");
    GtkWidget* quitItem = gtk_menu_item_new_with_label("Выход");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), showItem);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quitItem);
    g_signal_connect(showItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* tray = static_cast<LinuxTray*>(self);
                       tray->spawn(tray->actions_.show);
                     }),
                     this);
    g_signal_connect(quitItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* tray = static_cast<LinuxTray*>(self);
                       tray->spawn(tray->actions_.exit);
                     }),
                     this);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A middle click (the hosts' "activate") shows the window like the first menu item.
    app_indicator_set_secondary_activate_target(indicator_, showItem);
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<LinuxTray*>(self)->connectionChanged(connected != FALSE);
                     }),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~LinuxTray() override { close(); }

  void close() override {
    if (closed_.exchange(true)) return;
    registered_ = false;
    notifier_.close();
    tasks_.close();
    // The icon belongs to the GTK thread; by now the window has ended or this is that thread.
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
  }
  bool hide() override {
    if (!registered() || !actions_.hideWindow) return false;
    actions_.hideWindow();
    return !shell_.visible();
  }
  bool notify(const app::DesktopNotification& n) override {
    std::uint64_t tag = 0;
    {
      std::lock_guard lock(mu_);
      tag = ++lastTag_;
      targets_[tag] = n.target;
      // Only the newest notice can be clicked: the notification object is shared.
      std::erase_if(targets_, [tag](const auto& entry) { return entry.first != tag; });
    }
    return notifier_.show(n.title, n.body, n.warning, tag);
  }
  std::optional<app::DesktopIconRect> rect() override { return std::nullopt; }
  bool registered() override { return registered_.load() && !closed_.load(); }
  bool show() override {
    if (!actions_.showWindow) return false;
    actions_.showWindow();
    return shell_.visible();
  }
  bool visible() override { return shell_.visible(); }
  bool canNotify() override { return !closed_.load() && notifier_.available(); }

private:
  void spawn(const std::function<void()>& task) {
    if (!task || closed_.load()) return;
    (void)tasks_.start(task);
  }
  void connectionChanged(bool connected) {
    registered_ = connected;
    // Without a tray host a hidden window could not be brought back.
    if (!connected && !closed_.load() && !shell_.visible()) spawn(actions_.showWindow);
    spawn(actions_.registrationChanged);
  }
  void clickedNotice(std::uint64_t tag) {
    if (closed_.load() || !actions_.clicked) return;
    app::TrayOpenProject target;
    {
      std::lock_guard lock(mu_);
      if (auto it = targets_.find(tag); it != targets_.end()) target = it->second;
    }
    actions_.clicked(target);
  }

  WindowShell& shell_;
  const app::TrayActions actions_;
  AppIndicator* indicator_ = nullptr;  // GTK main thread
  std::atomic<bool> registered_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::uint64_t lastTag_ = 0;                              // guarded by mu_
  std::map<std::uint64_t, app::TrayOpenProject> targets_;  // guarded by mu_
  TaskThreads tasks_;                                      // own synchronisation
  Notifier notifier_;  // last: its click thread reaches the fields above
};

// Stands for the icon when its libraries could not be bound: no icon, no notices.
class AbsentTray final : public app::NativeDesktopTray {
public:
  void close() override {}
  bool hide() override { return false; }
  bool notify(const app::DesktopNotification&) override { return false; }
  std::optional<app::DesktopIconRect> rect() override { return std::nullopt; }
  bool registered() override { return false; }
  bool show() override { return false; }
  bool visible() override { return false; }
  bool canNotify() override { return false; }
};

// A StatusNotifierWatcher (the tray host's side) owns its name on the session bus.
bool trayHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  if (GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    present = owned != FALSE;
  }
  g_object_unref(bus);
  return present;
}

}  // namespace

app::StartedTray startTray(WindowShell& shell, app::TrayActions actions,
                           const std::filesystem::path& iconFile, Clock& clock) {
  app::StartedTray started;
  // Bound by the window's start already; the call only answers its outcome again.
  if (auto loaded = loadWindowLibraries(); !loaded) {
    started.tray = std::make_unique<AbsentTray>();
    started.error = loaded.error();
    return started;
  }
  started.tray = std::make_unique<LinuxTray>(shell, std::move(actions), iconFile, clock);
  // The icon registers later, once a tray host has read it; with no host on the bus it never
  // will (a host that comes later is reported through the icon's registration).
  if (!trayHostPresent()) started.error = Error("нет области уведомлений");
  return started;
}

}  // namespace talvex::desktop
