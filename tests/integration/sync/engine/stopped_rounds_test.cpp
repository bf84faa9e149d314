// Rounds the program did not finish: a round whose moves reached the server
// but whose state was never saved (killed at its end), then more moves here;
// and a rotation whose ring the server breaks by deleting one of its files.
// On the test's own folder (identities last), an overlay and exFAT through
// FUSE (they do not). The next round knows the move as done: each file keeps
// its node, no node holds two files, no content lives twice, no conflict
// copy appears, and no name of the client's own reaches the server, its
// trash, or another device.

#include <set>

#include "engine_fixture.hpp"
#include "support/mounts.hpp"
#include "sync/remote/own_names.hpp"

namespace zelvane::sync::testing {
namespace {

class StoppedRounds : public EngineTest {
 protected:
  template <class Run>
  void on_each_disk(Run&& run) {
    {
      SCOPED_TRACE("on the test's own folder");
      run();
    }
    on_mounted_kinds([&](test::Mount::Kind) { run(); });
  }

  // Each content lives once on the server, in one node, and no node ever
  // held two files (every content starts with its file's letter).
  void each_file_once_in_its_node(const Pair& p, bool one_content_twice = false) {
    std::set<std::string> contents;
    for (const auto& [path, content] : p.remote()) {
      if (content == "/" || one_content_twice) continue;
      EXPECT_TRUE(contents.insert(content).second) << content << " lives twice" << journal_text();
    }
    for (const auto& [id, versions] : vaulto().histories()) {
      std::set<std::string> files;
      for (const auto& v : versions) files.insert(v.head.substr(0, 1));
      EXPECT_LE(files.size(), 1u) << "node " << id << " held two files" << journal_text();
    }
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
};

// The round that carried the user's move is killed before its state is
// saved; the user then swaps, rotates or renames over here.
TEST_F(StoppedRounds, AMoveThatReachedTheServerBeforeAKillIsKnownAtTheStart) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> move;   // carried by the unsaved round
    std::function<void(Pair&)> after;  // then, before the next round
    Tree end;                          // path -> content after
    std::map<std::string, std::string> node_of;  // path after -> path its node had at first
    bool unsaved_round_fails = false;            // it ends on the server's error, not at its end
    bool one_content_twice = false;              // a duplicate where nothing proves a move
  };
  const std::vector<Case> cases = {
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
      // The unsaved round also sent the new file up; only its lost state
      // knew the file's identity, so the new file renamed over the moved
      // one looked like that one saved by rename.
      {"renamed over another beside a new file, which is then renamed over it and edited",
       [](Pair& p) {
         p.mv("a.txt", "b.txt");
         p.put("n.txt", "N");
       },
       [](Pair& p) {
         p.mv("n.txt", "b.txt");
         p.put("b.txt", "N2");
       },
       {{"b.txt", "N2"}, {"n.txt", "N"}},
       {}},
      // The unsaved round brought the server's edit of b.txt down; the
      // user then renamed it over a.txt, which so holds bytes only b.txt's
      // node has, and no saved base knows. Nothing proves it b.txt's file
      // (it may be a copy): it goes up as new, never as a.txt's version,
      // and b.txt's edit, which this device seems never to have had, comes
      // down again beside it.
      {"a server edit brought down, then renamed over another",
       [](Pair& p) { p.rput("b.txt", "B, edited there"); },
       [](Pair& p) { p.mv("b.txt", "a.txt"); },
       {{"a.txt", "B, edited there"}, {"b.txt", "B, edited there"}},
       {{"b.txt", "b.txt"}},
       false,
       true},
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
       true},
  };
  on_each_disk([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& p = pair();
      p.put("a.txt", "A");
      p.put("b.txt", "B");
      p.mkdir("D");
      p.ok();
      const auto ids = p.rids({"a.txt", "b.txt"});
      c.move(p);
      const PairState unsaved = p.state;
      if (c.unsaved_round_fails) {
        EXPECT_FALSE(p.round());
      } else {
        p.ok();
      }
      p.state = unsaved;
      c.after(p);
      const auto s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front() << journal_text();
      p.ok();
      Tree end = c.end;
      if (!end.contains("D")) end["D"] = "/";
      EXPECT_EQ(p.local(), end) << journal_text();
      EXPECT_EQ(p.remote(), end) << journal_text();
      for (const auto& [now, was] : c.node_of) EXPECT_EQ(p.rid(now), ids.at(was)) << now << journal_text();
      each_file_once_in_its_node(p, c.one_content_twice);
      start_afresh();
    }
  });
}

// A round before had set a.txt's node aside and stopped; the user renamed
// b.txt over a.txt while the server edited b.txt, and the round that
// follows is killed the moment it has a file aside (exFAT through FUSE
// looks aside here; the others need not): its next start, and
// the second device after it, see no name of the client's own.
TEST_F(StoppedRounds, ASetAsideNodeRenamedOverThenAKillWithAFileAsideLeavesNoNameOfItsOwn) {
  struct Killed {};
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

}  // namespace
}  // namespace zelvane::sync::testing
