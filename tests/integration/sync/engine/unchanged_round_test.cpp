// A round over a tree nothing changed opens none of its files, on every kind
// of proof: a lasting identity, a size and time no other file has, and a
// digest an earlier round of the loop read, kept with the file's inode and
// change stamp (files of one size and time on an overlay or on exFAT through
// FUSE). Opens are counted by the kernel (inotify), not by the program.
// What keeps the digest proven must fall with a swap, a rename over and a
// mount made anew.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

using Kind = test::Mount::Kind;

constexpr int kFolders = 2;
constexpr int kFilesPerFolder = 6;
// One time for every file, as an unpacked archive leaves them; whole seconds.
constexpr std::int64_t kSharedTime = 1700000000;

std::string name_of(int folder, int file) {
  return "d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt";
}

// Counts files (not folders) opened below the watched folders.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (int d = 0; d < kFolders; ++d) {
      ::inotify_add_watch(fd_, (root / ("d" + std::to_string(d))).c_str(), IN_OPEN);
    }
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The names of the files opened since the last call. Every event of the
  // opens made before this call is queued already (inotify queues them as
  // the open happens), so nothing is waited for.
  std::multiset<std::string> take() {
    std::multiset<std::string> opened;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((e->mask & IN_ISDIR) == 0 && e->len > 0) opened.insert(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opened;
  }

 private:
  int fd_;
};

std::int64_t ctime_ns(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Waits until the coarse clock has passed every file's change time by its
// step, as a round needs before it keeps a digest proven by it.
void wait_until_settled(const std::filesystem::path& root) {
  std::int64_t latest = 0;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) latest = std::max(latest, ctime_ns(root / name_of(d, f)));
  }
  for (;;) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (settled_time(latest, now_ns)) return;
    ::usleep(1000);
  }
}

class UnchangedRound : public EngineTest {
 protected:
  // Files of 14 bytes; with `one_time` each has the same time, else each
  // its own.
  void make_tree(Pair& p, bool one_time) {
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string rel = name_of(d, f);
        p.put(rel, "content " + std::to_string(d) + "-" + std::to_string(f) + "....");
        const std::int64_t secs = one_time ? kSharedTime : kSharedTime + 10 * (d * kFilesPerFolder + f);
        const struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.at(rel).c_str(), times, 0), 0);
      }
    }
    wait_until_settled(p.root);
  }
};

// Each kind of proof: an unchanged round reads no file; a swap in a
// folder and a file renamed over another in the next are read and go up as
// they are now, each node keeping its own history.
TEST_F(UnchangedRound, ReadsNoFileOnEveryKindOfProofAndStillSeesASwap) {
  struct Case {
    const char* proof;
    std::optional<Kind> on;  // the test's own folder, where identities last, when none
    bool one_time;
  };
  const std::vector<Case> cases = {
      {"a lasting identity", std::nullopt, true},
      {"a size and time no other file has", Kind::Overlay, false},
      {"a digest kept with its change stamp, on an overlay", Kind::Overlay, true},
      {"a digest kept with its change stamp, on exFAT through FUSE", Kind::FuseExfat, true},
  };
  int n = 0;
  std::string skipped;  // a kind this machine cannot mount marks the test skipped
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proof);
    std::optional<test::Mount> mount;
    if (c.on) {
      if (const auto skip = test::Mount::cannot_mount(*c.on); !skip.empty()) {
        skipped += std::string(skipped.empty() ? "" : "; ") + c.proof + ": " + skip;
        continue;
      }
      std::string error;
      auto made = test::Mount::make(*c.on, dir.path() / ("fs" + std::to_string(n++)), error);
      ASSERT_TRUE(made) << error;
      mount.emplace(std::move(*made));
      pair_folder = mount->path();
    } else {
      pair_folder = dir.path() / ("own" + std::to_string(n++));
      std::filesystem::create_directories(pair_folder);
    }
    auto& p = pair();
    make_tree(p, c.one_time);
    ASSERT_NO_FATAL_FAILURE(p.ok());
    ASSERT_EQ(p.remote(), p.local());
    // The upload reads as it sends, and keeps no digest: the next round
    // reads each shared file once, as the first after a start does.
    ASSERT_NO_FATAL_FAILURE(p.ok());
    OpenCounter opens(p.root);
    const auto still = p.ok();
    EXPECT_EQ(still.uploaded + still.downloaded + still.moved, 0u);
    EXPECT_TRUE(opens.take().empty());

    // A swap in d0 and a rename over in d1, by hand, between two rounds.
    const std::string a = name_of(0, 0), b = name_of(0, 1), over = name_of(1, 0), gone = name_of(1, 1);
    const auto id_a = p.rid(a), id_b = p.rid(b), id_over = p.rid(over);
    p.mv(a, "d0/tmp");
    p.mv(b, a);
    p.mv("d0/tmp", b);
    p.mv(gone, over);
    const Tree want = p.local();
    ASSERT_NO_FATAL_FAILURE(p.ok());
    EXPECT_EQ(p.remote(), want);
    EXPECT_EQ(p.local(), want);
    // Each node keeps the bytes it had or takes the other's; none is lost.
    EXPECT_TRUE(p.rid(a) == id_a || p.rid(a) == id_b);
    EXPECT_TRUE(p.rid(b) == id_a || p.rid(b) == id_b);
    EXPECT_NE(p.rid(a), p.rid(b));
    EXPECT_TRUE(p.rid(over).has_value());
    (void)id_over;
    pair_folder.clear();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The digests a round read hold for one mount only: FUSE numbers the files
