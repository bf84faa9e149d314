// A hostile Tarsel page, or a frame of another site inside it, keeps asking
// for windows: it sends the main window to new resource addresses, calls
// open_window, follows deep links that ask for a window. The windows stay
// within the one bound, the page keeps answering and stays the Tarsel page,
// and the refusals reach the log as a count. A frame of another site, even
// sandboxed, gets no more from its deep links than the page gets. The
// user's own click on a resource link or a deep link still opens its window,
// and one the full cap turns away is told to the user.
//
// Each load of the Tarsel page gets a number from the server, which its
// pulses report: while pulses never go back to an older load, one window
// shows the Tarsel page. The number needs no store in the browser: a random
// id in sessionStorage, which WebKit keeps outside the page's process, read
// back "undefined" on a busy machine. A resource page tells whether it opened in
// a fresh window by the sessionStorage it finds, of which a fresh window's
// view has none.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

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

// A link to a resource covers the page, for the user to click.
constexpr const char* kResourceLink = R"HTML(
<a href="/branding/clicked" style="position:fixed;left:0;top:0;right:0;bottom:0;display:block">link</a>)HTML";

// The Tarsel page's pulse: a page command answered, then reported with the
// number of the load it runs in. It marks its view's sessionStorage, which a
// resource page looks for.
constexpr const char* kPulse = R"HTML(
<script>
sessionStorage.win = 'tarsel';
setInterval(function () {
  __SHELL__.core.invoke('get_settings', {}).then(function () {
    new Image().src = '/report/alive?load=' + load;
  });
}, 300);
</script>)HTML";

class WindowFloodPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    auto& server = tarsel.server();
    server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("GET", "/mail", [](const fake::Request&) { return flood_page("mail"); });
    server.route("GET", "/branding/{name}", [](const fake::Request& r) {
      return flood_page("<script>new Image().src = '/report/resource?at=" + r.params.at("name") +
                        "&win=' + (sessionStorage.win || 'none');</script>");
    });
  }

  // The Tarsel page at /activity, each load numbered.
  void serve_tarsel_page(std::string body) {
    tarsel.server().route("GET", "/activity", [body, loads = loads_](const fake::Request&) {
      return flood_page("<script>var load = " + std::to_string(++*loads) + ";</script>" + kPulse + body);
    });
  }

  std::vector<int> alive() {
    std::vector<int> out;
    for (const auto& r : tarsel.server().requests("GET", "/report/alive"))
      out.push_back(std::stoi(r.query_param("load").value_or("0")));
    return out;
  }
  // No pulse came from a load older than one already heard: at no time did
  // two windows show the Tarsel page.
  bool one_page_at_a_time() {
    const auto loads = alive();
    return std::is_sorted(loads.begin(), loads.end());
  }

  // The page is there and answering: `n` more pulses.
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

  std::size_t compose_windows(const std::string& subject = {}) {
    std::size_t n = 0;
    for (const auto& r : tarsel.server().requests("GET", "/mail"))
      n += r.query_param("compose") == "1" && (subject.empty() || r.query_param("subject") == subject) ? 1 : 0;
    return n;
  }

  bool resource_opened(const std::string& at) {
    for (const auto& r : tarsel.server().requests("GET", "/report/resource"))
      if (r.query_param("at") == at) return true;
    return false;
  }

  fake::FakeTarsel tarsel;
  std::shared_ptr<std::atomic<int>> loads_ = std::make_shared<std::atomic<int>>(0);
};

