/*
 * Drives the tray against a fake backend that records the icon, the menu and its entries, and can
 * be told to refuse either one. Setting up the tray builds the menu, stores handles to its live
 * entries in the shared state and installs the refresh hooks. From then on a status refresh
 * changes those entries in place, while a full refresh builds a new menu and new handles. Clicks
 * go the other way: an entry's id or an icon event is turned into one of the TrayActions
 * callbacks, which the tests replace with counters or a log.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray_fakes.hpp"

namespace zelvane::shell {
namespace {

using testing::TrayFixture;

core::Settings settings_with(int accounts, std::vector<core::SyncPair> pairs = {}, bool paused = false) {
  core::Settings s;
  for (int i = 0; i < accounts; ++i) s.accounts.push_back({"https://s" + std::to_string(i) + ".example", {}, {}, {}});
  if (accounts > 0) s.server = s.accounts[0].server;
  s.sync.pairs = std::move(pairs);
  s.sync.paused = paused;
  return s;
}

// The server is the one field that tests vary, because it decides whether the pair belongs to the
// current account.
core::SyncPair sync_pair(std::string server) {
  core::SyncPair p;
  p.id = "p1";
  p.server = std::move(server);
  p.local = "/tmp/x";
  p.remote_id = "r";
  return p;
}

// A non-null session handle; its type belongs to the session code.
std::shared_ptr<SessionHandle> some_session() {
  // Static, so that the address stays valid after the return. The pointer made from it shares an
  // empty owner: it tests as non-null, but owns nothing and deletes nothing. It must never be
  // dereferenced, as no SessionHandle lives there.
  static int dummy;
  return std::shared_ptr<SessionHandle>(std::shared_ptr<void>(), reinterpret_cast<SessionHandle*>(&dummy));
}

TEST(TraySetup, BuildsTheMenuThenTheIconAndFillsTheHandles) {
  TrayFixture f(settings_with(2));
  RgbaImage icon{std::vector<std::uint8_t>(16 * 16 * 4, 7), 16, 16};
  f.make_host();
  // Set before setup_tray, which hands this image to the backend; the pixels are compared below.
  f.host->default_icon = icon;
  ASSERT_TRUE(setup_tray(*f.state, f.host));
  EXPECT_TRUE(f.backend->icon);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel");
  ASSERT_TRUE(f.backend->image);
  EXPECT_EQ(f.backend->image->pixels, icon.pixels);
  ASSERT_TRUE(f.backend->menu);
  const auto items = f.state->tray_items.get();
  ASSERT_TRUE(items);
  // The handles must be the very entries of the menu on show, not copies, or a later status
  // refresh would write its texts where nobody sees them.
  EXPECT_EQ(items->status_item, f.backend->menu->entry("status"));
  EXPECT_EQ(items->sync_toggle_item, f.backend->menu->entry("sync_toggle"));
  EXPECT_EQ(items->install_update_item, f.backend->menu->entry("install_update"));
  EXPECT_TRUE(f.state->hooks.refresh_tray);
  EXPECT_TRUE(f.state->hooks.refresh_tray_status);
  EXPECT_TRUE(f.state->hooks.set_unread);
}

// Each refusal gets its own fixture, so that either one alone is shown to make setup_tray fail.
TEST(TraySetup, MenuOrIconFailureFailsSetUp) {
  {
    TrayFixture f;
    f.make_host();
    f.backend->refuse_menu = true;
    EXPECT_FALSE(setup_tray(*f.state, f.host));
  }
  {
    TrayFixture f;
    f.make_host();
    f.backend->refuse_icon = true;
    EXPECT_FALSE(setup_tray(*f.state, f.host));
  }
}

TEST(TrayRefresh, LiveLinesFollowConnectionAndSync) {
  TrayFixture f(settings_with(1, {sync_pair("https://s0.example")}));
  SyncSummary summary;
  TrayActions actions;
  // Captures the local by reference: changing summary below changes what the next refresh reads,
  // with no new setup.
  actions.sync_summary = [&] { return summary; };
  ASSERT_TRUE(f.setup(actions));
  // One reference serves the whole test because refresh_tray_status updates this menu and does not
  // replace it.
  auto& menu = *f.backend->menu;

  // No pair: the toggle is disabled whatever the managed switch says.
  EXPECT_EQ(menu.at("sync_status").text, "No sync folder");
  EXPECT_FALSE(menu.at("sync_toggle").enabled);
  EXPECT_EQ(menu.at("status").text, core::translate(core::Lang::En, "signed_out"));

  summary.pairs.push_back(core::PairView{});
  summary.pairs.back().state = "syncing";
  summary.pairs.back().pending = 2;
  // With a session but no connection yet, the status line speaks of retrying and no longer of
  // being signed out.
  f.state->conn_state.set(DesktopState::Connecting);
  f.state->session.set(some_session());
  refresh_tray_status(*f.state);
  EXPECT_EQ(menu.at("status").text, "Offline — retrying");
  EXPECT_EQ(menu.at("sync_status").text, "Syncing: 2 items");
  EXPECT_TRUE(menu.at("sync_toggle").enabled);
  EXPECT_EQ(menu.at("sync_toggle").text, "Pause sync");

  {
    // The inner block gives the mutex back before the refresh, which reads the same settings to
    // choose between "Pause sync" and "Resume sync".
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().sync.paused = true;
  }
  f.state->conn_state.set(DesktopState::Connected);
  refresh_tray_status(*f.state);
  EXPECT_EQ(menu.at("status").text, "Connected — notifications on");
  EXPECT_EQ(menu.at("sync_toggle").text, "Resume sync");
}

TEST(TrayRefresh, SyncToggleStaysDisabledUnderManagedDisableSync) {
  core::Managed managed;
  managed.disable_sync = true;
  TrayFixture f(settings_with(1), managed);
  TrayActions actions;
  int pauses = 0;
  actions.sync_summary = [] {
    SyncSummary s;
    // A pair is present, so the toggle cannot be disabled for lack of one; the managed switch is
    // the remaining reason.
    s.pairs.push_back(core::PairView{});
    s.pairs.back().state = "idle";
    return s;
  };
  actions.sync_pause_all = [&](bool) { ++pauses; };
  ASSERT_TRUE(f.setup(actions));
  refresh_tray_status(*f.state);
  EXPECT_FALSE(f.backend->menu->at("sync_toggle").enabled);
  // Sent straight to the handler, past the disabled entry: the handler has to refuse by itself,
  // and pauses stays 0.
  on_menu_event(*f.state, "sync_toggle");
  EXPECT_EQ(pauses, 0);
}

// With no sync_summary action given, the summary comes from the stored settings. The current
// server is s0, so a pair of another server is left out and one of s0 is counted.
TEST(TrayRefresh, DefaultSummaryUsesThePairsOfTheCurrentServer) {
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
  const auto first = f.backend->menu;
  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().accounts.push_back({"https://new.example", {}, {}, "Neu"});
  }
  refresh_tray(*f.state);
  ASSERT_NE(f.backend->menu, first);
  // Account ids count from zero, so the account just added to the one already there is
  // "account:1". Its label is the name given above.
  EXPECT_EQ(f.backend->menu->at("account:1").text, "Neu");
  EXPECT_EQ(f.state->tray_items.get()->status_item, f.backend->menu->entry("status"));

  const auto second = f.backend->menu;
  const auto items = f.state->tray_items.get();
  // When the new menu is refused, the old menu and the old handles must stay together. New handles
  // beside the old menu would leave the visible entries without updates.
  f.backend->refuse_menu = true;
  refresh_tray(*f.state);
  EXPECT_EQ(f.backend->menu, second);
  EXPECT_EQ(f.state->tray_items.get(), items);
}

TEST(TrayMenuEvents, EntriesRunTheirActions) {
  // Sync starts paused, so the toggle asks for the opposite and logs "resume".
  TrayFixture f(settings_with(3, {}, /*paused=*/true));
  std::vector<std::string> log;
  TrayActions a;
  a.show_main_window = [&] { log.push_back("show"); };
  a.handle_deep_link = [&](std::string_view u) { log.push_back("link " + std::string(u)); };
  a.pick_and_open_file = [&] { log.push_back("open_file"); };
  a.save_local_copy = [&] { log.push_back("local_copy"); };
  a.navigate_main = [&](std::string_view r) { log.push_back("nav " + std::string(r)); };
  a.sync_pause_all = [&](bool p) { log.push_back(p ? "pause" : "resume"); };
  a.open_sync_folder = [&] { log.push_back("sync_open"); };
  a.check_update = [&] { log.push_back("check"); };
  a.install_update = [&] { log.push_back("install"); };
  a.open_log_folder = [&] { log.push_back("logs"); };
  a.quit = [&] { log.push_back("quit"); };
  a.build_main_window = [&](std::string_view page) {
    log.push_back("build " + std::string(page));
    return core::Status{};
  };
  a.switch_account = [&](const std::string& s) { log.push_back("switch " + s); };
  ASSERT_TRUE(f.setup(a));

  // Three accounts give the indexes 0 to 2. "account:+2" is read as 2 and "account:1" as 1, while
  // "-2", "+", an empty index, "2a" and 3 switch nothing. With "status" and "nonsense" that makes
  // seven of the 24 ids that leave no entry in the log.
  for (const char* id : {"show", "compose", "chat", "calendar", "open_file", "save_local_copy", "sync_status",
                         "desktop_settings", "sync_toggle", "sync_open", "check_update", "install_update", "logs",
                         "quit", "add_account", "account:+2", "account:-2", "account:+", "account:", "account:2a",
                         "account:3", "account:1", "status", "nonsense"})
    on_menu_event(*f.state, id);
  // Comparing the whole log checks the order as well, and that no id ran an action twice.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "show", "link zelvanetarsel://mail/compose", "link zelvanetarsel://chat",
                     "link zelvanetarsel://calendar", "open_file", "local_copy", "nav /settings/desktop",
                     "nav /settings/desktop", "resume", "sync_open", "check", "install", "logs", "quit",
                     "build index.html?add=1", "switch https://s2.example", "switch https://s1.example"}));
}

