#include "desktop/window.h"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <utility>

#include "core/ids.h"
#include "core/json.h"
#include "core/sync.h"
#include "desktop/libraries.h"

namespace talvex::desktop {
namespace {

constexpr std::string_view kOrigin = "talvex://app/";
// Events waiting for the page; past this the oldest are dropped (the page polls the jobs, so a
// lost event does no harm, while an unbounded queue could).
constexpr std::size_t kMaxQueuedEvents = 4096;

bool startsWith(const char* text, std::string_view prefix) {
  return text != nullptr && std::string_view(text).starts_with(prefix);
}

}  // namespace

struct WindowShell::Impl {
  WindowShell* owner = nullptr;
  WindowOptions options;
  // "index.html" with the page's policy in it (app::withPolicyMeta), made by buildView: this
  // scheme's answers carry no headers.
  std::string page;
  std::thread::id mainThread;
  std::string token;

  // Main thread only.
  guint signalSources[3] = {0, 0, 0};
  bool displayLost = false;  // the display's connection has gone: nothing is shown any more
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  struct OpenDialog {
    GtkNativeDialog* dialog = nullptr;
    std::shared_ptr<std::promise<std::string>> answer;
  };
  std::vector<OpenDialog> dialogs;

  // Posting to the main thread, from any thread. The tasks wait here, not in the main loop's
  // sources, so that a close without the main loop still runs each of them.
  std::mutex postMu;
  bool ended GUARDED_BY(postMu) = true;  // until run starts, and after it ended
  std::deque<std::function<void()>> posted GUARDED_BY(postMu);
  bool postedScheduled GUARDED_BY(postMu) = false;

  // Events for the page.
  std::mutex eventMu;
  std::deque<std::pair<std::string, Json>> events GUARDED_BY(eventMu);
  bool deliveryScheduled GUARDED_BY(eventMu) = false;

  // Bridge calls running on worker threads; the replies they could not hand back.
  TaskThreads workers;  // own synchronisation
  std::mutex workersMu;
  std::vector<WebKitScriptMessageReply*> orphanReplies GUARDED_BY(workersMu);

  bool onMain() const { return std::this_thread::get_id() == mainThread; }

