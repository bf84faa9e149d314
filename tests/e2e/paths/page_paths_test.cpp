// What the Tarsel page asks of the real program through the page API, and
// what a page of another origin inside it may not: the desktop settings page
// changes the switches, and a foreign frame loads but gets no answers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "net/token_store.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RealProgram;

// Reports a page API call's outcome through a request to the page's own
// server: /<name>?ok=<JSON answer> or /<name>?err=<text>.
constexpr const char* kReport = R"JS(
function report(name, call) {
  call.then(function (v) { new Image().src = "/" + name + "?ok=" + encodeURIComponent(JSON.stringify(v === undefined ? null : v)); },
            function (e) { new Image().src = "/" + name + "?err=" + encodeURIComponent(String(e)); });
}
)JS";

fake::Response page(const std::string& body) {
  return fake::Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body>" +
                              body + "</body></html>");
}

fake::Response redirect(int status, const std::string& to) {
  fake::Response r = fake::Response::empty(status);
  r.headers.emplace_back("Location", to);
  return r;
}

class PagePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  fake::FakeTarsel tarsel;
};

TEST_F(PagePaths, DesktopSettingsPageChangesTheSwitchesSettingsFileAndAutostart) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page(std::string("<script>") + kReport + R"JS(
var prefs = {autostart: true, memory_saver: true,
             notifications: {enabled: false, modules: {chat: false, mail: true}, sound: false}};
__SHELL__.core.invoke("set_desktop_prefs", {prefs: prefs}).then(function () {
  report("report/settings", __SHELL__.core.invoke("get_settings", {}));
}, function (e) { new Image().src = "/report/prefs?err=" + encodeURIComponent(String(e)); });
</script>)JS");
  });
  RealProgram p(tarsel);
  const auto answer = tarsel.server().wait_for_request("GET", "/report/**", 30s);
  ASSERT_TRUE(answer) << p.diagnostics();
  ASSERT_EQ(answer->path, "/report/settings") << answer->query_param("err").value_or("");
  const json settings = json::parse(answer->query_param("ok").value_or("null"));
  EXPECT_EQ(settings["autostart"], true);
  EXPECT_EQ(settings["memory_saver"], true);
  EXPECT_EQ(settings["notifications"],
            json::parse(R"({"enabled":false,"modules":{"chat":false,"mail":true},"sound":false})"));

  const auto stored = core::read_settings(core::read_file(p.config_dir() / "settings.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->memory_saver);
  EXPECT_FALSE(stored->notifications.enabled);
  EXPECT_FALSE(stored->notifications.sound);
  EXPECT_EQ(stored->notifications.modules, (std::map<std::string, bool>{{"chat", false}, {"mail", true}}));
  EXPECT_TRUE(std::filesystem::exists(p.autostart_entry()));
}

// Files of the configuration folder that are not what they seem: the
// settings file links to a FIFO (its content read from the backup), the
// window-state and token files are FIFOs nobody writes. The program starts,
// answers the page and saves; nothing blocks, and the backup copy is skipped
// rather than fed from the FIFO.
TEST_F(PagePaths, HostileFilesInTheConfigurationFolderNeitherBlockNorGrow) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page(std::string("<script>") + kReport + R"JS(
__SHELL__.core.invoke("set_desktop_prefs", {prefs: {autostart: false, memory_saver: true,
    notifications: {enabled: true, modules: {}, sound: true}}}).then(function () {
  report("report/settings", __SHELL__.core.invoke("get_settings", {}));
}, function (e) { new Image().src = "/report/prefs?err=" + encodeURIComponent(String(e)); });
</script>)JS");
  });
  std::filesystem::path config;
  std::string original;
  RealProgram p(tarsel, {.prepare = [&](const std::filesystem::path& home) {
                  namespace fs = std::filesystem;
                  config = home / "config" / "com.zelvane.tarsel";
                  const auto settings = config / "settings.json";
                  original = core::read_file(settings).value_or("");
                  fs::rename(settings, core::backup_path(settings));
                  // A FIFO rather than a device: a copy that followed it would
                  // not fill the disk, it would only empty the backup.
                  fs::create_directories(home / "elsewhere");
                  ASSERT_EQ(::mkfifo((home / "elsewhere" / "settings").c_str(), 0600), 0);
                  fs::create_symlink(home / "elsewhere" / "settings", settings);
                  ASSERT_EQ(::mkfifo((config / ".window-state.json").c_str(), 0600), 0);
                  const auto server = core::read_settings(original)->server.value_or("");
                  ASSERT_EQ(::mkfifo(net::token_file_path(config, server).c_str(), 0600), 0);
                }});
  ASSERT_FALSE(original.empty());
  const auto answer = tarsel.server().wait_for_request("GET", "/report/**", 60s);
  ASSERT_TRUE(answer) << p.diagnostics();
  ASSERT_EQ(answer->path, "/report/settings") << answer->query_param("err").value_or("");
  const json settings = json::parse(answer->query_param("ok").value_or("null"));
  EXPECT_EQ(settings["memory_saver"], true);

  const auto path = config / "settings.json";
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  const auto stored = core::read_settings(core::read_file(path).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->memory_saver);
  EXPECT_EQ(stored->server, tarsel.base_url());
  EXPECT_EQ(core::read_file(core::backup_path(path)).value_or(""), original);  // not replaced by the device's bytes
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(core::temp_path(core::backup_path(path)))));
}

