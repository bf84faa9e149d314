#include "securebrowser/secure_browser.hpp"

#include <gtk/gtk.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "securebrowser/gateway.hpp"
#include "securebrowser/relay/relay.hpp"
#include "securebrowser/scripts.hpp"
#include "securebrowser/web_settings.hpp"
#include "shell/accounts.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "webshell/shell.hpp"
#include "windows/downloads.hpp"
#include "windows/navigation.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::securebrowser {

namespace {

using Outcome = core::Result<core::json::Value>;

std::string random_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a secret no view could use the relay; never fall back to a fixed one.
    throw std::runtime_error("no random bytes for the relay secret");
  }
  return core::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

bool is_http(const core::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// The window shows no page of its own: none yet, or a status page.
bool nothing_shown(const std::string& current) {
  return current.empty() || current == "about:blank" || is_secure_browser_info_page(current);
}

// Lets the main thread reach the subsystem only while it exists.
struct DestroyListener {
  SecureBrowserSubsystem* self;
  std::weak_ptr<bool> alive;
  std::string label;
};

}  // namespace

// One check of a page against the Tarsel. Dropped when a newer check takes
// its place: it is then skipped if not yet sent, cancelled if under way.
struct CheckTask {
  std::string label;
  std::uint64_t id = 0;
  std::string url;
  std::string key;
  bool uses_gateway = false;
  std::atomic<bool> dropped{false};
  std::mutex mu;
  net::RequestHandle request;

  void drop() {
    dropped = true;
    std::lock_guard lock(mu);
    request.cancel();
  }
};

// Takes the token and builds the client for one check at a time on the
// blocking pool (a keyring call may wait), so that checks never hold more
// than one of its threads however many a page starts; the Tarsel's answer is
// then awaited on the client's own thread. Tasks dropped meanwhile leave the
// queue, so it holds no more than the checks in flight.
class CheckLane : public std::enable_shared_from_this<CheckLane> {
 public:
  using Start = std::function<void(const std::shared_ptr<CheckTask>&)>;
  CheckLane(runtime::Runtime& runtime, Start start) : runtime_(runtime), start_(std::move(start)) {}

  bool push(std::shared_ptr<CheckTask> task) {
    std::lock_guard lock(mu_);
    std::erase_if(queue_, [](const auto& t) { return t->dropped.load(); });
    queue_.push_back(std::move(task));
    if (running_) return true;
    running_ = runtime_.post_blocking([self = shared_from_this()] { self->drain(); });
    if (!running_) queue_.pop_back();
    return running_;
  }

 private:
  void drain() {
    for (;;) {
      std::shared_ptr<CheckTask> task;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task->dropped) start_(task);
    }
  }

  runtime::Runtime& runtime_;
  Start start_;
  std::mutex mu_;
  std::deque<std::shared_ptr<CheckTask>> queue_;
  bool running_ = false;
};

namespace {

// The token the last checks used. Each keyring read costs the keyring
// library memory it never gives back, so a page that moves to a new host
// every few milliseconds would grow the process without end: checks share a
// read for a few seconds. Only found tokens are kept, so a sign-in counts at
// once. Used on the check lane, one check at a time.
class TokenMemo {
 public:
  template <class Read>
  std::optional<std::string> get(const std::string& server, Read&& read) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (token_ && server_ == server && now - read_at_ < kTokenReuse) return token_;
    token_ = read();
    server_ = server;
    read_at_ = now;
    return token_;
  }

 private:
  static constexpr std::chrono::seconds kTokenReuse{5};
  std::mutex mu_;
  std::string server_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point read_at_{};
};

