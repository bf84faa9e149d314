// The tray on a real session bus: the indicator registers with a
// StatusNotifierWatcher stand-in, and its item and menu are read back over
// D-Bus the way a panel would read them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/state.hpp"
#include "tray/tray.hpp"
#include "runtime/ui.hpp"
#include "tray/unread.hpp"
#include "support/fake_subsystems.hpp"
#include "support/sni_watcher.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::shell {
namespace {

// Iterates the main context (the GTK loop) until pred holds.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Runs a blocking D-Bus call off the main thread while the main loop turns,
// so the indicator (served by the main loop) can answer.
GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
               GVariant* params) {
  auto fut = std::async(std::launch::async, [&] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    g_object_unref(bus);
    return reply;
  });
  pump_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return fut.get();
}

std::string item_property(const std::pair<std::string, std::string>& item, const char* prop) {
  GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop));
  if (!reply) return {};
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(inner, nullptr)
                        : "";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

struct DbusEntry {
  int id = 0;
  bool enabled = true;
  std::string toggle;
  int toggle_state = 0;
};

void walk_layout(GVariant* node, std::map<std::string, DbusEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  DbusEntry e;
  e.id = id;
  const gchar* label = nullptr;
  const gchar* toggle = nullptr;
  gboolean enabled = TRUE;
  gint32 state = 0;
  g_variant_lookup(props, "enabled", "b", &enabled);
  g_variant_lookup(props, "toggle-state", "i", &state);
  e.enabled = enabled;
  e.toggle_state = state;
  if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) e.toggle = toggle;
  if (g_variant_lookup(props, "label", "&s", &label)) out[label] = e;
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    walk_layout(child, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

std::map<std::string, DbusEntry> menu_layout(const std::string& name, const std::string& menu_path) {
  std::map<std::string, DbusEntry> out;
  const gchar* no_props[] = {nullptr};
  GVariant* reply = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, no_props));
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  walk_layout(layout, out);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

TEST(TrayIndicator, RegistersAndExportsItsMenuOverDbus) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ui::reset_for_tests();
  ui::init();
  test::SniWatcher watcher;
  ASSERT_TRUE(watcher.ready());

  test::TempDir dir;
  State::Init init;
  init.settings.server = "https://t.example";
  init.settings.accounts.push_back({"https://t.example", "u", "Ali", "Acme"});
  init.managed.disable_file_open = true;
  init.settings_path = dir.path() / "settings.json";
  init.data_dir = dir.path() / "data";
  init.log_dir = dir.path() / "logs";
  init.lang = core::Lang::En;
  State state(std::move(init));
  test::FakeSubsystems subsystems;
  subsystems.connect(state);

  std::atomic<int> shown{0};
  subsystems.on_show_main_window = [&] { ++shown; };
  auto host = make_desktop_tray(state, TrayActions{});
  ASSERT_TRUE(host) << host.error().text();
  RgbaImage icon{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
  (*host)->default_icon = icon;
  ASSERT_TRUE(setup_tray(state, *host));

  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); })) << "the item never registered";
  const auto item = *watcher.item();
  EXPECT_EQ(item_property(item, "Id"), "main-tray");
  EXPECT_EQ(item_property(item, "Title"), "Zelvane Tarsel");
  const std::string first_icon = item_property(item, "IconName");
  EXPECT_TRUE(first_icon.starts_with("zelvane-tray-")) << first_icon;
  const std::string theme_path = item_property(item, "IconThemePath");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(theme_path) / (first_icon + ".png")));

  const std::string menu_path = item_property(item, "Menu");
  ASSERT_FALSE(menu_path.empty());
  auto entries = menu_layout(item.first, menu_path);
  ASSERT_TRUE(entries.count("Show Zelvane Tarsel"));
  ASSERT_TRUE(entries.count("Quit"));
  ASSERT_TRUE(entries.count("Acme — Ali"));
  EXPECT_TRUE(entries["Show Zelvane Tarsel"].enabled);
  EXPECT_FALSE(entries["Open file…"].enabled);  // managed
  EXPECT_FALSE(entries[tray_status_key(state)].enabled);
  EXPECT_EQ(entries["Acme — Ali"].toggle, "checkmark");
  EXPECT_EQ(entries["Acme — Ali"].toggle_state, 1);
  EXPECT_EQ(entries["Start at login"].toggle, "checkmark");

  // Choosing an entry on the panel runs its action.
  GVariant* done = call(item.first, menu_path, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", entries["Show Zelvane Tarsel"].id, "clicked",
                                      g_variant_new_int32(0), 0u));
  if (done) g_variant_unref(done);
  EXPECT_TRUE(pump_until([&] { return shown.load() == 1; }));

  // The unread count reaches the title and a new icon image.
  set_unread(state, 5);
  EXPECT_TRUE(pump_until([&] { return item_property(item, "Title") == "Zelvane Tarsel — 5 unread"; }));
  EXPECT_NE(item_property(item, "IconName"), first_icon);

  // A live line changes while the menu is shown.
  state.conn_state.set(DesktopState::Connected);
  refresh_tray_status(state);
  EXPECT_TRUE(pump_until([&] { return menu_layout(item.first, menu_path).count("Connected — notifications on") == 1; }));

  state.tray.set(nullptr);
  state.tray_items.set(nullptr);
  host->reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace zelvane::shell
