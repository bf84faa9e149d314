// Synced items that go where sync cannot carry them: into the place of a
// folder renamed to a name that is not UTF-8 (what stands there waits with
// it), into such a folder or one of such a name, into a folder whose name has
// a twin, or into a folder the server holds under a name that cannot exist
// here; also a held folder whose folder moves, here or on the server, and a
// server move into a held place. Each item keeps its server copy while it
// waits, is named and counted as waiting, and keeps its nodes once the hold
// ends.

#include "engine_fixture.hpp"
#include "support/mounts.hpp"
#include "sync/engine/views.hpp"
#include "sync/engine/work.hpp"

namespace zelvane::sync::testing {
namespace {

bool named_in(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const std::string kHeldName = "F\xe9";  // P/F renamed to it: P/F is held
const std::string kTwinNfc = "Caf\xc3\xa9", kTwinNfd = "Cafe\xcc\x81";

class HeldPlaces : public EngineTest {
 protected:
  // Rounds until both sides agree (at most four).
  void settle(Pair& p) {
    for (int i = 0; i < 4 && p.local() != p.remote(); ++i) p.ok();
    EXPECT_EQ(shown(p.local()), shown(p.remote()));
  }
};

TEST_F(HeldPlaces, ASyncedItemMovedWhereSyncCannotCarryItKeepsItsServerCopyWhileItWaits) {
  struct Case {
    const char* what;
    std::string moved;                 // the synced item that goes there
    std::function<void(Pair&)> act;    // what the user (and the server) did
    std::string waits_at;              // a file of it here afterwards
    std::string server_at;             // where the server holds it meanwhile
    std::function<void(Pair&)> ends;   // what ends the hold
  };
  const auto held_place = [](Pair& p) {
    p.mv("P/F", "P/" + kHeldName);
    p.mkdir("P/F");
  };
  const auto latin1_back = [](const std::string& folder) {
    return [folder](Pair& p) { p.mv(folder + "/" + kHeldName, folder + "/G"); };
  };
  const Case cases[] = {
      {"a folder moved into a new folder at a held folder's place", "W",
       [&](Pair& p) { held_place(p), p.mv("W", "P/F/W"); }, "P/F/W/s/w2.txt", "W", latin1_back("P")},
      {"a file moved there", "W/w1.txt", [&](Pair& p) { held_place(p), p.mv("W/w1.txt", "P/F/w1.txt"); },
       "P/F/w1.txt", "W/w1.txt", latin1_back("P")},
      {"a folder renamed to the held folder's name", "W",
       [](Pair& p) { p.mv("P/F", "P/" + kHeldName), p.mv("W", "P/F"); }, "P/F/s/w2.txt", "W", latin1_back("P")},
      {"a folder moved into the held folder itself", "W",
       [](Pair& p) { p.mv("P/F", "P/" + kHeldName), p.mv("W", "P/" + kHeldName + "/W"); },
       "P/" + kHeldName + "/W/s/w2.txt", "W", latin1_back("P")},
      {"a folder moved into a new folder of a name sync cannot carry", "W",
       [](Pair& p) { p.mv("W", "Q\xe9/W"); }, "Q\xe9/W/s/w2.txt", "W",
       [](Pair& p) { p.mv("Q\xe9", "Q"); }},
      {"a folder moved into a folder whose name has a twin", "W",
       [](Pair& p) { p.mkdir(kTwinNfc), p.mv("W", kTwinNfd + "/W"); }, kTwinNfd + "/W/s/w2.txt", "W",
       [](Pair& p) { p.rm(kTwinNfc); }},
      {"a folder moved into a folder the server renamed to a name that cannot exist here", "W",
       [](Pair& p) { p.rmv("K", "K:x"), p.mv("W", "K/W"); }, "K/W/s/w2.txt", "W",
       [](Pair& p) { p.rmv("K:x", "K"); }},
      {"the held folder's folder renamed here, a folder moved into the held place", "W",
       [&](Pair& p) { held_place(p), p.mv("W", "P/F/W"), p.mv("P", "P2"); }, "P2/F/W/s/w2.txt", "W",
       latin1_back("P2")},
      {"the held folder's folder renamed on the server, a folder moved into the held place", "W",
       [&](Pair& p) { held_place(p), p.mv("W", "P/F/W"), p.rmv("P", "P2"); }, "P2/F/W/s/w2.txt", "W",
       latin1_back("P2")},
      {"a server move into a held place", "W", [&](Pair& p) { held_place(p), p.rmv("W", "P/F/W"); },
       "W/s/w2.txt", "P/F/W", latin1_back("P")},
  };
  const auto run = [&](const Case& c) {
    auto& p = pair();
    p.rput("P/F/a.txt", "a");
    p.rput("W/w1.txt", "w1");
    p.rput("W/s/w2.txt", "w2");
    p.rput("K/k.txt", "k");
    p.ok();
    std::vector<std::string> ids;  // the moved item's nodes
    for (const auto& [path, _] : p.remote()) {
      if (path == c.moved || path.starts_with(c.moved + "/")) ids.push_back(*p.rid(path));
    }
    const std::string f = *p.rid("P/F"), folder_of_f = *p.rid("P");
    c.act(p);
    server().clear_journal();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const auto s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_EQ(count("DELETE", "/api/v1/vaulto/nodes/{id}"), 0u) << journal_text();
      EXPECT_EQ(p.rid(c.server_at), ids.front()) << "its server copy stays: " << journal_text();
      for (const auto& id : ids) EXPECT_FALSE(vaulto().node(id)->trashed_at) << id;
      EXPECT_TRUE(p.local().contains(c.waits_at)) << "it waits where the user put it";
      EXPECT_TRUE(named_in(s.blocked_paths, c.moved)) << "named as waiting";
      EXPECT_GE(s.held, 1u) << "counted as waiting";
    }

    c.ends(p);
    settle(p);
    for (const auto& id : ids) EXPECT_FALSE(vaulto().node(id)->trashed_at) << "the same nodes go on: " << id;
    EXPECT_FALSE(vaulto().node(f)->trashed_at);
    EXPECT_FALSE(vaulto().node(folder_of_f)->trashed_at) << "the held folder's folder keeps its node";
    EXPECT_TRUE(p.trash().empty()) << "nothing of the user's went to the trash";
    EXPECT_EQ(p.ok().held, 0u);
  };
  // On an overlay no identity lasts: the items are found by what they hold.
  on_own_folder_and_an_overlay(cases, run, [](const Case& c) { return std::string(c.what); });
}

// Where identities do not last, a synced folder moved into a folder whose
// name is not UTF-8 is told by what it holds, beside such a folder holding
// many others, while a file the user deleted is told from it and goes. A
// look that runs out before it can tell holds both: nothing is deleted on
// a guess.
TEST_F(HeldPlaces, OnAnOverlayALookByContentThatRunsOutHoldsWhatItCouldNotTell) {
  if (const auto skip = test::Mount::cannot_mount(test::Mount::Kind::Overlay); !skip.empty()) GTEST_SKIP() << skip;
  std::string error;
  auto overlay = test::Mount::make(test::Mount::Kind::Overlay, dir.path() / "overlay", error);
  ASSERT_TRUE(overlay) << error;
  pair_folder = overlay->path();
  auto& p = pair();
  p.put("W/w1.txt", "w1");
  p.put("W/s/w2.txt", "w2");
  p.put("D/d.txt", "d");
  const auto many = p.at("Q\xe9");
  std::filesystem::create_directories(many / "M");
  // Of the moved files' sizes, so that they are hashed.
  for (int i = 0; i < 100; ++i) std::ofstream(many / "M" / ("f" + std::to_string(i))) << "m" << i % 10;
  p.ok();
  const auto ids = p.rids({"W", "W/w1.txt", "W/s", "W/s/w2.txt"});
  const std::string d = *p.rid("D/d.txt");
  p.mv("W", "Q\xe9/W");
  p.rm("D/d.txt");
  for (const std::size_t budget : {std::size_t{0}, std::size_t{20}, kContentLookBudget}) {
    SCOPED_TRACE(budget);
    ForeignNames foreign;
    auto tree = scan_local_tree(p.root, {}, &foreign);
    ASSERT_TRUE(tree);
    auto safe = SafeRoot::open(p.root);
    ASSERT_TRUE(safe);
    PairState copy = p.state;
    std::vector<std::string> unusable;
    auto remote = build_remote_map(copy.tree, p.remote_id, {}, unusable);
    RoundStats stats;
    RoundContext ctx{copy, "testpc", session, p.config, nullptr, nullptr, DeleteDecision::None, core::Lang::En};
    RoundWork w(ctx, stats, *safe, clock, std::move(*tree), std::move(remote));
    hold_items_gone_where_sync_cannot_go(w, {}, {}, foreign, budget);
    EXPECT_TRUE(w.shadowed.contains("W"));
    EXPECT_EQ(w.shadowed.contains("D/d.txt"), budget != kContentLookBudget) << "held only when not told apart";
  }
  server().clear_journal();
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(p.rids({"W", "W/w1.txt", "W/s", "W/s/w2.txt"}), ids) << journal_text();
  for (const auto& [_, id] : ids) EXPECT_FALSE(vaulto().node(id)->trashed_at) << id;
  EXPECT_TRUE(vaulto().node(d)->trashed_at) << "the deleted file goes";
  EXPECT_TRUE(named_in(s.blocked_paths, "W"));
  EXPECT_TRUE(p.local().contains("Q\xe9/W/s/w2.txt"));
}

}  // namespace
}  // namespace zelvane::sync::testing
