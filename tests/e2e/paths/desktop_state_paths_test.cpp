// What the real program shows about itself while its session and windows
// change: the connection state in the tray and in get_settings after the
// page links again over a running session, the tray entries' ids across
// connection changes as a panel reads them, the show/hide shortcut typed
// through XTEST, and the sizes of the small windows under a window manager.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/i18n.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ProgramSetup;
using test::RealProgram;

using test::label;

// The inside size of a window, as xdotool getwindowgeometry reports it.
std::optional<std::pair<int, int>> window_size(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  XWindowAttributes a{};
  const bool ok = XGetWindowAttributes(d, window, &a) != 0;
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return std::pair{a.width, a.height};
}

bool xdotool(const std::string& display, const std::string& args) {
  test::Child child("/bin/sh", {"-c", "exec xdotool " + args + " 2>/dev/null"}, {{"DISPLAY", display}});
  return child.wait(10s) == 0;
}

// The label of the tray's first entry: the connection status line.
std::string status_line(RealProgram& p) {
  const auto entries = p.menu().layout();
  return entries.empty() ? std::string() : entries.front().label;
}

class DesktopStatePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  fake::FakeTarsel tarsel;
};

// The Tarsel page links the account again once the test lets it (as the web
// application does on every load) and then reports get_settings every 100 ms.
constexpr const char* kRelinkPage = R"JS(
function settings() {
  __SHELL__.core.invoke("get_settings", {}).then(function (s) {
    new Image().src = "/report/settings?connection=" + encodeURIComponent(s.connection);
    setTimeout(settings, 100);
  }, function (e) { new Image().src = "/report/settings?err=" + encodeURIComponent(String(e)); });
}
(function waitForGo() {
  fetch("/go").then(function (r) { return r.text(); }).then(function (t) {
    if (t !== "yes") return setTimeout(waitForGo, 100);
    __SHELL__.core.invoke("link_session", {token: TOKEN, userId: "u-1", orgName: "Acme"}).then(function () {
      new Image().src = "/report/linked";
      settings();
    }, function (e) { new Image().src = "/report/linked?err=" + encodeURIComponent(String(e)); });
  }, function () { setTimeout(waitForGo, 100); });
})();
)JS";

TEST_F(DesktopStatePaths, RelinkOverARunningSessionKeepsTrayAndSettingsConnected) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  tarsel.server().route("GET", "/go", [go](const fake::Request&) { return fake::Response::text(200, *go ? "yes" : "no"); });
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return fake::Response::html(std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title>"
                                            "</head><body><script>var TOKEN = \"") +
                                test::kUserToken + "\";" + kRelinkPage + "</script></body></html>");
  });
  // The first connection never reads again: the replaced session's close
  // waits for a reply until the test ends that connection, so the old task
  // ends only after the new session is up, as with a slow server.
  tarsel.server().fault("GET", "/ws", fake::Fault::only_call(1, fake::Fault::ended_after_upgrade(fake::Fault::AfterUpgrade::Silent)));
  RealProgram p(tarsel, ProgramSetup{.signed_in = true});
  const std::string connected = label("connected");
  const auto first = tarsel.server().wait_for_ws(1, 30s);
  ASSERT_TRUE(first) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return status_line(p) == connected; }, 30s)) << status_line(p);

  *go = true;
  const auto linked = tarsel.server().wait_for_request("GET", "/report/linked", 30s);
  ASSERT_TRUE(linked) << p.diagnostics();
  ASSERT_FALSE(linked->query_param("err")) << *linked->query_param("err");
  ASSERT_TRUE(tarsel.server().wait_for_ws(2, 30s)) << p.diagnostics();
  auto reports = [&] { return tarsel.server().requests("GET", "/report/settings"); };
  auto last_connection = [&] {
    const auto all = reports();
    return all.empty() ? std::string() : all.back().query_param("connection").value_or(all.back().target);
  };
  ASSERT_TRUE(test::eventually([&] { return last_connection() == "connected" && status_line(p) == connected; }, 30s))
      << last_connection() << "\n" << p.diagnostics();

  // The old task's close now fails and it ends: the new session's state stays.
  const std::size_t mark = reports().size();
  first->drop();
  ASSERT_TRUE(test::eventually([&] { return reports().size() >= mark + 20; }, 30s)) << p.diagnostics();
  const auto all = reports();
  for (std::size_t i = mark; i < all.size(); ++i)
    EXPECT_EQ(all[i].query_param("connection").value_or(all[i].target), "connected") << "answer " << i;
  EXPECT_EQ(status_line(p), connected);
}

