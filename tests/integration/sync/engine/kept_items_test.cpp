// What a round must leave where it is: a save the walk did not see or that
// lands while the round trashes, an item the server still holds under a name
// this system cannot have, two local names that normalise alike, and what
// sync never carried in a folder the server deleted. Each stays in the
// user's folder, the pair converges, and nothing stands in for anything else.

#include <unistd.h>

#include "engine_fixture.hpp"
#include "sync/local/ignore.hpp"
#include "sync/pair/state.hpp"
#include "sync/remote/listings.hpp"

namespace zelvane::sync::testing {
namespace {

bool listed(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class KeptItems : public EngineTest {
 protected:
  // Rounds until both sides agree (at most three).
  void settle(Pair& p) {
    for (int i = 0; i < 3 && p.local() != p.remote(); ++i) p.ok();
    EXPECT_EQ(shown(p.local()), shown(p.remote()));
  }
};

TEST_F(KeptItems, ASaveMadeWhileTheRoundWaitsForTheServerIsNeverTrashed) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> synced_then_deleted_on_server;
    std::string path;
    std::string saved;
  };
  const Case cases[] = {
      {"a new file in a folder the server deleted",
       [](Pair& p) {
         p.rput("d/a.txt", "a");
         p.ok();
         p.rrm("d");
       },
       "d/new.txt", "new"},
      {"a file the server deleted, saved again",
       [](Pair& p) {
         p.rput("f.txt", "old");
         p.ok();
         p.rrm("f.txt");
       },
       "f.txt", "newer"},
      {"a file deep in a folder the server deleted, saved again",
       [](Pair& p) {
         p.rput("d/s/a.txt", "aaa");
         p.rput("d/b.txt", "b");
         p.ok();
         p.rrm("d");
       },
       "d/s/a.txt", "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    c.synced_then_deleted_on_server(p);
    const auto s = p.round_after_walk([&] { p.put(c.path, c.saved); });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->errors.empty()) << s->errors.front();
    EXPECT_EQ(p.local()[c.path], c.saved) << "the save stays where the user made it";
    EXPECT_FALSE(p.trash().contains(c.path));
    EXPECT_GE(s->skipped, 1u) << "the next round comes soon and looks again";
    settle(p);
    EXPECT_EQ(p.remote()[c.path], c.saved);
  }
}

TEST_F(KeptItems, AServerRenameToANameThatCannotExistHereKeepsTheLocalItem) {
  struct Case {
    std::string synced;   // a file, or a folder holding in.txt
    bool folder;
    std::string renamed;  // on the server
    std::string blocked;  // the server's path as listed
  };
  const Case cases[] = {
      {"keep.txt", false, "a:b.txt", "a:b.txt"},
      {"keep.txt", false, std::string(304, 'n'), std::string(304, 'n')},
      {"keep.txt", false, std::string(300000, 'n'), std::string(kKeptNameBytes, 'n')},
      {"Proj", true, "Pro:j", "Pro:j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renamed.substr(0, 16));
    auto& p = pair();
    const auto id = c.folder ? p.rmkdir(c.synced) : p.rput(c.synced, "mine");
    if (c.folder) p.rput(c.synced + "/in.txt", "inside");
    p.ok();
    const Tree synced = p.local();
    p.rmv(c.synced, c.renamed);
    // Once from the feed, once from a full listing.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const auto s = p.ok();
      EXPECT_EQ(p.local(), synced);
      EXPECT_TRUE(p.trash().empty());
      EXPECT_EQ(s.deleted_local + s.deleted_remote + s.uploaded + s.downloaded + s.skipped, 0u);
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_TRUE(listed(s.blocked_paths, c.blocked));
      EXPECT_TRUE(listed(s.blocked_paths, c.synced));
      EXPECT_LT(encode_pair_state(p.state).size(), 16u << 10) << "a cut name is all the state keeps";
      vaulto().expire_cursors_before(1u << 30);
    }
    vaulto().expire_cursors_before(0);
    EXPECT_TRUE(vaulto().node(id) && !vaulto().node(id)->trashed_at);
    // Named so that it can exist here again: it is the same item, nothing moves.
    p.rmv(c.renamed, c.synced);
    const auto s = p.ok();
    EXPECT_EQ(p.local(), synced);
    EXPECT_EQ(s.deleted_local + s.deleted_remote + s.uploaded + s.downloaded, 0u);
    EXPECT_TRUE(s.blocked_paths.empty());
  }
}

TEST_F(KeptItems, NamesThatNormaliseAlikeAreNeitherSyncedNorStandInForEachOther) {
  const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
  const std::string nfc_dir = "Caf\xc3\xa9", nfd_dir = "Cafe\xcc\x81";
  auto& p = pair();
  const auto file_id = p.rput(nfc, "synced");
  p.rput(nfc_dir + "/x.txt", "x1");
  p.ok();
  p.put(nfd, "twin");
  p.put(nfd_dir + "/y.txt", "y");
  // A server edit in the synced folder cannot come down into its twin.
  p.rput(nfc_dir + "/x.txt", "x2");
  const Tree local = p.local();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto s = p.ok();
    EXPECT_EQ(p.local(), local);
    EXPECT_EQ(p.remote(), (Tree{{nfc, "synced"}, {nfc_dir, "/"}, {nfc_dir + "/x.txt", "x2"}}));
    EXPECT_EQ(s.uploaded + s.downloaded + s.deleted_local + s.deleted_remote + s.moved + s.skipped, 0u);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_TRUE(listed(s.blocked_paths, nfc));
    EXPECT_TRUE(listed(s.blocked_paths, nfc_dir));
  }

