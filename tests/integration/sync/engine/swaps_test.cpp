// Swaps, rotations and renames over another item, as the user makes them
// through a temporary name, beside what the server does meanwhile: a move
// of one of the same nodes made there, a rename the server refuses (once,
// or for a while, with a second device syncing the same folder then). Each
// item ends once, with its own node and bytes; no set-aside name is ever
// listed, trashed or shown on a device; nobody gets a conflict copy.

#include <algorithm>

#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

constexpr std::string_view kAside = "zelvane-moving";

bool shows_aside(const Tree& t) {
  return std::any_of(t.begin(), t.end(), [](const auto& e) { return e.first.find(kAside) != std::string::npos; });
}

class Swaps : public EngineTest {
 protected:
  // Node id of every file by its content (all contents differ).
  std::map<std::string, std::string> ids_by_content(const Pair& p) {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : p.remote()) {
      if (content != "/") out[content] = p.rid(path).value_or("");
    }
    return out;
  }

  // Nodes in the server's trash now.
  std::set<std::string> trashed() {
    std::set<std::string> out;
    for (const auto& n : vaulto().nodes()) {
      if (n.trashed_at) out.insert(n.id);
    }
    return out;
  }

  // Every file on the server is the node that held its bytes before, and
  // every such node is live; nothing went to the trash since `before` but
  // `may_trash`.
  void each_node_its_own(const Pair& p, const std::map<std::string, std::string>& ids,
                         const std::set<std::string>& before = {}, const std::set<std::string>& may_trash = {}) {
    std::set<std::string> seen;
    for (const auto& [path, content] : p.remote()) {
      if (content == "/") continue;
      const auto want = ids.find(content);
      ASSERT_NE(want, ids.end()) << path << " holds bytes no node had: " << content << journal_text();
      EXPECT_EQ(p.rid(path), want->second) << path << " is another node than its bytes'" << journal_text();
      EXPECT_TRUE(seen.insert(content).second) << content << " lives twice" << journal_text();
    }
    for (const auto& n : vaulto().nodes()) {
      if (!n.trashed_at || before.contains(n.id)) continue;
      EXPECT_EQ(n.name.find(kAside), std::string::npos) << "trashed under a set-aside name: " << n.name;
      if (n.kind == "folder") continue;
      EXPECT_TRUE(may_trash.contains(n.content)) << n.name << " went to the trash";
    }
  }

  // Since `before` (what the listings had given out then).
  void no_aside_listed(const std::set<std::string>& before) {
    for (const auto& name : vaulto().listed_names()) {
      if (before.contains(name)) continue;
      EXPECT_EQ(name.find(kAside), std::string::npos) << "a listing showed " << name << journal_text();
    }
  }
};

