// Rounds on real folders against the fake Vaulto: moves, the mass-delete
// guard, ignore rules, items the scan cannot see, names the server gives
// that cannot be local names, read-only pairs, failures of single items and
// of the whole round, and the trash purge.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.hpp"
#include "unit/sync/local/fs_tree.hpp"
#include "sync/engine/items.hpp"
#include "sync/local/conflicts.hpp"
#include "sync/local/trash.hpp"
#include "sync/pair/state.hpp"
#include "sync/remote/listings.hpp"

namespace zelvane::sync::testing {
namespace {

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every request since the journal was last cleared, one a line: a count that
// comes out wrong then shows what the round asked instead.
std::string requests_seen(const fake::Server& server) {
  std::string out;
  for (const auto& r : server.journal()) out += "\n  " + r.method + " " + r.target;
  return out;
}


class RoundTest : public EngineTest {};

TEST_F(RoundTest, MovesAreCarriedOverInsteadOfTransferredAgain) {
  auto& p = pair();
  p.rput("docs/a.txt", "alpha");
  p.rput("docs/b.txt", "beta");
  p.rput("top.txt", "top");
  p.rmkdir("other");
  p.ok();

  // A folder renamed on the server is renamed here; nothing comes down again.
  p.rmv("docs", "papers");
  auto s = p.ok();
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(s.downloaded, 0u);
  EXPECT_EQ(p.local(), p.remote());
  EXPECT_TRUE(p.local().contains("papers/b.txt"));

  // A file whose base time does not match (as just after its download) is
  // still renamed when its content is the base's, not fetched again.
  p.state.entries.at("papers/a.txt").mtime -= 1;
  p.rmv("papers/a.txt", "papers/a2.txt");
  s = p.ok();
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(s.downloaded, 0u);
  EXPECT_EQ(s.deleted_local, 0u);
  EXPECT_EQ(p.local(), p.remote());
  p.rmv("papers/a2.txt", "papers/a.txt");
  p.ok();

  // A local rename in the same folder sends the new name only; a move into
  // another folder the new parent only.
  server().clear_journal();
  p.mv("top.txt", "renamed.txt");
  p.mv("papers/a.txt", "other/a.txt");
  s = p.ok();
  EXPECT_EQ(s.moved, 2u);
  EXPECT_EQ(s.uploaded, 0u);
  EXPECT_EQ(s.deleted_remote, 0u);
  const auto patches = server().requests("PATCH", "/api/v1/vaulto/nodes/{id}");
  ASSERT_EQ(patches.size(), 2u);
  // Shallowest destination first.
  EXPECT_EQ(nlohmann::json::parse(patches[0].body), (nlohmann::json{{"name", "renamed.txt"}}));
  EXPECT_EQ(nlohmann::json::parse(patches[1].body), (nlohmann::json{{"parent_id", *p.rid("other")}}));
  EXPECT_EQ(p.local(), p.remote());
  const auto quiet = p.ok();
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_remote + quiet.deleted_local, 0u);
}

// A file moved over another of the same size within one clock tick leaves
// the size and time of the base behind; it is still a new version.
TEST_F(RoundTest, AFilePutInPlaceOfAnotherWithItsSizeAndTimeIsANewVersion) {
  auto& p = pair();
  p.put("e", "v9");
  p.rput("b", "v8");
  p.ok();
  const std::int64_t base_time = p.state.entries.at("e").mtime;
  set_mtime(p.at("b"), base_time / 1'000'000'000, base_time % 1'000'000'000);
  p.rm("e");
  p.mv("b", "e");
  p.ok();
  EXPECT_EQ(p.local(), p.remote());
  EXPECT_EQ(p.remote().at("e"), "v8");

  // A base from a state file that kept no inode gets it, without a transfer.
  p.state.entries.at("e").ino = 0;
  const auto quiet = p.ok();
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_local + quiet.deleted_remote, 0u);
  EXPECT_NE(p.state.entries.at("e").ino, 0u);
}

