/*
 * Tests the temporary folder each run makes for itself, and that programs started for the user do
 * not inherit it. WebTemp::open sweeps stale run folders under a base, makes one named after the
 * process id and points TMPDIR at it. A lock on the file inside marks a folder as live. TMPDIR
 * belongs to the whole process, so the tests note its value before opening a run.
 */
#include "webshell/web_temp.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include <gio/gio.h>

#include "core/files.hpp"
#include "core/launch_env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "webshell/opener.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;

// A run folder as a live run holds it: its lock taken through its own open file.
struct HeldRun {
  explicit HeldRun(const fs::path& dir) {
    fs::create_directories(dir);
    fd = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A flock lock belongs to the open file, not the process, so a second open in this same
    // process meets it just as another run would. LOCK_NB makes a conflict fail at once instead of
    // waiting.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the descriptor also gives up the lock.
  ~HeldRun() { ::close(fd); }
  int fd = -1;
};

TEST(WebTemp, StartSweepsOnlyFoldersNoLiveRunHolds) {
  test::TempDir tmp;
  const auto base = tmp.path() / "web-tmp";
  HeldRun live(base / "run-1");
  fs::create_directories(base / "run-2");  // killed before it took its lock
  std::ofstream(base / "run-2" / "Blob-x") << "left";
  fs::create_directories(base / "run-3");  // ended without removing its folder
  std::ofstream(base / "run-3" / ".lock");
  fs::create_directories(base / "other");

  const std::string old_tmp = g_getenv("TMPDIR") ? g_getenv("TMPDIR") : "";
  {
    auto run = WebTemp::open(base);
    ASSERT_TRUE(run) << run.error().message;
    const auto dir = (*run)->path();
    EXPECT_EQ(dir, base / ("run-" + std::to_string(::getpid())));
    EXPECT_EQ(std::string(g_getenv("TMPDIR")), dir.string());
    // The mask leaves only the permission bits, which must be 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(base / "run-1"));
    EXPECT_FALSE(fs::exists(base / "run-2"));
    EXPECT_FALSE(fs::exists(base / "run-3"));
    EXPECT_TRUE(fs::exists(base / "other"));
    // A second run sees this one as live.
    EXPECT_EQ(sweep_stale_web_temp(base), 0);
    // Zero removed covers both live folders: this run's and run-1.
    EXPECT_TRUE(fs::exists(dir));
    std::ofstream(dir / "Blob-1") << "data";
  }
  // The folder goes with the run even though a file was still in it.
  EXPECT_FALSE(fs::exists(base / ("run-" + std::to_string(::getpid()))));
  EXPECT_TRUE(fs::exists(base / "run-1"));
  g_setenv("TMPDIR", old_tmp.c_str(), TRUE);
}

// Whatever way the program starts a process for the user, that process gets
// the user's TMPDIR, not the run's folder the program's own processes share.
struct Launcher {
  const char* name;
  // Tells whether the start worked. The script may still be running then, so the test waits for
  // its output file.
  std::function<bool(const fs::path& script, const fs::path& out)> start;
};

const Launcher kLaunchers[] = {
    {"launch context",
     [](const fs::path& script, const fs::path& out) {
       GAppInfo* app = g_app_info_create_from_commandline(script.c_str(), "probe", G_APP_INFO_CREATE_NONE, nullptr);
       if (!app) return false;
       GAppLaunchContext* context = user_launch_context();
       GFile* file = g_file_new_for_path(out.c_str());
       GList* files = g_list_append(nullptr, file);
       const bool ok = g_app_info_launch(app, files, context, nullptr) != FALSE;
       // Frees the list alone; the file in it keeps its reference until the unref below.
       g_list_free(files);
       g_object_unref(file);
       g_object_unref(context);
       g_object_unref(app);
       return ok;
     }},
    {"spawn with the user's environment",
     [](const fs::path& script, const fs::path& out) {
       core::UserEnvp env;
       // argv needs writable characters, so the strings are kept in locals that outlive the spawn.
       std::string a0 = script.string(), a1 = out.string();
       char* argv[] = {a0.data(), a1.data(), nullptr};
       pid_t pid = 0;
       if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, env.get()) != 0) return false;
       int status = 0;
       return ::waitpid(pid, &status, 0) == pid;
     }},
};

TEST(WebTemp, ProcessesStartedForTheUserGetTheUsersTemporaryFolder) {
  test::TempDir tmp;
  const char* given = g_getenv("TMPDIR");
  const std::string old_tmp = given ? given : "";
  auto run = WebTemp::open(tmp.path() / "web-tmp");
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(std::string(g_getenv("TMPDIR")), (*run)->path().string());
  const auto script = tmp.path() / "probe.sh";
  // The output is written under another name and moved into place, so once it exists it is
  // complete. ${TMPDIR-unset} prints "unset" only for a missing variable, not for an empty one.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"${TMPDIR-unset}\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  for (const auto& l : kLaunchers) {
    SCOPED_TRACE(l.name);
    const auto out = tmp.path() / (std::string(l.name) + ".out");
    ASSERT_TRUE(l.start(script, out));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(core::read_file(out).value_or(""), given ? old_tmp : "unset");
  }
  // The run ends before TMPDIR is put back, so nothing it does to the variable can come last.
  run->reset();
  if (given) g_setenv("TMPDIR", old_tmp.c_str(), TRUE);
  else g_unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zelvane::webshell
