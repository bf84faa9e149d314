// Live events of the real program's session turned into notifications and
// small windows, and what the user does with them reaching the Tarsel: an
// action invoked by the notification server (a stand-in that scripts
// ActionInvoked, and once the real dunst), the quick-reply window and the
// incoming-call window, driven with keys as the user types them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/i18n.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kReplyTitle(core::translate(core::Lang::En, "act_reply"));

json chat_message(const std::string& id, const std::string& body) {
  return {{"id", id},
          {"conversationId", "c-1"},
          {"seq", 7},
          {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
          {"body", body}};
}

bool is_reply_window(const std::string& title) { return title == kReplyTitle || title.starts_with(kReplyTitle + " \u2014 "); }

class NotificationPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    // Something in the feed before the first connection: the first catch-up
    // takes it as history and stores its cursor.
    tarsel.add_event("chat.message", chat_message("m-0", "old"));
    // Started hidden, in the tray: nothing is shown while the user looks at
    // the main window.
    program = std::make_unique<RealProgram>(
        tarsel, ProgramSetup{.signed_in = true, .bus_address = daemon.address(), .args = {"--hidden"}});
    ASSERT_TRUE(program->wait_session_live()) << program->diagnostics();
  }
  void TearDown() override { program.reset(); }

  // Pushes a chat message and waits for its notification.
  std::optional<test::SentNotification> push_message(const std::string& body) {
    const auto before = daemon.sent().size();
    tarsel.push_event("chat.message", chat_message("m-" + std::to_string(before + 1), body));
    if (!test::eventually([&] { return daemon.sent().size() > before; })) return std::nullopt;
    return daemon.sent().back();
  }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  std::unique_ptr<RealProgram> program;
};

TEST_F(NotificationPaths, MarkReadInvokedOnTheNotificationReachesTheServer) {
  const auto shown = push_message("Lunch at noon?");
  ASSERT_TRUE(shown) << program->diagnostics();
  EXPECT_EQ(shown->summary, "Grace");
  EXPECT_NE(std::find(shown->actions.begin(), shown->actions.end(), "read"), shown->actions.end());
  daemon.action(shown->id, "read");
  EXPECT_TRUE(tarsel.server().wait_for_request("POST", "/api/v1/chat/conversations/c-1/read", 20s))
      << program->diagnostics();
}

TEST_F(NotificationPaths, ReplyInvokedOnTheNotificationOpensQuickReplyWhoseTextReachesTheServer) {
  const auto shown = push_message("Lunch at noon?");
  ASSERT_TRUE(shown) << program->diagnostics();
  EXPECT_NE(std::find(shown->actions.begin(), shown->actions.end(), "reply"), shown->actions.end());
  daemon.action(shown->id, "reply");
  const auto window = program->wait_window_if(is_reply_window);
  ASSERT_TRUE(window) << program->diagnostics();
  // Its texts come from the page's script, which then focuses the field:
  // keys typed before would be lost.
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(program->display(), window->id); }, 60s));
  ASSERT_TRUE(test::send_keys(program->display(), window->id, {}));
  ASSERT_TRUE(test::type_text(program->display(), "On my way"));
  ASSERT_TRUE(test::send_keys(program->display(), window->id, {"Return"}));
  const auto sent = tarsel.server().wait_for_request("POST", "/api/v1/chat/conversations/c-1/messages", 20s);
  ASSERT_TRUE(sent) << program->diagnostics();
  EXPECT_NE(sent->body.find("On my way"), std::string::npos) << sent->body;
  EXPECT_TRUE(program->wait_window_gone(window->name)) << program->diagnostics();
}