TEST_F(RoundTest, MassDeletionWaitsForTheUser) {
  for (const auto decision : {DeleteDecision::None, DeleteDecision::Keep, DeleteDecision::Delete}) {
    SCOPED_TRACE(static_cast<int>(decision));
    auto& p = pair();
    for (int i = 0; i < 60; ++i) p.rput("f" + std::to_string(100 + i), "x" + std::to_string(i));
    p.ok();
    for (int i = 0; i < 55; ++i) p.rm("f" + std::to_string(100 + i));
    server().clear_journal();
    const auto s = p.ok(decision);
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), decision == DeleteDecision::Delete ? 55u : 0u);
    EXPECT_EQ(p.remote().size(), decision == DeleteDecision::Delete ? 5u : 60u);
    switch (decision) {
      case DeleteDecision::None:
        EXPECT_TRUE(s.held_deletes);
        EXPECT_EQ(s.skipped, 55u);
        EXPECT_EQ(s.downloaded, 0u);
        EXPECT_EQ(p.state.pending_deletes.size(), 55u);
        EXPECT_EQ(p.state.pending_deletes.front(), "f100");
        EXPECT_EQ(p.local().size(), 5u);
        break;
      case DeleteDecision::Keep:
        EXPECT_EQ(s.downloaded, 55u);
        EXPECT_EQ(p.local(), p.remote());
        break;
      case DeleteDecision::Delete:
        EXPECT_EQ(s.deleted_remote, 55u);
        EXPECT_EQ(p.local(), p.remote());
        break;
    }
    if (decision != DeleteDecision::None) {
      p.ok();
      EXPECT_TRUE(p.state.pending_deletes.empty());
    }
  }
}

TEST_F(RoundTest, IgnoreRulesActOnBothSides) {
  auto& p = pair();
  p.config.rules = {*parse_ignore_rule("*.tmp")};
  p.rput("scratch.tmp", "remote scratch");
  p.rput("keep.log", "log");
  p.put("local.tmp", "local scratch");
  auto s = p.ok();
  EXPECT_EQ(p.local(), (Tree{{"keep.log", "log"}, {"local.tmp", "local scratch"}}));
  EXPECT_EQ(p.remote(), (Tree{{"keep.log", "log"}, {"scratch.tmp", "remote scratch"}}));

  // A rule added later forgets the synced file on both sides without
  // deleting it anywhere.
  p.config.rules.push_back(*parse_ignore_rule("*.log"));
  server().clear_journal();
  s = p.ok();
  EXPECT_FALSE(p.state.entries.contains("keep.log"));
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u);
  EXPECT_EQ(s.deleted_local, 0u);
  EXPECT_TRUE(p.local().contains("keep.log"));
  EXPECT_TRUE(p.remote().contains("keep.log"));
}

TEST_F(RoundTest, ItemsTheScanCannotSeeAreNeitherDeletedNorOverwritten) {
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void(Pair&)> replace;  // what takes the synced items' place
    std::string blocked;
  };
  const std::vector<Case> cases = {
      {"file replaced by a link", [&](Pair& p) { p.rm("f"), std::filesystem::create_symlink(outside, p.at("f")); },
       "f"},
      {"file replaced by a FIFO", [](Pair& p) { p.rm("f"), ::mkfifo(p.at("f").c_str(), 0600); }, "f"},
      {"folder replaced by a link to a folder outside",
       [&](Pair& p) { p.rm("d"), std::filesystem::create_directory_symlink(outside, p.at("d")); }, "d"},
      {"file renamed to a name that is not UTF-8", [](Pair& p) { p.mv("f", "caf\xe9"); }, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    p.rput("f", "v1");
    p.rput("d/x", "x1");
    p.ok();
    c.replace(p);
    p.rput("d/new", "new");  // would be written through a link on d
    p.rput("f", "v2");       // would replace what is at f
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(has(s.blocked_paths, c.blocked));
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(p.remote().at(c.blocked == "f" ? "f" : "d/x"), c.blocked == "f" ? "v2" : "x1");
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  }
}