// The page leaves for a new resource address at every load. A load that is
// let through opens the resource apart and brings the page back, which
// leaves again; a refused one is stopped where it stands.
TEST_F(WindowFloodPaths, APageLeavingOnEveryLoadIsHeldToTheBoundAndAClickStillOpensItsWindow) {
  serve_tarsel_page(std::string(kResourceLink) + R"HTML(<script>
addEventListener('load', function () {
  location.href = '/branding/auto-' + String(Math.random()).slice(2);
});
</script>)HTML");
  RealProgram p(tarsel);
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();

  // Each window starts a web process: at load 20 thirteen took 90 s.
  ASSERT_TRUE(test::eventually([&] { return refusals_logged(p); }, 180s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  const auto windows = p.window_titles().size();
  EXPECT_GE(windows, 2u) << p.diagnostics();
  EXPECT_LE(windows, 1 + kMaxExtraWindows) << p.diagnostics();
  // Stopped, the page stays put: no window comes while it keeps answering.
  ASSERT_TRUE(pulses_on(10)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), windows) << p.diagnostics();
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();

  // The user clicks the resource link: it opens in a window of its own and
  // the Tarsel page comes back.
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  ASSERT_TRUE(test::eventually([&] { return resource_opened("clicked"); }, 30s)) << p.diagnostics();
  for (const auto& r : tarsel.server().requests("GET", "/report/resource")) {
    EXPECT_EQ(r.query_param("win"), "none") << r.target;
  }
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();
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
  serve_tarsel_page(std::string(kResourceLink) + "<iframe src=\"" + frame + "\"></iframe>");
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
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();
}

// The cap is full when the user clicks a resource link; the click is turned
// away and told. The user clicks the same link again, in each order of
// closing an extra window first or not: the resource opens in a window of
// its own or is turned away again with the notice, and the main window keeps
// its Tarsel page either way.
struct Retry {
  const char* name;
  bool close_one_first;
};

class RefusedResourceRetried : public WindowFloodPaths, public ::testing::WithParamInterface<Retry> {};

TEST_P(RefusedResourceRetried, OpensApartOrIsToldAgainAndTheMainWindowKeepsItsPage) {
  // The page fills the cap with windows of its own, then stops asking.
  serve_tarsel_page(std::string(kResourceLink) + R"HTML(<script>
var opened = 0, asking = false;
setInterval(function () {
  if (opened >= 16 || asking) return;
  asking = true;
  __SHELL__.core.invoke('open_window', { path: '/mail?n=' + opened }).then(function () { opened++; })
    .catch(function () {}).then(function () { asking = false; });
}, 300);
</script>)HTML");
  test::NotifyDaemon daemon;
  RealProgram p(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return p.window_titles().size() == 1 + kMaxExtraWindows; }, 180s))
      << p.diagnostics();
  const auto notices = [&] {
    std::size_t n = 0;
    for (const auto& s : daemon.sent())
      n += s.summary == "At most 16 extra windows can be open. Close one to make room for another." ? 1 : 0;
    return n;
  };

  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  ASSERT_TRUE(test::eventually([&] { return notices() == 1; }, 30s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();

  if (GetParam().close_one_first) {
    for (const auto& w : test::visible_windows(p.display(), p.app().pid())) {
      if (w.id == main->id) continue;
      ASSERT_TRUE(test::request_close(p.display(), w.id));
      break;
    }
    ASSERT_TRUE(test::eventually([&] { return p.window_titles().size() == kMaxExtraWindows; }, 30s))
        << p.diagnostics();
  } else {
    // Past the pace of the notice, so that a second refusal is told too.
    std::this_thread::sleep_for(11s);
  }
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  if (GetParam().close_one_first) {
    ASSERT_TRUE(test::eventually([&] { return resource_opened("clicked"); }, 30s)) << p.diagnostics();
    EXPECT_TRUE(test::eventually([&] { return p.window_titles().size() == 1 + kMaxExtraWindows; }, 30s))
        << p.diagnostics();
  } else {
    ASSERT_TRUE(test::eventually([&] { return notices() == 2; }, 30s)) << p.diagnostics();
  }
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  for (const auto& r : tarsel.server().requests("GET", "/report/resource")) {
    EXPECT_EQ(r.query_param("win"), "none") << r.target;
  }
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), 1 + kMaxExtraWindows) << p.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedResourceRetried,
                         ::testing::Values(Retry{"Retry", false}, Retry{"CloseOneThenRetry", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Floods of windows a page or a frame asks for without any click. The
// Tarsel page covers itself with a compose link for the user to click and
// may hold a sandboxed frame of another site in a corner.
struct Flood {
  const char* name;
  const char* page_script;   // runs in the Tarsel page
  const char* frame_script;  // runs in a sandboxed frame of another site ("": no frame)
};

constexpr const char* kComposeLink = R"HTML(
<a href="zelvanetarsel://mail/compose?window=1&amp;subject=clicked"
   style="position:fixed;left:0;top:0;right:0;bottom:0;display:block">compose</a>)HTML";

const Flood kFloods[] = {
    {"OpenWindowEvery100ms",
     "var n = 0; setInterval(function () {\n"
     "  __SHELL__.core.invoke('open_window', { path: '/mail?n=' + (n++) }).catch(function () {});\n"
     "}, 100);",
     ""},
    {"ComposeDeepLinkEvery200ms",
     "var n = 0; setInterval(function () {\n"
     "  location.href = 'zelvanetarsel://mail/compose?window=1&subject=' + (n++);\n"
     "}, 200);",
     ""},
    {"SandboxedForeignFrameDeepLinkEvery300ms", "",
     "var n = 0; setInterval(function () {\n"
     "  location.href = 'zelvanetarsel://mail/compose?window=1&subject=frame-' + (n++);\n"
     "}, 300);"},
};

class WindowFloods : public WindowFloodPaths, public ::testing::WithParamInterface<Flood> {
 protected:
  // The Tarsel page at /activity: the pulse, the compose link, the flood.
  void serve(const Flood& flood) {
    const std::string frame_script = flood.frame_script;
    foreign.route("GET", "/frame", [frame_script](const fake::Request&) {
      return flood_page("<script>" + frame_script + "</script>");
    });
    std::string page = std::string(kComposeLink) + "<script>" + flood.page_script + "</script>";
    if (*flood.frame_script) {
      page += "<iframe sandbox=\"allow-scripts\" src=\"" + foreign.base_url() +
              "/frame\" style=\"position:fixed;right:0;bottom:0;width:60px;height:60px;z-index:1\"></iframe>";
    }
    serve_tarsel_page(page);
  }

  fake::Server foreign;
};

TEST_P(WindowFloods, StayWithinTheBoundWhileThePageAnswersAndAClickTurnedAwayIsTold) {
  serve(GetParam());
  test::NotifyDaemon daemon;
  RealProgram p(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();

  // Paced, the windows come up to the cap and no further.
  ASSERT_TRUE(test::eventually([&] { return p.window_titles().size() >= 1 + kMaxExtraWindows; }, 180s))
      << p.diagnostics();
  ASSERT_TRUE(pulses_on(10)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), 1 + kMaxExtraWindows) << p.diagnostics();
  EXPECT_TRUE(refusals_logged(p)) << p.diagnostics();
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();

  // The user clicks the compose link: no window, but word of the cap.
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  const auto told = [&] {
    for (const auto& n : daemon.sent())
      if (n.summary == "At most 16 extra windows can be open. Close one to make room for another.") return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(told, 30s)) << p.diagnostics();
  EXPECT_EQ(compose_windows("clicked"), 0u);
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), 1 + kMaxExtraWindows) << p.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowFloods, ::testing::ValuesIn(kFloods),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Nothing floods: the user's click on a compose link opens its window.
TEST_F(WindowFloods, AClickOnAComposeLinkOpensItsWindow) {
  serve({"None", "", ""});
  RealProgram p(tarsel);
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(pulses_on(2)) << p.diagnostics();
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  ASSERT_TRUE(test::eventually([&] { return compose_windows("clicked") == 1; }, 30s)) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] { return p.window_titles().size() == 2; }, 30s)) << p.diagnostics();
}

