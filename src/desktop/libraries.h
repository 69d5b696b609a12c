// The window's system libraries, bound when the window starts instead of linked into the
// program: GTK with GDK and Xlib, WebKitGTK with its JavaScript engine, the tray icon's library
// and the notices' one. Linked, they and what they pull in (a speech synthesiser's voices among
// it) were mapped by every start, the browser preview too, which never shows a window; bound
// here, a preview maps none of them.
//
// The desktop files call these functions by their usual names: for each one this header declares
// a pointer of that name in talvex::desktop, which hides the library's own declaration inside the
// namespace, so the headers' macros (GTK_WINDOW(), WEBKIT_WEB_VIEW()) reach the bound type
// functions as well. A call outside the lists below finds the library's symbol and fails the
// program's link, since nothing links these libraries any more.
//
// Thread contract: thread-safe: the loads run once, whichever thread asks first; the pointers are
// written only by that load and may be called once it has succeeded.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <span>
#include <string_view>

#include "core/error.h"

// The few Xlib and GDK X11 calls the shell makes, declared here: Xlib's own header defines macros
// (Status, None, Bool) that clash with the program's names.
extern "C" {
struct _XDisplay;
using XIOErrorHandlerFunc = int (*)(_XDisplay*);
using XIOErrorExitHandlerFunc = void (*)(_XDisplay*, void*);
XIOErrorHandlerFunc XSetIOErrorHandler(XIOErrorHandlerFunc handler);
void XSetIOErrorExitHandler(_XDisplay* display, XIOErrorExitHandlerFunc handler, void* data);
GType gdk_x11_display_get_type(void);
_XDisplay* gdk_x11_display_get_xdisplay(GdkDisplay* display);
}

// Each library's functions that the desktop calls, X(name) per function.
#define TALVEX_GTK_FUNCTIONS(X)                                                                    \
  X(gtk_container_add)                                                                             \
  X(gtk_container_get_type)                                                                        \
  X(gtk_dialog_get_type)                                                                           \
  X(gtk_dialog_run)                                                                                \
  X(gtk_events_pending)                                                                            \
  X(gtk_file_chooser_add_filter)                                                                   \
  X(gtk_file_chooser_get_filename)                                                                 \
  X(gtk_file_chooser_get_type)                                                                     \
  X(gtk_file_chooser_native_new)                                                                   \
  X(gtk_file_chooser_set_current_folder)                                                           \
  X(gtk_file_chooser_set_current_name)                                                             \
  X(gtk_file_chooser_set_do_overwrite_confirmation)                                                \
  X(gtk_file_filter_add_pattern)                                                                   \
  X(gtk_file_filter_new)                                                                           \
  X(gtk_file_filter_set_name)                                                                      \
  X(gtk_init_check)                                                                                \
  X(gtk_main)                                                                                      \
  X(gtk_main_iteration)                                                                            \
  X(gtk_main_level)                                                                                \
  X(gtk_main_quit)                                                                                 \
  X(gtk_menu_get_type)                                                                             \
  X(gtk_menu_item_new_with_label)                                                                  \
  X(gtk_menu_new)                                                                                  \
  X(gtk_menu_shell_append)                                                                         \
  X(gtk_menu_shell_get_type)                                                                       \
  X(gtk_message_dialog_new)                                                                        \
  X(gtk_native_dialog_destroy)                                                                     \
  X(gtk_native_dialog_get_type)                                                                    \
  X(gtk_native_dialog_set_modal)                                                                   \
  X(gtk_native_dialog_set_transient_for)                                                           \
  X(gtk_native_dialog_show)                                                                        \
  X(gtk_separator_menu_item_new)                                                                   \
  X(gtk_widget_destroy)                                                                            \
  X(gtk_widget_get_type)                                                                           \
  X(gtk_widget_hide)                                                                               \
  X(gtk_widget_show)                                                                               \
  X(gtk_widget_show_all)                                                                           \
  X(gtk_window_deiconify)                                                                          \
  X(gtk_window_get_type)                                                                           \
  X(gtk_window_new)                                                                                \
  X(gtk_window_present)                                                                            \
  X(gtk_window_set_default_size)                                                                   \
  X(gtk_window_set_geometry_hints)                                                                 \
  X(gtk_window_set_startup_id)                                                                     \
  X(gtk_window_set_title)

#define TALVEX_GDK_FUNCTIONS(X)                                                                    \
  X(gdk_display_get_default)                                                                       \
  X(gdk_x11_display_get_type)                                                                      \
  X(gdk_x11_display_get_xdisplay)

#define TALVEX_XLIB_FUNCTIONS(X)                                                                   \
  X(XSetIOErrorExitHandler)                                                                        \
  X(XSetIOErrorHandler)

