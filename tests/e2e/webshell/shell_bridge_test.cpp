// A real WebKitGTK window under Xvfb: local pages from a test asset map, a
// foreign origin from a loopback HTTP server, the bridge extension from the
// build tree.

#include <gtk/gtk.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "manifest/page_api.hpp"
#include "webshell/bridge.hpp"
#include "shell/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"
#include "runtime/ui.hpp"
#include "support/x11_windows.hpp"

namespace zelvane::webshell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPageJs = R"JS(
window.results = {};
window.record = function (key, p) {
  p.then(function (v) { results[key] = { ok: v }; }, function (e) { results[key] = { err: String(e) }; });
  return key;
};
window.events = [];
window.listening = false;
if (window.__SHELL__) {
  __SHELL__.event.listen('zelvane://update', function (e) { events.push(e.payload); }).then(function () { listening = true; });
}
window.missingStatus = 0;
fetch('/missing.txt').then(function (r) { missingStatus = r.status; });
window.addEventListener('message', function (e) { window.frameSaid = String(e.data); });
)JS";

// A frame with an opaque origin tells its parent what the bridge answered.
constexpr const char* kSandboxedHtml = R"HTML(<!doctype html><html><body><script>
var b = window.__zelvaneBridge;
if (!b) { parent.postMessage('nobridge', '*'); } else {
  b.invoke('get_settings', '{}').then(function (v) { parent.postMessage('ok:' + v, '*'); },
                                      function (e) { parent.postMessage('err:' + e, '*'); });
}
</script></body></html>)HTML";

// The foreign frame reports to its own server what the bridge answered.
constexpr const char* kFrameHtml = R"HTML(<!doctype html><html><body><script>
function report(t) { fetch('/report?r=' + encodeURIComponent(t)); }
var b = window.__zelvaneBridge;
if (!b) { report('nobridge'); } else {
  b.invoke('get_settings', '{}').then(function (v) { report('ok:' + v); }, function (e) { report('err:' + e); });
}
</script></body></html>)HTML";

// A page that leaves in the ways a page can: a link, a form, a frame of its own.
constexpr const char* kLeaveHtml = R"HTML(<!doctype html><html><body>
<a id="link" href="/remote.html?by=link">link</a>
<form id="form" method="get" action="/remote.html"><input type="hidden" name="by" value="form"></form>
<iframe id="frame" src="/remote.html?by=frame"></iframe>
<script>window.ready = true;</script></body></html>)HTML";

// A link over the whole page, for a click anywhere on it. Asked to, the
// page's own script leaves by itself soon after it loads (a script run from
// the view would count as the user's act).
constexpr const char* kCoverHtml = R"HTML(<!doctype html><html><body>
<a id="link" href="/remote.html?by=click" style="position:fixed;left:0;top:0;right:0;bottom:0;display:block">link</a>
<script>
window.ready = true;
var act = location.search.slice(1);
setTimeout(function () {
  if (act === 'href') location.href = '/remote.html?by=href';
  if (act === 'script-click') { link.href = '/remote.html?by=script-click'; link.click(); }
}, 100);
</script></body></html>)HTML";

// A frame that sends the top window away soon after it loads.
constexpr const char* kBustHtml =
    "<!doctype html><script>setTimeout(function () { top.location = '/remote.html?by=frame'; }, 100);</script>";

