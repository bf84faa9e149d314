// Items told by their identity (the inode with its stamp) through the round,
// with inodes the disk really gives again: a folder removed and another made
// with a child name of its own, a file saved atomically beside a new file of
// a name sync cannot carry, swaps and a rotation (also with a server edit in
// the round, and after a round that stopped between its renames), and a
// state file from before identities were kept beside a large folder of a name
// sync cannot carry. Nothing of one item is ever written into another's node.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "engine_fixture.hpp"
#include "sync/engine/moves.hpp"

namespace zelvane::sync::testing {
namespace {

std::uint64_t inode_now(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class IdentityMoves : public EngineTest {};

// Folder A {a.txt, b.txt} is synced; the user removes it and makes B with an
// a.txt of its own, which most often gets A's inode. A goes to the server's
// trash, B is new; a server edit of A/a.txt in that round brings A back with
// the edit and never reaches B. An empty folder the same.
TEST_F(IdentityMoves, AFolderRemovedAndAnotherMadeIsNeverTakenForIt) {
  struct Case {
    const char* name;
    bool empty;
    bool server_edit;
  };
  int reused = 0;
  for (const Case c : {Case{"with a shared child name", false, false},
                       Case{"with a server edit", false, true}, Case{"empty folders", true, false}}) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    if (c.empty) {
      p.mkdir("A");
    } else {
      p.put("A/a.txt", "A a");
      p.put("A/b.txt", "A b");
    }
    p.ok();
    const auto a_ids = p.rids(c.empty ? std::vector<std::string>{"A"} : std::vector<std::string>{"A", "A/a.txt"});
    const std::uint64_t a_ino = inode_now(p.at("A"));
    p.rm("A");
    c.empty ? p.mkdir("B") : p.put("B/a.txt", "B's own a");
    reused += inode_now(p.at("B")) == a_ino ? 1 : 0;
    if (c.server_edit) p.rput("A/a.txt", "A a, server");
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 0u) << journal_text();
    EXPECT_TRUE(s.conflicts.empty());
    EXPECT_NE(p.rid("B"), a_ids.at("A"));
    if (!c.empty) {
      EXPECT_NE(p.rid("B/a.txt"), a_ids.at("A/a.txt"));
    }
    Tree want;
    if (c.empty) {
      want = {{"B", "/"}};
    } else {
      want = {{"B", "/"}, {"B/a.txt", "B's own a"}};
    }
    if (c.server_edit) {
      want["A"] = "/";
      want["A/a.txt"] = "A a, server";
      EXPECT_EQ(p.rid("A/a.txt"), a_ids.at("A/a.txt"));
    }
    EXPECT_EQ(p.remote(), want) << journal_text();
    EXPECT_EQ(p.local(), want);
  }
  RecordProperty("inodes_given_again", reused);
}

// x.txt saved by writing a new file and renaming it over the old, then a new
// file of a name sync cannot carry made, which most often takes x.txt's old
// inode: x.txt's new content goes up as its next version, and a server edit
// later comes down into it; nothing is held.
TEST_F(IdentityMoves, AnAtomicSaveBesideANewFileOfAForeignNameGoesUp) {
  auto& p = pair();
  p.put("x.txt", "version 1");
  p.ok();
  const auto x = p.rid("x.txt");
  p.put("x.txt.new", "version 2");
  p.mv("x.txt.new", "x.txt");
  p.put("r\xe9sum\xe9.txt", "not UTF-8");
  auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.held, 0u);
  EXPECT_TRUE(s.blocked_paths.empty());
  EXPECT_EQ(p.rid("x.txt"), x);
  EXPECT_EQ(p.remote(), (Tree{{"x.txt", "version 2"}}));
  p.rput("x.txt", "version 3, server");
  s = p.ok();
  EXPECT_EQ(s.downloaded, 1u);
  EXPECT_EQ(read_all(p.at("x.txt")), "version 3, server");
}

