/*
 * Runs remote-control sessions and the share panel, from the page commands down to their GTK
 * windows. begin checks the request, asks the user, stores the session in Control, then shows the
 * banner, registers the stop shortcut and starts the idle watchdog. Whoever later takes the
 * session out of Control does the teardown on the main thread. The panel's owner, payload,
 * position and closing flag live in SharePanel, where commands and window signal handlers meet.
 * Window work reaches the main thread through ui::post, or through ui::call when the caller needs
 * the result.
 */
#include "control/control_subsystem.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>

#include "control/desktop.hpp"
#include "control/geometry.hpp"
#include "control/watchdog.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "shell/state.hpp"
#include "webshell/global_shortcut.hpp"
#include "webshell/shell.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::control {

using core::json::Value;

namespace {

// The search resumes behind the inserted value, so a value that contains the key is not expanded
// again and the loop ends. The key must not be empty: an empty one matches at every position and
// the loop would never finish.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Folds A to Z only and ignores the locale; other bytes must match exactly. "Wayland" equals
// "wayland", while a string of another length fails at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The consent dialog may wait on the user for as long as it takes; the
// worker's acknowledgement of the released keys only briefly.
constexpr std::chrono::milliseconds kGateWait{2000};

}  // namespace

// A null pointer means that the variable is unset, which is what getenv returns for it.
DisplaySupport session_support(const char* xdg_session_type, const char* wayland_display, const char* display) {
  if (xdg_session_type && core::is_valid_utf8(xdg_session_type) && ascii_iequals(xdg_session_type, "wayland")) {
    return {false, "wayland"};
  }
  // With both variables set, an X display is on offer beside Wayland, so a session whose type is
  // "x11" or unset passes here. A type of "wayland" has already been refused above.
  if (wayland_display && !display) return {false, "wayland"};
  return {true, std::nullopt};
}

ControlSubsystem::ControlSubsystem(shell::State& state, runtime::Runtime& runtime, webshell::GlobalShortcuts* shortcuts)
    : ControlSubsystem(state, runtime, shortcuts, Options{}) {}

// A clock or sleeper given in Options is used by reference and must outlive this object, whereas
// the opener and the probe are moved in.
ControlSubsystem::ControlSubsystem(shell::State& state, runtime::Runtime& runtime, webshell::GlobalShortcuts* shortcuts,
                                   Options options)
    : state_(state),
      runtime_(runtime),
      shortcuts_(shortcuts),
      sleeper_(options.sleeper ? *options.sleeper : core::steady_sleeper()),
      probe_(options.display_probe ? std::move(options.display_probe) : std::function<bool()>(x_display_usable)) {
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  FacilityOpener opener = options.opener ? std::move(options.opener) : FacilityOpener(open_xtest_facility);
  // Held by shared_ptr, as begin passes this pointer on to the idle watchdog.
  control_ = std::make_shared<Control>(state.lang, clock, std::move(opener));
  // The position file lies beside the settings file. It is read once here, and on_panel_destroyed
  // writes to the same path.
  const auto path = state.settings_path().parent_path() / "share-panel.json";
  panel_ = std::make_shared<SharePanel>(path, read_panel_pos(path));
  // control_status runs on the main thread, which must not open a display
  // connection itself: the answer comes from this probe until control_begin
  // probes again.
  (void)runtime_.post_blocking([this] { display_ok_ = probe_() ? 1 : 0; });
}

ControlSubsystem::~ControlSubsystem() = default;

// ---- remote control -------------------------------------------------------

