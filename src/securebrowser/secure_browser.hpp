#pragma once
// The secure browser: restricted windows for sites the Tarsel protects, their
// shared state (relay, verdict cache, open windows, window numbers), the
// per-host checks and the three page commands.
//
// Which navigations show the checking page (windows without a gateway): only
// those that surely replace the main document, since WebKit does not say
// which frame any other navigation is for. That is the first page, the
// user's click on a link of the top document that the top document follows
// itself (no target, or _self, _top, _parent, read as the link stands once
// the page's own click handlers have run), and an address typed into the
// window's own address field (the toolbar runs in a script world of ours,
// which the page can neither see nor imitate). Back, Forward and Reload
// cannot be loaded anew by address: they wait in place, and a refusal puts
// the blocked page after the page the user is on. Everything else (a link
// aimed at a frame, a frame's own link or script, a link in a frame aimed at
// the whole window, a form's POST) waits for its check where it began, and
// WebKit loads it in the frame it targets once the host is allowed. A
// request for a new window opens the address in this window instead, so a
// page never gets a window to script.
//
// Threading: the commands' main-thread parts, the window handlers and the
// destroy listener run on the main thread; open() starts on a runtime worker
// and finishes on the main thread; a page check takes its token on a lane of
// the blocking pool that holds one thread at most, waits for the Tarsel on
// the HTTP client's own thread and answers on the main thread, where each
// window's checks are kept. close_all() may be called from any thread.
// Every change of the relay's gateway happens on the main thread, so an open
// and the close of the last gateway window can never interleave. The relay,
// sessions and decisions locks are each held for one short step and never
// two at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "securebrowser/page_checks.hpp"
#include "securebrowser/secure_browser_api.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::webshell {
class Window;
}  // namespace zelvane::webshell

namespace zelvane::shell {
class State;
class CommandDispatcher;
struct Call;
}  // namespace zelvane::shell

namespace zelvane::webshell {
struct NavigationRequest;
enum class NavigationAnswer;
}

namespace zelvane::securebrowser {

class Relay;
class CheckLane;
struct CheckTask;

inline constexpr std::string_view kWindowPrefix = "secure-browser-";

// Windows open (or being opened) at once. Each has a web process of its
// own; past this an open is refused rather than let the pages exhaust memory.
inline constexpr std::size_t kMaxSecureWindows = 16;
inline constexpr std::string_view kTooManyWindowsText = "too many windows";

// Checks a window has in flight at once. More than one, since a page's frames
// may need several new hosts together; a newer check past this drops the
// oldest, whose answer is then ignored and whose navigations are refused.
inline constexpr std::size_t kChecksPerWindow = 4;
// Navigations waiting for one check; past this the oldest is refused.
inline constexpr std::size_t kWaitersPerCheck = 32;
// Refusals of the user's navigations a window keeps until it hears where
// they landed; one in a frame is never heard of again.
inline constexpr std::size_t kRefusalsKept = 8;

// What a secure-browser window does with a navigation before its verdict.
enum class NavigationVerdict { Allow, Refuse, Check };

class SecureBrowserSubsystem final : public SecureBrowserApi {
 public:
  SecureBrowserSubsystem(shell::State& state, runtime::Runtime& runtime, std::size_t window_limit = kMaxSecureWindows);
  ~SecureBrowserSubsystem() override;

  // close_secure_browsers.
  void close_all() override;

  // secure_browser_open: done answers null or the error text.
  void open(const shell::Call& call, std::function<void(core::Result<core::json::Value>)> done);
  core::Result<core::json::Value> update_credentials(const shell::Call& call);
  core::Result<core::json::Value> close(const shell::Call& call);

  // secure_navigation_allowed, before the asynchronous check of direct windows.
  NavigationVerdict navigation_verdict(const std::string& url, bool uses_gateway) const;

  // Seen by tests.
  std::shared_ptr<Relay> relay() const;
  DecisionCache& decisions() { return decisions_; }
  std::map<std::string, bool> sessions() const;
  // "Basic ..." that the relay wants from our views.
  const std::string& client_authorization() const { return client_authorization_; }

