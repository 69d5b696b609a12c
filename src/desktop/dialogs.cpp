/*
 * Shows GTK message boxes and file dialogs. The message box runs its own modal loop with no window
 * behind it. The two file dialogs only build a native chooser in a callback, which the shell calls
 * with the parent window before handing back the chosen path. No result at all becomes an error,
 * while an empty path is returned as it is.
 */
#include "desktop/dialogs.h"

#include "desktop/libraries.h"
#include "desktop/window.h"

namespace talvex::desktop {
namespace {

// The header's GTK_NATIVE_DIALOG() is an inline function outside this namespace, which would call
// the library's own type function: the cast goes through the bound one.
GtkNativeDialog* asNativeDialog(GtkFileChooserNative* dialog) {
  return G_TYPE_CHECK_INSTANCE_CAST(dialog, gtk_native_dialog_get_type(), GtkNativeDialog);
}

}  // namespace

bool showMessageBox(const std::string& text) {
  // The order matters: gtk_init_check is a null pointer until the toolkit is bound.
  if (!loadToolkitLibraries() || !gtk_init_check(nullptr, nullptr)) return false;
  // The text goes in through "%s", so a percent sign in it, as in "50% done", is shown literally.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Talvex");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // No main loop is running here, so the pending events are worked off by hand to let the box
  // vanish from the screen.
  while (gtk_events_pending())
    gtk_main_iteration();
  return true;
}

Result<std::string> saveFileDialog(WindowShell& shell, const app::SaveDialogOptions& options) {
  // The options are copied into the callback, so it holds no reference to the caller's object.
  auto chosen = shell.runFileDialog([options](GtkWindow* parent) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.defaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
    }
    gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    if (!options.filterPattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, options.filterDisplayName.c_str());
      gtk_file_filter_add_pattern(filter, options.filterPattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    return asNativeDialog(dialog);
  });
  if (!chosen) return fail("сохранение через выбор папки доступно в desktop-приложении");
  return *chosen;
}

Result<std::string> folderDialog(WindowShell& shell, const std::string& title) {
  auto chosen = shell.runFileDialog([title](GtkWindow* parent) {
    return asNativeDialog(gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена"));
  });
  if (!chosen) return fail("выбор папки доступен в desktop-приложении");
  return *chosen;
}

}  // namespace talvex::desktop