// afresh in the next, so after mounting again each shared file is read once,
// and then not again.
TEST_F(UnchangedRound, AMountMadeAgainIsReadOnce) {
  if (const auto skip = test::Mount::cannot_mount(Kind::FuseExfat); !skip.empty()) GTEST_SKIP() << skip;
  std::string error;
  auto mount = test::Mount::make(Kind::FuseExfat, dir.path() / "fuse", error);
  ASSERT_TRUE(mount) << error;
  pair_folder = mount->path();
  auto& p = pair();
  make_tree(p, true);
  ASSERT_NO_FATAL_FAILURE(p.ok());
  ASSERT_TRUE(mount->remount(error)) << error;
  {
    OpenCounter opens(p.root);
    p.ok();
    EXPECT_EQ(opens.take().size(), static_cast<std::size_t>(kFolders * kFilesPerFolder));
  }
  OpenCounter opens(p.root);
  p.ok();
  EXPECT_TRUE(opens.take().empty());
  pair_folder.clear();
}

// The digests kept beside the state hold across a start of the pair loop
// within one boot and one mount: the first round after it reads nothing,
// while a file of another boot, or one cut short, is dropped and every shared
// file read. A swap made while the loop was stopped is read and sent as it
// is now.
TEST_F(UnchangedRound, ARestartReadsNothingYetSeesASwapMadeWhileStopped) {
  const std::string boot = ProvenFiles::current_boot_id();
  if (boot.empty()) GTEST_SKIP() << "this machine gives no boot id";
  const auto all_files = static_cast<std::size_t>(kFolders * kFilesPerFolder);
  int n = 0;
  std::string skipped;  // a kind this machine cannot mount marks the test skipped
  for (const Kind kind : {Kind::Overlay, Kind::FuseExfat}) {
    SCOPED_TRACE(kind == Kind::Overlay ? "overlay" : "exFAT through FUSE");
    if (const auto skip = test::Mount::cannot_mount(kind); !skip.empty()) {
      skipped += (skipped.empty() ? "" : "; ") + skip;
      continue;
    }
    std::string error;
    auto mount = test::Mount::make(kind, dir.path() / ("restart" + std::to_string(n)), error);
    ASSERT_TRUE(mount) << error;
    pair_folder = mount->path();
    auto& p = pair();
    const auto file = dir.path() / ("state" + std::to_string(n++)) / "pair.proven";
    const auto start = [&](std::string as_boot = {}) {
      p.proven = std::make_shared<ProvenFiles>(file, as_boot.empty() ? boot : as_boot);
    };
    start();
    make_tree(p, true);
    ASSERT_NO_FATAL_FAILURE(p.ok());
    ASSERT_NO_FATAL_FAILURE(p.ok());  // reads each shared file once and keeps its digest
    ASSERT_TRUE(std::filesystem::exists(file));

    struct Start {
      const char* what;
      std::function<void()> before;  // done to the file while stopped
      std::string boot;              // the boot the loop starts in; empty: this one
      std::size_t reads;
    };
    const std::vector<Start> starts = {
        {"the same boot", nullptr, {}, 0},
        {"another boot", nullptr, "00000000-0000-4000-8000-000000000000", all_files},
        {"a file cut short", [&] { std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1); }, {},
         all_files},
        {"the same boot again", nullptr, {}, 0},
    };
    for (const auto& s : starts) {
      SCOPED_TRACE(s.what);
      if (s.before) s.before();
      start(s.boot);
      OpenCounter opens(p.root);
      const auto stats = p.ok();
      EXPECT_EQ(stats.uploaded + stats.downloaded + stats.moved, 0u);
      EXPECT_EQ(opens.take().size(), s.reads);
      // The round under another boot wrote its own: come back to this one.
      if (!s.boot.empty()) {
        start();
        p.ok();
      }
    }

    // A swap while stopped: both files are read, and only they.
    const std::string a = name_of(0, 0), b = name_of(0, 1);
    const auto id_a = p.rid(a), id_b = p.rid(b);
    p.mv(a, "d0/tmp");
    p.mv(b, a);
    p.mv("d0/tmp", b);
    const Tree want = p.local();
    start();
    OpenCounter opens(p.root);
    ASSERT_NO_FATAL_FAILURE(p.ok());
    const auto opened = opens.take();
    EXPECT_TRUE(opened.contains("f0.txt") && opened.contains("f1.txt"));
    EXPECT_EQ(opened.count("f0.txt") + opened.count("f1.txt"), opened.size());
    EXPECT_EQ(p.remote(), want);
    EXPECT_EQ(p.local(), want);
    EXPECT_TRUE(p.rid(a) == id_a || p.rid(a) == id_b);
    EXPECT_TRUE(p.rid(b) == id_a || p.rid(b) == id_b);
    EXPECT_NE(p.rid(a), p.rid(b));
    pair_folder.clear();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace zelvane::sync::testing
