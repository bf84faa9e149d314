#include "webshell/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"
#include "webshell/cookie_store.hpp"
#include "webshell/deep_link_facility.hpp"
#include "webshell/download_room.hpp"
#include "webshell/outside_destroy.hpp"
#include "webshell/protocol.hpp"
#include "webshell/storage_bound.hpp"
#include "webshell/web_extension/store_protocol.hpp"
#include "webshell/web_memory.hpp"
#include "runtime/ui.hpp"

namespace zelvane::webshell {

struct Shell::Impl {
  Config config;
  WebKitWebContext* context = nullptr;
  std::filesystem::path extensions_dir;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // Contexts of isolated views, by data folder and proxy.
  std::map<std::string, WebKitWebContext*> isolated;
  std::unique_ptr<StorageBound> storage;
  std::vector<std::unique_ptr<CookieStore>> cookie_stores;
  bool tearing_down = false;

  void keep_cookies(WebKitWebsiteDataManager* data, const std::filesystem::path& data_dir);

  WebKitWebContext* isolated_context(const IsolatedView& v);

  ~Impl() {
    tearing_down = true;
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows) labels.push_back(label);
    for (const auto& label : labels) {
      auto it = windows.find(label);
      if (it != windows.end()) it->second->close();
    }
    windows.clear();
    for (auto& [key, ctx] : isolated) {
      g_signal_handlers_disconnect_by_data(ctx, this);
      g_object_unref(ctx);
    }
    if (context) {
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
  }

  // Whether a download or print dialog may go ahead now (Config::spend).
  bool spend(Spend what, bool by_user) const {
    if (!config.spend) return by_user;
    try {
      return config.spend(what, by_user);
    } catch (const std::exception& e) {
      log::error(log::target::app, "spend check failed: {}", e.what());
      return false;
    }
  }

  std::optional<std::string> check(std::string_view command, std::string_view label, std::string_view url) const {
    if (!config.check) return fmt::format("Command {} not allowed by ACL", command);
    try {
      return config.check(command, label, url);
    } catch (const std::exception& e) {
      log::error(log::target::app, "permission check failed for {}: {}", command, e.what());
      return fmt::format("Command {} not allowed by ACL", command);
    }
  }
};

// Reaches the private parts of Window from the GTK callbacks below.
struct ShellAccess {
  static Window::Press& press(Window& w) { return w.last_press_; }
  static void mark_destroyed(Window& w) { w.destroyed_ = true; }
  static WebViewHandlers& handlers(Window& w) { return w.handlers_; }
  static bool& by_user(Window& w) { return w.by_user_; }
  static std::optional<std::chrono::steady_clock::time_point>& act(Window& w) { return w.act_; }
  static std::deque<std::string>& user_urls(Window& w) { return w.user_urls_; }
  static bool& page_download(Window& w) { return w.page_download_; }
  static bool& page_print(Window& w) { return w.page_print_; }
  static bool& first_download_by_user(Window& w) { return w.first_download_by_user_; }
  static ProcessRevival& revival(Window& w) { return w.revival_; }
  static std::unique_ptr<Window> make(std::string label, GtkWindow* win, WebKitWebView* view) {
    return std::unique_ptr<Window>(new Window(std::move(label), win, view));
  }
};

namespace {

struct Binding {
  Shell::Impl* impl;
  Window* window;
  // Refused navigations that may be a sub-frame's, let go ahead until the
  // page's own process or their response tells whose they are (main thread
  // only), oldest first. A sub-frame's that the page's process turned away
  // is never heard of again: the cap bounds them.
  std::deque<std::string> held;
  // Addresses a user's gesture sent a navigation to since the main frame's
  // last load started: WebKit tells of the gesture when it asks about the
  // navigation, not when the load it becomes starts.
  std::set<std::string> gestures;
  // The address of the top document's own link the user last clicked
  // (kTopLink), or typed into the window's own address field
  // (kTypedAddressHandler), until WebKit asks about the next navigation; a
  // new press or key in the view forgets it.
  std::string top_link;
  bool top_link_typed = false;
  // Keys held down in the view (hardware key codes): their auto-repeats are
  // the same press, not new acts.
  std::set<std::uint16_t> held_keys;
  // What an isolated view answers its proxy's authentication request with.
  std::string proxy_username;
  std::string proxy_password;
};

std::string valid_utf8(std::string_view text) { return core::utf8_replace_invalid(text); }

// The view's Binding while its window lives, for answers that come later.
constexpr const char* kBindingKey = "zelvane-binding";

// At a load's start WebKit still names the page being left as the view's
// address, so a page that leaves by itself (a link, a script, a form) would
// be reported as reloading what it shows. The page's process names the
// document its main frame starts to load just before (kLoading), and only
// when that address changes: a load stopped at its start leaves the page's
// process naming it, and loading it again sends nothing new. So the view
// keeps the last address named, as the page's process still holds it, and
// never forgets it after a load: a retried address would otherwise be taken
// for the page being left.
constexpr const char* kLoadingKey = "zelvane-loading";

void set_loading_uri(WebKitWebView* view, const char* uri) {
  g_object_set_data_full(G_OBJECT(view), kLoadingKey, g_strdup(uri), g_free);
}

// The address a load that starts (or is redirected) now is for.
std::string started_uri(WebKitWebView* view) {
  if (const auto* loading = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLoadingKey))) return loading;
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Answers a page message; the WebKit objects are touched on the main thread only.
Responder responder_for(std::string command, WebKitUserMessage* message) {
  g_object_ref(message);
  return Responder::to_sink(std::move(command), [message](bool ok, std::string text) {
    auto send = [message, ok, text = valid_utf8(text)] {
      WebKitUserMessage* reply =
          webkit_user_message_new(protocol::kReply, g_variant_new(protocol::kReplyType, ok, text.c_str()));
      webkit_user_message_send_reply(message, reply);
      g_object_unref(message);
    };
    if (runtime::ui::is_main_thread()) {
      send();
    } else {
      // Closed hand-off: the loop has ended and the page with it.
      runtime::ui::post(std::move(send));
    }
  });
}

void handle_invoke(Shell::Impl& impl, Window& window, WebKitUserMessage* message, GVariant* params) {
  const char* command = nullptr;
  const char* args = nullptr;
  const char* uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &command, &args, &uri, &main_frame);
  Responder reply = responder_for(command, message);
  if (auto refusal = impl.check(command, window.label(), uri)) {
    reply.reject(std::move(*refusal));
    return;
  }
  PageCall call{command, args, CallContext{window.label(), uri, main_frame != FALSE}};
  bool known = false;
  if (impl.config.dispatcher) {
    try {
      known = impl.config.dispatcher(call, reply);
    } catch (const std::exception& e) {
      log::error(log::target::app, "command {} failed: {}", call.command, e.what());
      reply.reject(fmt::format("Command {} failed", call.command));
      return;
    }
  }
  if (!known) reply.reject(not_found_text(call.command));
}