struct CheckSeen {
  std::string command, label, url;
};

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class ShellTest : public ::testing::Test {
 protected:
  inline static test::HttpServer* server = nullptr;
  inline static Shell* shell = nullptr;
  inline static runtime::Runtime* runtime = nullptr;

  // Per-test records, touched on the main thread only.
  inline static std::vector<CheckSeen> checks;
  inline static std::vector<PageCall> calls;
  inline static std::vector<std::string> asset_requests;
  inline static std::vector<std::pair<std::string, WindowEvent>> window_events;
  inline static std::vector<std::string> denied;  // commands the check refuses even to local pages

  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    server = new test::HttpServer({{"/frame.html", kFrameHtml}, {"/report", "ok"},
                                   {"/remote.html", "<!doctype html><title>remote</title>"},
                                   {"/leave.html", kLeaveHtml}, {"/cover.html", kCoverHtml},
                                   {"/bust.html", kBustHtml}});
    const std::string host_html = "<!doctype html><html><body><iframe src=\"" + server->origin() +
                                  "/frame.html\"></iframe><script src=\"/page.js\"></script></body></html>";
    std::map<std::string, SchemeResponse> assets = {
        {"/index.html", {"<!doctype html><html><head><title>local</title></head><body>"
                         "<script src=\"/page.js\"></script></body></html>",
                         "text/html; charset=utf-8"}},
        {"/host.html", {host_html, "text/html; charset=utf-8"}},
        {"/sandbox-host.html",
         {"<!doctype html><html><body><script src=\"/page.js\"></script>"
          "<iframe sandbox=\"allow-scripts\" src=\"/sandboxed.html\"></iframe></body></html>",
          "text/html; charset=utf-8"}},
        {"/sandboxed.html", {kSandboxedHtml, "text/html; charset=utf-8"}},
        {"/page.js", {kPageJs, "text/javascript; charset=utf-8"}},
    };
    auto rt = runtime::Runtime::start({.workers = 2, .blocking = 2});
    ASSERT_TRUE(rt.has_value());
    runtime = rt->release();

    Shell::Config config;
    config.assets = [assets](std::string_view path) -> std::optional<SchemeResponse> {
      asset_requests.emplace_back(path);
      auto it = assets.find(std::string(path.substr(0, path.find('?'))));
      if (it == assets.end()) return std::nullopt;
      return it->second;
    };
    config.page_api_script = std::string(manifest::page_api_script());
    config.check = [](std::string_view command, std::string_view label,
                      std::string_view url) -> std::optional<std::string> {
      checks.push_back({std::string(command), std::string(label), std::string(url)});
      const bool local = url.starts_with("app://localhost/");
      const bool refused = std::find(denied.begin(), denied.end(), command) != denied.end();
      if (local && !refused) return std::nullopt;
      return "Command " + std::string(command) + " not allowed by ACL";
    };
    config.dispatcher = [](const PageCall& call, Responder reply) {
      // As the program's dispatcher: the page API's own subscriptions are
      // answered at once, the check having decided.
      if (call.command == kListenCommand || call.command == shell::kUnlistenCommand) {
        reply.resolve("null");
        return true;
      }
      calls.push_back(call);
      if (call.command == "get_settings") {
        reply.resolve(R"({"server":null,"echo":)" + call.args_json + "}");
      } else if (call.command == "fail_cmd") {
        reply.reject("invalid");
      } else if (call.command == "later_main") {
        auto* held = new Responder(reply);
        g_timeout_add(
            50,
            [](gpointer p) {
              std::unique_ptr<Responder> r(static_cast<Responder*>(p));
              r->resolve(R"("main-later")");
              return G_SOURCE_REMOVE;
            },
            held);
      } else if (call.command == "later_worker") {
        runtime->post([reply] {
          std::this_thread::sleep_for(20ms);
          reply.resolve(R"("worker-later")");
        });
      } else if (call.command == "forgotten") {
        // Answers nothing: the page must still hear back.
      } else {
        return false;
      }
      return true;
    };
    config.on_window_event = [](Window& w, WindowEvent e) {
      window_events.emplace_back(w.label(), e);
      return e == WindowEvent::CloseRequested && w.label() == "keep";
    };
    config.extensions_dir = ZT_WEB_EXTENSIONS_DIR;
    auto created = Shell::create(std::move(config));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    shell = created->release();
  }

  static void TearDownTestSuite() {
    delete shell;
    shell = nullptr;
    delete runtime;
    runtime = nullptr;
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(shell, nullptr);
    checks.clear();
    calls.clear();
    asset_requests.clear();
    window_events.clear();
    denied.clear();
  }

  void TearDown() override {
    for (const auto& label : shell->labels()) {
      if (Window* w = shell->find(label)) w->close();
    }
    pump_until([] { return shell->labels().empty(); }, 5s);
  }

  static core::Result<std::string> eval(const std::string& label, const std::string& script) {
    std::optional<core::Result<std::string>> out;
    shell->eval(label, script, [&](core::Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); })) return core::fail("eval timed out");
    return std::move(*out);
  }

  static json eval_json(const std::string& label, const std::string& script) {
    auto r = eval(label, script);
    if (!r) return json{{"eval_error", r.error().text()}};
    return json::parse(*r);
  }

  // Opens a window and waits until its page script has run.
  static Window* open(const std::string& label, const std::string& url, const std::string& ready = "window.results") {
    auto w = shell->create_window({.label = label, .title = label, .width = 400, .height = 300, .url = url});
    EXPECT_TRUE(w.has_value());
    if (!w) return nullptr;
    const bool loaded = pump_until([&] {
      auto r = eval(label, "typeof " + ready + " !== 'undefined'");
      return r && *r == "true";
    });
    EXPECT_TRUE(loaded) << url;
    return *w;
  }

  // Starts calls in the page and waits for every answer.
  static json run_calls(const std::string& label, const std::vector<std::pair<std::string, std::string>>& calls_by_key) {
    std::string script;
    for (const auto& [key, call] : calls_by_key) script += "record('" + key + "', " + call + ");";
    EXPECT_TRUE(eval(label, script + "null").has_value());
    json results;
    pump_until([&] {
      results = eval_json(label, "window.results");
      for (const auto& [key, call] : calls_by_key) {
        if (!results.contains(key)) return false;
      }
      return true;
    });
    return results;
  }
};

