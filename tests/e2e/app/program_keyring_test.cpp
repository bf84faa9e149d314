// The program in-process with a linked account whose keyring is locked: the
// daemon asks an unlock prompt that nobody answers. Start-up must not wait
// for it: set-up returns, the main window shows the start page and answers
// the page's calls while the token lookup still waits; get_settings answers
// too, and once the keyring has stayed silent no session starts.

#include <gtest/gtest.h>

#include <memory>

#include "program_fixture.hpp"
#include "shell/state.hpp"
#include "webshell/shell.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// Nothing listens on the discard port: the start page keeps retrying.
constexpr const char* kServer = "https://127.0.0.1:9";

TEST(ProgramWithALockedKeyring, StartUpGoesOnWhileTheTokenLookupWaits) {
  test::InProcessProgram::Options options;
  options.server = kServer;
  // Taken down at the end: it owns the private bus and keyring daemons, which
  // would otherwise outlive the test.
  auto program = std::make_unique<test::InProcessProgram>(options, test::InProcessProgram::Linked{"u-1", true});
  ASSERT_TRUE(program->setup_status) << program->setup_status.error().message;
  shell::State& state = program->state();
  // Set-up is over while the start-up lookup is still out.
  EXPECT_EQ(state.session_restarts.load(), 1u);
  EXPECT_EQ(state.session.get(), nullptr);

  webshell::Window* main = program->shell().find("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(program->page_ready("main"));
  EXPECT_EQ(main->url(), "app://localhost/splash.html");
  const auto brand = program->invoke("main", "get_brand");
  EXPECT_TRUE(brand.contains("ok")) << brand.dump();

  // Answered at the latest once the keyring has been silent for its bound.
  const auto settings = program->invoke("main", "get_settings", "{}", 90s);
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  ASSERT_EQ(settings["ok"]["accounts"].size(), 1u);
  EXPECT_EQ(settings["ok"]["accounts"][0]["server"], kServer);
  EXPECT_EQ(settings["ok"]["accounts"][0]["linked"], false);
  EXPECT_EQ(settings["ok"]["linked"], false);

  EXPECT_TRUE(test::pump_until([&] { return state.session_restarts.load() == 0; }, 90s));
  EXPECT_EQ(state.session.get(), nullptr);
}

}  // namespace
}  // namespace zelvane