void handle_drag(Shell::Impl& impl, Window& window, WebKitUserMessage* message, GVariant* params) {
  const char* kind = nullptr;
  const char* uri = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&sb)", &kind, &uri, &main_frame);
  const std::string_view k(kind);
  const std::string_view command = k == "move" ? kDragMoveCommand : kToggleMaximizeCommand;
  Responder reply = responder_for(std::string(command), message);
  if (k != "move" && k != "toggle-maximize") {
    reply.reject(fmt::format("unknown drag kind {}", k));
    return;
  }
  if (auto refusal = impl.check(command, window.label(), uri)) {
    reply.reject(std::move(*refusal));
    return;
  }
  if (k == "move") {
    window.begin_move_drag();
  } else {
    window.toggle_maximize();
  }
  reply.resolve("null");
}

template <class F>
auto guarded(const char* what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::error(log::target::app, "{} handler failed: {}", what, e.what());
  } catch (...) {
    log::error(log::target::app, "{} handler failed", what);
  }
  return decltype(fn())();
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  const std::string_view name(webkit_user_message_get_name(message));
  GVariant* params = webkit_user_message_get_parameters(message);
  if (name == protocol::kInvoke && params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kInvokeType))) {
    handle_invoke(*b->impl, *b->window, message, params);
    return TRUE;
  }
  if (name == protocol::kDrag && params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kDragType))) {
    handle_drag(*b->impl, *b->window, message, params);
    return TRUE;
  }
  if (name == protocol::kLoading && params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kLoadingType))) {
    const char* uri = nullptr;
    g_variant_get(params, "(&s)", &uri);
    set_loading_uri(b->window->web_view(), uri);
    return TRUE;
  }
  if (name == protocol::kTopLink && params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kTopLinkType))) {
    const char* uri = nullptr;
    g_variant_get(params, "(&s)", &uri);
    b->top_link = uri;
    b->top_link_typed = false;
    return TRUE;
  }
  if (name == protocol::kRefused && params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kRefusedType))) {
    const char* uri = nullptr;
    g_variant_get(params, "(&s)", &uri);
    // Only an address this view refused: the message names it, never decides it.
    if (auto it = std::find(b->held.begin(), b->held.end(), std::string_view(uri)); it != b->held.end()) {
      const std::string url = *it;
      b->held.erase(it);
      auto& h = ShellAccess::handlers(*b->window);
      if (h.navigation_refused) guarded("navigation", [&] { h.navigation_refused(url, false); });
    }
    return TRUE;
  }
  return FALSE;
}

// The window's own address field, from the program's script world, which
// the page can neither see nor call: the user pressed Enter on this address
// and the top document moves there next.
void on_typed_address(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The field's text goes into an address; none longer than a view would load.
  if (text && std::string_view(text).size() <= 8192) {
    b->top_link = text;
    b->top_link_typed = true;
  }
  g_free(text);
}

// How long a press or key the page did nothing with still counts as the
// user's asking. A handler that fetches something first and then opens what
// it fetched takes well under a second or two; a page's timer minutes after a
// click that started nothing is no one's asking. Browsers give a click's
// activation a life of the same few seconds, so pages that work there work
// here.
constexpr std::chrono::seconds kActLife{5};

// The user's own press or key in the view, seen before the page gets it:
// the one effect on the desktop it may have is still to come. A new act
// takes the place of an unused one and starts its life again.
void grant_act(Binding& b) { ShellAccess::act(*b.window) = core::system_clock().steady_now(); }

// Uses the user's act for an effect; false when there is none left or it
// has outlived kActLife. Monotonic time: a change of the wall clock neither
// revives an old act nor ends a fresh one.
bool take_act(Window& w) {
  const auto granted = std::exchange(ShellAccess::act(w), std::nullopt);
  return granted && core::system_clock().steady_now() - *granted <= kActLife;
}

// A key held down is one act, however long it repeats: a page that turns
// each keydown into a window or a download must not get a stream of them
// from one key. Its release, or the window losing the focus (the release
// then goes elsewhere), ends the hold.
constexpr std::size_t kHeldKeysCap = 32;

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (b->held_keys.size() >= kHeldKeysCap) b->held_keys.clear();
  if (b->held_keys.insert(event->hardware_keycode).second) grant_act(*b);
  b->top_link.clear();
  return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  static_cast<Binding*>(data)->held_keys.erase(event->hardware_keycode);
  return FALSE;
}