TEST_F(PagePaths, ForeignFrameLoadsButItsCallsAreRefusedAndNoBrowserStarts) {
  fake::Server foreign;
  foreign.route("GET", "/frame", [](const fake::Request&) {
    return page(std::string("<script>") + kReport +
                "report('report/frame', window.__SHELL__ ? __SHELL__.core.invoke('get_settings', {}) "
                ": Promise.reject('no page api'));</script>");
  });
  foreign.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  const std::string frame = foreign.base_url() + "/frame";
  tarsel.server().route("GET", "/activity", [frame](const fake::Request&) {
    return page("<iframe src=\"" + frame + "\"></iframe>" + "<script>" + kReport +
                "report('report/main', __SHELL__.core.invoke('get_settings', {}));</script>");
  });
  RealProgram p(tarsel);
  // The Tarsel page itself is answered, so the page API works here.
  const auto main = tarsel.server().wait_for_request("GET", "/report/main", 30s);
  ASSERT_TRUE(main) << p.diagnostics();
  EXPECT_TRUE(main->query_param("ok")) << main->query_param("err").value_or("");

  const auto answer = foreign.wait_for_request("GET", "/report/frame", 30s);
  ASSERT_TRUE(answer) << p.diagnostics();
  EXPECT_FALSE(answer->query_param("ok")) << "a foreign frame read the settings";
  EXPECT_TRUE(answer->query_param("err"));
  EXPECT_TRUE(p.opener().opened().empty()) << p.opener().opened().front();
}

// A script of the Tarsel page sends the main frame to an address that does
// not resolve, then to a foreign server that answers; meanwhile the page
// reports that it is still there.
TEST_F(PagePaths, ScriptNavigationsToOtherSitesGoToTheBrowserAndTheTarselPageStays) {
  fake::Server foreign;
  foreign.route("GET", "/**", [](const fake::Request&) { return page("foreign"); });
  const std::string unresolvable = "http://nowhere.invalid/lost";
  const std::string reachable = foreign.base_url() + "/away";
  tarsel.server().route("GET", "/activity", [&](const fake::Request&) {
    return page("<script>var n = 0;\n"
                "setInterval(function () { new Image().src = '/report/alive?n=' + (n++); }, 200);\n"
                "setTimeout(function () { location.assign('" + unresolvable + "'); }, 300);\n"
                "setTimeout(function () { location.assign('" + reachable + "'); }, 1500);\n"
                "</script>");
  });
  RealProgram p(tarsel);
  ASSERT_TRUE(test::eventually([&] { return p.opener().opened().size() >= 2; }, 40s)) << p.diagnostics();
  EXPECT_EQ(p.opener().opened(), (std::vector<std::string>{unresolvable, reachable}));
  // The page that asked keeps running well after both refusals.
  const auto seen = tarsel.server().requests("GET", "/report/alive").size();
  EXPECT_TRUE(test::eventually(
      [&] { return tarsel.server().requests("GET", "/report/alive").size() >= seen + 5; }, 20s))
      << p.diagnostics();
  EXPECT_TRUE(foreign.requests("GET", "/**").empty()) << foreign.requests("GET", "/**").front().target;
}