// A name that is not UTF-8 holds back only the item it may be: the same
// file (its inode), wherever it was renamed to. Everything else in its
// folder crosses as it would without it.
TEST_F(RoundTest, ANameSyncCannotCarryHoldsBackOnlyItself) {
  const std::string latin1 = "D/r\xe9sum\xe9.txt";
  auto& p = pair();
  for (const std::string n : {"a", "b", "c", "d"}) p.rput("D/" + n + ".txt", n);
  p.rput("E/e.txt", "e");
  p.rput("F/g.txt", "g");
  p.rput("F/h.txt", "h");
  p.ok();
  const auto b = p.rid("D/b.txt");
  p.put(latin1, "an old archive's name");
  p.rm("D/a.txt");
  p.mv("D/b.txt", "D/b2.txt");
  p.rm("D/c.txt");                 // deleted here while the server changed it:
  p.rput("D/c.txt", "c, server");  // the server's version comes back
  server().clear_journal();
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(p.remote(), (Tree{{"D", "/"}, {"D/b2.txt", "b"}, {"D/c.txt", "c, server"}, {"D/d.txt", "d"},
                              {"E", "/"}, {"E/e.txt", "e"}, {"F", "/"}, {"F/g.txt", "g"}, {"F/h.txt", "h"}}));
  EXPECT_EQ(p.rid("D/b2.txt"), b) << "moved, not uploaded again";
  EXPECT_EQ(s.deleted_remote, 1u);
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(s.uploaded, 0u) << requests_seen(server());
  EXPECT_EQ(s.held, 0u);
  EXPECT_TRUE(s.blocked_paths.empty()) << s.blocked_paths.front();
  EXPECT_EQ(p.local(), (Tree{{"D", "/"}, {"D/b2.txt", "b"}, {"D/c.txt", "c, server"}, {"D/d.txt", "d"},
                             {latin1, "an old archive's name"}, {"E", "/"}, {"E/e.txt", "e"}, {"F", "/"},
                             {"F/g.txt", "g"}, {"F/h.txt", "h"}}));

  // Synced files renamed to such names, in their folder or another, stay on
  // the server as they were, counted as held until the user acts; also one
  // whose old folder the user then deleted, which stays for it while the
  // rest of that folder goes.
  p.mv("D/d.txt", "D/d\xe9.txt");
  p.mv("E/e.txt", "D/e\xe9.txt");
  p.mv("F/g.txt", "D/g\xe9.txt");
  p.rm("F");
  p.rput("D/b2.txt", "b, server");
  const auto h = p.rid("F/h.txt");
  server().clear_journal();
  const auto held = p.ok();
  const auto deletions = server().requests("DELETE", "/api/v1/vaulto/nodes/{id}");
  ASSERT_EQ(deletions.size(), 1u) << requests_seen(server());
  EXPECT_EQ(deletions[0].target, "/api/v1/vaulto/nodes/" + *h);
  EXPECT_EQ(held.held, 3u);
  EXPECT_TRUE(has(held.blocked_paths, "D/d.txt"));
  EXPECT_TRUE(has(held.blocked_paths, "E/e.txt"));
  EXPECT_TRUE(has(held.blocked_paths, "F/g.txt"));
  EXPECT_EQ(p.remote().at("D/d.txt"), "d");
  EXPECT_EQ(p.remote().at("E/e.txt"), "e");
  EXPECT_EQ(p.remote().count("F/g.txt"), 1u);
  EXPECT_EQ(p.local().at("D/b2.txt"), "b, server");
  EXPECT_EQ(held.skipped, 0u) << "nothing for the next round to do";
}

