// Folders the user moves, told by what they are rather than by their child
// names: two folders of the same names moved together, a copy made beside
// the original, a base from a state file that kept no folder inodes, a
// folder holding an item sync cannot carry, and an inode a new folder may
// have been given.

#include <functional>
#include <sys/stat.h>

#include "engine_fixture.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync::testing {
namespace {

bool among(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class FolderMovesTest : public EngineTest {
 protected:
  // A move found and carried as one: the round sent no file up again and
  // deleted no node.
  void expect_nothing_sent_anew(const RoundStats& s) {
    EXPECT_EQ(s.uploaded, 0u) << journal_text();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
  }

  // Each item synced at a path before (`before`, path -> node) is that same
  // node at its path now (`moved`, path before -> path now).
  static void expect_nodes_followed(const Pair& p, const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& moved) {
    for (const auto& [was, now] : moved) EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was;
  }

  // Settled: the next round carries nothing.
  static void expect_settled(Pair& p) {
    const auto quiet = p.ok();
    EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_local + quiet.deleted_remote, 0u);
  }

  // Every request but the reads since the journal was last cleared, in
  // order, with each node named by the path it synced at (`ids`, path ->
  // node), each node made in the round by "new", and the parts of a name
  // that vary from run to run by a mark.
  std::vector<std::string> requests_sent(const std::map<std::string, std::string>& ids) {
    std::vector<std::string> sent;
    static const std::regex node(R"([0-9a-f]{8}-[0-9a-f]{4}-4000-8000-[0-9a-f]{12})");
    static const std::regex aside(R"(zelvane-moving-[0-9a-f]+)");
    static const std::regex copy_time(R"(\d{4}-\d\d-\d\d\+\d\d\.\d\d)");
    for (const auto& r : server().journal()) {
      if (r.method == "GET") continue;
      std::string line = r.method + " " + r.target.substr(std::string_view("/api/v1/vaulto/").size()) + " " + r.body;
      for (const auto& [path, id] : ids) {
        for (auto at = line.find(id); at != std::string::npos; at = line.find(id)) line.replace(at, id.size(), path);
      }
      line = std::regex_replace(line, node, "new");
      line = std::regex_replace(line, aside, "zelvane-moving-*");
      sent.push_back(std::regex_replace(line, copy_time, "TIME"));
    }
    return sent;
  }
};

// Renamed in place and moved elsewhere in one round, each keeps its own
// nodes; a server edit in the same round reaches the folder it was made in.
TEST_F(FolderMovesTest, FoldersWithTheSameChildNamesMovedTogetherKeepTheirOwnNodes) {
  for (const bool server_edit : {false, true}) {
    SCOPED_TRACE(server_edit ? "with a server edit" : "without a server edit");
    auto& p = pair();
    p.rput("A/keep.txt", "keep");
    for (const std::string f : {"a.txt", "b.txt"}) {
      p.rput("B/x/" + f, "x " + f);
      p.rput("C/y/" + f, "y " + f);
    }
    p.ok();
    const auto before = p.rids({"B/x", "B/x/a.txt", "B/x/b.txt", "C/y", "C/y/a.txt", "C/y/b.txt"});
    p.mv("B/x", "B/x2");
    p.mv("C/y", "A/y");
    if (server_edit) p.rput("B/x/a.txt", "x a.txt, server");
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 2u);
    expect_nothing_sent_anew(s);
    EXPECT_TRUE(s.conflicts.empty());
    const Tree want{{"A", "/"},
                    {"A/keep.txt", "keep"},
                    {"A/y", "/"},
                    {"A/y/a.txt", "y a.txt"},
                    {"A/y/b.txt", "y b.txt"},
                    {"B", "/"},
                    {"B/x2", "/"},
                    {"B/x2/a.txt", server_edit ? "x a.txt, server" : "x a.txt"},
                    {"B/x2/b.txt", "x b.txt"},
                    {"C", "/"}};
    EXPECT_EQ(p.remote(), want);
    EXPECT_EQ(p.local(), want);
    expect_nodes_followed(p, before,
                          {{"B/x", "B/x2"}, {"B/x/a.txt", "B/x2/a.txt"}, {"B/x/b.txt", "B/x2/b.txt"},
                           {"C/y", "A/y"}, {"C/y/a.txt", "A/y/a.txt"}, {"C/y/b.txt", "A/y/b.txt"}});
  }
}

