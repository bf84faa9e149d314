/*
 * Runs the tray against the fakes from set-up to user events. Set-up builds a menu, puts it on an
 * icon and stores handles to its entries in the State. refresh_tray_status then changes texts
 * through those handles in place, while refresh_tray builds a new menu and replaces the handles.
 * on_menu_event turns entry ids into calls on the subsystems, which the tests observe through
 * hooks. Settings are changed under their mutex, and nothing in the tray follows until a refresh
 * is called.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

#include "tray_fakes.hpp"

namespace zelvane::tray {
namespace {

using testing::TrayFixture;

// Creates servers s0, s1 and so on and makes s0 the current one. With no accounts the current
// server stays unset.
core::Settings settings_with(int accounts, std::vector<core::SyncPair> pairs = {}, bool paused = false) {
  core::Settings s;
  for (int i = 0; i < accounts; ++i) s.accounts.push_back({"https://s" + std::to_string(i) + ".example", {}, {}, {}});
  if (accounts > 0) s.server = s.accounts[0].server;
  s.sync.pairs = std::move(pairs);
  s.sync.paused = paused;
  return s;
}

core::SyncPair sync_pair(std::string server) {
  core::SyncPair p;
  // The fixed id must match the key used in a status table, since that is how a pair finds its
  // live status.
  p.id = "p1";
  p.server = std::move(server);
  p.local = "/tmp/x";
  p.remote_id = "r";
  return p;
}

// A non-null session handle; its type belongs to the session code.
std::shared_ptr<shell::SessionHandle> some_session() {
  // Static storage gives an address that outlives each handle. The handle aliases an empty owner,
  // so it is non-null, owns nothing and runs no deleter. It must never be dereferenced.
  static int dummy;
  return std::shared_ptr<shell::SessionHandle>(std::shared_ptr<void>(), reinterpret_cast<shell::SessionHandle*>(&dummy));
}

TEST(TraySetup, BuildsTheMenuThenTheIconAndFillsTheHandles) {
  TrayFixture f(settings_with(2));
  shell::RgbaImage icon{std::vector<std::uint8_t>(16 * 16 * 4, 7), 16, 16};
  f.make_host();
  // Set between make_host() and setup(), because the icon receives its image when it is created.
  f.host->default_icon = icon;
  ASSERT_TRUE(f.tray_api->setup(f.host));
  EXPECT_TRUE(f.backend->icon);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel");
  ASSERT_TRUE(f.backend->image);
  EXPECT_EQ(f.backend->image->pixels, icon.pixels);
  ASSERT_TRUE(f.backend->menu);
  const auto items = f.state->tray_items.get();
  ASSERT_TRUE(items);
  // Compares the pointers themselves: the State must hold the very entries of the installed menu,
  // or later updates would change objects nobody sees.
  EXPECT_EQ(items->status_item, f.backend->menu->entry("status"));
  EXPECT_EQ(items->sync_toggle_item, f.backend->menu->entry("sync_toggle"));
  EXPECT_EQ(items->install_update_item, f.backend->menu->entry("install_update"));
}

// Each failure gets its own fixture, so the icon case starts with a menu that builds normally.
TEST(TraySetup, MenuOrIconFailureFailsSetUp) {
  {
    TrayFixture f;
    f.make_host();
    f.backend->refuse_menu = true;
    EXPECT_FALSE(f.tray_api->setup(f.host));
  }
  {
    TrayFixture f;
    f.make_host();
    f.backend->refuse_icon = true;
    EXPECT_FALSE(f.tray_api->setup(f.host));
  }
}

TEST(TrayRefresh, LiveLinesFollowConnectionAndSync) {
  TrayFixture f(settings_with(1));
  core::SyncStatusTable table;
  // Captures the table by reference, so the edits further down reach the next refresh without a
  // new hook.
  f.subsystems.on_status_table = [&] { return table; };
  ASSERT_TRUE(f.setup());
  // This reference stays good for the whole test because refresh_tray_status updates entries and
  // does not replace the menu.
  auto& menu = *f.backend->menu;

  // No pair: the toggle is disabled whatever the managed switch says.
  EXPECT_EQ(menu.at("sync_status").text, "No sync folder");
  EXPECT_FALSE(menu.at("sync_toggle").enabled);
  EXPECT_EQ(menu.at("status").text, core::translate(core::Lang::En, "signed_out"));

  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().sync.pairs = {sync_pair("https://s0.example")};
  }
  core::PairStatus status;
  status.id = "p1";
  status.state = "syncing";
  status.pending = 2;
  // The key equals the pair's id, which connects its 2 pending items to the "Syncing: 2 items"
  // line below.
  table.statuses["p1"] = status;
  table.signed_in = true;
  f.state->conn_state.set(shell::DesktopState::Connecting);
  f.state->session.set(some_session());
  refresh_tray_status(*f.state);
  EXPECT_EQ(menu.at("status").text, "Offline — retrying");
  EXPECT_EQ(menu.at("sync_status").text, "Syncing: 2 items");
  // The toggle becomes available as soon as a pair exists.
  EXPECT_TRUE(menu.at("sync_toggle").enabled);
  EXPECT_EQ(menu.at("sync_toggle").text, "Pause sync");

  {
    std::lock_guard lock(f.state->settings.mutex());
    // The global pause flag turns the toggle's label round; no pair changes its own state.
    f.state->settings.record().sync.paused = true;
  }
  f.state->conn_state.set(shell::DesktopState::Connected);
  refresh_tray_status(*f.state);
  EXPECT_EQ(menu.at("status").text, "Connected — notifications on");
  EXPECT_EQ(menu.at("sync_toggle").text, "Resume sync");
}

TEST(TrayRefresh, SyncToggleStaysDisabledUnderManagedDisableSync) {
  core::Managed managed;
  managed.disable_sync = true;
  // A pair for the current server exists, so the managed switch is the only thing left that can
  // disable the toggle.
  TrayFixture f(settings_with(1, {sync_pair("https://s0.example")}), managed);
  ASSERT_TRUE(f.setup());
  refresh_tray_status(*f.state);
  EXPECT_FALSE(f.backend->menu->at("sync_toggle").enabled);
  // Delivers the event although the entry is disabled, to show that the policy is enforced in the
  // handler and not only by the menu.
  on_menu_event(*f.state, "sync_toggle");
  EXPECT_EQ(f.subsystems.count("sync.pause_all"), 0);
}

TEST(TrayRefresh, DefaultSummaryUsesThePairsOfTheCurrentServer) {
  // The pair belongs to a server other than the current s0 and so stays out of the summary; the
  // second fixture repeats the set-up with a matching server.
  TrayFixture f(settings_with(1, {sync_pair("https://other.example")}));
  ASSERT_TRUE(f.setup());
  EXPECT_TRUE(current_sync_summary(*f.state).pairs.empty());
  TrayFixture g(settings_with(1, {sync_pair("https://s0.example")}));
  ASSERT_TRUE(g.setup());
  EXPECT_EQ(current_sync_summary(*g.state).pairs.size(), 1u);
}

TEST(TrayRefresh, RebuildReplacesMenuAndHandlesAndAFailureKeepsThem) {
  TrayFixture f(settings_with(1));
  ASSERT_TRUE(f.setup());
  // Keeping this pointer also keeps the old menu alive, so the new one cannot get the same address
  // and compare equal.
  const auto first = f.backend->menu;
  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().accounts.push_back({"https://new.example", {}, {}, "Neu"});
  }
  refresh_tray(*f.state);
  ASSERT_NE(f.backend->menu, first);
  EXPECT_EQ(f.backend->menu->at("account:1").text, "Neu");
  EXPECT_EQ(f.state->tray_items.get()->status_item, f.backend->menu->entry("status"));

  const auto second = f.backend->menu;
  const auto items = f.state->tray_items.get();
  f.backend->refuse_menu = true;
  refresh_tray(*f.state);
  // A refused build must change nothing: the old menu stays on the icon and the stored handles
  // still belong to it.
  EXPECT_EQ(f.backend->menu, second);
  EXPECT_EQ(f.state->tray_items.get(), items);
}

TEST(TrayMenuEvents, EntriesRunTheirActions) {
  // Sync starts out paused, so the toggle event has to log "resume".
  TrayFixture f(settings_with(3, {}, /*paused=*/true));
  std::vector<std::string> log;
  auto& x = f.subsystems;
  x.on_show_main_window = [&] { log.push_back("show"); };
  x.on_handle_deep_link = [&](const std::string& u) { log.push_back("link " + u); };
  x.on_navigate_main = [&](const std::string& r) { log.push_back("nav " + r); };
  x.on_pause_all = [&](bool p) { log.push_back(p ? "pause" : "resume"); };
  x.on_build_main_window = [&](const std::string& page) {
    log.push_back("build " + page);
    return core::Status{};
  };
  // This hook sees subsystem calls by name. Only those in the table are logged, so other calls do
  // not disturb the expected order.
  x.on_call = [&](const std::string& name) {
    static const std::map<std::string, std::string> named = {{"pick_and_open_file", "open_file"},
                                                             {"save_local_copy", "local_copy"},
                                                             {"sync.open_folder", "sync_open"},
                                                             {"update.check_now", "check"},
                                                             {"update.install", "install"}};
    if (auto it = named.find(name); it != named.end()) log.push_back(it->second);
  };
  TrayActions a;
  a.open_log_folder = [&] { log.push_back("logs"); };
  a.quit = [&] { log.push_back("quit"); };
  ASSERT_TRUE(f.setup(a));

  // The malformed account ids, "account:3" (the three accounts have the indexes 0 to 2), "status"
  // and "nonsense" must leave no trace in the log.
  for (const char* id : {"show", "compose", "chat", "calendar", "open_file", "save_local_copy", "sync_status",
                         "desktop_settings", "sync_toggle", "sync_open", "check_update", "install_update", "logs",
                         "quit", "add_account", "account:+2", "account:-2", "account:+", "account:", "account:2a",
                         "account:3", "status", "nonsense"})
    on_menu_event(*f.state, id);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "show", "link zelvanetarsel://mail/compose", "link zelvanetarsel://chat",
                     "link zelvanetarsel://calendar", "open_file", "local_copy", "nav /settings/desktop",
                     "nav /settings/desktop", "resume", "sync_open", "check", "install", "logs", "quit",
                     "build app://localhost/index.html?add=1", "show",
                     // "account:+2" names the third account: switching builds the main window on the start page.
                     "build app://localhost/splash.html"}));
  EXPECT_EQ(f.state->server_url(), "https://s2.example");
  // The canonical form of the id, without a sign, switches the server in the same way.
  on_menu_event(*f.state, "account:1");
  EXPECT_EQ(f.state->server_url(), "https://s1.example");
}

