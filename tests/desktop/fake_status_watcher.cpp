// A stand-in for the desktop's tray host (the StatusNotifierWatcher) on the session bus, for the
// display test.
//
//   fake_status_watcher <log file>
//
// Owns org.kde.StatusNotifierWatcher, takes item registrations and reads each item back as a
// tray host would. Log lines:
//   ready                                          the name is owned
//   registered sender=<bus name> path=<object>     a RegisterStatusNotifierItem call
//   item id=<Id> title=<Title> status=<Status>     the registered item's properties
// The test steers it through the interface test.Control on /StatusNotifierWatcher:
//   Click(s label) -> b  clicks the menu entry of the last registered item with that label
// Ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// Plays the tray host's side of the status item protocol: it remembers the item registered last,
// reads its properties back and can click an entry in its menu. Registration stores the item's bus
// name and object path, and every later call to the item uses that pair, so a new registration
// replaces the old one. A click asks the item for its menu path, fetches the menu layout, searches
// it for the label and sends the event to the entry found. Calls to the item block the main loop,
// so no other request is handled until they return.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="test.Control">
    <method name="Click"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>)XML";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kName = "org.kde.StatusNotifierWatcher";

struct Watcher {
  FILE* log = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  // Empty until the first registration, which is how click and getProperty tell that there is no
  // item yet.
  std::string sender;  // the last registered item
  std::string path;
};

void writeLog(Watcher& w, const std::string& line) {
  std::fprintf(w.log, "%s\n", line.c_str());
  // Flushed per line so that a reader sees it while the process is still running.
  std::fflush(w.log);
}

// A synchronous call to the registered item; null on failure (logged).
GVariant* callItem(Watcher& w, const std::string& path, const char* interface, const char* method,
                   GVariant* args, const char* replyType) {
  GError* error = nullptr;
  // The path is a parameter because the menu is a different object on the same connection as the
  // item. The call gives up after 5000 ms, and a reply whose type differs from replyType counts as
  // a failure too. Floating args are consumed.
  GVariant* reply = g_dbus_connection_call_sync(w.bus, w.sender.c_str(), path.c_str(), interface,
                                                method, args, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    writeLog(w, std::string("call failed: ") + method + ": " + error->message);
    g_error_free(error);
  }
  // The caller owns a non-null reply and must unref it.
  return reply;
}