DisplaySupport ControlSubsystem::display_support() {
  auto s = session_support(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
  // Only a probe that answered 0 withdraws support. The initial -1 counts as usable, so a status
  // asked for before the first probe ends does not report "display".
  if (s.supported && display_ok_.load() == 0) return {false, "display"};
  return s;
}

// The reason is null exactly when supported is true. The active flag covers a session of any
// window, not just one begun by the caller.
Value ControlSubsystem::status() {
  const auto support = display_support();
  Value v = Value::object();
  v["supported"] = support.supported;
  v["reason"] = support.reason ? Value(*support.reason) : Value(nullptr);
  v["permission"] = true;
  v["hotkey"] = std::string(kStopShortcut);
  v["os"] = "linux";
  v["active"] = control_->active_session().has_value();
  return v;
}

std::optional<std::string> ControlSubsystem::active_control_window() {
  if (auto s = control_->active_session()) return s->window;
  return std::nullopt;
}

// A null shortcuts_ reads as not registered, which lets the teardown skip the unregister call
// without a test of its own.
bool ControlSubsystem::stop_hotkey_registered() {
  return shortcuts_ && shortcuts_->is_registered(kStopShortcut);
}

// Call it on the main thread, since it reads banner_generation_. It may be called when no banner
// is open.
void ControlSubsystem::close_control_banner() {
  // Destroyed from the main loop, not here: this may run inside the banner's
  // own close request, whose handler must not outlive its window.
  // A banner built since then belongs to a newer session and stays.
  (void)runtime::ui::post([this, generation = banner_generation_] {
    // For example, a close posted at generation 3 finds 4 here once show_banner has run for the
    // next session, and leaves the new banner alone.
    if (!state_.shell || generation != banner_generation_) return;
    if (webshell::Window* banner = state_.shell->find(kBannerLabel)) banner->close();
  });
  // The shortcut goes at once, while the banner waits for the main loop. The test makes a repeated
  // teardown skip the unregister.
  if (stop_hotkey_registered()) (void)shortcuts_->unregister_shortcut(kStopShortcut);
}

// The payload is a JSON string, so the reason banner is sent as "banner" with its quotes. Without
// a shell the event is dropped.
void ControlSubsystem::emit_control_stop(const std::string& window, std::string_view reason) {
  if (!state_.shell) return;
  (void)state_.shell->emit(window, kControlStopEvent, core::json::dump_compact(Value(std::string(reason))));
}

// Expects a session that was already taken out of Control, as only the visible side is undone
// here. idle_log selects the log line; the page is sent the reason in both cases.
void ControlSubsystem::end_ui(const ControlSession& session, std::string_view reason, bool idle_log) {
  close_control_banner();
  if (idle_log) {
    log::info(log::target::control, "uzaktan denetim hareketsizlikten bitti");
  } else {
    log::info(log::target::control, "uzaktan denetim durduruldu: {}", reason);
  }
  emit_control_stop(session.window, reason);
}

void ControlSubsystem::stop_control(const std::string& reason) {
  // Off the main thread the call queues itself with a copy of the reason and returns, so the
  // session may still be active when the caller goes on.
  if (!runtime::ui::is_main_thread()) {
    (void)runtime::ui::post([this, reason] { stop_control(reason); });
    return;
  }
  // Taking the session decides who tears it down: of two stops in a row only the first gets it, so
  // the page receives one stop event.
  auto taken = control_->take_session();
  if (!taken) {
    // Even without a session, a banner or shortcut that was left behind is removed.
    close_control_banner();
    return;
  }
  end_ui(*taken, reason, false);
}

// Unlike stop_control, this sends the page no stop event. The logged length comes from the steady
// clock, so changes of the wall clock do not distort it, and it is cut to whole seconds: 59.9 s is
// logged as 59.
void ControlSubsystem::end() {
  if (auto taken = control_->take_session()) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(control_->clock().steady_now() - taken->started).count();
    log::info(log::target::control, "uzaktan denetim bitti ({} sn)", secs);
  }
  close_control_banner();
}

// Calls from windows other than the banner are ignored without an error.
void ControlSubsystem::stop_from(const std::string& caller) {
  if (caller == kBannerLabel) stop_control("banner");
}

// Control judges the input; this method turns its verdict into the reply. The teardown after an
// expiry is posted rather than awaited, which keeps the call from blocking on the main thread.
core::Result<Value> ControlSubsystem::remote_input(const std::string& caller, const std::string& controller,
                                                   const Value& ev) {
  auto outcome = control_->remote_input(caller, controller, ev);
  if (outcome.answer == InputAnswer::Accepted) return Value(nullptr);
  if (outcome.expired) {
    // An expired session is torn down as the watchdog would: no banner may
    // keep claiming control that has ended.
    (void)runtime::ui::post([this, session = std::move(*outcome.expired)] { end_ui(session, "idle", true); });
  }
  // Only the session was moved out of outcome, so answer is still intact, and an expired call is
  // refused like the others.
  return core::fail(std::string(input_answer_text(outcome.answer)));
}

