/*
 * Drives a web page inside a GTK window from test code on a single thread. A load discards the old
 * window, view and context, builds new ones with the bridge script injected ahead of the page's
 * scripts, and runs the main loop until loading ends. After that nearly everything goes through
 * eval(), which runs JavaScript in the page and brings the result back as JSON; calls, settle,
 * emit and advance are thin wrappers over the window.__ hooks the injected script defines. The
 * page makes progress only while the main loop turns, which is why actions end with a short pump.
 * A load must come first, because view_ is null until then.
 */
#include "page_fixture.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "manifest/page_api.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The recording stand-in for the native bridge beneath the page API,
// installed before any page script; the program's own page API script runs
// on top of it (see manifest/page_api.hpp for the bridge's contract).
constexpr const char* kMockScript = R"JS(
(function () {
  var answers = __ANSWERS__, opts = __OPTS__;
  function reply(v) { return JSON.stringify(v === undefined ? null : v); }
  window.__calls = []; window.__pending = {};
  // The shell closes windows on the view's close signal; here we only count.
  window.__closed = 0;
  window.close = function () { window.__closed++; };
  if (opts.shell) {
    window.__zelvaneBridge = {
      invoke: function (cmd, argsJson) {
        // The shell answers the page API's own listen calls itself.
        if (cmd === "plugin:event|listen" || cmd === "plugin:event|unlisten") return Promise.resolve("null");
        window.__calls.push({ cmd: cmd, args: JSON.parse(argsJson) });
        var a = answers[cmd];
        return new Promise(function (res, rej) {
          if (!a) { res("null"); return; }
          if (a.pending) {
            (window.__pending[cmd] = window.__pending[cmd] || [])
                .push({ res: function (v) { res(reply(v)); }, rej: rej });
            return;
          }
          if ("err" in a) { rej(a.err); return; }
          res(reply(a.ok));
        });
      }
    };
  }
  window.__settle = function (cmd, ok, value) {
    var p = (window.__pending[cmd] || []).shift();
    if (!p) return false;
    if (ok) p.res(value); else p.rej(value);
    return true;
  };
  // As the shell delivers a named event: through the page API's hook.
  window.__emit = function (name, payload) {
    if (window.__zelvaneBridgeEvent) window.__zelvaneBridgeEvent(name, JSON.stringify(payload));
  };
  if (opts.fake) {
    var now = 1700000000000, seq = 1, timers = {};
    window.__clock = {
      advance: function (ms) {
        var end = now + ms;
        for (;;) {
          var next = null;
          for (var id in timers) {
            var t = timers[id];
            if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
          }
          if (!next) break;
          now = next.at;
          if (next.every) next.at += next.every; else delete timers[next.id];
          try { next.fn(); } catch (e) {}
        }
        now = end;
      },
      pending: function () { return Object.keys(timers).length; }
    };
    window.setTimeout = function (fn, ms) { var id = seq++; timers[id] = { id: id, at: now + Math.max(0, ms | 0), fn: fn }; return id; };
    window.setInterval = function (fn, ms) { var id = seq++; timers[id] = { id: id, at: now + Math.max(1, ms | 0), every: Math.max(1, ms | 0), fn: fn }; return id; };
    window.clearTimeout = window.clearInterval = function (id) { delete timers[id]; };
    Date.now = function () { return now; };
    window.__tones = []; window.__audioClosed = false;
    var FakeAudio = function () { this.currentTime = 0; this.destination = {}; };
    FakeAudio.prototype.createGain = function () {
      return { gain: { setValueAtTime: function () {}, linearRampToValueAtTime: function () {} }, connect: function () {} };
    };
    FakeAudio.prototype.createOscillator = function () {
      return { frequency: { value: 440 }, connect: function () {},
               start: function (t) { window.__tones.push({ f: this.frequency.value, at: Date.now(), t: t }); },
               stop: function () {} };
    };
    FakeAudio.prototype.close = function () { window.__audioClosed = true; return Promise.resolve(); };
    window.AudioContext = FakeAudio;
  }
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. from must not be empty,
// because an empty string matches at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Compares the end of the path with case taken into account, so "/a.HTML" gets the generic binary
// type. A new kind of page asset needs its own line here.
const char* content_type(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Serves files straight from the source tree's pages folder.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The leading slash has to go: joining a filesystem path with an absolute one discards the left
  // side. "/sb.html" becomes pages/sb.html below the source folder.
  const std::filesystem::path file = std::filesystem::path(ZT_SOURCE_DIR) / "pages" / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  // Any path containing two dots in a row is answered as not found, even if the file opened, so a
  // name like "a..b.js" cannot be served either.
  if (path.find("..") != std::string::npos || !in) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    // Finishing with an error does not take over the GError, so it is freed here.
    g_error_free(err);
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string body = buf.str();
  // g_bytes_new copies the data, which lets body go out of scope while WebKit is still reading the
  // stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type(path));
  // The request holds its own reference to the stream, and the stream one to the bytes, so both
  // local references can be dropped at once.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs for at least the given time, even when there is nothing to do, and a slow callback can
// stretch it. The iteration does not block; the short sleep on an idle turn keeps the loop from
// using a full core.
void iterate_for(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

PageFixture::PageFixture() {
  // A new fixture is built for each test, but GTK needs to be initialized once per process, so a
  // static initializer does it on the first construction.
  static bool inited = [] {
    gtk_init(nullptr, nullptr);
    return true;
  }();
  (void)inited;
}

// The load-changed handler holds a raw pointer to this fixture, so the view must be gone before
// the object is.
PageFixture::~PageFixture() { destroy_view(); }

void PageFixture::destroy_view() {
  // Destroying the window also destroys the view inside it. view_ owns nothing and is just
  // cleared, and the context is released after the view that uses it.
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  if (context_) g_object_unref(context_);
  context_ = nullptr;
  // Gives the main loop a moment to carry out the teardown before a new view is built or the test
  // ends.
  iterate_for(20ms);
}

void PageFixture::create_view(const PageOptions& options) {
  destroy_view();
  // This setting belongs to the whole process, so it is written for light as well as dark. Setting
  // it only for dark would leave the next load dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", options.dark ? TRUE : FALSE,
               nullptr);
  // An ephemeral context keeps its data in memory, so stored preferences vanish with the next
  // load() but survive navigate(), which stays in the same context.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, "app", serve_page, nullptr, nullptr);
  // Without this the custom scheme would not count as a secure origin, and web features limited to
  // secure origins would be missing.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), "app");
  std::vector<const char*> langs;
  for (const auto& l : options.languages) langs.push_back(l.c_str());
  // The language list is a null-terminated array of borrowed strings. They belong to options,
  // which outlives the call.
  langs.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_, langs.data());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  json opts = {{"shell", options.shell}, {"fake", options.fake_timers}};
  // The answers are inserted as JSON, which is also a valid JavaScript literal, so they need no
  // quoting or escaping of their own.
  std::string script = replace_all(kMockScript, "__ANSWERS__", options.answers.dump());
  script = replace_all(script, "__OPTS__", opts.dump());
  script += "\n";
  // The page API goes after the bridge in the same script because it runs on top of it.
  script += manifest::page_api_script();
  // Injection at document start puts the hooks in place before the page's first script. It happens
  // again on each navigation, so window.__calls and held replies start empty after navigate() too.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // The context can be set only while the view is being constructed, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  // WebKit reports a finished load after a failed one as well, so the flag means that loading has
  // ended, not that it succeeded.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e == WEBKIT_LOAD_FINISHED) static_cast<PageFixture*>(self)->load_finished_ = true;
                   }),
                   this);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  // The top left corner gives the window a fixed place in screenshots, which capture the whole
  // root window.
  gtk_window_move(GTK_WINDOW(window_), 0, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// The caller must clear load_finished_ before starting the load. The ASSERT leaves only this
// function, so a test whose page never finished still runs on after the recorded failure.
void PageFixture::wait_loaded() {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!load_finished_ && std::chrono::steady_clock::now() < end) iterate_for(5ms);
  ASSERT_TRUE(load_finished_) << "page did not finish loading";
  // Extra turns of the loop let replies that the page requested while loading arrive before the
  // test looks at it.
  iterate_for(30ms);
  // GTK hands key events to the focused widget, so key() reaches the page only if the view has the
  // focus.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void PageFixture::load(const std::string& path_and_query, const PageOptions& options) {
  load_uri("app://localhost/" + path_and_query, options);
}