 private:
  struct WindowSetup;
  void finish_open(std::shared_ptr<WindowSetup> setup, std::function<void(core::Result<core::json::Value>)> done);
  // A place among the windows open at once, held from the checks of open()
  // until its window is recorded in sessions_ or the open fails.
  bool reserve_window();
  void release_window();
  void on_destroyed(const std::string& label);
  void on_page_load(const std::string& label, bool uses_gateway, const std::string& url);
  // A page asked for a new window on url (http or https).
  void on_new_window(const std::string& label, bool uses_gateway, const std::string& url);
  using Answer = webshell::NavigationAnswer;
  void on_navigation(const std::string& label, bool uses_gateway, const webshell::NavigationRequest& request,
                     std::function<void(Answer)> answer);
  // The user's navigation to url was refused with status, the status page's
  // address, until the page's process says whether it was the main document's.
  void remember_refusal(const std::string& label, const std::string& url, const std::string& status);
  void on_main_refused(const std::string& label, const std::string& url);
  // The window's title says that the user's act to host is being checked
  // while the returned handle lives.
  std::shared_ptr<void> begin_indication(const std::string& label, const std::string& host);
  void end_indication(const std::string& label);
  using Waiter = std::function<void(const std::optional<Verdict>&)>;
  // Runs then with the verdict on the main thread: joins the window's check
  // for the same key, or starts one; a dropped check never calls it. The
  // checking page's own waiter is never dropped for the others.
  void check_url(const std::string& label, bool uses_gateway, const std::string& url, const std::string& host,
                 Waiter then, bool for_checking = false);
  void finish_check(const std::string& label, std::uint64_t id, const std::optional<Verdict>& verdict);
  // The window shows the checking page for url until its verdict.
  void begin_checking(const std::string& label, bool uses_gateway, const std::string& url, const std::string& host);
  void on_checking_committed(const std::string& label, const std::string& url);
  void apply_verdict(const std::string& label);
  void show_status(const std::string& label, std::string_view state, std::string_view host, std::string_view reason);
  // Replaces the window's page (and its history entry) by `to`, only while
  // that page is still `from`.
  void replace_page(const std::string& label, const std::string& from, const std::string& to);
  void set_title(const std::string& label, const std::string& host);
  void stop_gateway_traffic();

  shell::State& state_;
  runtime::Runtime& runtime_;
  std::string client_user_;
  std::string client_secret_;
  std::string client_authorization_;

  mutable std::mutex relay_mu_;
  std::shared_ptr<Relay> relay_;
  DecisionCache decisions_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, bool> sessions_;
  std::size_t opening_ = 0;  // reserved places not yet in sessions_
  const std::size_t window_limit_;
  std::atomic<std::uint32_t> window_counter_{0};

  // Main thread only: each window's checks in flight and the navigation its
  // checking page stands for.
  struct Check {
    std::uint64_t id = 0;
    std::string key;
    std::shared_ptr<CheckTask> task;
    std::deque<Waiter> waiters;
    Waiter for_checking;
  };
  struct Checking {
    std::uint64_t generation = 0;
    std::string url;  // where the window goes once allowed
    std::string host;
    std::string key;
    // The checking page as WebKit named it on commit; the verdict acts only
    // in that document, never in the page being left.
    std::optional<std::string> committed;
    std::optional<std::optional<Verdict>> verdict;  // set once the check answered
  };
  struct WindowChecks {
    std::deque<Check> running;  // oldest first
    std::optional<Checking> checking;
  };
  std::map<std::string, WindowChecks> checks_;
  // Main thread only: each window's user navigations waiting for their
  // verdict in place, and refusals waiting to learn where they landed.
  struct Waiting {
    int indicating = 0;
    std::string title;  // shown again once nothing is being checked
    std::deque<std::pair<std::string, std::string>> refusals;  // url, status page
  };
  std::map<std::string, Waiting> waiting_;
  // The document each window last committed: its view's own address names a
  // load still under way.
  std::map<std::string, std::string> committed_;
  std::uint64_t next_check_ = 0;
  std::shared_ptr<CheckLane> lane_;
  std::shared_ptr<bool> alive_;
};

core::Status register_secure_browser_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::securebrowser