// The user swaps two files or two folders through a temporary name while the
// server moves one node of the swap (renamed, into another folder, or a file
// inside a swapped folder renamed or moved out). The server's move of a node
// stands, wherever the user took its item (a file renamed in its folder stays
// in that folder's node); the user's moves of the others go up. No file's
// bytes cross, nothing is trashed. The same for a node renamed on both sides,
// and a folder renamed here while a file in it moves on the server (where no
// identity lasts, a folder renamed on both sides keeps the user's name too,
// and the node comes down at the server's). On the
// test's own folder, where identities last, and on an overlay, where they
// tell nothing and what the items hold must find them.
TEST_F(Swaps, ASwapBesideAServerMoveKeepsEachItemOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // synced first: path, content
    std::pair<std::string, std::string> server_move;         // from, to
    Tree want;                                                // both sides after
    std::map<std::string, std::string> folders_at;            // folder -> where its node is after
    std::vector<std::pair<std::string, std::string>> user_moves = {};  // instead of the swap
    // Where no identity lasts, a folder renamed here is a new folder holding
    // what the old one held, which a copy the user made then removed the
    // original of would be too: what the server's move of a node inside
    // asks for is not carried onto it. The file stays where the user put it
    // and goes up as new, and the node comes down at the server's place.
    Tree want_where_identity_tells_nothing = {};
    // There: how many items go up as new and come down, and where
    // A/a.txt's node and the user's new file holding its bytes are.
    std::size_t up_as_new = 1;
    std::size_t down = 1;
    std::string aa_node_at = {};
    std::string aa_new_at = "A2/a.txt";
  };
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "A"}, {"b.txt", "B"}};
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"A/a.txt", "Aa"}, {"A/b.txt", "Ab"}, {"B/a.txt", "Ba"}, {"B/b.txt", "Bb"}};
  const std::vector<Case> cases = {
      {"files, the first renamed", files, {"a.txt", "a2.txt"}, {{"a.txt", "B"}, {"a2.txt", "A"}}, {}},
      {"files, the first moved into X",
       files,
       {"a.txt", "X/a.txt"},
       {{"X", "/"}, {"X/a.txt", "A"}, {"a.txt", "B"}},
       {}},
      {"files, the second moved into X",
       files,
       {"b.txt", "X/b.txt"},
       {{"X", "/"}, {"X/b.txt", "B"}, {"b.txt", "A"}},
       {}},
      {"folders, the first renamed",
       folders,
       {"A", "A2"},
       {{"A", "/"}, {"A/a.txt", "Ba"}, {"A/b.txt", "Bb"}, {"A2", "/"}, {"A2/a.txt", "Aa"}, {"A2/b.txt", "Ab"}},
       {{"A", "A2"}, {"B", "A"}}},
      {"folders, the first moved into X",
       folders,
       {"A", "X/A"},
       {{"A", "/"}, {"A/a.txt", "Ba"}, {"A/b.txt", "Bb"}, {"X", "/"}, {"X/A", "/"}, {"X/A/a.txt", "Aa"},
        {"X/A/b.txt", "Ab"}},
       {{"A", "X/A"}, {"B", "A"}}},
      {"folders, the second moved into X",
       folders,
       {"B", "X/B"},
       {{"B", "/"}, {"B/a.txt", "Aa"}, {"B/b.txt", "Ab"}, {"X", "/"}, {"X/B", "/"}, {"X/B/a.txt", "Ba"},
        {"X/B/b.txt", "Bb"}},
       {{"A", "B"}, {"B", "X/B"}}},
      {"folders, a file of the first moved into X",
       folders,
       {"A/a.txt", "X/a.txt"},
       {{"A", "/"}, {"A/a.txt", "Ba"}, {"A/b.txt", "Bb"}, {"B", "/"}, {"B/b.txt", "Ab"}, {"X", "/"},
        {"X/a.txt", "Aa"}},
       {{"A", "B"}, {"B", "A"}}},
      {"folders, a file of the first renamed in it",
       folders,
       {"A/a.txt", "A/a2.txt"},
       {{"A", "/"}, {"A/a.txt", "Ba"}, {"A/b.txt", "Bb"}, {"B", "/"}, {"B/a2.txt", "Aa"}, {"B/b.txt", "Ab"}},
       {{"A", "B"}, {"B", "A"}}},
      // No swap: the same node renamed on both sides.
      {"a file renamed on both sides",
       files,
       {"a.txt", "a2.txt"},
       {{"a2.txt", "A"}, {"b.txt", "B"}},
       {},
       {{"a.txt", "c.txt"}}},
      {"a folder renamed on both sides",
       folders,
       {"A", "A2"},
       {{"A2", "/"}, {"A2/a.txt", "Aa"}, {"A2/b.txt", "Ab"}, {"B", "/"}, {"B/a.txt", "Ba"}, {"B/b.txt", "Bb"}},
       {{"A", "A2"}, {"B", "B"}},
       {{"A", "C"}},
       {{"A2", "/"},
        {"A2/a.txt", "Aa"},
        {"A2/b.txt", "Ab"},
        {"B", "/"},
        {"B/a.txt", "Ba"},
        {"B/b.txt", "Bb"},
        {"C", "/"},
        {"C/a.txt", "Aa"},
        {"C/b.txt", "Ab"}},
       3,
       2,
       "A2/a.txt",
       "C/a.txt"},
      {"a folder renamed here, a file in it renamed on the server",
       folders,
       {"A/a.txt", "A/a2.txt"},
       {{"A2", "/"}, {"A2/a2.txt", "Aa"}, {"A2/b.txt", "Ab"}, {"B", "/"}, {"B/a.txt", "Ba"}, {"B/b.txt", "Bb"}},
       {{"A", "A2"}, {"B", "B"}},
       {{"A", "A2"}},
       {{"A2", "/"},
        {"A2/a.txt", "Aa"},
        {"A2/a2.txt", "Aa"},
        {"A2/b.txt", "Ab"},
        {"B", "/"},
        {"B/a.txt", "Ba"},
        {"B/b.txt", "Bb"}}},
      {"a folder renamed here, a file in it moved out on the server",
       folders,
       {"A/a.txt", "X/a.txt"},
       {{"A2", "/"}, {"A2/b.txt", "Ab"}, {"B", "/"}, {"B/a.txt", "Ba"}, {"B/b.txt", "Bb"}, {"X", "/"},
        {"X/a.txt", "Aa"}},
       {{"A", "A2"}, {"B", "B"}},
       {{"A", "A2"}},
       {{"A2", "/"},
        {"A2/a.txt", "Aa"},
        {"A2/b.txt", "Ab"},
        {"B", "/"},
        {"B/a.txt", "Ba"},
        {"B/b.txt", "Bb"},
        {"X", "/"},
        {"X/a.txt", "Aa"}}},
  };
  const auto run = [&](const Case& c) {
    const auto trashed_before = trashed();
    auto& p = pair();
    for (const auto& [path, content] : c.items) p.put(path, content);
    p.ok();
    const auto ids = ids_by_content(p);
    std::map<std::string, std::string> folder_ids;
    for (const auto& [was, _] : c.folders_at) folder_ids[was] = p.rid(was).value_or("");
    const bool of_files = c.items.front().first == "a.txt";
    const std::string first = of_files ? "a.txt" : "A", second = of_files ? "b.txt" : "B";
    if (c.user_moves.empty()) {
      p.mv(first, "T");
      p.mv(second, first);
      p.mv("T", second);
    }
    for (const auto& [from, to] : c.user_moves) p.mv(from, to);
    p.rmv(c.server_move.first, c.server_move.second);
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front();
    // No file's bytes crossed, nothing new was made there, nothing deleted;
    // where the find cannot tell a copy, one file up as new and its node's
    // bytes down.
    const bool told_nothing = !pair_folder.empty() && !c.want_where_identity_tells_nothing.empty();
    const Tree& want = told_nothing ? c.want_where_identity_tells_nothing : c.want;
    EXPECT_EQ(s.uploaded, told_nothing ? c.up_as_new : 0u) << journal_text();
    EXPECT_EQ(count("GET", "/api/v1/vaulto/nodes/{id}/content"), told_nothing ? c.down : 0u) << journal_text();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
    for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
    EXPECT_EQ(p.local(), want) << journal_text();
    EXPECT_EQ(p.remote(), want) << journal_text();
    if (told_nothing) {
      // The node the server moved holds its bytes at its place; the user's
      // file is a new node.
      const std::string node_at = !c.aa_node_at.empty()                  ? c.aa_node_at
                                  : c.server_move.second == "A/a2.txt" ? "A2/a2.txt"
                                                                       : c.server_move.second;
      EXPECT_EQ(p.rid(node_at), ids.at("Aa")) << journal_text();
      EXPECT_NE(p.rid(c.aa_new_at), ids.at("Aa")) << journal_text();
    } else {
      each_node_its_own(p, ids, trashed_before);
    }
    for (const auto& [was, now] : c.folders_at) {
      EXPECT_EQ(p.rid(now), folder_ids.at(was)) << now << " is not " << was << "'s node" << journal_text();
    }
    const auto q = p.ok();
    EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_remote + q.deleted_local, 0u) << journal_text();
  };
  on_own_folder_and_an_overlay(cases, run, [](const Case& c) { return std::string(c.name); });
}

