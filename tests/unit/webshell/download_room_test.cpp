/*
 * Tests how downloads share a disk down to a free-space floor, and which files they may claim and
 * remove. DownloadRoom decides from numbers alone: needs stored by id and a free space passed in.
 * DownloadWatch applies the same weighing to partial files that really grow, while the fixture
 * supplies the free space and records the callbacks under a mutex. DownloadFiles covers the names:
 * a claim first, then created() once the real files exist, then remove_made().
 */
#include "webshell/download_room.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/free_space.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::webshell {
namespace download_room_test {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kFloor = core::kFreeSpaceFloor;

// The downloads running, a newcomer, the free space of its file system, and
// whether it may start.
struct AdmitCase {
  const char* name;
  std::vector<DownloadNeed> running;
  // A need reads as file system, length if known, bytes written so far and size of the last step.
  DownloadNeed newcomer;
  std::uint64_t free;
  bool admitted;
};

// Most cases sit right at a limit. With 30 MiB expected and 10 written, another download still
// needs 20; the newcomer's 10 make 30, so 29 above the floor refuses it. With 60 of 100 written,
// 40 + 10 = 50 fits exactly. A last step of 10 MiB holds 20 instead of the plain reserve.
const AdmitCase kAdmitCases[] = {
    {"known length that fits", {}, {1, 100 * MiB}, kFloor + 100 * MiB, true},
    {"known length one byte too long", {}, {1, 100 * MiB + 1}, kFloor + 100 * MiB, false},
    {"what others wrote no longer counts", {{1, 100 * MiB, 60 * MiB}}, {1, 10 * MiB}, kFloor + 50 * MiB, true},
    {"others' remaining lengths count", {{1, 30 * MiB, 10 * MiB}}, {1, 10 * MiB}, kFloor + 29 * MiB, false},
    {"others on another file system do not", {{2, 30 * MiB, 0}}, {1, 10 * MiB}, kFloor + 10 * MiB, true},
    {"unknown length holds its reserve", {}, {1, std::nullopt}, kFloor + kUnknownLengthReserve - 1, false},
    {"every unknown one holds one",
     {{1, std::nullopt, 0}, {1, std::nullopt, 5 * MiB}},
     {1, std::nullopt},
     kFloor + 3 * kUnknownLengthReserve,
     true},
    {"a fast one holds twice its last step",
     {{1, std::nullopt, 40 * MiB, 10 * MiB}},
     {1, std::nullopt},
     kFloor + 20 * MiB + kUnknownLengthReserve - 1,
     false},
    {"past its length it counts as unknown", {{1, 10 * MiB, 12 * MiB}}, {1, 0}, kFloor + kUnknownLengthReserve, false},
    {"under the floor already", {}, {1, 1}, kFloor - 1, false},
};

TEST(DownloadRoom, ADownloadStartsOnlyWhenAllRunningOnItsDiskStillLeaveTheFloor) {
  for (const auto& c : kAdmitCases) {
    SCOPED_TRACE(c.name);
    DownloadRoom room;
    DownloadRoom::Id id = 0;
    // The newcomer is never registered; admits() weighs it on top of what update() stored.
    for (const auto& need : c.running) room.update(++id, need);
    EXPECT_EQ(room.admits(c.newcomer, c.free), c.admitted);
  }
}

// Once the room is gone, the downloads of unknown length on that disk stop
// together; those of known length keep the room they were given, unless the
// disk no longer has it.
TEST(DownloadRoom, WhenTheRoomIsGoneEveryDownloadOfUnknownLengthThereStops) {
  DownloadRoom room;
  room.update(1, {1, std::nullopt, 0});
  room.update(2, {1, std::nullopt, 0});
  room.update(3, {1, 20 * MiB, 0});
  room.update(4, {2, std::nullopt, 0});
  // Download 4 is on file system 2, so it adds nothing to this sum and is not named in the results
  // below.
  const std::uint64_t needed = 2 * kUnknownLengthReserve + 20 * MiB;
  EXPECT_TRUE(room.to_stop(1, kFloor + needed).empty());
  EXPECT_EQ(room.to_stop(1, kFloor + needed - 1), (std::vector<DownloadRoom::Id>{1, 2}));
  // Even without the two unknown ones, download 3 needs 20 MiB above the floor and one byte is
  // lacking. Ids 1 and 2 come back a second time, so asking does not take them out of the room.
  EXPECT_EQ(room.to_stop(1, kFloor + 20 * MiB - 1), (std::vector<DownloadRoom::Id>{1, 2, 3}));
}

// The watch on real files: a free space of the test's making, partial files
// that grow, and a process that writes one.
class Watch : public ::testing::Test {
 protected:
  // The path is ignored: the number in free_ stands for the free space at each destination, and a
  // test changes it in the middle of a run.
  std::optional<std::uint64_t> free_now(const std::filesystem::path&) { return free_.load(); }
  std::filesystem::path destination(const char* name) { return dir_.path() / name; }
  void grow(const std::filesystem::path& dest, std::uint64_t bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the test goes on. Append mode also makes the file if it is missing, and continues from zero
    // once the watch has emptied it.
    std::ofstream(partial_file_of(dest), std::ios::binary | std::ios::app) << std::string(bytes, 'x');
  }
  std::vector<DownloadWatch::Id> stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  std::vector<DownloadWatch::Id> gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  test::TempDir dir_;
  std::atomic<std::uint64_t> free_{kFloor + 100 * MiB};
  std::mutex mu_;
  std::vector<DownloadWatch::Id> stopped_;
  std::vector<DownloadWatch::Id> gone_;
  // Declared last, so it is built after the lock, the lists and free_ that its callbacks use, and
  // destroyed before them.
  DownloadWatch watch_{{.no_room =
                            [this](std::vector<DownloadWatch::Id> ids) {
                              std::lock_guard lock(mu_);
                              stopped_.insert(stopped_.end(), ids.begin(), ids.end());
                            },
                        .writer_gone =
                            [this](DownloadWatch::Id id) {
                              std::lock_guard lock(mu_);
                              gone_.push_back(id);
                            }},
                       [this](const std::filesystem::path& p) { return free_now(p); }};
};

TEST_F(Watch, TheDiskItselfStopsADownloadOfUnknownLengthAndItsFileIsEmptiedUntilItEnds) {
  const auto dest = destination("endless.bin");
  const auto id = watch_.next_id();
  ASSERT_TRUE(watch_.admit(id, dest, std::nullopt));
  grow(dest, 2 * MiB);
  // Someone else takes the room: no report of the download's is needed.
  free_ = kFloor + kUnknownLengthReserve - 1;
  ASSERT_TRUE(test::eventually([&] { return !stopped().empty(); }));
  EXPECT_EQ(stopped(), std::vector<DownloadWatch::Id>{id});
  // Waited for separately, so the test does not depend on whether the callback or the emptying
  // comes first.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::file_size(partial_file_of(dest)) == 0; }));
  // What it writes until the cancel arrives is freed at the next look.
  grow(dest, 1 * MiB);
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::file_size(partial_file_of(dest)) == 0; }));
  // True marks a download the watch itself stopped; those that merely ended give false, as in the
  // next test.
  EXPECT_TRUE(watch_.remove(id)) << "told as stopped when it ends";
  EXPECT_EQ(stopped().size(), 1u) << "stopped once";
}

