// The tray menu of the real program, clicked over D-Bus as a panel does:
// each entry does what its label says, seen as the user sees it (windows on
// screen and their focus), as the server sees it (its journal of requests)
// and in the files the program owns.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "real_program.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::ProgramSetup;
using test::RealProgram;

using test::label;
const std::string kAboutTitle = label("about") + " \u2014 " + test::kProductName;

class TrayPaths : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env"; }

  // The main window on screen, after the start page handed it to the Tarsel.
  test::XWindow main_window(RealProgram& p) {
    auto w = p.wait_window(test::kProductName);
    EXPECT_TRUE(w) << p.diagnostics();
    return w.value_or(test::XWindow{});
  }
  // Closes the main window as its title bar would; it only hides.
  void hide(RealProgram& p, const test::XWindow& w) {
    ASSERT_TRUE(test::request_close(p.display(), w.id));
    ASSERT_TRUE(p.wait_window_gone(test::kProductName)) << p.diagnostics();
  }
  std::size_t route_requests(const std::string& route) {
    std::size_t n = 0;
    for (const auto& r : tarsel.server().journal())
      if (r.method == "GET" && (r.target == route || (r.path == "/nav" && r.query_param("route") == route))) ++n;
    return n;
  }

  fake::FakeTarsel tarsel;
};

TEST_F(TrayPaths, ShowBringsTheHiddenMainWindowBackWithTheFocus) {
  RealProgram p(tarsel);
  const auto w = main_window(p);
  hide(p, w);
  ASSERT_TRUE(p.menu().click(label("show")));
  const auto back = p.wait_window(test::kProductName);
  ASSERT_TRUE(back) << p.diagnostics();
  EXPECT_EQ(back->id, w.id);  // the same window, not a new one
  EXPECT_TRUE(test::eventually([&] { return test::active_window(p.display()) == w.id; }));
}

TEST_F(TrayPaths, RouteEntriesShowTheMainWindowAtTheirRoute) {
  test::install_ready_web_app(tarsel);
  RealProgram p(tarsel);
  const auto w = main_window(p);
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/brand", 30s)) << p.diagnostics();
  struct Case {
    std::string entry;
    std::string route;
  };
  const Case cases[] = {{label("compose"), "/mail?compose=1"},
                        {label("chat"), "/chat"},
                        {label("calendar"), "/calendar"},
                        {label("sync_settings"), "/settings/desktop"},
                        {label("sync_none"), "/settings/desktop"}};  // the sync line, with no pair
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    hide(p, w);
    const auto before = route_requests(c.route);
    ASSERT_TRUE(p.menu().click(c.entry));
    EXPECT_TRUE(test::eventually([&] { return route_requests(c.route) > before; })) << p.diagnostics();
    EXPECT_TRUE(p.wait_window(test::kProductName)) << p.diagnostics();
  }
}

TEST_F(TrayPaths, AccountEntrySwitchesTheServer) {
  RealProgram p(tarsel, ProgramSetup{.other_servers = {"https://other.example"}});
  (void)main_window(p);
  // An account without an organisation is labelled with its address without "https://".
  const auto entry = p.menu().entry("other.example");
  ASSERT_TRUE(entry) << p.diagnostics();
  EXPECT_EQ(entry->toggle_state, 0);
  ASSERT_TRUE(p.menu().click("other.example"));
  const auto settings = p.config_dir() / "settings.json";
  EXPECT_TRUE(test::eventually([&] {
    auto s = core::read_settings(core::read_file(settings).value_or(""));
    return s && s->server == "https://other.example";
  })) << core::read_file(settings).value_or("");
  EXPECT_TRUE(test::eventually([&] {
    auto e = p.menu().entry("other.example");
    return e && e->toggle_state == 1;
  }));
}

TEST_F(TrayPaths, AddAccountShowsTheHiddenMainWindowOnTheConnectPage) {
  RealProgram p(tarsel);
  const auto w = main_window(p);
  hide(p, w);
  const auto before = tarsel.server().journal().size();
  ASSERT_TRUE(p.menu().click(label("add_account")));
  const auto back = p.wait_window(test::kProductName);
  ASSERT_TRUE(back) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] { return test::active_window(p.display()) == back->id; }));
  // The local connect page: the Tarsel is not asked for a page.
  for (std::size_t i = before; i < tarsel.server().journal().size(); ++i) {
    const auto r = tarsel.server().journal()[i];
    EXPECT_TRUE(r.path.starts_with("/api/")) << r.target;
  }
}

TEST_F(TrayPaths, AboutClosesOnEscape) {
  RealProgram p(tarsel);
  (void)main_window(p);
  ASSERT_TRUE(p.menu().click(label("about")));
  const auto about = p.wait_window(kAboutTitle);
  ASSERT_TRUE(about) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), about->id); }, 60s));
  ASSERT_TRUE(test::send_keys(p.display(), about->id, {"Escape"}));
  EXPECT_TRUE(p.wait_window_gone(kAboutTitle)) << p.diagnostics();
}

TEST_F(TrayPaths, AboutStartAtLoginLogFolderUpdateCheckAndQuit) {
  RealProgram p(tarsel);
  (void)main_window(p);

  // About opens once; a second choice only brings it forward.
  ASSERT_TRUE(p.menu().click(label("about")));
  const auto about = p.wait_window(kAboutTitle);
  ASSERT_TRUE(about) << p.diagnostics();
  ASSERT_TRUE(p.menu().click(label("about")));
  EXPECT_TRUE(test::eventually([&] { return test::active_window(p.display()) == about->id; }));
  const auto titles = p.window_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), kAboutTitle), 1);

  // Start at login: the check mark and the autostart entry follow each click.
  const auto autostart = p.menu().entry(label("autostart"));
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->toggle_type, "checkmark");
  EXPECT_EQ(autostart->toggle_state, 0);
  EXPECT_FALSE(std::filesystem::exists(p.autostart_entry()));
  ASSERT_TRUE(p.menu().click(label("autostart")));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(p.autostart_entry()); }));
  EXPECT_TRUE(test::eventually([&] { return p.menu().entry(label("autostart"))->toggle_state == 1; }));
  EXPECT_NE(core::read_file(p.autostart_entry()).value_or("").find("--hidden"), std::string::npos);
  ASSERT_TRUE(p.menu().click(label("autostart")));
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(p.autostart_entry()); }));

  // The log folder goes to the desktop's file manager.
  ASSERT_TRUE(p.menu().click(label("logs")));
  ASSERT_TRUE(test::eventually([&] { return !p.opener().opened().empty(); })) << p.diagnostics();
  // A local folder: GIO hands over its path (or its file URI).
  EXPECT_TRUE(p.opener().opened().front().ends_with("/com.zelvane.tarsel/logs")) << p.opener().opened().front();

  // The update check asks the configured server.
  ASSERT_TRUE(p.menu().click(label("check_update")));
  EXPECT_TRUE(tarsel.server().wait_for_request("GET", "/api/v1/desktop/update/**", 20s)) << p.diagnostics();

  ASSERT_TRUE(p.menu().click(label("quit")));
  EXPECT_EQ(p.app().wait(20s), 0) << p.diagnostics();
}

}  // namespace
}  // namespace zelvane