// The user copies a folder as a template, rewrites the copy and renames the
// original in one round, or copies a file beside itself (the copy first in
// path order): the original's nodes follow the original, and the copy is new.
TEST_F(FolderMovesTest, ACopyMadeBesideTheOriginalIsANewItem) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> synced;  // below `original`, with their contents
    std::string original, copy, renamed;
    std::vector<std::pair<std::string, std::string>> saved_in_copy;  // after the copy is made
  };
  const std::vector<Case> cases = {
      {"a folder copied as a template and rewritten",
       {{"/notes.txt", "january notes"}, {"/todo.txt", "january todo"}},
       "B/2024-01",
       "B/2024-02",
       "B/Jan",
       {{"B/2024-02/notes.txt", "february notes"}, {"B/2024-02/todo.txt", "february todo"}}},
      {"a file copied beside it", {{"", "the report"}}, "D/report.txt", "D/a copy.txt", "D/report, old.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    std::vector<std::string> synced{c.original};
    for (const auto& [below, content] : c.synced) {
      p.put(c.original + below, content);
      if (!below.empty()) synced.push_back(c.original + below);
    }
    p.ok();
    const auto before = p.rids(synced);
    std::filesystem::copy(p.at(c.original), p.at(c.copy), std::filesystem::copy_options::recursive);
    for (const auto& [path, content] : c.saved_in_copy) p.put(path, content);
    p.mv(c.original, c.renamed);
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 1u);
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
    std::map<std::string, std::string> moved;
    for (const auto& path : synced) moved[path] = c.renamed + path.substr(c.original.size());
    expect_nodes_followed(p, before, moved);
    for (const auto& path : synced) {
      const std::string copied = c.copy + path.substr(c.original.size());
      for (const auto& [_, id] : before) EXPECT_NE(p.rid(copied), id) << copied;
    }
    EXPECT_EQ(p.remote(), p.local());
    for (const auto& [below, content] : c.synced) EXPECT_EQ(p.remote().at(c.renamed + below), content);
    for (const auto& [path, content] : c.saved_in_copy) EXPECT_EQ(p.remote().at(path), content);
  }
}

// A state file written before folders' inodes were kept: a folder renamed
// while the program was stopped is found by its files' inodes, also beside a
// folder of a name sync cannot carry (which a base without an inode may
// otherwise be), and its base keeps the inode from then on.
TEST_F(FolderMovesTest, AFolderRenamedWhileStoppedUnderAnOldStateFileIsAMove) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below E1/F
    bool foreign_beside;
  };
  const std::vector<Case> cases = {
      {"beside a folder of a name sync cannot carry", {"f1.txt", "f2.txt"}, true},
      {"its files one folder down", {"sub/f1.txt", "sub/f2.txt"}, true},
      {"alone", {"f1.txt", "f2.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    for (const auto& f : c.files) p.put("E1/F/" + f, f);
    if (c.foreign_beside) p.put("E1/Arch\xefv/old.txt", "an old archive");
    p.ok();
    std::vector<std::string> synced{"E1/F"};
    for (const auto& f : c.files) synced.push_back("E1/F/" + f);
    const auto before = p.rids(synced);

    forget_folder_inodes(p);
    if (HasFatalFailure()) return;
    ASSERT_EQ(p.state.entries.at("E1/F").ino, 0u);
    ASSERT_NE(p.state.entries.at("E1/F/" + c.files[0]).ino, 0u);

    p.mv("E1/F", "E1/G");
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 1u);
    EXPECT_EQ(s.held, 0u);
    expect_nothing_sent_anew(s);
    std::map<std::string, std::string> moved;
    for (const auto& path : synced) moved[path] = "E1/G" + path.substr(4);
    expect_nodes_followed(p, before, moved);
    EXPECT_FALSE(p.remote().contains("E1/F"));
    EXPECT_EQ(p.state.entries.at("E1/G").ino, inode_of(p.at("E1/G")));
  }
}

