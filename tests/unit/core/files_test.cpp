#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zelvane::core {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Fails one chosen step with EIO.
struct FailingOps : FileOps {
  enum Step { None, Mkdir, Open, Write, Fsync, Copy, Rename } fail_at = None;
  int create_directories(const fs::path& d) override { return fail_at == Mkdir ? EIO : FileOps::create_directories(d); }
  int open_truncate(const fs::path& p, int& fd) override { return fail_at == Open ? EIO : FileOps::open_truncate(p, fd); }
  int write_all(int fd, std::string_view b) override {
    if (fail_at == Write) {  // a partial write before the failure
      (void)FileOps::write_all(fd, b.substr(0, b.size() / 2));
      return EIO;
    }
    return FileOps::write_all(fd, b);
  }
  int fsync(int fd) override { return fail_at == Fsync ? EIO : FileOps::fsync(fd); }
  int copy_file(const fs::path& a, const fs::path& b) override { return fail_at == Copy ? EIO : FileOps::copy_file(a, b); }
  int rename(const fs::path& a, const fs::path& b) override { return fail_at == Rename ? EIO : FileOps::rename(a, b); }
};

TEST(WriteAtomic, NamesAppendToTheWholeFileName) {
  EXPECT_EQ(backup_path("/a/settings.json"), fs::path("/a/settings.json.bak"));
  EXPECT_EQ(temp_path("/a/settings.json"), fs::path("/a/settings.json.tmp"));
  EXPECT_EQ(backup_path("noext"), fs::path("noext.bak"));
}

TEST(WriteAtomic, CreatesMissingDirectoriesAndEmptyFiles) {
  test::TempDir tmp;
  const auto target = tmp.path() / "a" / "b" / "c.json";
  ASSERT_TRUE(write_atomic(target, "{}", false));
  EXPECT_EQ(slurp(target), "{}");
  ASSERT_TRUE(write_atomic(tmp.path() / "empty", "", false));
  EXPECT_EQ(slurp(tmp.path() / "empty"), "");
}

TEST(WriteAtomic, BackupKeepsThePreviousContent) {
  test::TempDir tmp;
  const auto target = tmp.path() / "settings.json";
  ASSERT_TRUE(write_atomic(target, "one", true));
  EXPECT_FALSE(fs::exists(backup_path(target)));  // nothing to back up yet
  ASSERT_TRUE(write_atomic(target, "two", true));
  EXPECT_EQ(slurp(backup_path(target)), "one");
  ASSERT_TRUE(write_atomic(target, "three", true));
  EXPECT_EQ(slurp(target), "three");
  EXPECT_EQ(slurp(backup_path(target)), "two");
  ASSERT_TRUE(write_atomic(target, "four", false));
  EXPECT_EQ(slurp(backup_path(target)), "two");  // no backup flag, no backup
}

TEST(WriteAtomic, BackupThatCannotBeWrittenDoesNotStopTheWrite) {
  test::TempDir tmp;
  const auto target = tmp.path() / "s.json";
  ASSERT_TRUE(write_atomic(target, "old", false));
  fs::create_directory(backup_path(target));  // a directory stands at the backup path
  ASSERT_TRUE(write_atomic(target, "new", true));
  EXPECT_EQ(slurp(target), "new");
  FailingOps ops;
  ops.fail_at = FailingOps::Copy;
  ASSERT_TRUE(write_atomic(target, "newer", true, ops));
  EXPECT_EQ(slurp(target), "newer");
}

TEST(WriteAtomic, FailedStepsLeaveTheTargetWhole) {
  struct Case { FailingOps::Step step; bool tmp_remains; };
  for (const Case c : {Case{FailingOps::Mkdir, false}, Case{FailingOps::Open, false}, Case{FailingOps::Write, true},
                       Case{FailingOps::Fsync, true}, Case{FailingOps::Rename, true}}) {
    test::TempDir tmp;
    const auto target = tmp.path() / "d" / "f.json";
    ASSERT_TRUE(write_atomic(target, "old content", false));
    FailingOps ops;
    ops.fail_at = c.step;
    auto r = write_atomic(target, "new content that is longer", true, ops);
    ASSERT_FALSE(r) << c.step;
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(slurp(target), "old content") << c.step;
    EXPECT_EQ(fs::exists(temp_path(target)), c.tmp_remains) << c.step;
    // The next write reuses the leftover temporary file.
    ASSERT_TRUE(write_atomic(target, "fixed", false));
    EXPECT_EQ(slurp(target), "fixed");
    EXPECT_FALSE(fs::exists(temp_path(target)));
  }
}

// A file written piece by piece: the pieces in order; a piece that fails
// to write fails the write, drops what follows and leaves the target whole.
TEST(WriteAtomic, PiecesJoinAndAFailedPieceLeavesTheTargetWhole) {
  test::TempDir tmp;
  const auto target = tmp.path() / "f.json";
  const auto three_pieces = [](std::vector<bool>& accepted) {
    return [&accepted](const PieceWriter& put) {
      for (const std::string_view piece : {"{\"a\":", "", "[1,2]}"}) accepted.push_back(put(piece));
    };
  };
  std::vector<bool> accepted;
  ASSERT_TRUE(write_atomic_pieces(target, three_pieces(accepted), true));
  EXPECT_EQ(slurp(target), "{\"a\":[1,2]}");
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true}));

  struct SecondWriteFails : FileOps {
    int writes = 0;
    std::string written;
    int write_all(int fd, std::string_view b) override {
      if (++writes == 2) return EIO;
      written += b;
      return FileOps::write_all(fd, b);
    }
  } ops;
  accepted.clear();
  auto r = write_atomic_pieces(target, three_pieces(accepted), true, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ops.writes, 2);  // nothing after the failed piece
  EXPECT_EQ(slurp(target), "{\"a\":[1,2]}");
  EXPECT_FALSE(fs::exists(backup_path(target)));  // the backup comes only after a whole write
}

