// Rounds the program did not finish: a round whose moves, new nodes and new
// versions reached the server, or that carried the server's moves here, but
// whose state was never saved (killed at its end), then more moves here;
// and a rotation whose ring the server breaks by deleting one of its files.
// On the test's own folder (identities last), an overlay and exFAT through
// FUSE (they do not). The next round knows the move as done: each file keeps
// its node, no node holds two files, no content lives twice, no conflict
// copy appears, and no name of the client's own reaches the server, its
// trash, or another device.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine_fixture.hpp"
#include "support/mounts.hpp"
#include "sync/engine/sent_moves.hpp"
#include "sync/remote/own_names.hpp"

namespace zelvane::sync::testing {
namespace {

// A move carried by a round killed before its state is saved, what the user
// does after, and how both sides must end.
struct MoveBeforeAKill {
  const char* name;
  std::function<void(EngineTest::Pair&)> move;   // carried by the unsaved round
  std::function<void(EngineTest::Pair&)> after;  // then, before the next round
  Tree end;                          // path -> content after
  std::map<std::string, std::string> node_of;  // path after -> path its node had at first
  // path after -> path of a node the unsaved round made
  std::map<std::string, std::string> made_node_of = {};
  bool keeps_d = true;              // the folder D and its file stay where they were
  bool unsaved_round_fails = false;  // it ends on the server's error, not at its end
  // Where no identity lasts and this differs: nothing here proves the new
  // node's file once it left its place, so it goes up as new (a duplicate).
  std::optional<Tree> end_where_no_identity_lasts = std::nullopt;
  std::optional<std::map<std::string, std::string>> node_of_where_no_identity_lasts = std::nullopt;
};

class StoppedRounds : public EngineTest {
 protected:
  template <class Run>
  void on_each_disk(Run&& run) {
    {
      SCOPED_TRACE("on the test's own folder");
      identities_last = true;
      run();
    }
    identities_last = false;
    on_mounted_kinds([&](test::Mount::Kind) { run(); });
  }
  bool identities_last = true;

  // Each content lives once on the server, in one node, and no node ever
  // held two files (every content starts with its file's letter).
  void each_file_once_in_its_node(const Pair& p, bool a_duplicate_allowed = false) {
    std::set<std::string> contents;
    for (const auto& [path, content] : p.remote()) {
      if (content == "/" || a_duplicate_allowed) continue;
      EXPECT_TRUE(contents.insert(content).second) << content << " lives twice" << journal_text();
    }
    for (const auto& [id, versions] : vaulto().histories()) {
      std::set<std::string> files;
      for (const auto& v : versions) files.insert(v.head.substr(0, 1));
      EXPECT_LE(files.size(), 1u) << "node " << id << " held two files" << journal_text();
    }
  }

  // Two rounds after a stop end with both sides alike, no error, and each
  // of `kept` somewhere on the server.
  void settles_keeping(Pair& p, std::initializer_list<const char*> kept) {
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    p.ok();
    EXPECT_EQ(p.local(), p.remote()) << journal_text();
    std::set<std::string> contents;
    for (const auto& [_, content] : p.remote()) contents.insert(content);
    for (const char* k : kept) EXPECT_TRUE(contents.contains(k)) << k << journal_text();
  }

  // A round whose requests all reach the server, killed before its state
  // is saved: the next start knows only what its notes say.
  static void round_killed_before_its_state(Pair& p) {
    const PairState unsaved = p.state;
    p.ok();
    p.state = unsaved;
  }

  // What a move case's killed round leaves for its checks: the synced
  // nodes' ids, and those of the nodes the round made.
  struct KilledMove {
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> made_ids;
  };

  // a.txt, b.txt and D/d.txt synced; the case's move carried by a round
  // whose state is lost (ending at its end, or on the server's error).
  KilledMove move_in_a_killed_round(Pair& p, const MoveBeforeAKill& c) {
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    p.put("D/d.txt", "D");
    p.ok();
    KilledMove k;
    k.ids = p.rids({"a.txt", "b.txt", "D"});
    c.move(p);
    if (c.unsaved_round_fails) {
      const PairState unsaved = p.state;
      EXPECT_FALSE(p.round());
      p.state = unsaved;
    } else {
      round_killed_before_its_state(p);
    }
    std::vector<std::string> made;
    for (const auto& [_, was] : c.made_node_of) made.push_back(was);
    k.made_ids = p.rids(made);
    return k;
  }

