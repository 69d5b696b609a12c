// The notification-area icon of the desktop mode: a StatusNotifierItem through
// libayatana-appindicator (on the GTK main thread) with the menu "Показать Talvex" / "Выход", and
// notices through the notifier's own thread.
#pragma once

#include <filesystem>

#include "app/desktop.h"
#include "core/clock.h"

namespace talvex::desktop {

class WindowShell;

// Starts the icon on the GTK main thread (the page-loaded hook runs there). `iconFile` is an image
// for the icon; empty: the theme's application icon. The tray keeps `shell` until it is closed.
// A notice's 2 s are counted on `clock` (desktop::Notifier).
app::StartedTray startTray(WindowShell& shell, app::TrayActions actions,
                           const std::filesystem::path& iconFile, Clock& clock = Clock::system());

}  // namespace talvex::desktop
