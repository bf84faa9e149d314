#include "webshell/web_temp.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;

// A run folder as a live run holds it: its lock taken through its own open file.
struct HeldRun {
  explicit HeldRun(const fs::path& dir) {
    fs::create_directories(dir);
    fd = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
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
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(base / "run-1"));
    EXPECT_FALSE(fs::exists(base / "run-2"));
    EXPECT_FALSE(fs::exists(base / "run-3"));
    EXPECT_TRUE(fs::exists(base / "other"));
    // A second run sees this one as live.
    EXPECT_EQ(sweep_stale_web_temp(base), 0);
    EXPECT_TRUE(fs::exists(dir));
    std::ofstream(dir / "Blob-1") << "data";
  }
  EXPECT_FALSE(fs::exists(base / ("run-" + std::to_string(::getpid()))));
  EXPECT_TRUE(fs::exists(base / "run-1"));
  g_setenv("TMPDIR", old_tmp.c_str(), TRUE);
}

}  // namespace
}  // namespace zelvane::webshell