gboolean on_touch(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type == GDK_TOUCH_BEGIN) grant_act(*static_cast<Binding*>(data));
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (event->type == GDK_BUTTON_PRESS) grant_act(*b);
  // Seen before the page sees the press: a link clicked earlier and never
  // followed names nothing this act starts.
  b->top_link.clear();
  if (event->button == GDK_BUTTON_PRIMARY &&
      (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)) {
    auto& press = ShellAccess::press(*b->window);
    press.valid = true;
    press.button = static_cast<int>(event->button);
    press.root_x = static_cast<int>(event->x_root);
    press.root_y = static_cast<int>(event->y_root);
    press.time = event->time;
  }
  return FALSE;
}

bool notify_event(Shell::Impl& impl, Window& window, WindowEvent event) {
  if (impl.tearing_down || !impl.config.on_window_event) return false;
  try {
    return impl.config.on_window_event(window, event);
  } catch (const std::exception& e) {
    log::error(log::target::app, "window event handler failed: {}", e.what());
    return false;
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  return notify_event(*b->impl, *b->window, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  notify_event(*b->impl, *b->window, WindowEvent::FocusIn);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  b->held_keys.clear();
  notify_event(*b->impl, *b->window, WindowEvent::FocusOut);
  return FALSE;
}

// Another program destroyed the window on the X server (outside_destroy.hpp):
// a closed window. What the user's close runs, runs first (a control banner
// ends its control, the main window's notice that the program still runs);
// GTK then destroys the widget and on_destroy cleans up as for any close.
gboolean on_destroyed_from_outside(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  log::info(log::target::app, "{} penceresi başka bir program tarafından kapatıldı", b->window->label());
  notify_event(*b->impl, *b->window, WindowEvent::CloseRequested);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  Shell::Impl& impl = *b->impl;
  Window& window = *b->window;
  // The view may outlive its window (WebKit holds references); it must not
  // reach this binding once the window has gone.
  g_signal_handlers_disconnect_by_data(window.web_view(), b);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.web_view()), b);
  g_object_set_data(G_OBJECT(window.web_view()), kBindingKey, nullptr);
  ShellAccess::mark_destroyed(window);
  notify_event(impl, window, WindowEvent::Destroyed);
  auto it = impl.windows.find(window.label());
  if (it != impl.windows.end() && it->second.get() == &window) impl.windows.erase(it);
}

bool scheme_is_http(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

constexpr std::size_t kHeldCap = 32;

// Lets a refused navigation go ahead while the page's process turns its
// request away (kHold): sent before the answer, since the page's process
// reads its messages in order. The main frame's is reported back (kRefused).
void hold_in_page(Binding& b, const std::string& url, bool any_frame) {
  if (b.held.size() >= kHeldCap) b.held.pop_front();
  b.held.push_back(url);
  WebKitUserMessage* hold =
      webkit_user_message_new(protocol::kHold, g_variant_new(protocol::kHoldType, valid_utf8(url).c_str(), any_frame));
  webkit_web_view_send_message_to_page(b.window->web_view(), hold, nullptr, nullptr, nullptr);
}

// A policy decision answered later. WebKit keeps the navigation waiting until
// it is used or ignored; one never answered is ignored when dropped.
class PendingDecision {
 public:
  static std::function<void(NavigationAnswer)> answer_for(WebKitWebView* view, WebKitPolicyDecision* decision,
                                                          std::string url) {
    auto pending = std::shared_ptr<PendingDecision>(new PendingDecision(view, decision, std::move(url)),
                                                    [](PendingDecision* p) {
                                                      if (runtime::ui::is_main_thread()) {
                                                        delete p;
                                                      } else if (!runtime::ui::post([p] { delete p; })) {
                                                        // The main loop is gone; so is WebKit's interest in the answer.
                                                        p->decision_ = nullptr;
                                                        p->view_ = nullptr;
                                                        delete p;
                                                      }
                                                    });
    return [pending](NavigationAnswer answer) { pending->answer(answer); };
  }
  ~PendingDecision() {
    if (decision_) answer(NavigationAnswer::Stop);
    if (view_) g_object_unref(view_);
  }

 private:
  PendingDecision(WebKitWebView* view, WebKitPolicyDecision* decision, std::string url)
      : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
        decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))),
        url_(std::move(url)) {}
  void answer(NavigationAnswer answer) {
    if (!decision_) return;
    WebKitPolicyDecision* d = decision_;
    decision_ = nullptr;
    if (answer == NavigationAnswer::StopWhereItLands) {
      // Only while the window lives: its page process is the one told.
      auto* b = view_ ? static_cast<Binding*>(g_object_get_data(G_OBJECT(view_), kBindingKey)) : nullptr;
      if (b && scheme_is_http(url_)) {
        hold_in_page(*b, url_, true);
      } else {
        answer = NavigationAnswer::Stop;
      }
    }
    if (answer == NavigationAnswer::Stop) {
      webkit_policy_decision_ignore(d);
    } else {
      webkit_policy_decision_use(d);
    }
    g_object_unref(d);
  }
  WebKitWebView* view_;
  WebKitPolicyDecision* decision_;
  std::string url_;
};