// check_secure_url's request: sent for the task, whose verdict (none when
// the check failed) goes to done on the client's thread. Blocking up to the
// send: runs on the check lane.
void ask_tarsel(shell::State& state, TokenMemo& memo, const std::shared_ptr<CheckTask>& task,
                std::function<void(std::optional<Verdict>)> done) {
  const auto server = state.server_url();
  if (!server || !state.tokens) return done(std::nullopt);
  const auto token = memo.get(*server, [&] { return state.tokens->get_token(*server); });
  if (!token) return done(std::nullopt);
  auto client = net::build_tarsel_client(state.net, false);
  if (!client) return done(std::nullopt);
  const auto session = net::new_tarsel_session(*server, *token, *client);
  auto request = net::tarsel_request(session, "POST", "/api/v1/secure-browser/check");
  request.headers.emplace_back("Content-Type", "application/json");
  core::json::Value body = core::json::Value::object();
  body["url"] = task->url;
  request.body = core::json::dump_compact(body);
  const bool uses_gateway = task->uses_gateway;
  std::lock_guard lock(task->mu);
  if (task->dropped) return;
  // The client lives on in the callback until the answer is in.
  task->request = (*client)->send(std::move(request), [client = *client, uses_gateway, done](net::HttpResult sent) {
    if (!sent) return done(std::nullopt);
    auto checked = net::check_status(std::move(*sent));
    if (!checked) return done(std::nullopt);
    auto verdict = verdict_from_decision(checked->body, uses_gateway);
    if (!verdict) return done(std::nullopt);
    done(*verdict);
  });
}

}  // namespace

struct SecureBrowserSubsystem::WindowSetup {
  OpenArgs args;
  std::optional<Gateway> gateway;
  std::shared_ptr<Relay> relay;
};

SecureBrowserSubsystem::SecureBrowserSubsystem(shell::State& state, runtime::Runtime& runtime, std::size_t window_limit)
    : state_(state),
      runtime_(runtime),
      client_user_("zelvane"),
      client_secret_(random_secret()),
      client_authorization_("Basic " + core::base64_encode(client_user_ + ":" + client_secret_)),
      window_limit_(window_limit),
      alive_(std::make_shared<bool>(true)) {
  std::weak_ptr<bool> alive = alive_;
  shell::State& st = state_;
  DecisionCache& cache = decisions_;
  auto memo = std::make_shared<TokenMemo>();
  lane_ = std::make_shared<CheckLane>(runtime_, [this, &st, &cache, alive, memo](const std::shared_ptr<CheckTask>& task) {
    ask_tarsel(st, *memo, task, [this, &cache, alive, task](std::optional<Verdict> verdict) {
      // A window closed meanwhile still has its verdict kept.
      if (verdict && alive.lock()) cache.store(task->key, *verdict);
      if (task->dropped) return;
      runtime::ui::post([this, alive, task, verdict] {
        if (alive.lock()) finish_check(task->label, task->id, verdict);
      });
    });
  });
}

bool SecureBrowserSubsystem::reserve_window() {
  std::lock_guard lock(sessions_mu_);
  if (sessions_.size() + opening_ >= window_limit_) return false;
  ++opening_;
  return true;
}

void SecureBrowserSubsystem::release_window() {
  std::lock_guard lock(sessions_mu_);
  if (opening_ > 0) --opening_;
}

SecureBrowserSubsystem::~SecureBrowserSubsystem() { alive_.reset(); }

std::shared_ptr<Relay> SecureBrowserSubsystem::relay() const {
  std::lock_guard lock(relay_mu_);
  return relay_;
}

std::map<std::string, bool> SecureBrowserSubsystem::sessions() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_;
}

void SecureBrowserSubsystem::open(const shell::Call& call, std::function<void(Outcome)> done) {
  auto args = read_open_args(call.args.object("args"));
  if (!args) return done(std::unexpected(args.error()));
  if (!shell::on_tarsel_origin(state_, call.caller.url)) return done(core::fail("forbidden"));
  if (auto st = check_open_url(args->url); !st) return done(std::unexpected(st.error()));

  auto setup = std::make_shared<WindowSetup>();
  setup->args = std::move(*args);
  if (setup->args.gateway) {
    auto gateway = validate_gateway(*setup->args.gateway);
    if (!gateway) return done(std::unexpected(gateway.error()));
    setup->gateway = std::move(*gateway);
  }
  // Refused like the checks above: before the relay, the gateway or the
  // window number is touched.
  if (!state_.windows().pace_unasked_window() || !reserve_window()) {
    return done(core::fail(std::string(kTooManyWindowsText)));
  }
  if (setup->gateway) {
    std::lock_guard lock(relay_mu_);
    if (!relay_) {
      RelayOptions options;
      if (state_.managed.ca_file) options.ca_file = *state_.managed.ca_file;
      options.client_authorization = client_authorization_;
      auto created = Relay::create(runtime_, std::move(options));
      if (!created) {
        release_window();
        return done(std::unexpected(created.error()));
      }
      relay_ = std::move(*created);
    }
    setup->relay = relay_;
  }
  // The password has done its work; only the encoded form lives on, in the relay.
  if (setup->args.gateway) setup->args.gateway->password.assign(setup->args.gateway->password.size(), '\0');

  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, setup, done] {
    if (!alive.lock()) return done(core::fail(runtime::ui::kClosedText));
    finish_open(setup, done);
  };
  if (!runtime::ui::post(finish)) {
    release_window();
    done(core::fail(runtime::ui::kClosedText));
  }
}