void ControlSubsystem::register_stop_shortcut() {
  // The shortcut can still be in place when a newly granted session replaces a running one; it
  // then serves the new session as it is.
  if (stop_hotkey_registered()) return;
  if (!shortcuts_) {
    log::warn(log::target::control, "durdurma kısayolu kaydedilemedi: {}", "no X display for global shortcuts");
    return;
  }
  // A failed registration is only logged, and the session goes on without the shortcut.
  if (auto st = shortcuts_->register_shortcut(kStopShortcut); !st) {
    log::warn(log::target::control, "durdurma kısayolu kaydedilemedi: {}", st.error().message);
  }
}

void ControlSubsystem::show_banner(const ControlSession& session) {
  if (!state_.shell) return;
  if (webshell::Window* old = state_.shell->find(kBannerLabel)) old->close();
  // Raised before the new window is built, so that a close posted for the previous banner no
  // longer matches.
  ++banner_generation_;
  const core::Lang lang = control_->lang;
  const std::string text = replace_all(std::string(core::translate(lang, "control_banner")), "{name}", session.name);
  // Each value is encoded by itself, so a participant's name that contains "&stop=" stays part of
  // the text and cannot add or replace a parameter.
  const std::string query = "lang=" + core::form_urlencode(core::lang_code(lang)) +
                            "&text=" + core::form_urlencode(text) +
                            "&stop=" + core::form_urlencode(core::translate(lang, "control_stop")) +
                            "&hotkey=" + core::form_urlencode(kStopShortcutShown);
  webshell::WindowOptions options;
  options.label = std::string(kBannerLabel);
  options.title = std::string(core::translate(lang, "control_title"));
  options.width = kBannerWidth;
  options.height = kBannerHeight;
  options.url = "app://localhost/control.html?" + query;
  // Created hidden and shown only after it has been placed, so that it does not appear somewhere
  // else first.
  options.visible = false;
  options.resizable = false;
  options.decorated = false;
  options.always_on_top = true;
  options.all_workspaces = true;
  options.dialog = true;
  auto built = state_.shell->create_window(options);
  if (!built) {
    log::warn(log::target::control, "uyarı şeridi açılamadı: {}", built.error().message);
    return;
  }
  webshell::Window* banner = *built;
  make_floating(banner->gtk_window(), banner->web_view(), false);
  // The session's monitor decides the place, not the monitor the meeting window is on.
  const auto [x, y] = banner_position(session.monitor);
  move_physical(banner->gtk_window(), x, y);
  gtk_widget_show(GTK_WIDGET(banner->gtk_window()));
}