  bool post(std::function<void()> fn) {
    std::lock_guard lock(postMu);
    if (ended) return false;
    posted.push_back(std::move(fn));
    if (!postedScheduled) {
      postedScheduled = true;
      g_idle_add(
          [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->runPosted();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    return true;
  }

  // Taken one at a time: a task that never returns (the display lost inside it) leaves the
  // others to the close.
  void runPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(postMu);
        if (posted.empty()) {
          postedScheduled = false;
          return;
        }
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
    }
  }

  void buildView();
  void buildWindow();
  void finishAfterLoop();
  [[noreturn]] void closeWithoutDisplay();

  void destroyWindow() {
    if (window != nullptr) gtk_widget_destroy(window);
  }

  void dialogAnswered(GtkNativeDialog* dialog, int response) {
    auto it = std::find_if(dialogs.begin(), dialogs.end(),
                           [dialog](const OpenDialog& d) { return d.dialog == dialog; });
    if (it == dialogs.end()) return;
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    auto answer = std::move(it->answer);
    dialogs.erase(it);
    g_signal_handlers_disconnect_by_data(dialog, this);
    // Released once its signal has been delivered.
    g_idle_add(
        +[](gpointer d) -> gboolean {
          g_object_unref(d);
          return G_SOURCE_REMOVE;
        },
        dialog);
    answer->set_value(path);
  }

  // The window ends: its dialogs end with it, each answered as cancelled.
  void endDialogs() {
    std::vector<OpenDialog> open;
    open.swap(dialogs);
    for (OpenDialog& d : open) {
      if (d.dialog != nullptr && !displayLost) {
        g_signal_handlers_disconnect_by_data(d.dialog, this);
        gtk_native_dialog_destroy(d.dialog);
        g_object_unref(d.dialog);
      }
      d.answer->set_value(std::string());
    }
  }

  void deliverEvents() {
    std::deque<std::pair<std::string, Json>> batch;
    {
      std::lock_guard lock(eventMu);
      batch.swap(events);
      deliveryScheduled = false;
    }
    if (view == nullptr || batch.empty()) return;
    Json list = Json::array();
    for (auto& [name, payload] : batch)
      list.push_back(Json::array({name, std::move(payload)}));
    const std::string script = eventDeliveryScript(list);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Hands an answer back on the main thread; keeps the reply for run's end when the window
  // has already ended. A value is the JSON text of the call's result, a string; a failure that
  // answers data beside its error (a failed import's counts so far) is an object of two strings,
  // the error's text and the data's JSON text, which the page's bridge turns into a rejection
  // carrying both; any other failure is an error message.
  void answer(WebKitScriptMessageReply* reply, JSCContext* jsc, Result<std::string> result) {
    bool ok = result.has_value();
    std::string text = ok ? std::move(*result) : result.error().text();
    std::optional<std::string> data;
    if (!ok) {
      if (auto answered = app::errorAnswerData(result.error())) data = dumpJson(*answered);
    }
    const bool posted =
        post([this, reply, jsc, ok, text = std::move(text), data = std::move(data)] {
          if (ok) {
            JSCValue* value = jsc_value_new_string(jsc, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else if (data) {
            JSCValue* value = jsc_value_new_object(jsc, nullptr, nullptr);
            JSCValue* error = jsc_value_new_string(jsc, text.c_str());
            JSCValue* dataText = jsc_value_new_string(jsc, data->c_str());
            jsc_value_object_set_property(value, "error", error);
            jsc_value_object_set_property(value, "data", dataText);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(dataText);
            g_object_unref(error);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(jsc);
        });
    if (!posted) {
      std::lock_guard lock(workersMu);
      orphanReplies.push_back(reply);
      // The context goes with the reply: both are released on the main thread at run's end.
      orphanContexts.push_back(jsc);
    }
  }
  std::vector<JSCContext*> orphanContexts GUARDED_BY(workersMu);

  // A message of the page: {"token", "name", "args"} as JSON text.
  gboolean onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only our own page may call: the view shows nothing else, and the secret lives in the
    // user script of the top frame.
    if (!startsWith(webkit_web_view_get_uri(view), kOrigin) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "вызов отклонён");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    Json message = Json::parse(raw, nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("token") || message["token"] != token ||
        !message.contains("name") || !message["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "вызов отклонён");
      return TRUE;
    }
    std::string name = message["name"].get<std::string>();
    Json args = message.contains("args") ? message["args"] : Json::array();
    webkit_script_message_reply_ref(reply);
    JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    const bool started =
        workers.start([this, reply, jsc, name = std::move(name), args = std::move(args)] {
          answer(reply, jsc, options.invoke(name, args));
        });
    if (!started) {
      webkit_script_message_reply_return_error_message(reply, "вызов отклонён");
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    }
    return TRUE;
  }

  void serveScheme(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto fail = [&](int status) {
      GInputStream* empty = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(empty);
    };
    if (!startsWith(uri, kOrigin)) return fail(403);
    auto path = app::decodeURLPath(webkit_uri_scheme_request_get_path(request));
    if (!path) return fail(400);
    std::string name;
    std::string type = "text/html; charset=utf-8";
    const std::string* body = nullptr;
    if (*path == "/" || *path == "/index.html") {
      if (!options.files.contains("index.html")) return fail(500);
      body = &page;
    } else {
      app::StaticReply reply = app::serveInterfaceFile(options.files, *path, "");
      auto it = options.files.find(path->substr(1));
      if (reply.status != 200 || it == options.files.end()) return fail(404);
      body = &it->second;
      for (const auto& [key, value] : reply.headers)
        if (key == "Content-Type") type = value;
    }
    // The embedded files live as long as the shell: no copy.
    GBytes* bytes = g_bytes_new_static(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void setVisible(bool v) { owner->visible_.store(v); }
};

WindowShell::WindowShell() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

WindowShell::~WindowShell() {
  // Removing the last source resets the signals to their defaults; the process may still be
  // ending (a later signal would kill it), so the handlers in force stay.
  struct sigaction term {};
  struct sigaction interrupt {};
  struct sigaction hangUp {};
  ::sigaction(SIGTERM, nullptr, &term);
  ::sigaction(SIGINT, nullptr, &interrupt);
  ::sigaction(SIGHUP, nullptr, &hangUp);
  bool removed = false;
  for (guint source : impl_->signalSources) {
    if (source == 0) continue;
    g_source_remove(source);
    removed = true;
  }
  if (removed) {
    ::sigaction(SIGTERM, &term, nullptr);
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGHUP, &hangUp, nullptr);
  }
}

bool WindowShell::post(std::function<void()> task) {
  return impl_->post(std::move(task));
}

std::optional<std::string>
WindowShell::runFileDialog(std::function<GtkNativeDialog*(GtkWindow* parent)> open) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto chosen = answer->get_future();
  Impl* impl = impl_.get();
  const bool posted = impl->post([impl, answer, open = std::move(open)] {
    // Posted just before the window ended: nothing to show it over.
    if (impl->window == nullptr) return answer->set_value(std::string());
    // Listed before GTK builds it: a display lost meanwhile answers it as cancelled.
    impl->dialogs.push_back({nullptr, answer});
    GtkNativeDialog* dialog = open(GTK_WINDOW(impl->window));
    // Shown without a loop of its own (gtk_native_dialog_run nests one, which holds the window's
    // end until the user closes the dialog).
    gtk_native_dialog_set_transient_for(dialog, GTK_WINDOW(impl->window));
    gtk_native_dialog_set_modal(dialog, TRUE);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer self) {
                       static_cast<Impl*>(self)->dialogAnswered(d, response);
                     }),
                     impl);
    for (Impl::OpenDialog& d : impl->dialogs)
      if (d.answer == answer) d.dialog = dialog;
    gtk_native_dialog_show(dialog);
  });
  if (!posted) return std::nullopt;
  // The task runs, or is dropped unrun when the window ends first (its promise then breaks).
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void WindowShell::quit() {
  Impl* impl = impl_.get();
  impl->post([impl] {
    if (impl->window == nullptr) return;
    if (impl->options.beforeClose && impl->options.beforeClose()) return;
    impl->destroyWindow();
  });
}

void WindowShell::closeNow() {
  Impl* impl = impl_.get();
  impl->post([impl] { impl->destroyWindow(); });
}

void WindowShell::hide() {
  Impl* impl = impl_.get();
  auto run = [impl] {
    if (impl->window != nullptr) gtk_widget_hide(impl->window);
  };
  if (impl->onMain()) {
    run();
  } else if (impl->post(run)) {
    visible_.store(false);
  }
}

void WindowShell::show() {
  Impl* impl = impl_.get();
  auto run = [impl] {
    if (impl->window == nullptr) return;
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
  };
  if (impl->onMain()) {
    run();
  } else if (impl->post(run)) {
    visible_.store(true);
  }
}

void WindowShell::present(const std::string& token) {
  Impl* impl = impl_.get();
  if (impl->post([impl, token] {
        if (impl->window == nullptr) return;
        if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(impl->window), token.c_str());
        gtk_widget_show(impl->window);
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
      })) {
    visible_.store(true);
  }
}

void WindowShell::unminimise() {
  Impl* impl = impl_.get();
  auto run = [impl] {
    if (impl->window != nullptr) gtk_window_deiconify(GTK_WINDOW(impl->window));
  };
  if (impl->onMain()) {
    run();
  } else {
    impl->post(run);
  }
}

void WindowShell::emit(std::string_view name, const Json& payload) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->eventMu);
  impl->events.emplace_back(std::string(name), payload);
  if (impl->events.size() > kMaxQueuedEvents) impl->events.pop_front();
  if (impl->deliveryScheduled) return;
  if (impl->post([impl] { impl->deliverEvents(); })) impl->deliveryScheduled = true;
}

// The window's parts, built once by run() on the main thread: the web view over its own data
// folders with the "talvex" scheme and the bridge, then the top-level window around it.
void WindowShell::Impl::buildView() {
  Impl* impl = this;
  if (auto it = options.files.find("index.html"); it != options.files.end())
    page = app::withPolicyMeta(it->second);
  const std::string dataDir = impl->options.websiteDataDir.string();
  const std::string cacheDir = (impl->options.websiteDataDir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(
      context, "talvex",
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Impl*>(self)->serveScheme(request);
      },
      impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "talvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "talvex");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridgeScript(impl->options.operations, impl->token);
  WebKitUserScript* user =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_signal_connect(content, "script-message-with-reply-received::talvex",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     return static_cast<Impl*>(self)->onMessage(value, reply);
                   }),
                   impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "talvex",
                                                                         nullptr);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  const GdkRGBA background{17.0 / 255.0, 18.0 / 255.0, 20.0 / 255.0, 1.0};
  webkit_web_view_set_background_color(impl->view, &background);