void SecureBrowserSubsystem::finish_open(std::shared_ptr<WindowSetup> setup, std::function<void(Outcome)> done) {
  const OpenArgs& args = setup->args;
  const bool uses_gateway = setup->gateway.has_value();
  // Here, on the main thread, no window's destruction can clear the gateway
  // between this write and the new window's session entry below.
  if (uses_gateway) setup->relay->set_gateway(*setup->gateway);

  const std::uint32_t n = ++window_counter_;
  const std::string label = std::string(kWindowPrefix) + std::to_string(n);
  const std::array<std::string, 4> labels = {
      std::string(core::translate(state_.lang, "sb_back")), std::string(core::translate(state_.lang, "sb_forward")),
      std::string(core::translate(state_.lang, "sb_reload")), std::string(core::translate(state_.lang, "sb_address"))};

  webshell::WindowOptions o;
  o.label = label;
  o.title = std::string(core::translate(state_.lang, "sb_title")) + " — " + normalized_host(args.url).value_or("");
  o.width = 1200;
  o.height = 820;
  o.min_width = 480;
  o.min_height = 360;
  // A first page that needs its check is never handed to the view before its
  // verdict: WebKit opens a connection to an address a view is told to load
  // as soon as it is told, before it asks whether the navigation may happen.
  // The window starts on the checking page instead.
  const bool check_first = navigation_verdict(args.url, uses_gateway) == NavigationVerdict::Check;
  o.url = check_first ? std::string() : args.url;
  o.visible = true;
  // Content protection (disableScreenshots) has no X11 form; nothing else is done for it.
  webshell::IsolatedView view;
  view.ephemeral = args.dlp.private_mode;
  view.data_dir = state_.data_dir / (uses_gateway ? "secure-browser-gw" : "secure-browser");
  if (uses_gateway) {
    view.http_proxy = "http://127.0.0.1:" + std::to_string(setup->relay->port());
    view.proxy_username = client_user_;
    view.proxy_password = client_secret_;
  }
  // The toolbar lives apart from the page's scripts, which can neither press
  // it nor speak for its address field.
  view.scripts = {{policy_script(args.dlp), true, false}, {overlay_script(args, labels), false, true}};
  view.local_pages = {"/sb.html", "/sb.js", "/local.css"};
  view.settings = hold_unasked_requests;
  o.isolated = std::move(view);

  std::weak_ptr<bool> alive = alive_;
  o.handlers.navigation_async = [this, alive, label, uses_gateway](const webshell::NavigationRequest& request,
                                                                   std::function<void(Answer)> answer) {
    if (!alive.lock()) return answer(Answer::Stop);
    on_navigation(label, uses_gateway, request, std::move(answer));
  };
  // What the user asked for, refused and stopped by the page's process where
  // it would have replaced the main document.
  o.handlers.navigation_refused = [this, alive, label](const std::string& url, bool) {
    if (alive.lock()) on_main_refused(label, url);
  };
  // WebKit names the main document's new address only once it commits; at
  // the start of a load the view still names the page being left, and acting
  // on that checked (and, once the check came back, reloaded) the page behind
  // the lock instead of closing the window.
  o.handlers.page_committed = [this, alive, label, uses_gateway](const std::string& url) {
    if (alive.lock()) on_page_load(label, uses_gateway, url);
  };
  o.handlers.new_window = [this, alive, label, uses_gateway](const std::string& url) {
    auto parsed = core::parse_url(url);
    if (!parsed || !is_http(*parsed)) return;
    // Never inside WebKit's signal.
    runtime::ui::post([this, alive, label, uses_gateway, url] {
      if (alive.lock()) on_new_window(label, uses_gateway, url);
    });
  };
  if (args.dlp.block_downloads) {
    o.handlers.download_requested = [](const std::string&) { return false; };
  } else {
    o.handlers.download_destination = [](const std::string& url, const std::string& name) {
      return windows::on_download_request(url, name);
    };
    o.handlers.download_finished = [this, alive](const std::string&, const std::optional<std::string>& path,
                                                 webshell::DownloadEnd end) {
      if (alive.lock()) windows::on_download_finished(state_, path, end);
    };
  }

  if (!state_.shell) {
    release_window();
    return done(core::fail("no window shell"));
  }
  auto window = state_.shell->create_window(o);
  if (!window) {
    release_window();
    return done(std::unexpected(window.error()));
  }
  {
    std::lock_guard lock(sessions_mu_);
    sessions_[label] = uses_gateway;
    --opening_;
  }
  g_signal_connect_data(
      (*window)->gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* l = static_cast<DestroyListener*>(data);
        if (l->alive.lock()) l->self->on_destroyed(l->label);
      }),
      new DestroyListener{this, alive_, label},
      [](gpointer data, GClosure*) { delete static_cast<DestroyListener*>(data); }, GConnectFlags(0));
  (*window)->focus();
  if (check_first) begin_checking(label, uses_gateway, args.url, normalized_host(args.url).value_or(""));
  done(core::json::Value());
}

