// Linking helpers, account switching and removal, and the session's life,
// on a State built by hand (no network: removed accounts hold no token here).

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "core/digest.hpp"
#include "core/server_address.hpp"
#include "shell/accounts.hpp"
#include "shell/org_name.hpp"
#include "tray/brand.hpp"

namespace zelvane::shell {
namespace {

using test::AccountFixture;
using test::account;
using Calls = std::vector<std::string>;

// Runs of white space become one space, the ends are trimmed, and a name with nothing left falls
// back to the product name. The limit is 80 characters, not bytes: 79 letters and two ç are 81
// characters in 83 bytes, and the result keeps one ç, 80 characters in 81 bytes.
TEST(SanitizeOrgName, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Acme Corp", "Acme Corp"},
      {"  Acme \t\n  Corp  ", "Acme Corp"},
      {"\x01\x1f\x7f \xc2\x80 ", "Zelvane Tarsel"},                  // controls and spaces only
      {"", "Zelvane Tarsel"},
      {"Ac\xe2\x80\xaeme\xe2\x81\xa6 Co\xe2\x80\x8frp", "Acme Corp"},  // U+202E, U+2066, U+200F dropped
      {"A\xc2\xa0" "B\xe3\x80\x80" "C", "A B C"},                       // no-break and ideographic spaces
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'a') + "\xc3\xa7\xc3\xa7", std::string(79, 'a') + "\xc3\xa7"},  // counts characters
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_org_name(c.in), c.out) << c.in;
}

// The accepted length runs from 20 to 512. The refused strings with a dot, a space or a ç are all
// at least 20 bytes long, so it is the character that fails them and not the length.
TEST(TokenShape, Table) {
  EXPECT_FALSE(valid_token_shape(std::string(19, 'a')));
  EXPECT_TRUE(valid_token_shape(std::string(20, 'a')));
  EXPECT_FALSE(valid_token_shape(std::string(19, 'a') + "."));
  EXPECT_TRUE(valid_token_shape(std::string(512, 'Z')));
  EXPECT_FALSE(valid_token_shape(std::string(513, 'Z')));
  EXPECT_TRUE(valid_token_shape("abc-DEF_0123456789xyz"));
  EXPECT_FALSE(valid_token_shape("abc DEF 0123456789xyz"));
  EXPECT_FALSE(valid_token_shape("abcdefghij\xc3\xa7klmnopqrs"));
}

TEST(ParseMe, AcceptsObjectAndArrayFormsAndRefusesBadShapes) {
  auto me = parse_me(R"({"user":{"id":"u-1","display_name":"Ada"},"extra":1})");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->user.id, "u-1");
  EXPECT_EQ(me->user.display_name, "Ada");
  me = parse_me(R"({"user":{"id":"u-1","display_name":null}})");
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->user.display_name);
  // The array form gives fields by position: the outer array holds the user, the inner one its id,
  // and the display name may be left out.
  EXPECT_TRUE(parse_me(R"([["u-2"]])"));
  EXPECT_FALSE(parse_me(R"({"user":{}})"));
  // A repeated key fails the whole parse instead of letting one of the two ids win.
  EXPECT_FALSE(parse_me(R"({"user":{"id":"a","id":"b"}})"));
  EXPECT_FALSE(parse_me(R"({"user":{"id":7}})"));
  EXPECT_FALSE(parse_me(R"({})"));
}

TEST(NormalizeServer, Table) {
  const struct {
    const char* in;
    const char* out;  // or the error code
  } cases[] = {
      {"  tarsel.example.com  ", "https://tarsel.example.com"},
      {"HTTPS://TARSEL.Example.COM:443/a/b?q=1#f", "https://tarsel.example.com"},
      {"https://tarsel.example.com:8443/", "https://tarsel.example.com:8443"},
      {"http://tarsel.example.com", "https-required"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://127.0.0.2", "https-required"},
      {"ftp://tarsel.example.com", "invalid"},
      {"https://user@tarsel.example.com", "invalid"},
      {"http://user:pw@example.com", "invalid"},  // credentials before the scheme rule
      {"", "empty"},
      {"   ", "empty"},
  };
  for (const auto& c : cases) {
    auto r = core::normalize_server(c.in);
    EXPECT_EQ(r ? *r : r.error().message, c.out) << c.in;
  }
}

TEST(SetServer, ChecksThatComeBeforeTheProbe) {
  core::Managed pinned;
  pinned.server = "https://pinned.example";
  pinned.lock_server = true;
  core::Managed single;
  single.disable_multi_account = true;
  core::Settings one;
  one.accounts = {account("https://a.example")};
  const struct {
    core::Settings settings;
    core::Managed managed;
    std::string url;
    std::string error;
  } cases[] = {
      {{}, pinned, "::not a url::", "locked"},  // before any other check
      {{}, pinned, "https://pinned.example", "locked"},
      {{}, {}, " ", "empty"},
      {{}, {}, "http://example.com", "https-required"},
      {{}, {}, "gopher://example.com", "invalid"},
      {one, single, "b.example", "locked"},
      {one, single, "http://a.example", "https-required"},  // normalisation comes first
  };
  for (const auto& c : cases) {
    AccountFixture f(c.settings, c.managed);
    auto st = test::await_status([&](StatusDone d) { set_server(*f.state, c.url, std::move(d)); });
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().message, c.error) << c.url;
    // A refused call must leave no trace, neither in the settings nor as a call to another
    // subsystem.
    EXPECT_EQ(f.settings(), c.settings);
    EXPECT_TRUE(f.take_calls().empty());
  }
}

