/*
 * Tests how file system events become wake-ups for the sync loop, and when watching gives way to
 * polling. Events pass through a filter that drops ignored paths and raises a counter in a shared
 * state; a watch limit also sets a fallback there, which overrides the mode chosen at set-up. The
 * first tests feed the filter and the permit signal by hand, the next replace kernel calls to
 * force set-up outcomes, and the last run real inotify on a temporary folder. As real events
 * arrive on another thread, those tests wait on the counter before checking anything.
 */
#include "sync/app/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each text must be a rule that parses, since the result is dereferenced without a check.
std::vector<IgnoreRule> rules_of(std::initializer_list<std::string_view> texts) {
  std::vector<IgnoreRule> out;
  for (auto t : texts) out.push_back(*parse_ignore_rule(t));
  return out;
}

TEST(WatchFilter, PathsThatWake) {
  auto shared = std::make_shared<WatchShared>();
  WatchFilter filter("/data/pair", rules_of({"*.tmp", "build/", ".zelvane-sync/"}), shared);
  struct Case {
    const char* path;
    bool wakes;
  } cases[] = {
      {"/data/pair/docs/a.txt", true},
      {"/data/other/a.txt", true},              // outside the root
      {"/data/pairs/a.txt", true},              // a sibling sharing the prefix is outside
      {"/data/pair", true},                     // the root itself
      {"/data/pair/docs/../a", true},           // not a plain name
      {"/data/pair/.zelvane-sync/tmp/x", false},  // the metadata folder
      {"/data/pair/.zelvane-sync", false},
      {"/data/pair/x.tmp", false},
      {"/data/pair/build", true},               // the whole path is tested as a file
      {"/data/pair/build/out.o", false},        // inside a folder-only rule
      {"/data/pair/a/build/out.o", false},
      {"/data/pair/bad\xff/x", false},          // not UTF-8
  };
  // Both folder rules end in a slash, yet "build" itself wakes while ".zelvane-sync" does not, so
  // the metadata folder is quiet by more than its ignore rule.
  for (const auto& c : cases) EXPECT_EQ(filter.path_wakes(c.path), c.wakes) << c.path;
}

TEST(WatchFilter, ItemsAndTheirEffects) {
  auto shared = std::make_shared<WatchShared>();
  WatchFilter filter("/r", rules_of({"*.tmp"}), shared);
  auto count = [&] { return shared->change_count.load(); };

  filter(WatchEvent{WatchEvent::Kind::Access, {"/r/a"}, {}});
  filter(WatchEvent{WatchEvent::Kind::AccessTimeOnly, {"/r/a"}, {}});
  filter(WatchEvent{WatchEvent::Kind::Change, {"/r/a.tmp", "/r/b.tmp"}, {}});
  // Reads and access-time updates never count, and a change whose paths are all ignored does not
  // either.
  EXPECT_EQ(count(), 0u);

  // One wake-up per event, even with several relevant paths.
  filter(WatchEvent{WatchEvent::Kind::Change, {"/r/a.tmp", "/r/b", "/r/c"}, {}});
  EXPECT_EQ(count(), 1u);
  filter(WatchEvent{WatchEvent::Kind::Change, {}, {}});
  filter(WatchEvent{WatchEvent::Kind::Lost, {}, "overflow"});
  filter(WatchError{WatchError::Kind::Other, "boom"});
  // One from before plus three: a change without paths, lost events and a general error each wake,
  // since none of them says which files are affected.
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(shared->fallback.load(), 0);

  filter(WatchError{WatchError::Kind::Limit, "full"});
  // Running out of watches wakes the loop too, so it gets a chance to notice the new fallback.
  EXPECT_EQ(count(), 5u);
  EXPECT_EQ(shared->fallback.load(), kFallbackLimit);
  // The stored mode still says Events; effective_mode() lets the shared fallback win over it. The
  // watcher itself is not needed for that, hence the null.
  WatchState state{nullptr, shared, WatchMode::Events};
  EXPECT_EQ(state.effective_mode(), WatchMode::PollLimit);
}

TEST(PermitSignal, KeepsOnePermit) {
  PermitSignal s;
  int runs = 0;
  s.give();
  s.give();
  // A wait that finds a permit uses it up, runs the callback before returning and gives 0, meaning
  // there is nothing to cancel.
  EXPECT_EQ(s.wait([&] { ++runs; }), 0u);  // the stored permit ends the wait at once
  EXPECT_EQ(runs, 1);
  auto id = s.wait([&] { ++runs; });  // several gives counted as one
  EXPECT_NE(id, 0u);
  EXPECT_EQ(runs, 1);
  // This give goes to the waiter and leaves no permit behind; otherwise the next wait would finish
  // at once and its cancel would fail.
  s.give();
  EXPECT_EQ(runs, 2);
  id = s.wait([&] { ++runs; });
  EXPECT_TRUE(s.cancel(id));
  // The cancelled callback must not run, so the count stays at 2.
  s.give();
  EXPECT_EQ(runs, 2);
}

// ---- set-up with injected kernel calls ---------------------------------------

