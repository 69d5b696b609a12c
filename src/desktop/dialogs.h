// Message boxes and file dialogs of the desktop mode.
//
// Thread contract: showMessageBox on any thread that may own GTK before a window exists (the
// start-up path); saveFileDialog and folderDialog from any thread but the GTK main thread, which
// they use through the shell.
#pragma once

#include <string>

#include "app/report_csv.h"
#include "core/error.h"

namespace talvex::desktop {

class WindowShell;

// A modal box owned by no window: title "Talvex", the information icon, one OK button. False
// when there is no display or GTK cannot be loaded (the text then reaches the user through the
// log line only).
bool showMessageBox(const std::string& text);

// The save-file dialog over the window; the chosen path, empty when the user cancelled or the
// window ended while it was open. Error: "сохранение через выбор папки доступно в
// desktop-приложении" once the window has ended.
[[nodiscard]] Result<std::string> saveFileDialog(WindowShell& shell,
                                                 const app::SaveDialogOptions& options);

// The folder dialog over the window, with `title`, no default folder and no filters; the chosen
// folder, empty when the user cancelled or the window ended while it was open. Error: "выбор
// папки доступен в desktop-приложении" once the window has ended.
[[nodiscard]] Result<std::string> folderDialog(WindowShell& shell, const std::string& title);

}  // namespace talvex::desktop
