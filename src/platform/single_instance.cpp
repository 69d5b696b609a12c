/*
 * Hands the activation of a second start to the running instance over the session bus. On the
 * holding side, ApplicationExport opens its connection, registers one object and then asks for a
 * name per folder; an incoming call is reduced to its token, which goes to the callback. On the
 * calling side, activateRunningInstance derives names from its folders and calls Activate on them
 * in turn until one replies. The two sides meet only because both use applicationBusName. Bus
 * failures stay quiet: the exporter then exports nothing and the caller gets false.
 */
#include "platform/single_instance.h"

#include <gio/gio.h>

#include <algorithm>

namespace talvex::platform {
namespace {

// GDBus checks incoming calls against this description before the handler runs, so the format
// strings there rely on these argument types. Change both together.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)XML";

// Takes the first non-empty text, "activation-token" before "desktop-startup-id"; a key holding
// another type counts as absent. "&s" only borrows from the variant, and the returned string is a
// copy, so the caller may release the variant afterwards.
std::string tokenOf(GVariant* platformData) {
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const char* value = nullptr;
    if (g_variant_lookup(platformData, key, "&s", &value) && value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

bool activateOne(GDBusConnection* bus, const std::string& name, const std::string& token) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  // Both keys that tokenOf looks up are filled. An empty token sends an empty dictionary, which
  // tokenOf turns back into an empty string.
  if (!token.empty()) {
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
  }
  // Without auto-start the bus launches nothing for a name nobody owns, and the call simply fails.
  // The call takes over the floating parameters, so there is nothing to free on either path.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), kApplicationObjectPath, "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

struct ApplicationExport::Impl {
  std::function<void(const std::string&)> activate;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> owners;
  // 0 while no object is registered; the destructor then skips unregistering.
  guint registration = 0;
  GDBusConnection* connection = nullptr;
};

// Normalising is purely lexical: "/data/x/./" becomes "/data/x/", then "/data/x", but links are
// not resolved and a relative path stays relative. The "f" is needed because an element of a bus
// name may not begin with a digit, as a hexadecimal digest can.
std::string applicationBusName(const std::filesystem::path& folder) {
  std::string path = folder.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(),
                                                static_cast<gssize>(path.size()));
  std::string name = "app.talvex.Talvex.f" + std::string(digest, 32);
  g_free(digest);
  return name;
}

ApplicationExport::ApplicationExport(const std::vector<std::filesystem::path>& folders,
                                     std::function<void(const std::string&)> activate)
    : impl_(new Impl) {
  impl_->activate = std::move(activate);
  impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        // The Impl pointer is the registration's user data, so the Impl must outlive the
        // registration.
        auto* impl = static_cast<Impl*>(self);
        GVariant* data = nullptr;
        if (g_strcmp0(method, "Activate") == 0) {
          g_variant_get(parameters, "(@a{sv})", &data);
        } else if (g_strcmp0(method, "Open") == 0) {
          g_variant_get(parameters, "(^a&s@a{sv})", nullptr, &data);
        } else {
          g_variant_get(parameters, "(&s@av@a{sv})", nullptr, nullptr, &data);
        }
        const std::string token = data != nullptr ? tokenOf(data) : std::string();
        if (data != nullptr) g_variant_unref(data);
        // Every call presents the window; the program has no actions or files to open.
        if (impl->activate) impl->activate(token);
        // The empty reply leaves only after the callback has returned, while activateOne waits at
        // most 3000 ms for it. Long work in the callback would look like a failed activation to
        // the second start.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  // A connection of its own: the object at the path answers for this export's names only.
  // Without a session bus a second start finds no window and says so.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  impl_->connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (impl_->connection == nullptr) return;
  // The object is registered before any name is requested, so a caller that finds the name also
  // finds the object.
  impl_->registration = g_dbus_connection_register_object(impl_->connection, kApplicationObjectPath,
                                                          impl_->node->interfaces[0], &vtable,
                                                          impl_, nullptr, nullptr);
  std::vector<std::string> names;
  for (const auto& folder : folders) {
    std::string name = applicationBusName(folder);
    // "/a" and "/a/" give one name, which is requested once.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    // When another connection already owns the name, the request is refused instead of queued, so
    // the name does not pass to this instance later.
    impl_->owners.push_back(g_bus_own_name_on_connection(impl_->connection, name.c_str(),
                                                         G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                         nullptr, nullptr, nullptr, nullptr));
  }
}

// Undoes the constructor backwards: names, object, connection, then the description. The checks
// cover a constructor that returned early without a bus.
ApplicationExport::~ApplicationExport() {
  for (guint owner : impl_->owners)
    g_bus_unown_name(owner);
  if (impl_->registration != 0) {
    g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  }
  if (impl_->connection != nullptr) {
    (void)g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
  delete impl_;
}

bool activateRunningInstance(const std::vector<std::filesystem::path>& folders,
                             const std::string& token) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool done = false;
  for (const auto& folder : folders) {
    if (activateOne(bus, applicationBusName(folder), token)) {
      done = true;
      break;
    }
  }
  // This connection is shared within the process, so only the reference is dropped; it is not
  // closed like the export's own.
  g_object_unref(bus);
  return done;
}

}  // namespace talvex::platform