// The server refuses one rename of a swap, rotation or rename over another:
// once with 500 (the round ends), once with 409, or every rename after the
// first for a while, during which a second device syncing the same folder
// runs its rounds (and takes an unrelated server move meanwhile); or the
// program is killed at one of the renames and starts again from the state
// file it had before that round. Afterwards both devices and the server agree, each file
// is the node that held its bytes, no conflict copy was made, and no
// listing, trash or device ever showed a set-aside name.
TEST_F(Swaps, ARefusedRenameLeavesEveryNodeItsOwnBytes) {
  struct Kind {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // synced first: path, content
    std::vector<std::pair<std::string, std::string>> moves;  // the user's renames, in order
    std::set<std::string> deleted;                           // contents whose node the user replaced
  };
  const std::vector<Kind> shapes = {
      {"two files swapped", {{"a.txt", "A"}, {"b.txt", "B"}}, {{"a.txt", "T"}, {"b.txt", "a.txt"}, {"T", "b.txt"}}, {}},
      {"two folders swapped",
       {{"A/a.txt", "Aa"}, {"B/a.txt", "Ba"}},
       {{"A", "T"}, {"B", "A"}, {"T", "B"}},
       {}},
      {"three files rotated",
       {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}},
       {{"a.txt", "T"}, {"c.txt", "a.txt"}, {"b.txt", "c.txt"}, {"T", "b.txt"}},
       {}},
      {"a file renamed over another", {{"a.txt", "A"}, {"b.txt", "B"}}, {{"b.txt", "a.txt"}}, {"A"}},
      {"a folder and a file swapped",
       {{"A/a.txt", "Aa"}, {"b.txt", "B"}},
       {{"A", "T"}, {"b.txt", "A"}, {"T", "b.txt"}},
       {}},
      {"files swapped across folders",
       {{"X/a.txt", "Xa"}, {"Y/b.txt", "Yb"}},
       {{"X/a.txt", "T"}, {"Y/b.txt", "X/a.txt"}, {"T", "Y/b.txt"}},
       {}},
  };
  // Killed: the program ends for good at that rename (every rename from it
  // on fails, and the state file keeps what it held before the round).
  enum class Refusal { Once500, Once409, AWhile, Killed };
  struct Way {
    Refusal refusal;
    std::size_t at = 0;  // the rename that fails, counted in the round; 0: the round's last
  };
  const std::vector<Way> ways = {{Refusal::Once500},     {Refusal::Once409},    {Refusal::AWhile},
                                 {Refusal::Killed, 1},   {Refusal::Killed, 2},  {Refusal::Killed, 3}};
  // On the test's own folder, then on an overlay, where identities tell nothing.
  std::optional<test::Mount> overlay;
  for (const bool on_overlay : {false, true}) {
  if (on_overlay) {
    if (const auto skip = test::Mount::cannot_mount(test::Mount::Kind::Overlay); !skip.empty()) GTEST_SKIP() << skip;
    std::string error;
    auto made = test::Mount::make(test::Mount::Kind::Overlay, dir.path() / "overlay", error);
    ASSERT_TRUE(made) << error;
    overlay.emplace(std::move(*made));
    pair_folder = overlay->path();
  }
  for (const auto& shape : shapes) {
    for (const auto& [refusal, at] : ways) {
      SCOPED_TRACE(std::string(on_overlay ? "on an overlay: " : "") + shape.name + (refusal == Refusal::Once500   ? ", 500 once"
                                              : refusal == Refusal::Once409 ? ", 409 once"
                                              : refusal == Refusal::AWhile  ? ", refused a while"
                                                                            : ", killed at rename " +
                                                                                  std::to_string(at)));
      const auto trashed_before = trashed();
      const auto listed_before = vaulto().listed_names();
      auto& p = pair();
      for (const auto& [path, content] : shape.items) p.put(path, content);
      p.put("z.txt", "Z");  // beside it all
      p.ok();
      auto& other = second_device(p);
      other.ok();
      ASSERT_EQ(other.local(), p.local());
      const auto ids = ids_by_content(p);
      for (const auto& [from, to] : shape.moves) p.mv(from, to);
      Tree wanted = p.local();
      // The last rename of the round is the one refused: the round has set
      // a node aside by then, where it needs to.
      fake::Fault f = fake::Fault::with_status(refusal == Refusal::Once409 ? 409 : 500);
      f.from_call = at != 0 ? at : shape.deleted.empty() ? 2 : 1;
      f.times = refusal == Refusal::AWhile || refusal == Refusal::Killed ? 0 : 1;
      server().fault("PATCH", "/api/v1/vaulto/nodes/{id}", f);
      server().clear_journal();
      const PairState before = p.state;
      (void)p.round();
      if (refusal == Refusal::Killed) p.state = before;
      EXPECT_FALSE(shows_aside(p.local()));
      if (refusal == Refusal::AWhile || refusal == Refusal::Killed) {
        // A server move beside the one in flight still comes down.
        p.rmv("z.txt", "z2.txt");
        wanted.erase("z.txt");
        wanted["z2.txt"] = "Z";
        for (int i = 0; i < 2; ++i) {
          const auto r = other.round();
          ASSERT_TRUE(r) << r.error().text() << journal_text();
          EXPECT_TRUE(r->conflicts.empty()) << r->conflicts.front();
          EXPECT_FALSE(shows_aside(other.local())) << journal_text();
          EXPECT_FALSE(shows_aside(other.trash()));
          EXPECT_EQ(other.local().count("z2.txt"), 1u);
        }
        if (refusal == Refusal::AWhile) (void)p.round();
      }
      server().clear_faults();
      for (int quiet = 0; quiet < 3; ++quiet) {
        const auto a = p.ok();
        const auto b = other.ok();
        EXPECT_TRUE(a.conflicts.empty()) << a.conflicts.front();
        EXPECT_TRUE(b.conflicts.empty()) << b.conflicts.front();
        EXPECT_FALSE(shows_aside(other.local()));
      }
      EXPECT_EQ(p.local(), wanted) << journal_text();
      EXPECT_EQ(p.remote(), wanted) << journal_text();
      EXPECT_EQ(other.local(), wanted);
      EXPECT_FALSE(shows_aside(other.trash()));
      each_node_its_own(p, ids, trashed_before, shape.deleted);
      if (refusal == Refusal::Once500 || refusal == Refusal::Once409) no_aside_listed(listed_before);
    }
  }
  }
}

