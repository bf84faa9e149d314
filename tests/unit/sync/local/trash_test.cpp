/*
 * Checks how items move into a trash folder named after the clock's second, keeping their relative
 * path, and how such names are read back and judged for age. A fake clock decides the folder, so a
 * test stays in one second or steps to the next by advancing it. A clash in the trash is settled
 * by a numbered name or a later second, so what was trashed earlier stays as it was.
 */
#include "sync/local/trash.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

using testing::put;
using testing::slurp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SyncTrash, KeepsEveryTrashedItem) {
  test::TempDir dir;
  test::FakeClock clock(core::SysTime(1700000000s + 250ms));
  put(dir.path() / "a/b.txt", "first");
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(move_to_sync_trash(*root, "a/b.txt", clock).value(), ".zelvane-sync/trash/1700000000/a/b.txt");
  EXPECT_EQ(slurp(sync_meta_path(dir.path(), "trash") / "1700000000/a/b.txt"), "first");
  EXPECT_FALSE(fs::exists(dir.path() / "a/b.txt"));

  // The same path again within the same second: both are kept.
  put(dir.path() / "a/b.txt", "second");
  // 250 ms plus 500 ms is still within second 1700000000, so the second file meets the first in
  // the same folder.
  clock.advance(500ms);
  EXPECT_EQ(move_to_sync_trash(*root, "a/b.txt", clock).value(), ".zelvane-sync/trash/1700000000/a/b (2).txt");
  EXPECT_EQ(slurp(dir.path() / ".zelvane-sync/trash/1700000000/a/b.txt"), "first");
  EXPECT_EQ(slurp(dir.path() / ".zelvane-sync/trash/1700000000/a/b (2).txt"), "second");

  // Already gone: success without effect.
  EXPECT_EQ(move_to_sync_trash(*root, "a/b.txt", clock).value(), "");

  // A whole folder moves, content included.
  put(dir.path() / "f/x/y", "deep");
  // The clock now stands at 1700000001.75, and the fraction is dropped for the folder name.
  clock.advance(1s);
  EXPECT_EQ(move_to_sync_trash(*root, "f", clock).value(), ".zelvane-sync/trash/1700000001/f");
  EXPECT_EQ(slurp(dir.path() / ".zelvane-sync/trash/1700000001/f/x/y"), "deep");

  // A clock before the epoch files under 0.
  put(dir.path() / "z", "");
  clock.set_now(core::SysTime(-5s));
  EXPECT_EQ(move_to_sync_trash(*root, "z", clock).value(), ".zelvane-sync/trash/0/z");
}

TEST(SyncTrash, AFileTrashedEarlierInTheSameSecondDoesNotBlockAFolderOfItsName) {
  test::TempDir dir;
  test::FakeClock clock(core::SysTime(1700000000s));
  put(dir.path() / "d", "a file");
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(move_to_sync_trash(*root, "d", clock).value(), ".zelvane-sync/trash/1700000000/d");
  // Now a folder d with an item inside, trashed within the same second.
  put(dir.path() / "d/a/x", "inside");
  // The trash already has a file "d" in this second, so no folder "d" can be made beside it. The
  // item goes under the next second although the clock has not moved.
  const auto moved = move_to_sync_trash(*root, "d/a", clock);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, ".zelvane-sync/trash/1700000001/d/a");
  EXPECT_EQ(slurp(dir.path() / ".zelvane-sync/trash/1700000000/d"), "a file");
  EXPECT_EQ(slurp(dir.path() / ".zelvane-sync/trash/1700000001/d/a/x"), "inside");
}

TEST(SyncTrash, TrashFailureIsAnIoError) {
  test::TempDir dir;
  put(dir.path() / ".zelvane-sync", "a file where the folder belongs");
  put(dir.path() / "a", "x");
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  test::FakeClock clock;
  // With a file in the place of the metadata folder no trash can be made. The call must fail and
  // leave the item where it was, not delete it.
  EXPECT_EQ(move_to_sync_trash(*root, "a", clock).error().kind, SyncError::Kind::Io);
  EXPECT_EQ(slurp(dir.path() / "a"), "x");
}

TEST(SyncTrash, StoredTimesSaturate) {
  constexpr auto kMin = INT64_MIN, kMax = INT64_MAX;
  // The arguments are the current time and the last purge; a purge falls due after exactly 86400
  // seconds, one day.
  EXPECT_TRUE(trash_purge_due(86400, 0));
  EXPECT_FALSE(trash_purge_due(86399, 0));
  EXPECT_TRUE(trash_purge_due(1700000000, kMin));  // would overflow
  EXPECT_FALSE(trash_purge_due(1700000000, kMax));
  // Here the plain difference would overflow downwards, and the answer must still be "not due".
  EXPECT_FALSE(trash_purge_due(kMin, 1));

  // A name is one optional sign followed by digits up to its end, and must fit 64 bits.
  // 9223372036854775808 therefore fits only with a minus.
  const std::pair<const char*, std::optional<std::int64_t>> names[] = {
      {"1700000000", 1700000000},
      {"+1700000000", 1700000000},
      {"-5", -5},
      {"+0", 0},
      {"-9223372036854775808", kMin},
      {"+9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},  // past i64
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, time] : names) EXPECT_EQ(trash_folder_time(name), time) << name;

  const std::int64_t now = 1700000000;
  // 2592000 seconds are 30 days: a folder exactly that old is kept, and one second more expires
  // it.
  EXPECT_FALSE(trash_folder_expired(now, now - 2592000));
  EXPECT_TRUE(trash_folder_expired(now, now - 2592001));
  // A folder dated ahead of the clock is kept, so a clock set back does not empty the trash.
  EXPECT_FALSE(trash_folder_expired(now, now + 10));
  EXPECT_FALSE(trash_folder_expired(now, kMax));
  EXPECT_TRUE(trash_folder_expired(kMax, 0));
}

}  // namespace
}  // namespace zelvane::sync