void PageFixture::load_uri(const std::string& uri, const PageOptions& options) {
  create_view(options);
  // Cleared after create_view(), since tearing down the old view runs the main loop and its last
  // events could still set the flag.
  load_finished_ = false;
  webkit_web_view_load_uri(view_, uri.c_str());
  wait_loaded();
}

// Needs an earlier load(), whose languages and answers stay in force. Unlike load() it keeps the
// view, so history and stored data carry over.
void PageFixture::navigate(const std::string& path_and_query) {
  load_finished_ = false;
  webkit_web_view_load_uri(view_, ("app://localhost/" + path_and_query).c_str());
  wait_loaded();
}

json PageFixture::eval(const std::string& script) {
  struct State {
    bool done = false;
    std::string json_text;
    std::string error;
  } st;
  // The callback runs on this same thread, from the main loop turned below, so the state it fills
  // needs no lock.
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        // A null value means that the script threw or could not run; the message is kept and
        // reported after the loop.
        if (!v) {
          s->error = err ? err->message : "unknown error";
          if (err) g_error_free(err);
        } else {
          // undefined has no JSON form and becomes null, so a test cannot tell the two apart.
          char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          s->json_text = text ? text : "null";
          g_free(text);
          g_object_unref(v);
        }
        s->done = true;
      },
      &st);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!st.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(st.done) << "script timed out: " << script;
  EXPECT_EQ(st.error, "") << script;
  // A failed script has already failed the test by now. Callers get a JSON null and can carry on.
  if (!st.done || !st.error.empty()) return nullptr;
  return json::parse(st.json_text, nullptr, false);
}