TEST(SetupWatcher, RemoteFileSystemsPoll) {
  test::TempDir dir;
  for (std::uint32_t type : {0x6969u, 0xFF534D42u, 0x65735546u, 0x01021997u}) {
    WatchOps ops = real_watch_ops();
    bool watched = false;
    ops.statfs = [type](const char*, struct statfs* out) {
      // Going through a signed 32-bit value makes 0xFF534D42 negative, and it stays negative in a
      // wider f_type. Detection has to recognise the type in that form as well.
      out->f_type = static_cast<decltype(out->f_type)>(static_cast<std::int32_t>(type));
      return 0;
    };
    ops.add_watch = [&](int, const char*, std::uint32_t) {
      // Records a call that must not happen: the file system type has to be settled before a watch
      // is placed.
      watched = true;
      return -1;
    };
    WatchState st = setup_watcher(dir.path(), {}, ops);
    EXPECT_EQ(st.mode, WatchMode::PollRemote) << std::hex << type;
    EXPECT_FALSE(st.running());
    EXPECT_FALSE(watched);
  }
}

TEST(SetupWatcher, FailuresPickTheirPollMode) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  struct Case {
    int err;
    // ENOSPC is how inotify reports that the user's watch limit is reached, so it gets a mode of
    // its own; EACCES stands for the other failures.
    WatchMode mode;
  } cases[] = {{ENOSPC, WatchMode::PollLimit}, {EACCES, WatchMode::PollFailed}};
  for (const auto& c : cases) {
    WatchOps ops = real_watch_ops();
    ops.statfs = [](const char*, struct statfs*) {
      errno = ENOSYS;
      return -1;  // a failing statfs is no reason to poll
    };
    ops.add_watch = [&c](int fd, const char* path, std::uint32_t mask) {
      // Only the nested folder a/b fails, while the rest get real watches. One folder that cannot
      // be watched is enough to give up events for the whole tree.
      if (std::string_view(path).ends_with("/b")) {
        errno = c.err;
        return -1;
      }
      return real_watch_ops().add_watch(fd, path, mask);
    };
    WatchState st = setup_watcher(dir.path(), {}, ops);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_FALSE(st.running());
    // A failure during set-up is reported by the mode; the fallback is left for limits met while
    // running.
    EXPECT_EQ(st.shared->fallback.load(), 0);
  }
  // The same tree with the real calls is watched, so the modes above came from the injected
  // errors.
  EXPECT_EQ(setup_watcher(dir.path(), {}).mode, WatchMode::Events);
}

// ---- real inotify ---------------------------------------------------------

// Waits until the watcher's counter reaches `n` (events arrive on the
// watcher's thread); false after a generous limit.
bool wait_count(const WatchShared& shared, std::uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The counter may already be past n when this returns, so a caller that needs an exact number
  // must compare it afterwards.
  while (shared.change_count.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void write_file(const fs::path& p, std::string_view text = "x") {
  // The temporary stream closes at the end of the statement, so the file is written and closed
  // before the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(FolderWatcherReal, IgnoredMetadataAndReadsWakeNothing) {
  test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / ".zelvane-sync" / "tmp");
  fs::create_directories(root / "build");
  write_file(root / "read-me.txt", "hello");
  // Started after the folders and read-me.txt exist, so that making them adds nothing to the
  // counter.
  WatchState st = setup_watcher(root, rules_of({"build/", "*.tmp", ".zelvane-sync/"}));
  ASSERT_EQ(st.mode, WatchMode::Events);
  ASSERT_TRUE(st.running());

  write_file(root / ".zelvane-sync" / "tmp" / "part");
  write_file(root / "build" / "out.o");
  write_file(root / "note.tmp");
  {
    std::ifstream in(root / "read-me.txt");
    std::string s;
    in >> s;
  }
  // Events arrive in order: once the sentinel has woken the loop, nothing
  // before it did.
  fs::create_directory(root / "sentinel");
  ASSERT_TRUE(wait_count(*st.shared, 1));
  // Exactly 1, from the sentinel. A wake-up from the ignored writes or the read would have been
  // counted earlier and made it more.
  EXPECT_EQ(st.shared->change_count.load(), 1u);

  // Folders made later are watched too; saving a file wakes.
  write_file(root / "sentinel" / "inner.txt");
  ASSERT_TRUE(wait_count(*st.shared, 2));
  // Opened without O_CREAT, so this changes a file that was there before the watcher started
  // rather than making a new one.
  int fd = ::open((root / "read-me.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "!", 1), 1);
  ::close(fd);
  ASSERT_TRUE(wait_count(*st.shared, 3));
}

TEST(FolderWatcherReal, WatchLimitWhileRunningSetsTheFallback) {
  test::TempDir dir;
  WatchOps ops = real_watch_ops();
  ops.add_watch = [](int fd, const char* path, std::uint32_t mask) {
    // Set-up passes because no such folder exists yet. The error first appears when the running
    // watcher tries to add the new folder.
    if (std::string_view(path).find("/deep") != std::string_view::npos) {
      errno = ENOSPC;
      return -1;
    }
    return real_watch_ops().add_watch(fd, path, mask);
  };
  WatchState st = setup_watcher(dir.path(), {}, ops);
  ASSERT_EQ(st.mode, WatchMode::Events);
  fs::create_directory(dir.path() / "deep");
  ASSERT_TRUE(wait_count(*st.shared, 1));
  // The limit report comes before the creation's own wake-up.
  ASSERT_TRUE(wait_count(*st.shared, 2));
  // Two wake-ups were needed: the first for the limit, which sets the fallback, and the second for
  // the new folder.
  EXPECT_EQ(st.shared->fallback.load(), kFallbackLimit);
  EXPECT_EQ(st.effective_mode(), WatchMode::PollLimit);
  // The watcher keeps running on the watches it has, although the effective mode is now polling.
  EXPECT_TRUE(st.running());
}

}  // namespace
}  // namespace zelvane::sync
