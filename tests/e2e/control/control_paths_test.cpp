// The meeting page of the fake Tarsel drives the real program: it opens the
// share panel, which stays with its meeting window and keeps its place
// across starts, and asks for remote control, which the user grants in the
// consent dialog and takes back with the stop shortcut.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RealProgram;

fake::Response page(const std::string& script) {
  return fake::Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Meeting</title></head><body><script>" + script +
      "</script></body></html>");
}

// Reports a call's outcome as /report/<name>?ok=<JSON> or ?err=<text>.
constexpr const char* kReport = R"JS(
function report(name, call) {
  return call.then(function (v) { new Image().src = "/report/" + name + "?ok=" + encodeURIComponent(JSON.stringify(v === undefined ? null : v)); return v; },
                   function (e) { new Image().src = "/report/" + name + "?err=" + encodeURIComponent(String(e)); throw e; });
}
function send(name, value) { new Image().src = "/report/" + name + "?ok=" + encodeURIComponent(JSON.stringify(value)); }
)JS";

// Top-left corner of a window on the root window, and its size.
struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};
std::optional<Geometry> geometry(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  XWindowAttributes a{};
  Window child = 0;
  Geometry g;
  const bool ok = XGetWindowAttributes(d, window, &a) &&
                  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  g.width = a.width;
  g.height = a.height;
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return g;
}

std::pair<int, int> pointer(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {-1, -1};
  Window root = 0, child = 0;
  int x = -1, y = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {x, y};
}

bool xdotool(const std::string& display, const std::string& args) {
  test::Child child("/bin/sh", {"-c", "exec xdotool " + args + " 2>/dev/null"}, {{"DISPLAY", display}});
  return child.wait(10s) == 0;
}

class ControlPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    tarsel.server().route("GET", "/elsewhere", [](const fake::Request&) { return page(""); });
  }
  // The next report of that name: its JSON answer, or the error text.
  json wait_report(const std::string& name, RealProgram& p) {
    auto r = tarsel.server().wait_for_request("GET", "/report/" + name, 40s);
    if (!r) {
      ADD_FAILURE() << "no report " << name << "\n" << p.diagnostics();
      return nullptr;
    }
    if (auto err = r->query_param("err")) return json{{"err", *err}};
    return json::parse(r->query_param("ok").value_or("null"));
  }
  fake::FakeTarsel tarsel;
};

constexpr const char* kMeetingPage = R"JS(
var payload = {state: {elapsedMs: 0, sentAt: Date.now(), mic: true, canMic: true}, labels: {title: "Meeting panel"}, lang: "en"};
var closed = 0;
window.__zelvaneSharePanel = function (m) {
  send("panel", m);
  if (m.type === "panel_closed" && ++closed === 1) report("reopen", __SHELL__.core.invoke("share_panel_open", {payload: payload}));
};
report("open", __SHELL__.core.invoke("share_panel_open", {payload: payload}));
report("invalid", __SHELL__.core.invoke("share_panel_open", {payload: [1]}));
// Leaves the meeting once the test says so.
(function waitForLeave() {
  fetch("/leave").then(function (r) { return r.text(); }).then(function (t) {
    if (t === "yes") location.href = "/elsewhere"; else setTimeout(waitForLeave, 100);
  }, function () { setTimeout(waitForLeave, 100); });
})();
)JS";

TEST_F(ControlPaths, SharePanelKeepsItsPlaceAndGoesWithItsMeeting) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) { return page(std::string(kReport) + kMeetingPage); });
  auto leave = std::make_shared<std::atomic<bool>>(false);
  tarsel.server().route("GET", "/leave", [leave](const fake::Request&) {
    return fake::Response::text(200, *leave ? "yes" : "no");
  });
  test::ProgramSetup setup;
  setup.config_files = {{"share-panel.json", R"({"x":200,"y":300})"}};
  RealProgram p(tarsel, setup);
  EXPECT_EQ(wait_report("open", p), nullptr);
  EXPECT_EQ(wait_report("invalid", p), (json{{"err", "invalid"}}));
  auto panel = p.wait_window("Meeting panel");
  ASSERT_TRUE(panel) << p.diagnostics();
  // The position remembered by the previous run, at the panel's own size.
  ASSERT_TRUE(test::eventually([&] {
    auto g = geometry(p.display(), panel->id);
    return g && g->x == 200 && g->y == 300 && g->width == 560 && g->height == 56;
  }, 10s)) << geometry(p.display(), panel->id).value_or(Geometry{}).height;

  // The user drags it elsewhere and closes it: the meeting page hears of it
  // and the place is written down for the next start.
  ASSERT_TRUE(xdotool(p.display(), "windowmove " + std::to_string(panel->id) + " 100 150"));
  ASSERT_TRUE(test::eventually([&] {
    auto g = geometry(p.display(), panel->id);
    return g && g->x == 100 && g->y == 150;
  }, 10s));
  ASSERT_TRUE(test::request_close(p.display(), panel->id));
  EXPECT_EQ(wait_report("panel", p), (json{{"type", "panel_closed"}}));
  EXPECT_EQ(core::read_file(p.config_dir() / "share-panel.json").value_or(""), R"({"x":100.0,"y":150.0})");

  // Opened again, it comes back where the user left it.
  EXPECT_EQ(wait_report("reopen", p), nullptr);
  panel = p.wait_window("Meeting panel");
  ASSERT_TRUE(panel) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] {
    auto g = geometry(p.display(), panel->id);
    return g && g->x == 100 && g->y == 150;
  }, 10s));

  // The meeting window goes to another page: the panel goes with it.
  *leave = true;
  EXPECT_TRUE(p.wait_window_gone("Meeting panel")) << p.diagnostics();
}

