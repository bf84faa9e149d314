// The tray on a real session bus: the indicator registers with a
// StatusNotifierWatcher stand-in, and its item and menu are read back over
// D-Bus the way a panel would read them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/state.hpp"
#include "tray/tray.hpp"
#include "runtime/ui.hpp"
#include "tray/tray_subsystem.hpp"
#include "tray/unread.hpp"
#include "support/dbusmenu_client.hpp"
#include "support/private_bus.hpp"
#include "support/fake_subsystems.hpp"
#include "support/sni_watcher.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::tray {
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

// Runs blocking bus work off the main thread while the main loop turns, so
// the indicator (served by the main loop) can answer.
template <class F>
auto off_main(F work) {
  auto fut = std::async(std::launch::async, std::move(work));
  pump_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return fut.get();
}

std::optional<test::MenuEntry> find(const std::vector<test::MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries)
    if (e.label == label) return e;
  return std::nullopt;
}

TEST(TrayIndicator, RegistersAndExportsItsMenuOverDbus) {
  // A bus of its own, before anything in the process connects to the
  // session bus: the watcher's name and the item never meet other tests'.
  test::PrivateBus bus(false);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // The tray writes its icon files under the run-time directory: one of its
  // own, or programs running beside overwrite and delete them.
  test::TempDir runtime_dir;
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  runtime::ui::reset_for_tests();
  runtime::ui::init();
  test::SniWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  auto item_property = [&](const std::pair<std::string, std::string>& item, const char* prop) {
    return off_main([&] { return test::sni_item_property(bus.address(), item, prop); });
  };

  test::TempDir dir;
  shell::State::Init init;
  init.settings.server = "https://t.example";
  init.settings.accounts.push_back({"https://t.example", "u", "Ali", "Acme"});
  init.managed.disable_file_open = true;
  init.settings_path = dir.path() / "settings.json";
  init.data_dir = dir.path() / "data";
  init.log_dir = dir.path() / "logs";
  init.lang = core::Lang::En;
  shell::State state(std::move(init));
  test::FakeSubsystems subsystems;
  std::optional<TraySubsystem> tray;
  tray.emplace(state, std::nullopt, nullptr);
  subsystems.connect(state, {.tray = &*tray});

  std::atomic<int> shown{0};
  subsystems.on_show_main_window = [&] { ++shown; };
  // As in the program, where the application and the notifier are on the
  // session bus before set-up builds the tray: the indicator then starts on a
  // connected bus. Started cold under load, it sometimes builds its watcher
  // proxy without a connection and never registers.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  auto host = make_desktop_tray(state, TrayActions{});
  ASSERT_TRUE(host) << host.error().text();
  shell::RgbaImage icon{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
  (*host)->default_icon = icon;
  ASSERT_TRUE(tray->setup(*host));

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
  test::DbusMenuClient menu(bus.address(), item.first, menu_path);
  // The item registers as soon as the indicator has its bus connection; the
  // menu is exported on a connection that may come a moment later.
  std::vector<test::MenuEntry> entries;
  ASSERT_TRUE(pump_until([&] {
    entries = off_main([&] { return menu.layout(); });
    return find(entries, "Quit").has_value();
  })) << "the menu was never exported";
  ASSERT_TRUE(find(entries, "Show Zelvane Tarsel"));
  ASSERT_TRUE(find(entries, "Acme — Ali"));
  ASSERT_TRUE(find(entries, "Open file…"));
  ASSERT_TRUE(find(entries, tray_status_key(state)));
  ASSERT_TRUE(find(entries, "Start at login"));
  EXPECT_TRUE(find(entries, "Show Zelvane Tarsel")->enabled);
  EXPECT_FALSE(find(entries, "Open file…")->enabled);  // managed
  EXPECT_FALSE(find(entries, tray_status_key(state))->enabled);
  EXPECT_EQ(find(entries, "Acme — Ali")->toggle_type, "checkmark");
  EXPECT_EQ(find(entries, "Acme — Ali")->toggle_state, 1);
  EXPECT_EQ(find(entries, "Start at login")->toggle_type, "checkmark");

  // Choosing an entry on the panel runs its action.
  EXPECT_TRUE(off_main([&] { return menu.click("Show Zelvane Tarsel"); }));
  EXPECT_TRUE(pump_until([&] { return shown.load() == 1; }));

  // The unread count reaches the title and a new icon image.
  set_unread(state, 5);
  EXPECT_TRUE(pump_until([&] { return item_property(item, "Title") == "Zelvane Tarsel — 5 unread"; }));
  EXPECT_NE(item_property(item, "IconName"), first_icon);

  // A live line changes while the menu is shown.
  state.conn_state.set(shell::DesktopState::Connected);
  refresh_tray_status(state);
  EXPECT_TRUE(pump_until([&] {
    return find(off_main([&] { return menu.layout(); }), "Connected — notifications on").has_value();
  }));

  // The subsystem holds the host; nothing reaches the tray after this.
  tray.reset();
  state.tray_items.set(nullptr);
  host->reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(session);
}

}  // namespace
}  // namespace zelvane::tray
