/*
 * Tests the pure functions behind the tray: plain inputs go in, and a menu description, a text or
 * a yes/no comes out, with no backend involved. tray_menu_model turns prepared texts, accounts and
 * managed switches into a tree of entries, which the tests search by id. The other functions
 * produce the texts such a menu shows, or decide what an account id or an icon event means. Most
 * tests are tables whose rows pin down which rule wins when several could apply.
 */
#include "tray/tray_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelvane::tray {
namespace {

// Searches depth first and returns null when the id is absent. The pointer leads into the given
// menu, so that menu must be kept in a variable while the result is in use.
const MenuEntry* find(const std::vector<MenuEntry>& menu, const std::string& id) {
  for (const auto& e : menu) {
    if (e.id == id) return &e;
    if (const auto* c = find(e.children, id)) return c;
  }
  return nullptr;
}

// Sets only what the tests rely on. The capital placeholder texts make it visible that the model
// copies these lines through unchanged, and the install entry starts disabled.
TrayMenuInputs inputs(std::vector<core::Account> accounts = {}, std::optional<std::string> server = std::nullopt) {
  TrayMenuInputs in;
  in.lang = core::Lang::En;
  in.status_text = "STATUS";
  in.sync_line = "SYNC";
  in.update = UpdateEntries{"Check for updates", true, "Install update and restart", false};
  in.accounts = std::move(accounts);
  in.current_server = std::move(server);
  return in;
}

TEST(TrayMenuModel, EntriesInOrderWithLabelsAndKinds) {
  // The current server equals the only account's server, which is what puts the check mark on
  // "account:0" below.
  const auto menu = tray_menu_model(inputs({{"https://a.example", {}, {}, {}}}, "https://a.example"), {});
  std::vector<std::string> ids;
  // Separators carry no id worth comparing, so a dash marks their place in the expected order.
  for (const auto& e : menu) ids.push_back(e.kind == MenuKind::Separator ? "-" : e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "-", "show", "compose", "chat", "calendar", "open_file",
                                           "save_local_copy", "-", "sync_status", "sync_toggle", "sync_open",
                                           "desktop_settings", "-", "accounts", "autostart", "check_update",
                                           "install_update", "-", "about", "logs", "-", "quit"}));
  EXPECT_EQ(menu[0].label, "STATUS");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(find(menu, "sync_status")->label, "SYNC");
  EXPECT_EQ(find(menu, "sync_toggle")->label, "Pause sync");
  EXPECT_EQ(find(menu, "desktop_settings")->label, "Desktop settings…");
  EXPECT_EQ(find(menu, "show")->label, "Show Zelvane Tarsel");
  EXPECT_EQ(find(menu, "autostart")->kind, MenuKind::Check);
  EXPECT_FALSE(find(menu, "install_update")->enabled);

  const MenuEntry* accounts = find(menu, "accounts");
  ASSERT_EQ(accounts->kind, MenuKind::Submenu);
  // One account, a separator and "add_account".
  ASSERT_EQ(accounts->children.size(), 3u);
  EXPECT_EQ(accounts->children[0].id, "account:0");
  EXPECT_EQ(accounts->children[0].kind, MenuKind::Check);
  EXPECT_TRUE(accounts->children[0].checked);
  EXPECT_EQ(accounts->children[1].kind, MenuKind::Separator);
  EXPECT_EQ(accounts->children[2].id, "add_account");
  // Covers the top level only. "status" is a line to read, not to click, and "install_update" is
  // disabled by the inputs above.
  for (const auto& e : menu) {
    if (e.id != "status" && e.id != "install_update") {
      EXPECT_TRUE(e.enabled) << e.id;
    }
  }
}

TEST(TrayMenuModel, LabelsFollowTheLanguage) {
  auto in = inputs();
  in.lang = core::Lang::De;
  const auto de = tray_menu_model(in, {});
  EXPECT_EQ(find(de, "quit")->label, "Beenden");
  EXPECT_EQ(find(de, "accounts")->label, "Konten");
  in.lang = core::Lang::Tr;
  const auto tr = tray_menu_model(in, {});
  EXPECT_EQ(find(tr, "quit")->label, "Çık");
  EXPECT_EQ(find(tr, "sync_toggle")->label, "Eşitlemeyi duraklat");
}

