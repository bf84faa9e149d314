// Office documents as a user hands them to the real program: a second start
// with a document uploads it to the Tarsel and shows the editor in the main
// window; a document given before sign-in waits and goes once the page has
// linked its session; one chosen in the open dialog the page asks for goes
// the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/i18n.hpp"
#include "real_program.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

// The environment RealProgram gave the first instance, for a second start
// that must find it on the same bus and display.
std::map<std::string, std::optional<std::string>> same_desktop(RealProgram& p) {
  const fs::path home = p.config_dir().parent_path().parent_path();
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"DISPLAY", p.display()},
          {"DBUS_SESSION_BUS_ADDRESS", p.bus_address()},
          {"LANGUAGE", "en"},
          {"LC_ALL", std::nullopt},
          {"NO_AT_BRIDGE", "1"}};
}

fs::path write_doc(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const auto path = folder / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class OfficePaths : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env"; }
  fake::FakeTarsel tarsel;
  test::TempDir docs;
};

TEST_F(OfficePaths, SecondStartWithADocumentUploadsItAndOpensTheEditor) {
  test::install_ready_web_app(tarsel);
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/brand", 30s)) << p.diagnostics();

  const auto doc = write_doc(docs.path(), "Teklif.docx", "PK docx bytes");
  test::Child second(ZT_APP_BINARY, {doc.string()}, same_desktop(p));
  EXPECT_EQ(second.wait(30s), 0) << second.output();

  const auto imp = tarsel.office().wait_for_import(1, 30s);
  ASSERT_TRUE(imp) << p.diagnostics();
  EXPECT_EQ(imp->name, "Teklif.docx");
  EXPECT_EQ(imp->size, std::string("PK docx bytes").size());
  const auto folder = tarsel.vaulto().node(imp->parent_id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "Opened from desktop");
  EXPECT_TRUE(test::route_reached(tarsel, "/docs/" + imp->node_id, 30s)) << p.diagnostics();
}

