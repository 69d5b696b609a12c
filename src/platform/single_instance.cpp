#include "platform/single_instance.h"

#include <gio/gio.h>

namespace talvex::platform {
namespace {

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

std::string tokenOf(GVariant* platformData) {
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const char* value = nullptr;
    if (g_variant_lookup(platformData, key, "&s", &value) && value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

struct ApplicationExport::Impl {
  std::function<void(const std::string&)> activate;
  GDBusNodeInfo* node = nullptr;
  guint owner = 0;
  guint registration = 0;
  GDBusConnection* connection = nullptr;
};

ApplicationExport::ApplicationExport(std::function<void(const std::string&)> activate)
    : impl_(new Impl) {
  impl_->activate = std::move(activate);
  impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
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
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  impl_->owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, kApplicationBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection* connection, const char*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->connection = G_DBUS_CONNECTION(g_object_ref(connection));
        impl->registration = g_dbus_connection_register_object(connection, kApplicationObjectPath,
                                                               impl->node->interfaces[0], &vtable,
                                                               impl, nullptr, nullptr);
      },
      nullptr, nullptr, impl_, nullptr);
}

ApplicationExport::~ApplicationExport() {
  if (impl_->registration != 0 && impl_->connection != nullptr) {
    g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  }
  if (impl_->owner != 0) g_bus_unown_name(impl_->owner);
  if (impl_->connection != nullptr) g_object_unref(impl_->connection);
  if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
  delete impl_;
}

bool activateRunningInstance(const std::string& token) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  if (!token.empty()) {
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kApplicationBusName, kApplicationObjectPath, "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace talvex::platform
