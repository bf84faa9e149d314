/*
 * Checks the desktop entry that starts the program at login: where it goes, how its command line
 * is quoted, and how it is switched on, queried and removed. The tests work in temporary
 * directories, so the user's own autostart entries stay untouched. Failures of a change show up in
 * the log and in a later query.
 */
#include "core/autostart.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zelvane/version.hpp"

namespace zelvane::core {
namespace {

namespace fs = std::filesystem;

// The first value is used only if it is an absolute path. A relative or empty one falls through to
// the fourth, then the fifth, with .config added; with none there is no directory.
TEST(Autostart, DirectoryFollowsTheConfigBase) {
  const auto o = std::nullopt;
  EXPECT_EQ(autostart_dir({"/x/cfg", o, o, "/home/u", "/pw"}).value(), fs::path("/x/cfg/autostart"));
  EXPECT_EQ(autostart_dir({"relative", o, o, "/home/u", "/pw"}).value(), fs::path("/home/u/.config/autostart"));
  EXPECT_EQ(autostart_dir({"", o, o, "", "/pw"}).value(), fs::path("/pw/.config/autostart"));
  EXPECT_FALSE(autostart_dir({o, o, o, o, o}));
}

// Two layers of escaping apply in turn. One backslash in the path becomes two by quoting and four
// in the file, and "$" becomes "\$" and then "\\$". A percent sign is doubled because it starts a
// field code in an Exec line.
TEST(Autostart, ExecLineQuoting) {
  struct Case {
    const char* program;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/zelvane-tarsel", "/usr/bin/zelvane-tarsel --hidden"},
      {"/opt/My Apps/zt", "\"/opt/My Apps/zt\" --hidden"},
      // Quoting escapes the backslash, the string form escapes both again.
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\" --hidden"},
      {"/opt/$HOME/`x`\"q\"", "\"/opt/\\\\$HOME/\\\\`x\\\\`\\\\\"q\\\\\"\" --hidden"},
      {"/opt/100%/zt", "/opt/100%%/zt --hidden"},
      {"/opt/line\nbreak", "\"/opt/line\\nbreak\" --hidden"},
      {"/opt/it's", "\"/opt/it's\" --hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_line(c.program, {"--hidden"}), c.want) << c.program;
  // An empty argument needs its quotes, or it would vanish from the command line.
  EXPECT_EQ(quote_exec_arg(""), "\"\"");
}

TEST(Autostart, EnableDisableAndQuery) {
  test::TempDir tmp;
  const auto env = EnvSnapshot{(tmp.path() / "cfg").string(), std::nullopt, std::nullopt, "/nonexistent", std::nullopt};
  auto facility = XdgAutostart::for_current_user(env, {"--hidden"});
  ASSERT_TRUE(facility);
  const auto entry = tmp.path() / "cfg" / "autostart" / (std::string(kAppId) + ".desktop");
  EXPECT_EQ(facility->entry_path(), entry);
  EXPECT_FALSE(autostart_enabled(*facility));

  set_autostart(*facility, true);
  EXPECT_TRUE(autostart_enabled(*facility));
  const auto text = read_file(entry).value();
  const auto exe = current_executable().value();
  // The newlines on both sides make this match the whole line, not just a part of it.
  EXPECT_NE(text.find("\nExec=" + exec_line(exe, {"--hidden"}) + "\n"), std::string::npos) << text;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nName=Zelvane Tarsel\n"), std::string::npos);

  set_autostart(*facility, true);  // again: still one entry, no error
  EXPECT_TRUE(autostart_enabled(*facility));
  set_autostart(*facility, false);
  EXPECT_FALSE(autostart_enabled(*facility));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(facility->disable());  // removing a missing entry is no error
}

TEST(Autostart, FailuresAreLoggedNotReported) {
  test::TempDir tmp;
  // A regular file where the autostart directory belongs makes every write fail.
  ASSERT_TRUE(write_atomic(tmp.path() / "autostart", "x", false));
  // The entry's parent path is the regular file written above, so the entry cannot be created.
  XdgAutostart facility(tmp.path() / "autostart" / "a.desktop", "/bin/true", {"--hidden"});
  // Begins after the setup, so that the single record expected below comes from the calls that
  // follow.
  test::LogCapture logs(log::Level::Info);
  set_autostart(facility, true);
  EXPECT_FALSE(autostart_enabled(facility));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "zelvane::app");
  // Only the fixed start is compared, as the cause that follows it can vary between systems.
  EXPECT_EQ(records[0].message.rfind("otomatik başlatma değiştirilemedi: ", 0), 0u) << records[0].message;
}

}  // namespace
}  // namespace zelvane::core