  // One of each pair goes: the other is what it is, never the one removed.
  p.rm(nfd_dir);
  p.rm(nfc);
  settle(p);
  EXPECT_EQ(p.remote(), (Tree{{nfd, "twin"}, {nfc_dir, "/"}, {nfc_dir + "/x.txt", "x2"}}));
  EXPECT_TRUE(vaulto().node(file_id)->trashed_at) << "deleted as the user did, not overwritten by the twin";
}

TEST_F(KeptItems, AFolderTheServerDeletedKeepsWhatSyncNeverCarried) {
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
  auto& p = pair();
  p.config.rules = {*parse_ignore_rule("*.tmp")};
  for (const std::string d : {"twin", "twindir", "bytes", "ignored"}) p.rput(d + "/synced.txt", d);
  p.rput("twin/" + nfc + ".txt", "synced nfc");
  p.rput("twindir/" + nfc + "/x.txt", "x");
  p.rput("bytes/gone.txt", "deleted here");
  p.ok();
  p.rm("bytes/gone.txt");
  p.put("twin/" + nfd + ".txt", "nfd twin");
  p.put("twindir/" + nfd + "/y.txt", "in the nfd twin folder");
  p.put("bytes/b\xff.txt", "a name that is not UTF-8");
  p.put("ignored/notes.tmp", "ignored");
  for (const std::string d : {"twin", "twindir", "bytes", "ignored"}) p.rrm(d);

  Tree kept = p.local();
  for (const std::string d : {"twin", "twindir", "bytes", "ignored"}) kept.erase(d + "/synced.txt");
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(p.local(), kept);
  EXPECT_EQ(p.trash(), (Tree{{"bytes", "/"}, {"bytes/synced.txt", "bytes"}, {"ignored", "/"},
                             {"ignored/synced.txt", "ignored"}, {"twin", "/"}, {"twin/synced.txt", "twin"},
                             {"twindir", "/"}, {"twindir/synced.txt", "twindir"}}));
  EXPECT_EQ(s.skipped, 0u) << "nothing is left pending";
  EXPECT_TRUE(listed(s.blocked_paths, "twin/" + nfc + ".txt"));
  EXPECT_TRUE(listed(s.blocked_paths, "twindir/" + nfc));

  // Converged: the folders stay here and do not come back on the server.
  const auto quiet = p.ok();
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.deleted_local + quiet.deleted_remote + quiet.skipped, 0u);
  EXPECT_EQ(p.local(), kept);
  EXPECT_EQ(p.remote(), Tree{});

  // Something sync carries, added later on either side, crosses as usual.
  p.put("ignored/new.txt", "new");
  p.rput("bytes/gone.txt", "back on the server");
  p.ok();
  EXPECT_EQ(p.remote(), (Tree{{"bytes", "/"}, {"bytes/gone.txt", "back on the server"}, {"ignored", "/"},
                              {"ignored/new.txt", "new"}}));
  EXPECT_EQ(p.local()["bytes/gone.txt"], "back on the server");
  // Once only the folder is left, it goes the way the server's deletion said.
  p.rm("twindir/" + nfc);
  p.rm("twindir/" + nfd);
  EXPECT_EQ(p.ok().deleted_local, 1u);
  EXPECT_FALSE(p.local().contains("twindir"));
  EXPECT_EQ(p.ok().uploaded, 0u);
}