// The Tarsel server itself answers a main-frame load with a redirect to
// another site: each kind, one after a redirect within Tarsel, and one from a
// link. The page asks its server for the next address to go to, so one
// navigation never cuts off the one before.
TEST_F(PagePaths, ServerRedirectsOfTheMainFrameToOtherSitesGoToTheBrowserAndTheTarselPageStays) {
  fake::Server foreign;
  foreign.route("GET", "/**", [](const fake::Request&) { return page("foreign"); });
  const std::string away = foreign.base_url() + "/away?s=";
  tarsel.server().route("GET", "/go/{status}", [&](const fake::Request& r) {
    return redirect(std::stoi(r.params.at("status")), away + r.params.at("status"));
  });
  tarsel.server().route("GET", "/chain", [](const fake::Request&) { return redirect(302, "/go/308"); });
  std::mutex mu;
  std::string next;
  tarsel.server().route("GET", "/next", [&](const fake::Request&) {
    std::lock_guard lock(mu);
    return fake::Response::text(200, next);
  });
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page("<a id=\"link\" href=\"/\">link</a><script>var last = '';\n"
                "setInterval(function () {\n"
                "  fetch('/next').then(function (r) { return r.text(); }).then(function (to) {\n"
                "    if (!to || to === last) return;\n"
                "    last = to;\n"
                "    if (!to.startsWith('click:')) return location.assign(to);\n"
                "    link.href = to.slice(6);\n"
                "    link.click();\n"
                "  });\n"
                "}, 200);\n"
                "</script>");
  });
  RealProgram p(tarsel);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"/go/302", away + "302"}, {"/go/303", away + "303"},       {"/go/307", away + "307"},
      {"/chain", away + "308"},  {"click:/go/301", away + "301"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    {
      std::lock_guard lock(mu);
      next = steps[i].first;
    }
    ASSERT_TRUE(test::eventually([&] { return p.opener().opened().size() > i; }, 40s))
        << steps[i].first << "\n" << p.diagnostics();
    EXPECT_EQ(p.opener().opened().back(), steps[i].second);
  }
  EXPECT_EQ(p.opener().opened().size(), steps.size());
  // The page that asked is still the one polling.
  const auto seen = tarsel.server().requests("GET", "/next").size();
  EXPECT_TRUE(test::eventually([&] { return tarsel.server().requests("GET", "/next").size() >= seen + 5; }, 20s))
      << p.diagnostics();
  EXPECT_TRUE(foreign.requests("GET", "/**").empty()) << foreign.requests("GET", "/**").front().target;
}

// Redirects that stay where they were: a sub-frame's and an image's to
// another site load in place, and the main frame's within Tarsel goes on to
// the Tarsel page it names.
TEST_F(PagePaths, ServerRedirectsOfFramesAndResourcesToOtherSitesAndOfTheMainFrameWithinTarselLoad) {
  fake::Server foreign;
  foreign.route("GET", "/**", [](const fake::Request&) { return page("foreign"); });
  tarsel.server().route("GET", "/frame",
                        [&](const fake::Request&) { return redirect(302, foreign.base_url() + "/frame"); });
  tarsel.server().route("GET", "/image",
                        [&](const fake::Request&) { return redirect(307, foreign.base_url() + "/image"); });
  tarsel.server().route("GET", "/inside", [](const fake::Request&) { return redirect(302, "/landed"); });
  tarsel.server().route("GET", "/landed", [](const fake::Request&) {
    return page("<script>new Image().src = '/report/landed';</script>");
  });
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page("<iframe src=\"/frame\"></iframe><script>new Image().src = '/image';\n"
                "window.onload = function () { location.assign('/inside'); };</script>");
  });
  RealProgram p(tarsel);
  ASSERT_TRUE(foreign.wait_for_request("GET", "/frame", 30s)) << p.diagnostics();
  ASSERT_TRUE(foreign.wait_for_request("GET", "/image", 30s)) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/report/landed", 30s)) << p.diagnostics();
  EXPECT_TRUE(p.opener().opened().empty()) << p.opener().opened().front();
}

}  // namespace
}  // namespace zelvane