TEST_F(ShellTest, LocalPageCallsGoThroughTheCheckThenTheDispatcher) {
  denied = {"set_server"};
  ASSERT_TRUE(open("main", "app://localhost/index.html"));
  const json r = run_calls("main", {
                                       {"allowed", "__SHELL__.core.invoke('get_settings', {x: 1})"},
                                       {"denied", "__SHELL__.core.invoke('set_server', {url: 'a'})"},
                                       {"unknown", "__SHELL__.core.invoke('Get_Settings')"},
                                       {"failing", "__SHELL__.core.invoke('fail_cmd')"},
                                       {"forgotten", "__SHELL__.core.invoke('forgotten')"},
                                   });
  EXPECT_EQ(r["allowed"], json::parse(R"({"ok":{"server":null,"echo":{"x":1}}})"));
  EXPECT_EQ(r["denied"], json::parse(R"({"err":"Command set_server not allowed by ACL"})"));
  EXPECT_EQ(r["unknown"], json::parse(R"({"err":"Command Get_Settings not found"})"));
  EXPECT_EQ(r["failing"], json::parse(R"({"err":"invalid"})"));
  EXPECT_EQ(r["forgotten"], json::parse(R"({"err":"Command forgotten gave no answer"})"));

  std::vector<std::string> dispatched;
  for (const auto& c : calls) {
    dispatched.push_back(c.command);
    EXPECT_EQ(c.caller.label, "main");
    EXPECT_EQ(c.caller.url, "app://localhost/index.html");
    EXPECT_TRUE(c.caller.main_frame);
  }
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "set_server"), 0) << "a refusal reached the dispatcher";
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "get_settings"), 1);
}

TEST_F(ShellTest, RepliesMayComeLaterFromTheMainThreadOrAWorker) {
  ASSERT_TRUE(open("main", "app://localhost/index.html"));
  const json r = run_calls("main", {
                                       {"main", "__SHELL__.core.invoke('later_main')"},
                                       {"worker", "__SHELL__.core.invoke('later_worker')"},
                                   });
  EXPECT_EQ(r["main"], json::parse(R"({"ok":"main-later"})"));
  EXPECT_EQ(r["worker"], json::parse(R"({"ok":"worker-later"})"));
}