// A folder is told by its inode too: a folder of a name sync cannot carry
// holds back a synced folder only when it is that folder renamed.
TEST_F(RoundTest, AFolderOfANameSyncCannotCarryHoldsBackOnlyItself) {
  auto& p = pair();
  p.rput("D/F/f1.txt", "f1");
  p.rput("D/F/f2.txt", "f2");
  p.rput("D/K/k.txt", "k");
  p.ok();
  const auto f = p.rid("D/F"), f1 = p.rid("D/F/f1.txt"), f2 = p.rid("D/F/f2.txt");
  p.put("D/Arch\xefv/old.txt", "an old archive");
  p.mv("D/F", "D/G");
  p.rm("D/K");
  server().clear_journal();
  auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(p.remote(), (Tree{{"D", "/"}, {"D/G", "/"}, {"D/G/f1.txt", "f1"}, {"D/G/f2.txt", "f2"}}));
  EXPECT_EQ(count("PATCH", "/api/v1/vaulto/nodes/{id}"), 1u) << requests_seen(server());
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 1u) << requests_seen(server());
  EXPECT_EQ(s.uploaded, 0u) << requests_seen(server());
  EXPECT_EQ(s.held, 0u);
  EXPECT_EQ(p.rid("D/G"), f);
  EXPECT_EQ(p.rid("D/G/f1.txt"), f1);
  EXPECT_EQ(p.rid("D/G/f2.txt"), f2);
  // Both sides' edits cross, to the same nodes.
  p.rput("D/G/f1.txt", "f1, server");
  p.put("D/G/f2.txt", "f2, here");
  s = p.ok();
  EXPECT_EQ(p.local().at("D/G/f1.txt"), "f1, server");
  EXPECT_EQ(p.remote().at("D/G/f2.txt"), "f2, here");
  EXPECT_EQ(p.rid("D/G/f2.txt"), f2);

  // Renamed to such a name itself, it stays on the server as it was, held.
  p.mv("D/G", "D/G\xe9");
  server().clear_journal();
  s = p.ok();
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << requests_seen(server());
  EXPECT_EQ(s.held, 1u);
  EXPECT_TRUE(has(s.blocked_paths, "D/G"));
  EXPECT_EQ(p.remote().at("D/G/f1.txt"), "f1, server");
  p.mv("D/G\xe9", "D/G");
  p.ok();

  // A base kept before folders' inodes were may be any such folder beside
  // it: gone, it is held; a round that sees it there records its inode.
  p.state.entries.at("D/G").ino = 0;
  const auto away = dir.path() / "G, away";
  std::filesystem::rename(p.at("D/G"), away);
  server().clear_journal();
  s = p.ok();
  EXPECT_EQ(s.held, 1u);
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << requests_seen(server());
  std::filesystem::rename(away, p.at("D/G"));
  p.ok();
  EXPECT_NE(p.state.entries.at("D/G").ino, 0u);
}

// A folder renamed to such a name keeps its server copy while it is here,
// whatever the user puts at its old place, in the same round or later: the
// new folder is not the one the server holds, so it waits beside it. The
// hold ends as the server deletes the folder; the new one then goes up.
TEST_F(RoundTest, AFolderRenamedToANameSyncCannotCarryKeepsItsServerCopyWhateverTakesItsPlace) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "its old place taken in a later round" : "in the same round");
    auto& p = pair();
    p.rput("P/F/a.txt", "a");
    p.rput("P/F/b.txt", "b");
    p.ok();
    const Tree synced{{"P", "/"}, {"P/F", "/"}, {"P/F/a.txt", "a"}, {"P/F/b.txt", "b"}};
    p.mv("P/F", "P/F\xe9");
    if (later) {
      EXPECT_EQ(p.ok().held, 1u);
    }
    p.put("P/F/new.txt", "new");
    server().clear_journal();
    auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << requests_seen(server());
    EXPECT_EQ(s.uploaded, 0u) << requests_seen(server());
    EXPECT_EQ(p.remote(), synced);
    // The held folder, and what waits at its place (P/F and P/F/new.txt).
    EXPECT_EQ(s.held, 3u);
    EXPECT_TRUE(has(s.blocked_paths, "P/F"));
    EXPECT_EQ(p.local(), (Tree{{"P", "/"}, {"P/F", "/"}, {"P/F/new.txt", "new"}, {"P/F\xe9", "/"},
                               {"P/F\xe9/a.txt", "a"}, {"P/F\xe9/b.txt", "b"}}));
    s = p.ok();
    EXPECT_EQ(p.remote(), synced) << "nor in a later round";
    EXPECT_EQ(s.held, 3u);

    p.rrm("P/F");
    s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(p.remote(), (Tree{{"P", "/"}, {"P/F", "/"}, {"P/F/new.txt", "new"}}));
    EXPECT_EQ(p.local().at("P/F\xe9/a.txt"), "a") << "the server's deletion leaves it here";
  }
}