// A file renamed over another while a mass deletion waits for the user:
// the replaced node waits too, and neither node is given the other's bytes
// nor a set-aside name. Applied, it goes to the trash with the others, under
// its own name; refused (the restored items were what the user was asked
// about), it goes as an ordinary deletion once they are back.
TEST_F(Swaps, ARenameOverAnotherWaitsWithAHeldMassDeletion) {
  for (const auto decision : {DeleteDecision::Delete, DeleteDecision::Keep}) {
    SCOPED_TRACE(decision == DeleteDecision::Delete ? "deletions applied" : "deletions refused");
    const auto trashed_before = trashed();
    const auto listed_before = vaulto().listed_names();
    auto& p = pair();
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    for (int i = 0; i < 60; ++i) p.put("many/f" + std::to_string(i), "f" + std::to_string(i));
    p.ok();
    const auto ids = ids_by_content(p);
    p.rm("many");
    p.mv("b.txt", "a.txt");
    server().clear_journal();
    auto s = p.ok();
    EXPECT_TRUE(s.held_deletes);
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u);
    EXPECT_EQ(p.rid("a.txt"), ids.at("A"));
    EXPECT_EQ(p.rid("b.txt"), ids.at("B"));
    EXPECT_EQ(vaulto().node(ids.at("A"))->content, "A");
    s = p.ok(decision);
    for (int quiet = 0; quiet < 2; ++quiet) p.ok();
    EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front();
    std::set<std::string> may_trash = {"A"};
    Tree want = {{"a.txt", "B"}};
    if (decision == DeleteDecision::Delete) {
      for (int i = 0; i < 60; ++i) may_trash.insert("f" + std::to_string(i));
    } else {
      want["many"] = "/";
      for (int i = 0; i < 60; ++i) want["many/f" + std::to_string(i)] = "f" + std::to_string(i);
    }
    EXPECT_EQ(p.remote(), want) << journal_text();
    EXPECT_EQ(p.local(), want);
    EXPECT_EQ(p.rid("a.txt"), ids.at("B")) << journal_text();
    each_node_its_own(p, ids, trashed_before, may_trash);
    no_aside_listed(listed_before);
  }
}