NavigationVerdict SecureBrowserSubsystem::navigation_verdict(const std::string& url, bool uses_gateway) const {
  auto parsed = core::parse_url(url);
  if (!parsed) return NavigationVerdict::Refuse;
  if (windows::is_app_internal_url(*parsed)) {
    return parsed->path == "/sb.html" ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
  }
  if (parsed->scheme == "about" || parsed->scheme == "blob" || parsed->scheme == "data") return NavigationVerdict::Allow;
  if (!is_http(*parsed)) return NavigationVerdict::Refuse;
  if (const auto server = state_.server_url(); server && windows::same_origin(*server, *parsed)) {
    return NavigationVerdict::Refuse;
  }
  const auto host = normalized_host(*parsed);
  if (!host) return NavigationVerdict::Refuse;
  if (auto cached = decisions_.cached(decision_key(uses_gateway, *host))) {
    return cached->allowed ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
  }
  // Gateway windows load meanwhile (their traffic goes through the gateway);
  // direct windows wait for the verdict before the request leaves.
  return uses_gateway ? NavigationVerdict::Allow : NavigationVerdict::Check;
}

void SecureBrowserSubsystem::on_navigation(const std::string& label, bool uses_gateway,
                                           const webshell::NavigationRequest& request,
                                           std::function<void(Answer)> answer) {
  switch (navigation_verdict(request.url, uses_gateway)) {
    case NavigationVerdict::Allow:
      return answer(Answer::Load);
    case NavigationVerdict::Refuse:
      return answer(Answer::Stop);
    case NavigationVerdict::Check:
      break;
  }
  const std::string url = request.url;
  const std::string host = normalized_host(url).value_or("");
  const bool from_user = request.from_user;
  // A step through the history, or a reload, of the main document cannot be
  // loaded anew by its address: it waits for its verdict where it stands,
  // the window saying meanwhile what is being checked, whether the toolbar
  // or the page's own script took the step. Refused, the blocked page
  // follows the page the user is on, as for a link, and "Go back" returns
  // there.
  if (request.history_main) {
    auto indication = begin_indication(label, host);
    check_url(label, uses_gateway, url, host,
              [this, label, host, answer, indication](const std::optional<Verdict>& v) mutable {
                indication.reset();
                if (v && v->allowed) return answer(Answer::Load);
                answer(Answer::Stop);
                if (v) return show_status(label, "blocked", host, v->reason);
                show_status(label, "unavailable", host, "");
              });
    return;
  }
  const auto* shown = state_.shell ? state_.shell->find(label) : nullptr;
  // The checking page takes the main document's place, so it is shown only
  // where that document is being replaced anyway: for the user's click on a
  // link the top document follows itself, and in a window with nothing to
  // show yet (a view names the address it was told to load before that load
  // starts). The view's navigation ends here, so nothing leaves before the
  // verdict, and the site is loaded anew once allowed; what cannot be loaded
  // anew by its address (a form's body, a step through the history) never
  // takes this way.
  const bool checking = request.replayable &&
                        ((from_user && request.main_frame) ||
                         (shown && (nothing_shown(shown->url()) || shown->url() == url)));
  if (checking) {
    answer(Answer::Stop);
    return begin_checking(label, uses_gateway, url, host);
  }
  // Anything else waits for its verdict where it began, and WebKit, which
  // alone knows the frame it is for, then loads it there: in a frame, or in
  // place of the main document. Meanwhile the window says that the user's
  // own act is being checked, without touching the page.
  std::shared_ptr<void> indication = from_user ? begin_indication(label, host) : nullptr;
  check_url(label, uses_gateway, url, host, [this, label, host, url, from_user, redirect = request.redirect, answer,
                                             indication](const std::optional<Verdict>& v) mutable {
    indication.reset();
    if (v && v->allowed) return answer(Answer::Load);
    if (!state_.shell || !state_.shell->find(label)) return answer(Answer::Stop);
    const std::string status = v ? secure_browser_info_url("blocked", host, v->reason)
                                 : secure_browser_info_url("unavailable", host, "");
    // The user's own navigation: refused where it lands. In the main
    // document the page's process reports it and the status page follows,
    // with the site behind it in the history; a frame stays as it is.
    if (from_user && !redirect) {
      remember_refusal(label, url, status);
      return answer(Answer::StopWhereItLands);
    }
    answer(Answer::Stop);
    // What a script, a frame or a redirect started is refused without a word,
    // unless the window has nothing else to show: it must never put the
    // blocked page in place of the site.
    const auto last = committed_.find(label);
    const std::string committed = last == committed_.end() ? std::string() : last->second;
    if (!nothing_shown(committed)) return;
    // A checking page waits for the user's own navigation, not this one.
    if (auto it = checks_.find(label); it != checks_.end() && it->second.checking) return;
    // A site that its checking page let in and that sent its load on to a
    // refused host leaves that page behind: the refusal takes its place, so
    // that Back never returns to a check that is over.
    if (is_secure_browser_info_page(committed)) return replace_page(label, committed, status);
    if (v) return show_status(label, "blocked", host, v->reason);
    show_status(label, "unavailable", host, "");
  });
}