// A folder holding a file renamed to a name sync cannot carry (held on the
// server) is still a folder the user renames: it moves on the server with
// the held file in it, which stays held there.
TEST_F(FolderMovesTest, AFolderHoldingAHeldFileRenamedIsAMove) {
  for (const std::vector<std::string>& others : {std::vector<std::string>{"a.txt"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(others.empty() ? "the held file alone" : "beside another file");
    auto& p = pair();
    for (const auto& f : others) p.rput("P/F/" + f, f);
    p.rput("P/F/b.txt", "b");
    p.ok();
    const auto folder = p.rid("P/F"), held_file = p.rid("P/F/b.txt");
    p.mv("P/F/b.txt", "P/F/b\xe9.txt");
    auto s = p.ok();
    ASSERT_EQ(s.held, 1u);

    p.mv("P/F", "P/G");
    server().clear_journal();
    s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 1u);
    expect_nothing_sent_anew(s);
    EXPECT_EQ(s.held, 1u);
    EXPECT_TRUE(among(s.blocked_paths, "P/G/b.txt"));
    EXPECT_EQ(p.rid("P/G"), folder);
    EXPECT_EQ(p.rid("P/G/b.txt"), held_file);
    Tree want{{"P", "/"}, {"P/G", "/"}, {"P/G/b.txt", "b"}};
    for (const auto& f : others) want["P/G/" + f] = f;
    EXPECT_EQ(p.remote(), want);

    // Given its name back, the file is the same node again.
    p.mv("P/G/b\xe9.txt", "P/G/b.txt");
    s = p.ok();
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.uploaded + s.downloaded + s.deleted_remote, 0u);
    EXPECT_EQ(p.rid("P/G/b.txt"), held_file);
    EXPECT_EQ(p.local(), p.remote());
  }
}