constexpr const char* kControlPage = R"JS(
var ev = ["m", 0.25, 0.5];
report("begin", __SHELL__.core.invoke("control_begin", {controller: "p1", name: "Ada", kind: "request", width: 0, height: 0}))
  .then(function (granted) {
    if (!granted) return;
    report("input", __SHELL__.core.invoke("remote_input", {controller: "p1", ev: ev}));
    (function poll() {
      __SHELL__.core.invoke("control_status", {}).then(function (s) {
        if (!s.active) send("ended", s); else setTimeout(poll, 100);
      });
    })();
  });
)JS";

TEST_F(ControlPaths, GrantedControlMovesThePointerUntilTheStopShortcut) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) { return page(std::string(kReport) + kControlPage); });
  RealProgram p(tarsel);
  auto dialog = p.wait_window("Remote control");
  ASSERT_TRUE(dialog) << p.diagnostics();
  auto g = geometry(p.display(), dialog->id);
  ASSERT_TRUE(g);
  // "Give control" is the right-hand button of the dialog's button row.
  ASSERT_TRUE(xdotool(p.display(), "mousemove " + std::to_string(g->x + int(g->width) - 40) + " " +
                                       std::to_string(g->y + int(g->height) - 22) + " click 1"));
  EXPECT_EQ(wait_report("begin", p), true);
  EXPECT_EQ(wait_report("input", p), nullptr);
  // 0.25 and 0.5 of the 1280 x 1024 display's last pixel.
  EXPECT_TRUE(test::eventually([&] { return pointer(p.display()) == std::pair{320, 512}; }, 10s))
      << pointer(p.display()).first << "," << pointer(p.display()).second;
  // The banner strip is up while control lasts, no taller than asked; the
  // stop shortcut ends it.
  ASSERT_TRUE(p.wait_window("Remote control")) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& w : test::visible_windows(p.display(), p.app().pid())) {
      auto banner = geometry(p.display(), w.id);
      if (w.name == "Remote control" && banner && banner->width == 520 && banner->height == 48) return true;
    }
    return false;
  }, 10s)) << p.diagnostics();
  ASSERT_TRUE(xdotool(p.display(), "key ctrl+alt+shift+x"));
  const json ended = wait_report("ended", p);
  EXPECT_EQ(ended.value("active", true), false) << ended.dump();
  EXPECT_TRUE(p.wait_window_gone("Remote control")) << p.diagnostics();
}

// Once control is granted, the page tries to leave for an address the
// window refuses, and then reports how control stands.
constexpr const char* kLeavingControlPage = R"JS(
report("begin", __SHELL__.core.invoke("control_begin", {controller: "p1", name: "Ada", kind: "request", width: 0, height: 0}))
  .then(function (granted) {
    if (!granted) return;
    location.assign("ftp://example.org/x");
    setTimeout(function () {
      __SHELL__.core.invoke("control_status", {}).then(function (s) { send("after", s); });
    }, 1000);
  });
)JS";

TEST_F(ControlPaths, RefusedNavigationOfTheSessionWindowEndsControl) {
  tarsel.server().route("GET", "/activity",
                        [](const fake::Request&) { return page(std::string(kReport) + kLeavingControlPage); });
  RealProgram p(tarsel);
  auto dialog = p.wait_window("Remote control");
  ASSERT_TRUE(dialog) << p.diagnostics();
  auto g = geometry(p.display(), dialog->id);
  ASSERT_TRUE(g);
  ASSERT_TRUE(xdotool(p.display(), "mousemove " + std::to_string(g->x + int(g->width) - 40) + " " +
                                       std::to_string(g->y + int(g->height) - 22) + " click 1"));
  ASSERT_EQ(wait_report("begin", p), true);
  // The page is still there to ask: the navigation was refused, not made.
  const json after = wait_report("after", p);
  EXPECT_EQ(after.value("active", true), false) << after.dump();
  EXPECT_TRUE(p.wait_window_gone("Remote control")) << p.diagnostics();
  const auto log = core::read_file(p.data_dir() / "logs" / "desktop.log").value_or("");
  EXPECT_NE(log.find("uzaktan denetim durduruldu: navigation"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelvane
