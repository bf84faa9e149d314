// What the real program shows about itself while its session and windows
// change: the connection state in the tray and in get_settings after the
// page links again over a running session, the tray entries' ids across
// connection changes as a panel reads them, the show/hide shortcut typed
// through XTEST, the sizes of the small windows under a window manager, and
// the main window's icon and class as a dock reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/i18n.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The default window icon the program was built with (zt_icon's pixels of
// config/icons/32x32.png: R, G, B, straight alpha).
namespace zelvane::manifest {
extern const unsigned char kDefaultWindowIcon[32 * 32 * 4];
}

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;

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

// A window's _NET_WM_ICON entries as a dock reads them: width, height and
// the pixels as ARGB.
struct NetIcon {
  unsigned long width = 0, height = 0;
  std::vector<unsigned long> argb;
};
std::vector<NetIcon> net_wm_icons(const std::string& display, unsigned long window) {
  std::vector<NetIcon> out;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 22, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success && data && format == 32) {
    // Format 32 comes as longs, one per value.
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      NetIcon icon{v[i], v[i + 1], {}};
      const unsigned long n = icon.width * icon.height;
      if (n == 0 || i + 2 + n > count) break;
      icon.argb.assign(v + i + 2, v + i + 2 + n);
      out.push_back(std::move(icon));
      i += 2 + n;
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// WM_CLASS: instance name and class name.
std::optional<std::pair<std::string, std::string>> wm_class(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  XClassHint hint{};
  std::optional<std::pair<std::string, std::string>> out;
  if (XGetClassHint(d, window, &hint)) {
    out = std::pair{std::string(hint.res_name ? hint.res_name : ""), std::string(hint.res_class ? hint.res_class : "")};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(d);
  return out;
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

// A dock shows the main window with the program's own icon and matches it to
// the launcher (and its badge) through the desktop entry the program wrote.
TEST_F(DesktopStatePaths, MainWindowShowsTheDefaultIconAndTheClassOfItsDesktopEntry) {
  RealProgram p(tarsel);
  const auto w = p.wait_window(test::kProductName);
  ASSERT_TRUE(w) << p.diagnostics();

  const auto icons = net_wm_icons(p.display(), w->id);
  const auto icon = std::find_if(icons.begin(), icons.end(), [](const NetIcon& i) { return i.width == 32 && i.height == 32; });
  ASSERT_NE(icon, icons.end()) << icons.size() << " icon sizes, none 32 x 32";
  std::size_t differing = 0;
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    const unsigned char* rgba = manifest::kDefaultWindowIcon + i * 4;
    const unsigned long a = rgba[3];
    const unsigned long expected = a << 24 | static_cast<unsigned long>(rgba[0]) << 16 |
                                   static_cast<unsigned long>(rgba[1]) << 8 | rgba[2];
    // Fully transparent pixels may carry any colour.
    if (a == 0 ? (icon->argb[i] >> 24) != 0 : (icon->argb[i] & 0xffffffffUL) != expected) ++differing;
  }
  EXPECT_EQ(differing, 0u);

  const auto cls = wm_class(p.display(), w->id);
  ASSERT_TRUE(cls);
  const auto entry_path = p.data_dir().parent_path() / "applications" / "com.zelvane.tarsel.desktop";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(entry_path); }, 20s)) << p.diagnostics();
  std::string wm_class_line;
  std::istringstream entry(core::read_file(entry_path).value_or(""));
  for (std::string line; std::getline(entry, line);) {
    if (line.starts_with("StartupWMClass=")) wm_class_line = line.substr(15);
  }
  EXPECT_EQ(wm_class_line, cls->first) << "the window's class is " << cls->first << ", " << cls->second;
  EXPECT_EQ(cls->first, "zelvane-tarsel");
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
}  // namespace zelvane::test