TEST_F(ShellTest, AForeignSubFrameIsCheckedAgainstItsOwnUrlAndRefused) {
  const std::string frame_url = server->origin() + "/frame.html";
  ASSERT_TRUE(open("main", "app://localhost/host.html"));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& req : server->requests()) {
      if (req.starts_with("/report")) return true;
    }
    return false;
  })) << "the frame never reported";
  std::string report;
  for (const auto& req : server->requests()) {
    if (req.starts_with("/report")) report = req;
  }
  gchar* decoded = g_uri_unescape_string(report.substr(report.find("r=") + 2).c_str(), nullptr);
  EXPECT_STREQ(decoded, "err:Command get_settings not allowed by ACL");
  g_free(decoded);

  bool checked_frame = false;
  for (const auto& c : checks) {
    if (c.url == frame_url) {
      checked_frame = true;
      EXPECT_EQ(c.label, "main");
      EXPECT_EQ(c.command, "get_settings");
    }
  }
  EXPECT_TRUE(checked_frame);
  for (const auto& c : calls) EXPECT_NE(c.caller.url, frame_url) << "the dispatcher saw the frame's call";

  // The local page around it is still served as itself.
  const json r = run_calls("main", {{"host", "__SHELL__.core.invoke('get_settings')"}});
  EXPECT_TRUE(r["host"].contains("ok"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().caller.url, "app://localhost/host.html");
}

TEST_F(ShellTest, ASandboxedFrameSpeaksForNoPageEvenOnTheLocalOrigin) {
  ASSERT_TRUE(open("main", "app://localhost/sandbox-host.html"));
  std::string said;
  ASSERT_TRUE(pump_until([&] {
    auto r = eval_json("main", "window.frameSaid || ''");
    if (r.is_string()) said = r.get<std::string>();
    return !said.empty();
  })) << "the sandboxed frame never answered";
  EXPECT_EQ(said, "err:Command get_settings not allowed by ACL");
  for (const auto& c : calls) EXPECT_NE(c.caller.url, "app://localhost/sandboxed.html") << "the dispatcher saw it";
  // The check saw an address no grant matches, not the frame's own.
  bool seen_empty = false;
  for (const auto& c : checks) {
    EXPECT_NE(c.url, "app://localhost/sandboxed.html");
    seen_empty = seen_empty || c.url.empty();
  }
  EXPECT_TRUE(seen_empty);
}