TEST_F(OfficePaths, ADocumentGivenBeforeSignInWaitsAndGoesAfterLinking) {
  constexpr const char* kToken = "e2e-office-token-0123456789";
  // The page links its session only once the test lets it, so the program
  // surely holds the document while signed out first.
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return fake::Response::html(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head>
<body><script>
window.__zelvaneNavigate = function (route) { new Image().src = "/nav?route=" + encodeURIComponent(route); };
function poll() {
  var x = new XMLHttpRequest();
  x.open("GET", "/link-now");
  x.onload = function () {
    if (x.status !== 200) { setTimeout(poll, 100); return; }
    __SHELL__.core.invoke("link_session", JSON.parse(x.responseText)).then(
      function () { new Image().src = "/linked?ok=1"; },
      function (e) { new Image().src = "/linked?err=" + encodeURIComponent(String(e)); });
  };
  x.send();
}
poll();
</script></body></html>)HTML");
  });
  std::atomic<bool> go{false};
  tarsel.server().route("GET", "/link-now", [&go, kToken](const fake::Request&) {
    if (!go) return fake::Response::empty(204);
    return fake::Response::json(200, std::string(R"({"token":")") + kToken + R"(","userId":"u-7","orgName":null})");
  });
  for (const char* path : {"/nav", "/linked"})
    tarsel.server().route("GET", path, [](const fake::Request&) { return fake::Response::empty(204); });

  const auto doc = write_doc(docs.path(), "Plan.xlsx", "sheet");
  RealProgram p(tarsel, {.signed_in = false, .args = {doc.string()}});
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/link-now", 30s)) << p.diagnostics();
  EXPECT_TRUE(tarsel.office().imports().empty());
  EXPECT_TRUE(tarsel.server().requests("POST", "/api/v1/office/import").empty());

  tarsel.add_account({.id = "u-7", .display_name = "Ece", .org_name = "Acme"});
  tarsel.add_token(kToken, "u-7");
  go = true;
  // The import needs the linked session. The page's own report of the answer
  // may never leave it: the document's route can replace the page first.
  const auto imp = tarsel.office().wait_for_import(1, 30s);
  ASSERT_TRUE(imp) << p.diagnostics();
  for (const auto& linked : tarsel.server().requests("GET", "/linked"))
    EXPECT_EQ(linked.query_param("ok"), "1") << linked.query_param("err").value_or("");
  EXPECT_EQ(imp->name, "Plan.xlsx");
  EXPECT_EQ(imp->content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_TRUE(test::route_reached(tarsel, "/docs/" + imp->node_id, 30s)) << p.diagnostics();
  EXPECT_EQ(tarsel.office().imports().size(), 1u);
}

TEST_F(OfficePaths, TraySavesALocalCopyOfTheDocumentTheMainWindowShows) {
  const auto folder = tarsel.vaulto().add_folder(std::nullopt, "Belgeler");
  const auto node = tarsel.vaulto().add_file(folder, "Sunum.pptx", "slides");
  // The Tarsel page moves on to the document's editor route.
  tarsel.server().route("GET", "/activity", [node](const fake::Request&) {
    return fake::Response::html("<!doctype html><title>Tarsel</title><script>location.replace('/slides/" + node +
                                "');</script>");
  });
  tarsel.server().route("GET", "/slides/{id}", [](const fake::Request&) {
    return fake::Response::html(
        "<!doctype html><title>Tarsel</title><p>editor</p><script>new Image().src = '/report/editor';</script>");
  });
  tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  // The editor's page runs, so the main window shows it: its request alone
  // may still be on its way while the window shows the page before.
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/report/editor", 30s)) << p.diagnostics();
  // Only the main window is up, so the next window is the save dialog.
  ASSERT_TRUE(test::eventually([&] { return p.window_titles() == std::vector<std::string>{test::kProductName}; }))
      << p.diagnostics();

  ASSERT_TRUE(p.menu().click(std::string(core::translate(core::Lang::En, "save_local_copy")))) << p.diagnostics();
  const auto asked = tarsel.server().wait_for_request("GET", "/api/v1/vaulto/nodes/{id}", 30s);
  ASSERT_TRUE(asked) << p.diagnostics();
  EXPECT_EQ(asked->path, "/api/v1/vaulto/nodes/" + node);

  // The save dialog is up; closing it cancels, and nothing is downloaded.
  const auto dialog = p.wait_window_if([](const std::string& t) { return t != test::kProductName; });
  ASSERT_TRUE(dialog) << p.diagnostics();
  ASSERT_TRUE(test::request_close(p.display(), dialog->id));
  EXPECT_TRUE(p.wait_window_gone(dialog->name)) << p.diagnostics();
  EXPECT_TRUE(tarsel.server().requests("GET", "/api/v1/vaulto/nodes/{id}/content").empty());
}

// A document whose name climbs out of the folder: Return in the save
// dialog saves it in the folder the dialog shows, under the cleaned name,
// and nothing lands in the autostart folder.
TEST_F(OfficePaths, ReturnInTheSaveDialogKeepsAServerNameInTheShownFolder) {
  const auto folder = tarsel.vaulto().add_folder(std::nullopt, "Belgeler");
  const auto node = tarsel.vaulto().add_file(folder, "../.config/autostart/x.desktop", "[Desktop Entry]\nExec=true\n");
  tarsel.server().route("GET", "/activity", [node](const fake::Request&) {
    return fake::Response::html("<!doctype html><title>Tarsel</title><script>location.replace('/docs/" + node +
                                "');</script>");
  });
  tarsel.server().route("GET", "/docs/{id}", [](const fake::Request&) {
    return fake::Response::html(
        "<!doctype html><title>Tarsel</title><p>editor</p><script>new Image().src = '/report/editor';</script>");
  });
  tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  fs::path home;
  RealProgram p(tarsel, {.signed_in = true, .prepare = [&](const fs::path& h) {
                           home = h;
                           fs::create_directories(h / "Downloads");
                           std::ofstream(h / "config" / "user-dirs.dirs")
                               << "XDG_DOWNLOAD_DIR=\"" << (h / "Downloads").string() << "\"\n";
                         }});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/report/editor", 30s)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return p.window_titles() == std::vector<std::string>{test::kProductName}; }))
      << p.diagnostics();

  ASSERT_TRUE(p.menu().click(std::string(core::translate(core::Lang::En, "save_local_copy")))) << p.diagnostics();
  const auto dialog = p.wait_window_if([](const std::string& t) { return t != test::kProductName; });
  ASSERT_TRUE(dialog) << p.diagnostics();
  const auto saved = home / "Downloads" / ".._.config_autostart_x.desktop";
  for (int attempt = 0; attempt < 10 && !fs::exists(saved); ++attempt) {
    const auto titles = p.window_titles();
    if (std::find(titles.begin(), titles.end(), dialog->name) == titles.end()) break;
    (void)test::send_keys(p.display(), dialog->id, {"Return"});
    test::eventually([&] { return fs::exists(saved); }, 3s);
  }
  ASSERT_TRUE(test::eventually([&] { return fs::exists(saved); }, 30s)) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream in(saved);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "[Desktop Entry]\nExec=true\n";
  }, 10s));
  EXPECT_FALSE(fs::exists(home / ".config"));
  EXPECT_FALSE(fs::exists(home / "config" / "autostart" / "x.desktop"));
}

