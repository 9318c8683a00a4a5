// A StatusNotifierWatcher for a private session bus, standing in for the panel of a desktop:
// tray items register with it, and it prints one line per registration so that a test sees
// which item came up and where to ask for its properties and menu.
//
//   road_tray_watcher      prints "READY" once it owns the watcher's name, then
//                          "ITEM <bus name> <object path>" per registered item and
//                          "GONE <bus name>" when the item's owner leaves the bus
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* WATCHER_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

GPtrArray* items; // "<bus name><object path>" of each registered item

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_owner_gone(GDBusConnection*, const gchar* name, gpointer) {
    print_line(std::string("GONE ") + name);
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // Items give either their object path (on the caller's connection) or a bus name.
        std::string bus = service[0] == '/' ? sender : service;
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        g_ptr_array_add(items, g_strdup((bus + path).c_str()));
        g_bus_watch_name_on_connection(connection, bus.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       nullptr, on_owner_gone, nullptr, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, WATCHER_PATH, WATCHER_INTERFACE,
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (bus + path).c_str()), nullptr);
        print_line("ITEM " + bus + " " + path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0)
        return g_variant_new_strv(reinterpret_cast<const gchar* const*>(items->pdata), items->len);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return nullptr;
}

const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, &error);
    if (node == nullptr ||
        g_dbus_connection_register_object(connection, WATCHER_PATH, node->interfaces[0], &VTABLE,
                                          nullptr, nullptr, &error) == 0) {
        std::fprintf(stderr, "road_tray_watcher: %s\n", error ? error->message : "no interface");
        std::exit(1);
    }
    g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    print_line("READY");
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "road_tray_watcher: cannot own %s\n", name);
    std::exit(1);
}

} // namespace

int main() {
    items = g_ptr_array_new_with_free_func(g_free);
    g_bus_own_name(G_BUS_TYPE_SESSION, WATCHER_INTERFACE, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, on_name_lost, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
