// The real binary under the test display: it starts, writes its start line to
// the log in the XDG data directory, and quits cleanly on SIGTERM and SIGINT.

#include <gtest/gtest.h>

#include <csignal>

#include "core/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;

TEST(AppStart, WritesStartLineAndQuitsOnSignals) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test";
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir home;
    const auto log = home.path() / "data" / "com.zelvane.tarsel" / "logs" / "desktop.log";
    test::Child app(ZT_APP_BINARY, {},
                    {{"HOME", home.path().string()},
                     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                     {"XDG_DATA_HOME", (home.path() / "data").string()}});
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

TEST(AppStart, UnwritableLogDirectoryStillRuns) {
  test::TempDir home;
  // A regular file where the data directory should be: no log can be opened.
  ASSERT_TRUE(core::write_atomic(home.path() / "data", "x", false));
  test::Child app(ZT_APP_BINARY, {},
                  {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()}});
  EXPECT_FALSE(app.wait(1500ms).has_value()) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0);
}

}  // namespace
}  // namespace zelvane
