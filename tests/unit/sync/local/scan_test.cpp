#include "sync/local/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "core/digest.hpp"
#include "support/temp_dir.hpp"
#include "sync/pair/identity.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

using testing::put;
using testing::set_mtime;
namespace fs = std::filesystem;

std::uint64_t ino_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::uint64_t stamp_at(const fs::path& p) { return identity_stamp(AT_FDCWD, p.c_str()); }

std::vector<IgnoreRule> rules_of(std::initializer_list<const char*> texts) {
  std::vector<IgnoreRule> out;
  for (const char* t : texts) out.push_back(*parse_ignore_rule(t));
  return out;
}

TEST(LocalScan, WhatTheTreeHolds) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  put(root / "docs/a.txt", "hello");
  put(root / "docs/skip.tmp", "x");
  put(root / "Cafe\xCC\x81.txt", "nfd");  // "Café" spelled decomposed on disk
  put(root / ".zelvane-sync/tmp/part", "meta");
  put(root / "sub/.zelvane-sync/kept", "only the root's metadata folder is left out");
  put(dir.path() / "outside/secret", "s");
  fs::create_directory_symlink(dir.path() / "outside", root / "link-dir");
  fs::create_symlink(root / "docs/a.txt", root / "link-file");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // must not block the scan
  put(root / "bad\xFFname", "not UTF-8");
  put(root / "Cafe\xCC\x81/r\xE9sum\xE9/inside", "below a name that is not UTF-8");
  fs::create_symlink(root / "old", root / "Cafe\xCC\x81/link\xE9");
  put(root / "old", "before 1970");
  set_mtime(root / "old", -86400, 0);
  set_mtime(root / "docs/a.txt", 1700000000, 123456789);

  ForeignNames foreign;
  auto tree = scan_local_tree(root, rules_of({"*.tmp"}), &foreign);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, e] : *tree) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Caf\xC3\xA9", "Caf\xC3\xA9.txt", "docs", "docs/a.txt", "old", "sub",
                                            "sub/.zelvane-sync", "sub/.zelvane-sync/kept"}));
  // Names that are not UTF-8 are passed over with their inode, under the key
  // of their folder, and never entered; links among them are not items.
  EXPECT_EQ(foreign.by_folder,
            (std::map<std::string, std::vector<ForeignItem>>{
                {"", {{ino_of(root / "bad\xFFname"), false, stamp_at(root / "bad\xFFname")}}},
                {"Caf\xC3\xA9",
                 {{ino_of(root / "Cafe\xCC\x81/r\xE9sum\xE9"), true, stamp_at(root / "Cafe\xCC\x81/r\xE9sum\xE9")}}}}));
  EXPECT_FALSE(foreign.overflow);
  EXPECT_EQ(tree->at("Caf\xC3\xA9.txt").disk_path("Caf\xC3\xA9.txt"), "Cafe\xCC\x81.txt");
  // A path spelled as its key is kept once, as the key.
  EXPECT_EQ(tree->at("docs/a.txt"), (LocalEntry{{}, 5, 1700000000123456789, false, false, ino_of(root / "docs/a.txt"),
                                                stamp_at(root / "docs/a.txt")}));
  EXPECT_EQ(tree->at("docs/a.txt").disk_path("docs/a.txt"), "docs/a.txt");
  EXPECT_EQ(tree->at("docs"),
            (LocalEntry{{}, 0, tree->at("docs").mtime, true, false, ino_of(root / "docs"), stamp_at(root / "docs")}));
  EXPECT_EQ(tree->at("old").mtime, 0);
}

TEST(LocalScan, FailsWhole) {
  test::TempDir dir;
  EXPECT_TRUE(scan_local_tree(dir.path(), {})->empty());
  EXPECT_FALSE(scan_local_tree(dir.path() / "missing", {}).has_value());
  EXPECT_EQ(sync_error_from_io(scan_local_tree(dir.path() / "missing", {}).error()).kind, SyncError::Kind::Io);
}

