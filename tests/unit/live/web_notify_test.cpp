// The web application's own notifications (`notify`): cut to their limits,
// skipped while the live connection shows events itself or when the
// administrator switched notifications off, "unavailable" without a notifier.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "live/live_subsystem.hpp"
#include "unit/shell/account_fixture.hpp"

namespace zelvane::live {
namespace {

using shell::DesktopState;
using test::AccountFixture;

TEST(WebNotify, CutsAndSkips) {
  AccountFixture f;
  std::vector<std::array<std::string, 3>> shown;
  f.subsystems.on_show_web_notification = [&](const std::string& tag, const std::string& t, const std::string& b) {
    shown.push_back({tag, t, b});
    return core::Status{};
  };
  std::string title;
  for (int i = 0; i < 250; ++i) title += "\xc3\xa7";  // two bytes, one character
  ASSERT_TRUE(web_notify(*f.state, title, std::string(1500, 'b')));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0][1].size(), 400u);
  EXPECT_EQ(shown[0][0], "web:" + title.substr(0, 80));
  EXPECT_EQ(shown[0][2].size(), 1000u);

  f.state->conn_state.set(DesktopState::Connected);
  ASSERT_TRUE(web_notify(*f.state, "t", "b"));
  EXPECT_EQ(shown.size(), 1u);

  core::Managed off;
  off.notifications = false;
  AccountFixture g({}, off);
  g.subsystems.on_show_web_notification = f.subsystems.on_show_web_notification;
  ASSERT_TRUE(web_notify(*g.state, "t", "b"));
  EXPECT_EQ(shown.size(), 1u);

  AccountFixture none;
  EXPECT_EQ(web_notify(*none.state, "t", "b").error().message, "unavailable");
}

}  // namespace
}  // namespace zelvane::live
