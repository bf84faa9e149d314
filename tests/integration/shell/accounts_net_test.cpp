// The server probe on real loopback sockets, set_server and open_tarsel
// through it, and linking, unlinking and removal against the fake Tarsel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "account_fixture.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "shell/accounts.hpp"
#include "tray/brand.hpp"
#include "runtime/runtime.hpp"
#include "shell/server_address.hpp"

namespace zelvane::shell {
namespace {

using test::AccountFixture;
using test::account;
using Calls = std::vector<std::string>;

// A listening socket on 127.0.0.1 (kept open), or a port that was just closed.
struct Listener {
  // Engaged only when listening; holding it here keeps the port open as long as the Listener
  // lives.
  std::optional<test::SilentListener> socket;
  std::uint16_t port = 0;
  explicit Listener(bool listen_on = true) {
    if (listen_on) {
      socket.emplace();
      port = socket->port();
    } else {
      // Nothing listens on this port, so a connection to it is refused at once instead of timing
      // out.
      port = test::free_port();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A success is mapped to the empty string, so one column covers both outcomes. The .invalid domain
// is reserved and does not resolve, which gives a name failure without depending on a real host.
TEST(ProbeServer, Table) {
  Listener open;
  Listener closed(false);
  auto runtime = runtime::Runtime::start();
  ASSERT_TRUE(runtime);
  const struct {
    std::string server;
    std::string error;  // empty: reachable
  } cases[] = {
      {open.url(), ""},
      {"http://localhost:" + std::to_string(open.port), ""},
      {closed.url(), "unreachable"},
      {"https://no-such-host.invalid", "unreachable"},
      {"not a url", "invalid"},
  };
  for (const auto& c : cases) {
    auto st = test::await_status([&](StatusDone d) { probe_server(**runtime, c.server, std::move(d)); });
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.server;
  }
}

TEST(SetServer, ProbesThenMakesTheServerActive) {
  Listener open;
  Listener closed(false);
  core::Settings s;
  s.accounts = {account(open.url(), "u-1")};
  AccountFixture f(s);
  // The probe comes before any change: when it fails, the settings compare equal to the start and
  // no call has been recorded.
  auto st = test::await_status([&](StatusDone d) { set_server(*f.state, closed.url(), std::move(d)); });
  EXPECT_EQ(st.error().message, "unreachable");
  EXPECT_EQ(f.settings(), s);
  EXPECT_TRUE(f.take_calls().empty());

  f.tokens->tokens[open.url()] = "tok-aaaaaaaaaaaaaaaaaaaa";
  f.state->product_name.set("Acme");
  ASSERT_TRUE(test::await_status([&](StatusDone d) { set_server(*f.state, " " + open.url() + "/x ", std::move(d)); }));
  EXPECT_EQ(f.settings().server, open.url());
  EXPECT_EQ(f.settings().accounts.size(), 1u);
  EXPECT_EQ(f.state->product_name.get(), "Zelvane Tarsel");
  EXPECT_TRUE(f.linked());
  // Compared as a whole, so an extra, missing or reordered call fails: the old sync stops before
  // the new session is made, and the new sync starts after that session is in place.
  EXPECT_EQ(f.take_calls(),
            (Calls{"stop_sync", "apply_brand", "make_session", "spawn_session",
                   "sync_session " + open.url(), "start_sync", "refresh_tray_status", "navigate_main /activity",
                   "refresh_tray"}));

  // A new server is appended as an account; with multi-account off only known ones pass.
  Listener other;
  ASSERT_TRUE(test::await_status([&](StatusDone d) { set_server(*f.state, other.url(), std::move(d)); }));
  EXPECT_EQ(f.settings().accounts.size(), 2u);
  EXPECT_EQ(f.settings().server, other.url());
}

// No check is begun in advance here, so the answers come from the settings and a fresh probe: no
// server, then a closed port, then a listening one.
TEST(OpenTarsel, NeedsAServerAndAReachableOne) {
  Listener closed(false);
  AccountFixture none;
  EXPECT_EQ(test::await_status([&](StatusDone d) { open_tarsel(*none.state, std::move(d)); }).error().message,
            "no-server");
  core::Settings s;
  s.server = closed.url();
  AccountFixture f(s);
  EXPECT_EQ(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }).error().message,
            "unreachable");
  Listener open;
  {
    // The record is shared state and is changed under its mutex; the block lets go of it before
    // open_tarsel, which depends on the same record.
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().server = open.url();
  }
  EXPECT_TRUE(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }));
}

// A listener on 127.0.0.1 that counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    // Non-blocking, so accepted() can empty the queue and return. The kernel completes connections
    // into the backlog by itself, so a probe succeeds before anyone calls accept.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() { close(); }
  // Takes whatever is queued and returns the running total, not the number since the last call.
  // After close() it returns the last total, so connections still queued at that moment are not
  // counted.
  int accepted() {
    while (fd_ >= 0) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }
  // Resetting fd_ makes a second call harmless: the destructor runs after an explicit close, and
  // the old number may by then belong to another descriptor.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int accepted_ = 0;
};