// Folders are listed by several walkers at once; whatever they find, and
// however they fail, comes back whole.
TEST(LocalScan, FoldersListedSideBySideComeBackWhole) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  std::set<std::string> expected;
  // Four levels of three folders, each with two files: 120 folders.
  std::vector<std::string> level{""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const auto& parent : level) {
      for (int i = 0; i < 3; ++i) {
        const std::string folder = (parent.empty() ? "" : parent + "/") + "d" + std::to_string(depth) + char('a' + i);
        next.push_back(folder);
        expected.insert(folder);
        for (const char* file : {"x", "y"}) {
          put(root / folder / file, folder);
          expected.insert(folder + "/" + file);
        }
      }
    }
    level = std::move(next);
  }
  // Two folders with one NFC name: one path each below, from either.
  put(root / "caf\xC3\xA9/f", "composed");
  put(root / "cafe\xCC\x81/f", "decomposed");
  expected.insert("caf\xC3\xA9");
  expected.insert("caf\xC3\xA9/f");

  for (int run = 0; run < 5; ++run) {
    auto tree = scan_local_tree(root, {});
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    std::set<std::string> keys;
    for (const auto& [k, e] : *tree) keys.insert(k);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(tree->at("d0a/d1b/x").size, std::string("d0a/d1b").size());
    // Whichever walker lists which, every scan picks the same of the two:
    // the one spelled last on disk.
    EXPECT_EQ(tree->at("caf\xC3\xA9/f").disk_path("caf\xC3\xA9/f"), "caf\xC3\xA9/f");
    EXPECT_EQ(tree->at("caf\xC3\xA9").ino, ino_of(root / "caf\xC3\xA9"));
    // Both keys stand for two items, so the round leaves both alone.
    EXPECT_TRUE(tree->at("caf\xC3\xA9").twin && tree->at("caf\xC3\xA9/f").twin);
    EXPECT_FALSE(tree->at("d0a/d1b/x").twin);
  }

  // Out of descriptors part way: the scan fails as a whole, never hangs or
  // gives part of the tree. The limit leaves exactly three numbers free: the
  // root, its listing and the listing's copy that its folders open from, so
  // the first folder below fails, while other walkers wait for work.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::set<int> used;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) used.insert(std::stoi(e.path().filename().string()));
  int limit = 0;
  for (int free_numbers = 0; free_numbers < 3; ++limit) free_numbers += used.contains(limit) ? 0 : 1;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto starved = scan_local_tree(root, {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(starved.has_value());
  EXPECT_NE(starved.error().text().find("opendir"), std::string::npos) << starved.error().text();
}

// Creates n empty files spread over folders of 1000 (the folders count too).
void make_entries(const fs::path& root, std::size_t n) {
  std::size_t made = 0;
  for (int d = 0; made < n; ++d) {
    const fs::path folder = root / std::to_string(d);
    fs::create_directories(folder);
    ++made;
    for (int f = 0; f < 999 && made < n; ++f, ++made) {
      const int fd = ::open((folder / std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
}

TEST(LocalScan, EntryLimit) {
  test::TempDir dir;
  make_entries(dir.path(), kMaxLocalEntries - 1);
  put(dir.path() / "caf\xC3\xA9", "composed");
  auto full = scan_local_tree(dir.path(), {});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kMaxLocalEntries);
  // The limit counts paths: a second spelling of one NFC name adds none.
  put(dir.path() / "cafe\xCC\x81", "decomposed");
  auto twin = scan_local_tree(dir.path(), {});
  ASSERT_TRUE(twin.has_value());
  EXPECT_EQ(twin->size(), kMaxLocalEntries);
  EXPECT_TRUE(twin->contains("caf\xC3\xA9"));
  // Of the two spellings the one last in byte order counts, whatever the
  // folder's listing order.
  EXPECT_EQ(twin->at("caf\xC3\xA9").size, std::string("composed").size());
  put(dir.path() / "one-more", "");
  auto over = scan_local_tree(dir.path(), {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(sync_error_from_io(over.error()), SyncError::too_many());
}

TEST(FileIdentity, HashesOnlyWhenSizeOrTimeMoved) {
  test::TempDir dir;
  put(dir.path() / "f", "content");
  set_mtime(dir.path() / "f", 1000, 1);
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  const std::string sha = core::to_hex(core::sha256("content"));
  HashCache cache;
  const LocalEntry local{"f", 7, 1000'000'000'001, false};

  // Same size and time: unchanged without reading, even with a wrong hash.
  EXPECT_FALSE(*local_changed(*root, "f", local, Base{"id", false, "wrong", 7, 1000'000'000'001}, cache));
  EXPECT_TRUE(cache.empty());
  // Time moved, content the same: unchanged after hashing.
  EXPECT_FALSE(*local_changed(*root, "f", local, Base{"id", false, sha, 7, 5}, cache));
  EXPECT_EQ(cache.at("f").sha, sha);
  EXPECT_TRUE(*local_changed(*root, "f", local, Base{"id", false, "other", 7, 5}, cache));
  EXPECT_TRUE(*local_changed(*root, "f", local, Base{"id", true, "", 0, 0}, cache));
  EXPECT_FALSE(*local_changed(*root, "d", LocalEntry{"d", 0, 0, true}, Base{"id", true, "", 0, 9}, cache));
  // Another file put in its place with the same size and time (one clock
  // tick): the inode tells, and the content decides.
  const LocalEntry other_inode{"f", 7, 1000'000'000'001, false, false, 42};
  EXPECT_TRUE(*local_changed(*root, "f", other_inode, Base{"id", false, "wrong", 7, 1000'000'000'001, 41}, cache));
  EXPECT_FALSE(*local_changed(*root, "f", other_inode, Base{"id", false, "wrong", 7, 1000'000'000'001, 42}, cache));

  // The cache answers without touching the file again.
  put(dir.path() / "f", "changed");
  EXPECT_EQ(*file_sha256(*root, "f", cache), sha);
  HashCache fresh;
  EXPECT_EQ(*file_sha256(*root, "f", fresh), core::to_hex(core::sha256("changed")));
  ASSERT_EQ(::mkfifo((dir.path() / "p").c_str(), 0600), 0);
  EXPECT_EQ(file_sha256(*root, "p", fresh).error().kind, SyncError::Kind::Io);
}

// A base pairs the hash with the identity the file had while it was read:
// a file saved again after the hash must never match it.
TEST(FileIdentity, BaseKeepsTheIdentitySeenWhenHashed) {
  test::TempDir dir;
  put(dir.path() / "d/f", "12345");
  set_mtime(dir.path() / "d/f", 2, 3);
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root);
  HashCache cache;
  const auto hashed = file_hash(*root, "d/f", cache);
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_EQ(hashed->sha, core::to_hex(core::sha256("12345")));
  EXPECT_EQ(hashed->seen,
            (FileIdentity{5, 2'000'000'003, ino_of(dir.path() / "d/f"), true, stamp_at(dir.path() / "d/f")}));

  // Grown after the hash: the base still has the hashed version's identity,
  // so the next round sees the growth.
  put(dir.path() / "d/f", "123456");
  PairState state;
  record_file_base(state, "d/f", "n1", hashed->sha, hashed->seen);
  EXPECT_EQ(state.entries.at("d/f"), (Base{"n1", false, hashed->sha, 5, 2'000'000'003, ino_of(dir.path() / "d/f"),
                                           stamp_at(dir.path() / "d/f")}));
  const auto scanned = scan_local_tree(dir.path(), {});
  ASSERT_TRUE(scanned);
  HashCache fresh;
  EXPECT_TRUE(*local_changed(*root, "d/f", scanned->at("d/f"), state.entries.at("d/f"), fresh));
}

// A file whose time the clock has not yet passed may be written again with
// the same time; its base must not match that time, or the next round would
// take the new content for the old.
TEST(FileIdentity, UnsettledTimeIsNotTrusted) {
  test::TempDir dir;
  put(dir.path() / "f", "12345");
  const auto future = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                          .count();
  set_mtime(dir.path() / "f", future, 7);
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root);
  HashCache hashing;
  const auto hashed = file_hash(*root, "f", hashing);
  ASSERT_TRUE(hashed);
  EXPECT_FALSE(hashed->seen.settled);
  PairState state;
  record_file_base(state, "f", "n1", "abc", hashed->seen);
  const std::int64_t on_disk = future * 1'000'000'000 + 7;
  EXPECT_NE(state.entries.at("f").mtime, on_disk);

  HashCache cache;
  const LocalEntry same{"f", 5, on_disk, false, false, ino_of(dir.path() / "f")};
  EXPECT_TRUE(*local_changed(*root, "f", same, state.entries.at("f"), cache));  // "abc" is not its hash: read
  EXPECT_EQ(cache.size(), 1u);

  // A file written just now is hashed once the clock has passed its time,
  // so its identity can be trusted: any later write moves the time.
  put(dir.path() / "g", "fresh");
  HashCache now_cache;
  const auto fresh = file_hash(*root, "g", now_cache);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->seen.settled);
}

}  // namespace
}  // namespace zelvane::sync