  // Two rounds settle with no error or conflict, both sides as the case
  // says (on this disk), each node with the item it had, every file once.
  void expect_settled_as(Pair& p, const MoveBeforeAKill& c, const KilledMove& k) {
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front() << journal_text();
    p.ok();
    const bool other_end = !identities_last && c.end_where_no_identity_lasts;
    Tree end = other_end ? *c.end_where_no_identity_lasts : c.end;
    if (c.keeps_d) {
      end["D"] = "/";
      end["D/d.txt"] = "D";
    }
    EXPECT_EQ(p.local(), end) << journal_text();
    EXPECT_EQ(p.remote(), end) << journal_text();
    const auto& node_of = other_end && c.node_of_where_no_identity_lasts ? *c.node_of_where_no_identity_lasts : c.node_of;
    for (const auto& [now, was] : node_of) EXPECT_EQ(p.rid(now), k.ids.at(was)) << now << journal_text();
    if (!other_end) {
      for (const auto& [now, was] : c.made_node_of) EXPECT_EQ(p.rid(now), k.made_ids.at(was)) << now << journal_text();
    }
    each_file_once_in_its_node(p, other_end);
  }

  // A round killed the moment it has a file aside (exFAT through FUSE looks
  // aside where the others need not): where it was killed, its state is
  // lost as a kill loses it, else the round simply ran.
  static void round_killed_at_first_aside(Pair& p) {
    struct Killed {};
    const PairState unsaved = p.state;
    bool killed = false;
    p.aside_step = [&](std::string_view) {
      killed = true;
      throw Killed{};
    };
    try {
      (void)p.round();
    } catch (const Killed&) {
    }
    p.aside_step = nullptr;
    if (killed) p.state = unsaved;
  }

  // No node, live or in the server's trash, bears a name of the client's
  // own, none was ever listed to a device, and no device's folder has one.
  void no_own_names(const std::vector<const Pair*>& devices) {
    for (const auto& n : vaulto().nodes()) {
      EXPECT_FALSE(is_client_own_name(n.name)) << n.name << (n.trashed_at ? " in the trash" : "") << journal_text();
    }
    for (const auto& name : vaulto().listed_names()) EXPECT_FALSE(is_client_own_name(name)) << name << " was listed";
    for (const Pair* d : devices) {
      for (const auto& [k, _] : d->local()) EXPECT_FALSE(within_aside(k)) << k << " in " << d->root;
    }
  }