// The round's own move of a file out of the folder changes the folder (and
// a folder within it) since the walk; that alone leaves nothing pending.
TEST_F(KeptItems, AFolderTheServerDeletedAfterMovingAFileOutIsSettledInOneRound) {
  for (const std::string moved : {"e/a", "e/s/a"}) {
    SCOPED_TRACE(moved);
    auto& p = pair();
    p.rput(moved, "moved out");
    p.rput("e/b", "b");
    p.rmkdir("e/c");
    p.rmkdir("d");
    p.ok();
    std::filesystem::create_symlink("elsewhere", p.at("e/k.link"));
    p.rmv(moved, "d/a");
    p.rrm("e");

    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.skipped, 0u) << "nothing is left pending";
    EXPECT_EQ(p.local(), (Tree{{"d", "/"}, {"d/a", "moved out"}, {"e", "/"}, {"e/k.link", "-> elsewhere"}}));
    EXPECT_EQ(p.remote(), (Tree{{"d", "/"}, {"d/a", "moved out"}}));
    const auto quiet = p.ok();
    EXPECT_EQ(quiet.moved + quiet.uploaded + quiet.downloaded + quiet.deleted_local + quiet.deleted_remote +
                  quiet.skipped,
              0u);
  }
}

TEST_F(KeptItems, AFileThatComesDownInPlaceOfAFolderLeavesWhatSyncNeverCarriedBesideIt) {
  auto& p = pair();
  p.config.rules = {*parse_ignore_rule("*.tmp")};
  p.rput("d/a.txt", "a");
  p.ok();
  p.put("d/notes.tmp", "ignored");
  p.rrm("d");
  p.rput("d", "a file now");
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.conflicts.size(), 1u);
  const std::string aside = s.conflicts.front();
  EXPECT_EQ(p.local(), (Tree{{"d", "a file now"}, {aside, "/"}, {aside + "/notes.tmp", "ignored"}}));
  EXPECT_EQ(p.trash(), (Tree{{"d", "/"}, {"d/a.txt", "a"}}));
  p.ok();
  EXPECT_EQ(p.remote(), (Tree{{"d", "a file now"}, {aside, "/"}})) << "the copy goes up as any conflict copy";
  const auto quiet = p.ok();
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.deleted_local + quiet.skipped, 0u);
}

// The server makes anew what stands here as it was: a folder this computer
// kept for what sync never carries, made again by another device, or a file
// put back with the same bytes. The place takes the new node as it is, with
// nothing crossing, so the round after it is as quiet as the sides look.
// Other bytes come down as before.
TEST_F(KeptItems, ANodeMadeAnewHoldingWhatIsHereIsTakenWithoutATransfer) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> server_makes_anew;
    Tree after;
    std::uint64_t downloaded;
  };
  const Case cases[] = {
      {"a kept folder made again", [](Pair& p) { p.rmkdir("d/e"); },
       Tree{{"d", "/"}, {"d/e", "/"}, {"d/e/notes.tmp", "ignored"}, {"f.txt", "same"}}, 0},
      {"a file put back with its bytes",
       [](Pair& p) {
         p.rrm("f.txt");
         p.rput("f.txt", "same");
       },
       Tree{{"d", "/"}, {"d/e", "/"}, {"d/e/notes.tmp", "ignored"}, {"f.txt", "same"}}, 0},
      {"a file put back with other bytes",
       [](Pair& p) {
         p.rrm("f.txt");
         p.rput("f.txt", "newer");
       },
       Tree{{"d", "/"}, {"d/e", "/"}, {"d/e/notes.tmp", "ignored"}, {"f.txt", "newer"}}, 1},
  };
  on_own_folder_and_an_overlay(
      cases,
      [&](const Case& c) {
        auto& p = pair();
        p.config.rules = {*parse_ignore_rule("*.tmp")};
        p.rput("d/e/x.txt", "x");
        p.rput("f.txt", "same");
        p.ok();
        p.put("d/e/notes.tmp", "ignored");
        p.rrm("d");
        p.ok();  // d stays here for what it holds, with its bases
        c.server_makes_anew(p);

        const auto s = p.ok();
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
        EXPECT_EQ(s.uploaded + s.deleted_local + s.deleted_remote + s.moved, 0u);
        EXPECT_EQ(s.downloaded, c.downloaded);
        EXPECT_EQ(p.local(), c.after);
        for (const std::string at : {"d", "d/e", "f.txt"}) {
          if (!p.rid(at)) continue;
          EXPECT_EQ(p.state.entries.at(at).id, *p.rid(at)) << at << " keeps the node it had";
        }
        const auto quiet = p.ok();
        EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.moved + quiet.deleted_local + quiet.deleted_remote +
                      quiet.skipped,
                  0u);
      },
      [](const Case& c) { return c.what; });
}

