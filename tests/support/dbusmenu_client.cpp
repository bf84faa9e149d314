#include "support/dbusmenu_client.hpp"

#include <gio/gio.h>

#include "support/private_bus.hpp"

#include <stdexcept>
#include <thread>

namespace zelvane::test {

namespace {

GDBusConnection* connect(const std::string& address) {
  std::string error = "no connection";
  GDBusConnection* c = connect_bus(address, &error);
  if (!c) throw std::runtime_error("bus " + address + ": " + error);
  return c;
}

// A method call with a bounded wait; null on any error. The menu is served
// by the program's main loop, which on a loaded machine can answer late: the
// wait is long enough that a late answer is not taken for a missing one.
GVariant* call(GDBusConnection* c, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* reply_type = nullptr) {
  return g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), iface, method, params,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 25000,
                                     nullptr, nullptr);
}

// How long a read or a click keeps trying before it reports failure.
constexpr auto kMenuPatience = std::chrono::seconds(30);

// The first object under path (itself included) that implements dbusmenu.
std::optional<std::string> find_menu_object(GDBusConnection* c, const std::string& name, const std::string& path,
                                            int depth = 0) {
  if (depth > 8) return std::nullopt;
  GVariant* reply = call(c, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (!info) return std::nullopt;
  std::optional<std::string> found;
  if (g_dbus_node_info_lookup_interface(info, "com.canonical.dbusmenu")) found = path;
  for (GDBusNodeInfo** node = info->nodes; !found && node && *node; ++node) {
    const std::string child = (path == "/" ? "" : path) + "/" + (*node)->path;
    found = find_menu_object(c, name, child, depth + 1);
  }
  g_dbus_node_info_unref(info);
  return found;
}

void walk(GVariant* node, int depth, std::vector<MenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth > 0) {
    MenuEntry e;
    e.id = id;
    e.depth = depth - 1;
    const gchar* s = nullptr;
    gboolean b = TRUE;
    gint32 i = 0;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    b = TRUE;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    if (g_variant_lookup(props, "toggle-state", "i", &i)) e.toggle_state = i;
    out.push_back(std::move(e));
  }
  const gsize n = g_variant_n_children(children);
  for (gsize k = 0; k < n; ++k) {
    GVariant* boxed = g_variant_get_child_value(children, k);
    GVariant* child = g_variant_get_variant(boxed);
    walk(child, depth + 1, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

DbusMenuClient::DbusMenuClient(const std::string& bus_address, std::string name, std::string path)
    : conn_(connect(bus_address)), name_(std::move(name)), path_(std::move(path)) {}

DbusMenuClient::~DbusMenuClient() {
  if (conn_) g_object_unref(conn_);
}

DbusMenuClient::DbusMenuClient(DbusMenuClient&& o) noexcept
    : conn_(o.conn_), name_(std::move(o.name_)), path_(std::move(o.path_)) {
  o.conn_ = nullptr;
}

std::optional<DbusMenuClient> DbusMenuClient::find(const std::string& bus_address, pid_t pid,
                                                   std::chrono::milliseconds limit) {
  GDBusConnection* c = connect(bus_address);
  std::optional<std::pair<std::string, std::string>> found;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!found && std::chrono::steady_clock::now() < end) {
    GVariant* names = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    if (names) {
      GVariantIter* it = nullptr;
      g_variant_get(names, "(as)", &it);
      const gchar* n = nullptr;
      while (!found && g_variant_iter_loop(it, "&s", &n)) {
        if (n[0] != ':') continue;  // unique names only: one per connection
        GVariant* owner = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", n), "(u)");
        if (!owner) continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) != pid) continue;
        if (auto path = find_menu_object(c, n, "/")) found = std::make_pair(std::string(n), *path);
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(c);
  if (!found) return std::nullopt;
  return DbusMenuClient(bus_address, found->first, found->second);
}

std::vector<MenuEntry> DbusMenuClient::layout() const {
  std::vector<MenuEntry> out;
  const gchar* no_props[] = {nullptr};
  // A failed read is tried again: an empty list must mean an empty menu.
  GVariant* reply = nullptr;
  const auto end = std::chrono::steady_clock::now() + kMenuPatience;
  while (!(reply = call(conn_, name_, path_, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))")) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!reply) return out;
  GVariant* root = g_variant_get_child_value(reply, 1);
  walk(root, 0, out);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::optional<MenuEntry> DbusMenuClient::entry(std::string_view label) const {
  for (auto& e : layout())
    if (e.label == label) return e;
  return std::nullopt;
}

bool DbusMenuClient::click(std::string_view label) const {
  // The entry may be on its way, or the menu rebuilt between the read and
  // the click, which the menu refuses as an unknown id: a user waits for the
  // entry to show and clicks again. A click whose answer never came may have
  // been delivered, so it is not repeated.
  const auto end = std::chrono::steady_clock::now() + kMenuPatience;
  for (;;) {
    if (const auto e = entry(label)) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          conn_, name_.c_str(), path_.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", e->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          25000, nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        return true;
      }
      const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      g_error_free(error);
      if (timed_out) return false;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace zelvane::test