std::string itemProperty(Watcher& w, const char* name) {
  GVariant* reply = callItem(w, w.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  // "?" marks a failed call, while an empty string means the property was empty or neither a
  // string nor an object path.
  if (reply == nullptr) return "?";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Object paths are accepted beside strings because click reads the Menu property through here.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The id of the menu entry with `label` inside a layout node (ia{sv}av).
std::optional<gint32> findEntry(GVariant* node, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand back props and children as values with their own references, released at
  // the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  std::optional<gint32> found;
  const char* text = nullptr;
  // A missing label, or one that isn't a string, simply doesn't match. The comparison is exact,
  // and text borrows from props, so it must happen before the unref below.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  // Depth first, parent before children, stopping at the first match. With root 0 holding entries
  // 1 "Open" and 2 "Quit", a search for "Quit" tries 0, then 1, and returns 2.
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    // Elements of an av array are wrapped in a variant; the recursion needs the node tuple inside
    // it.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = findEntry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

bool click(Watcher& w, const std::string& label) {
  if (w.sender.empty()) return false;
  const std::string menu = itemProperty(w, "Menu");
  // Covers both results of itemProperty that give no path: a failed call and a property without
  // usable text.
  if (menu.empty() || menu == "?") return false;
  // Only the terminating null, so the request carries an empty list of property names.
  const char* none[] = {nullptr};
  GVariant* layout = callItem(w, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (layout == nullptr) return false;
  // Child 0 of the reply is a plain number; the root node of the menu is child 1.
  GVariant* root = g_variant_get_child_value(layout, 1);
  const std::optional<gint32> entry = findEntry(root, label);
  // The entry id was copied out as an integer, so the layout can go before the event is sent.
  g_variant_unref(root);
  g_variant_unref(layout);
  if (!entry) return false;
  GVariant* done =
      callItem(w, menu, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", *entry, "clicked", g_variant_new_int32(0), 0u), "()");
  // The click is logged and reported as true only when the item has answered the event, not merely
  // when the entry was found.
  if (done == nullptr) return false;
  g_variant_unref(done);
  writeLog(w, "clicked " + label);
  return true;
}

void methodCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  Watcher& w = *static_cast<Watcher*>(data);
  // The interface is ignored here, which works because no method name occurs in both interfaces.
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names itself by its object path (on the caller's connection) or by a bus name.
    if (service[0] == '/') {
      // Caller ":1.7" registering "/tray/item" is stored as those two strings. A service
      // "org.example.Tray" is stored as the bus name, with the default path below.
      w.sender = sender;
      w.path = service;
    } else {
      w.sender = service;
      w.path = "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    writeLog(w, "registered sender=" + w.sender + " path=" + w.path);
    const std::string item = w.sender + w.path;
    g_dbus_connection_emit_signal(w.bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    // Read back as a host would, once the item's own call has its answer.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          // The fields are read when the idle runs, so the line describes whichever item is
          // registered by then. Properties that can't be read show as "?", and their "call failed"
          // lines come before this one.
          Watcher& w = *static_cast<Watcher*>(self);
          writeLog(w, "item id=" + itemProperty(w, "Id") + " title=" + itemProperty(w, "Title") +
                          " status=" + itemProperty(w, "Status"));
          return G_SOURCE_REMOVE;
        },
        &w);
  } else if (name == "RegisterStatusNotifierHost") {
    // Nothing is stored: the property that tells whether a host is registered is true regardless.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Click") {
    const char* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    // The answer waits for up to three calls to the item, each with its own time limit.
    const bool clicked = click(w, label);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", clicked));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer data) {
  Watcher& w = *static_cast<Watcher*>(data);
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Bus name and path are joined just as in the registered signal, so a client can compare the
    // two. With no item the array is empty, which is why the builder is given its type up front.
    if (!w.sender.empty()) g_variant_builder_add(&items, "s", (w.sender + w.path).c_str());
    return g_variant_builder_end(&items);
  }
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the one readable property left, and its value must be an int32 to match the
  // XML.
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_status_watcher <log file>\n");
    return 2;
  }
  Watcher w;
  w.log = std::fopen(argv[1], "a");
  if (w.log == nullptr) return 1;
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (w.bus == nullptr) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The XML declares only readable properties, so a getter is needed and a setter is not.
  static const GDBusInterfaceVTable vtable{.method_call = methodCall,
                                           .get_property = getProperty,
                                           .set_property = nullptr,
                                           .padding = {}};
  // All interfaces share one path, handler and state, and are in place before the name can attract
  // callers.
  for (GDBusInterfaceInfo** iface = node->interfaces; *iface != nullptr; ++iface)
    g_dbus_connection_register_object(w.bus, kPath, *iface, &vtable, &w, nullptr, nullptr);
  // "ready" can appear only once the loop below runs. Failing to get the name ends up in the
  // second callback, which logs it and quits.
  const guint owner = g_bus_own_name_on_connection(
      w.bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        writeLog(*static_cast<Watcher*>(data), "ready");
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        writeLog(*static_cast<Watcher*>(data), "name lost");
        g_main_loop_quit(static_cast<Watcher*>(data)->loop);
      },
      &w, nullptr);
  // Runs from the main loop, so it may touch GLib state; its source is removed after one signal.
  auto stop = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, &w);
  g_unix_signal_add(SIGINT, stop, &w);
  g_main_loop_run(w.loop);
  // Reached after a signal or a lost name; the connection is released only after the name is given
  // up on it.
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(w.bus);
  g_main_loop_unref(w.loop);
  std::fclose(w.log);
  return 0;
}