TEST_F(OfficePaths, PageOpensTheFileDialogAndTheChosenDocumentIsUploaded) {
  const auto doc = write_doc(docs.path(), "Plan.xlsx", "sheet bytes");
  write_doc(docs.path(), "notes.txt", "not an office document");
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return fake::Response::html(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head>
<body><script>
__SHELL__.core.invoke("pick_and_open_file", {}).then(
  function () { new Image().src = "/picked?ok=1"; },
  function (e) { new Image().src = "/picked?err=" + encodeURIComponent(String(e)); });
</script></body></html>)HTML");
  });
  tarsel.server().route("GET", "/picked", [](const fake::Request&) { return fake::Response::empty(204); });
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  const auto picked = tarsel.server().wait_for_request("GET", "/picked", 30s);
  ASSERT_TRUE(picked) << p.diagnostics();
  EXPECT_EQ(picked->query_param("ok"), "1") << picked->query_param("err").value_or("");

  // The command answered at once; the open dialog is the other window.
  const auto dialog = p.wait_window_if([](const std::string& t) { return t != test::kProductName; });
  ASSERT_TRUE(dialog) << p.diagnostics();
  ASSERT_TRUE(test::send_keys(p.display(), dialog->id, {"ctrl+l"}));
  ASSERT_TRUE(test::type_text(p.display(), doc.string()));
  // The chooser drops a Return that comes while it still completes the typed
  // location; it is sent again as long as the dialog is up.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto titles = p.window_titles();
    if (std::find(titles.begin(), titles.end(), dialog->name) == titles.end()) break;
    (void)test::send_keys(p.display(), dialog->id, {"Return"});
    if (tarsel.office().wait_for_import(1, 3s)) break;
  }
  const auto imp = tarsel.office().wait_for_import(1, 30s);
  ASSERT_TRUE(imp) << p.diagnostics();
  EXPECT_EQ(imp->name, "Plan.xlsx");
  EXPECT_EQ(imp->size, std::string("sheet bytes").size());
  EXPECT_TRUE(p.wait_window_gone(dialog->name)) << p.diagnostics();
  EXPECT_TRUE(test::route_reached(tarsel, "/docs/" + imp->node_id, 30s)) << p.diagnostics();
  EXPECT_EQ(tarsel.office().imports().size(), 1u);
}

}  // namespace
}  // namespace zelvane