// An isolated view's proxy asks for credentials: the view's own, once per
// attempt; any other authentication is left to WebKit.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (!webkit_authentication_request_is_for_proxy(request) || b->proxy_username.empty()) return FALSE;
  if (webkit_authentication_request_is_retry(request)) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  WebKitCredential* credential = webkit_credential_new(b->proxy_username.c_str(), b->proxy_password.c_str(),
                                                       WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

constexpr std::size_t kGestureCap = 16;

// A step through the history or a reload that moves the main document: the
// window's history holds only top-document addresses, and a reload of the
// main document asks for the address the view shows. A frame's step or
// reload asks for the frame's own address.
bool is_history_main(WebKitWebView* view, WebKitNavigationType kind, const std::string& url) {
  if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    const char* shown = webkit_web_view_get_uri(view);
    return shown && url == shown;
  }
  if (kind != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) return false;
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
  // WebKit may already have moved the current entry to the step's target.
  WebKitBackForwardListItem* current = webkit_back_forward_list_get_current_item(list);
  const char* current_uri = current ? webkit_back_forward_list_item_get_uri(current) : nullptr;
  bool found = current_uri && url == current_uri;
  for (GList* items : {webkit_back_forward_list_get_back_list(list), webkit_back_forward_list_get_forward_list(list)}) {
    for (GList* l = items; l && !found; l = l->next) {
      const char* uri = webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(l->data));
      found = uri && url == uri;
    }
    g_list_free(items);
  }
  return found;
}

// Whether the navigation is the user's: WebKit saw a gesture, and the act
// behind it was not used yet. A page's handler of one click may start many
// navigations inside the gesture (frames, links it clicks itself); only the
// first is the user's.
bool note_gesture(Binding& b, WebKitNavigationAction* action, const std::string& url) {
  const bool user = webkit_navigation_action_is_user_gesture(action) && take_act(*b.window);
  if (user) {
    if (b.gestures.size() >= kGestureCap) b.gestures.clear();
    b.gestures.insert(url);
    auto& urls = ShellAccess::user_urls(*b.window);
    if (urls.size() >= kGestureCap) urls.pop_front();
    urls.push_back(url);
  } else {
    b.gestures.erase(url);
  }
  return user;
}

// WebKit asks the same question for the main frame and for sub-frames and does
// not say which. A refused address that a sub-frame may be loading (no user
// gesture, not a link or a form) goes ahead, held: the page's process turns
// the main frame's request for it away before it leaves (kHold, kRefused).
// Should that process not be told in time, the response, which names the
// main frame's own resource, is the last place it is stopped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* b = static_cast<Binding*>(data);
  auto& h = ShellAccess::handlers(*b->window);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && h.navigation_async) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    note_gesture(*b, action, url);
    // Names the one navigation WebKit asks about next, if any.
    const std::string top_link = std::exchange(b->top_link, {});
    const bool typed = std::exchange(b->top_link_typed, false);
    guarded("navigation", [&] {
      const auto kind = webkit_navigation_action_get_navigation_type(action);
      const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
      NavigationRequest request;
      request.url = url;
      request.from_user = webkit_navigation_action_is_user_gesture(action);
      // A script's move of the top document (the address field's) has no link kind.
      const bool kind_fits = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                             (typed && kind == WEBKIT_NAVIGATION_TYPE_OTHER);
      request.main_frame = request.from_user && kind_fits && url == top_link;
      request.redirect = webkit_navigation_action_is_redirect(action);
      request.replayable = kind != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
                           kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED &&
                           (method == nullptr || std::string_view(method) == "GET");
      request.history_main = !request.redirect && is_history_main(b->window->web_view(), kind, url);
      h.navigation_async(request, PendingDecision::answer_for(b->window->web_view(), decision, url));
      return true;
    });
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    const bool user = note_gesture(*b, action, url);
    b->top_link.clear();
    if (!h.navigation) return FALSE;
    if (guarded("navigation", [&] { return h.navigation(url); })) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    const bool from_user = gesture || webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER;
    if (!from_user && scheme_is_http(url)) {
      hold_in_page(*b, url, false);
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only a gesture tells the user's own: a script's synthetic click is a
    // link's navigation too.
    if (h.navigation_refused) guarded("navigation", [&] { h.navigation_refused(url, user); });
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string url = uri ? uri : "";
    if (auto it = std::find(b->held.begin(), b->held.end(), url); it != b->held.end()) {
      b->held.erase(it);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        webkit_policy_decision_ignore(decision);
        if (h.navigation_refused) guarded("navigation", [&] { h.navigation_refused(url, false); });
        return TRUE;
      }
    }
    // What the view cannot show is saved instead of silently dropped.
    if (h.download_destination && !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// window.print(): the user's act opens the print dialog; a page may ask once
// per load on its own (a print view that prints as it opens), at the pace of
// such requests across all views. Refused, the page is told it was handled.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  Window& w = *b->window;
  if (take_act(w) && b->impl->spend(Spend::Print, true)) return FALSE;
  if (!ShellAccess::page_print(w) && b->impl->spend(Spend::Print, false)) {
    ShellAccess::page_print(w) = true;
    return FALSE;
  }
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "istenmeyen yazdırma");
  if (gate->admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "istenmeden açılan bir yazdırma penceresi reddedildi ({} penceresi)", w.label());
  }
  return TRUE;
}

// A file or colour chooser comes only with the user's act (WebKit asks for a
// gesture too), one per act: a handler that opens many gets one.
gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  if (take_act(*static_cast<Binding*>(data)->window)) return FALSE;
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean on_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer data) {
  if (take_act(*static_cast<Binding*>(data)->window)) return FALSE;
  webkit_color_chooser_request_cancel(request);
  return TRUE;
}

// Pages get no permission of the desktop's (location, camera, notifications,
// clipboard, ...), as WebKit's defaults have it; the pointer lock, which
// WebKit would grant unasked, only for the user's act, and Escape ends it.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request) && take_act(*static_cast<Binding*>(data)->window)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Whatever ended the view's web process, its page comes back (process_revival.hpp).
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (b->impl->tearing_down) return;
  const ProcessEnd why = reason == WEBKIT_WEB_PROCESS_CRASHED                    ? ProcessEnd::Crashed
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? ProcessEnd::MemoryLimit
                                                                                : ProcessEnd::Ended;
  revive_after_process_end(*b->window, ShellAccess::revival(*b->window), why);
}