TEST_F(KeptItems, AServerEditReachesAFileNamedInAnotherSpelling) {
  const std::string nfc = "na\xc3\xafve.txt", nfd = "nai\xcc\x88ve.txt";
  auto& p = pair();
  p.put(nfd, "v1");
  p.ok();
  // The server keeps names in NFC.
  const auto id = *p.rid(nfd);
  vaulto().rename(id, std::nullopt, nfc);
  p.ok();
  vaulto().set_content(id, "v2");
  const auto s = p.ok();
  EXPECT_EQ(s.downloaded, 1u);
  EXPECT_EQ(s.skipped, 0u);
  EXPECT_EQ(p.local(), (Tree{{nfd, "v2"}})) << "into the user's file, under the user's spelling";
  const auto quiet = p.ok();
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.skipped, 0u);
  p.put(nfd, "v3");
  p.ok();
  EXPECT_EQ(vaulto().node(id)->content, "v3") << "a new version of the same node";
  EXPECT_EQ(p.remote(), (Tree{{nfc, "v3"}}));
}

TEST_F(KeptItems, ASaveWhileTheTrashMovesStaysInTheFolder) {
  enum How { InPlace, RenamedOver, ThroughAnOpenFile };
  struct Case {
    const char* what;
    std::string step_at;  // the item about to move when the save lands
    std::string path;
    How how;
  };
  const Case cases[] = {
      {"the item about to move, saved in place", "d/c.txt", "d/c.txt", InPlace},
      {"the item about to move, saved by a rename over it", "d/c.txt", "d/c.txt", RenamedOver},
      {"an item that moved already, saved again", "d/c.txt", "d/a.txt", InPlace},
      {"an item that moved already, written by a program that had it open", "d/c.txt", "d/a.txt",
       ThroughAnOpenFile},
      {"an item in a folder below, about to move", "d/s/x.txt", "d/s/x.txt", InPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    for (const std::string f : {"d/a.txt", "d/b.txt", "d/c.txt", "d/e.txt", "d/s/x.txt"}) p.rput(f, "old");
    p.ok();
    p.rrm("d");
    std::FILE* open_file = c.how == ThroughAnOpenFile ? std::fopen(p.at(c.path).c_str(), "r+") : nullptr;
    p.trash_step = [&, done = false](std::string_view at) mutable {
      if (done || at != c.step_at) return;
      done = true;
      if (c.how == RenamedOver) {
        p.put("d/.~save", "saved");
        p.mv("d/.~save", c.path);
      } else if (c.how == ThroughAnOpenFile) {
        std::fputs("saved", open_file);
        std::fflush(open_file);
      } else {
        p.put(c.path, "saved");
      }
    };
    const auto s = p.ok();
    p.trash_step = nullptr;
    if (open_file != nullptr) std::fclose(open_file);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(p.local()[c.path], "saved") << "the save stays where the user made it";
    EXPECT_NE(p.trash()[c.path], "saved");
    settle(p);
    EXPECT_EQ(p.remote()[c.path], "saved");
  }
}

TEST_F(KeptItems, AFolderSwappedForALinkWhileTheTrashMovesKeepsEverythingOutside) {
  auto& p = pair();
  p.rput("d/a.txt", "a");
  p.rput("d/s/x.txt", "x");
  p.ok();
  p.rrm("d");
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside / "x.txt") << "not the pair's"; }
  p.trash_step = [&, done = false](std::string_view at) mutable {
    if (done || at != "d/a.txt") return;
    done = true;
    p.rm("d/s");
    std::filesystem::create_directory_symlink(outside, p.at("d/s"));
  };
  const auto s = p.ok();
  p.trash_step = nullptr;
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(read_all(outside / "x.txt"), "not the pair's");
  EXPECT_EQ(p.local(), (Tree{{"d", "/"}, {"d/s", "-> " + outside.string()}}));
  // The server deleted what the link stands in place of: nothing is held
  // for it any more, and the link stays as it is.
  const auto next = p.ok();
  EXPECT_FALSE(listed(next.blocked_paths, "d/s"));
  EXPECT_EQ(next.held, 0u);
  EXPECT_EQ(p.local(), (Tree{{"d", "/"}, {"d/s", "-> " + outside.string()}}));
  EXPECT_EQ(p.remote(), Tree{});
  EXPECT_EQ(read_all(outside / "x.txt"), "not the pair's");
}

}  // namespace
}  // namespace zelvane::sync::testing