  // The cases: the move the killed round carried, what the user did after,
  // and how both sides end.
  std::vector<MoveBeforeAKill> moves_before_a_kill() {
    return {
      {"renamed, then swapped with another",
       [](Pair& p) { p.mv("a.txt", "c.txt"); },
       [](Pair& p) {
         p.mv("c.txt", "t");
         p.mv("b.txt", "c.txt");
         p.mv("t", "b.txt");
       },
       {{"b.txt", "A"}, {"c.txt", "B"}},
       {{"b.txt", "a.txt"}, {"c.txt", "b.txt"}}},
      {"moved into a folder, then renamed over another",
       [](Pair& p) { p.mv("a.txt", "D/a.txt"); },
       [](Pair& p) { p.mv("D/a.txt", "b.txt"); },
       {{"D", "/"}, {"b.txt", "A"}},
       {{"b.txt", "a.txt"}}},
      {"renamed, then back",
       [](Pair& p) { p.mv("a.txt", "c.txt"); },
       [](Pair& p) { p.mv("c.txt", "a.txt"); },
       {{"a.txt", "A"}, {"b.txt", "B"}},
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}},
      // The unsaved round also sent the new file up: known at the start,
      // the new file renamed over the moved one is that node moved.
      {"renamed over another beside a new file, which is then renamed over it",
       [](Pair& p) {
         p.mv("a.txt", "b.txt");
         p.put("n.txt", "N");
       },
       [](Pair& p) { p.mv("n.txt", "b.txt"); },
       {{"b.txt", "N"}},
       {},
       {{"b.txt", "n.txt"}}},
      // The new file was made where the moved one stood, whose base still
      // stood there at the start: once the move is known, so is the node.
      {"renamed beside a new file made at its place, which is then renamed",
       [](Pair& p) {
         p.mv("a.txt", "c.txt");
         p.put("a.txt", "N");
       },
       [](Pair& p) { p.mv("a.txt", "n.txt"); },
       {{"b.txt", "B"}, {"c.txt", "A"}, {"n.txt", "N"}},
       {{"b.txt", "b.txt"}, {"c.txt", "a.txt"}},
       {{"n.txt", "a.txt"}}},
      // Where no identity lasts the edited file is not proven the new one:
      // it goes up as new, and the new node stays at its place.
      {"renamed over another beside a new file, which is then renamed over it and edited",
       [](Pair& p) {
         p.mv("a.txt", "b.txt");
         p.put("n.txt", "N");
       },
       [](Pair& p) {
         p.mv("n.txt", "b.txt");
         p.put("b.txt", "N2");
       },
       {{"b.txt", "N2"}},
       {},
       {},
       true,
       false,
       Tree{{"b.txt", "N2"}, {"n.txt", "N"}}},
      // The unsaved round brought the server's edit of b.txt down; the
      // user then renamed it over a.txt, which so holds bytes only b.txt's
      // node has, and no saved base knows. The download's note proves the
      // bytes b.txt's: the rename is carried, never taken as a.txt's
      // version, and the edit does not come down again.
      {"a server edit brought down, then renamed over another",
       [](Pair& p) { p.rput("b.txt", "B, edited there"); },
       [](Pair& p) { p.mv("b.txt", "a.txt"); },
       {{"a.txt", "B, edited there"}},
       {{"a.txt", "b.txt"}}},
      // The same download, then the two files swapped: the file holding
      // the download's bytes is b.txt's node's, never a new item beside it
      // with that node kept under a conflict copy's name.
      {"a server edit brought down, then swapped with another",
       [](Pair& p) { p.rput("b.txt", "B, edited there"); },
       [](Pair& p) {
         p.mv("a.txt", "t");
         p.mv("b.txt", "a.txt");
         p.mv("t", "b.txt");
       },
       {{"a.txt", "B, edited there"}, {"b.txt", "A"}},
       {{"a.txt", "b.txt"}, {"b.txt", "a.txt"}}},
      // The same download edited here before the swap: where the identity
      // lasts it proves the edited file b.txt's; elsewhere only a.txt's bytes
      // are found again, the edited file goes up as new, and b.txt's node,
      // whose server version the note shows already brought down here, is
      // deleted (its history in the server's trash), never kept under a
      // conflict copy's name.
      {"a server edit brought down, then edited here and swapped with another",
       [](Pair& p) { p.rput("b.txt", "B, edited there"); },
       [](Pair& p) {
         p.put("b.txt", "B, edited there, then here");
         p.mv("a.txt", "t");
         p.mv("b.txt", "a.txt");
         p.mv("t", "b.txt");
       },
       {{"a.txt", "B, edited there, then here"}, {"b.txt", "A"}},
       {{"a.txt", "b.txt"}, {"b.txt", "a.txt"}},
       {},
       true,
       false,
       Tree{{"a.txt", "B, edited there, then here"}, {"b.txt", "A"}},
       std::map<std::string, std::string>{{"b.txt", "a.txt"}}},
      // A round before had set a.txt's node aside and stopped, with no
      // move of it sent; the user then renamed b.txt over a.txt while the
      // server edited b.txt.
      {"renamed over another whose node a stopped round had set aside, its node edited there",
       [](Pair&) {},
       [](Pair& p) {
         p.rmv("a.txt", "a.txt.zelvane-moving-0badcafe");
         p.mv("b.txt", "a.txt");
         p.rput("b.txt", "B, edited there");
       },
       {{"a.txt", "B, edited there"}},
       {{"a.txt", "b.txt"}}},
      // A new version sent: its base's old bytes would make the moved file
      // look edited on both sides, and the version come down again.
      {"edited, then renamed",
       [](Pair& p) { p.put("a.txt", "A2"); },
       [](Pair& p) { p.mv("a.txt", "c.txt"); },
       {{"b.txt", "B"}, {"c.txt", "A2"}},
       {{"b.txt", "b.txt"}, {"c.txt", "a.txt"}}},
      // The unsaved round carried the server's rename here; where no
      // identity lasts, only its note tells the file at the new place the
      // node's, so the user's edit there is that node's version, never a new
      // file kept beside it as a conflict copy.
      {"renamed by the server, then edited",
       [](Pair& p) { p.rmv("a.txt", "c.txt"); },
       [](Pair& p) { p.put("c.txt", "A2"); },
       {{"b.txt", "B"}, {"c.txt", "A2"}},
       {{"b.txt", "b.txt"}, {"c.txt", "a.txt"}}},
      // The same, with the edit sent by a second round killed too: its note
      // is all that knows the node at its new place with the new bytes (the
      // saved state still has it at its old one), so the file renamed on is
      // still that node, never a second node holding the same edit.
      {"renamed by the server, then edited in a second killed round, then renamed",
       [](Pair& p) { p.rmv("a.txt", "c.txt"); },
       [](Pair& p) {
         p.put("c.txt", "A2");
         round_killed_before_its_state(p);
         p.mv("c.txt", "e.txt");
       },
       {{"b.txt", "B"}, {"e.txt", "A2"}},
       {{"b.txt", "b.txt"}, {"e.txt", "a.txt"}}},
      // A second killed round sent the user's rename of it: the first note
      // brings the base to where that move's note starts. Where no identity
      // lasts, the file edited at a recalled move's place goes up as new
      // (the node deleted as replaced, its history in the server's trash).
      {"renamed by the server, then renamed here in a second killed round, then edited",
       [](Pair& p) { p.rmv("a.txt", "c.txt"); },
       [](Pair& p) {
         p.mv("c.txt", "e.txt");
         round_killed_before_its_state(p);
         p.put("e.txt", "A2");
       },
       {{"b.txt", "B"}, {"e.txt", "A2"}},
       {{"b.txt", "b.txt"}, {"e.txt", "a.txt"}},
       {},
       true,
       false,
       Tree{{"b.txt", "B"}, {"e.txt", "A2"}},
       std::map<std::string, std::string>{{"b.txt", "b.txt"}}},
      // The same for a folder the server renamed: the saved bases below it
      // go with its note.
      {"a folder renamed by the server, then its file edited",
       [](Pair& p) { p.rmv("D", "E"); },
       [](Pair& p) { p.put("E/d.txt", "D2"); },
       {{"a.txt", "A"}, {"b.txt", "B"}, {"E", "/"}, {"E/d.txt", "D2"}},
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}, {"E", "D"}},
       {},
       false},
      // The file's edit sent by a second killed round: its note stands
      // below the folder's, in the order both were sent.
      {"a folder renamed by the server, then its file edited in a second killed round, then renamed",
       [](Pair& p) { p.rmv("D", "E"); },
       [](Pair& p) {
         p.put("E/d.txt", "D2");
         round_killed_before_its_state(p);
         p.mv("E/d.txt", "E/e.txt");
       },
       {{"a.txt", "A"}, {"b.txt", "B"}, {"E", "/"}, {"E/e.txt", "D2"}},
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}, {"E", "D"}},
       {},
       false},
      // A folder made and a file sent up into it, then the folder renamed.
      {"a new folder with a new file, then the folder renamed",
       [](Pair& p) {
         p.mkdir("E");
         p.put("E/e.txt", "E");
       },
       [](Pair& p) { p.mv("E", "F"); },
       {{"a.txt", "A"}, {"b.txt", "B"}, {"F", "/"}, {"F/e.txt", "E"}},
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}},
       {{"F", "E"}, {"F/e.txt", "E/e.txt"}}},
      // The new file's base, recalled below the folder's new place, is no
      // other item's there: the folder's move is still put back.
      {"a folder renamed and a new file put in it, then that file renamed",
       [](Pair& p) {
         p.mv("D", "E");
         p.put("E/n.txt", "N");
       },
       [](Pair& p) { p.mv("E/n.txt", "E/m.txt"); },
       {{"a.txt", "A"}, {"b.txt", "B"}, {"E", "/"}, {"E/d.txt", "D"}, {"E/m.txt", "N"}},
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}, {"E", "D"}},
       {{"E/m.txt", "E/n.txt"}},
       false},
      // The server deleted b.txt's node while the user renamed it over
      // a.txt: the unsaved round sent the file up as a new node. Its old
      // base still claims the file's identity at the start; the new node's
      // file renamed over another is still that node, never the other's
      // version.
      {"renamed over another while the server deleted it, then renamed over a third",
       [](Pair& p) {
         p.rrm("b.txt");
         p.mv("b.txt", "a.txt");
       },
       [](Pair& p) { p.mv("a.txt", "D/d.txt"); },
       {{"D", "/"}, {"D/d.txt", "B"}},
       {},
       {{"D/d.txt", "a.txt"}},
       false},
      // A round before had set a.txt's node aside and stopped; the unsaved
      // round moved b.txt's node onto its place and ended as it brought
      // that node's server edit down, before it deleted the node aside.
      {"renamed over another whose node a stopped round had set aside",
       [this](Pair& p) {
         p.rmv("a.txt", "a.txt.zelvane-moving-0badcafe");
         p.mv("b.txt", "a.txt");
         p.rput("b.txt", "B, edited there");
         server().fault("GET", "/api/v1/vaulto/nodes/{id}/content", fake::Fault::with_status(500));
       },
       [this](Pair&) { server().clear_faults(); },
       {{"a.txt", "B, edited there"}},
       {{"a.txt", "b.txt"}},
       {},
       true,
       true},
    };
  }
};

