/*
 * Checks how remote nodes, linked only by parent ids, turn into relative paths, and how subtrees
 * are removed or compared with a stored base. Each test builds a small tree by hand. The path
 * tests seed the memo with the root mapped to an empty path, because that entry is what ends the
 * upward walk. Path maps hold pointers to nodes, so the nodes are locals that must outlive the
 * map.
 */
#include "sync/pair/tree_paths.hpp"

#include <gtest/gtest.h>

namespace zelvane::sync {
namespace {

RNode node(std::string id, std::optional<std::string> parent, std::string name, std::string kind = "folder") {
  return RNode{std::move(id), std::move(parent), std::move(kind), std::move(name), 0, "", std::nullopt, ""};
}

// A chain root -> c1 -> c2 -> ... -> c<n>, each a folder named "d".
RemoteTree chain(int n) {
  RemoteTree tree{{"root", node("root", std::nullopt, "R")}};
  std::string parent = "root";
  for (int i = 1; i <= n; ++i) {
    const std::string id = "c" + std::to_string(i);
    tree[id] = node(id, parent, "d");
    parent = id;
  }
  return tree;
}

TEST(RemotePaths, ResolvesBelowTheRootOnly) {
  // The root names a parent, "top", that is absent from the tree. "out" hangs from the same id, so
  // it must not count as below the root.
  RemoteTree tree{{"root", node("root", "top", "R")},
                  {"a", node("a", "root", "Cafe\xCC\x81")},
                  {"b", node("b", "a", "f.txt", "file")},
                  {"out", node("out", "top", "elsewhere")},
                  {"orphan", node("orphan", "missing", "x")}};
  PathMemo memo{{"root", ""}};
  // The stored name is e plus a combining accent (CC 81); the path carries the single composed
  // character (C3 A9).
  EXPECT_EQ(remote_path_of("b", tree, memo), "Caf\xC3\xA9/f.txt");
  EXPECT_EQ(memo.at("a"), "Caf\xC3\xA9");
  EXPECT_EQ(remote_path_of("out", tree, memo), std::nullopt);
  EXPECT_EQ(remote_path_of("orphan", tree, memo), std::nullopt);
  EXPECT_EQ(remote_path_of("nope", tree, memo), std::nullopt);
  EXPECT_FALSE(memo.contains("nope"));
}

TEST(RemotePaths, DepthLimit) {
  const RemoteTree tree = chain(66);
  PathMemo memo{{"root", ""}};
  EXPECT_TRUE(remote_path_of("c65", tree, memo).has_value());
  PathMemo fresh{{"root", ""}};
  // With only the root in the memo, c65 is the deepest node that resolves and c66 is one step too
  // far.
  EXPECT_FALSE(remote_path_of("c66", tree, fresh).has_value());
  // Asked in order from the top, the deeper node resolves through the memo.
  EXPECT_TRUE(remote_path_of("c66", tree, memo).has_value());
}

TEST(RemotePaths, SubtreeRemovalAndParents) {
  RemoteTree tree{{"root", node("root", std::nullopt, "R")}, {"a", node("a", "root", "a")},
                  {"b", node("b", "a", "b")},                {"c", node("c", "b", "c", "file")},
                  {"k", node("k", "ghost", "k")},            {"z", node("z", "root", "z")}};
  remove_subtree(tree, "a");
  // "ghost" is not a node itself, but k names it as parent and is removed with it, which leaves
  // root and z.
  remove_subtree(tree, "ghost");
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_TRUE(tree.contains("z"));

  const RNode d = node("d1", "root", "d"), f = node("f1", "root", "f", "file");
  RemotePathMap remote{{"d", &d}, {"f", &f}};
  EXPECT_EQ(remote_parent_id("root", remote, "top"), "root");
  EXPECT_EQ(remote_parent_id("root", remote, "d/x"), "d1");
  // A file cannot be a parent, so a path below f has none even though f is in the map.
  EXPECT_EQ(remote_parent_id("root", remote, "f/x"), std::nullopt);
  EXPECT_EQ(remote_parent_id("root", remote, "missing/x"), std::nullopt);
}

TEST(RemotePaths, SubtreeChange) {
  const RNode d = node("d1", "root", "d"), g = node("g1", "d1", "g");
  RNode f = node("f1", "d1", "f", "file");
  f.sha256 = "s";
  RemotePathMap remote{{"d", &d}, {"d/f", &f}};
  BaseMap base{{"d", {"d1", true, "", 0, 0}}, {"d/f", {"f1", false, "s", 0, 0}}};
  EXPECT_FALSE(remote_subtree_changed(base, "d", remote));
  base["d/f"].sha = "old";
  EXPECT_TRUE(remote_subtree_changed(base, "d", remote));
  // A different id counts as a change even though the hash is the same.
  base["d/f"] = {"other", false, "s", 0, 0};
  EXPECT_TRUE(remote_subtree_changed(base, "d", remote));
  base["d/f"] = {"f1", false, "s", 0, 0};
  remote["d/g"] = &g;
  EXPECT_TRUE(remote_subtree_changed(base, "d", remote));
}

}  // namespace
}  // namespace zelvane::sync