TEST(WriteAtomic, ParentThatIsAFileFails) {
  test::TempDir tmp;
  ASSERT_TRUE(write_atomic(tmp.path() / "file", "x", false));
  EXPECT_FALSE(write_atomic(tmp.path() / "file" / "child", "y", false));
}

// A process killed between the temporary write and the rename: the old file
// stays whole and the new content sits only in the temporary file.
TEST(WriteAtomic, KilledBeforeRenameLeavesOldFileWhole) {
  test::TempDir tmp;
  const auto target = tmp.path() / "s.json";
  ASSERT_TRUE(write_atomic(target, "old", true));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct KillAtRename : FileOps {
      int rename(const fs::path&, const fs::path&) override {
        ::raise(SIGKILL);
        return 0;
      }
    } ops;
    (void)write_atomic(target, "new", true, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(slurp(temp_path(target)), "new");
}

// A kill while the previous content is copied to the backup: the backup
// keeps its last whole content instead of a torn or empty one.
TEST(WriteAtomic, KilledDuringTheBackupCopyKeepsTheOldBackupWhole) {
  test::TempDir tmp;
  const auto target = tmp.path() / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first", true));
  ASSERT_TRUE(write_atomic(target, "second", true));
  ASSERT_EQ(slurp(backup_path(target)), "first");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct KillMidCopy : FileOps {
      int copy_file(const fs::path&, const fs::path& to) override {
        int fd = -1;
        if (open_truncate(to, fd) == 0) (void)write_all(fd, "se");  // half a copy
        ::raise(SIGKILL);
        return 0;
      }
    } ops;
    (void)write_atomic(target, "third", true, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(backup_path(target)), "first");
  // The next write completes the rotation as usual.
  ASSERT_TRUE(write_atomic(target, "third", true));
  EXPECT_EQ(slurp(backup_path(target)), "second");
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheBound) {
  test::TempDir tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(write_atomic(dir / "ten", "0123456789", false));
  ASSERT_TRUE(write_atomic(dir / "empty", "", false));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "ten", dir / "link");
  struct Case {
    const char* name;
    std::size_t max;
    std::optional<std::string> content;
  };
  for (const auto& c : {Case{"ten", 10, "0123456789"}, Case{"ten", 9, std::nullopt}, Case{"empty", 0, ""},
                        Case{"link", 10, "0123456789"},  // a link to a regular file is fine
                        Case{"fifo", 1024, std::nullopt},  // fails at once, no writer needed
                        Case{"zero", 1 << 20, std::nullopt}, Case{"missing", 10, std::nullopt},
                        Case{".", 10, std::nullopt}}) {
    auto r = read_regular_file(dir / c.name, c.max);
    if (c.content) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.content) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name << " max " << c.max;
    }
  }
  // A file that yields more than its reported size (as files under /proc
  // do) is cut off at the bound, not read on.
  EXPECT_FALSE(read_regular_file("/proc/self/maps", 16));
}

// What stands at the path decides: only a regular file (or a link to one)
// holding exactly the bytes is left alone, inode, times and backup included;
// anything else is replaced through write_atomic.
TEST(WriteFileIfChanged, WritesOnlyWhatDiffers) {
  test::TempDir tmp;
  const auto dir = tmp.path();
  const std::string bytes = "{\"name\":\"Acme\"}";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool written;
  };
  const auto holding = [](std::string text) {
    return [text](const fs::path& p) { ASSERT_TRUE(write_atomic(p, text, false)); };
  };
  ASSERT_TRUE(write_atomic(dir / "same-target", bytes, false));
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"same", holding(bytes), false},
      {"same through a link", [&](const fs::path& p) { fs::create_symlink(dir / "same-target", p); }, false},
      {"other bytes, same length", holding(std::string(bytes.size(), 'x')), true},
      {"the bytes and more", holding(bytes + "\n"), true},
      {"a prefix of the bytes", holding(bytes.substr(0, 5)), true},
      {"empty", holding(""), true},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    c.make(path);
    struct stat before{};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    auto r = write_file_if_changed(path, bytes, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.written) << c.name;
    EXPECT_EQ(slurp(path), bytes) << c.name;
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << c.name;
    if (!c.written) {
      ASSERT_TRUE(existed);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
      EXPECT_FALSE(fs::exists(backup_path(path))) << c.name;
    }
  }
  // A failed write is reported as before.
  FailingOps ops;
  ops.fail_at = FailingOps::Rename;
  EXPECT_FALSE(write_file_if_changed(dir / "missing-too", bytes, false, ops));
  const auto same = write_file_if_changed(dir / "same", bytes, false, ops);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST(ReadFile, ErrorsForMissingAndDirectories) {
  test::TempDir tmp;
  EXPECT_FALSE(read_file(tmp.path() / "missing"));
  EXPECT_FALSE(read_file(tmp.path()));
}

}  // namespace
}  // namespace zelvane::core