std::string PageFixture::text(const std::string& id) {
  // Dumping the id as JSON yields a quoted and escaped JavaScript string. A missing element
  // returns a marker such as "<missing #error>", which stands out in a failed comparison and
  // differs from an empty text.
  auto v = eval("(function(){var e=document.getElementById(" + json(id).dump() + ");return e?e.textContent:null;})()");
  return v.is_string() ? v.get<std::string>() : "<missing #" + id + ">";
}

bool PageFixture::hidden(const std::string& id) {
  // A missing element counts as hidden. The check looks at the element's own display value, so one
  // inside a hidden parent is reported as visible.
  auto v = eval("(function(){var e=document.getElementById(" + json(id).dump() +
                ");return !e || getComputedStyle(e).display==='none';})()");
  return v.is_boolean() && v.get<bool>();
}

json PageFixture::calls() { return eval("window.__calls"); }

std::vector<std::string> PageFixture::commands() {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.value("cmd", ""));
  return out;
}

void PageFixture::clear_calls() { eval("window.__calls.length = 0; true"); }

// Completes the oldest held call of that command, so two held calls are answered in the order they
// were made. The pump lets the page's promise handlers run before the caller reads the DOM.
void PageFixture::settle(const std::string& cmd, bool ok, const json& value) {
  EXPECT_EQ(eval("window.__settle(" + json(cmd).dump() + "," + (ok ? "true" : "false") + "," + value.dump() + ")"),
            json(true))
      << "nothing pending for " << cmd;
  pump(30ms);
}

void PageFixture::emit(const std::string& event, const json& payload) {
  eval("window.__emit(" + json(event).dump() + "," + payload.dump() + "); true");
  pump(10ms);
}

// Works only with fake_timers set, since window.__clock does not exist otherwise. Timers due
// within the span fire in order of time, including ones set by a callback on the way: an interval
// of 1000 ms fires twice in advance(2000ms).
void PageFixture::advance(std::chrono::milliseconds ms) {
  eval("window.__clock.advance(" + std::to_string(ms.count()) + "); true");
  pump(10ms);
}

// An unknown id makes the script throw, which eval() reports as a test failure.
void PageFixture::click(const std::string& id) {
  eval("document.getElementById(" + json(id).dump() + ").click(); true");
  pump(20ms);
}

void PageFixture::focus(const std::string& selector) {
  eval("document.querySelector(" + json(selector).dump() + ").focus(); true");
}

void PageFixture::key(unsigned keyval, unsigned modifiers) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view_));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint16 code = 0;
  // Finds a hardware key that produces the symbol on the current keymap. If there is none, the
  // code stays 0 and the event carries just the symbol.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free() drops a reference to the window, so the event has to be given one of its
    // own.
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view_))));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = modifiers;
    ev->key.hardware_keycode = code;
    gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  // The page lives in another process, so the key needs some time to arrive and take effect.
  pump(60ms);
}

bool PageFixture::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The condition is wrapped in parentheses, so it must be a single expression without a
    // semicolon; any truthy value counts. A condition that throws fails the test on each poll
    // instead of counting as not yet true, so guard against elements that may be missing.
    if (eval("!!(" + condition + ")") == json(true)) return true;
    iterate_for(20ms);
  }
  return false;
}

void PageFixture::pump(std::chrono::milliseconds ms) { iterate_for(ms); }

std::string PageFixture::uri() {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

void PageFixture::screenshot(const std::string& name) {
  const char* display = std::getenv("DISPLAY");
  if (!display) return;
  // This is real time, so it also serves pages whose timers run on the fake clock.
  pump(400ms);  // let entrance animations settle
  std::filesystem::create_directories("screenshots");
  const std::string cmd = "import -display '" + std::string(display) + "' -window root 'screenshots/" + name +
                          ".png' >/dev/null 2>&1";
  // A failing capture command fails the test. name is placed between single quotes in a shell
  // command and must not contain one.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace zelvane::test