// The round that carried the user's move, new file, folder or edit is killed
// before its state is saved; the user then swaps, renames or renames over
// here.
TEST_F(StoppedRounds, AMoveThatReachedTheServerBeforeAKillIsKnownAtTheStart) {
  const std::vector<MoveBeforeAKill> cases = moves_before_a_kill();
  on_each_disk([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& p = pair();
      const KilledMove k = move_in_a_killed_round(p, c);
      c.after(p);
      expect_settled_as(p, c, k);
      start_afresh();
    }
  });
}

// Three files of one size rotated while the server deletes one of them;
// two of them share their time (whole seconds, as exFAT keeps them), and
// one is saved again while the round waits. That round sends the file now
// at the deleted one's place up as new and ends on the server's error
// before its state is saved. Its note records that place's base anew; the
// file renamed over the one whose size and time it shares is still read,
// never taken for that one unchanged: both sides end alike.
TEST_F(StoppedRounds, ARotationBesideAServerDeletionThenAStopLeavesNoFileTakenForAnother) {
  on_each_disk([&] {
    auto& p = pair();
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    p.put("c.txt", "C");
    const auto t = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
                   std::chrono::seconds(20);
    std::filesystem::last_write_time(p.at("a.txt"), t);
    std::filesystem::last_write_time(p.at("c.txt"), t);
    std::filesystem::last_write_time(p.at("b.txt"), t - std::chrono::seconds(5));
    p.ok();
    p.ok();
    p.rrm("c.txt");
    p.mv("c.txt", "t");
    p.mv("b.txt", "c.txt");
    p.mv("a.txt", "b.txt");
    p.mv("t", "a.txt");
    server().fault("DELETE", "/api/v1/vaulto/nodes/{id}", fake::Fault::with_status(500));
    const PairState unsaved = p.state;
    (void)p.round_after_walk([&] { p.put("b.txt", "A2"); });
    p.state = unsaved;
    server().clear_faults();
    for (int i = 0; i < 3; ++i) p.ok();
    EXPECT_EQ(p.local(), (Tree{{"a.txt", "C"}, {"b.txt", "A2"}, {"c.txt", "B"}})) << journal_text();
    EXPECT_EQ(p.remote(), p.local()) << journal_text();
    each_file_once_in_its_node(p, true);
    start_afresh();
  });
}