TEST_F(DesktopStatePaths, ConnectionChangesKeepEveryMenuEntryId) {
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  const std::string connected = label("connected");
  ASSERT_TRUE(tarsel.server().wait_for_ws(1, 30s)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return status_line(p) == connected; }, 30s)) << status_line(p);
  const auto ids = [&] {
    std::map<int, std::string> out;  // id -> label, the status line's text left out
    for (const auto& e : p.menu().layout()) out[e.id] = e.label == connected || e.label == label("offline") ? "" : e.label;
    return out;
  };
  const auto before = ids();
  ASSERT_FALSE(before.empty());

  // Each drop goes offline, connecting and connected again.
  for (std::size_t n = 1; n <= 3; ++n) {
    const auto catch_ups = tarsel.server().requests("GET", "/api/v1/notify/events").size();
    tarsel.server().ws_peers().back()->drop();
    ASSERT_TRUE(tarsel.server().wait_for_ws(n + 1, 30s)) << p.diagnostics();
    ASSERT_TRUE(test::eventually([&] {
      return tarsel.server().requests("GET", "/api/v1/notify/events").size() > catch_ups && status_line(p) == connected;
    }, 30s)) << status_line(p);
  }
  EXPECT_EQ(ids(), before);
  const auto quit = p.menu().entry(label("quit"));
  ASSERT_TRUE(quit);
  EXPECT_TRUE(before.contains(quit->id));
}

TEST_F(DesktopStatePaths, ShortcutHidesTheFocusedMainWindowAndBringsItBack) {
  RealProgram p(tarsel);
  const auto w = p.wait_window(test::kProductName);
  ASSERT_TRUE(w) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::active_window(p.display()) == w->id; }, 20s));

  ASSERT_TRUE(xdotool(p.display(), "key ctrl+shift+h"));
  EXPECT_TRUE(p.wait_window_gone(test::kProductName)) << p.diagnostics();

  ASSERT_TRUE(xdotool(p.display(), "key ctrl+shift+h"));
  const auto back = p.wait_window(test::kProductName);
  ASSERT_TRUE(back) << p.diagnostics();
  EXPECT_EQ(back->id, w->id);
  EXPECT_TRUE(test::eventually([&] { return test::active_window(p.display()) == w->id; }, 20s));

  // Focused again, the next press hides it again.
  ASSERT_TRUE(xdotool(p.display(), "key ctrl+shift+h"));
  EXPECT_TRUE(p.wait_window_gone(test::kProductName)) << p.diagnostics();
}

TEST_F(DesktopStatePaths, IncomingCallWindowHasItsOwnHeight) {
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  tarsel.push_event("call.ring", {{"id", "call-1"},
                                  {"kind", "call"},
                                  {"media", "audio"},
                                  {"caller", {{"id", "u-2"}, {"name", "Grace"}}},
                                  {"me", {{"state", "ringing"}, {"role", "callee"}}}});
  const auto window = p.wait_window_if([](const std::string& t) { return t.ends_with(" \u2014 Grace"); });
  ASSERT_TRUE(window) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] { return window_size(p.display(), window->id) == std::pair{360, 150}; }, 20s))
      << window_size(p.display(), window->id).value_or(std::pair{0, 0}).second;
}

}  // namespace
}  // namespace zelvane