// window.close() from a page: a close request like the window's own button.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  gtk_window_close(b->window->gtk_window());
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Window& window = *static_cast<Binding*>(data)->window;
  auto& h = ShellAccess::handlers(window);
  if (h.new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    // The load in progress keeps its own answer. A click's handler may ask
    // for any number of windows inside its gesture: the first is the user's.
    const bool user = webkit_navigation_action_is_user_gesture(action) && take_act(window);
    const bool load_by_user = std::exchange(ShellAccess::by_user(window), user);
    guarded("new-window", [&] { h.new_window(url); });
    ShellAccess::by_user(window) = load_by_user;
  }
  return nullptr;  // windows are only ever opened by the shell itself
}

// Holds a view unmapped while its first page loads (WindowOptions).
class FirstPageHold {
 public:
  static void attach(WebKitWebView* view, std::string first_url) {
    auto* self = new FirstPageHold(view, std::move(first_url));
    self->cap_ = g_timeout_add(kCapMs, on_cap, self);
    self->handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), self);
  }

 private:
  static constexpr guint kCapMs = 2000;
  static constexpr guint kSettleMs = 300;

  FirstPageHold(WebKitWebView* view, std::string first_url)
      : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), first_(std::move(first_url)) {}

  static gboolean on_cap(gpointer data) {
    auto* self = static_cast<FirstPageHold*>(data);
    self->cap_ = 0;
    self->reveal();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_settled(gpointer data) {
    auto* self = static_cast<FirstPageHold*>(data);
    self->settled_ = 0;
    self->reveal();
    return G_SOURCE_REMOVE;
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<FirstPageHold*>(data);
    if (event == WEBKIT_LOAD_STARTED && self->first_ != started_uri(view)) return self->reveal();
    if (event == WEBKIT_LOAD_FINISHED && self->settled_ == 0) self->settled_ = g_timeout_add(kSettleMs, on_settled, self);
  }

  // Shows the view unless its window has gone meanwhile, and ends the hold.
  // The window found nothing to focus when it was mapped: the view takes
  // the keyboard focus a shown view would have had.
  void reveal() {
    GtkWidget* view = GTK_WIDGET(view_);
    if (GtkWidget* window = gtk_widget_get_parent(view)) {
      gtk_widget_show(view);
      if (GTK_IS_WINDOW(window) && !gtk_window_get_focus(GTK_WINDOW(window))) gtk_widget_grab_focus(view);
    }
    if (cap_) g_source_remove(cap_);
    if (settled_) g_source_remove(settled_);
    g_signal_handler_disconnect(view_, handler_);
    g_object_unref(view_);
    delete this;
  }

  WebKitWebView* view_;
  std::string first_;
  guint cap_ = 0;
  guint settled_ = 0;
  gulong handler_ = 0;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  auto& h = ShellAccess::handlers(*b->window);
  if (event == WEBKIT_LOAD_STARTED) {
    // A page loads: whatever a gone process held back is moot.
    ShellAccess::revival(*b->window).drop_held();
    ShellAccess::by_user(*b->window) = b->gestures.contains(started_uri(view));
    b->gestures.clear();
  }
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    // A server redirect starts the load over at another address.
    if (h.page_load) guarded("page-load", [&] { h.page_load(started_uri(view), false); });
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: it may again start one download and one print on its own.
    // A page shown in a window opened for a download ends the click's claim.
    ShellAccess::first_download_by_user(*b->window) = false;
    ShellAccess::page_download(*b->window) = false;
    ShellAccess::page_print(*b->window) = false;
    if (h.page_committed) guarded("page-committed", [&] { h.page_committed(url); });
    return;
  }
  if (h.page_load) guarded("page-load", [&] { h.page_load(url, true); });
}

// A download outlives the window that started it: it keeps its own copy of
// the window's download handlers.
struct DownloadJob {
  std::function<std::optional<std::string>(const std::string&, const std::string&)> destination;
  std::function<void(const std::string&, const std::optional<std::string>&, DownloadEnd)> finished;
  std::string url;
  WebKitDownload* download = nullptr;  // whose data this job is
  DownloadWatch::Id id = 0;
  // The destination given to WebKit, claimed for it, and what WebKit made
  // there: the only files the download may remove.
  std::optional<DownloadFiles> files;
  bool failed = false;
  bool no_space = false;
  bool ended = false;
  ~DownloadJob();
};

// The downloads running, by their id in the watch (main thread only).
std::map<DownloadWatch::Id, DownloadJob*>& running_downloads() {
  static std::map<DownloadWatch::Id, DownloadJob*> running;
  return running;
}

DownloadWatch& download_watch();

// Every way a download ends comes here, once: WebKit's finished signal (after
// a failure of any kind, a cancel of ours, or the end), the end of the process
// writing it, the quit, and the download object's end without a word. What
// did not end whole leaves no file, and the window's handler tells the user.
void end_download(DownloadJob& job) {
  if (job.ended) return;
  job.ended = true;
  running_downloads().erase(job.id);
  // Stopped by the watch, even when WebKit finished it before the cancel
  // arrived: its partial file was emptied meanwhile.
  if (download_watch().remove(job.id)) job.no_space = true;
  const DownloadEnd end = job.no_space ? DownloadEnd::NoSpace : job.failed ? DownloadEnd::Failed : DownloadEnd::Done;
  if (end != DownloadEnd::Done && job.files) job.files->remove_made();
  if (!job.finished) return;
  std::optional<std::string> path;
  if (job.files) path = job.files->destination().string();
  guarded("download", [&] { job.finished(job.url, path, end); });
}