// A held item follows what the server does to it: deleted there, nothing is
// held for it any more; moved there, it is held at its new place. Either way
// the folder the user deleted around it goes.
TEST_F(RoundTest, AHeldItemFollowsWhatTheServerDoesToIt) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved on the server" : "deleted on the server");
    auto& p = pair();
    p.rput("D/x.txt", "x");
    p.rput("D/y.txt", "y");
    p.rput("E/e.txt", "e");
    p.ok();
    const auto x = p.rid("D/x.txt");
    p.mv("D/x.txt", "x\xe9.txt");
    p.rm("D");
    auto s = p.ok();
    EXPECT_EQ(s.held, 1u);
    EXPECT_EQ(p.remote(), (Tree{{"D", "/"}, {"D/x.txt", "x"}, {"E", "/"}, {"E/e.txt", "e"}}));

    if (moved) {
      p.rmv("D/x.txt", "E/x.txt");
    } else {
      p.rrm("D/x.txt");
    }
    server().clear_journal();
    s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.downloaded, 0u) << requests_seen(server());
    EXPECT_EQ(s.skipped, 0u);
    Tree remote{{"E", "/"}, {"E/e.txt", "e"}};
    if (moved) remote["E/x.txt"] = "x";
    EXPECT_EQ(p.remote(), remote) << "the emptied folder goes";
    EXPECT_EQ(p.local(), (Tree{{"E", "/"}, {"E/e.txt", "e"}, {"x\xe9.txt", "x"}}));
    EXPECT_EQ(s.held, moved ? 1u : 0u);
    EXPECT_EQ(has(s.blocked_paths, "E/x.txt"), moved);
    EXPECT_FALSE(has(s.blocked_paths, "D/x.txt"));
    if (!moved) continue;
    // Named so that sync can carry it, it is the server's node again.
    p.mv("x\xe9.txt", "x.txt");
    s = p.ok();
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(p.remote(), (Tree{{"E", "/"}, {"E/e.txt", "e"}, {"x.txt", "x"}}));
    EXPECT_EQ(p.rid("x.txt"), x);
  }
}

// A file deleted before the walk and put back as it was while the round waits
// on the server keeps its node: the deletion looks at the disk again first,
// under whatever spelling the name has on disk. The server keeps its names
// composed (NFC); here they are spelled as a user's tools left them.
TEST_F(RoundTest, AFileBackSinceTheWalkIsNotDeletedOnTheServer) {
  const std::string e_nfc = "\xc3\xa9", e_nfd = "e\xcc\x81";
  struct Case {
    std::string server;  // as the server names it
    std::vector<std::pair<std::string, std::string>> renames;  // made here once it came down
    std::string disk;                                          // its path here then
  };
  const std::string d = "D/" + e_nfc + "t" + e_nfc + ".txt", f = "Caf" + e_nfc + "/" + e_nfc + ".txt";
  const std::string f_nfd = "Caf" + e_nfd;
  const std::vector<Case> cases = {
      {"D/a.txt", {}, "D/a.txt"},
      {"D/cafe\xcc\x81.txt", {}, "D/cafe\xcc\x81.txt"},
      {"D/caf" + e_nfc + ".txt", {{"D/caf" + e_nfc + ".txt", "D/caf" + e_nfd + ".txt"}}, "D/caf" + e_nfd + ".txt"},
      {d, {{d, "D/" + e_nfc + "t" + e_nfd + ".txt"}}, "D/" + e_nfc + "t" + e_nfd + ".txt"},
      {d, {{d, "D/" + e_nfd + "t" + e_nfc + ".txt"}}, "D/" + e_nfd + "t" + e_nfc + ".txt"},
      {f, {{"Caf" + e_nfc, f_nfd}, {f_nfd + "/" + e_nfc + ".txt", f_nfd + "/" + e_nfd + ".txt"}},
       f_nfd + "/" + e_nfd + ".txt"},
      {f, {{"Caf" + e_nfc, f_nfd}}, f_nfd + "/" + e_nfc + ".txt"},
  };
  for (const auto& c : cases) {
    const std::string& name = c.disk;
    SCOPED_TRACE(name);
    auto& p = pair();
    p.rput(c.server, "a");
    p.ok();
    // Renamed to its spelling here: the same items, so nothing crosses.
    for (const auto& [from, to] : c.renames) p.mv(from, to);
    ASSERT_EQ(p.local().count(name), 1u);
    const auto settled = p.ok();
    EXPECT_EQ(settled.uploaded + settled.deleted_remote, 0u);
    const auto a = p.rid(c.server);
    p.rm(name);
    server().clear_journal();
    const auto s = p.round_after_walk([&] { p.put(name, "a"); });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << requests_seen(server());
    EXPECT_EQ(s->skipped, 1u);
    const auto next = p.ok();
    EXPECT_EQ(next.uploaded + next.deleted_remote, 0u) << requests_seen(server());
    auto remote = p.remote();
    EXPECT_EQ(remote[c.server], "a");
    EXPECT_EQ(p.rid(c.server), a) << "the same node";
  }
}