TEST(Session, StartTwiceStopsTheFirstAndAdvancesTheEpoch) {
  AccountFixture f;
  // A session is handed the current epoch and the counter then moves on: the first start gets 1
  // and leaves 2, the second gets 2 and leaves 3. No two sessions here share a number.
  EXPECT_EQ(f.state->session_epoch.load(), 1u);
  start_session(*f.state, "https://a.example/", "tok-aaaaaaaaaaaaaaaaaaaa", "u-1");
  ASSERT_EQ(f.sessions.size(), 1u);
  EXPECT_EQ(f.sessions[0]->start.epoch, 1u);
  EXPECT_EQ(f.state->session_epoch.load(), 2u);
  // The session's REST server loses its slash; the account key keeps the text as passed.
  EXPECT_EQ(f.sessions[0]->start.tarsel.server, "https://a.example");
  // File names come from the hash of the key, so the same server written with and without the
  // slash would get different cursor and avatar files.
  EXPECT_NE(f.sessions[0]->start.cursor_path.find("cursor-" + core::sha256_hex("https://a.example/") + ".json"),
            std::string::npos);
  EXPECT_NE(f.sessions[0]->start.avatar_dir.find("avatars-" + core::sha256_hex("https://a.example/")),
            std::string::npos);
  // There is no signal_stop, as nothing ran before. Sync is told about the session before it is
  // started.
  EXPECT_EQ(f.take_calls(), (Calls{"make_session", "spawn_session", "sync_session https://a.example/", "start_sync",
                                   "refresh_tray_status"}));

  // Set by hand, so that the Idle expected at the end shows the second start resetting the state.
  f.state->conn_state.set(DesktopState::Connected);
  start_session(*f.state, "https://a.example/", "tok-bbbbbbbbbbbbbbbbbbbb", "u-1");
  ASSERT_EQ(f.sessions.size(), 2u);
  EXPECT_TRUE(f.sessions[0]->stopped);
  EXPECT_FALSE(f.sessions[1]->stopped);
  EXPECT_EQ(f.sessions[1]->start.epoch, 2u);
  EXPECT_EQ(f.state->session_epoch.load(), 3u);
  EXPECT_EQ(f.state->session.get().get(), reinterpret_cast<SessionHandle*>(f.sessions[1].get()));
  EXPECT_EQ(f.state->conn_state_get(), DesktopState::Idle);
}

TEST(Session, DisplacedHandleIsStoppedNotDropped) {
  AccountFixture f;
  // A start that runs while another start is between its stop and its store.
  auto intruder = std::make_shared<test::FakeSession>();
  struct Intruding final : test::FakeSubsystems {
    test::AccountFixture* f;
    std::shared_ptr<test::FakeSession> intruder;
    std::shared_ptr<SessionHandle> make_session(const SessionStart& s) override {
      // The handle for start_session is made first and the intruder stored after it, so the State
      // is already occupied when start_session comes to store its own.
      auto handle = f->subsystems.make_session(s);
      f->state->session.set(std::shared_ptr<SessionHandle>(intruder, reinterpret_cast<SessionHandle*>(intruder.get())));
      return handle;
    }
    // Passed on so that the recorder marks the FakeSession as stopped, which the checks below
    // read.
    void signal_session_stop(SessionHandle& h) override { f->subsystems.signal_session_stop(h); }
  } intruding;
  intruding.f = &f;
  intruding.intruder = intruder;
  // Takes the recorder's place on this State, so start_session calls the make_session above.
  intruding.connect(*f.state);
  start_session(*f.state, "https://a.example", "tok-aaaaaaaaaaaaaaaaaaaa", "u-1");
  EXPECT_TRUE(intruder->stopped);
  EXPECT_FALSE(f.sessions[0]->stopped);
}