void SecureBrowserSubsystem::on_new_window(const std::string& label, bool uses_gateway, const std::string& url) {
  auto* w = state_.shell ? state_.shell->find(label) : nullptr;
  if (!w) return;
  // Whatever asked for the window (a link or form aimed at a new one, a
  // script's window.open, with or without an opener), no window is made and
  // the address opens in this one, checked as the window's first page is:
  // WebKit connects to an address a view is told to load at once, before it
  // asks whether the navigation may happen, so a direct window's view is
  // handed only an address with its verdict (a gateway window's traffic goes
  // through the gateway while it is checked).
  switch (navigation_verdict(url, uses_gateway)) {
    case NavigationVerdict::Refuse:
      return;  // as any refused navigation: the window stays on its page
    case NavigationVerdict::Allow:
      return w->load_url(url);
    case NavigationVerdict::Check:
      return begin_checking(label, uses_gateway, url, normalized_host(url).value_or(""));
  }
}

void SecureBrowserSubsystem::remember_refusal(const std::string& label, const std::string& url,
                                              const std::string& status) {
  auto& refusals = waiting_[label].refusals;
  std::erase_if(refusals, [&](const auto& r) { return r.first == url; });
  if (refusals.size() >= kRefusalsKept) refusals.pop_front();
  refusals.emplace_back(url, status);
}

void SecureBrowserSubsystem::on_main_refused(const std::string& label, const std::string& url) {
  auto it = waiting_.find(label);
  if (it == waiting_.end()) return;
  auto& refusals = it->second.refusals;
  auto found = std::find_if(refusals.begin(), refusals.end(), [&](const auto& r) { return r.first == url; });
  if (found == refusals.end()) return;
  const std::string status = found->second;
  refusals.erase(found);
  std::weak_ptr<bool> alive = alive_;
  // Never inside WebKit's signal: the load starts from the main loop.
  runtime::ui::post([this, alive, label, status] {
    if (!alive.lock() || !state_.shell) return;
    if (auto* w = state_.shell->find(label)) w->load_url(status);
  });
}