TEST_F(ShellTest, EventsReachListeningLocalPagesOnly) {
  ASSERT_TRUE(open("main", "app://localhost/index.html"));
  // Listening is a native call: events count from its answer on.
  ASSERT_TRUE(pump_until([&] { return eval_json("main", "window.listening") == true; }));
  ASSERT_TRUE(shell->emit("main", "zelvane://update", R"({"phase":"checking"})").has_value());
  shell->emit_all("zelvane://update", R"({"phase":"up_to_date"})");
  json events;
  ASSERT_TRUE(pump_until([&] {
    events = eval_json("main", "window.events");
    return events.size() == 2;
  }));
  EXPECT_EQ(events, json::parse(R"([{"phase":"checking"},{"phase":"up_to_date"}])"));

  // A remote page may not listen: the check refuses and nothing is sent.
  ASSERT_TRUE(open("w1", server->origin() + "/remote.html", "document.title"));
  auto refused = shell->emit("w1", "zelvane://update", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Command plugin:event|listen not allowed by ACL");
  EXPECT_FALSE(shell->emit("nobody", "x", "{}").has_value());
}

TEST_F(ShellTest, EvalAnswersValuesAndErrors) {
  ASSERT_TRUE(open("main", "app://localhost/index.html"));
  EXPECT_EQ(eval("main", "1 + 5").value_or(""), "6");
  EXPECT_EQ(eval("main", "({a: [1, 'x']})").value_or(""), R"({"a":[1,"x"]})");
  EXPECT_EQ(eval("main", "undefined").value_or(""), "null");
  EXPECT_FALSE(eval("main", "throw new Error('bad')").has_value());
  EXPECT_FALSE(eval("main", "this is not javascript").has_value());
  EXPECT_FALSE(eval("nobody", "1").has_value());
  // The bridge cannot be replaced or removed by the page.
  EXPECT_EQ(eval("main", "try { window.__zelvaneBridge = null; } catch (e) {} "
                         "try { delete window.__zelvaneBridge; } catch (e) {} typeof window.__zelvaneBridge.invoke")
                .value_or(""),
            R"("function")");
}

TEST_F(ShellTest, SchemeAnswersFromTheLookupWithQueryAnd404) {
  ASSERT_TRUE(open("main", "app://localhost/index.html?add=1"));
  EXPECT_NE(std::find(asset_requests.begin(), asset_requests.end(), "/index.html?add=1"), asset_requests.end());
  ASSERT_TRUE(pump_until([&] { return eval("main", "missingStatus").value_or("") == "404"; }));
  EXPECT_EQ(eval("main", "location.href + ' ' + window.isSecureContext").value_or(""),
            R"("app://localhost/index.html?add=1 true")");
}

TEST_F(ShellTest, WindowsAreFoundByLabelAndReportTheirEvents) {
  auto main = shell->create_window({.label = "main", .title = "Zelvane Tarsel", .min_width = 300, .min_height = 200});
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(shell->create_window({.label = "main"}).has_value());
  EXPECT_FALSE(shell->create_window({.label = ""}).has_value());
  EXPECT_EQ(shell->find("main"), *main);
  EXPECT_EQ((*main)->title(), "Zelvane Tarsel");
  (*main)->set_title("other");
  EXPECT_EQ((*main)->title(), "other");
  EXPECT_TRUE((*main)->is_visible());
  (*main)->hide();
  EXPECT_FALSE((*main)->is_visible());
  (*main)->focus();
  EXPECT_TRUE((*main)->is_visible());

  auto keep = shell->create_window({.label = "keep"});
  ASSERT_TRUE(keep.has_value());
  pump_until([] { return false; }, 200ms);
  gtk_window_close((*keep)->gtk_window());  // as the window manager's close button does
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(shell->find("keep"), *keep) << "a vetoed close destroyed the window";

  (*main)->close();
  EXPECT_EQ(shell->find("main"), nullptr);
  EXPECT_EQ(shell->labels(), std::vector<std::string>{"keep"});
  bool destroyed = false;
  bool close_requested = false;
  for (const auto& [label, e] : window_events) {
    if (label == "main" && e == WindowEvent::Destroyed) destroyed = true;
    if (label == "keep" && e == WindowEvent::CloseRequested) close_requested = true;
  }
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(close_requested);
  // The label is free again.
  EXPECT_TRUE(shell->create_window({.label = "main", .visible = false}).has_value());
}

// A view held for its first page shows as the view moves on, shows anyway
// when it stays, and never touches a window that is gone.
TEST_F(ShellTest, AViewHeldForItsFirstPageShowsWhenItMovesOnOrSettles) {
  auto view_shown = [](const char* label) {
    Window* w = shell->find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->web_view()));
  };
  const std::string first = "app://localhost/index.html";
  const std::string next = server->origin() + "/remote.html";

  // Moves on as the start page does once it has loaded: still held when the
  // first page has finished, shown by the time the next page's load starts.
  std::optional<bool> shown_at_first, shown_at_next;
  std::chrono::steady_clock::duration first_took{};
  const auto created = std::chrono::steady_clock::now();
  WindowOptions moving{.label = "moving", .url = first, .view_after_first_page = true};
  moving.handlers.page_load = [&](const std::string& url, bool finished) {
    if (finished && url == first && !shown_at_first) {
      shown_at_first = view_shown("moving");
      first_took = std::chrono::steady_clock::now() - created;
      shell->find("moving")->load_url(next);
    }
    if (!finished && url == next && !shown_at_next) shown_at_next = view_shown("moving");
  };
  auto w = shell->create_window(moving);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->is_visible());
  EXPECT_FALSE(view_shown("moving"));
  ASSERT_TRUE(pump_until([&] { return shown_at_next.has_value(); }));
  // The hold gives up after 2 s: a slower first page says nothing here.
  if (first_took < 1500ms) {
    EXPECT_FALSE(*shown_at_first);
  }
  EXPECT_TRUE(*shown_at_next);

  // Stays on its first page: shown all the same.
  bool finished_first = false;
  WindowOptions staying{.label = "staying", .url = first, .view_after_first_page = true};
  staying.handlers.page_load = [&](const std::string&, bool finished) { finished_first |= finished; };
  ASSERT_TRUE(shell->create_window(staying).has_value());
  EXPECT_FALSE(view_shown("staying"));
  ASSERT_TRUE(pump_until([&] { return finished_first; }));
  EXPECT_TRUE(pump_until([&] { return view_shown("staying"); }, 5s));
  Window* held = shell->find("staying");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(gtk_window_get_focus(held->gtk_window()), GTK_WIDGET(held->web_view())) << "the page gets no keys";
  EXPECT_EQ(eval_json("staying", "document.title"), "local");

  // Without the option the view shows at once.
  ASSERT_TRUE(shell->create_window({.label = "plain", .url = first}).has_value());
  EXPECT_TRUE(view_shown("plain"));

  // Closed while held: the hold ends on its own later, harmlessly.
  ASSERT_TRUE(shell->create_window({.label = "gone", .url = first, .view_after_first_page = true}).has_value());
  shell->find("gone")->close();
  pump_until([] { return false; }, 2500ms);
  EXPECT_EQ(shell->find("gone"), nullptr);
}

