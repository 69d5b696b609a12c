// A stand-in for the desktop's notification service on the session bus, for the display test.
//
//   fake_notification_server <log file>
//
// Owns org.freedesktop.Notifications and answers Notify with increasing ids (a notice that
// replaces another keeps its id). Every Notify is written to the log as one line:
//   notify id=<id> replaces=<id> app=<name> icon=<icon> summary=<title> body=<text> actions=<a,b>
// The test steers it through the interface test.Control on the same object:
//   Invoke(u id, s action)  emits ActionInvoked, then NotificationClosed (reason 2: dismissed)
//   SetDelay(u ms)          answers later Notify calls only after that many milliseconds (each late
//                           answer is logged as "answered id=<id>")
//   Hold(b hold)            while on, Notify calls are not answered; turned off, every call held
//                           is answered at once (each logged as "answered id=<id>")
//   SetRefuse(b refuse)     answers later Notify calls with an error (logged, no id taken)
//   SetMarkup(b markup)     whether GetCapabilities names "body-markup"
// "ready" is logged once the name is owned. Ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers desktop notification calls on the session bus and logs them, with replies a test can
// delay, hold back or refuse. One handler serves both interfaces at the same object path: control
// calls change flags in one shared state struct, and a Notify call reads those flags on arrival to
// decide between an error, a parked call, a timer or an immediate answer. The callbacks all run
// from one main loop, so the state needs no lock. The loop runs until a signal or the loss of the
// bus name ends it.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="test.Control">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="SetDelay"><arg type="u" direction="in"/></method>
    <method name="Hold"><arg type="b" direction="in"/></method>
    <method name="SetRefuse"><arg type="b" direction="in"/></method>
    <method name="SetMarkup"><arg type="b" direction="in"/></method>
  </interface>
</node>)XML";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Server {
  FILE* log = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  // Last id given to a notice that replaces nothing. It is raised before use, so the first id is 1
  // and 0 stays free to mean "replaces nothing".
  guint32 lastId = 0;
  guint delayMs = 0;
  bool hold = false;
  // Calls not yet answered, in order of arrival, each with the id its log line already names. An
  // invocation must be answered exactly once, because answering gives up ownership of it.
  std::vector<std::pair<GDBusMethodInvocation*, guint32>> held;  // answered when hold ends
  bool refuse = false;
  bool markup = false;
};

void writeLog(Server& s, const std::string& line) {
  std::fprintf(s.log, "%s\n", line.c_str());
  // The log is read while this process still runs, so a line must not wait in the stdio buffer.
  std::fflush(s.log);
}

void emit(Server& s, const char* name, GVariant* args) {
  // The null destination broadcasts the signal. The floating args are consumed by the call, so
  // callers don't unref them.
  g_dbus_connection_emit_signal(s.bus, nullptr, kPath, kInterface, name, args, nullptr);
}

void notify(Server& s, GVariant* params, GDBusMethodInvocation* invocation) {
  const char* app = nullptr;
  guint32 replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The & strings point into params and are not freed here; the iterator and the hints are owned
  // and are released below.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                &hints, &timeout);
  std::string actionList;
  const char* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) {
    // The comma goes in only once there is text: actions "default", "Open" become "default,Open",
    // and an empty array leaves an empty string.
    if (!actionList.empty()) actionList += ",";
    actionList += action;
  }
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  // Refusal is tested first, so it wins over hold and delay, and lastId stays untouched.
  if (s.refuse) {
    writeLog(s, std::string("refused summary=") + summary);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "refused");
    return;
  }
  // A replacement leaves lastId alone: calls with replaces 0, 1, 0 get ids 1, 1, 2.
  const guint32 id = replaces != 0 ? replaces : ++s.lastId;
  // Logged before the answer is decided, so the line appears even while the caller is still
  // waiting.
  writeLog(s, "notify id=" + std::to_string(id) + " replaces=" + std::to_string(replaces) +
                  " app=" + app + " icon=" + icon + " summary=" + summary + " body=" + body +
                  " actions=" + actionList);
  // Hold wins over the delay. A parked call gets its answer from the Hold(false) branch, with no
  // further wait.
  if (s.hold) {
    s.held.emplace_back(invocation, id);
    return;
  }
  // Sinking the floating reference makes the reply ours, so it can outlive this function in the
  // delayed case. Both paths must therefore unref it after answering.
  GVariant* reply = g_variant_ref_sink(g_variant_new("(u)", id));
  if (s.delayMs == 0) {
    g_dbus_method_invocation_return_value(invocation, reply);
    g_variant_unref(reply);
    return;
  }
  struct Later {
    Server* server;
    GDBusMethodInvocation* invocation;
    GVariant* reply;
    guint32 id;
  };
  // The delay is fixed when the timer is made, so a later SetDelay doesn't move answers already
  // pending. Removing the source after one run also triggers the destroy callback, which frees the
  // Later.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, s.delayMs,
      +[](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        g_dbus_method_invocation_return_value(later->invocation, later->reply);
        writeLog(*later->server, "answered id=" + std::to_string(later->id));
        g_variant_unref(later->reply);
        return G_SOURCE_REMOVE;
      },
      new Later{&s, invocation, reply, id},
      +[](gpointer data) { delete static_cast<Later*>(data); });
}