std::shared_ptr<void> SecureBrowserSubsystem::begin_indication(const std::string& label, const std::string& host) {
  auto* w = state_.shell ? state_.shell->find(label) : nullptr;
  if (!w) return nullptr;
  auto& waiting = waiting_[label];
  if (waiting.indicating++ == 0) waiting.title = w->title();
  w->set_title(std::string(core::translate(state_.lang, "sb_checking")) + " — " + host);
  // Ends with the navigation's wait, answered or dropped, on the main thread.
  std::weak_ptr<bool> alive = alive_;
  return std::shared_ptr<void>(nullptr, [this, alive, label](void*) {
    if (alive.lock()) end_indication(label);
  });
}

void SecureBrowserSubsystem::end_indication(const std::string& label) {
  auto it = waiting_.find(label);
  if (it == waiting_.end() || it->second.indicating == 0) return;
  if (--it->second.indicating > 0) return;
  if (auto* w = state_.shell ? state_.shell->find(label) : nullptr) w->set_title(it->second.title);
}

void SecureBrowserSubsystem::begin_checking(const std::string& label, bool uses_gateway, const std::string& url,
                                            const std::string& host) {
  auto& window = checks_[label];
  Checking checking;
  checking.generation = ++next_check_;
  checking.url = url;
  checking.host = host;
  checking.key = decision_key(uses_gateway, host);
  // The check of a navigation the user has left is not waited for by anyone else: it goes.
  if (window.checking && window.checking->key != checking.key) {
    const std::string old = window.checking->key;
    for (auto it = window.running.begin(); it != window.running.end(); ++it) {
      if (it->key != old || !it->waiters.empty()) continue;
      it->task->drop();
      window.running.erase(it);
      break;
    }
  }
  const std::uint64_t generation = checking.generation;
  window.checking = std::move(checking);
  // The title names the site the checking page stands for.
  set_title(label, host);
  show_status(label, "checking", host, "");
  check_url(
      label, uses_gateway, url, host,
      [this, label, generation](const std::optional<Verdict>& v) {
        auto it = checks_.find(label);
        if (it == checks_.end() || !it->second.checking || it->second.checking->generation != generation) return;
        it->second.checking->verdict = v;
        // However fast the Tarsel was, the verdict waits for its checking page.
        if (it->second.checking->committed) apply_verdict(label);
      },
      true);
}

void SecureBrowserSubsystem::on_checking_committed(const std::string& label, const std::string& url) {
  auto it = checks_.find(label);
  if (it == checks_.end() || !it->second.checking) return;
  auto& checking = *it->second.checking;
  std::optional<std::string> host;
  if (auto parsed = core::parse_url(url)) {
    for (auto& [k, v] : core::parse_form_urlencoded(parsed->query.value_or(""))) {
      if (k == "host") host = v;
    }
  }
  // An earlier checking page, for another host, that committed late.
  if (host != checking.host) return;
  checking.committed = url;
  if (checking.verdict) apply_verdict(label);
}

void SecureBrowserSubsystem::apply_verdict(const std::string& label) {
  auto it = checks_.find(label);
  if (it == checks_.end() || !it->second.checking) return;
  Checking checking = std::move(*it->second.checking);
  it->second.checking.reset();
  const auto& v = *checking.verdict;
  const std::string to = v && v->allowed ? checking.url
                         : v            ? secure_browser_info_url("blocked", checking.host, v->reason)
                                        : secure_browser_info_url("unavailable", checking.host, "");
  replace_page(label, *checking.committed, to);
}

void SecureBrowserSubsystem::on_page_load(const std::string& label, bool uses_gateway, const std::string& url) {
  committed_[label] = url;
  if (auto state = info_page_state(url)) {
    if (*state == "locked") {
      std::weak_ptr<bool> alive = alive_;
      runtime::ui::post([this, alive, label] {
        if (!alive.lock() || !state_.shell) return;
        if (auto* w = state_.shell->find(label)) w->close();
      });
    } else if (*state == "checking") {
      on_checking_committed(label, url);
    }
    return;
  }
  // A site took the window's page: whatever a checking page stood for is over.
  if (auto it = checks_.find(label); it != checks_.end()) it->second.checking.reset();
  const auto host = normalized_host(url);
  if (!host) return;
  set_title(label, *host);
  const std::string key = decision_key(uses_gateway, *host);
  if (auto cached = decisions_.cached(key)) {
    if (!cached->allowed) show_status(label, "blocked", *host, cached->reason);
    return;
  }
  if (!uses_gateway) return begin_checking(label, uses_gateway, url, *host);
  // The page keeps loading through the gateway meanwhile.
  check_url(label, uses_gateway, url, *host, [this, label, host = *host](const std::optional<Verdict>& v) {
    auto* w = state_.shell ? state_.shell->find(label) : nullptr;
    if (!w || !v || v->allowed) return;
    if (normalized_host(w->url()) != host) return;  // the user has moved on
    show_status(label, "blocked", host, v->reason);
  });
}

