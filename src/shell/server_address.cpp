/*
 * Tests whether a server accepts TCP connections and moves the application onto it, either as a
 * newly chosen server or from the start page to the current one. Name resolution, connects and
 * waiting go through run_blocking to the pool, while window work returns to the main thread
 * through runtime::ui. One early check, kept in state.server_check, is shared: begin_server_check
 * stores it, and hand_over_start_page and open_tarsel compete to take it out. The hand-over does
 * nothing unless a check was begun before it.
 */
#include "shell/server_address.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>

#include "core/server_address.hpp"
#include "core/url.hpp"
#include "runtime/runtime.hpp"
#include "shell/accounts.hpp"
#include "shell/session.hpp"
#include "webshell/app_scheme.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows_api.hpp"
#include "tray/tray_api.hpp"
#include "sync/sync_api.hpp"

namespace zelvane::shell {

namespace {

// The socket is non-blocking so that poll, not the kernel's much longer connect timeout, bounds
// the wait.
bool connect_within(const addrinfo& ai, std::chrono::milliseconds limit) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      // A socket also polls ready when its connect was refused, so readiness alone proves nothing;
      // SO_ERROR is 0 only if the connection was made.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// getaddrinfo takes an IPv6 literal without the URL's brackets: "[::1]" becomes "::1".
std::string strip_brackets(std::string host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  return host;
}

// A server that already has an account is never blocked, and neither is the first one, since the
// list is then empty. The address must be in normal form to match the stored ones.
bool multi_account_blocks(const State& state, const std::string& address) {
  std::lock_guard lock(state.settings.mutex());
  const auto& accounts = state.settings.record().accounts;
  for (const auto& a : accounts) {
    if (a.server == address) return false;
  }
  return state.managed.disable_multi_account && !accounts.empty();
}

}  // namespace

// The limit holds for each resolved address, not for the whole probe: three silent addresses at
// 5000 ms take about 15 s, with the time for resolution on top.
core::Status probe_server_blocking(std::string_view server, std::chrono::milliseconds limit) {
  auto url = core::parse_url(server);
  if (!url || !url->host || url->host->empty()) return core::fail("invalid");
  const std::string host = strip_brackets(*url->host);
  const std::uint16_t port = url->port ? *url->port : core::default_port(url->scheme).value_or(443);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
    return core::fail("unreachable");
  // Frees the list on both the early return from the loop and the failure after it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (connect_within(*ai, limit)) return {};
  }
  return core::fail("unreachable");
}

void probe_server(runtime::Runtime& runtime, std::string server, StatusDone done, std::chrono::milliseconds limit) {
  // Shared because both the job and the refusal branch below need the callback, which has been
  // moved out of the parameter.
  auto shared_done = std::make_shared<StatusDone>(std::move(done));
  const bool posted = runtime.post_blocking([server = std::move(server), shared_done, limit] {
    core::Status st;
    try {
      st = probe_server_blocking(server, limit);
    } catch (const std::exception& e) {
      // An exception becomes a failed status, so the caller still gets its answer.
      st = core::fail(e.what());
    }
    (*shared_done)(std::move(st));
  });
  if (!posted) (*shared_done)(core::fail("runtime stopped"));
}

void run_blocking(State& state, std::function<void()> fn) {
  if (state.runtime) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    (void)state.runtime->post_blocking([shared] { (*shared)(); });
    return;  // refused only while stopping: the program is ending, nothing waits for the answer
  }
  fn();
}

void reset_server_brand(State& state) {
  state.product_name.set("Zelvane Tarsel");
  state.brand_icon.set(std::nullopt);
  state.ui_ready.store(false);
}

bool load_main_url(State& state, const std::string& url) {
  if (!state.shell) return false;
  // Capturing by reference is sound here because call hands back the lambda's result, so url
  // outlives its use.
  auto r = runtime::ui::call([&state, &url] {
    webshell::Window* w = state.shell->find("main");
    if (!w) return false;
    w->load_url(url);
    return true;
  });
  return r && *r;
}