// Swaps through a temporary name and a rotation of three, in one round: each
// item keeps its node (history), nothing is uploaded, and a server edit made
// in that round lands in the item it was made to. Also when a round stopped
// after it set one node aside: the next round goes on from there.
TEST_F(IdentityMoves, SwapsAndRotationsKeepEachItemItsNode) {
  struct Case {
    const char* name;
    std::vector<std::string> items;                          // synced first, with their content
    std::vector<std::pair<std::string, std::string>> moves;  // the user's renames, in order
    std::map<std::string, std::string> now_at;               // item -> where it is after
  };
  const auto files = [](std::vector<std::string> names) { return names; };
  const std::vector<Case> cases = {
      {"two files swapped", files({"A.txt", "B.txt"}), {{"A.txt", "T"}, {"B.txt", "A.txt"}, {"T", "B.txt"}},
       {{"A.txt", "B.txt"}, {"B.txt", "A.txt"}}},
      {"two folders of the same child names swapped", files({"A/a.txt", "A/b.txt", "B/a.txt", "B/b.txt"}),
       {{"A", "T"}, {"B", "A"}, {"T", "B"}},
       {{"A", "B"}, {"B", "A"}, {"A/a.txt", "B/a.txt"}, {"B/a.txt", "A/a.txt"}, {"A/b.txt", "B/b.txt"}}},
      {"three folders rotated", files({"A/a.txt", "B/a.txt", "C/a.txt"}),
       {{"A", "T"}, {"C", "A"}, {"B", "C"}, {"T", "B"}},
       {{"A", "B"}, {"B", "C"}, {"C", "A"}, {"A/a.txt", "B/a.txt"}, {"C/a.txt", "A/a.txt"}}},
      {"a file renamed over another", files({"A.txt", "B.txt"}), {{"B.txt", "A.txt"}}, {{"B.txt", "A.txt"}}},
  };
  for (const auto& c : cases) {
    for (const int variant : {0, 1, 2}) {  // plain; with a server edit; after a stopped round
      SCOPED_TRACE(std::string(c.name) + (variant == 1 ? ", with a server edit" : variant == 2 ? ", stopped" : ""));
      auto& p = pair();
      for (const auto& f : c.items) p.put(f, "content of " + f);
      p.ok();
      std::vector<std::string> synced;
      for (const auto& [was, _] : c.now_at) synced.push_back(was);
      const auto before = p.rids(synced);
      const PairState saved = p.state;
      for (const auto& [from, to] : c.moves) {
        if (std::filesystem::exists(p.at(to))) std::filesystem::remove_all(p.at(to));
        p.mv(from, to);
      }
      // The first item whose path is a file: its server edit must follow it.
      std::string edited;
      for (const auto& [was, _] : c.now_at) {
        if (was.ends_with(".txt")) {
          edited = was;
          break;
        }
      }
      if (variant == 1) p.rput(edited, "server edit of " + edited);
      if (variant == 2) {
        // A round set the node at the first destination aside and stopped
        // before its state was saved.
        const std::string first_to = c.now_at.begin()->second;
        p.rmv(first_to, first_to + ".zelvane-moving-0123abcd");
        p.state = saved;
      }
      server().clear_journal();
      const auto s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front();
      EXPECT_EQ(s.uploaded, 0u) << journal_text();
      for (const auto& [was, now] : c.now_at) {
        EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was << "'s node" << journal_text();
      }
      Tree want = p.local();
      if (variant == 1) {
        const std::string there = c.now_at.at(edited);
        EXPECT_EQ(want[there], "server edit of " + edited) << journal_text();
      }
      for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
      EXPECT_EQ(p.remote(), p.local()) << journal_text();
      const auto q = p.ok();
      EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_remote, 0u);
    }
  }
}