void methodCall(GDBusConnection*, const char*, const char*, const char* interface,
                const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                gpointer data) {
  Server& s = *static_cast<Server*>(data);
  const std::string name = method;
  // Both interfaces arrive here with the same data pointer, so the interface name is what
  // separates control calls from the notification service. The format strings below must match the
  // signatures in the XML.
  if (std::string(interface) == "test.Control") {
    if (name == "Invoke") {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      writeLog(s, "invoke id=" + std::to_string(id) + " action=" + action);
      // Both signals are sent before the reply to Invoke at the end of this branch. The id is
      // passed through without checking that it was ever given out.
      emit(s, "ActionInvoked", g_variant_new("(us)", id, action));
      emit(s, "NotificationClosed", g_variant_new("(uu)", id, 2u));
    } else if (name == "SetDelay") {
      g_variant_get(params, "(u)", &s.delayMs);
    } else if (name == "Hold") {
      // The "b" format writes a gboolean, which is an int, so it needs a local of that size
      // instead of the address of the bool field.
      gboolean hold = FALSE;
      g_variant_get(params, "(b)", &hold);
      s.hold = hold != FALSE;
      if (!s.hold) {
        for (const auto& [held, id] : s.held) {
          g_dbus_method_invocation_return_value(held, g_variant_new("(u)", id));
          writeLog(s, "answered id=" + std::to_string(id));
        }
        // Each invocation was consumed by its answer above; left in the list, it would be answered
        // again by the next Hold(false).
        s.held.clear();
      }
    } else if (name == "SetRefuse") {
      gboolean refuse = FALSE;
      g_variant_get(params, "(b)", &refuse);
      s.refuse = refuse != FALSE;
    } else if (name == "SetMarkup") {
      gboolean markup = FALSE;
      g_variant_get(params, "(b)", &markup);
      s.markup = markup != FALSE;
    }
    // Every control method takes this one exit; the null value means an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "GetCapabilities") {
    // The ^as format reads up to the terminating null, so both lists need it.
    const char* plain[] = {"actions", "body", nullptr};
    const char* markup[] = {"actions", "body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", s.markup ? markup : plain));
  } else if (name == "Notify") {
    notify(s, params, invocation);
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    // The 3 sets this close apart from the 2 that Invoke sends. Any id is accepted, shown or not.
    emit(s, "NotificationClosed", g_variant_new("(uu)", id, 3u));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_notification_server <log file>\n");
    return 2;
  }
  Server s;
  // Append mode keeps what the log already holds.
  s.log = std::fopen(argv[1], "a");
  if (s.log == nullptr) return 1;
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (s.bus == nullptr) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{
      .method_call = methodCall, .get_property = nullptr, .set_property = nullptr, .padding = {}};
  // The interfaces array ends with a null. Registering ahead of the name request means a client
  // that sees the name also finds the object.
  for (GDBusInterfaceInfo** iface = node->interfaces; *iface != nullptr; ++iface)
    g_dbus_connection_register_object(s.bus, kPath, *iface, &vtable, &s, nullptr, nullptr);
  // Neither callback can run before the main loop does. The second one also fires when the name
  // can't be obtained at all, for instance because another process owns it, and then the program
  // ends instead of waiting unseen.
  const guint owner = g_bus_own_name_on_connection(
      s.bus, kInterface, G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        writeLog(*static_cast<Server*>(data), "ready");
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        writeLog(*static_cast<Server*>(data), "name lost");
        g_main_loop_quit(static_cast<Server*>(data)->loop);
      },
      &s, nullptr);
  // GLib calls this from the main loop, not in signal context, so quitting the loop here is
  // allowed.
  auto stop = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<Server*>(data)->loop);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, &s);
  g_unix_signal_add(SIGINT, stop, &s);
  g_main_loop_run(s.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(s.bus);
  g_main_loop_unref(s.loop);
  std::fclose(s.log);
  return 0;
}