void set_server(State& state, std::string url, StatusDone done) {
  // Checks that change nothing come first, in the order the connect page
  // expects its codes.
  if (core::server_locked(state.managed)) return done(core::fail("locked"));
  auto address = core::normalize_server(url);
  if (!address) return done(std::unexpected(address.error()));
  if (multi_account_blocks(state, *address)) return done(core::fail("locked"));

  // The job outlives this call, so it owns copies of the address and callback; state is only
  // referenced and must outlive the job.
  run_blocking(state, [&state, address = *address, done = std::move(done)] {
    if (auto st = probe_server_blocking(address); !st) return done(st);

    // The old session and sync stop while the record still names the old server. Stopping also
    // raises the session generation, which makes a restart still waiting for its token drop out.
    stop_session(state);
    state.sync().stop();
    {
      // The lock covers only the record's change; restart_session below locks the same mutex again
      // to find the account.
      std::lock_guard lock(state.settings.mutex());
      auto& record = state.settings.record();
      record.server = address;
      core::account_entry(record, address);
    }
    core::save_settings(state.settings);
    reset_server_brand(state);
    add_runtime_capability(state, address);
    state.tray_api().apply_brand();
    // Reads the server and its account from the settings, so it must follow the record's change.
    // With a runtime the token lookup is queued, and done may run before the new session exists.
    restart_session(state);
    state.windows().navigate_main("/activity");
    state.tray_api().refresh();
    done({});
  });
}

// server and begun are settled before the check is shared; mu guards outcome, which stays empty
// while the probe runs.
struct ServerCheck {
  std::string server;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Status> outcome;
};

void begin_server_check(State& state) {
  const auto server = state.server_url();
  if (!server || !state.runtime) return;
  auto check = std::make_shared<ServerCheck>();
  check->server = *server;
  // Stored before the job is queued, so a page that calls early finds the check and waits for it
  // instead of probing twice.
  state.server_check.set(check);
  run_blocking(state, [check] {
    core::Status st = probe_server_blocking(check->server);
    std::lock_guard lock(check->mu);
    check->outcome = std::move(st);
    check->cv.notify_all();
  });
}

namespace {

// Age counts from the start of the probe, not its end: one begun 9 s ago is usable even if still
// running, one begun 11 s ago is not.
bool check_usable(const ServerCheck& check, const std::string& server) {
  return check.server == server && std::chrono::steady_clock::now() - check.begun <= kServerCheckFresh;
}

core::Status wait_for_outcome(ServerCheck& check) {
  std::unique_lock lock(check.mu);
  // The predicate returns at once for a finished check and ignores spurious wake-ups.
  check.cv.wait(lock, [&] { return check.outcome.has_value(); });
  return *check.outcome;
}

// The outcome of the check begun at set-up for `server`, waited for on this
// pool thread; none when there is none, or it is of another server or old.
std::optional<core::Status> take_server_check(State& state, const std::string& server) {
  // The exchange empties the slot even when the check proves unusable, so a retry after a failure
  // probes afresh.
  auto check = state.server_check.exchange(nullptr);
  if (!check || !check_usable(*check, server)) return std::nullopt;
  return wait_for_outcome(*check);
}

std::string tarsel_target(const std::string& server) { return server + "/activity"; }

}  // namespace

void open_tarsel(State& state, StatusDone done) {
  const auto server = state.server_url();
  if (!server) return done(core::fail("no-server"));
  run_blocking(state, [&state, server = *server, done = std::move(done)] {
    auto checked = take_server_check(state, server);
    if (!checked) checked = probe_server_blocking(server);
    if (!*checked) return done(*checked);
    const std::string target = tarsel_target(server);
    if (state.shell && core::parse_url(target)) {
      // Only the start page calls this, from the main window: once that
      // window has left its local pages (hand_over_start_page went first, and
      // the Tarsel page may since have moved on), the call is stale.
      (void)runtime::ui::call([&state, &target] {
        webshell::Window* w = state.shell->find("main");
        // The added slash keeps a longer origin that merely begins with the same characters from
        // matching.
        if (w && w->url().starts_with(std::string(webshell::kAppOrigin) + "/")) w->load_url(target);
      });
    }
    // Success means the server answered; it is reported even when no window was moved.
    done({});
  });
}

void hand_over_start_page(State& state) {
  const auto server = state.server_url();
  auto check = state.server_check.get();
  if (!server || !check || !check_usable(*check, *server)) return;
  // The check stays in the slot during the wait, so the page's own call can still take it, and a
  // failed outcome is left there for that call.
  run_blocking(state, [&state, check, server = *server] {
    if (!wait_for_outcome(*check)) return;
    // Whoever takes the check goes on: the page's own call may have been first.
    const bool taken = state.server_check.with([&](auto& current) {
      // Comparing and clearing happen in one step under the slot's lock, so only one side wins,
      // and a newer check put there meanwhile is left alone.
      if (current != check) return false;
      current = nullptr;
      return true;
    });
    if (!taken) return;
    const std::string target = tarsel_target(server);
    if (!state.shell || !core::parse_url(target)) return;
    // Nothing waits for this post, so target is captured by value.
    runtime::ui::post([&state, target] {
      webshell::Window* w = state.shell->find("main");
      if (w && w->url() == kStartPageUrl) w->load_url(target);
    });
  });
}

}  // namespace zelvane::shell