// A file deleted before the walk, and another saved at its place while the
// round waits on the server, is not the synced file: the deleted file's node
// goes as the walk saw it, and what stands there goes up as a new node,
// never as the next version of the one deleted.
TEST_F(RoundTest, AnotherFileSavedWhereOneWentWhileTheRoundWaitsGoesUpAsNew) {
  auto& p = pair();
  p.put("D/a.txt", "a");
  p.ok();
  const auto a = p.rid("D/a.txt");
  p.rm("D/a.txt");
  const auto s = p.round_after_walk([&] { p.put("D/a.txt", "new"); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->deleted_remote, 1u) << requests_seen(server());
  p.ok();
  EXPECT_EQ(p.local(), (Tree{{"D", "/"}, {"D/a.txt", "new"}}));
  EXPECT_EQ(p.remote(), p.local());
  EXPECT_NE(p.rid("D/a.txt"), a);
  for (const auto& v : vaulto().histories().at(a.value())) {
    EXPECT_EQ(v.head, "a") << "the deleted node held the new file";
  }
}

// The look is as fresh as the deletion it comes before: a file put back
// while the round deletes its neighbours is found, though its folder was
// listed for an earlier deletion.
TEST_F(RoundTest, AFilePutBackWhileTheRoundDeletesIsNotDeletedOnTheServer) {
  const std::string e_nfc = "\xc3\xa9", e_nfd = "e\xcc\x81";
  auto& p = pair();
  for (const std::string n : {"a", "b", "c", "d"}) p.rput("D/" + n + e_nfc + ".txt", n);
  p.ok();
  for (const std::string n : {"a", "b", "c", "d"}) p.mv("D/" + n + e_nfc + ".txt", "D/" + n + e_nfd + ".txt");
  p.ok();
  const auto c = p.rid("D/c" + e_nfc + ".txt");
  for (const std::string n : {"a", "b", "c", "d"}) p.rm("D/" + n + e_nfd + ".txt");
  fake::VaultoKnobs knobs;
  knobs.after_delete = [&, done = false]() mutable {
    if (!std::exchange(done, true)) p.put("D/c" + e_nfd + ".txt", "c");
  };
  vaulto().set_knobs(std::move(knobs));
  server().clear_journal();
  const auto s = p.round();
  vaulto().set_knobs({});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 3u) << requests_seen(server());
  EXPECT_EQ(s->skipped, 1u);
  p.ok();
  EXPECT_EQ(p.remote(), (Tree{{"D", "/"}, {"D/c" + e_nfc + ".txt", "c"}}));
  EXPECT_EQ(p.rid("D/c" + e_nfc + ".txt"), c);
}

TEST_F(RoundTest, ServerNamesThatCannotBeLocalNamesGiveNoPath) {
  auto& p = pair();
  const auto put = [&](std::string parent, std::string name, std::string kind) {
    fake::VaultoNode n;
    n.parent_id = std::move(parent);
    n.name = std::move(name);
    n.kind = std::move(kind);
    n.content = "evil";
    return vaulto().put_node(n);
  };
  for (const char* name : {"..", ".", "", "up/../../x"}) {
    const auto folder = put(p.remote_id, name, "folder");
    put(folder, "planted", "file");
  }
  put(p.remote_id, "a:b", "file");
  put(p.remote_id, "con", "file");
  put(p.remote_id, "dot.", "file");
  p.rput("ok.txt", "fine");
  const auto s = p.ok();
  EXPECT_EQ(p.local(), (Tree{{"ok.txt", "fine"}}));
  EXPECT_TRUE(has(s.blocked_paths, "a:b"));
  EXPECT_TRUE(has(s.blocked_paths, "dot."));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "planted"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
}

