// The demo page of scripts/run --demo, driven with keys as a newcomer would
// press its buttons: each one reaches the real program (a notification on the
// bus, a sync pair that brings the Vaulto's file down and takes a file put in
// the folder up) and the chat message waits until the main window has lost the
// focus, so that it is shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::ProgramSetup;
using test::RealProgram;

const std::string kDemoAboutTitle = test::label("about") + " \u2014 " + test::kProductName;

class DemoPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    folder = std::filesystem::canonical(sync_root.path());
    tarsel.enable_demo({.sync_folder = folder.string(), .say = {}});
    program = std::make_unique<RealProgram>(tarsel, ProgramSetup{.signed_in = true, .bus_address = daemon.address()});
    ASSERT_TRUE(program->wait_session_live()) << program->diagnostics();
    const auto w = program->wait_window(test::kProductName);
    ASSERT_TRUE(w) << program->diagnostics();
    main = *w;
    // Keys typed before the page's script runs would be lost: it asks for
    // the demo's settings once its buttons are wired.
    ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/demo/config", 60s)) << program->diagnostics();
    ASSERT_TRUE(test::eventually([&] { return test::window_painted(program->display(), main.id); }, 60s));
  }
  void TearDown() override { program.reset(); }

  // The buttons are the page's only focusable elements, in this order.
  bool press(std::vector<std::string> keys) {
    keys.push_back("space");
    return test::send_keys(program->display(), main.id, keys);
  }
  bool notified(const std::string& summary) {
    return test::eventually(
        [&] {
          const auto sent = daemon.sent();
          return std::any_of(sent.begin(), sent.end(), [&](const auto& n) { return n.summary == summary; });
        },
        60s);
  }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  test::TempDir sync_root;
  std::filesystem::path folder;
  std::unique_ptr<RealProgram> program;
  test::XWindow main;
};

TEST_F(DemoPaths, ButtonsReachTheProgram) {
  // 1: the test notification.
  ASSERT_TRUE(press({"Tab"}));
  EXPECT_TRUE(notified("Zelvane Tarsel")) << program->diagnostics();

  // 3: the demo folder is paired with the Vaulto's "Demo", whose file comes down.
  ASSERT_TRUE(press({"Tab", "Tab"}));
  const auto settings_file = program->config_dir() / "settings.json";
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto s = core::read_settings(core::read_file(settings_file).value_or(""));
        return s && s->sync.pairs.size() == 1 && s->sync.pairs[0].local == folder.string() &&
               s->sync.pairs[0].remote_name == "Demo";
      },
      60s))
      << program->diagnostics();
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / "Welcome.txt"); }, 60s))
      << program->diagnostics();
  // A file put beside it goes up, as the page and Welcome.txt promise.
  const auto demo = tarsel.vaulto().child(std::nullopt, "Demo");
  ASSERT_TRUE(demo);
  const std::string notes = "Put in the demo folder by hand.\n";
  {
    std::ofstream out(folder / "Notes.txt", std::ios::binary);
    out << notes;
    ASSERT_TRUE(out.flush());
  }
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto up = tarsel.vaulto().child(demo->id, "Notes.txt");
        return up && up->content == notes;
      },
      90s))
      << program->diagnostics();

  // 2: the chat message. While the main window has the focus the page holds
  // it back; the About window from the tray takes the focus and lets it go.
  ASSERT_TRUE(press({"shift+Tab"}));
  ASSERT_TRUE(program->menu().click(test::label("about")));
  const auto about = program->wait_window(kDemoAboutTitle);
  ASSERT_TRUE(about) << program->diagnostics();
  ASSERT_TRUE(test::send_keys(program->display(), about->id, {}));
  ASSERT_TRUE(tarsel.server().wait_for_request("POST", "/demo/chat", 60s))
      << "active window " << test::active_window(program->display()).value_or(0) << " (About " << about->id
      << ", main " << main.id << ")\n"
      << program->diagnostics();
  EXPECT_TRUE(notified("Grace")) << program->diagnostics();
}

}  // namespace
}  // namespace zelvane
