/*
 * Serves the org.kde.StatusNotifierWatcher interface over D-Bus from a dedicated thread. The
 * constructor starts run() and blocks until it has tried to claim the name; run() then stays in
 * its main loop, where on_call appends registrations to items_. mu_ guards items_, ready_ and
 * started_, which cross between that thread and the callers of ready() and item().
 */
#include "support/sni_watcher.hpp"

#include <gio/gio.h>

#include "support/private_bus.hpp"

namespace zelvane::test {

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
  const std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

struct SniWatcher::Impl {
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<SniWatcher*>(self_ptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from params, so service is not freed here; the copies below
      // outlive the call.
      g_variant_get(params, "(&s)", &service);
      // From sender ":1.7", "/Item" is recorded as (":1.7", "/Item"), while "org.example.App"
      // becomes ("org.example.App", "/StatusNotifierItem").
      std::string name = sender, path = service;
      // An item names either its object path (on the sender) or its bus name.
      if (!path.starts_with("/")) {
        name = service;
        path = "/StatusNotifierItem";
      }
      std::lock_guard lock(self->mu_);
      self->items_.emplace_back(name, path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
};

SniWatcher::SniWatcher(std::string bus_address) : address_(std::move(bus_address)) {
  if (address_.empty()) {
    const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    address_ = env ? env : "";
  }
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  // run() sets ctx_ and loop_ before started_, so the destructor finds both once this wait
  // returns. The predicate also covers a notify that came before the wait.
  cv_.wait(lock, [&] { return started_; });
}

SniWatcher::~SniWatcher() {
  // Quit from inside the loop, so a quit can never come before it runs.
  g_main_context_invoke(
      ctx_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

bool SniWatcher::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::optional<std::pair<std::string, std::string>> SniWatcher::item() const {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  return items_.front();
}

void SniWatcher::run() {
  GMainContext* ctx = ctx_ = g_main_context_new();
  // GDBus dispatches on_call and on_get in the context that is thread-default at registration.
  // Pushing it also makes this thread its owner, so the destructor's callback is queued for the
  // loop instead of running in the caller.
  g_main_context_push_thread_default(ctx);
  loop_ = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = connect_bus(address_);
  bool owned = false;
  if (conn) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_call, on_get, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object already there.
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      // Code 1 means primary owner. Flag 4 in the request declines queueing, so a name held by
      // someone else gives another code and ready() stays false.
      owned = code == 1;
      g_variant_unref(reply);
    }
    g_dbus_node_info_unref(node);
  }
  {
    std::lock_guard lock(mu_);
    ready_ = owned;
    // Set even when the connection or the name failed; otherwise the constructor would wait
    // forever.
    started_ = true;
  }
  cv_.notify_all();
  // Runs without a connection too, so the destructor can end the thread the same way in either
  // case.
  g_main_loop_run(loop_);
  if (conn) g_object_unref(conn);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

std::string sni_item_property(const std::string& bus_address, const std::pair<std::string, std::string>& item,
                              const char* property) {
  GDBusConnection* conn = connect_bus(bus_address);
  if (!conn) return {};
  std::string out;
  GVariant* reply = g_dbus_connection_call_sync(conn, item.first.c_str(), item.second.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // Get wraps the value in a variant. g_variant_get_string accepts only string-like types, so a
    // value such as a boolean leaves out empty.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_object_unref(conn);
  return out;
}

}  // namespace zelvane::test
