// The program in-process against the fake Tarsel as its configured server:
// the wired tray registers with a StatusNotifierWatcher, and the commands of
// the tray, brand, unread and update wirings answer through the real
// permission tables and the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_tarsel/fake_tarsel.hpp"
#include "shell/dispatcher.hpp"
#include "live/notification.hpp"
#include "program_fixture.hpp"
#include "shell/state.hpp"
#include "tray/tray.hpp"
#include "update/update_subsystem.hpp"
#include "windows/windows_api.hpp"
#include "tray/tray_model.hpp"

namespace zelvane {
namespace {

using nlohmann::json;

class WiredProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarsel = new fake::FakeTarsel();
    program = new test::InProcessProgram({.server = tarsel->base_url(), .tray_watcher = true});
  }
  static void TearDownTestSuite() {
    delete program;
    delete tarsel;
  }
  void SetUp() override {
    ASSERT_TRUE(program->setup_status) << program->setup_status.error().message;
    ASSERT_TRUE(program->page_ready("main"));
  }
  // Both live until the process ends, as the program's parts do.
  inline static fake::FakeTarsel* tarsel = nullptr;
  inline static test::InProcessProgram* program = nullptr;
};

TEST_F(WiredProgram, SetUpBuildsTrayNotifierAndStartPage) {
  // The start page reached the configured server and handed the main window
  // to it, with one load: the page's own attempt does not start it again.
  EXPECT_TRUE(test::pump_until([] { return program->shell().find("main")->url() == tarsel->base_url() + "/activity"; }))
      << program->shell().find("main")->url();
  ASSERT_TRUE(program->page_ready("main"));
  (void)test::pump_until([] { return false; }, std::chrono::milliseconds(300));  // a second load would start here
  EXPECT_EQ(tarsel->server().requests("GET", "/activity").size(), 1u);
  EXPECT_NE(program->state().notifier.get(), nullptr);
  EXPECT_NE(update::updater_of(program->state()), nullptr);
  ASSERT_TRUE(test::pump_until([] { return program->watcher()->item().has_value(); })) << "no tray item registered";
  EXPECT_EQ(program->tray_property("Id"), "main-tray");
  EXPECT_EQ(program->tray_property("Title"), "Zelvane Tarsel");
  // (Whether the start page's own scripts ran before it was replaced is a
  // matter of timing: the brand's wiring is the next test's.)
}

TEST_F(WiredProgram, BrandAndBadgeCommandsReachTheTray) {
  const std::string server = *program->state().server_url();
  // The brand is read by local pages (About) and set by the Tarsel page in the main window.
  tray::on_menu_event(program->state(), "about");
  ASSERT_TRUE(program->page_ready("about"));
  ASSERT_TRUE(test::pump_until([] { return program->shell().find("main")->url() == tarsel->base_url() + "/activity"; }));
  ASSERT_TRUE(program->page_ready("main"));
  EXPECT_EQ(program->invoke("about", "get_brand"),
            json({{"ok", {{"name", "Zelvane Tarsel"}, {"icon", nullptr}, {"server", server}}}}));
  EXPECT_EQ(program->invoke("main", "set_brand", "{name: 'Acme  Corp', custom: true}"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->invoke("about", "get_brand"),
            json({{"ok", {{"name", "Acme Corp"}, {"icon", nullptr}, {"server", server}}}}));

  EXPECT_EQ(program->invoke("main", "set_badge", "{count: 3}"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->state().unread.load(), 3u);
  ASSERT_TRUE(test::pump_until([] { return program->watcher()->item().has_value(); }));
  const std::string title = tray::unread_tooltip("Acme Corp", 3, program->state().lang);
  EXPECT_TRUE(test::pump_until([&] { return program->tray_property("Title") == title; }))
      << program->tray_property("Title");
  EXPECT_EQ(program->invoke("main", "set_badge", "{count: -1}")["err"].get<std::string>().rfind("invalid args `count`", 0),
            0u);
  EXPECT_EQ(program->invoke("main", "set_badge", "{count: 0}"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->state().unread.load(), 0u);
}

// A start page's call that comes after the main window has left it (the
// hand-over went first and the Tarsel page moved on) leaves that page alone.
TEST_F(WiredProgram, AStaleOpenTarselLeavesTheTarselPageAlone) {
  const std::string chat = tarsel->base_url() + "/chat";
  program->state().windows().navigate_main("/chat");
  ASSERT_TRUE(test::pump_until([&] { return program->shell().find("main")->url() == chat; }));
  ASSERT_TRUE(program->page_ready("main"));
  tray::on_menu_event(program->state(), "about");
  ASSERT_TRUE(program->page_ready("about"));
  const auto before = tarsel->server().requests("GET", "/activity").size();
  EXPECT_EQ(program->invoke("about", "open_tarsel"), json({{"ok", nullptr}}));
  (void)test::pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(program->shell().find("main")->url(), chat);
  EXPECT_EQ(tarsel->server().requests("GET", "/activity").size(), before);
}

TEST_F(WiredProgram, CheckUpdateAnswersThroughTheDispatcherAndTheAboutPageSeesIt) {
  ASSERT_TRUE(test::pump_until([] { return program->shell().find("main")->url() == tarsel->base_url() + "/activity"; }));
  ASSERT_TRUE(program->page_ready("main"));
  EXPECT_EQ(program->invoke("main", "check_update"), json({{"ok", nullptr}}));
  const auto asked = tarsel->server().requests("GET", "/api/v1/desktop/update/**");
  ASSERT_FALSE(asked.empty());

  fake::UpdateRelease release;
  release.version = "9.0.0";
  release.notes = "Faster";
  release.package = "new build";
  tarsel->publish_update(release);
  EXPECT_EQ(program->invoke("main", "check_update"), json({{"ok", {{"version", "9.0.0"}, {"notes", "Faster"}}}}));
  EXPECT_NE(program->state().pending_update.get(), nullptr);

  // The tray's About entry opens the local About page, whose get_about carries the status.
  tray::on_menu_event(program->state(), "about");
  ASSERT_TRUE(program->page_ready("about"));
  const json about = program->invoke("about", "get_about");
  ASSERT_TRUE(about.contains("ok")) << about;
  EXPECT_EQ(about["ok"]["update"], json::parse(R"({"phase":"available","version":"9.0.0"})"));
  EXPECT_EQ(about["ok"]["version"], "1.1.12");
  EXPECT_EQ(about["ok"]["brand"]["server"], *program->state().server_url());
  EXPECT_EQ(about["ok"]["user"], nullptr);
  EXPECT_EQ(about["ok"]["self_update"], true);
}

TEST_F(WiredProgram, EveryCommandReachesABody) {
  for (const auto& def : shell::command_table()) {
    EXPECT_TRUE(program->parts.dispatcher->has_body(std::string(def.name))) << def.name;
  }
  // The last subsystems joined answer through the real page bridge, not as missing.
  for (const char* command : {"control_status", "share_panel_state"}) {
    const auto r = program->invoke("main", command);
    EXPECT_NE(r.value("err", ""), std::string("Command ") + command + " is not available") << r.dump();
  }
}

}  // namespace
}  // namespace zelvane
