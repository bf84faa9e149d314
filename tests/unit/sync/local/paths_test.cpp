/*
 * Checks the string helpers for relative, slash-separated paths and the lookups built on them over
 * maps of local entries, bases and remote nodes. Nothing here touches the disk; each map is a
 * literal built in its test. The subtree test moves one tree twice, so its later expectations rest
 * on the first move.
 */
#include "sync/local/paths.hpp"

#include <gtest/gtest.h>

namespace zelvane::sync {
namespace {

TEST(RelPaths, Operations) {
  EXPECT_EQ(last_component("a/b/c"), "c");
  EXPECT_EQ(last_component("c"), "c");
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
  EXPECT_EQ(parent_path("c"), "");
  EXPECT_EQ(join_rel("", "x"), "x");
  EXPECT_EQ(join_rel("a/b", "x"), "a/b/x");
  // Path equality already ignores a doubled slash but not a trailing one, so it is the end of
  // "a//b/" that this line pins down.
  EXPECT_EQ(local_path("/r", "a//b/"), std::filesystem::path("/r/a/b"));

  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  // A match must end at a slash or at the end of the path: "ab" and "a b/c" start with "a" yet lie
  // outside it. The empty folder holds only the empty path, so callers cannot use it to mean the
  // whole tree.
  const Case cases[] = {{"a", "a", true},     {"a/b", "a", true},  {"ab", "a", false},
                        {"a b/c", "a", false}, {"", "", true},      {"a", "", false},
                        {"a", "a/b", false}};
  for (const auto& c : cases) EXPECT_EQ(is_same_or_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

TEST(RelPaths, PortableNames) {
  for (const char* ok : {"COM10", ".hidden", "COM", "LPT", "a b", "con-fig", "naïve.txt", "COM1x"}) {
    EXPECT_TRUE(is_portable_name(ok)) << ok;
  }
  EXPECT_TRUE(is_portable_name(std::string(255, 'a')));
  // Device names are refused in any letter case and with an extension, but only as the whole stem,
  // which is why COM10 and COM1x pass above. The last entry is U+0085, a control character that
  // takes two bytes in UTF-8.
  for (const char* bad : {"con.txt", "LPT1", "nul", "Com9.log", "name.", "name ", "a:b", "a\"b", "a|b", "a?b",
                          "a\\b", "a/b", ".", "..", "", "tab\there", "del\x7f", "c1\xC2\x85"}) {
    EXPECT_FALSE(is_portable_name(bad)) << bad;
  }
  EXPECT_FALSE(is_portable_name(std::string(256, 'a')));
}

TEST(RelPaths, DepthOrderIsStable) {
  // The second string is the path that gets sorted; the first is a label that shows ties keep
  // their order, here "2" before "4".
  std::vector<std::pair<std::string, std::string>> moves{{"1", "a/b/c"}, {"2", "x"}, {"3", "a/b"}, {"4", "y"}};
  sort_by_depth(moves);
  EXPECT_EQ(moves, (decltype(moves){{"2", "x"}, {"4", "y"}, {"3", "a/b"}, {"1", "a/b/c"}}));
}

TEST(RelPaths, SubtreesOfOrderedMaps) {
  // A space sorts before a slash, so "a b" stands between "a" and "a/x". A walk that stopped at
  // the first key outside the folder would miss the children.
  LocalTree tree{{"a", {"A", 0, 0, true}},
                 {"a b", {"a b", 1, 0, false}},
                 {"a/x", {"A/x", 1, 0, false}},
                 {"a/y", {"elsewhere/y", 1, 0, false}},
                 {"a/z", {{}, 1, 0, false}},
                 {"b", {"b", 1, 0, false}}};
  EXPECT_EQ(keys_under(tree, "a"), (std::vector<std::string>{"a", "a/x", "a/y", "a/z"}));
  const auto inside = local_descendants(tree, "a");
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_EQ(inside[0].first, "a/x");

  // The arguments are old key, new key, old disk path, new disk path. "A/x" becomes "N/M/x", while
  // the entry with an empty spelling must now store "a/z", since its key no longer says where it
  // is.
  move_local_subtree(tree, "a", "n/m", "A", "N/M");
  EXPECT_EQ(tree.at("n/m").disk_path("n/m"), "N/M");
  EXPECT_EQ(tree.at("n/m/x").disk_path("n/m/x"), "N/M/x");
  EXPECT_EQ(tree.at("n/m/y").disk_path("n/m/y"), "elsewhere/y");  // not below the old disk path
  EXPECT_EQ(tree.at("n/m/z").disk_path("n/m/z"), "a/z");           // spelled as its old key
  // Moved to where the disk spells each path as its key: kept once again.
  move_local_subtree(tree, "n/m", "q", "N/M", "q");
  EXPECT_EQ(tree.at("q/x").disk_spelling, "");
  EXPECT_EQ(tree.at("q/x").disk_path("q/x"), "q/x");
  EXPECT_EQ(tree.at("q/z").disk_path("q/z"), "a/z");
  EXPECT_TRUE(tree.contains("a b"));
  EXPECT_FALSE(tree.contains("a"));

  // "a-b" also sorts between "a" and "a/x", and must survive along with "ab".
  BaseMap base{{"a", {}}, {"a/x", {}}, {"a-b", {}}, {"ab", {}}};
  forget_base_subtree(base, "a");
  EXPECT_EQ(base.size(), 2u);
}

TEST(RelPaths, LocalPredicates) {
  const LocalTree local{{"here", {"here", 1, 0, false}}};
  const RNode gone{"n1", "r", "file", "gone", 1, "s1", std::nullopt, ""};
  const RNode dir{"n2", "r", "folder", "dir", 0, "", std::nullopt, ""};
  // The map holds pointers, so both nodes must outlive it.
  const RemotePathMap remote{{"gone", &gone}, {"dir", &dir}};
  const BaseMap base{{"gone", {"n1", false, "s1", 1, 0}}};
  EXPECT_TRUE(appeared_locally("here", base, remote));
  EXPECT_FALSE(appeared_locally("gone", base, remote));
  // A path counts as vanished only while the remote node still has the base's id and hash; the
  // next two lines break one of these each.
  EXPECT_TRUE(vanished_locally("gone", Base{"n1", false, "s1", 1, 0}, local, remote));
  EXPECT_FALSE(vanished_locally("gone", Base{"n1", false, "changed remotely", 1, 0}, local, remote));
  EXPECT_FALSE(vanished_locally("gone", Base{"other", false, "s1", 1, 0}, local, remote));
  EXPECT_TRUE(vanished_locally("dir", Base{"n2", true, "", 0, 0}, local, remote));
  EXPECT_TRUE(gone_locally_still_remote("gone", local, remote));
  EXPECT_FALSE(gone_locally_still_remote("here", local, remote));
}

}  // namespace
}  // namespace zelvane::sync