DownloadJob::~DownloadJob() {
  if (ended) return;
  failed = true;
  end_download(*this);
}

// The watch found the room gone: these downloads are cancelled (their files
// go when they end).
void stop_for_room(const std::vector<DownloadWatch::Id>& ids) {
  for (const auto id : ids) {
    const auto it = running_downloads().find(id);
    if (it == running_downloads().end() || it->second->no_space) continue;
    it->second->no_space = true;
    webkit_download_cancel(it->second->download);
  }
}

// WebKit's network process ended under the download, and WebKit never tells
// of it. A download it had already finished (its partial file moved onto the
// destination) ends whole; the rest failed.
void on_writer_gone(DownloadWatch::Id id) {
  const auto it = running_downloads().find(id);
  if (it == running_downloads().end()) return;
  DownloadJob& job = *it->second;
  if (!job.files || !job.files->whole()) job.failed = true;
  end_download(job);
}

DownloadWatch& download_watch() {
  // Lives as long as the process; its thread ends with it.
  static auto* watch = new DownloadWatch(DownloadWatch::Hooks{
      .no_room = [](std::vector<DownloadWatch::Id> ids) { runtime::ui::post([ids] { stop_for_room(ids); }); },
      .writer_gone = [](DownloadWatch::Id id) { runtime::ui::post([id] { on_writer_gone(id); }); },
  });
  return *watch;
}

// Every download gets its destination here, from the window's handler: WebKit's
// own choice is never kept, as WebKit removes what it finds at a destination it
// cannot create. The destination is claimed before WebKit is given it, so a
// second download decided at the same moment takes another name; a taken name
// fails the download and the file stays.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  const auto path = guarded("download", [&] { return job->destination(job->url, suggested ? suggested : ""); });
  gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    g_free(uri);
    job->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  std::optional<std::uint64_t> expected;
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const guint64 length = webkit_uri_response_get_content_length(response); length > 0) expected = length;
  }
  // Weighed before a byte is written (download_room.hpp): given a
  // destination, WebKit writes a Blob or data: address whole before a cancel
  // reaches it.
  if (!download_watch().admit(job->id, *path, expected)) {
    g_free(uri);
    job->no_space = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  job->files = DownloadFiles::claim(*path);
  if (!job->files) {
    g_free(uri);
    job->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // The claimed file is the download's own, for WebKit to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_created_destination(WebKitDownload*, gchar*, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (!job->files) return;
  job->files->created();
  download_watch().created(job->id);
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadJob*>(data)->failed = true; }

void on_download_finished(WebKitDownload*, gpointer data) { end_download(*static_cast<DownloadJob*>(data)); }

// A download the user's act led to goes ahead within the pace of acts: one
// its navigation became, or the first of a window the act opened for it (a
// clicked attachment opens a window of its own and downloads there). One
// nobody asked for (a hidden frame, a script), or the user's past the pace
// of acts, is let through once per page load, at the pace of such downloads
// across all views; the rest are cancelled before a byte is written, the
// log counts them at its gate's pace, and the window's handler tells the user.
bool admit_download(Shell::Impl& impl, Window& owner, const std::string& url, bool& by_user) {
  // The window opened for it already took the act's turn.
  if (std::exchange(ShellAccess::first_download_by_user(owner), false)) {
    by_user = true;
    return true;
  }
  auto& urls = ShellAccess::user_urls(owner);
  if (auto it = std::find(urls.begin(), urls.end(), url); it != urls.end()) {
    urls.erase(it);
    by_user = true;
    if (impl.spend(Spend::Download, true)) return true;
  } else if (!ShellAccess::page_download(owner) && impl.spend(Spend::Download, false)) {
    ShellAccess::page_download(owner) = true;
    return true;
  }
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "istenmeyen indirme");
  if (gate->admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "tıklanmadan başlayan bir indirme reddedildi ({} penceresi)", owner.label());
  }
  return false;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& impl = *static_cast<Shell::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* owner = nullptr;
  for (const auto& [label, w] : impl.windows) {
    if (view && w->web_view() == view) owner = w.get();
  }
  if (!owner) return;
  const auto& h = ShellAccess::handlers(*owner);
  std::string url;
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) url = uri;
  }
  // A view with no place for downloads (local pages, call windows) saves
  // none, as one that refuses them.
  if (!h.download_destination || (h.download_requested && !guarded("download", [&] { return h.download_requested(url); }))) {
    webkit_download_cancel(download);
    return;
  }
  bool by_user = false;
  if (!admit_download(impl, *owner, url, by_user)) {
    webkit_download_cancel(download);
    if (h.download_refused) guarded("download", [&] { h.download_refused(url, by_user); });
    return;
  }
  auto* job = new DownloadJob;
  job->destination = h.download_destination;
  job->finished = h.download_finished;
  job->url = url;
  job->download = download;
  job->id = download_watch().next_id();
  g_object_set_data_full(G_OBJECT(download), "zelvane-download", job,
                         [](gpointer p) { delete static_cast<DownloadJob*>(p); });
  running_downloads()[job->id] = job;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), job);
}

std::filesystem::path executable_dir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  std::filesystem::path p(exe);
  g_free(exe);
  return p.parent_path();
}

struct EvalJob {
  Shell::EvalDone done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  core::Result<std::string> out;
  if (!value) {
    out = core::fail(error ? error->message : "script evaluation failed");
    if (error) g_error_free(error);
  } else {
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      if (gchar* text = jsc_value_to_json(value, 0)) {
        json = text;
        g_free(text);
      }
    }
    g_object_unref(value);
    out = std::move(json);
  }
  if (job->done) job->done(std::move(out));
}

}  // namespace