void SecureBrowserSubsystem::check_url(const std::string& label, bool uses_gateway, const std::string& url,
                                       const std::string& host, Waiter then, bool for_checking) {
  auto& window = checks_[label];
  const std::string key = decision_key(uses_gateway, host);
  auto join = [&](Check& check) {
    if (for_checking) {
      check.for_checking = std::move(then);  // an earlier checking page's is over
      return;
    }
    if (check.waiters.size() >= kWaitersPerCheck) check.waiters.pop_front();  // refuses it
    check.waiters.push_back(std::move(then));
  };
  for (auto& check : window.running) {
    if (check.key == key) return join(check);
  }
  if (window.running.size() >= kChecksPerWindow) {
    // The oldest goes, unless the checking page waits for it.
    auto victim = std::find_if(window.running.begin(), window.running.end(), [&](const Check& c) {
      return !window.checking || c.key != window.checking->key;
    });
    if (victim != window.running.end()) {
      victim->task->drop();
      window.running.erase(victim);
    }
  }
  auto task = std::make_shared<CheckTask>();
  task->label = label;
  task->id = ++next_check_;
  task->url = url;
  task->key = key;
  task->uses_gateway = uses_gateway;
  Check check;
  check.id = task->id;
  check.key = key;
  check.task = task;
  join(check);
  window.running.push_back(std::move(check));
  if (lane_->push(task)) return;
  // Stopping: the check fails, answered from the main loop like any other.
  std::weak_ptr<bool> alive = alive_;
  runtime::ui::post([this, alive, label, id = task->id] {
    if (alive.lock()) finish_check(label, id, std::nullopt);
  });
}

void SecureBrowserSubsystem::finish_check(const std::string& label, std::uint64_t id,
                                          const std::optional<Verdict>& verdict) {
  auto it = checks_.find(label);
  if (it == checks_.end()) return;
  auto& running = it->second.running;
  auto check = std::find_if(running.begin(), running.end(), [id](const Check& c) { return c.id == id; });
  if (check == running.end()) return;  // dropped for a newer one: its answer counts for nothing
  auto waiters = std::move(check->waiters);
  auto for_checking = std::move(check->for_checking);
  running.erase(check);
  if (running.empty() && !it->second.checking) checks_.erase(it);
  // A waiter may start checks of its own: nothing of checks_ is held across.
  for (auto& waiter : waiters) waiter(verdict);
  if (for_checking) for_checking(verdict);
}

void SecureBrowserSubsystem::show_status(const std::string& label, std::string_view state, std::string_view host,
                                         std::string_view reason) {
  const std::string url = secure_browser_info_url(state, host, reason);
  std::weak_ptr<bool> alive = alive_;
  // Never inside WebKit's own signal: the load starts from the main loop.
  runtime::ui::post([this, alive, label, url] {
    if (!alive.lock() || !state_.shell) return;
    if (auto* w = state_.shell->find(label)) w->load_url(url);
  });
}

void SecureBrowserSubsystem::replace_page(const std::string& label, const std::string& from, const std::string& to) {
  if (!state_.shell) return;
  // In place of the checking page, so that Back never returns to a check
  // that is over, and only in that page: a document that has taken its
  // place since keeps its own. Loaded outright should the page not take the
  // script.
  const std::string script = "if (location.href === " + core::json::dump_compact(core::json::Value(from)) +
                             ") location.replace(" + core::json::dump_compact(core::json::Value(to)) + ")";
  std::weak_ptr<bool> alive = alive_;
  state_.shell->eval(label, script, [this, alive, label, from, to](core::Result<std::string> done) {
    if (done || !alive.lock() || !state_.shell) return;
    if (auto* w = state_.shell->find(label); w && w->url() == from) w->load_url(to);
  });
}

