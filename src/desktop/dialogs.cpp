#include "desktop/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "desktop/window.h"

namespace talvex::desktop {

bool showMessageBox(const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Talvex");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending())
    gtk_main_iteration();
  return true;
}

Result<std::string> saveFileDialog(WindowShell& shell, const app::SaveDialogOptions& options) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto chosen = promise->get_future();
  const bool posted = shell.post([promise, options] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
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
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        path = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    promise->set_value(path);
  });
  if (!posted) return fail("сохранение через выбор папки доступно в desktop-приложении");
  // The task runs, or is dropped unrun when the window ends first (its promise then breaks).
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return fail("сохранение через выбор папки доступно в desktop-приложении");
  }
}

Result<std::string> folderDialog(WindowShell& shell, const std::string& title) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto chosen = promise->get_future();
  const bool posted = shell.post([promise, title] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* folder = gtk_file_chooser_get_filename(chooser)) {
        path = folder;
        g_free(folder);
      }
    }
    g_object_unref(dialog);
    promise->set_value(path);
  });
  if (!posted) return fail("выбор папки доступен в desktop-приложении");
  // The task runs, or is dropped unrun when the window ends first (its promise then breaks).
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return fail("выбор папки доступен в desktop-приложении");
  }
}

}  // namespace talvex::desktop