TEST(TrayMenuEvents, AutostartTogglesUnlessManaged) {
  {
    TrayFixture f;
    ASSERT_TRUE(f.setup());
    EXPECT_FALSE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    EXPECT_TRUE(f.autostart->on);
    // The check mark follows the facility after each toggle, with no explicit refresh by the test.
    EXPECT_TRUE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    EXPECT_FALSE(f.autostart->on);
    EXPECT_FALSE(f.backend->menu->at("autostart").checked);
  }
  {
    core::Managed managed;
    managed.autostart = true;
    TrayFixture f({}, managed);
    // Set before setup(), which reads the facility to place the initial check mark.
    f.autostart->on = true;
    ASSERT_TRUE(f.setup());
    EXPECT_FALSE(f.backend->menu->at("autostart").enabled);
    EXPECT_TRUE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    // The counter is the proof here: looking at "on" alone would miss a call that enabled what was
    // already enabled.
    EXPECT_EQ(f.autostart->changes, 0);
  }
}

TEST(TrayIconEvents, LeftReleaseShowsTheMainWindowRightClickDoesNot) {
  TrayFixture f;
  int shown = 0;
  f.subsystems.on_show_main_window = [&] { ++shown; };
  ASSERT_TRUE(f.setup());
  using E = TrayIconEvent;
  // Uses the handlers passed at icon creation, so this also covers the wiring between the backend
  // and the tray, not just the decision about the event.
  f.backend->on_icon({E::Kind::Click, E::Button::Right, true});
  EXPECT_EQ(shown, 0);
  f.backend->on_icon({E::Kind::Click, E::Button::Left, true});
  EXPECT_EQ(shown, 1);
  // The menu handler ends at the same hook, which raises the count to 2.
  f.backend->on_menu("show");
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace zelvane::tray
