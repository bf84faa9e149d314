#include "sync/local/last_look.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/digest.hpp"
#include "sync/pair/identity.hpp"
#include "support/temp_dir.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

class LastLookStages : public ::testing::Test {
 protected:
  void SetUp() override {
    put(at("d/f.txt"), "base");
    auto r = SafeRoot::open(dir.path() / "root");
    ASSERT_TRUE(r.has_value());
    root.emplace(std::move(*r));
    folder.emplace(*root);
  }
  fs::path at(const std::string& rel) const { return dir.path() / "root" / rel; }
  ItemStat seen(const char* rel) const { return root->stat(rel).value(); }
  bool aside_folder() const { return fs::exists(at(".zelvane-sync/aside")); }

  static std::string copy_name(std::string_view name) { return "copy of " + std::string(name); }

  test::TempDir dir;
  std::optional<SafeRoot> root;
  std::optional<AsideFolder> folder;
};

// Aside, read there, and then either dropped or given back: at its place
// while nothing stands there, beside it as a conflict copy once something
// does; no aside folder is left either way.
TEST_F(LastLookStages, AFileAsideIsReadThereAndGoesBackWithoutReplacingAnything) {
  const HexDigest base = core::to_hex(core::sha256("base"));
  for (const bool place_taken : {false, true}) {
    SCOPED_TRACE(place_taken ? "place taken" : "place empty");
    put(at("d/f.txt"), "base");
    auto aside = move_aside(*folder, "d/f.txt", seen("d/f.txt"));
    ASSERT_TRUE(aside.has_value()) << aside.error().text();
    EXPECT_FALSE(fs::exists(at("d/f.txt")));
    EXPECT_TRUE(*holds_content(*folder, *aside, base));
    EXPECT_FALSE(*holds_content(*folder, *aside, core::to_hex(core::sha256("other"))));
    if (place_taken) put(at("d/f.txt"), "saved meanwhile");
    const auto back = put_back(*folder, *aside, copy_name);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, place_taken ? "d/copy of f.txt" : "d/f.txt");
    EXPECT_EQ(slurp(at(*back)), "base");
    if (place_taken) {
      EXPECT_EQ(slurp(at("d/f.txt")), "saved meanwhile");
    }
    fs::remove(at("d/copy of f.txt"));
  }
  auto aside = move_aside(*folder, "d/f.txt", seen("d/f.txt"));
  ASSERT_TRUE(aside.has_value());
  ASSERT_TRUE(drop_aside(*folder, *aside).has_value());
  EXPECT_FALSE(fs::exists(at("d/f.txt")));
  folder.reset();  // the round ends
  EXPECT_FALSE(aside_folder());
}

// The folder it left, renamed (and another made at its old name) while the
// file was aside: the file goes back into that folder under its new name.
TEST_F(LastLookStages, AFileGoesBackIntoItsFolderRenamedMeanwhile) {
  auto aside = move_aside(*folder, "d/f.txt", seen("d/f.txt"));
  ASSERT_TRUE(aside.has_value()) << aside.error().text();
  fs::rename(at("d"), at("e"));
  fs::create_directories(at("d"));
  const auto back = put_back(*folder, *aside, copy_name);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, "e/f.txt");
  EXPECT_EQ(slurp(at("e/f.txt")), "base");
  EXPECT_TRUE(fs::is_empty(at("d")));
}

// Names in the aside folder tell the place (and the folder by an identity
// that lasts) back; anything else is no such name.
TEST_F(LastLookStages, AnAsideNameTellsItsPlace) {
  for (const std::string place : {"f.txt", "d/e/f.txt", "50%/a%2F.txt", "%i1.2"}) {
    SCOPED_TRACE(place);
    for (const std::uint64_t stamp : {0ull, 0xabcdefull}) {
      const auto origin = aside_origin(aside_name(place, 42, stamp));
      ASSERT_TRUE(origin.has_value());
      EXPECT_EQ(origin->place, place);
      EXPECT_EQ(origin->dir_stamp, stamp);
      EXPECT_EQ(origin->dir_ino, stamp == 0 ? 0u : 42u);
      EXPECT_EQ(aside_name(place, 42, stamp).find('/'), std::string::npos);
    }
  }
  for (const char* name : {"", "%", "a%2", "a%41", "a%ix.1", "a%i1"}) EXPECT_FALSE(aside_origin(name)) << name;
}