TEST_F(Watch, AKnownLengthIsWeighedWholeBeforeItStartsAndKeepsItsRoom) {
  free_ = kFloor + 10 * MiB;
  // One byte past the 10 MiB above the floor. The refused download holds nothing afterwards, or
  // the 8 MiB one would not fit.
  EXPECT_FALSE(watch_.admit(watch_.next_id(), destination("big.bin"), 10 * MiB + 1));
  const auto fits = watch_.next_id();
  ASSERT_TRUE(watch_.admit(fits, destination("fits.bin"), 8 * MiB));
  // 8 + 3 = 11 MiB is too much, while 8 + 2 = 10 below uses up the room exactly.
  EXPECT_FALSE(watch_.admit(watch_.next_id(), destination("third.bin"), 3 * MiB)) << "the first one's length is held";
  const auto beside = watch_.next_id();
  EXPECT_TRUE(watch_.admit(beside, destination("beside.bin"), 2 * MiB));
  // Long enough for several looks. The lengths held equal the room left, so a watch that also
  // asked for a reserve would stop something here.
  std::this_thread::sleep_for(10 * kWatchInterval);
  EXPECT_TRUE(stopped().empty());
  EXPECT_FALSE(watch_.remove(fits));
  EXPECT_FALSE(watch_.remove(beside));
}

