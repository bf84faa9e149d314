#include "securebrowser/secure_browser.hpp"

#include <gtk/gtk.h>
#include <openssl/rand.h>

#include <array>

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
#include "shell/accounts.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "webshell/shell.hpp"
#include "windows/downloads.hpp"
#include "windows/navigation.hpp"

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

// check_secure_url's request: the Tarsel's verdict on the page, or none when
// the check failed. Blocking: runs on the blocking pool.
std::optional<Verdict> ask_tarsel(shell::State& state, const std::string& url, bool uses_gateway) {
  const auto server = state.server_url();
  if (!server || !state.tokens) return std::nullopt;
  const auto token = state.tokens->get_token(*server);
  if (!token) return std::nullopt;
  auto client = net::build_tarsel_client(state.net, false);
  if (!client) return std::nullopt;
  const auto session = net::new_tarsel_session(*server, *token, *client);
  auto request = net::tarsel_request(session, "POST", "/api/v1/secure-browser/check");
  request.headers.emplace_back("Content-Type", "application/json");
  core::json::Value body = core::json::Value::object();
  body["url"] = url;
  request.body = core::json::dump_compact(body);
  auto sent = (*client)->send_blocking(std::move(request));
  if (!sent) return std::nullopt;
  auto checked = net::check_status(std::move(*sent));
  if (!checked) return std::nullopt;
  auto verdict = verdict_from_decision(checked->body, uses_gateway);
  if (!verdict) return std::nullopt;
  return *verdict;
}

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
      alive_(std::make_shared<bool>(true)) {}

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
  if (!reserve_window()) return done(core::fail(std::string(kTooManyWindowsText)));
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
  o.url = args.url;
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
  view.scripts = {{policy_script(args.dlp), true}, {overlay_script(args, labels), false}};
  view.local_pages = {"/sb.html", "/sb.js", "/local.css"};
  o.isolated = std::move(view);

  std::weak_ptr<bool> alive = alive_;
  o.handlers.navigation_async = [this, alive, label, uses_gateway](const webshell::NavigationRequest& request,
                                                                   std::function<void(bool)> answer) {
    if (!alive.lock()) return answer(false);
    on_navigation(label, uses_gateway, request, std::move(answer));
  };
  // WebKit names the main document's new address only once it commits; at
  // the start of a load the view still names the page being left, and acting
  // on that checked (and, once the check came back, reloaded) the page behind
  // the lock instead of closing the window.
  o.handlers.page_committed = [this, alive, label, uses_gateway](const std::string& url) {
    if (alive.lock()) on_page_load(label, uses_gateway, url);
  };
  o.handlers.new_window = [this, alive, label](const std::string& url) {
    auto parsed = core::parse_url(url);
    if (!parsed || !is_http(*parsed)) return;
    // Links aimed at a new window open in this one; never inside WebKit's signal.
    runtime::ui::post([this, alive, label, url] {
      if (!alive.lock() || !state_.shell) return;
      if (auto* w = state_.shell->find(label)) w->load_url(url);
    });
  };
  if (args.dlp.block_downloads) {
    o.handlers.download_requested = [](const std::string&) { return false; };
  } else {
    o.handlers.download_destination = [](const std::string& url, const std::string& name) {
      return windows::on_download_request(url, name);
    };
    o.handlers.download_finished = [this, alive](const std::string&, const std::optional<std::string>& path,
                                                 bool ok) {
      if (alive.lock()) windows::on_download_finished(state_, path, ok);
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
                                           std::function<void(bool)> answer) {
  switch (navigation_verdict(request.url, uses_gateway)) {
    case NavigationVerdict::Allow:
      return answer(true);
    case NavigationVerdict::Refuse:
      return answer(false);
    case NavigationVerdict::Check:
      break;
  }
  const std::string url = request.url;
  const std::string host = normalized_host(url).value_or("");
  const bool from_user = request.from_user;
  const auto* shown = state_.shell ? state_.shell->find(label) : nullptr;
  // What the user asked for, or a window with nothing to show yet (a view
  // names the address it was told to load before that load starts), shows
  // the checking page meanwhile: the view's navigation ends here, so nothing
  // leaves before the verdict, and the site is loaded anew once allowed. One
  // that cannot be loaded anew by its address (a form's body, a step through
  // the history) waits held under the page it leaves, as a page's own
  // sub-frame loads do.
  const bool checking =
      request.replayable && (from_user || (shown && (nothing_shown(shown->url()) || shown->url() == url)));
  if (checking) {
    answer(false);
    show_status(label, "checking", host, "");
  }
  check_url(label, uses_gateway, url, host, [this, label, url, host, from_user, checking, answer](std::optional<Verdict> v) {
    auto* w = state_.shell ? state_.shell->find(label) : nullptr;
    if (!checking) {
      if (v && v->allowed) return answer(true);
      answer(false);
      // A page's own sub-frame loads are refused quietly; what the user asked
      // for, or a window with nothing to show yet, gets the status page.
      if (!w || (!from_user && !nothing_shown(w->url()))) return;
      if (v) return show_status(label, "blocked", host, v->reason);
      return show_status(label, "unavailable", host, "");
    }
    // Only a window still on this check's page moves on: one that has gone
    // elsewhere meanwhile (another site, the lock) keeps what it shows.
    if (!w || w->url() != secure_browser_info_url("checking", host, "")) return;
    if (v && v->allowed) return replace_page(label, url);
    replace_page(label, v ? secure_browser_info_url("blocked", host, v->reason)
                          : secure_browser_info_url("unavailable", host, ""));
  });
}

void SecureBrowserSubsystem::on_page_load(const std::string& label, bool uses_gateway, const std::string& url) {
  if (auto state = info_page_state(url)) {
    if (*state == "locked") {
      std::weak_ptr<bool> alive = alive_;
      runtime::ui::post([this, alive, label] {
        if (!alive.lock() || !state_.shell) return;
        if (auto* w = state_.shell->find(label)) w->close();
      });
    }
    return;
  }
  const auto host = normalized_host(url);
  if (!host) return;
  set_title(label, *host);
  const std::string key = decision_key(uses_gateway, *host);
  if (auto cached = decisions_.cached(key)) {
    if (!cached->allowed) show_status(label, "blocked", *host, cached->reason);
    return;
  }
  if (!uses_gateway) show_status(label, "checking", *host, "");
  check_url(label, uses_gateway, url, *host, [this, label, uses_gateway, url, host = *host](std::optional<Verdict> v) {
    auto* w = state_.shell ? state_.shell->find(label) : nullptr;
    if (!w) return;
    if (!v) {
      if (!uses_gateway) show_status(label, "unavailable", host, "");
      return;
    }
    if (v->allowed) {
      // Back to the page only from its own checking page: a window that has
      // moved on meanwhile (another site, the lock) keeps what it shows.
      const std::string current = w->url();
      if (!uses_gateway && (current == url || current == secure_browser_info_url("checking", host, ""))) {
        w->load_url(url);
      }
      return;
    }
    if (uses_gateway && normalized_host(w->url()) != host) return;  // the user has moved on
    show_status(label, "blocked", host, v->reason);
  });
}

void SecureBrowserSubsystem::check_url(const std::string& label, bool uses_gateway, const std::string& url,
                                       const std::string& host, std::function<void(std::optional<Verdict>)> then) {
  (void)label;
  const std::string key = decision_key(uses_gateway, host);
  std::weak_ptr<bool> alive = alive_;
  shell::State& state = state_;
  DecisionCache& cache = decisions_;
  auto job = [&state, &cache, alive, uses_gateway, url, key, then] {
    std::optional<Verdict> verdict = ask_tarsel(state, url, uses_gateway);
    if (verdict && alive.lock()) cache.store(key, *verdict);
    runtime::ui::post([alive, then, verdict] {
      if (alive.lock()) then(verdict);
    });
  };
  if (!runtime_.post_blocking(job)) then(std::nullopt);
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

void SecureBrowserSubsystem::replace_page(const std::string& label, const std::string& url) {
  if (!state_.shell) return;
  // In place of the checking page, so that Back never returns to a check
  // that is over; loaded outright should the page not take the script.
  const std::string script = "location.replace(" + core::json::dump_compact(core::json::Value(url)) + ")";
  std::weak_ptr<bool> alive = alive_;
  state_.shell->eval(label, script, [this, alive, label, url](core::Result<std::string> done) {
    if (done || !alive.lock() || !state_.shell) return;
    if (auto* w = state_.shell->find(label)) w->load_url(url);
  });
}

void SecureBrowserSubsystem::set_title(const std::string& label, const std::string& host) {
  if (!state_.shell) return;
  if (auto* w = state_.shell->find(label)) {
    w->set_title(std::string(core::translate(state_.lang, "sb_title")) + " — " + host);
  }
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
