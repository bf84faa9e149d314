// The fake Vaulto's node histories and the check that no node held two
// files: a history outlives renames, trash, restore and erase; the check
// names a node that took another file's bytes, and lets through what sync
// cannot tell from a save by rename on the kind of file system at hand.

#include <filesystem>

#include "engine_fixture.hpp"
#include "node_lineages.hpp"
#include "sync/remote/listings.hpp"

namespace zelvane::sync::testing {
namespace {

class NodeHistory : public EngineTest {};

void put_bytes(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

TEST_F(NodeHistory, KeepsEveryVersionWithItsPathWhateverBefallsTheNode) {
  auto& p = pair();
  const std::string id = p.rput("d/a.txt", "one");
  p.rput("d/a.txt", "two");
  p.rmv("d/a.txt", "e/b.txt");
  p.rput("e/b.txt", "three");
  p.rrm("e/b.txt");
  auto node = *vaulto().node(id);
  node.trashed_at.reset();
  vaulto().put_node(node);  // restored as it was: no new version
  node.content = "four";
  vaulto().put_node(node);
  vaulto().erase(id);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& v : vaulto().history(id)) seen.emplace_back(v.path, v.head);
  const std::string top = vaulto().node(p.remote_id)->name + "/";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {top + "d/a.txt", "one"}, {top + "d/a.txt", "two"}, {top + "e/b.txt", "three"},
                      {top + "e/b.txt", "four"}}));
  EXPECT_EQ(vaulto().history(id).back().sha256, fake::FakeVaulto::sha256_hex("four"));
  EXPECT_TRUE(vaulto().history(p.rmkdir("d")).empty());
}

// Many scenarios in one test each start afresh: what an earlier one left
// (its folders, nodes, versions) is gone, a pair syncs as the first did, and
// no cursor from before passes for one of the fresh state.
TEST_F(NodeHistory, AFreshStartLeavesNothingOfTheScenarioBefore) {
  auto& p = pair();
  p.put("a.txt", "one");
  p.ok();
  const auto first_root = p.root;
  const std::string before = vaulto().changes_cursor();
  start_afresh();
  EXPECT_FALSE(std::filesystem::exists(first_root));
  EXPECT_TRUE(vaulto().nodes().empty());
  EXPECT_TRUE(vaulto().histories().empty());

  auto& q = pair();
  q.put("a.txt", "two");
  q.ok();
  q.rput("b.txt", "from the server");
  q.ok();  // from the fresh state's change feed
  EXPECT_EQ(q.local(), (Tree{{"a.txt", "two"}, {"b.txt", "from the server"}}));
  EXPECT_EQ(vaulto().histories().size(), 2u);
  const auto stale = fetch_changes(session, before, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 422);
}

// A synced file a.txt beside b.txt; the user's acts; then b's node takes
// the bytes now at b.txt. Whether that is a node holding two files depends
// on what the file system lets sync tell.
TEST_F(NodeHistory, TwoFilesInOneNodeAreNamedUnlessNoOneCouldTell) {
  struct Case {
    const char* name;
    void (*act)(const std::filesystem::path& root, Lineages& l);
    bool alarm_lasting, alarm_not_lasting;
  };
  const std::vector<Case> cases = {
      {"deleted, then a new file at its place",
       [](const std::filesystem::path& r, Lineages& l) {
         std::filesystem::remove(r / "b.txt");
         put_bytes(r / "b.txt", l.new_file("new"));
       },
       false, false},
      {"a.txt renamed over it",
       [](const std::filesystem::path& r, Lineages&) { std::filesystem::rename(r / "a.txt", r / "b.txt"); }, true,
       true},
      {"a.txt renamed over it, then edited",
       [](const std::filesystem::path& r, Lineages& l) {
         std::filesystem::rename(r / "a.txt", r / "b.txt");
         put_bytes(r / "b.txt", l.version_of(read_all(r / "b.txt"), " edited"));
       },
       true, false},
      {"moved away, then a new file at its place",
       [](const std::filesystem::path& r, Lineages& l) {
         std::filesystem::rename(r / "b.txt", r / "c.txt");
         put_bytes(r / "b.txt", l.new_file("new"));
       },
       true, true},
      {"swapped with a new file through a temporary name",
       [](const std::filesystem::path& r, Lineages& l) {
         put_bytes(r / "n.txt", l.new_file("never synced"));
         std::filesystem::rename(r / "b.txt", r / "t");
         std::filesystem::rename(r / "n.txt", r / "b.txt");
         std::filesystem::rename(r / "t", r / "n.txt");
       },
       true, true},
  };
  for (const auto& c : cases) {
    for (const bool lasting : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (lasting ? ", identities last" : ", identities do not last"));
      Lineages l;
      const auto root = dir.path() / (std::string(lasting ? "l-" : "n-") + c.name);
      std::filesystem::create_directories(root);
      put_bytes(root / "a.txt", l.new_file("a"));
      put_bytes(root / "b.txt", l.new_file("b"));
      const auto tree = [&] { return Pair::dump(root, false); };
      const auto synced = Lineages::synced(root, tree(), lasting);
      c.act(root, l);
      l.saves_by_rename(synced, Lineages::synced(root, tree(), lasting), lasting);
      const auto version = [](const std::string& path, const std::string& content) {
        return fake::VaultoVersion{0, path, fake::FakeVaulto::sha256_hex(content), content.size(), content};
      };
      const std::map<std::string, std::vector<fake::VaultoVersion>> histories = {
          {"a", {version("a.txt", synced.tree.at("a.txt"))}},
          {"b", {version("b.txt", synced.tree.at("b.txt")), version("b.txt", read_all(root / "b.txt"))}}};
      const std::string named = l.nodes_holding_two_files(histories);
      EXPECT_EQ(!named.empty(), lasting ? c.alarm_lasting : c.alarm_not_lasting) << named;
      EXPECT_EQ(named.find("node a "), std::string::npos) << named;
    }
  }
}

}  // namespace
}  // namespace zelvane::sync::testing