TEST_F(Watch, TheEndOfTheProcessWritingADownloadIsTold) {
  const auto dest = destination("written.bin");
  const auto id = watch_.next_id();
  ASSERT_TRUE(watch_.admit(id, dest, std::nullopt));
  // Built before the fork so that the child allocates nothing. After a fork in a program with
  // several threads, the child may make async-signal-safe calls only, and open, write and pause
  // are such calls.
  const std::string partial = partial_file_of(dest).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)!::write(ready[1], "r", 1);
    // pause() returns after a handled signal, so the loop keeps the child, and its open file, in
    // place until it is killed.
    for (;;) ::pause();
    (void)fd;
  }
  ::close(ready[1]);
  char c = 0;
  // The byte arrives after the child's open, so the partial file exists by now. As the parent
  // closed its own write end, a child that died early gives end of file here and a failed test,
  // not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  watch_.created(id);
  // The writer must be known before the quiet period below, or the check that nothing was told
  // would pass without proving anything.
  ASSERT_TRUE(test::eventually([&] { return watch_.writer_known(id); }));
  std::this_thread::sleep_for(10 * kWatchInterval);
  EXPECT_TRUE(gone().empty()) << "told while it still writes";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // SIGKILL gives the child no chance to tidy up, and waitpid has reaped it, so no zombie is left
  // under its process id.
  ASSERT_TRUE(test::eventually([&] { return !gone().empty(); }));
  EXPECT_EQ(gone(), std::vector<DownloadWatch::Id>{id});
}

// ------------------------------------------------------------ its files

std::string content_of(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Another program's (or another download's) file put at a path, replacing
// what stood there.
void put_other(const std::filesystem::path& p, const std::string& bytes) {
  // Renaming over p puts a different file, with its own inode, at the name. Writing to p directly
  // would only change the contents of the claimed file.
  const auto tmp = p.string() + ".other";
  std::ofstream(tmp) << bytes;
  std::filesystem::rename(tmp, p);
}

TEST(DownloadFiles, AClaimDecidesANameForOneDownloadOnly) {
  test::TempDir dir;
  const auto a = dir.path() / "a.txt";
  auto first = DownloadFiles::claim(a);
  ASSERT_TRUE(first);
  // The claim is a real file at the name, which is how a second claim can see it.
  EXPECT_TRUE(std::filesystem::exists(a));
  // The second download of the same name, decided before WebKit made a byte.
  EXPECT_FALSE(DownloadFiles::claim(a));
  EXPECT_TRUE(DownloadFiles::taken(a));
  // Nor a name at which the first's partial file will stand, nor one whose
  // partial file stands.
  EXPECT_FALSE(DownloadFiles::claim(partial_file_of(a)));
  std::ofstream(partial_file_of(dir.path() / "b.txt")) << "x";
  EXPECT_FALSE(DownloadFiles::claim(dir.path() / "b.txt"));
  // A refused claim leaves no file of its own behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.txt"));
}

// A download that did not end whole removes what it made, and leaves what
// another put at its names since.
TEST(DownloadFiles, ADownloadRemovesOnlyTheFilesItMade) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*after_claim)(DownloadFiles& files, const std::filesystem::path& dest);
    bool destination_stays;
    bool partial_stays;
  };
  // Before created(), an empty file at the destination is removed even when it replaced the claim,
  // while one with contents stays. After created(), files that were put over both names stay. A
  // false for the partial file can also mean that the case never made one.
  const Case cases[] = {
      {"claimed, WebKit never came", [](DownloadFiles&, const std::filesystem::path&) {}, false, false},
      {"WebKit replaced the claim with its own, then ended untold",
       [](DownloadFiles&, const std::filesystem::path& dest) {
         put_other(dest, "");
         std::ofstream(partial_file_of(dest)) << "part";
       },
       false, false},
      {"another's file put over the claim", [](DownloadFiles&, const std::filesystem::path& dest) { put_other(dest, "theirs"); },
       true, false},
      {"WebKit told, then both of its files are there",
       [](DownloadFiles& files, const std::filesystem::path& dest) {
         put_other(dest, "");
         std::ofstream(partial_file_of(dest)) << "part";
         files.created();
       },
       false, false},
      {"WebKit told, then another's files put over both",
       [](DownloadFiles& files, const std::filesystem::path& dest) {
         put_other(dest, "");
         std::ofstream(partial_file_of(dest)) << "part";
         files.created();
         put_other(dest, "theirs");
         put_other(partial_file_of(dest), "theirs");
       },
       true, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto dest = dir.path() / "file.bin";
    auto files = DownloadFiles::claim(dest);
    ASSERT_TRUE(files) << c.name;
    c.after_claim(*files, dest);
    files->remove_made();
    EXPECT_EQ(std::filesystem::exists(dest), c.destination_stays) << c.name;
    EXPECT_EQ(std::filesystem::exists(partial_file_of(dest)), c.partial_stays) << c.name;
    if (c.destination_stays) {
      // Existence alone could be the download's own file left over; the contents show whose it is.
      EXPECT_EQ(content_of(dest), "theirs") << c.name;
    }
  }
}

}  // namespace download_room_test
}  // namespace zelvane::webshell