// Yields true when control was granted, false when the user did not consent, and an error when the
// request was turned down before a dialog. It must not run on the main thread: waiting for the
// answer there would block the loop that has to deliver it.
core::Result<bool> ControlSubsystem::begin(const std::string& window, BeginArgs args) {
  const std::string controller = sanitize_display_text(args.controller, 200);
  const std::string name = sanitize_display_text(args.name, 120);
  // The test runs on the cleaned text, so a controller made up of spaces or control characters
  // counts as empty and is refused. An empty name is allowed.
  if (controller.empty() || (args.kind != "request" && args.kind != "give")) return core::fail("invalid");
  auto support = session_support(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
  if (!support.supported) return core::fail(support.reason.value_or("unsupported"));
  // Control is offered only where input can actually be injected.
  const bool usable = probe_();
  // Stored even on failure, so that the next control_status reports what this probe found.
  display_ok_ = usable ? 1 : 0;
  if (!usable) return core::fail("display");

  // A participant may ask again and again, and each ask is a dialog that
  // holds a worker until the user answers: one is asked at a time, and a
  // page's asks, which carry no word of a click, come at the pace of the
  // windows pages ask for. Either way the page hears "busy".
  if (asking_.exchange(true)) return core::fail("busy");
  // Clears the flag on every way out of begin. It is built only after the exchange has won, so a
  // call refused as "busy" does not clear the flag of the one still asking.
  struct Asking {
    std::atomic<bool>& flag;
    ~Asking() { flag.store(false); }
  } asking{asking_};
  // Asked after the flag, so a request refused because a dialog is open does not reach the pace
  // check.
  if (!state_.windows().pace_unasked_window()) return core::fail("busy");

  struct Geometry {
    std::vector<MonitorRect> monitors;
    std::optional<Point> centre;
  };
  // Windows and monitors are GTK matters and are read on the main thread. The lambda may capture
  // by reference because ui::call waits for it to finish.
  auto geometry = runtime::ui::call([&]() -> Geometry {
    Geometry g{list_monitors(), std::nullopt};
    // If the requesting window is gone, the centre stays empty and pick_monitor chooses without
    // it.
    if (webshell::Window* w = state_.shell ? state_.shell->find(window) : nullptr) g.centre = window_centre(w->gtk_window());
    return g;
  });
  if (!geometry) return core::fail("display");
  // The result is an index into the monitor list; having none ends the request as "display".
  auto chosen = pick_monitor(geometry->monitors, args.width, args.height, geometry->centre);
  if (!chosen) return core::fail("display");
  const MonitorRect monitor = geometry->monitors[*chosen];

  const core::Lang lang = control_->lang;
  const std::string shown = name.empty() ? "?" : name;
  ConsentTexts texts;
  texts.title = std::string(core::translate(lang, "control_title"));
  texts.message = replace_all(
      replace_all(std::string(core::translate(lang, args.kind == "give" ? "control_give" : "control_request")),
                  "{name}", shown),
      "{hotkey}", kStopShortcutShown);
  texts.allow = std::string(core::translate(lang, "control_allow"));
  texts.deny = std::string(core::translate(lang, "control_deny"));

  // While the user decides, no remote input reaches the desktop: a current
  // controller must not be able to answer the dialog.
  const auto current = control_->active_session();
  // Session ids start at 1, so 0 means that no session is running. The call waits at most 2000 ms
  // for the worker to report the keys released.
  control_->input().close_gate(current ? current->id : 0, kGateWait);
  // Shared between this function and the dialog's callback, which may run long after ui::call has
  // returned.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  auto shown_dialog = runtime::ui::call([&] {
    // Looked up again, since the window may have closed since the geometry was read; the dialog
    // then gets no parent.
    webshell::Window* w = state_.shell ? state_.shell->find(window) : nullptr;
    if (w) w->focus();
    show_consent_dialog(w ? w->gtk_window() : nullptr, texts, [promise](bool v) { promise->set_value(v); });
  });
  bool consent = false;
  // If the main thread could not run the call, no dialog exists to fulfil the promise, and waiting
  // on it would never end. The answer then stays no.
  if (shown_dialog) {
    try {
      consent = answer.get();
    } catch (...) {
      consent = false;
    }
  }
  // Opened before the answer is tested, so that a refusal gives an already running session its
  // input back.
  control_->input().open_gate();
  if (!consent) return false;

  // Read after the answer, so the time the user took to decide counts neither as session length
  // nor towards the 600 s idle limit.
  const auto now = control_->clock().steady_now();
  ControlSession session{controller, shown, window, now, now, monitor, control_->next_session_id()};
  (void)control_->grant(session);
  (void)runtime::ui::call([&] {
    show_banner(session);
    register_stop_shortcut();
  });
  log::info(log::target::control, "uzaktan denetim başladı ({})", args.kind);
  // The watchdog is tied to this session's id. If a later grant has put another session in the
  // slot, the id no longer matches and that session is left alone.
  spawn_idle_watchdog(runtime_.io(), control_, sleeper_, session.id, [this](ControlSession ended) {
    (void)runtime::ui::post([this, ended = std::move(ended)] { end_ui(ended, "idle", true); });
  });
  return true;
}

// ---- share panel ----------------------------------------------------------

std::optional<std::string> ControlSubsystem::share_panel_target() { return panel_->target(); }

