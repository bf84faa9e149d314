// The demo page of scripts/run --demo, driven with keys as a newcomer would
// press its buttons: each one reaches the real program (a notification on the
// bus, a sync pair that brings the Vaulto's file down and takes a file put in
// the folder up) and the chat message waits until the main window has lost the
// focus, so that it is shown. The demo script itself, stopped with Ctrl+C,
// takes everything it made with it.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"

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


// Every path below dir, relative to it.
std::set<std::string> tree_of(const std::filesystem::path& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    paths.insert(it->path().lexically_relative(dir).string());
  return paths;
}

// The folder the demo names as holding its data, once it has said so.
std::optional<std::filesystem::path> demo_root(const std::string& output) {
  const std::string mark = "its data is in ";
  const auto at = output.find(mark);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + mark.size();
  const auto to = output.find(' ', from);
  if (to == std::string::npos) return std::nullopt;
  return std::filesystem::path(output.substr(from, to - from));
}

// Ctrl+C in the terminal reaches the script, the client and the fake server
// at once; afterwards neither the demo's folder nor anything in the user's
// home (the cache, where WebKit and the web processes' temporary folder
// would go) may be left.
TEST(DemoScript, CtrlCLeavesNothingBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
  test::TempDir home;
  for (const char* dir : {"cache", "tmp"}) std::filesystem::create_directories(home.path() / dir);
  // The session's run-time folder is the desktop's (dconf keeps a file
  // there for the session), not the user's home.
  test::TempDir run;
  std::filesystem::permissions(run.path(), std::filesystem::perms::owner_all);
  const auto home_before = tree_of(home.path());
  test::PrivateDisplay display;
  test::PrivateBus bus;

  test::Child demo("/bin/bash",
                   {std::string(ZT_SOURCE_DIR) + "/scripts/lib/demo", ZT_APP_BINARY, ZT_FAKE_TARSEL_BINARY},
                   {{"HOME", home.path().string()},
                    {"XDG_CONFIG_HOME", std::nullopt},
                    {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                    {"XDG_RUNTIME_DIR", run.path().string()},
                    {"TMPDIR", (home.path() / "tmp").string()},
                    {"DISPLAY", display.name()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                    {"LANGUAGE", "en"},
                    {"LC_ALL", std::nullopt},
                    {"NO_AT_BRIDGE", "1"}});
  std::optional<std::filesystem::path> root;
  ASSERT_TRUE(test::eventually([&] { return (root = demo_root(demo.output())).has_value(); }, 60s))
      << demo.output();
  // The web processes' temporary folder is made once the main window's web
  // view is: wherever the cache is, the leftovers would be there by then.
  const auto web_tmp_made = [&] {
    for (const auto& cache : {*root / "cache", home.path() / "cache"}) {
      const auto dir = cache / "zelvane-tarsel" / "web-tmp";
      std::error_code ec;
      if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(web_tmp_made, 90s)) << demo.output();

  ::kill(-demo.pid(), SIGINT);
  ASSERT_TRUE(demo.wait(60s)) << demo.output();
  EXPECT_FALSE(std::filesystem::exists(*root)) << demo.output();
  EXPECT_EQ(tree_of(home.path()), home_before) << demo.output();
}

}  // namespace
}  // namespace zelvane
