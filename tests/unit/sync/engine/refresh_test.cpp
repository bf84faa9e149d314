// Applying change-feed pages to a pair's remote tree.

#include <gtest/gtest.h>

#include <random>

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
  for (const auto& [id, _] : t) out.emplace_back(id);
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

// The removal as written down: for each id taken from the list, drop it and
// add every node whose parent it is, found by looking at the whole tree.
void remove_by_scanning(RemoteTree& tree, const std::string& id) {
  std::vector<std::string> work{id};
  while (!work.empty()) {
    const std::string current = work.back();
    work.pop_back();
    tree.erase(current);
    for (const auto& [child, n] : tree)
      if (n.parent_id == current) work.emplace_back(child);
  }
}

// The same page applied to a copy by the scanning removal, as the reference.
bool reference_page(RemoteTree& tree, const std::string& root, const ChangesPage& page) {
  bool new_folder = false;
  std::vector<const Change*> deferred;
  auto apply = [&](const Change& c, bool second) {
    if (!c.node) return remove_by_scanning(tree, c.node_id), true;
    const RNode& n = *c.node;
    if (n.id == root) {
      if (n.trashed_at) tree.clear(); else tree.insert_or_assign(n.id, n);
      return true;
    }
    if (n.trashed_at) return remove_by_scanning(tree, n.id), true;
    if (n.parent_id && tree.contains(*n.parent_id)) {
      if (n.is_folder() && !tree.contains(n.id)) new_folder = true;
      tree.insert_or_assign(n.id, n);
      return true;
    }
    if (!second) return false;
    remove_by_scanning(tree, n.id);
    return true;
  };
  for (const auto& c : page.items)
    if (!apply(c, false)) deferred.push_back(&c);
  for (const Change* c : deferred) apply(*c, true);
  return new_folder;
}

// Many pages through one index kept across them (as the feed does), against
// the scanning removal: moves between folders, nodes re-parented under their
// own descendants (cycles), removals of ids never in the tree whose children
// are, and the root trashed and back.
TEST(ApplyChangesPage, OneIndexAcrossPagesGivesTheScanningResult) {
  std::mt19937 rng(20261215);
  for (int history = 0; history < 40; ++history) {
    SCOPED_TRACE(history);
    const int count = 60;
    auto id_of = [](int i) { return i == 0 ? std::string("R") : "n" + std::to_string(i); };
    RemoteTree start{{"R", folder("R", std::nullopt)}};
    for (int i = 1; i < count; ++i) {
      // Some parents are ids never in the tree.
      const int parent = static_cast<int>(rng() % (i + 3));
      const std::string pid = parent < i ? id_of(parent) : "ghost" + std::to_string(parent);
      start.emplace(id_of(i), rng() % 3 ? folder(id_of(i), pid) : file(id_of(i), pid));
    }
    RemoteTree expected = start;
    RemoteTree actual = start;
    IndexedTree indexed(actual);
    for (int page_no = 0; page_no < 8; ++page_no) {
      ChangesPage page{{}, "c", true};
      const int changes = static_cast<int>(rng() % 12);
      for (int c = 0; c < changes; ++c) {
        const int target = static_cast<int>(rng() % (count + 4));
        const std::string id = target < count ? id_of(target) : "ghost" + std::to_string(target - count);
        const int parent = static_cast<int>(rng() % (count + 4));
        const std::string pid = parent < count ? id_of(parent) : "ghost" + std::to_string(parent - count);
        switch (rng() % 5) {
          case 0: page.items.push_back(gone(id)); break;
          case 1: page.items.push_back(put(trashed(folder(id, pid)))); break;
          case 2: page.items.push_back(put(file(id, pid))); break;
          default: page.items.push_back(put(folder(id, pid))); break;
        }
      }
      if (rng() % 40 == 0) page.items.push_back(put(trashed(folder("R", std::nullopt))));
      if (rng() % 10 == 0) page.items.push_back(put(folder("R", std::nullopt)));
      const bool want = reference_page(expected, "R", page);
      EXPECT_EQ(apply_changes_page(indexed, "R", page), want);
      ASSERT_EQ(ids(actual), ids(expected)) << "page " << page_no;
      for (const auto& [id, n] : expected) EXPECT_EQ(actual.at(id), n) << id;
    }
  }
}

}  // namespace
}  // namespace zelvane::sync
