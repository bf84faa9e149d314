// A hostile Tarsel page, or a frame of another site inside it, keeps sending
// the main window to new resource addresses, each of which would open a window
// of its own. The windows stay within the bound, the page keeps answering
// and stays the Tarsel page, and the refusals reach the log as a count. The
// user's own click on a resource link still opens its window.
//
// Pages tell which window they run in by a random id kept in sessionStorage,
// which belongs to one window's view; a fresh window has none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::RealProgram;

constexpr std::size_t kMaxExtraWindows = 16;

fake::Response flood_page(const std::string& body) {
  return fake::with_no_store(fake::Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body>" + body +
      "</body></html>"));
}

// The Tarsel page's pulse: a page command answered, then reported with the
// window's id. A link to a resource covers the page, for the user to click.
constexpr const char* kPulse = R"HTML(
<a id="link" href="/branding/clicked" style="position:fixed;left:0;top:0;right:0;bottom:0;display:block">link</a>
<script>
if (!sessionStorage.win) sessionStorage.win = String(Math.random()).slice(2);
setInterval(function () {
  __SHELL__.core.invoke('get_settings', {}).then(function () {
    new Image().src = '/report/alive?win=' + sessionStorage.win;
  });
}, 300);
</script>)HTML";

class WindowFloodPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    auto& server = tarsel.server();
    server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("GET", "/branding/{name}", [](const fake::Request& r) {
      return flood_page("<script>new Image().src = '/report/resource?at=" + r.params.at("name") +
                        "&win=' + (sessionStorage.win || 'none');</script>");
    });
  }

  std::vector<std::string> alive() {
    std::vector<std::string> out;
    for (const auto& r : tarsel.server().requests("GET", "/report/alive")) out.push_back(r.query_param("win").value_or(""));
    return out;
  }

  // The page is there and answering: `n` more pulses, all from the one
  // window it first ran in.
  bool pulses_on(std::size_t n) {
    const auto seen = alive().size();
    return test::eventually([&] { return alive().size() >= seen + n; }, 60s);
  }

  static std::string log_of(RealProgram& p) {
    return core::read_file(p.data_dir() / "logs" / "desktop.log").value_or("");
  }
  static bool refusals_logged(RealProgram& p) {
    return log_of(p).find("pencere isteği reddedildi") != std::string::npos;
  }

  bool resource_opened(const std::string& at) {
    for (const auto& r : tarsel.server().requests("GET", "/report/resource"))
      if (r.query_param("at") == at) return true;
    return false;
  }

  fake::FakeTarsel tarsel;
};

// The page leaves for a new resource address at every load. A load that is
// let through opens the resource apart and brings the page back, which
// leaves again; a refused one is stopped where it stands.
TEST_F(WindowFloodPaths, APageLeavingOnEveryLoadIsHeldToTheBoundAndAClickStillOpensItsWindow) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return flood_page(std::string(kPulse) + R"HTML(<script>
addEventListener('load', function () {
  location.href = '/branding/auto-' + String(Math.random()).slice(2);
});
</script>)HTML");
  });
  RealProgram p(tarsel);
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();

  ASSERT_TRUE(test::eventually([&] { return refusals_logged(p); }, 90s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  const std::string main_id = alive().back();
  const auto windows = p.window_titles().size();
  EXPECT_GE(windows, 2u) << p.diagnostics();
  EXPECT_LE(windows, 1 + kMaxExtraWindows) << p.diagnostics();
  // Stopped, the page stays put: no window comes while it keeps answering.
  ASSERT_TRUE(pulses_on(10)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), windows) << p.diagnostics();
  for (const auto& win : alive()) EXPECT_EQ(win, main_id);

  // The user clicks the resource link: it opens in a window of its own and
  // the Tarsel page comes back.
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  ASSERT_TRUE(test::eventually([&] { return resource_opened("clicked"); }, 30s)) << p.diagnostics();
  for (const auto& r : tarsel.server().requests("GET", "/report/resource")) {
    EXPECT_EQ(r.query_param("win"), "none") << r.target;
  }
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  EXPECT_EQ(alive().back(), main_id);
  EXPECT_LE(p.window_titles().size(), 1 + kMaxExtraWindows) << p.diagnostics();
}

// A frame of another site, without sandbox, sends the top window to a new
// resource address twice a second without any click. It gets no more than
// the cap of windows, and the Tarsel page stays.
TEST_F(WindowFloodPaths, AForeignFrameSendingTheTopWindowAwayGetsNoMoreThanTheCap) {
  fake::Server foreign;
  foreign.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  const std::string target = tarsel.base_url() + "/branding/frame-";
  foreign.route("GET", "/frame", [target](const fake::Request&) {
    return flood_page("<script>var n = 0;\nsetInterval(function () {\n"
                      "  new Image().src = '/report/try?n=' + n;\n"
                      "  top.location = '" + target + "' + String(Math.random()).slice(2) + '-' + (n++);\n"
                      "}, 500);</script>");
  });
  const std::string frame = foreign.base_url() + "/frame";
  tarsel.server().route("GET", "/activity", [frame](const fake::Request&) {
    return flood_page(std::string(kPulse) + "<iframe src=\"" + frame + "\"></iframe>");
  });
  RealProgram p(tarsel);
  ASSERT_TRUE(p.wait_window(test::kProductName)) << p.diagnostics();

  ASSERT_TRUE(test::eventually([&] { return p.window_titles().size() >= 1 + kMaxExtraWindows; }, 180s))
      << p.diagnostics();
  // Well past the cap, the frame keeps trying and the page keeps answering.
  const auto tries = foreign.requests("GET", "/report/try").size();
  ASSERT_TRUE(test::eventually([&] { return foreign.requests("GET", "/report/try").size() >= tries + 12; }, 60s))
      << p.diagnostics();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), 1 + kMaxExtraWindows) << p.diagnostics();
  EXPECT_TRUE(refusals_logged(p)) << p.diagnostics();
  const auto ids = alive();
  for (const auto& win : ids) EXPECT_EQ(win, ids.front());
}

}  // namespace
}  // namespace zelvane
