// The real binary with its windows wired, against the fake Tarsel: the main
// window opens on the start page and goes on to the server's page, closing it
// keeps the program running in the tray, and a second start's deep link brings
// the main window back at the link's route. Everything is checked as a user
// (or the server) sees it: X windows of the program's process and the fake
// server's journal of requests.

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"

// Last: Xlib's macros (Status, Bool, None) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// A page standing in for the Tarsel web application: it announces itself
// with set_brand (reporting the outcome) and records every in-page
// navigation it is handed by asking the server for /nav.
constexpr const char* kWebApp = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head>
<body><script>
window.__zelvaneNavigate = function (route) {
  new Image().src = "/nav?route=" + encodeURIComponent(route);
};
if (window.__SHELL__) {
  __SHELL__.core.invoke("set_brand", { name: "Zelvane Tarsel", custom: false }).then(
    function () { new Image().src = "/brand?ok=1"; },
    function () { new Image().src = "/brand?ok=0"; });
}
</script></body></html>)HTML";

// The program's main windows on screen, as xdotool finds them.
std::vector<unsigned long> main_windows(pid_t pid) {
  std::vector<unsigned long> ids;
  for (const auto& w : test::visible_windows(std::getenv("DISPLAY"), pid))
    if (w.name == "Zelvane Tarsel") ids.push_back(w.id);
  return ids;
}

class XDisplay {
 public:
  XDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~XDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }

  std::optional<XSizeHints> size_hints(unsigned long window) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d_, window, &hints, &supplied)) return std::nullopt;
    return hints;
  }
  bool exists(unsigned long window) const {
    XWindowAttributes attrs;
    return XGetWindowAttributes(d_, window, &attrs) != 0;
  }

 private:
  ::Display* d_;
};

class WindowsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test";
    for (const char* path : {"/activity", "/chat"}) {
      tarsel.server().route("GET", path, [](const fake::Request&) { return fake::Response::html(kWebApp); });
    }
    for (const char* path : {"/nav", "/brand"}) {
      tarsel.server().route("GET", path, [](const fake::Request&) { return fake::Response::empty(204); });
    }
    const auto config = home.path() / "config" / "com.zelvane.tarsel";
    std::filesystem::create_directories(config);
    ASSERT_TRUE(core::write_atomic(config / "settings.json", "{\"server\": \"" + tarsel.base_url() + "\"}", false));
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  }

  // The main window, once it is on screen.
  std::optional<unsigned long> shown_main_window(const test::Child& app) {
    std::vector<unsigned long> ids;
    if (!test::eventually([&] {
          ids = main_windows(app.pid());
          return ids.size() == 1;
        })) {
      return std::nullopt;
    }
    return ids.front();
  }

  // Whether the Tarsel page is loaded and has announced itself (so links are
  // handed to it in place). The start page asks for the Tarsel once the
  // account commands are part of the program.
  bool web_app_ready() {
#if ZT_HAVE_OPEN_TARSEL
    EXPECT_TRUE(tarsel.server().wait_for_request("GET", "/activity", 20s)) << "the start page did not open the Tarsel";
    auto brand = tarsel.server().wait_for_request("GET", "/brand", 20s);
    EXPECT_TRUE(brand);
    return brand && brand->query_param("ok") == "1";
#else
    return false;
#endif
  }

  test::TempDir home;
  test::PrivateBus bus;
  fake::FakeTarsel tarsel;
  XDisplay display;
};

TEST_F(WindowsApp, MainWindowOpensOnTheStartPageThenTheServersPage) {
  test::Child app(ZT_APP_BINARY, {}, env());
  auto main = shown_main_window(app);
  ASSERT_TRUE(main) << app.output();
  ASSERT_TRUE(display);
  // The Tarsel window's own limits, not a plain fallback window's.
  auto hints = display.size_hints(*main);
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->flags & PMinSize);
  EXPECT_EQ(hints->min_width, 900);
  EXPECT_EQ(hints->min_height, 560);
  (void)web_app_ready();
  // Nothing asked for a route but the start page.
  EXPECT_TRUE(tarsel.server().requests("GET", "/chat").empty());
  EXPECT_TRUE(tarsel.server().requests("GET", "/nav").empty());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0) << app.output();
}

TEST_F(WindowsApp, ClosingHidesToTheTrayAndASecondStartsLinkBringsTheWindowBack) {
  test::Child app(ZT_APP_BINARY, {}, env());
  auto main = shown_main_window(app);
  ASSERT_TRUE(main) << app.output();
  ASSERT_TRUE(display);
  const bool ready = web_app_ready();

  ASSERT_TRUE(test::request_close(std::getenv("DISPLAY"), *main));
  ASSERT_TRUE(test::eventually([&] { return main_windows(app.pid()).empty(); })) << "still on screen";
  // Hidden, not destroyed, and the program goes on without a visible window.
  EXPECT_TRUE(display.exists(*main));
  EXPECT_FALSE(app.wait(500ms).has_value()) << app.output();

  test::Child second(ZT_APP_BINARY, {"zelvanetarsel://chat"}, env());
  EXPECT_EQ(second.wait(10s), 0) << second.output();
  // The same window is back on screen...
  EXPECT_EQ(shown_main_window(app), main);
  // ...at the link's route: handed to the loaded web application in place,
  // or loaded from the server while the application is not ready.
  if (ready) {
    auto nav = tarsel.server().wait_for_request("GET", "/nav", 20s);
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->query_param("route"), "/chat");
    EXPECT_TRUE(tarsel.server().requests("GET", "/chat").empty());
  } else {
    EXPECT_TRUE(tarsel.server().wait_for_request("GET", "/chat", 20s));
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0) << app.output();
}

}  // namespace
}  // namespace zelvane
