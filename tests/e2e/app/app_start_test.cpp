// The real binary under the test display: it starts, writes its start line to
// the log in the XDG data directory, and quits cleanly on SIGTERM and SIGINT.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// Each start gets its own session bus: the program claims its name there, and
// tests running beside must not see it.
std::map<std::string, std::optional<std::string>> env_for(const test::TempDir& home, const test::PrivateBus& bus) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", (home.path() / "config").string()},
          {"XDG_DATA_HOME", (home.path() / "data").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
}

TEST(AppStart, WritesStartLineAndQuitsOnSignals) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test";
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir home;
    test::PrivateBus bus;
    const auto log = home.path() / "data" / "com.zelvane.tarsel" / "logs" / "desktop.log";
    test::Child app(ZT_APP_BINARY, {}, env_for(home, bus));
    ASSERT_TRUE(test::eventually([&] {
      auto text = core::read_file(log);
      return text && text->find(" INFO  zelvane::app: başlatıldı: sürüm 1.1.12 linux\n") != std::string::npos;
    })) << app.output();
    // Still running: the main loop holds without any window.
    EXPECT_FALSE(app.wait(200ms).has_value());
    app.signal(sig);
    EXPECT_EQ(app.wait(10s), 0) << app.output();
    EXPECT_EQ(app.output(), "");  // nothing on the console
  }
}


// The system's own Info lines, without their time stamps.
std::vector<std::string> own_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto j = std::min(text.find('\n', i), text.size());
    const std::string line = text.substr(i, j - i);
    const auto sp = line.find(' ');
    // Warnings depend on the machine (another program may hold the shortcut
    // while tests run side by side on one display); the Info lines do not.
    if (sp != std::string::npos && line.find(" INFO  zelvane::") != std::string::npos) out.push_back(line.substr(sp + 1));
    i = j + 1;
  }
  return out;
}

TEST(AppStart, ExactStartLinesAndASecondStartHandsOver) {
  test::TempDir home;
  test::PrivateBus bus;
  const auto log = home.path() / "data" / "com.zelvane.tarsel" / "logs" / "desktop.log";
  test::Child first(ZT_APP_BINARY, {}, env_for(home, bus));
  const std::vector<std::string> expected = {"INFO  zelvane::app: başlatıldı: sürüm 1.1.12 linux",
                                             "INFO  zelvane::notify: bildirim arka ucu: freedesktop"};
  ASSERT_TRUE(test::eventually([&] {
    auto text = core::read_file(log);
    return text && own_lines(*text) == expected;
  })) << core::read_file(log).value_or("") << first.output();
  // The deep-link entry is in the user's applications folder.
  const auto entry_path = home.path() / "data" / "applications" / "com.zelvane.tarsel.desktop";
  EXPECT_TRUE(test::eventually([&] {
    auto entry = core::read_file(entry_path);
    return entry && entry->find("MimeType=x-scheme-handler/zelvanetarsel;x-scheme-handler/mailto;\n") !=
                        std::string::npos;
  }));

  test::Child second(ZT_APP_BINARY, {"--hidden", "zelvanetarsel://chat"}, env_for(home, bus));
  EXPECT_EQ(second.wait(10s), 0) << second.output();
  // The second start ran no set-up of its own; the first goes on.
  EXPECT_FALSE(first.wait(300ms).has_value());
  EXPECT_EQ(own_lines(core::read_file(log).value_or("")), expected);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0) << first.output();
}

TEST(AppStart, UnwritableLogDirectoryStillRuns) {
  test::TempDir home;
  // A regular file where the data directory should be: no log can be opened.
  ASSERT_TRUE(core::write_atomic(home.path() / "data", "x", false));
  test::PrivateBus bus;
  test::Child app(ZT_APP_BINARY, {}, env_for(home, bus));
  ASSERT_TRUE(test::eventually([&] { return app.catches(SIGTERM); })) << app.output();
  EXPECT_FALSE(app.wait(1500ms).has_value()) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0);
}

}  // namespace
}  // namespace zelvane
