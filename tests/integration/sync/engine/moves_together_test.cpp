// Moves that reach a file's node only together with another: items moved
// into or out of a folder the user moves in the same round, a folder moved
// into one made in that round, and a folder given back a name sync carries
// while a new folder stands at its old place. Each keeps its server node
// and its history; nothing crosses as a deletion and a new item.


#include "engine_fixture.hpp"
#include "sync/local/paths.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync::testing {
namespace {

class MovesTogetherTest : public EngineTest {
 protected:

  // The round that carries the user's moves: nothing is deleted on the
  // server, nothing goes up anew, and each node went where its item went.
  void expect_carried(Pair& p, const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& now_at) {
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
    EXPECT_EQ(count("PUT", "/api/v1/vaulto/files"), 0u) << journal_text();
    for (const auto& [was, now] : now_at) EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was;
    EXPECT_EQ(p.remote(), p.local());
    const auto quiet = p.ok();
    EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_local + quiet.deleted_remote, 0u);
  }
};

TEST_F(MovesTogetherTest, AnItemMovedIntoOrOutOfAFolderMovedInTheSameRoundKeepsItsNode) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> moves;  // in the user's order
    std::map<std::string, std::string> now_at;               // synced path -> where it is after
  };
  const std::vector<Case> cases = {
      {"a file moved out",
       {{"A/x", "A/y"}, {"A/y/a.txt", "B/a.txt"}},
       {{"A/x", "A/y"}, {"A/x/a.txt", "B/a.txt"}, {"A/x/b.txt", "A/y/b.txt"}}},
      {"a file moved out and renamed",
       {{"A/x", "C/y"}, {"C/y/a.txt", "a2.txt"}},
       {{"A/x", "C/y"}, {"A/x/a.txt", "a2.txt"}, {"A/x/b.txt", "C/y/b.txt"}}},
      {"a file moved in",
       {{"A/x", "A/y"}, {"B/c.txt", "A/y/c.txt"}},
       {{"A/x", "A/y"}, {"B/c.txt", "A/y/c.txt"}, {"A/x/a.txt", "A/y/a.txt"}}},
      {"a folder moved out",
       {{"A/x", "A/y"}, {"A/y/s", "B/s"}},
       {{"A/x", "A/y"}, {"A/x/s", "B/s"}, {"A/x/s/z.txt", "B/s/z.txt"}, {"A/x/b.txt", "A/y/b.txt"}}},
      {"a folder moved in",
       {{"A/x", "A/y"}, {"C", "A/y/C"}},
       {{"A/x", "A/y"}, {"C", "A/y/C"}, {"C/d.txt", "A/y/C/d.txt"}, {"A/x/a.txt", "A/y/a.txt"}}},
      {"a file moved within",
       {{"A/x", "A/y"}, {"A/y/a.txt", "A/y/s/a.txt"}},
       {{"A/x", "A/y"}, {"A/x/a.txt", "A/y/s/a.txt"}, {"A/x/s/z.txt", "A/y/s/z.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    p.put("A/x/a.txt", "a");
    p.put("A/x/b.txt", "b");
    p.put("A/x/s/z.txt", "z");
    p.put("B/c.txt", "c");
    p.put("C/d.txt", "d");
    p.ok();
    std::vector<std::string> synced;
    for (const auto& [was, _] : c.now_at) synced.push_back(was);
    const auto before = p.rids(synced);
    for (const auto& [from, to] : c.moves) p.mv(from, to);
    expect_carried(p, before, c.now_at);
  }
}

TEST_F(MovesTogetherTest, AnItemMovedIntoANewFolderKeepsItsNode) {
  struct Case {
    const char* what;
    std::string moved;  // F, or a file of it
    std::string to;
    bool another_into_it;  // E, earlier in path order, moved into F's folder s in the same round
  };
  const std::vector<Case> cases = {
      {"one new folder", "F", "N/F", false},     {"two new folders", "F", "N/M/F", false},
      {"renamed too", "F", "N/G", false},        {"with another folder moved into it", "F", "N/F", true},
      {"a file", "F/a.txt", "N/M/a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    p.put("F/a.txt", "a");
    p.put("F/s/b.txt", "b");
    p.put("E/c.txt", "c");
    p.ok();
    const auto before = p.rids({"F", "F/a.txt", "F/s", "F/s/b.txt", "E", "E/c.txt"});
    std::map<std::string, std::string> now_at;
    for (const auto& [was, _] : before) {
      if (is_same_or_under(was, c.moved)) now_at[was] = c.to + was.substr(c.moved.size());
    }
    p.mv(c.moved, c.to);
    if (c.another_into_it) {
      p.mv("E", c.to + "/s/E");
      now_at["E"] = c.to + "/s/E";
      now_at["E/c.txt"] = c.to + "/s/E/c.txt";
    }
    expect_carried(p, before, now_at);
  }
}

// Held while it had a name sync cannot carry, a folder keeps its node while a
// new folder takes its old place; given a name sync carries again, it is that
// node, moved, and the new folder stays its own.
TEST_F(MovesTogetherTest, AHeldFolderRenamedBackBesideANewFolderAtItsPlaceIsAMove) {
  for (const bool old_state_file : {false, true}) {
    SCOPED_TRACE(old_state_file ? "under a state file that kept no folder inodes" : "with its inode");
    auto& p = pair();
    p.put("P/F/a.txt", "a");
    p.put("P/F/b.txt", "b");
    p.ok();
    const auto before = p.rids({"P/F", "P/F/a.txt", "P/F/b.txt"});
    if (old_state_file) {
      forget_folder_inodes(p);
      if (HasFatalFailure()) return;
      ASSERT_EQ(p.state.entries.at("P/F").ino, 0u);
    }
    p.mv("P/F", "P/F\xe9");
    auto s = p.ok();
    EXPECT_GE(s.held, 1u);

    p.put("P/F/c.txt", "new");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
      for (const auto& [path, id] : before) {
        ASSERT_TRUE(vaulto().node(id)) << path;
        EXPECT_FALSE(vaulto().node(id)->trashed_at) << path << " left the server";
      }
    }

    p.mv("P/F\xe9", "P/F-old");
    server().clear_journal();
    s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
    for (const auto& [was, now] : std::map<std::string, std::string>{
             {"P/F", "P/F-old"}, {"P/F/a.txt", "P/F-old/a.txt"}, {"P/F/b.txt", "P/F-old/b.txt"}}) {
      EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was;
    }
    for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
    EXPECT_EQ(p.remote(), p.local());
    EXPECT_EQ(p.remote()["P/F/c.txt"], "new");
    EXPECT_NE(p.rid("P/F"), before.at("P/F"));
    const auto quiet = p.ok();
    EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_local + quiet.deleted_remote, 0u);
    EXPECT_EQ(quiet.held, 0u);
  }
}

}  // namespace
}  // namespace zelvane::sync::testing