#define TALVEX_WEBKIT_FUNCTIONS(X)                                                                 \
  X(webkit_navigation_action_get_request)                                                          \
  X(webkit_navigation_policy_decision_get_navigation_action)                                       \
  X(webkit_navigation_policy_decision_get_type)                                                    \
  X(webkit_policy_decision_ignore)                                                                 \
  X(webkit_policy_decision_use)                                                                    \
  X(webkit_script_message_reply_ref)                                                               \
  X(webkit_script_message_reply_return_error_message)                                              \
  X(webkit_script_message_reply_return_value)                                                      \
  X(webkit_script_message_reply_unref)                                                             \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)                                   \
  X(webkit_security_manager_register_uri_scheme_as_secure)                                         \
  X(webkit_uri_request_get_uri)                                                                    \
  X(webkit_uri_scheme_request_finish_with_response)                                                \
  X(webkit_uri_scheme_request_get_path)                                                            \
  X(webkit_uri_scheme_request_get_uri)                                                             \
  X(webkit_uri_scheme_response_new)                                                                \
  X(webkit_uri_scheme_response_set_content_type)                                                   \
  X(webkit_uri_scheme_response_set_status)                                                         \
  X(webkit_user_content_manager_add_script)                                                        \
  X(webkit_user_content_manager_new)                                                               \
  X(webkit_user_content_manager_register_script_message_handler_with_reply)                        \
  X(webkit_user_script_new)                                                                        \
  X(webkit_user_script_unref)                                                                      \
  X(webkit_web_context_get_security_manager)                                                       \
  X(webkit_web_context_new_with_website_data_manager)                                              \
  X(webkit_web_context_register_uri_scheme)                                                        \
  X(webkit_web_view_evaluate_javascript)                                                           \
  X(webkit_web_view_get_type)                                                                      \
  X(webkit_web_view_get_uri)                                                                       \
  X(webkit_web_view_load_uri)                                                                      \
  X(webkit_web_view_set_background_color)                                                          \
  X(webkit_website_data_manager_new)

#define TALVEX_JAVASCRIPT_FUNCTIONS(X)                                                             \
  X(jsc_context_get_type)                                                                          \
  X(jsc_value_get_context)                                                                         \
  X(jsc_value_is_string)                                                                           \
  X(jsc_value_new_object)                                                                          \
  X(jsc_value_new_string)                                                                          \
  X(jsc_value_object_set_property)                                                                 \
  X(jsc_value_to_string)

#define TALVEX_INDICATOR_FUNCTIONS(X)                                                              \
  X(app_indicator_new)                                                                             \
  X(app_indicator_set_menu)                                                                        \
  X(app_indicator_set_secondary_activate_target)                                                   \
  X(app_indicator_set_status)                                                                      \
  X(app_indicator_set_title)

#define TALVEX_NOTIFY_FUNCTIONS(X)                                                                 \
  X(notify_get_server_caps)                                                                        \
  X(notify_init)                                                                                   \
  X(notify_notification_add_action)                                                                \
  X(notify_notification_new)                                                                       \
  X(notify_notification_show)                                                                      \
  X(notify_notification_update)                                                                    \
  X(notify_uninit)

namespace talvex::desktop {

#define TALVEX_BOUND_FUNCTION(name) inline decltype(&::name) name = nullptr;
TALVEX_GTK_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_GDK_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_XLIB_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_WEBKIT_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_JAVASCRIPT_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_INDICATOR_FUNCTIONS(TALVEX_BOUND_FUNCTION)
TALVEX_NOTIFY_FUNCTIONS(TALVEX_BOUND_FUNCTION)
#undef TALVEX_BOUND_FUNCTION

// GTK, GDK and Xlib: enough for a message box. The first call loads them; every later one answers
// the same. Error (the library's name, what it is, and the package that brings it):
// "не удалось загрузить системную библиотеку libgtk-3.so.0 (GTK 3): установите пакет libgtk-3-0";
// a library without one of the functions: "системная библиотека libgtk-3.so.0 (GTK 3) устарела:
// в ней нет функции gtk_…; обновите пакет libgtk-3-0". The loader's own text goes to the log.
[[nodiscard]] Status loadToolkitLibraries();

// Every window library: the toolkit's, WebKitGTK's, the JavaScript engine's, the tray icon's and
// the notices'. Errors as loadToolkitLibraries's, for the first library that fails.
[[nodiscard]] Status loadWindowLibraries();

// One library to bind: its file name (the name its package installs), what it is and its package
// (for the texts), and each function's name with the pointer that receives it.
struct BoundFunction {
  const char* name;
  void* pointer;  // the address of a function pointer
};
struct LibraryToBind {
  std::string_view file;
  std::string_view what;
  std::string_view package;
  std::span<const BoundFunction> functions;
};

// Opens `library` for the process's lifetime (never closed: its types stay registered) and fills
// every pointer, or none on an error (texts as loadToolkitLibraries's). The step both loads take
// for each library, public for the tests.
[[nodiscard]] Status bindLibrary(const LibraryToBind& library);

}  // namespace talvex::desktop