TEST_F(NotificationPaths, QuickReplyClosesOnEscapeAndOnCancel) {
  struct Case {
    const char* how;
    std::vector<std::string> keys;
  };
  // From the text field: Escape; or Tab past "Send" to "Cancel" and press it.
  const Case cases[] = {{"escape", {"Escape"}}, {"cancel", {"Tab", "Tab", "space"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto shown = push_message(std::string("Are you there? ") + c.how);
    ASSERT_TRUE(shown) << program->diagnostics();
    daemon.action(shown->id, "reply");
    const auto window = program->wait_window_if(is_reply_window);
    ASSERT_TRUE(window) << program->diagnostics();
    ASSERT_TRUE(test::eventually([&] { return test::window_painted(program->display(), window->id); }, 60s));
    ASSERT_TRUE(test::send_keys(program->display(), window->id, c.keys));
    EXPECT_TRUE(program->wait_window_gone(window->name)) << program->diagnostics();
  }
  EXPECT_TRUE(tarsel.server().requests("POST", "/api/v1/chat/conversations/c-1/messages").empty());
}

TEST_F(NotificationPaths, DeclineFromTheCallWindowReachesTheServerWhileThePageIsNotReady) {
  // The fake Tarsel's own page never announces itself: the page is not ready.
  tarsel.push_event("call.ring", {{"id", "call-1"},
                                  {"kind", "call"},
                                  {"media", "audio"},
                                  {"caller", {{"id", "u-2"}, {"name", "Grace"}}},
                                  {"me", {{"state", "ringing"}, {"role", "callee"}}}});
  const auto window = program->wait_window_if([](const std::string& t) { return t.ends_with(" \u2014 Grace"); });
  ASSERT_TRUE(window) << program->diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(program->display(), window->id); }, 60s));
  // Escape on the call page declines.
  ASSERT_TRUE(test::send_keys(program->display(), window->id, {"Escape"}));
  EXPECT_TRUE(tarsel.server().wait_for_request("POST", "/api/v1/calls/call-1/decline", 20s)) << program->diagnostics();
  EXPECT_TRUE(program->wait_window_gone(window->name)) << program->diagnostics();
}

// The real notification server: dunst shows the pushed message, invoking its
// default action opens the conversation, and its history holds the message.
TEST(RealNotificationServer, DunstShowsThePushedMessageAndItsDefaultActionOpensTheConversation) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
  if (::access("/usr/bin/dunst", X_OK) != 0) GTEST_SKIP() << "dunst not installed";
  test::PrivateBus bus;
  test::PrivateDisplay display;
  test::TempDir dunst_home;
  const std::map<std::string, std::optional<std::string>> dunst_env = {
      {"DISPLAY", display.name()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"HOME", dunst_home.path().string()},
      {"XDG_CONFIG_HOME", dunst_home.path().string()}};
  test::Child dunst("/usr/bin/dunst", {}, dunst_env);
  // Owned by this dunst (dunstctl itself would start one through activation).
  auto run = [&](const std::string& cmd) {
    test::Child c("/bin/sh", {"-c", cmd + " 2>/dev/null"}, dunst_env);
    return c.wait(10s) == 0 ? c.output() : std::string("<failed>");
  };
  ASSERT_TRUE(test::eventually([&] {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications")
               .find("true") != std::string::npos;
  })) << dunst.output();

  fake::FakeTarsel tarsel;
  test::install_ready_web_app(tarsel);
  tarsel.add_event("chat.message", chat_message("m-0", "old"));
  RealProgram program(tarsel, ProgramSetup{.signed_in = true, .bus_address = bus.address(), .args = {"--hidden"}});
  ASSERT_TRUE(program.wait_session_live()) << program.diagnostics();
  tarsel.push_event("chat.message", chat_message("m-1", "Lunch at noon?"));
  ASSERT_TRUE(test::eventually([&] { return run("dunstctl count displayed").starts_with("1"); }))
      << program.diagnostics() << dunst.output();

  // Only a notification that carries actions has a default action to invoke.
  ASSERT_NE(run("dunstctl action 0"), "<failed>");
  EXPECT_TRUE(test::route_reached(tarsel, "/chat?c=c-1")) << program.diagnostics();
  EXPECT_TRUE(program.wait_window(test::kProductName)) << program.diagnostics();

  run("dunstctl close-all");
  const auto history = json::parse(run("dunstctl history"), nullptr, false);
  ASSERT_FALSE(history.is_discarded());
  bool found = false;
  for (const auto& n : history["data"][0]) {
    if (n["summary"]["data"] == "Grace" && n["body"]["data"] == "Lunch at noon?") found = true;
  }
  EXPECT_TRUE(found) << history.dump(1);
}

}  // namespace
}  // namespace zelvane::test