TEST(Session, StopTwiceAndRestartRules) {
  core::Settings s;
  s.server = "https://a.example";
  s.accounts = {account("https://a.example")};  // no user id yet
  AccountFixture f(s);
  f.tokens->tokens["https://a.example"] = "tok-aaaaaaaaaaaaaaaaaaaa";
  // Stopping with no session running is allowed and repeatable: it records no call, not even a
  // signal_stop.
  stop_session(*f.state);
  stop_session(*f.state);
  EXPECT_EQ(f.state->conn_state_get(), DesktopState::Idle);
  EXPECT_TRUE(f.take_calls().empty());

  restart_session(*f.state);  // account without user id: nothing
  EXPECT_FALSE(f.linked());

  // This server is not among the accounts, so the session can only be the one started here, and
  // the next restart must not touch it.
  start_session(*f.state, "https://other.example", "tok-cccccccccccccccccccc", "u-9");
  restart_session(*f.state);  // still nothing, and the running session stays
  ASSERT_EQ(f.sessions.size(), 1u);
  EXPECT_FALSE(f.sessions[0]->stopped);

  {
    // record() gives access to the live settings rather than a copy, so it is used with their
    // mutex held.
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().accounts[0].user_id = "u-1";
  }
  f.tokens->tokens.clear();
  restart_session(*f.state);  // no token: nothing
  EXPECT_EQ(f.sessions.size(), 1u);

  f.tokens->tokens["https://a.example"] = "tok-aaaaaaaaaaaaaaaaaaaa";
  // The fixture sets no runtime on its State, and the checks that follow at once rely on the
  // lookup and the start being done when this returns.
  restart_session(*f.state);
  ASSERT_EQ(f.sessions.size(), 2u);
  EXPECT_TRUE(f.sessions[0]->stopped);
  EXPECT_EQ(f.sessions[1]->start.user_id, "u-1");
  EXPECT_EQ(f.sessions[1]->start.token, "tok-aaaaaaaaaaaaaaaaaaaa");
}

// One sync pair per server, so a test can tell whose pairs went. Tests also compare against a
// fresh copy to show that a refused call changed nothing.
core::Settings two_accounts() {
  core::Settings s;
  s.server = "https://a.example";
  s.accounts = {account("https://a.example", "u-a"), account("https://b.example", "u-b")};
  core::SyncPair pa{"p1", "https://a.example", "/home/u/A", std::nullopt, "r1", "A", false, {}};
  core::SyncPair pb{"p2", "https://b.example", "/home/u/B", std::nullopt, "r2", "B", false, {}};
  s.sync.pairs = {pa, pb};
  return s;
}

TEST(SwitchAccount, Table) {
  core::Managed pinned;
  pinned.server = "https://a.example";
  pinned.lock_server = true;
  {
    // The target is a known account, so only the pin can refuse it.
    AccountFixture f(two_accounts(), pinned);
    auto st = switch_account(*f.state, "https://b.example");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "locked");
  }
  {
    AccountFixture f(two_accounts());
    EXPECT_EQ(switch_account(*f.state, "https://c.example").error().message, "unknown");
    // Normalisation runs before the search through the accounts, so this address gives the scheme
    // error and not "unknown".
    EXPECT_EQ(switch_account(*f.state, "http://c.example").error().message, "https-required");
    EXPECT_TRUE(f.take_calls().empty());
    EXPECT_EQ(f.settings(), two_accounts());
  }
  {
    AccountFixture f(two_accounts());
    // The slash is normalised away, which makes this the active server: the window is shown and
    // neither session nor sync is restarted.
    ASSERT_TRUE(switch_account(*f.state, "https://a.example/"));  // the current server
    EXPECT_EQ(f.take_calls(), (Calls{"show_main_window"}));
  }
  {
    AccountFixture f(two_accounts());
    f.tokens->tokens["https://b.example"] = "tok-bbbbbbbbbbbbbbbbbbbb";
    // Left over from the old account. The switch must put the default name back and clear
    // ui_ready, as the main window goes back to the splash page.
    f.state->product_name.set("Acme");
    f.state->ui_ready = true;
    ASSERT_TRUE(switch_account(*f.state, "B.EXAMPLE"));  // normalises to a known account
    EXPECT_EQ(f.settings().server, "https://b.example");
    EXPECT_EQ(f.state->product_name.get(), "Zelvane Tarsel");
    EXPECT_FALSE(f.state->ui_ready.load());
    // Sync stops before the new session is made and starts only once it has been given that
    // session. No signal_stop appears because no session ran before.
    EXPECT_EQ(f.take_calls(),
              (Calls{"stop_sync", "apply_brand", "make_session", "spawn_session",
                     "sync_session https://b.example", "start_sync", "refresh_tray_status",
                     "main_window app://localhost/splash.html", "refresh_tray"}));
    ASSERT_EQ(f.sessions.size(), 1u);
    EXPECT_EQ(f.sessions[0]->start.user_id, "u-b");
  }
}