// A round before had set a.txt's node aside and stopped; the user renamed
// b.txt over a.txt while the server edited b.txt, and the round that
// follows is killed the moment it has a file aside (exFAT through FUSE
// looks aside here; the others need not): its next start, and
// the second device after it, see no name of the client's own.
TEST_F(StoppedRounds, ASetAsideNodeRenamedOverThenAKillWithAFileAsideLeavesNoNameOfItsOwn) {
  on_each_disk([&] {
    auto& p = pair();
    auto& other = second_device(p);
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    p.ok();
    other.ok();
    const auto b_node = p.rid("b.txt");
    p.rmv("a.txt", "a.txt.zelvane-moving-0badcafe");
    p.mv("b.txt", "a.txt");
    p.rput("b.txt", "B, edited there");
    round_killed_at_first_aside(p);
    for (int i = 0; i < 2; ++i) {
      p.ok();
      other.ok();
    }
    EXPECT_EQ(p.local(), (Tree{{"a.txt", "B, edited there"}})) << journal_text();
    EXPECT_EQ(p.remote(), p.local()) << journal_text();
    EXPECT_EQ(other.local(), p.local()) << journal_text();
    EXPECT_EQ(p.rid("a.txt"), b_node);
    each_file_once_in_its_node(p);
    start_afresh();
  });
}

