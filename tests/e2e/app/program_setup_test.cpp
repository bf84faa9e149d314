// The program in-process with no server configured: set-up opens the connect
// page in the main window, a local page's call passes the real permission
// tables and reaches the dispatcher, and a page of a foreign origin in the
// About window is refused before the dispatcher sees the call.

#include <gtest/gtest.h>

#include "fake_tarsel/fake_tarsel.hpp"
#include "program_fixture.hpp"
#include "shell/state.hpp"

namespace zelvane {
namespace {

using nlohmann::json;

class ProgramWithoutServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { program = new test::InProcessProgram({}); }
  // Ends the program's bus and directories; its windows end with the process.
  static void TearDownTestSuite() { delete program; }
  // The program's parts live until the process ends, as in the program.
  inline static test::InProcessProgram* program = nullptr;
};

TEST_F(ProgramWithoutServer, SetUpOpensTheConnectPageInTheMainWindow) {
  ASSERT_TRUE(program->setup_status) << program->setup_status.error().message;
  EXPECT_FALSE(program->state().server_url().has_value());
  webshell::Window* main = program->shell().find("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url(), "app://localhost/index.html");
  ASSERT_TRUE(program->page_ready("main"));
  EXPECT_EQ(main->url(), "app://localhost/index.html");  // the connect page stays: no server to go to
}

TEST_F(ProgramWithoutServer, LocalPageCallsAnAllowedCommandAndGetsJson) {
  ASSERT_TRUE(program->setup_status);
  ASSERT_TRUE(program->page_ready("main"));
  const int before = program->dispatched["get_brand"];
  EXPECT_EQ(program->invoke("main", "get_brand"),
            json::parse(R"({"ok":{"name":"Zelvane Tarsel","icon":null,"server":null}})"));
  EXPECT_EQ(program->dispatched["get_brand"], before + 1);
}

TEST_F(ProgramWithoutServer, ForeignOriginInTheAboutWindowIsRefusedBeforeTheDispatcher) {
  ASSERT_TRUE(program->setup_status);
  fake::FakeTarsel foreign;
  auto about = program->shell().create_window(
      {.label = "about", .title = "about", .width = 400, .height = 300, .url = foreign.base_url() + "/"});
  ASSERT_TRUE(about.has_value());
  ASSERT_TRUE(program->page_ready("about"));
  ASSERT_TRUE((*about)->url().starts_with(foreign.base_url())) << (*about)->url();
  program->dispatched.clear();
  for (const char* command : {"get_about", "get_brand", "check_update"}) {
    EXPECT_EQ(program->invoke("about", command),
              json({{"err", std::string("Command ") + command + " not allowed by ACL"}}));
  }
  // The page's own event subscriptions may still arrive; none of the refused
  // commands did.
  for (const char* command : {"get_about", "get_brand", "check_update"}) {
    EXPECT_EQ(program->dispatched.count(command), 0u) << command;
  }
  EXPECT_EQ(program->state().update_status.get(), shell::UpdateStatus::idle());  // check_update never ran
}

}  // namespace
}  // namespace zelvane
