// get_settings: the 29 members in order, for fixture settings and managed
// configurations, and the small commands that need no window.

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "core/autostart.hpp"
#include "shell/settings_snapshot.hpp"
#include "shell/small_commands.hpp"

namespace zelvane::shell {
namespace {

using test::AccountFixture;
using test::account;

// Built to show several rules at once. The third account repeats the first one's server without a
// user id and must still be listed on its own. The pairs belong to two servers, so a report for
// one of them must leave the other out. The modules are given as mail, chat, while the snapshot
// lists chat first.
core::Settings fixture_settings() {
  core::Settings s;
  s.server = "https://a.example";
  s.channel = "beta";
  core::Account a = account("https://a.example", "u-a");
  a.user_name = "Ada";
  a.org_name = "Acme";
  core::Account dup = account("https://a.example");
  s.accounts = {a, account("https://b.example", "u-b"), dup};
  s.notifications.enabled = false;
  s.notifications.modules = {{"mail", true}, {"chat", false}};
  s.sync.up_kbps = 100;
  s.sync.pairs = {core::SyncPair{"p1", "https://a.example", "/home/u/A", std::nullopt, "r1", "A", false, {}},
                  core::SyncPair{"p2", "https://b.example", "/home/u/B", std::nullopt, "r2", "B", false, {}}};
  s.office.folder_name = "Docs";
  s.memory_saver = true;
  return s;
}

// A fixed device name and start at login switched on.
struct FixedAutostart final : core::AutostartFacility {
  core::Status enable() override { return {}; }
  core::Status disable() override { return {}; }
  core::Result<bool> is_enabled() override { return true; }
};

void fixed_hooks(AccountFixture& f) {
  // Static because the State is given a bare pointer: the object has to outlive every fixture that
  // uses it.
  static FixedAutostart on;
  f.state->autostart = &on;
  f.subsystems.on_device_name = [] { return std::string("dev-pc"); };
  // The status a program without running pairs reports.
  f.subsystems.on_sync_status = [&f] { return settings_sync_status(*f.state); };
}

TEST(GetSettings, GoldenForUserSettings) {
  AccountFixture f(fixture_settings());
  fixed_hooks(f);
  // An account counts as linked when the store has a token for it. Only b.example has one, so it
  // shows linked true and both a.example entries show false, although the session below makes the
  // top-level linked true.
  f.tokens->tokens["https://b.example"] = "tok-bbbbbbbbbbbbbbbbbbbb";
  f.subsystems.on_notifier_capabilities = [] { return live::NotifierCaps{.actions = true, .inline_reply = false}; };
  start_session(*f.state, "https://a.example", "tok-aaaaaaaaaaaaaaaaaaaa", "u-a");
  // No live session reports its state here, so the connection is set by hand.
  f.state->conn_state.set(DesktopState::Connected);
  // Compared as text, so member order, nulls and number forms are all fixed, and so is the
  // version, which has to change here along with the program's. Only p1 is listed under sync, as
  // p2 belongs to b.example.
  const std::string expected =
      R"({"server":"https://a.example","locked":false,"channel":"beta","version":"1.1.12","autostart":true,)"
      R"("autostart_managed":false,"self_update":true,"platform":"linux","linked":true,"connection":"connected",)"
      R"("native_actions":true,"inline_reply":false,)"
      R"("notifications":{"enabled":false,"modules":{"chat":false,"mail":true},"sound":true},)"
      R"("notifications_managed":null,"previews_managed":null,"memory_saver":true,"memory_saver_managed":false,)"
      R"("accounts":[{"server":"https://a.example","user_name":"Ada","org_name":"Acme","active":true,"linked":false},)"
      R"({"server":"https://b.example","user_name":null,"org_name":null,"active":false,"linked":true},)"
      R"({"server":"https://a.example","user_name":null,"org_name":null,"active":true,"linked":false}],)"
      R"("multi_account":true,"file_open":true,"office_folder":"Docs",)"
      R"("sync":{"pairs":[{"id":"p1","local":"/home/u/A","remote_name":"A","state":"idle","last_sync":null,)"
      R"("last_error":null,"pending":0,"conflicts":[],"uploaded":0,"downloaded":0,"pending_deletes":0,)"
      R"("read_only":false,"watch":""}],"paused":false},)"
      R"("sync_enabled":true,"sync_up_kbps":100,"sync_down_kbps":0,"sync_max_up_kbps":null,)"
      R"("sync_max_down_kbps":null,"associations":["docx","xlsx","pptx","odt","ods","odp","csv","md"],)"
      R"("device_name":"dev-pc"})";
  EXPECT_EQ(core::json::dump_compact(get_settings(*f.state)), expected);
}

// Managed values win where they are set, even when empty, false or zero: channel "" replaces
// "beta", memory_saver turns false, and a down limit of 0 is reported as 0 and not null. The
// pinned server matches none of the accounts, so none is active, and locking it also turns
// multi_account off.
TEST(GetSettings, GoldenForManagedPins) {
  core::Managed m;
  m.server = "https://pinned.example";
  m.lock_server = true;
  m.channel = "";
  m.notifications = false;
  m.notification_previews = true;
  // Shown only as autostart_managed: the autostart member still reports true, which is what
  // FixedAutostart answers.
  m.autostart = false;
  m.memory_saver = false;
  m.disable_file_open = true;
  m.disable_sync = true;
  m.sync_max_up_kbps = 50;
  m.sync_max_down_kbps = 0;
  AccountFixture f(fixture_settings(), m);
  fixed_hooks(f);
  // The status is passed through as it comes, even with sync disabled by management.
  f.subsystems.on_sync_status = [] { return core::json::Value::parse(R"({"pairs":[],"paused":true})"); };
  const std::string expected =
      R"({"server":"https://pinned.example","locked":true,"channel":"","version":"1.1.12","autostart":true,)"
      R"("autostart_managed":true,"self_update":true,"platform":"linux","linked":false,"connection":"idle",)"
      R"("native_actions":false,"inline_reply":false,)"
      R"("notifications":{"enabled":false,"modules":{"chat":false,"mail":true},"sound":true},)"
      R"("notifications_managed":false,"previews_managed":true,"memory_saver":false,"memory_saver_managed":true,)"
      R"("accounts":[{"server":"https://a.example","user_name":"Ada","org_name":"Acme","active":false,"linked":false},)"
      R"({"server":"https://b.example","user_name":null,"org_name":null,"active":false,"linked":false},)"
      R"({"server":"https://a.example","user_name":null,"org_name":null,"active":false,"linked":false}],)"
      R"("multi_account":false,"file_open":false,"office_folder":"Docs","sync":{"pairs":[],"paused":true},)"
      R"("sync_enabled":false,"sync_up_kbps":100,"sync_down_kbps":0,"sync_max_up_kbps":50,)"
      R"("sync_max_down_kbps":0,"associations":["docx","xlsx","pptx","odt","ods","odp","csv","md"],)"
      R"("device_name":"dev-pc"})";
  EXPECT_EQ(core::json::dump_compact(get_settings(*f.state)), expected);
}

TEST(GetSettings, NoServerAndLockWithoutManagedServer) {
  core::Managed m;
  m.lock_server = true;  // no managed server: as if unlocked
  m.disable_multi_account = false;
  core::Settings s = fixture_settings();
  s.server.reset();
  AccountFixture f(s, m);
  fixed_hooks(f);
  const auto v = get_settings(*f.state);
  EXPECT_TRUE(v["server"].is_null());
  EXPECT_FALSE(v["locked"].get<bool>());
  EXPECT_TRUE(v["multi_account"].get<bool>());
  // With no server set, no account can be the active one, and no sync pair is reported either.
  for (const auto& a : v["accounts"]) EXPECT_FALSE(a["active"].get<bool>());
  EXPECT_EQ(v["sync"]["pairs"].size(), 0u);
  // Counts the members, so one added to the snapshot fails here as well as in the two full
  // comparisons.
  EXPECT_EQ(v.size(), 29u);
}

// The empty label and "about" are refused with the same text as "main". "w3" gets past that check
// and must still fail, since error() is read from its result.
TEST(SmallCommands, CloseWindowOnlyForExtraWindows) {
  AccountFixture f;
  EXPECT_EQ(close_window(*f.state, "main").error().message, "main window");
  EXPECT_EQ(close_window(*f.state, "about").error().message, "main window");
  EXPECT_EQ(close_window(*f.state, "").error().message, "main window");
  EXPECT_NE(close_window(*f.state, "w3").error().message, "main window");  // no window shell here
}

// Spaces around the address are trimmed before it is opened. Besides https the zoommtg scheme is
// accepted; a user name in the address is refused even with https.
TEST(SmallCommands, OpenExternalTable) {
  AccountFixture f;
  std::vector<std::string> opened;
  f.subsystems.on_open_in_browser = [&](const std::string& url) { opened.push_back(url); };
  EXPECT_TRUE(open_external(*f.state, "  https://meet.example.com/x  "));
  EXPECT_TRUE(open_external(*f.state, "zoommtg://zoom.us/join?confno=1"));
  for (const char* bad : {"ftp://example.com/f", "file:///etc/passwd", "https://user@example.com/", "mailto:a@b"}) {
    EXPECT_EQ(open_external(*f.state, bad).error().message, "unsupported url") << bad;
  }
  // Only the failure is checked, as the text for an address that cannot be parsed may differ from
  // "unsupported url".
  EXPECT_FALSE(open_external(*f.state, "not a url"));
  // Exactly the two accepted addresses reached the browser, so a refusal comes before the open
  // call.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://meet.example.com/x", "zoommtg://zoom.us/join?confno=1"}));
}

TEST(SmallCommands, MeetingFlagAboutAndIdle) {
  core::Settings s;
  s.server = "https://a.example";
  core::Account a = account("https://a.example", "u-a");
  a.user_name = "Ada";
  s.accounts = {a};
  AccountFixture f(s);
  // Clearing a window that was never set is harmless and adds no entry.
  set_meeting_active(*f.state, "w2", false);
  EXPECT_TRUE(f.state->meeting_windows.get().empty());
  set_meeting_active(*f.state, "main", true);
  // Windows are kept as a set and not counted, so after two calls with true a single false clears
  // the flag.
  set_meeting_active(*f.state, "main", true);
  EXPECT_EQ(f.state->meeting_windows.get(), (std::set<std::string>{"main"}));
  set_meeting_active(*f.state, "main", false);
  EXPECT_TRUE(f.state->meeting_windows.get().empty());

  const auto about = get_about(*f.state);
  std::vector<std::string> keys;
  for (const auto& [k, v] : about.items()) keys.push_back(k);
  // The order matters as well as the names, since the keys are compared as a list.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "arch", "brand", "channel", "user", "connection",
                                            "data_dir", "managed", "self_update", "update"}));
  // The name comes from the account whose server is the active one; the fixture without accounts
  // below gives null.
  EXPECT_EQ(about["user"], "Ada");
  EXPECT_EQ(about["update"]["phase"], "idle");

  AccountFixture none;
  EXPECT_TRUE(get_about(*none.state)["user"].is_null());
  EXPECT_TRUE(os_idle_seconds().is_null());
}

}  // namespace
}  // namespace zelvane::shell