// The server moved b.txt's node onto a place where the user made a folder:
// the unsaved round kept the folder as a conflict copy and fetched the node
// anew there, and its saved base still stands at b.txt. The fetched file,
// renamed over a.txt, is b.txt's node's: a.txt's node never takes its bytes.
TEST_F(StoppedRounds, AServerMoveFetchedAnewBeforeAKillThenRenamedOverAnotherKeepsItsNode) {
  on_each_disk([&] {
    auto& p = pair();
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    p.ok();
    const auto b_node = p.rid("b.txt");
    p.rmv("b.txt", "c.txt");
    p.mkdir("c.txt");
    round_killed_before_its_state(p);
    ASSERT_EQ(p.local().at("c.txt"), "B") << journal_text();
    p.mv("c.txt", "a.txt");
    settles_keeping(p, {"B"});
    if (identities_last) {
      EXPECT_EQ(p.rid("a.txt"), b_node) << journal_text();
    }
    each_file_once_in_its_node(p, /*a_duplicate_allowed=*/!identities_last);
    start_afresh();
  });
}

// The unsaved round sent a new file up; the user then swaps it with a file
// made since and edits it at its new place. Where no identity lasts, the note of the new node may not
// stand for the other file now at its place: the node would take that
// file's bytes as its next version. Conflict copies are a sound end there,
// so only the nodes' histories and the versions are held to.
TEST_F(StoppedRounds, ANewFileSwappedAfterAKillWithAFileMadeSinceKeepsItsNodeToItself) {
  on_each_disk([&] {
    auto& p = pair();
    p.put("a.txt", "A1");
    p.ok();
    p.put("b.txt", "B1");
    round_killed_before_its_state(p);
    p.put("n.txt", "N1");
    p.mv("n.txt", "swap.part");
    p.mv("b.txt", "n.txt");
    p.mv("swap.part", "b.txt");
    p.put("n.txt", "B2");
    settles_keeping(p, {"A1", "B2", "N1"});
    each_file_once_in_its_node(p, /*a_duplicate_allowed=*/true);
    start_afresh();
  });
}

