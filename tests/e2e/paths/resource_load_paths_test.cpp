// The Tarsel page of the main window leaves for a Tarsel resource in each way
// a page can start a load of its own window: a link the user clicks, a script
// (location.href, location.replace), a form, and a server redirect. Each time
// the main window goes back to its Tarsel page and the resource opens in an
// extra window of its own, where a download is saved and announced.
//
// Which window shows what is told by the pages themselves: each keeps a
// random id in sessionStorage, which belongs to one window's view, and
// reports it; a fresh extra window has none.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::RealProgram;

fake::Response resource_test_page(const std::string& body) {
  return fake::Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body>" +
                              body + "</body></html>");
}

// The stand-in web application: it reports its window's id, then polls the
// server for the next way to leave ("<how> <address>"); a step is done once
// per window, so the page it comes back to does not leave again. For a click
// it only points the link, which covers the page, and says so.
constexpr const char* kWebApp = R"HTML(
<a id="link" href="/" style="position:fixed;left:0;top:0;right:0;bottom:0;display:block">link</a>
<form id="form" method="get" action="/"><input type="hidden" name="q" value="1"></form>
<script>
if (!sessionStorage.win) sessionStorage.win = String(Math.random()).slice(2);
new Image().src = '/report/app?win=' + sessionStorage.win;
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (step) {
    if (!step || step === sessionStorage.last) return;
    sessionStorage.last = step;
    var how = step.split(' ')[0], to = step.split(' ')[1];
    if (how === 'click') {
      link.href = to;
      new Image().src = '/report/armed?to=' + encodeURIComponent(to);
    } else if (how === 'href') {
      location.href = to;
    } else if (how === 'replace') {
      location.replace(to);
    } else if (how === 'form') {
      form.action = to;
      form.submit();
    }
  });
}, 200);
</script>)HTML";

struct Start {
  std::string step;      // what the page does
  std::string resource;  // the path the server sees for the resource
};

class ResourceLoadPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    auto& server = tarsel.server();
    server.route("GET", "/activity", [](const fake::Request&) { return fake::with_no_store(resource_test_page(kWebApp)); });
    server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("GET", "/next", [this](const fake::Request&) {
      std::lock_guard lock(mu);
      return fake::Response::text(200, next);
    });
    server.route("GET", "/branding/{name}", [](const fake::Request& r) {
      return resource_test_page("<script>new Image().src = '/report/resource?at=" + r.params.at("name") +
                  "&win=' + (sessionStorage.win || 'none');</script>");
    });
    server.route("GET", "/api/probe", [](const fake::Request&) { return fake::Response::json(200, "{\"n\":2}"); });
    server.route("GET", "/api/form", [](const fake::Request&) { return fake::Response::json(200, "{\"form\":1}"); });
    server.route("GET", "/jmap/download/{id}", [](const fake::Request&) {
      fake::Response r;
      r.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment; filename=\"report.txt\""}};
      r.body = "report body";
      return r;
    });
    server.route("GET", "/hop", [](const fake::Request&) {
      fake::Response r = fake::Response::empty(302);
      r.headers.emplace_back("Location", "/branding/logo-5");
      return r;
    });
  }

  void set_next(const std::string& step) {
    std::lock_guard lock(mu);
    next = step;
  }

  // The window ids the Tarsel page of the main window reported, in order.
  std::vector<std::string> app_reports() {
    std::vector<std::string> out;
    for (const auto& r : tarsel.server().requests("GET", "/report/app")) out.push_back(r.query_param("win").value_or(""));
    return out;
  }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  std::mutex mu;
  std::string next;
};

TEST_F(ResourceLoadPaths, EachWayOfLeavingForAResourceSendsTheMainWindowBackAndOpensTheResourceApart) {
  std::filesystem::path downloads;
  RealProgram p(tarsel, {.bus_address = daemon.address(), .prepare = [&](const std::filesystem::path& home) {
                           downloads = home / "Downloads";
                           std::filesystem::create_directories(downloads);
                           std::ofstream(home / "config" / "user-dirs.dirs")
                               << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                           // Taken: the download must not replace it.
                           std::ofstream(downloads / "report.txt") << "older";
                         }});
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return !app_reports().empty(); }, 30s)) << p.diagnostics();
  const std::string main_id = app_reports().front();

  const std::vector<Start> starts = {
      {"click /branding/logo-1", "/branding/logo-1"},
      {"href /api/probe?n=2", "/api/probe"},
      {"replace /jmap/download/3", "/jmap/download/3"},
      {"form /api/form", "/api/form"},
      {"href /hop", "/branding/logo-5"},
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Start& s = starts[i];
    SCOPED_TRACE(s.step);
    const auto returns = app_reports().size();
    set_next(s.step);
    if (s.step.starts_with("click ")) {
      ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/report/armed", 30s)) << p.diagnostics();
      ASSERT_TRUE(test::click(p.display(), main->id, 640, 400));
    }
    // The resource was asked for, in a window of its own...
    ASSERT_TRUE(tarsel.server().wait_for_request("GET", s.resource, 30s)) << p.diagnostics();
    EXPECT_TRUE(test::eventually([&] { return p.window_titles().size() == i + 2; }, 30s)) << p.diagnostics();
    // ...and the main window loaded its Tarsel page again.
    ASSERT_TRUE(test::eventually([&] { return app_reports().size() > returns; }, 30s)) << p.diagnostics();
    EXPECT_EQ(app_reports().back(), main_id);
  }

  // Pages under /branding/ ran in fresh windows, never in the main one.
  for (const char* at : {"logo-1", "logo-5"}) {
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& r : tarsel.server().requests("GET", "/report/resource"))
            if (r.query_param("at") == at) return true;
          return false;
        },
        30s))
        << at << "\n" << p.diagnostics();
  }
  for (const auto& r : tarsel.server().requests("GET", "/report/resource")) {
    EXPECT_EQ(r.query_param("win"), "none") << r.target;
  }
  for (const auto& win : app_reports()) EXPECT_EQ(win, main_id);

  // The download landed beside the older file, once, and was announced.
  ASSERT_TRUE(test::eventually([&] { return !daemon.sent().empty(); }, 30s)) << p.diagnostics();
  EXPECT_EQ(daemon.sent().front().summary, test::label("downloaded"));
  EXPECT_EQ(daemon.sent().front().body, "report (1).txt");
  EXPECT_EQ(core::read_file(downloads / "report (1).txt").value_or(""), "report body");
  EXPECT_EQ(core::read_file(downloads / "report.txt").value_or(""), "older");
  EXPECT_FALSE(std::filesystem::exists(downloads / "report (2).txt"));
}

}  // namespace
}  // namespace zelvane