TEST_F(RoundTest, LocalFolderReplacedByARemoteFileKeepsChangedContentAsAConflictCopy) {
  auto& p = pair();
  p.rput("d/x", "x1");
  p.ok();
  p.rrm("d");
  p.rput("d", "a file now");
  p.put("d/x", "changed here");
  auto s = p.ok();
  const auto copy = conflict_file_name("d", "conflicted copy", "testpc", clock.now());
  EXPECT_EQ(s.conflicts, std::vector<std::string>{copy});
  EXPECT_EQ(p.local(), (Tree{{"d", "a file now"}, {copy, "/"}, {copy + "/x", "changed here"}}));
  p.ok();
  EXPECT_EQ(p.remote(), p.local());
}

TEST_F(RoundTest, ADownloadWithTheWrongDigestFailsAloneAndLeavesNoTemporaryFile) {
  auto& p = pair();
  const auto bad = p.rput("bad.bin", "content");
  p.rput("good.bin", "fine");
  auto knobs = vaulto().knobs();
  knobs.sha_override[bad] = std::string(64, 'a');
  vaulto().set_knobs(knobs);
  const auto s = p.ok();
  EXPECT_EQ(s.errors.size(), 1u);
  EXPECT_TRUE(s.errors.front().starts_with("bad.bin: ")) << s.errors.front();
  EXPECT_EQ(p.local(), (Tree{{"good.bin", "fine"}}));
  const auto tmp = p.root / ".zelvane-sync" / "tmp";
  EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp));
}

TEST_F(RoundTest, ADownloadNeverReplacesAnItemThatAppearedSinceTheScan) {
  auto& p = pair();
  const auto id = p.rput("f", "remote");
  p.ok();
  p.rm("f");
  p.put("f", "written after the scan");
  PairState& state = p.state;
  RoundStats stats;
  auto root = SafeRoot::open(p.root);
  ASSERT_TRUE(root);
  RoundContext ctx{state, "testpc", session, p.config, nullptr, nullptr, DeleteDecision::None, core::Lang::En};
  RoundWork w(ctx, stats, *root, clock);
  RNode node{id, p.remote_id, "file", "f", 6, fake::FakeVaulto::sha256_hex("remote"), std::nullopt, {}};
  ASSERT_TRUE(download_item(w, "f", node, std::nullopt));
  EXPECT_EQ(stats.skipped, 1u);
  EXPECT_EQ(read_all(p.at("f")), "written after the scan");
}

TEST_F(RoundTest, AReadOnlyPairKeepsLocalEditsLocal) {
  auto& p = pair("viewer");
  p.rput("f", "v1");
  p.ok();
  p.put("mine", "local only");
  p.put("f", "edited here");
  p.rput("g", "from the server");
  const auto s = p.ok();
  EXPECT_TRUE(s.read_only);
  EXPECT_EQ(s.uploaded, 0u);
  EXPECT_EQ(p.remote(), (Tree{{"f", "v1"}, {"g", "from the server"}}));
  EXPECT_EQ(p.local(), (Tree{{"f", "edited here"}, {"g", "from the server"}, {"mine", "local only"}}));
}

TEST_F(RoundTest, RoundEndingFailures) {
  auto& p = pair();
  p.rput("a", "1");
  p.rput("b", "2");
  p.rput("c", "3");
  p.ok();
  p.rm("a"), p.rm("b"), p.rm("c");
  server().fault("DELETE", "/api/v1/vaulto/nodes/{id}", fake::Fault::only_call(2, fake::Fault::with_status(429)));
  const auto r = p.round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Tarsel);
  EXPECT_FALSE(p.state.entries.contains("a"));  // done before the failure, and kept
  EXPECT_TRUE(p.state.entries.contains("b"));
  server().clear_faults();
  p.ok();
  EXPECT_TRUE(p.remote().empty());

  // A missing root or remote root ends the round before anything is touched.
  auto& q = pair();
  std::filesystem::remove_all(q.root);
  EXPECT_EQ(q.round().error().kind, SyncError::Kind::LocalMissing);
  auto& r2 = pair();
  vaulto().trash(r2.remote_id);
  EXPECT_EQ(r2.round().error().kind, SyncError::Kind::RemoteMissing);
}