// A state file from before identities were kept: folder L/F renamed to a
// name that is not UTF-8 and a new L/F made, beside such a folder far larger
// than the look's budget. The renamed folder is found by its files at their
// places and held; nothing of it is deleted, and the new L/F waits, counted.
// Should the look run out before it can tell, the folder is held all the same.
TEST_F(IdentityMoves, AnOldStateFileBesideALargeForeignFolderHoldsTheRenamedFolder) {
  auto& p = pair();
  p.put("L/F/one.txt", "one");
  p.put("L/F/sub/two.txt", "two");
  const auto big = p.at("L/Archiv\xe9");
  std::filesystem::create_directories(big);
  for (int i = 0; i < 200; ++i) std::ofstream(big / ("f" + std::to_string(i))) << i;
  p.ok();
  const auto ids = p.rids({"L/F", "L/F/one.txt", "L/F/sub/two.txt"});
  forget_folder_inodes(p);
  if (HasFatalFailure()) return;
  p.mv("L/F", "L/F\xe9");
  p.put("L/F/new.txt", "new");
  // Fewer items than the large folder holds: its own files' places are
  // looked at first.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{50}}) {
    SCOPED_TRACE(budget == 0 ? "no budget left" : "a budget smaller than the large folder");
    ForeignNames foreign;
    auto tree = scan_local_tree(p.root, {}, &foreign);
    ASSERT_TRUE(tree);
    RoundStats stats;
    auto safe = SafeRoot::open(p.root);
    ASSERT_TRUE(safe);
    PairState copy = p.state;
    RoundContext look_ctx{copy, "testpc", session, p.config, nullptr, nullptr, DeleteDecision::None, core::Lang::En};
    RoundWork w(look_ctx, stats, *safe, clock, std::move(*tree));
    const PathSet undecided = learn_held_folder_inodes(w, foreign, budget);
    if (budget == 0) {
      EXPECT_EQ(undecided, (PathSet{"L/F"}));
      continue;
    }
    EXPECT_TRUE(undecided.empty());
    EXPECT_EQ(copy.entries.at("L/F").ino, inode_now(p.at("L/F\xe9")));
  }
  server().clear_journal();
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
  EXPECT_EQ(p.rids({"L/F", "L/F/one.txt", "L/F/sub/two.txt"}), ids);
  EXPECT_GE(s.held, 2u) << "the held folder and what waits at its place";
  EXPECT_EQ(p.remote().count("L/F/new.txt"), 0u);
}

// The server renames folder A while the user, after the walk, removes A and
// makes a new A of their own: the server's rename is carried only onto the
// folder the walk saw, never onto the new one, and neither folder's files go
// into the other's node or are lost.
TEST_F(IdentityMoves, AServerRenameIsNeverCarriedOntoAFolderMadeSinceTheWalk) {
  auto& p = pair();
  p.put("A/a.txt", "A a");
  p.ok();
  const auto a_ids = p.rids({"A", "A/a.txt"});
  p.rmv("A", "A2");
  const auto r = p.round_after_walk([&] {
    p.rm("A");
    p.put("A/x.txt", "the user's new A");
  });
  ASSERT_TRUE(r) << r.error().text();
  for (int i = 0; i < 3; ++i) p.ok();
  const Tree want = {{"A", "/"}, {"A/x.txt", "the user's new A"}, {"A2", "/"}, {"A2/a.txt", "A a"}};
  EXPECT_EQ(p.local(), want) << journal_text();
  EXPECT_EQ(p.remote(), want) << journal_text();
  EXPECT_EQ(p.rid("A2"), a_ids.at("A"));
  EXPECT_EQ(p.rid("A2/a.txt"), a_ids.at("A/a.txt"));
}