TEST(TrayMenuEvents, AutostartTogglesUnlessManaged) {
  {
    TrayFixture f;
    ASSERT_TRUE(f.setup());
    EXPECT_FALSE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    EXPECT_TRUE(f.autostart->on);
    EXPECT_TRUE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    EXPECT_FALSE(f.autostart->on);
    EXPECT_FALSE(f.backend->menu->at("autostart").checked);
  }
  {
    core::Managed managed;
    managed.autostart = true;
    TrayFixture f({}, managed);
    // Set directly on the fake, so it does not go through the tray. The zero changes expected
    // below therefore cover both setup and the click.
    f.autostart->on = true;
    ASSERT_TRUE(f.setup());
    EXPECT_FALSE(f.backend->menu->at("autostart").enabled);
    EXPECT_TRUE(f.backend->menu->at("autostart").checked);
    on_menu_event(*f.state, "autostart");
    EXPECT_EQ(f.autostart->changes, 0);
  }
}

TEST(TrayIconEvents, LeftReleaseShowsTheMainWindowRightClickDoesNot) {
  TrayFixture f;
  int shown = 0;
  TrayActions a;
  a.show_main_window = [&] { ++shown; };
  ASSERT_TRUE(f.setup(a));
  using E = TrayIconEvent;
  // Both icon events differ in the button alone, so the button is what decides.
  f.backend->on_icon({E::Kind::Click, E::Button::Right, true});
  EXPECT_EQ(shown, 0);
  f.backend->on_icon({E::Kind::Click, E::Button::Left, true});
  EXPECT_EQ(shown, 1);
  // Goes through the callback that setup gave the backend, not on_menu_event, and so proves that
  // menu clicks are connected too.
  f.backend->on_menu("show");
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace zelvane::shell