  g_signal_connect(impl->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (startsWith(uri, kOrigin)) {
                       webkit_policy_decision_use(decision);
                     } else {
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     if (event == WEBKIT_LOAD_FINISHED && impl->options.pageLoaded) {
                       impl->options.pageLoaded();
                     }
                   }),
                   impl);
  // A crashed page is loaded again rather than left blank.
  g_signal_connect(
      impl->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
        webkit_web_view_load_uri(view, std::string(kOrigin).c_str());
      }),
      nullptr);
}

void WindowShell::Impl::buildWindow() {
  Impl* impl = this;
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, impl->options.title.c_str());
  gtk_window_set_default_size(window, impl->options.width, impl->options.height);
  GdkGeometry hints{};
  hints.min_width = impl->options.minWidth;
  hints.min_height = impl->options.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* impl = static_cast<Impl*>(self);
                     return impl->options.beforeClose && impl->options.beforeClose() ? TRUE : FALSE;
                   }),
                   impl);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->setVisible(true);
                   }),
                   impl);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->setVisible(false);
                   }),
                   impl);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     impl->endDialogs();
                     impl->window = nullptr;
                     impl->view = nullptr;
                     impl->setVisible(false);
                     gtk_main_quit();
                   }),
                   impl);
}

// After the main loop: calls still running finish, tasks posted meanwhile run, and the replies
// and contexts they left behind are released.
void WindowShell::Impl::finishAfterLoop() {
  Impl* impl = this;
  // Marked first: a call still running must not post a dialog that this thread, joining it,
  // would never show.
  {
    std::lock_guard lock(impl->postMu);
    impl->ended = true;
  }
  // The long calls among those still running are told to end before they are waited for.
  if (impl->options.ended) impl->options.ended();
  // Tasks posted before the end run now (each finds the window gone, a dialog answers as
  // cancelled), so nothing is leaked and no call waits on them.
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
  impl->endDialogs();
  // The window has ended: calls still running finish, their answers go nowhere.
  impl->workers.close();
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
  std::lock_guard lock(impl->workersMu);
  for (WebKitScriptMessageReply* reply : impl->orphanReplies)
    webkit_script_message_reply_unref(reply);
  for (JSCContext* jsc : impl->orphanContexts)
    g_object_unref(jsc);
  impl->orphanReplies.clear();
  impl->orphanContexts.clear();
}