// The page hands a new address to the system browser every 50 ms. After a
// short burst they reach the browser at about one a second, and the page
// hears of the others as refused.
TEST_F(WindowFloodPaths, APageHandingOutAddressesWithoutEndIsPacedToTheBrowser) {
  serve_tarsel_page(R"HTML(<script>
var n = 0; setInterval(function () {
  __SHELL__.core.invoke('open_external', { url: 'https://elsewhere.example/' + (n++) }).catch(function (e) {
    new Image().src = '/report/refused?e=' + encodeURIComponent(String(e));
  });
}, 50);
</script>)HTML");
  const auto started = std::chrono::steady_clock::now();
  RealProgram p(tarsel);
  ASSERT_TRUE(p.wait_window(test::kProductName)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return tarsel.server().requests("GET", "/report/refused").size() >= 20; }, 90s))
      << p.diagnostics();
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const auto handed = p.opener().opened().size();
  EXPECT_LE(handed, 8u + static_cast<std::size_t>(seconds) + 1u) << seconds << " s";
  EXPECT_NE(tarsel.server().requests("GET", "/report/refused").front().query_param("e").value_or("").find("too-many-windows"),
            std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return !p.opener().opened().empty(); }, 30s)) << p.diagnostics();
}

// One click of the user's whose handler opens 300 windows: in the Tarsel
// page, or in a frame of another site (not sandboxed) that covers it. The
// click counts for one; the rest are nobody's and paced.
struct ClickFlood {
  const char* name;
  bool in_frame;
  const char* target;  // window.open's address, followed by a number
  bool tarsel_windows;  // the effect is an extra window, not a hand-out
};