// A file renamed over another that the server edited meanwhile: the edit
// is not deleted with the file the user replaced; that node stays, under a
// conflict copy's name beside it, and comes down so. Each node keeps its
// own bytes, and no set-aside name is listed.
TEST_F(Swaps, ARenameOverAFileTheServerEditedKeepsTheEditInItsNode) {
  const auto listed_before = vaulto().listed_names();
  auto& p = pair();
  p.put("a.txt", "A");
  p.put("b.txt", "B");
  p.ok();
  const auto ids = ids_by_content(p);
  p.rput("a.txt", "A, edited there");
  p.mv("b.txt", "a.txt");
  server().clear_journal();
  const auto s = p.ok();
  for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
  ASSERT_EQ(s.conflicts.size(), 1u) << journal_text();
  const std::string copy = s.conflicts.front();
  const Tree want = {{"a.txt", "B"}, {copy, "A, edited there"}};
  EXPECT_EQ(p.local(), want) << journal_text();
  EXPECT_EQ(p.remote(), want) << journal_text();
  EXPECT_EQ(p.rid("a.txt"), ids.at("B"));
  EXPECT_EQ(p.rid(copy), ids.at("A"));
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
  no_aside_listed(listed_before);
}

}  // namespace
}  // namespace zelvane::sync::testing