void SecureBrowserSubsystem::set_title(const std::string& label, const std::string& host) {
  if (!state_.shell) return;
  const std::string title = std::string(core::translate(state_.lang, "sb_title")) + " — " + host;
  // While the user's act is being checked, the page's title waits its turn.
  if (auto it = waiting_.find(label); it != waiting_.end() && it->second.indicating > 0) {
    it->second.title = title;
    return;
  }
  if (auto* w = state_.shell->find(label)) w->set_title(title);
}

void SecureBrowserSubsystem::stop_gateway_traffic() {
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(relay_mu_);
    relay = relay_;
  }
  if (!relay) return;
  relay->set_gateway(std::nullopt);
  relay->end_tunnels();
}

void SecureBrowserSubsystem::on_destroyed(const std::string& label) {
  // Checks under way still keep their verdicts; nothing waits for them here.
  checks_.erase(label);
  committed_.erase(label);
  waiting_.erase(label);
  bool gateway_left = false;
  bool none_left = false;
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.erase(label);
    for (const auto& [l, gw] : sessions_) gateway_left = gateway_left || gw;
    none_left = sessions_.empty();
  }
  if (!gateway_left) stop_gateway_traffic();
  if (none_left) decisions_.clear();
}

void SecureBrowserSubsystem::close_all() {
  std::weak_ptr<bool> alive = alive_;
  auto run = [this, alive] {
    if (!alive.lock()) return;
    if (state_.shell) {
      for (const auto& label : state_.shell->labels()) {
        if (label.size() < 15 || !label.starts_with(kWindowPrefix)) continue;
        if (auto* w = state_.shell->find(label)) w->close();
      }
    }
    stop_gateway_traffic();
  };
  if (runtime::ui::is_main_thread()) {
    run();
  } else if (!runtime::ui::post(run)) {
    // No main loop any more: the windows are gone with it; the traffic stops here.
    stop_gateway_traffic();
  }
}

Outcome SecureBrowserSubsystem::close(const shell::Call& call) {
  if (!shell::on_tarsel_origin(state_, call.caller.url)) return core::fail("forbidden");
  close_all();
  return core::json::Value();
}

Outcome SecureBrowserSubsystem::update_credentials(const shell::Call& call) {
  auto args = read_gateway_args(call.args.object("gateway"));
  if (!args) return std::unexpected(args.error());
  if (!shell::on_tarsel_origin(state_, call.caller.url)) return core::fail("forbidden");
  auto gateway = validate_gateway(*args);
  if (!gateway) return std::unexpected(gateway.error());
  bool gateway_window = false;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [l, gw] : sessions_) gateway_window = gateway_window || gw;
  }
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(relay_mu_);
    relay = relay_;
  }
  if (gateway_window && relay) relay->set_gateway(std::move(*gateway));
  return core::json::Value();
}

core::Status register_secure_browser_commands(shell::CommandDispatcher& d) {
  auto subsystem_of = [](const shell::Call& c) -> SecureBrowserSubsystem* {
    return c.state ? dynamic_cast<SecureBrowserSubsystem*>(&c.state->secure_browser()) : nullptr;
  };
  for (auto st : {
           d.register_async("secure_browser_open",
                            [subsystem_of](std::shared_ptr<const shell::Call> c, shell::Done done) {
                              auto* sb = subsystem_of(*c);
                              if (!sb) return done(core::fail(shell::unavailable_text(c->command)));
                              sb->open(*c, std::move(done));
                            }),
           d.register_body("secure_browser_update_credentials",
                           [subsystem_of](const shell::Call& c) -> Outcome {
                             auto* sb = subsystem_of(c);
                             if (!sb) return core::fail(shell::unavailable_text(c.command));
                             return sb->update_credentials(c);
                           }),
           d.register_body("secure_browser_close",
                           [subsystem_of](const shell::Call& c) -> Outcome {
                             auto* sb = subsystem_of(c);
                             if (!sb) return core::fail(shell::unavailable_text(c.command));
                             return sb->close(c);
                           }),
       }) {
    if (!st) return st;
  }
  return {};
}

}  // namespace zelvane::securebrowser