TEST(RemoveAccount, Table) {
  core::Managed pinned;
  pinned.server = "https://a.example";
  pinned.lock_server = true;
  // All three spellings normalise to the pinned server, so the lock holds however the address is
  // written.
  for (const char* spelling : {"https://a.example", "A.EXAMPLE", "https://a.example:443/x"}) {
    AccountFixture f(two_accounts(), pinned);
    f.tokens->tokens["https://a.example"] = "tok-aaaaaaaaaaaaaaaaaaaa";
    auto st = test::await_status([&](StatusDone d) { remove_account(*f.state, spelling, std::move(d)); });
    ASSERT_FALSE(st) << spelling;
    EXPECT_EQ(st.error().message, "locked");
    // The token is still there: the lock is checked before anything is deleted.
    EXPECT_EQ(f.tokens->tokens.count("https://a.example"), 1u) << spelling;
    EXPECT_EQ(f.settings(), two_accounts());
  }
  {
    AccountFixture f(two_accounts());
    auto st = test::await_status([&](StatusDone d) { remove_account(*f.state, "", std::move(d)); });
    EXPECT_EQ(st.error().message, "empty");
  }
  {  // not the active one: its account and pairs go, nothing else changes
    AccountFixture f(two_accounts());
    ASSERT_TRUE(test::await_status([&](StatusDone d) { remove_account(*f.state, "b.example", std::move(d)); }));
    const auto s = f.settings();
    EXPECT_EQ(s.server, "https://a.example");
    ASSERT_EQ(s.accounts.size(), 1u);
    // Pairs go by their server: p2 belonged to b.example and leaves with it, p1 stays.
    ASSERT_EQ(s.sync.pairs.size(), 1u);
    EXPECT_EQ(s.sync.pairs[0].id, "p1");
    EXPECT_EQ(f.tokens->deleted, (std::vector<std::string>{"https://b.example"}));
    // The tray is the only subsystem called, so the active account's session and sync run on.
    EXPECT_EQ(f.take_calls(), (Calls{"refresh_tray"}));
  }
  {  // the active one with another left: that one becomes active
    AccountFixture f(two_accounts());
    // Without a token for the remaining account there would be no session to start, and linked()
    // below would be false.
    f.tokens->tokens["https://b.example"] = "tok-bbbbbbbbbbbbbbbbbbbb";
    ASSERT_TRUE(test::await_status([&](StatusDone d) { remove_account(*f.state, "https://a.example", std::move(d)); }));
    const auto s = f.settings();
    EXPECT_EQ(s.server, "https://b.example");
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.sync.pairs.size(), 1u);
    EXPECT_TRUE(f.linked());
    const auto calls = f.take_calls();
    // Sync stops first and the tray is refreshed last, once the new account is in place.
    EXPECT_EQ(calls.front(), "stop_sync");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "main_window app://localhost/splash.html"), calls.end());
    EXPECT_EQ(calls.back(), "refresh_tray");
  }
  {  // the only one: no server is left
    core::Settings s;
    s.server = "https://a.example";
    s.accounts = {account("https://a.example", "u-a")};
    AccountFixture f(s);
    ASSERT_TRUE(test::await_status([&](StatusDone d) { remove_account(*f.state, "https://a.example", std::move(d)); }));
    // The active server is cleared too, so the settings do not point at an account that is gone.
    EXPECT_FALSE(f.settings().server);
    EXPECT_TRUE(f.settings().accounts.empty());
    // With no account to move to, no session is made and the main window loads no page.
    EXPECT_EQ(f.take_calls(), (Calls{"stop_sync", "refresh_tray"}));
  }
}

TEST(AddAccount, LockedByPinOrSingleAccount) {
  core::Managed single;
  single.disable_multi_account = true;
  core::Managed pinned;
  pinned.server = "https://a.example";
  pinned.lock_server = true;
  // Either rule alone is enough to refuse, even while there are no accounts yet.
  for (const auto& m : {single, pinned}) {
    AccountFixture f({}, m);
    EXPECT_EQ(add_account(*f.state).error().message, "locked");
    EXPECT_TRUE(f.take_calls().empty());
  }
  AccountFixture f;
  ASSERT_TRUE(add_account(*f.state));
  EXPECT_EQ(f.take_calls(), (Calls{"main_window app://localhost/index.html?add=1"}));
}

}  // namespace
}  // namespace zelvane::shell