// The check begun at set-up serves the start page's first open_tarsel (even
// when the server has gone since); later calls, or another server, probe afresh.
TEST(OpenTarsel, TheFirstCallTakesTheCheckBegunAtSetUp) {
  CountingListener server;
  core::Settings s;
  s.server = server.url();
  AccountFixture f(s);
  auto runtime = runtime::Runtime::start();
  ASSERT_TRUE(runtime);
  f.state->runtime = runtime->get();
  begin_server_check(*f.state);
  // Wait for the connection before closing the server; closing earlier could make the check itself
  // fail and leave nothing to prove.
  ASSERT_TRUE(test::eventually([&] { return server.accepted() == 1; }));
  server.close();
  // The server is gone, so success can come only from the check made earlier. That call uses it
  // up, and the next one probes and fails.
  EXPECT_TRUE(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }));
  EXPECT_EQ(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }).error().message,
            "unreachable");

  CountingListener first, second;
  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().server = first.url();
  }
  begin_server_check(*f.state);
  ASSERT_TRUE(test::eventually([&] { return first.accepted() == 1; }));
  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().server = second.url();
  }
  EXPECT_TRUE(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }));
  // The pending check was for the first server, so it must not vouch for the second: one
  // connection here shows a probe of its own.
  EXPECT_EQ(second.accepted(), 1);
  (*runtime)->stop();
}

