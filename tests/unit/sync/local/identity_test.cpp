// The identity the scan, the hash and the state file's own check tell items
// by: the inode with a stamp that changes when the file system gives the
// inode to a new item. On ext4 a folder or file made right after another is
// removed is most often given the freed inode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/identity.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

namespace fs = std::filesystem;
using testing::put;

std::uint64_t inode_number(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Removes the item and makes another of its kind at another path until the
// new one has the old inode (ext4 gives it at once most times); each time
// the scan must tell the two apart by their stamps, and a stamp is stable
// for one item.
TEST(ItemIdentity, AnInodeGivenAgainHasAnotherStamp) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    int reused = 0;
    for (int i = 0; i < 50 && reused < 3; ++i) {
      const std::string old_name = "old" + std::to_string(i), new_name = "new" + std::to_string(i);
      folder ? put(root / old_name / "a.txt", "a") : put(root / old_name, "same");
      auto before = scan_local_tree(root, {});
      ASSERT_TRUE(before) << before.error().text();
      const LocalEntry old_entry = before->at(old_name);
      ASSERT_NE(old_entry.birth, kUnknownStamp);
      auto again = scan_local_tree(root, {});
      ASSERT_TRUE(again);
      EXPECT_EQ(key_of(again->at(old_name)), key_of(old_entry)) << "a stamp must not change for one item";

      fs::remove_all(root / old_name);
      folder ? put(root / new_name / "a.txt", "a") : put(root / new_name, "same");
      auto after = scan_local_tree(root, {});
      ASSERT_TRUE(after);
      const LocalEntry& new_entry = after->at(new_name);
      ASSERT_NE(new_entry.birth, kUnknownStamp);
      if (new_entry.ino != old_entry.ino) continue;
      ++reused;
      EXPECT_NE(new_entry.birth, old_entry.birth) << "inode " << new_entry.ino << " given again";
      Base base;
      base.dir = folder;
      base.ino = old_entry.ino;
      base.birth = old_entry.birth;
      EXPECT_FALSE(is_same_item(new_entry, base));
      fs::remove_all(root / new_name);
    }
    if (reused == 0) GTEST_SKIP() << "this file system never gave an inode again";
  }
}

// The stamp read through an open descriptor, through a path and at the
// scan are one stamp; a rename keeps it (a move is the same item).
TEST(ItemIdentity, OneItemHasOneStampWhereverItIsRead) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  put(root / "f.txt", "content");
  auto safe = SafeRoot::open(root);
  ASSERT_TRUE(safe);
  auto scanned = scan_local_tree(root, {});
  ASSERT_TRUE(scanned);
  const std::uint64_t stamp = scanned->at("f.txt").birth;
  auto looked = safe->stat("f.txt");
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->birth, stamp);
  HashCache cache;
  auto hashed = file_hash(*safe, "f.txt", cache);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->seen.birth, stamp);
  EXPECT_EQ(hashed->seen.ino, inode_number(root / "f.txt"));
  fs::create_directories(root / "sub");
  fs::rename(root / "f.txt", root / "sub/g.txt");
  auto moved = scan_local_tree(root, {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at("sub/g.txt").birth, stamp);
}

}  // namespace
}  // namespace zelvane::sync