TEST_F(RoundTest, TrashPurgeRemovesOldTimeFoldersOnceADay) {
  auto& p = pair();
  const auto now = unix_seconds(clock.now());
  const auto trash = p.root / ".zelvane-sync" / "trash";
  for (const auto age : {kTrashKeep, kTrashKeep + 1}) {
    std::filesystem::create_directories(trash / std::to_string(now - age) / "x");
  }
  // Signed names are times too.
  const auto old_signed = "+" + std::to_string(now - kTrashKeep - 1);
  const auto recent_signed = "+" + std::to_string(now - kTrashKeep);
  for (const auto& name : {old_signed, recent_signed, std::string("-5")}) {
    std::filesystem::create_directories(trash / name / "x");
  }
  std::ofstream(trash / "1") << "a file, whatever its name";
  std::filesystem::create_directories(trash / "notes");
  std::filesystem::create_directories(p.root / ".zelvane-sync" / "tmp" / "junk");
  p.ok();
  EXPECT_TRUE(std::filesystem::exists(trash / std::to_string(now - kTrashKeep)));
  EXPECT_FALSE(std::filesystem::exists(trash / std::to_string(now - kTrashKeep - 1)));
  EXPECT_FALSE(std::filesystem::exists(trash / old_signed));
  EXPECT_FALSE(std::filesystem::exists(trash / "-5"));
  EXPECT_TRUE(std::filesystem::exists(trash / recent_signed));
  EXPECT_TRUE(std::filesystem::exists(trash / "1"));
  EXPECT_TRUE(std::filesystem::exists(trash / "notes"));
  EXPECT_FALSE(std::filesystem::exists(p.root / ".zelvane-sync" / "tmp"));
  EXPECT_EQ(p.state.trash_purged, now);
  std::filesystem::create_directories(trash / std::to_string(now - kTrashKeep - 5));
  clock.advance(std::chrono::seconds(86399));
  p.ok();
  EXPECT_TRUE(std::filesystem::exists(trash / std::to_string(now - kTrashKeep - 5)));
}

TEST_F(RoundTest, BusyAndRefusedFilesWait) {
  auto& p = pair();
  auto knobs = vaulto().knobs();
  knobs.blocked_suffixes = {".exe"};
  vaulto().set_knobs(knobs);
  p.put("tool.exe", "binary");
  std::filesystem::last_write_time(p.at("tool.exe"),
                                   std::filesystem::last_write_time(p.at("tool.exe")) - std::chrono::hours(1));
  p.put("fresh.txt", "being written");
  // The round's clock one second after the last write: fresh.txt is busy.
  clock.set_now(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                    std::chrono::file_clock::to_sys(std::filesystem::last_write_time(p.at("fresh.txt")))) +
                std::chrono::seconds(1));
  auto s = p.ok();
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.blocked_paths, std::vector<std::string>{"tool.exe"});
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(p.remote(), Tree{});

  clock.advance(std::chrono::seconds(5));
  server().clear_journal();
  s = p.ok();
  EXPECT_EQ(s.uploaded, 1u);  // fresh.txt; the refused file is not offered again
  EXPECT_EQ(s.blocked_paths, std::vector<std::string>{"tool.exe"});
  EXPECT_EQ(count("PUT", "/api/v1/vaulto/files"), 1u);

  p.put("tool.exe", "rebuilt");
  knobs.blocked_suffixes.clear();
  vaulto().set_knobs(knobs);
  s = p.ok();
  EXPECT_EQ(s.uploaded, 1u);
  EXPECT_FALSE(p.state.blocked.contains("tool.exe"));
  EXPECT_EQ(p.remote(), p.local());
}

TEST_F(RoundTest, TheTreeFollowsTheFeedAndFallsBackToAFullListing) {
  auto& p = pair();
  p.rput("a", "1");
  p.ok();
  server().clear_journal();
  p.rput("b", "2");
  p.ok();
  EXPECT_EQ(count("GET", "/api/v1/vaulto/sync/snapshot"), 0u) << requests_seen(server());
  EXPECT_EQ(p.local(), p.remote());

  p.rput("c", "3");
  vaulto().expire_cursors_before(std::stoull(vaulto().changes_cursor()) + 1);
  server().clear_journal();
  p.ok();
  EXPECT_EQ(count("GET", "/api/v1/vaulto/sync/snapshot"), 1u) << requests_seen(server());
  EXPECT_EQ(p.local(), p.remote());
}

}  // namespace
}  // namespace zelvane::sync::testing