// WebKit names the page being left as the view's address when a page starts
// a load by itself; the start must name where it goes, the main frame's
// address even when a frame of the page navigated in the same breath.
TEST_F(ShellTest, ALoadThePageStartsItselfNamesTheAddressItGoesTo) {
  const std::string leave = server->origin() + "/leave.html";
  const std::string to = server->origin() + "/remote.html?by=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link.click()", to + "link"},
      {"location.href = '/remote.html?by=href'", to + "href"},
      {"location.replace('/remote.html?by=replace')", to + "replace"},
      {"form.submit()", to + "form"},
      {"location.href = '/remote.html?by=main'; frame.src = '/remote.html?by=subframe'", to + "main"},
      {"frame.src = '/remote.html?by=subframe2'; setTimeout(function () { location.href = '/remote.html?by=later'; })",
       to + "later"},
  };
  std::vector<std::string> starts;
  WindowOptions options{.label = "leaving", .url = leave};
  options.handlers.page_load = [&](const std::string& url, bool finished) {
    if (!finished) starts.push_back(url);
  };
  ASSERT_TRUE(shell->create_window(options).has_value());
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    ASSERT_TRUE(pump_until([&] {
      Window* w = shell->find("leaving");
      return w && w->url() == leave && !webkit_web_view_is_loading(w->web_view()) &&
             eval_json("leaving", "window.ready === true") == true;
    }));
    starts.clear();
    ASSERT_TRUE(eval("leaving", script + "; null").has_value());
    ASSERT_TRUE(pump_until([&] { return !starts.empty(); }));
    EXPECT_EQ(starts, std::vector<std::string>{expected});
    shell->find("leaving")->load_url(leave);
  }
}