// P/D/a.txt and P/D/b.txt swapped, then the tree moved as a file manager
// moves it across devices (`cp -a P Q; rm -rf P; cp -a Q R; rm -rf Q`):
// every item has a new identity, which proves only that it is new, so each
// is looked for by what it holds, and the swap inside is a swap: each node
// keeps its own file, never the other's as a version. With the client
// stopped throughout, and with a round between the two copies. With a
// server rename of P/S meanwhile, R/S is a copy the user made that only its
// content ties to P/S's node: it stays where the user put it and goes up as
// new, and the node comes down where the server renamed it (a duplicate,
// never the user's folder renamed or trashed). So does R itself when the
// server renames P. On the test's own folder, an
// overlay and exFAT through FUSE.
TEST_F(IdentityMoves, ASwapInsideATreeCopiedAndRemovedIsASwap) {
  struct Case {
    const char* name;
    bool round_between;
    bool server_rename;
    bool server_renames_p = false;
  };
  const auto copy_tree = [](Pair& p, const std::string& from, const std::string& to) {
    const std::string cmd = "cp -a '" + p.at(from).string() + "' '" + p.at(to).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    p.rm(from);
  };
  const auto run = [&](bool own_folder) {
    for (const Case c : {Case{"stopped", false, false}, Case{"a round between the copies", true, false},
                         Case{"with a server rename of P/S", false, true},
                         Case{"with a server rename of P", false, false, true}}) {
      SCOPED_TRACE(c.name);
      start_afresh();
      auto& p = pair();
      p.put("P/D/a.txt", "A");
      p.put("P/D/b.txt", "B");
      p.put("P/S/s.txt", "S");
      p.ok();
      std::map<std::string, std::string> ids;  // content -> node
      for (const auto& [path, content] : p.remote()) {
        if (content != "/") ids[content] = p.rid(path).value_or("");
      }
      p.mv("P/D/a.txt", "P/D/t");
      p.mv("P/D/b.txt", "P/D/a.txt");
      p.mv("P/D/t", "P/D/b.txt");
      copy_tree(p, "P", "Q");
      if (c.round_between) p.ok();
      copy_tree(p, "Q", "R");
      if (c.server_rename) p.rmv("P/S", "P/S2");
      if (c.server_renames_p) p.rmv("P", "P2");
      p.ok();
      p.ok();
      EXPECT_EQ(p.local(), p.remote()) << journal_text();
      // Where identity lasts, each file keeps its node; where none does,
      // files of one size swapped are told apart only where their times
      // differ, else each goes up as new. Never another file's node.
      for (const auto& [path, content] : p.remote()) {
        if (content == "/" || (c.server_rename && path == "R/S/s.txt")) continue;
        if (c.server_renames_p && path.starts_with("R/")) continue;
        const auto id = p.rid(path).value_or("");
        if (!own_folder && id != ids.at(content)) {
          for (const auto& [other, other_id] : ids) EXPECT_NE(id, other_id) << path << " holds " << content;
          continue;
        }
        EXPECT_EQ(id, ids.at(content)) << path << " holds " << content << " under another node" << journal_text();
      }
      for (const auto& [id, versions] : vaulto().histories()) {
        std::set<std::string> files;
        for (const auto& v : versions) files.insert(v.head.substr(0, 1));
        EXPECT_LE(files.size(), 1u) << "node " << id << " held two files" << journal_text();
      }
      EXPECT_EQ(p.local().count("R/S/s.txt"), 1u) << "the user's copy left its place" << journal_text();
      if (c.server_rename) {
        EXPECT_EQ(p.rid("R/S2/s.txt"), ids.at("S")) << journal_text();
        EXPECT_NE(p.rid("R/S/s.txt"), ids.at("S")) << journal_text();
      }
      if (c.server_renames_p) {
        EXPECT_EQ(p.rid("P2/S/s.txt"), ids.at("S")) << journal_text();
        EXPECT_NE(p.rid("R/S/s.txt"), ids.at("S")) << journal_text();
      }
    }
  };
  run(true);
  on_mounted_kinds([&](test::Mount::Kind) { run(false); });
}

}  // namespace
}  // namespace zelvane::sync::testing