Status WindowShell::run(WindowOptions options) {
  Impl* impl = impl_.get();
  impl->options = std::move(options);
  impl->mainThread = std::this_thread::get_id();
  impl->token = randomHex(16);
  if (auto loaded = loadWindowLibraries(); !loaded) return loaded;
  if (!gtk_init_check(nullptr, nullptr)) return fail("нет доступа к графическому дисплею");
  {
    std::lock_guard lock(impl->postMu);
    impl->ended = false;
  }

  // A lost display (the X server ended) would end the process at once in GTK's handler, past the
  // program's close. Nor may the handler return: the GDK call that met the lost connection, and
  // every GTK source after it, would go on with replies that never came (a pointer query then
  // reads a window that is not there). The close runs from the handler instead, without GTK.
  if (GdkDisplay* display = gdk_display_get_default();
      display != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(display, gdk_x11_display_get_type())) {
    XSetIOErrorHandler(+[](_XDisplay*) { return 0; });
    XSetIOErrorExitHandler(
        gdk_x11_display_get_xdisplay(display),
        +[](_XDisplay*, void* self) {
          auto* impl = static_cast<Impl*>(self);
          if (impl->displayLost) return;
          impl->displayLost = true;
          impl->closeWithoutDisplay();
        },
        impl);
  }

  impl->buildView();
  impl->buildWindow();

  auto onSignal = +[](gpointer self) -> gboolean {
    auto* impl = static_cast<Impl*>(self);
    // After the loop the program is already ending.
    if (impl->window == nullptr) return G_SOURCE_CONTINUE;
    if (impl->options.terminate) {
      impl->options.terminate();
    } else {
      impl->destroyWindow();
    }
    return G_SOURCE_CONTINUE;
  };
  impl->signalSources[0] = g_unix_signal_add(SIGTERM, onSignal, impl);
  impl->signalSources[1] = g_unix_signal_add(SIGINT, onSignal, impl);
  // The session's end (a logout) closes the program as SIGTERM does.
  impl->signalSources[2] = g_unix_signal_add(SIGHUP, onSignal, impl);

  if (impl->options.started) impl->options.started();
  gtk_widget_show_all(impl->window);
  webkit_web_view_load_uri(impl->view, std::string(kOrigin).c_str());
  gtk_main();

  impl->finishAfterLoop();
  return {};
}