// A folder made after another was deleted may be given the deleted one's
// inode: holding nothing of it, it is a new folder, and the deleted one is
// deleted on the server. One that holds an unchanged file of it under
// another name is the folder, renamed.
TEST_F(FolderMovesTest, AFolderFoundByItsInodeHoldsSomethingOfIt) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> change;
    bool is_move;
  };
  const std::vector<Case> cases = {
      {"a new folder given its inode",
       [](Pair& p) {
         p.rm("D");
         p.put("N/z.txt", "z");
         p.state.entries.at("D").ino = inode_of(p.at("N"));
       },
       false},
      {"renamed with its file renamed in it",
       [](Pair& p) {
         p.mv("D", "N");
         p.mv("N/a.txt", "N/z.txt");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    p.put("D/a.txt", "a");
    p.ok();
    const auto d = p.rid("D");
    c.change(p);
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(p.remote(), p.local());
    EXPECT_FALSE(p.remote().contains("D"));
    EXPECT_EQ(p.rid("N") == d, c.is_move);
  }
}

// The files of a folder the user moved ride along with its node and are
// sent nothing of their own, unless another move of the round took that
// folder's node elsewhere first or the folder's own move did not go: then
// each is carried as any moved file. Both sides end alike, every file under
// its own node, none sent up again.
TEST_F(FolderMovesTest, FilesRideWithTheirFolderOnlyWhereItsNodeTookThem) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> moves;   // the user's, in order
    std::vector<std::pair<std::string, std::string>> server;  // the server's, before the round
    std::vector<std::string> made;                            // folders made after the moves
    std::map<std::string, std::string> now_at;                // a synced file -> where it is after
  };
  const std::vector<Case> cases = {
      {"a folder renamed inside one renamed",
       {{"A/x", "A/y"}, {"A", "B"}},
       {},
       {},
       {{"A/x/a.txt", "B/y/a.txt"}, {"A/x/s/z.txt", "B/y/s/z.txt"}, {"A/k.txt", "B/k.txt"}}},
      {"a folder moved into a new one where a folder moved deeper stood",
       {{"G", "D/G2"}, {"F", "G/F2"}},
       {},
       {"G"},
       {{"F/a.txt", "G/F2/a.txt"}, {"F/b.txt", "G/F2/b.txt"}, {"G/k.txt", "D/G2/k.txt"}}},
      {"as deep",
       {{"G", "D/E/G2"}, {"F", "G/F2"}},
       {},
       {"G"},
       {{"F/a.txt", "G/F2/a.txt"}, {"F/b.txt", "G/F2/b.txt"}, {"G/k.txt", "D/E/G2/k.txt"}}},
      {"a folder renamed that the server moved",
       {{"F", "F3"}},
       {{"F", "A/F"}},
       {},
       {{"F/a.txt", "A/F/a.txt"}, {"F/b.txt", "A/F/b.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    for (const std::string f : {"A/x/a.txt", "A/x/s/z.txt", "A/k.txt", "F/a.txt", "F/b.txt", "G/k.txt"}) {
      p.put(f, f);
    }
    p.mkdir("D/E");
    p.ok();
    std::vector<std::string> synced;
    for (const auto& [was, _] : c.now_at) synced.push_back(was);
    const auto before = p.rids(synced);
    for (const auto& [from, to] : c.server) p.rmv(from, to);
    for (const auto& [from, to] : c.moves) p.mv(from, to);
    for (const auto& f : c.made) p.mkdir(f);
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(count("PUT", "/api/v1/vaulto/files"), 0u) << journal_text();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    expect_nodes_followed(p, before, c.now_at);
    for (const auto& [was, now] : c.now_at) EXPECT_EQ(p.local().at(now), was) << now;
    expect_settled(p);
  }
}

// What a round sends when a folder moved and something else happened to its
// files, to the folder itself or to the place a file would ride to: every
// request but the reads, in order, with each node named by the path it
// synced at and each node made in the round by "new". A file that rides
// with its folder is settled at the turn its own chain would have had, so
// these requests are the ones a chain per file sends, in the same order.
TEST_F(FolderMovesTest, FilesRidingWithTheirFolderAreSettledAtTheirOwnChainsTurn) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> act;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a folder renamed whose file was edited, whose file left and whose place a file took",
       [](Pair& p) {
         p.mv("F", "F2");
         p.put("F2/a.txt", "a, edited");
         p.mv("F2/b.txt", "G/b.txt");
         p.mv("G/g.txt", "F2/g.txt");
       },
       {R"(PATCH nodes/F {"name":"F2"})",
        R"(PATCH nodes/F/b.txt {"parent_id":"G"})",
        R"(PATCH nodes/G/g.txt {"parent_id":"F"})",
        R"(PUT files?node=F/a.txt&conflict_name=a+%28conflicted+copy+testpc+TIME%29.txt a, edited)"}},
      {"a file replaced in a renamed folder, another renamed over one",
       [](Pair& p) {
         p.mv("F", "F2");
         p.rm("F2/a.txt");
         p.put("F2/a.txt", "a, new");
         p.mv("F2/b.txt", "F2/c.txt");
       },
       {R"(PATCH nodes/F {"name":"F2"})",
        R"(DELETE nodes/F/c.txt )",
        R"(PATCH nodes/F/b.txt {"name":"c.txt"})",
        R"(PUT files?node=F/a.txt&conflict_name=a+%28conflicted+copy+testpc+TIME%29.txt a, new)"}},
      {"two folders swapped", [](Pair& p) {
         p.mv("F", "T");
         p.mv("G", "F");
         p.mv("T", "G");
       },
       {R"(PATCH nodes/F {"name":"F.zelvane-moving-*"})",
        R"(PATCH nodes/G {"name":"F"})",
        R"(PATCH nodes/F {"name":"G"})"}},
      {"a folder moved into the place of one moved away, that into one moved",
       [](Pair& p) {
         p.mv("G", "H/G");
         p.mv("H", "K");
         p.mv("F", "G");
       },
       {R"(POST folders {"parent_id":"new","name":"K"})",
        R"(PATCH nodes/G {"parent_id":"new"})",
        R"(PATCH nodes/F {"name":"G"})",
        R"(PATCH nodes/H/h.txt {"parent_id":"new"})"}},
      {"a folder renamed where the server made a file at a rider's place and moved another's node",
       [](Pair& p) {
         p.mv("F", "F2");
         p.rput("F2/a.txt", "a, server");
         p.rmv("F/b.txt", "G/b2.txt");
       },
       {R"(PATCH nodes/F/c.txt {"parent_id":"new"})",
        R"(PATCH nodes/F/s {"parent_id":"new"})",
        R"(PUT files?parent=new&name=a+%28conflicted+copy+testpc+TIME%29.txt&conflict=fail F/a.txt)",
        R"(DELETE nodes/F )"}},
      {"a folder renamed that the server moved, a file moved in beside its files",
       [](Pair& p) {
         p.rmv("F", "H/F");
         p.mv("F", "F2");
         p.mv("G/g.txt", "F2/g.txt");
         p.mv("H/h.txt", "F2/s/h.txt");
       },
       {R"(PATCH nodes/G/g.txt {"parent_id":"F"})", R"(PATCH nodes/H/h.txt {"parent_id":"F/s"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    auto& p = pair();
    const std::vector<std::string> synced{"F", "F/a.txt", "F/b.txt", "F/c.txt", "F/s", "F/s/d.txt",
                                          "G", "G/g.txt", "H", "H/h.txt"};
    for (const auto& f : synced) {
      if (f.ends_with(".txt")) p.put(f, f);
    }
    p.ok();
    const auto ids = p.rids(synced);
    c.act(p);
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    const std::vector<std::string> sent = requests_sent(ids);
    std::string shown;
    for (const auto& l : sent) shown += "\n  " + l;
    EXPECT_EQ(sent, c.sent) << shown;
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
  }
}

}  // namespace
}  // namespace zelvane::sync::testing