// A file saved since it was seen stays where it is; one gone is reported so.
TEST_F(LastLookStages, OnlyTheFileAsSeenGoesAside) {
  const ItemStat before = seen("d/f.txt");
  put(at("d/f.txt"), "saved, longer");
  EXPECT_EQ(move_aside(*folder, "d/f.txt", before).error().code, ESTALE);
  EXPECT_EQ(slurp(at("d/f.txt")), "saved, longer");
  EXPECT_EQ(move_aside(*folder, "d/none.txt", before).error().code, ENOENT);
  folder.reset();  // the round ends
  EXPECT_FALSE(aside_folder());
}

// What a stopped round left aside goes back (or beside its place, where
// something else stands there): named by its place, or kept as its path
// (as long paths are, and as an earlier version left them). Where identities
// last, a folder renamed since is found by its identity; a folder nowhere to
// be found is never made again: the file goes into the nearest one of its
// path still there, as a conflict copy.
TEST_F(LastLookStages, WhatAStoppedRoundLeftAsideGoesBack) {
  EXPECT_FALSE(anything_aside(*root));
  put(at(".zelvane-sync/aside/d/f.txt"), "left aside");
  put(at(".zelvane-sync/aside/top.txt"), "top");
  put(at(".zelvane-sync/aside/" + aside_name("d/g.txt")), "g");
  put(at(".zelvane-sync/aside/gone/deep/x.txt"), "x");
  put(at(".zelvane-sync/aside/blocked/y.txt"), "y");
  put(at("blocked"), "a file where its folder was");
  // Renamed from "r" to "s" after its file went aside.
  fs::create_directories(at("s"));
  struct stat st{};
  ASSERT_EQ(::stat(at("s").c_str(), &st), 0);
  const int s_fd = ::open(at("s").c_str(), O_RDONLY | O_DIRECTORY);
  const std::uint64_t stamp = identity_stamp(s_fd, "");
  ::close(s_fd);
  put(at(".zelvane-sync/aside/" + aside_name("r/z.txt", st.st_ino, stamp)), "z");
  ASSERT_TRUE(anything_aside(*root));
  auto copies = restore_aside(*root, copy_name);
  ASSERT_TRUE(copies.has_value()) << copies.error().text();
  std::sort(copies->begin(), copies->end());
  std::vector<std::string> want = {"copy of x.txt", "copy of y.txt", "d/copy of f.txt"};
  if (stamp == kUnknownStamp) want.insert(want.begin() + 2, "copy of z.txt");
  EXPECT_EQ(*copies, want);
  EXPECT_EQ(slurp(at("copy of y.txt")), "y");
  EXPECT_EQ(slurp(at("d/f.txt")), "base");
  EXPECT_EQ(slurp(at("d/copy of f.txt")), "left aside");
  EXPECT_EQ(slurp(at("d/g.txt")), "g");
  EXPECT_EQ(slurp(at("top.txt")), "top");
  EXPECT_EQ(slurp(at("copy of x.txt")), "x");
  EXPECT_FALSE(fs::exists(at("gone")));
  EXPECT_FALSE(fs::exists(at("r")));
  EXPECT_EQ(slurp(at(stamp != kUnknownStamp ? "s/z.txt" : "copy of z.txt")), "z");
  EXPECT_FALSE(anything_aside(*root));
  EXPECT_FALSE(aside_folder());
}

}  // namespace
}  // namespace zelvane::sync