// The window's end as after the loop, with nothing of GTK: the tasks and dialogs still waiting
// find the window gone, the bridge calls still running finish, the program closes, the process
// exits.
void WindowShell::Impl::closeWithoutDisplay() {
  window = nullptr;
  view = nullptr;
  setVisible(false);
  {
    std::lock_guard lock(postMu);
    ended = true;
  }
  if (options.ended) options.ended();
  runPosted();
  endDialogs();
  workers.close();
  const int code = options.closeWithoutWindow ? options.closeWithoutWindow() : 0;
  // No exit handlers: one that touched the display would meet the lost connection again.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string bridgeScript(const std::vector<std::string>& operations, std::string_view token) {
  Json names = Json::array();
  for (const auto& name : operations)
    names.push_back(name);
  std::string script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvex;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = )JS";
  script += dumpJson(Json(std::string(token)));
  script += ";\n  const names = ";
  script += dumpJson(names);
  script += R"JS(;
  const api = {};
  for (const name of names) {
    api[name] = (...args) => post(JSON.stringify({ token, name, args })).then((reply) => {
      if (typeof reply === "string") return JSON.parse(reply);
      throw Object.assign(new Error(reply.error), { data: JSON.parse(reply.data) });
    });
  }
  const handlers = new Map();
  const events = {
    on(name, handler) {
      let set = handlers.get(name);
      if (!set) { set = new Set(); handlers.set(name, set); }
      const own = (payload) => handler(payload);
      set.add(own);
      return () => { set.delete(own); };
    },
  };
  const deliver = (batch) => {
    for (const [name, payload] of batch) {
      const set = handlers.get(name);
      if (!set) continue;
      for (const h of [...set]) {
        try { h(payload); } catch (error) { console.error(error); }
      }
    }
  };
  Object.defineProperty(window, "talvex", { value: Object.freeze(api) });
  Object.defineProperty(window, "talvexEvents", { value: Object.freeze(events) });
  Object.defineProperty(window, "__talvexDeliver", { value: deliver });
})();
)JS";
  return script;
}

std::string eventDeliveryScript(const Json& batch) {
  // ASCII only inside the literal: every other character is a \u escape, so nothing in a
  // payload can end the string or the script.
  const std::string text =
      batch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string literal =
      Json(text).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return "window.__talvexDeliver && window.__talvexDeliver(JSON.parse(" + literal + "));";
}

}  // namespace talvex::desktop