std::filesystem::path default_extensions_dir() {
  if (const char* env = g_getenv("ZELVANE_WEB_EXTENSIONS_DIR"); env && *env) return env;
  const auto dir = executable_dir();
  const auto beside = dir / "web-extensions";
  std::error_code ec;
  if (std::filesystem::exists(beside / protocol::kExtensionFile, ec)) return beside;
  return (dir / ".." / "lib" / "zelvane-tarsel" / "web-extensions").lexically_normal();
}

// Cookies on disk in the context's data folder (cookie_store.hpp); a
// context whose folder cannot hold them keeps them in memory for the run.
void Shell::Impl::keep_cookies(WebKitWebsiteDataManager* data, const std::filesystem::path& data_dir) {
  auto store = CookieStore::open(data, data_dir);
  if (!store) {
    log::warn(log::target::app, "çerezler diske yazılamayacak, bellekte kalacak: {}", store.error().text());
    return;
  }
  cookie_stores.push_back(std::move(*store));
}

WebKitWebContext* Shell::Impl::isolated_context(const IsolatedView& v) {
  const std::string key = v.data_dir.string() + "\n" + v.http_proxy;
  if (!v.ephemeral) {
    if (auto it = isolated.find(key); it != isolated.end()) return it->second;
  }
  WebKitWebsiteDataManager* data = nullptr;
  if (v.ephemeral) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Pages meet WebKit's quota on plain values; what passes it (Blobs) the
    // storage bound weighs and clears.
    data = new_bounded_data_manager(v.data_dir, v.data_dir / "cache");
    storage->watch(data, v.data_dir, v.data_dir / "cache", false);
    keep_cookies(data, v.data_dir);
  }
  if (!v.http_proxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(v.http_proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  WebKitWebContext* ctx = new_bounded_web_context(data);
  g_object_unref(data);
  // The extension without its page bridge, so its pages get no page API: it
  // only tells where the user's acts land.
  webkit_web_context_set_web_extensions_directory(ctx, extensions_dir.c_str());
  GVariantBuilder init;
  g_variant_builder_init(&init, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&init, "{sv}", protocol::kInitIsolated, g_variant_new_boolean(TRUE));
  g_variant_builder_add(&init, "{sv}", store_protocol::kInitPrivate, g_variant_new_boolean(v.ephemeral));
  webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_builder_end(&init));
  std::vector<std::string> allowed = v.local_pages;
  AssetLookup assets = config.assets;
  register_app_scheme(ctx, [assets, allowed](std::string_view path_with_query) -> std::optional<SchemeResponse> {
    const auto path = path_with_query.substr(0, path_with_query.find_first_of("?#"));
    if (!assets || std::find(allowed.begin(), allowed.end(), path) == allowed.end()) return std::nullopt;
    return assets(path_with_query);
  });
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), this);
  if (!v.ephemeral) isolated.emplace(key, ctx);
  return ctx;
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

core::Result<std::unique_ptr<Shell>> Shell::create(Config config) {
  runtime::ui::init();
  auto dir = config.extensions_dir.empty() ? default_extensions_dir() : config.extensions_dir;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / protocol::kExtensionFile, ec)) {
    return core::fail(fmt::format("page bridge {} not found in {}", protocol::kExtensionFile, dir.string()));
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  treat_outside_destroy_as_close();
  // Before the first context: WebKit reads it as it starts a network process.
  bound_webkit_memory();
  impl->storage = std::make_unique<StorageBound>(impl->config.web_temp_dir, impl->config.own_origin);
  // The folders WebKit chose by itself for the default context, named so the
  // data stays where it is; the quotas can only be set on a new manager.
  const char* prgname = g_get_prgname();
  const std::string name = prgname && *prgname ? prgname : kWindowClass;
  const std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / name;
  const std::filesystem::path cache_dir = std::filesystem::path(g_get_user_cache_dir()) / name;
  WebKitWebsiteDataManager* data = new_bounded_data_manager(data_dir, cache_dir, data_dir);
  impl->storage->watch(data, data_dir, cache_dir, true);
  impl->keep_cookies(data, data_dir);
  impl->context = new_bounded_web_context(data);
  g_object_unref(data);
  impl->extensions_dir = dir;
  webkit_web_context_set_web_extensions_directory(impl->context, dir.c_str());
  GVariantBuilder init;
  g_variant_builder_init(&init, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&init, "{sv}", protocol::kInitPageApi,
                        g_variant_new_string(valid_utf8(impl->config.page_api_script).c_str()));
  webkit_web_context_set_web_extensions_initialization_user_data(impl->context, g_variant_builder_end(&init));
  register_app_scheme(impl->context, impl->config.assets);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl.get());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