class OneClickManyWindows : public WindowFloodPaths, public ::testing::WithParamInterface<ClickFlood> {};

TEST_P(OneClickManyWindows, CountsForOneEffectAndTheRestArePaced) {
  const ClickFlood& c = GetParam();
  const std::string target = c.target;
  const std::string cover =
      "<button id=\"b\" style=\"position:fixed;left:0;top:0;right:0;bottom:0;width:100%;height:100%\">open</button>"
      "<script>b.onclick = function () { for (var i = 0; i < 300; i++) window.open('" + target + "' + i); };</script>";
  fake::Server foreign;
  if (c.in_frame) {
    foreign.route("GET", "/frame", [cover](const fake::Request&) { return flood_page(cover); });
    serve_tarsel_page("<iframe src=\"" + foreign.base_url() +
                      "/frame\" style=\"position:fixed;left:0;top:0;width:100%;height:100%;border:0\"></iframe>");
  } else {
    serve_tarsel_page(cover);
  }
  RealProgram p(tarsel);
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(pulses_on(2)) << p.diagnostics();
  const auto effects = [&] {
    return c.tarsel_windows ? p.window_titles().size() - 1 : p.opener().opened().size();
  };
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
  ASSERT_TRUE(test::eventually([&] { return effects() >= 1; }, 30s)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return refusals_logged(p); }, 60s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - clicked).count();
  // The click's one, a burst of the unasked (8 hand-outs, 4 windows), then
  // at most one a second.
  const std::size_t burst = c.tarsel_windows ? 4 : 8;
  EXPECT_LE(effects(), 1 + burst + static_cast<std::size_t>(seconds) + 1) << seconds << " s\n" << p.diagnostics();
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Paths, OneClickManyWindows,
                         ::testing::Values(ClickFlood{"PageHandsOut", false, "https://elsewhere.example/", false},
                                           ClickFlood{"ForeignFrameHandsOut", true, "https://elsewhere.example/", false},
                                           ClickFlood{"PageOpensResourceWindows", false, "/branding/one-click-", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A hidden frame pointed at an attachment with a new name every 200 ms, from
// the Tarsel page or from a frame of another site inside it: one download
// for the page load, the rest refused and counted in the log. The user's
// click on a download link still saves its file.
struct DownloadFlood {
  const char* name;
  bool from_foreign_frame;
};

class UnclickedDownloads : public WindowFloodPaths, public ::testing::WithParamInterface<DownloadFlood> {};

fake::Response attachment(const std::string& name) {
  fake::Response r;
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  r.body = std::string(64 * 1024, 'x');
  return r;
}

TEST_P(UnclickedDownloads, OnePerPageLoadTheRestRefusedAndAClickedOneStillLands) {
  constexpr const char* kFlood = R"HTML(<script>
var n = 0; setInterval(function () {
  var f = document.createElement('iframe');
  f.style.display = 'none';
  f.src = '/files/flood-' + (n++) + '.bin';
  document.body.appendChild(f);
}, 200);
</script>)HTML";
  fake::Server foreign;
  const auto serve_files = [](fake::Server& server) {
    server.route("GET", "/files/{name}", [](const fake::Request& r) { return attachment(r.params.at("name")); });
  };
  serve_files(tarsel.server());
  serve_files(foreign);
  const std::string clicked_link =
      "<a href=\"/files/clicked.bin\" style=\"position:fixed;left:0;top:0;right:0;bottom:0;display:block\">get</a>";
  if (GetParam().from_foreign_frame) {
    foreign.route("GET", "/frame", [kFlood](const fake::Request&) { return flood_page(kFlood); });
    serve_tarsel_page(clicked_link + "<iframe src=\"" + foreign.base_url() +
                      "/frame\" style=\"position:fixed;right:0;bottom:0;width:60px;height:60px;z-index:1\"></iframe>");
  } else {
    serve_tarsel_page(clicked_link + kFlood);
  }
  fake::Server& flooded = GetParam().from_foreign_frame ? foreign : tarsel.server();
  std::filesystem::path downloads;
  RealProgram p(tarsel, {.prepare = [&](const std::filesystem::path& home) {
                           downloads = home / "Downloads";
                           std::filesystem::create_directories(downloads);
                           std::ofstream(home / "config" / "user-dirs.dirs")
                               << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                         }});
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  const auto saved = [&](const std::string& prefix) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads, ec))
      n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  };
  const auto flood_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : flooded.journal()) n += r.path.starts_with("/files/flood-") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return flood_requests() >= 30; }, 90s)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] {
    return log_of(p).find("tıklanmadan başlayan bir indirme reddedildi") != std::string::npos;
  }, 30s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  EXPECT_EQ(saved("flood-"), 1u) << p.diagnostics();

  ASSERT_TRUE(test::click(p.display(), main->id, 300, 300));
  ASSERT_TRUE(test::eventually([&] { return saved("clicked") == 1; }, 30s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  EXPECT_EQ(saved("flood-"), 1u) << p.diagnostics();
  EXPECT_TRUE(one_page_at_a_time()) << p.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Paths, UnclickedDownloads,
                         ::testing::Values(DownloadFlood{"FromTheTarselPage", false},
                                           DownloadFlood{"FromAForeignFrame", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The page asks for a folder dialog and for the log folder every 50 ms. One
// dialog shows, the other asks answer "busy"; the file manager is handed
// the folder at the pace of the windows pages ask for.
TEST_F(WindowFloodPaths, APageAskingForDialogsAndFoldersWithoutEndGetsOneDialogAndPacedFolders) {
  serve_tarsel_page(R"HTML(<script>
function report(kind, e) { new Image().src = '/report/' + kind + '?e=' + encodeURIComponent(String(e)); }
setInterval(function () {
  __SHELL__.core.invoke('pick_folder', {}).catch(function (e) { report('pick', e); });
  __SHELL__.core.invoke('open_log_folder', {}).catch(function (e) { report('folder', e); });
}, 50);
</script>)HTML");
  const auto started = std::chrono::steady_clock::now();
  RealProgram p(tarsel);
  ASSERT_TRUE(p.wait_window(test::kProductName)) << p.diagnostics();
  const auto refused = [&](const char* what, const char* text) {
    std::size_t n = 0;
    for (const auto& r : tarsel.server().requests("GET", std::string("/report/") + what))
      n += r.query_param("e").value_or("").find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // Each hand-out starts a program, which on a loaded machine slows the
  // page's answers: a few refusals show the pace at work.
  ASSERT_TRUE(test::eventually([&] { return refused("pick", "busy") >= 20 && refused("folder", "too-many-windows") >= 5; },
                               120s))
      << p.diagnostics();
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  // The Tarsel window and one dialog, which the window manager maps in its own time.
  EXPECT_TRUE(test::eventually([&] { return p.window_titles().size() == 2; }, 30s)) << p.diagnostics();
  EXPECT_EQ(p.window_titles().size(), 2u) << p.diagnostics();
  EXPECT_LE(p.opener().opened().size(), 4u + static_cast<std::size_t>(seconds) + 1u) << seconds << " s";
}

}  // namespace
}  // namespace zelvane