// A load is the user's only when their own act started it: a real click
// (XTEST, as a mouse gives it) is; the page's script leaving by itself, its
// script's click on a link and a frame of another site sending the top
// window away are not.
TEST_F(ShellTest, ALoadIsTheUsersOnlyWhenTheirOwnClickStartedIt) {
  const std::string cover = server->origin() + "/cover.html";
  const std::string to = server->origin() + "/remote.html?by=";
  std::vector<std::pair<std::string, bool>> starts;
  WindowOptions options{.label = "clicked", .title = "clicked", .width = 400, .height = 300, .url = cover};
  options.handlers.page_load = [&](const std::string& url, bool finished) {
    if (!finished) starts.emplace_back(url, shell->find("clicked")->started_by_user());
  };
  ASSERT_TRUE(shell->create_window(options).has_value());
  ASSERT_TRUE(pump_until([&] {
    Window* w = shell->find("clicked");
    return w && w->url() == cover && !webkit_web_view_is_loading(w->web_view()) &&
           eval_json("clicked", "window.ready === true") == true;
  }));

  starts.clear();
  const std::string display = std::getenv("DISPLAY");
  // Mapped by the window manager in its own time, which on a busy machine
  // comes after the page has loaded.
  std::optional<test::XWindow> window;
  ASSERT_TRUE(pump_until([&] { return (window = test::visible_window(display, ::getpid(), "clicked")).has_value(); },
                         30s));
  // The display is shared with the other window tests: a window of theirs
  // that comes up between the raise and the click takes the click, and the
  // user, seeing nothing happen, clicks again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    std::atomic<bool> clicked{false}, click_ok{false};
    // The click waits on the window manager, which waits on this loop.
    std::thread user([&] {
      click_ok = test::click(display, window->id, 200, 150);
      clicked = true;
    });
    started = pump_until([&] { return clicked && !starts.empty(); }, 15s);
    pump_until([&] { return clicked.load(); }, 30s);
    user.join();
    ASSERT_TRUE(click_ok);
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(starts, (std::vector<std::pair<std::string, bool>>{{to + "click", true}}));

  // The loads that follow have answers of their own.
  test::HttpServer other({{"/framed.html", "<!doctype html><iframe src=\"" + server->origin() + "/bust.html\"></iframe>"}});
  const std::vector<std::pair<std::string, std::string>> by_page = {
      {cover + "?href", to + "href"},
      {cover + "?script-click", to + "script-click"},
      {other.origin() + "/framed.html", to + "frame"},
  };
  for (const auto& [page, expected] : by_page) {
    SCOPED_TRACE(page);
    starts.clear();
    shell->find("clicked")->load_url(page);
    ASSERT_TRUE(pump_until([&] { return starts.size() >= 2; }));
    EXPECT_EQ(starts[1], std::make_pair(expected, false));
  }
}

TEST_F(ShellTest, UiCallFromAWorkerReachesTheWindows) {
  ASSERT_TRUE(shell->create_window({.label = "about", .title = "About"}).has_value());
  std::atomic<bool> done{false};
  std::string seen;
  ASSERT_TRUE(runtime->post([&] {
    auto title = runtime::ui::call([] {
      Window* w = shell->find("about");
      return w ? w->title() : std::string();
    });
    seen = title.value_or("error");
    done = true;
  }));
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  EXPECT_EQ(seen, "About");
}

TEST_F(ShellTest, DragRequestsPassTheCheckFirst) {
  Window* w = open("main", "app://localhost/index.html");
  ASSERT_TRUE(w);
  const json r = run_calls("main", {{"max", "__zelvaneBridge.drag('toggle-maximize')"},
                                    {"bogus", "__zelvaneBridge.drag('spin')"}});
  EXPECT_EQ(r["max"], json::parse(R"({"ok":"null"})"));
  EXPECT_EQ(r["bogus"], json::parse(R"({"err":"unknown drag kind spin"})"));
  EXPECT_TRUE(pump_until([&] { return w->is_maximized(); }, 10s));

  denied = {std::string(kDragMoveCommand)};
  const json m = run_calls("main", {{"move", "__zelvaneBridge.drag('move')"}});
  EXPECT_EQ(m["move"], json::parse(R"({"err":"Command plugin:window|start_dragging not allowed by ACL"})"));
}

}  // namespace
}  // namespace zelvane::webshell