// The start page's commit goes on with a check that passed, which the page's
// own call then no longer finds; a failed check is left for that call.
TEST(OpenTarsel, TheStartPageHandOverTakesOnlyAPassedCheck) {
  auto runtime = runtime::Runtime::start();
  ASSERT_TRUE(runtime);
  CountingListener up;
  core::Settings s;
  s.server = up.url();
  AccountFixture f(s);
  f.state->runtime = runtime->get();
  begin_server_check(*f.state);
  hand_over_start_page(*f.state);
  // An empty slot is the sign that the hand-over took the passed check; waiting for it keeps the
  // next call from finding the check still there.
  ASSERT_TRUE(test::eventually([&] { return f.state->server_check.get() == nullptr; }));
  EXPECT_TRUE(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }));
  EXPECT_EQ(up.accepted(), 2);  // the page's call probed afresh

  // Bound but not yet listening: refused at the check, up for a later probe.
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding reserves the port, so the same address can go from refusing to accepting without
  // another process taking it in between.
  ASSERT_EQ(::bind(late, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(late, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  {
    std::lock_guard lock(f.state->settings.mutex());
    f.state->settings.record().server = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  begin_server_check(*f.state);
  hand_over_start_page(*f.state);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hand-over has seen the refusal
  ASSERT_EQ(::listen(late, 4), 0);
  EXPECT_NE(f.state->server_check.get(), nullptr);
  // The socket is listening by now, so a fresh probe would pass. Getting "unreachable" shows that
  // the failed check was kept and answered this call.
  EXPECT_EQ(test::await_status([&](StatusDone d) { open_tarsel(*f.state, std::move(d)); }).error().message,
            "unreachable");
  ::close(late);
  (*runtime)->stop();
}

// Two tokens of the same account, so a test can replace one with the other without a user mismatch
// and tell which one was logged out.
constexpr const char* kOld = "old-token-0123456789abcdef";
constexpr const char* kNew = "new-token-0123456789abcdef";

struct LinkFixture : ::testing::Test {
  fake::FakeTarsel tarsel;
  std::unique_ptr<AccountFixture> f;
  std::string server;

  void SetUp() override {
    tarsel.add_account({.id = "u-1", .display_name = "Ada Lovelace", .org_name = "Acme"});
    tarsel.add_token(kOld, "u-1");
    tarsel.add_token(kNew, "u-1");
    // Trailing slashes go because this string is the key in the token store and is compared
    // exactly with the stored server; tests add "/" back where they need a page address.
    server = tarsel.base_url();
    while (!server.empty() && server.back() == '/') server.pop_back();
    core::Settings s;
    s.server = server;
    // The account starts without a user id, which lets a test see whether linking filled it in.
    s.accounts = {account(server)};
    f = std::make_unique<AccountFixture>(s);
  }
  // Runs link_session to its end and returns its status. `page` is the address of the page that
  // asks, and an absent `org` means the page gave no organisation name.
  core::Status link(std::string page, std::string token, std::string user,
                    std::optional<std::string> org = std::nullopt) {
    return test::await_status([&](StatusDone d) {
      link_session(*f->state, page, token, user, org, std::move(d));
    });
  }
  std::size_t logouts() {
    std::size_t n = 0;
    // The comparison adds 0 or 1 for a journal entry, so the sum is the number of logout requests
    // the server has received so far.
    for (const auto& r : tarsel.server().journal()) n += r.method == "POST" && r.path == "/api/v1/auth/logout";
    return n;
  }
};

TEST_F(LinkFixture, RefusalsChangeNothing) {
  f->tokens->tokens[server] = kOld;
  // The first two cases carry a good token and user, so the page alone causes the refusal. The
  // following ones come from the server's own page and fail on the token's form, on the server not
  // knowing it, and on it belonging to u-1 instead of u-2.
  EXPECT_EQ(link("app://localhost/index.html", kNew, "u-1").error().message, "forbidden");
  EXPECT_EQ(link("https://elsewhere.example/", kNew, "u-1").error().message, "forbidden");
  EXPECT_EQ(link(server + "/", "short", "u-1").error().message, "invalid token");
  EXPECT_EQ(link(server + "/", "unknown-token-0123456789", "u-1").error().message, "unauthorized");
  EXPECT_EQ(link(server + "/", kNew, "u-2").error().message, "user mismatch");
  // Comes last because it stays on: with page, token and user all right, storing is the one step
  // left to fail.
  f->tokens->fail_set = true;
  EXPECT_EQ(link(server + "/", kNew, "u-1").error().message, "keyring refused");
  // A failed store leaves the old token stored and valid on the server.
  EXPECT_EQ(f->tokens->tokens[server], kOld);
  EXPECT_EQ(logouts(), 0u);
  EXPECT_TRUE(tarsel.account_for_token(kOld));
  EXPECT_FALSE(f->settings().accounts[0].user_id);
  EXPECT_FALSE(f->linked());
}

TEST_F(LinkFixture, LinksStoresStartsAndLogsTheOldTokenOut) {
  f->tokens->tokens[server] = kOld;
  f->state->pending_files.set({"/home/u/a.docx"});
  // The name is cleaned before it is stored: outer blanks are trimmed, the direction override
  // (U+202E, three bytes in UTF-8) is dropped and the run of blanks shrinks to one, giving "Acme
  // Corp".
  ASSERT_TRUE(link(server + "/activity", kNew, "u-1", std::string("  Acme\xe2\x80\xae   Corp ")));
  EXPECT_EQ(f->tokens->tokens[server], kNew);
  const auto a = f->settings().accounts[0];
  EXPECT_EQ(a.user_id, "u-1");
  // Linking is given just the user id, so this name has to come from the server's answer about the
  // token.
  EXPECT_EQ(a.user_name, "Ada Lovelace");
  EXPECT_EQ(a.org_name, "Acme Corp");
  ASSERT_TRUE(f->linked());
  EXPECT_EQ(f->sessions.back()->start.token, kNew);
  EXPECT_EQ(f->sessions.back()->start.user_id, "u-1");
  const auto calls = f->take_calls();
  // Parked files are opened after everything else, when the session they need exists, and the list
  // is emptied so they are not opened again.
  EXPECT_EQ(calls.back(), "office /home/u/a.docx");
  EXPECT_TRUE(f->state->pending_files.get().empty());
  // The status may arrive before the logout does, so the test waits for the request. Its bearer
  // must be the replaced token; logging out the new one would end the session just linked.
  auto req = tarsel.server().wait_for_request("POST", "/api/v1/auth/logout");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->bearer_token(), kOld);
  EXPECT_TRUE(test::eventually([&] { return !tarsel.account_for_token(kOld); }));

  // The same token again: no logout, the entry is filled again; a null org name keeps the stored one.
  ASSERT_TRUE(link(server + "/", kNew, "u-1"));
  EXPECT_EQ(logouts(), 1u);
  EXPECT_EQ(f->settings().accounts[0].org_name, "Acme Corp");
}

TEST_F(LinkFixture, UnlinkLogsOutAndForgetsButKeepsTheAccount) {
  ASSERT_TRUE(link(server + "/", kNew, "u-1"));
  EXPECT_EQ(test::await_status([&](StatusDone d) { unlink_session(*f->state, "app://localhost/index.html", std::move(d)); })
                .error()
                .message,
            "forbidden");
  ASSERT_TRUE(test::await_status([&](StatusDone d) { unlink_session(*f->state, server + "/", std::move(d)); }));
  EXPECT_FALSE(f->linked());
  EXPECT_EQ(f->tokens->tokens.count(server), 0u);
  // Checked without waiting, unlike after a relink: the logout has to be finished when
  // unlink_session reports success.
  EXPECT_FALSE(tarsel.account_for_token(kNew));
  EXPECT_EQ(f->settings().accounts[0].user_id, "u-1");
  const auto calls = f->take_calls();
  // Checks that the call was made, not where it falls in the sequence.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "close_secure_browsers"), calls.end());
}

TEST_F(LinkFixture, RemovingTheActiveAccountLogsOutAndLeavesNoServer) {
  ASSERT_TRUE(link(server + "/", kNew, "u-1"));
  // Takes the server address and not a page. With its single account removed, the settings are
  // left with neither a server nor an entry.
  ASSERT_TRUE(test::await_status([&](StatusDone d) { remove_account(*f->state, server, std::move(d)); }));
  EXPECT_FALSE(tarsel.account_for_token(kNew));
  EXPECT_EQ(f->tokens->tokens.count(server), 0u);
  EXPECT_FALSE(f->settings().server);
  EXPECT_TRUE(f->settings().accounts.empty());
  EXPECT_FALSE(f->linked());
}

TEST_F(LinkFixture, ServerChecksGiveUpOnATricklingServerAndSayWhy) {
  using namespace std::chrono_literals;
  // A byte every 100 ms of a 1 MiB answer: the client's own time-outs, which
  // restart with every byte, never fire.
  tarsel.server().fault("GET", "/api/v1/me", fake::Fault::trickled(100ms, 1u << 20));
  // At that pace the full answer would take about 29 hours (1048576 × 0.1 s). The 300 ms limit
  // covers the whole check, so it ends after a few bytes.
  auto st = test::await_status([&](StatusDone d) {
    link_session(*f->state, server + "/", kNew, "u-1", std::nullopt, std::move(d), 300ms);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "network: timed out after 300 ms");
  EXPECT_FALSE(f->linked());
  // The check precedes the store, so giving up leaves no token behind.
  EXPECT_EQ(f->tokens->tokens.count(server), 0u);

  tarsel.server().clear_faults();
  ASSERT_TRUE(link(server + "/", kNew, "u-1"));
  // Unlinking waits on the logout no longer either, and still forgets the token.
  tarsel.server().fault("POST", "/api/v1/auth/logout", fake::Fault::trickled(100ms, 1u << 20));
  // Reports success even though the logout got no complete answer in time: forgetting the token
  // locally does not depend on the server.
  ASSERT_TRUE(test::await_status([&](StatusDone d) { unlink_session(*f->state, server + "/", std::move(d), 300ms); }));
  EXPECT_FALSE(f->linked());
  EXPECT_EQ(f->tokens->tokens.count(server), 0u);
}

// With no server set, there is no address a page could match, so even an https page is refused and
// no sync, session or window call is made.
TEST(UnlinkSession, WithoutServerIsForbiddenAndDoesNothing) {
  AccountFixture f;
  ASSERT_TRUE(test::await_status([&](StatusDone d) { unlink_session(*f.state, "https://a.example/", std::move(d)); })
                  .error()
                  .message == "forbidden");
  EXPECT_TRUE(f.take_calls().empty());
}

}  // namespace
}  // namespace zelvane::shell