// Clearing the owner and setting the flag come before the close, so the destroy handler finds a
// deliberate close and sends no panel_closed message.
void ControlSubsystem::close_share_panel() {
  webshell::Window* w = state_.shell ? state_.shell->find(kSharePanelLabel) : nullptr;
  panel_->with([&](SharePanel::Fields& f) {
    // Set only when there is a window, because it is the destroy handler that clears the flag
    // again.
    f.closing = w != nullptr;
    f.target.reset();
    f.payload.reset();
  });
  // Closed outside with, as the destroy handler enters with itself.
  if (w) w->close();
}

void ControlSubsystem::post_panel_message(const std::string& window, const Value& message) {
  if (!state_.shell || !state_.shell->find(window)) {
    log::warn(log::target::share, "panel komutu iletilemedi: {}", "window " + window + " not found");
    return;
  }
  state_.shell->eval(window, panel_message_script(message));
}

// Runs from the window's destroy signal, whatever caused the close. The last known position is
// written to disk here, or nothing if none was ever recorded.
void ControlSubsystem::on_panel_destroyed() {
  const auto pos = panel_->with([](SharePanel::Fields& f) { return f.pos; });
  if (pos) write_panel_pos(panel_->path(), *pos);
  // Reads and clears the flag in one step, so it applies to this close and not to the next panel.
  const auto [closing, target] = panel_->with([](SharePanel::Fields& f) {
    const bool was = f.closing;
    f.closing = false;
    return std::pair{was, f.target};
  });
  // The owner is told only when the panel went away without being asked to by this class, for
  // instance when the user closed it.
  if (!closing && target && state_.shell && state_.shell->find(*target)) {
    Value message = Value::object();
    message["type"] = "panel_closed";
    post_panel_message(*target, message);
  }
}

core::Status ControlSubsystem::open_panel(const std::string& caller, const Value& payload) {
  if (!valid_share_payload(payload)) return core::fail("invalid");
  // Stored before the window is built, so that the new page can fetch its payload through
  // share_panel_state as soon as it loads.
  panel_->with([&](SharePanel::Fields& f) {
    f.target = caller;
    f.payload = payload;
    f.closing = false;
  });
  return runtime::ui::call([&]() -> core::Status {
    if (!state_.shell) return core::fail("no window shell");
    // An open panel is reused: it gets the new payload as an event, and no turn in the window pace
    // is needed.
    if (state_.shell->find(kSharePanelLabel)) {
      (void)state_.shell->emit(kSharePanelLabel, kSharePanelEvent, core::json::dump_compact(payload));
      return {};
    }
    // A page's loop of open and close would have the always-on-top panel
    // flash as fast as it runs: a new panel takes its turn in the pace of
    // the windows pages ask for.
    if (!state_.windows().pace_unasked_window()) {
      // Takes back the owner and payload stored above; otherwise share_panel_target would name an
      // owner for a panel that was never built.
      panel_->with([](SharePanel::Fields& f) {
        f.target.reset();
        f.payload.reset();
      });
      return core::fail("too-many-windows");
    }
    const auto saved = panel_->with([](SharePanel::Fields& f) { return f.pos; });
    std::vector<LogicalRect> monitors;
    for (const auto& m : list_monitors()) monitors.push_back(logical_rect(m));
    std::optional<LogicalRect> caller_monitor;
    // A caller without a window leaves caller_monitor empty, and panel_position works from the
    // saved place and the monitor list.
    if (webshell::Window* w = state_.shell->find(caller)) {
      if (auto m = window_monitor(w->gtk_window())) caller_monitor = logical_rect(*m);
    }
    const auto [x, y] = panel_position(saved, monitors, caller_monitor);

    webshell::WindowOptions options;
    options.label = std::string(kSharePanelLabel);
    options.title = panel_title(payload);
    options.width = int(kPanelWidth);
    options.height = int(kPanelHeight);
    options.url = "app://localhost/share.html";
    options.visible = false;
    options.resizable = false;
    options.decorated = false;
    options.always_on_top = true;
    options.all_workspaces = true;
    options.dialog = true;
    options.position = std::pair<int, int>{round_saturate(x), round_saturate(y)};
    auto built = state_.shell->create_window(options);
    if (!built) {
      log::warn(log::target::share, "paylaşım paneli açılamadı: {}", built.error().message);
      return std::unexpected(built.error());
    }
    webshell::Window* w = *built;
    GtkWindow* gwin = w->gtk_window();
    make_floating(gwin, w->web_view(), true);
    set_fixed_size(gwin, int(kPanelWidth), int(kPanelHeight));
    // Each move is noted in memory only; the file is written when the window is destroyed. FALSE
    // lets GTK go on handling the event. Both handlers receive this as a plain pointer, so the
    // subsystem must outlive the window.
    g_signal_connect(gwin, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<ControlSubsystem*>(self);
                       if (auto p = logical_position(GTK_WINDOW(widget))) {
                         me->panel().with([&](SharePanel::Fields& f) { f.pos = *p; });
                       }
                       return FALSE;
                     }),
                     this);
    // Connected before the owner is checked below, so a panel closed there also passes through
    // on_panel_destroyed, which resets the closing flag.
    g_signal_connect(gwin, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<ControlSubsystem*>(self)->on_panel_destroyed();
                     }),
                     this);
    gtk_widget_show(GTK_WIDGET(gwin));
    // The closing flag keeps the destroy handler from reporting this close to whoever owns the
    // panel now.
    if (panel_->target() != caller) {
      // The owner changed while the window was being built.
      panel_->with([](SharePanel::Fields& f) { f.closing = true; });
      w->close();
      return {};
    }
    log::info(log::target::share, "paylaşım paneli açıldı");
    return {};
  });
}

