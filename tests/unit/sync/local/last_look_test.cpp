#include "sync/local/last_look.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.hpp"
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
  }
  fs::path at(const std::string& rel) const { return dir.path() / "root" / rel; }
  ItemStat seen(const char* rel) const { return root->stat(rel).value(); }
  bool aside_folder() const { return fs::exists(at(".zelvane-sync/aside")); }

  static std::string copy_name(std::string_view name) { return "copy of " + std::string(name); }

  test::TempDir dir;
  std::optional<SafeRoot> root;
};

// Aside, read there, and then either dropped or given back: at its place
// while nothing stands there, beside it as a conflict copy once something
// does; no aside folder is left either way.
TEST_F(LastLookStages, AFileAsideIsReadThereAndGoesBackWithoutReplacingAnything) {
  const HexDigest base = core::to_hex(core::sha256("base"));
  for (const bool place_taken : {false, true}) {
    SCOPED_TRACE(place_taken ? "place taken" : "place empty");
    put(at("d/f.txt"), "base");
    auto aside = move_aside(*root, "d/f.txt", seen("d/f.txt"));
    ASSERT_TRUE(aside.has_value()) << aside.error().text();
    EXPECT_FALSE(fs::exists(at("d/f.txt")));
    EXPECT_TRUE(*holds_content(*root, *aside, base));
    EXPECT_FALSE(*holds_content(*root, *aside, core::to_hex(core::sha256("other"))));
    if (place_taken) put(at("d/f.txt"), "saved meanwhile");
    const auto back = put_back(*root, *aside, copy_name);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, place_taken ? "d/copy of f.txt" : "d/f.txt");
    EXPECT_EQ(slurp(at(*back)), "base");
    if (place_taken) {
      EXPECT_EQ(slurp(at("d/f.txt")), "saved meanwhile");
    }
    EXPECT_FALSE(aside_folder());
    fs::remove(at("d/copy of f.txt"));
  }
  auto aside = move_aside(*root, "d/f.txt", seen("d/f.txt"));
  ASSERT_TRUE(aside.has_value());
  ASSERT_TRUE(drop_aside(*root, *aside).has_value());
  EXPECT_FALSE(fs::exists(at("d/f.txt")));
  EXPECT_FALSE(aside_folder());
}

// A file saved since it was seen stays where it is; one gone is reported so.
TEST_F(LastLookStages, OnlyTheFileAsSeenGoesAside) {
  const ItemStat before = seen("d/f.txt");
  put(at("d/f.txt"), "saved, longer");
  EXPECT_EQ(move_aside(*root, "d/f.txt", before).error().code, ESTALE);
  EXPECT_EQ(slurp(at("d/f.txt")), "saved, longer");
  EXPECT_EQ(move_aside(*root, "d/none.txt", before).error().code, ENOENT);
  EXPECT_FALSE(aside_folder());
}

// What a stopped round left aside, at any depth, goes back (or beside its
// place), also into a folder removed meanwhile; where a file now stands in
// place of its folder, it is kept in the root.
TEST_F(LastLookStages, WhatAStoppedRoundLeftAsideGoesBack) {
  EXPECT_FALSE(anything_aside(*root));
  put(at(".zelvane-sync/aside/d/f.txt"), "left aside");
  put(at(".zelvane-sync/aside/top.txt"), "top");
  put(at(".zelvane-sync/aside/gone/deep/x.txt"), "x");
  put(at(".zelvane-sync/aside/blocked/y.txt"), "y");
  put(at("blocked"), "a file where its folder was");
  ASSERT_TRUE(anything_aside(*root));
  auto copies = restore_aside(*root, copy_name);
  ASSERT_TRUE(copies.has_value()) << copies.error().text();
  std::sort(copies->begin(), copies->end());
  EXPECT_EQ(*copies, (std::vector<std::string>{"copy of y.txt", "d/copy of f.txt"}));
  EXPECT_EQ(slurp(at("copy of y.txt")), "y");
  EXPECT_EQ(slurp(at("d/f.txt")), "base");
  EXPECT_EQ(slurp(at("d/copy of f.txt")), "left aside");
  EXPECT_EQ(slurp(at("top.txt")), "top");
  EXPECT_EQ(slurp(at("gone/deep/x.txt")), "x");
  EXPECT_FALSE(anything_aside(*root));
  EXPECT_FALSE(aside_folder());
}

}  // namespace
}  // namespace zelvane::sync
