// Applying change-feed pages to a pair's remote tree.

#include <gtest/gtest.h>

#include "sync/engine/refresh.hpp"

namespace zelvane::sync {
namespace {

RNode folder(std::string id, std::optional<std::string> parent, std::string name = "n") {
  return RNode{std::move(id), std::move(parent), "folder", std::move(name), 0, {}, std::nullopt, {}};
}
RNode file(std::string id, std::optional<std::string> parent, std::string name = "f") {
  return RNode{std::move(id), std::move(parent), "file", std::move(name), 1, "ab", std::nullopt, {}};
}
Change put(RNode n) { return Change{n.id, n}; }
Change gone(std::string id) { return Change{std::move(id), std::nullopt}; }
RNode trashed(RNode n) {
  n.trashed_at = "2026-01-01T00:00:00Z";
  return n;
}

std::vector<std::string> ids(const RemoteTree& t) {
  std::vector<std::string> out;
  for (const auto& [id, _] : t) out.push_back(id);
  return out;
}

TEST(ApplyChangesPage, Cases) {
  // root R with folder A holding file a1 and folder B holding b1.
  const RemoteTree start{{"R", folder("R", std::nullopt)}, {"A", folder("A", "R")}, {"a1", file("a1", "A")},
                         {"B", folder("B", "R")},           {"b1", file("b1", "B")}};
  struct Row {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::string> expect;
    bool new_folder;
  };
  const std::vector<Row> rows = {
      {"a file listed before its new folder waits for it", {put(file("c1", "C")), put(folder("C", "R"))},
       {"A", "B", "C", "R", "a1", "b1", "c1"}, true},
      {"a known folder changing is not new", {put(folder("A", "R", "renamed"))}, {"A", "B", "R", "a1", "b1"}, false},
      {"a node whose parent never arrives leaves with its subtree", {put(folder("A", "elsewhere"))},
       {"B", "R", "b1"}, false},
      {"a null node takes its children along", {gone("B")}, {"A", "R", "a1"}, false},
      {"a trashed node takes its children along", {put(trashed(folder("A", "R")))}, {"B", "R", "b1"}, false},
      {"the trashed root empties the tree", {put(trashed(folder("R", std::nullopt)))}, {}, false},
      {"a file moved in from outside", {put(file("z", "B"))}, {"A", "B", "R", "a1", "b1", "z"}, false},
      {"a folder moved in from outside asks for a snapshot", {put(folder("Z", "A"))},
       {"A", "B", "R", "Z", "a1", "b1"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteTree tree = start;
    ChangesPage page{row.changes, "c2", false};
    EXPECT_EQ(apply_changes_page(tree, "R", page), row.new_folder);
    EXPECT_EQ(ids(tree), row.expect);
  }
}

}  // namespace
}  // namespace zelvane::sync