// Each row sets one managed policy and lists the complete set of entries it may disable, so an
// entry disabled by mistake fails the test as surely as one left enabled.
TEST(TrayMenuModel, ManagedSwitchesDisableTheirEntries) {
  struct Case {
    const char* name;
    core::Managed managed;
    std::vector<std::string> disabled;
  };
  core::Managed file_open;
  file_open.disable_file_open = true;
  core::Managed sync;
  sync.disable_sync = true;
  core::Managed autostart;
  // It is the presence of a managed value that takes the choice away from the user; false disables
  // the entry here just as true does.
  autostart.autostart = false;
  core::Managed multi;
  multi.disable_multi_account = true;
  core::Managed locked;
  locked.server = "https://pinned.example";
  locked.lock_server = true;
  core::Managed lock_without_server;
  // A lock with no server to lock to has no effect, so its row expects nothing disabled.
  lock_without_server.lock_server = true;
  const std::vector<Case> cases = {
      {"file_open", file_open, {"open_file", "save_local_copy"}},
      {"sync", sync, {"sync_toggle", "sync_open"}},
      {"autostart", autostart, {"autostart"}},
      {"multi_account", multi, {"add_account"}},
      {"locked", locked, {"account:0", "account:1", "add_account"}},
      {"lock_without_server", lock_without_server, {}},
  };
  const std::vector<core::Account> accounts = {{"https://a.example", {}, {}, {}}, {"https://b.example", {}, {}, {}}};
  for (const auto& c : cases) {
    const auto menu = tray_menu_model(inputs(accounts), c.managed);
    std::vector<std::string> disabled;
    // A lambda cannot name itself, so it receives itself as an argument in order to recurse.
    // Without the recursion the account entries, which sit in a submenu, would be missed.
    auto walk = [&](auto& self, const std::vector<MenuEntry>& entries) -> void {
      for (const auto& e : entries) {
        // Leaves out the two entries that are disabled with or without a policy.
        if (!e.id.empty() && !e.enabled && e.id != "status" && e.id != "install_update") disabled.push_back(e.id);
        self(self, e.children);
      }
    };
    walk(walk, menu);
    // Both lists are sorted because only the set matters here; the order of entries has its own
    // test.
    std::sort(disabled.begin(), disabled.end());
    auto expected = c.disabled;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(disabled, expected) << c.name;
  }
}

TEST(TrayMenuModel, AccountsSubmenuShowsSixteenWithLabels) {
  std::vector<core::Account> accounts;
  for (int i = 0; i < 20; ++i) accounts.push_back({"https://s" + std::to_string(i) + ".example", {}, {}, {}});
  accounts[1].org_name = "Acme";
  accounts[2].org_name = "Acme";
  accounts[2].user_name = "Ali";
  accounts[3].server = "http://localhost:8080";
  accounts[4].server = "https://https://double.example";
  const auto menu = tray_menu_model(inputs(accounts, "https://s5.example"), {});
  const auto& sub = find(menu, "accounts")->children;
  // Of the 20 accounts 16 are shown; the separator and "add_account" bring the total to 18.
  ASSERT_EQ(sub.size(), 18u);
  EXPECT_EQ(sub[15].id, "account:15");
  EXPECT_EQ(sub[16].kind, MenuKind::Separator);
  EXPECT_EQ(sub[17].id, "add_account");
  EXPECT_EQ(sub[0].label, "s0.example");
  EXPECT_EQ(sub[1].label, "Acme");
  EXPECT_EQ(sub[2].label, "Acme — Ali");
  EXPECT_EQ(sub[3].label, "http://localhost:8080");
  EXPECT_EQ(sub[4].label, "double.example");
  // Account 5 is the current server, so it alone is checked.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(sub[i].checked, i == 5) << i;
}