core::Result<Window*> Shell::create_window(const WindowOptions& options) {
  if (options.label.empty()) return core::fail("window label is empty");
  if (impl_->windows.contains(options.label)) {
    return core::fail(fmt::format("a window labelled {} already exists", options.label));
  }
  WebKitWebView* view = nullptr;
  if (options.isolated) {
    WebKitWebContext* context = impl_->isolated_context(*options.isolated);
    if (!context) return core::fail("could not create the web view's context");
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_in_world(scripts, protocol::kTypedAddressHandler,
                                                                         protocol::kActsWorld);
    for (const auto& script : options.isolated->scripts) {
      const auto frames = script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
      WebKitUserScript* us =
          script.own_world
              ? webkit_user_script_new_for_world(script.source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 protocol::kActsWorld, nullptr, nullptr)
              : webkit_user_script_new(script.source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, us);
      webkit_user_script_unref(us);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (options.isolated->settings) options.isolated->settings(settings);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts,
                                        "settings", settings, nullptr));
    g_object_unref(scripts);
    g_object_unref(settings);
    if (options.isolated->ephemeral) bound_private_window(view);
    // An ephemeral context belongs to its one view, which holds it.
    if (options.isolated->ephemeral) g_object_unref(context);
  } else {
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl_->context));
  }
  GtkWindow* gwin = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (impl_->config.app) gtk_window_set_application(gwin, reinterpret_cast<GtkApplication*>(impl_->config.app));
  gtk_container_add(GTK_CONTAINER(gwin), GTK_WIDGET(view));
  if (options.view_after_first_page && !options.url.empty()) {
    FirstPageHold::attach(view, options.url);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }

  auto owned = ShellAccess::make(options.label, gwin, view);
  Window* window = owned.get();
  impl_->windows.emplace(options.label, std::move(owned));

  window->set_title(options.title);
  gtk_window_set_default_size(gwin, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) window->set_min_size(options.min_width, options.min_height);
  gtk_window_set_resizable(gwin, options.resizable);
  // A window the user cannot resize takes its content's request, and a web
  // view asks for more height than a strip or a call prompt has: the asked
  // size becomes the request, so such a window is as small as it was made.
  if (!options.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), options.width, options.height);
  gtk_window_set_decorated(gwin, options.decorated);
  if (options.always_on_top) gtk_window_set_keep_above(gwin, TRUE);
  if (options.all_workspaces) gtk_window_stick(gwin);
  if (options.dialog) gtk_window_set_type_hint(gwin, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (options.centered) gtk_window_set_position(gwin, GTK_WIN_POS_CENTER);
  if (options.position) gtk_window_move(gwin, options.position->first, options.position->second);
  ShellAccess::handlers(*window) = options.handlers;
  ShellAccess::first_download_by_user(*window) = options.opened_by_user;

  // The binding lives as long as the window widget (freed with the destroy handler's closure).
  auto* binding = new Binding{impl_.get(), window, {}, {}, {}, false, {}, {}, {}};
  if (options.isolated) {
    binding->proxy_username = options.isolated->proxy_username;
    binding->proxy_password = options.isolated->proxy_password;
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), binding);
    g_signal_connect(webkit_web_view_get_user_content_manager(view),
                     (std::string("script-message-received::") + protocol::kTypedAddressHandler).c_str(),
                     G_CALLBACK(on_typed_address), binding);
  }
  g_object_set_data(G_OBJECT(view), kBindingKey, binding);
  auto free_binding = [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); };
  g_signal_connect_data(gwin, "destroy", G_CALLBACK(on_destroy), binding, free_binding, GConnectFlags(0));
  g_signal_connect(gwin, "delete-event", G_CALLBACK(on_delete), binding);
  g_signal_connect(gwin, "destroy-event", G_CALLBACK(on_destroyed_from_outside), binding);
  g_signal_connect(gwin, "focus-in-event", G_CALLBACK(on_focus_in), binding);
  g_signal_connect(gwin, "focus-out-event", G_CALLBACK(on_focus_out), binding);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), binding);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), binding);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), binding);
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_key_release), binding);
  g_signal_connect(view, "touch-event", G_CALLBACK(on_touch), binding);
  g_signal_connect(view, "print", G_CALLBACK(on_print), binding);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), binding);
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(on_color_chooser), binding);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), binding);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), binding);
  g_signal_connect(view, "create", G_CALLBACK(on_create), binding);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), binding);

  if (impl_->config.on_window_created) impl_->config.on_window_created(*window);
  if (!options.url.empty()) window->load_url(options.url);
  if (options.visible) gtk_widget_show(GTK_WIDGET(gwin));
  return window;
}

void Shell::end_downloads(std::chrono::milliseconds limit) {
  const auto running_ids = [] {
    std::vector<DownloadWatch::Id> ids;
    for (const auto& [id, job] : running_downloads()) ids.push_back(id);
    return ids;
  };
  for (const auto id : running_ids()) {
    const auto it = running_downloads().find(id);
    if (it == running_downloads().end()) continue;
    it->second->failed = true;
    webkit_download_cancel(it->second->download);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running_downloads().empty() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  // Those WebKit never answered for (a network process gone or stuck).
  for (const auto id : running_ids()) {
    const auto it = running_downloads().find(id);
    if (it != running_downloads().end()) end_download(*it->second);
  }
}

Window* Shell::find(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

core::Status Shell::emit(std::string_view label, std::string_view name, std::string_view payload_json) {
  Window* window = find(label);
  if (!window) return core::fail(fmt::format("window {} not found", label));
  const std::string url = window->url();
  if (auto refusal = impl_->check(kListenCommand, label, url)) return core::fail(std::move(*refusal));
  const std::string n = valid_utf8(name);
  const std::string p = valid_utf8(payload_json);
  // The page drops the event when its main frame has meanwhile moved to another origin.
  WebKitUserMessage* message = webkit_user_message_new(
      protocol::kEvent, g_variant_new(protocol::kEventType, n.c_str(), p.c_str(), valid_utf8(url).c_str()));
  webkit_web_view_send_message_to_page(WEBKIT_WEB_VIEW(window->web_view()), message, nullptr, nullptr, nullptr);
  return {};
}

void Shell::emit_all(std::string_view name, std::string_view payload_json) {
  for (const auto& label : labels()) (void)emit(label, name, payload_json);
}

void Shell::eval(std::string_view label, std::string_view script, EvalDone done) {
  Window* window = find(label);
  if (!window) {
    if (done) done(core::fail(fmt::format("window {} not found", label)));
    return;
  }
  const std::string text(script);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(window->web_view()), text.c_str(),
                                      static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, on_eval_done,
                                      new EvalJob{std::move(done)});
}

WebKitWebContext* Shell::web_context() const noexcept { return impl_->context; }

}  // namespace zelvane::webshell