// The user put a synced file into a folder made where another synced file
// was (the server keeps that file, so the folder is kept as a conflict copy
// and the moved file goes up in it as new) and wrote a new file at its old
// place; the round is killed the moment it has a file aside, after that
// upload and before the old node's deletion. The next start knows the node
// it made, and still takes the file at the old place for another file:
// never a version of the node whose bytes went into the folder.
TEST_F(StoppedRounds, AFileTakenForAnotherBeforeAKillWithAFileAsideStaysAnother) {
  on_each_disk([&] {
    auto& p = pair();
    p.put("b.txt", "B1");
    p.put("d", "D1");
    p.put("e.txt", "E1");
    p.ok();
    const auto b_node = p.rid("b.txt");
    p.rm("d");
    p.mkdir("d");
    p.mv("b.txt", "d/b.txt");
    p.put("b.txt", "N1");
    p.rput("e.txt", "E2");
    round_killed_at_first_aside(p);
    settles_keeping(p, {"B1", "D1", "E2", "N1"});
    if (const auto at = p.remote().find("b.txt"); at != p.remote().end() && at->second == "N1") {
      EXPECT_NE(p.rid("b.txt"), b_node) << journal_text();
    }
    each_file_once_in_its_node(p);
    start_afresh();
  });
}

// Three files rotated here while the server deletes one of them, with a
// second device syncing after: the ring is carried as far as the server
// lets it, and no set-aside name is left on the server, listed to the
// other device, or made in either folder.
TEST_F(StoppedRounds, ARotationBesideAServerDeletionLeavesNoNameOfItsOwn) {
  on_each_disk([&] {
    for (const char* gone : {"a.txt", "b.txt", "c.txt"}) {
      SCOPED_TRACE(std::string("the server deletes ") + gone);
      auto& p = pair();
      auto& other = second_device(p);
      p.put("a.txt", "A");
      p.put("b.txt", "B");
      p.put("c.txt", "C");
      p.ok();
      other.ok();
      p.mv("a.txt", "t");
      p.mv("b.txt", "a.txt");
      p.mv("c.txt", "b.txt");
      p.mv("t", "c.txt");
      p.rrm(gone);
      const auto s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      no_own_names({&p, &other});
      for (int i = 0; i < 3; ++i) {
        p.ok();
        other.ok();
      }
      no_own_names({&p, &other});
      EXPECT_EQ(p.local(), p.remote()) << journal_text();
      EXPECT_EQ(other.local(), p.remote()) << journal_text();
      // Every content is kept, on the server or in the trash (the server's
      // deletion may rightly take the file it deleted).
      for (const char* content : {"A", "B", "C"}) {
        bool kept = false;
        for (const Tree& t : {p.remote(), p.trash(), other.trash()}) {
          for (const auto& [_, v] : t) kept = kept || v == content;
        }
        EXPECT_TRUE(kept) << content << journal_text();
      }
      each_file_once_in_its_node(p);
      start_afresh();
    }
  });
}

// A killed round's notes past their bound (a first sync of a large tree
// with long paths): those that fit are still known at the start, so a new
// file that round sent up, then renamed over another here, keeps its node
// and goes up once.
TEST_F(StoppedRounds, NotesPastTheirBoundKeepThoseThatFit) {
  auto& p = pair();
  p.put("a.txt", "A");
  p.ok();
  p.put("n.txt", "N");
  round_killed_before_its_state(p);
  const auto made = p.rid("n.txt");
  {
    std::ofstream notes(p.root / ".zelvane-sync" / "sent-moves", std::ios::app | std::ios::binary);
    const std::string filler(std::size_t{1} << 20, 'x');  // no note: passed over
    for (std::size_t n = 0; n <= kMaxSentNotesBytes; n += filler.size() + 1) notes << filler << '\n';
  }
  p.mv("n.txt", "a.txt");
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  p.ok();
  EXPECT_EQ(p.local(), (Tree{{"a.txt", "N"}})) << journal_text();
  EXPECT_EQ(p.remote(), p.local()) << journal_text();
  EXPECT_EQ(p.rid("a.txt"), made) << journal_text();
  each_file_once_in_its_node(p);
}

}  // namespace
}  // namespace zelvane::sync::testing