TEST(TrayMenuModel, AccountIdsParseStrictly) {
  // One leading plus sign is allowed, but no minus, second plus, space or trailing letter. The
  // largest accepted index is 2^64 - 1; the next number overflows and is rejected instead of
  // wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"account:0", 0},   {"account:15", 15}, {"account:+2", 2},          {"account:-2", std::nullopt},
      {"account:+", std::nullopt}, {"account:", std::nullopt}, {"account:2a", std::nullopt},
      {"account:++2", std::nullopt}, {"account:18446744073709551615", 18446744073709551615ull},
      {"account:18446744073709551616", std::nullopt}, {"accounts", std::nullopt}, {"account: 1", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(parse_account_index(id), want) << id;
}

core::PairView pair(std::string state, std::uint32_t pending = 0) {
  core::PairView p;
  p.state = std::move(state);
  p.pending = pending;
  return p;
}

TEST(TraySyncLine, FirstMatchingRuleDecides) {
  struct Case {
    SyncSummary summary;
    std::string want;
  };
  // The rows follow the priority of the rules: no pair at all, paused, a problem, offline,
  // syncing, up to date. The second row shows that having no pair outranks the global pause, and
  // the third that the pause outranks running work.
  const std::vector<Case> cases = {
      {{{}, false}, "No sync folder"},
      {{{}, true}, "No sync folder"},
      {{{pair("syncing", 3)}, true}, "Sync paused"},
      {{{pair("paused"), pair("paused")}, false}, "Sync paused"},
      {{{pair("waiting_decision"), pair("offline")}, false}, "Sync problem — open for details"},
      {{{pair("paused"), pair("error")}, false}, "Sync problem — open for details"},
      {{{pair("idle"), pair("signed_out")}, false}, "Offline — retrying"},
      {{{pair("syncing", 3), pair("syncing", 4)}, false}, "Syncing: 7 items"},
      {{{pair("syncing", 0), pair("idle", 5)}, false}, "Syncing: 5 items"},
      {{{pair("syncing", 0), pair("syncing", 0)}, false}, "Sync up to date"},
      {{{pair("idle", 2)}, false}, "Sync up to date"},
      {{{pair("queued", 2), pair("idle")}, false}, "Sync up to date"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(tray_sync_line(cases[i].summary, core::Lang::En), cases[i].want) << i;
}

TEST(TrayStatusLine, SessionDecidesBetweenOfflineAndSignedOut) {
  using S = shell::DesktopState;
  EXPECT_EQ(tray_status_text(core::Lang::En, S::Connected, false), "Connected — notifications on");
  // While connecting or offline, the session flag chooses between "retrying" and "signed out".
  // Connected ignores a missing session, and Idle and SignedOut ignore a present one.
  EXPECT_EQ(tray_status_text(core::Lang::En, S::Connecting, false), core::translate(core::Lang::En, "signed_out"));
  EXPECT_EQ(tray_status_text(core::Lang::En, S::Connecting, true), "Offline — retrying");
  EXPECT_EQ(tray_status_text(core::Lang::En, S::Offline, true), "Offline — retrying");
  EXPECT_EQ(tray_status_text(core::Lang::En, S::Idle, true), core::translate(core::Lang::En, "signed_out"));
  EXPECT_EQ(tray_status_text(core::Lang::En, S::SignedOut, true), core::translate(core::Lang::En, "signed_out"));
}

TEST(TrayUpdateEntries, PhasesChangeTextsAndStates) {
  using P = shell::UpdateStatus::Phase;
  const auto l = core::Lang::En;
  // The two flags enable the check entry and the install entry, in that order; the next case swaps
  // them to prove it.
  EXPECT_EQ(tray_update_entries(l, {}, true, false),
            (UpdateEntries{"Check for updates", true, "Install update and restart", false}));
  EXPECT_EQ(tray_update_entries(l, {}, false, true),
            (UpdateEntries{"Check for updates", false, "Install update and restart", true}));
  // A running check blocks only a second check, so an update that is already available can still
  // be installed.
  EXPECT_EQ(tray_update_entries(l, {P::Checking, {}, {}, {}}, true, true),
            (UpdateEntries{"Checking…", false, "Install update and restart", true}));
  // During download and installation the install entry doubles as the progress display, and both
  // entries are disabled although both flags are true.
  EXPECT_EQ(tray_update_entries(l, {P::Downloading, {}, 42, {}}, true, true),
            (UpdateEntries{"Check for updates", false, "Downloading… 42%", false}));
  // An unknown percentage is left out instead of being shown as 0%.
  EXPECT_EQ(tray_update_entries(l, {P::Downloading, {}, std::nullopt, {}}, true, true),
            (UpdateEntries{"Check for updates", false, "Downloading…", false}));
  EXPECT_EQ(tray_update_entries(l, {P::Installing, {}, {}, {}}, true, true),
            (UpdateEntries{"Check for updates", false, "Installing…", false}));
}

TEST(TrayTooltip, CountAndWordFollowTheName) {
  EXPECT_EQ(unread_tooltip("Zelvane Tarsel", 0, core::Lang::En), "Zelvane Tarsel");
  EXPECT_EQ(unread_tooltip("Zelvane Tarsel", 5, core::Lang::En), "Zelvane Tarsel — 5 unread");
  // The largest 32-bit count must be printed in full, neither negative nor shortened.
  EXPECT_EQ(unread_tooltip("Acme", 4294967295u, core::Lang::De), "Acme — 4294967295 ungelesen");
}

TEST(TrayIconEvents, OnlyAReleasedLeftClickShowsTheWindow) {
  using E = TrayIconEvent;
  // The last field is true once the button has been released. A press, another button, a double
  // click or a hover must not open the window.
  EXPECT_TRUE(icon_event_shows_main({E::Kind::Click, E::Button::Left, true}));
  EXPECT_FALSE(icon_event_shows_main({E::Kind::Click, E::Button::Left, false}));
  EXPECT_FALSE(icon_event_shows_main({E::Kind::Click, E::Button::Right, true}));
  EXPECT_FALSE(icon_event_shows_main({E::Kind::Click, E::Button::Middle, true}));
  EXPECT_FALSE(icon_event_shows_main({E::Kind::DoubleClick, E::Button::Left, true}));
  EXPECT_FALSE(icon_event_shows_main({E::Kind::Enter, E::Button::Left, true}));
}

}  // namespace
}  // namespace zelvane::tray