core::Status ControlSubsystem::update_panel(const std::string& caller, const Value& payload) {
  if (!valid_share_payload(payload)) return core::fail("invalid");
  const bool is_target = panel_->with([&](SharePanel::Fields& f) {
    // An update from a window that does not own the panel changes nothing and still gets a success
    // reply.
    if (f.target != caller) return false;
    f.payload = payload;
    return true;
  });
  // Sent after with has returned. If no panel is open, the payload is just kept for
  // share_panel_state.
  if (is_target && state_.shell && state_.shell->find(kSharePanelLabel)) {
    (void)state_.shell->emit(kSharePanelLabel, kSharePanelEvent, core::json::dump_compact(payload));
  }
  return {};
}

// Only the owner's request counts; one from another window is dropped silently.
void ControlSubsystem::close_panel(const std::string& caller) {
  if (panel_->target() == caller) close_share_panel();
}

Value ControlSubsystem::panel_state(const std::string& caller) {
  // Other windows get null, the same answer as the panel itself gets when no payload is stored.
  if (caller != kSharePanelLabel) return nullptr;
  return panel_->with([](SharePanel::Fields& f) { return f.payload.value_or(Value(nullptr)); });
}

core::Status ControlSubsystem::resize_panel(const std::string& caller, double width, double height) {
  if (caller != kSharePanelLabel) return core::fail("forbidden");
  webshell::Window* w = state_.shell ? state_.shell->find(kSharePanelLabel) : nullptr;
  if (!w) return core::fail("window share-panel not found");
  // The page's numbers are only a wish: they are clamped first, then rounded to whole units for
  // GTK.
  const auto [cw, ch] = clamp_panel_size(width, height);
  set_fixed_size(w->gtk_window(), round_saturate(cw), round_saturate(ch));
  return {};
}

// Checks run in a fixed order: the caller, then the action, then the meeting window. An unknown
// action is therefore "invalid" even when the meeting is gone.
core::Status ControlSubsystem::panel_action(const std::string& caller, const std::string& action,
                                            const std::optional<std::string>& emoji) {
  if (caller != kSharePanelLabel) return core::fail("forbidden");
  auto message = panel_message(action, emoji);
  if (!message) return core::fail("invalid");
  const auto target = panel_->target();
  // The condition covers both the owner and the shell, so a meeting that was found also proves
  // that target holds a value for the use below.
  webshell::Window* meeting = target && state_.shell ? state_.shell->find(*target) : nullptr;
  if (!meeting) return core::fail("no meeting");
  // These two actions bring the meeting window forward before the message is posted; other actions
  // leave the focus where it is.
  if (action == "open_chat" || action == "focus") meeting->focus();
  post_panel_message(*target, *message);
  return {};
}

}  // namespace zelvane::control
