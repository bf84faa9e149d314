// The find and check stages of the local moves, without a disk: each case is
// what the walk saw after the user's changes, once where identities last and
// once where they tell nothing (the digests given as the disk would hash).

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine/move_plan.hpp"

namespace zelvane::sync {
namespace {

constexpr std::int64_t kSec = 1000000000;

// A file as both the base and the walk know it: its content, size, time and
// inode (0 and no stamp where identities tell nothing).
struct F {
  std::string sha;
  std::uint64_t size = 4;
  std::int64_t mtime = 0;
  std::uint64_t ino = 0;
  bool dir = false;
};

struct Case {
  const char* name;
  std::map<std::string, F> bases;  // path -> the file synced there (node id = its path)
  std::map<std::string, F> now;    // path -> what the walk sees there
  // node -> place, as planned where identities last and where they do not.
  std::map<std::string, std::string> lasting;
  std::map<std::string, std::string> passing;
  // place -> node id, where the server differs from the bases: a base's node
  // the server moved there (another device's move), or a node new there.
  std::map<std::string, std::string> server = {};
  // node -> the item here its server move carries, on both kinds (whether
  // it waits for a place to be freed is an order among the renames, not
  // the plan's).
  std::map<std::string, std::string> carried = {};
};

// Fine times, each file its own; for the cases where the time tells nothing
// the case gives one.
std::int64_t fine(int i) { return 1700000000 * kSec + 123456789 + i * 1000; }

struct World {
  BaseMap entries;
  LocalTree local;
  std::deque<RNode> nodes;
  RemotePathMap remote;
  std::map<std::string, std::string> digest;  // place -> what it holds now
  std::map<std::string, std::string> server;  // place -> node, as the server moved or made it

  World(const Case& c, bool lasting) {
    for (const auto& [p, f] : c.bases) {
      entries[p] = Base{p, f.dir, f.dir ? HexDigest() : HexDigest(f.sha), f.size, f.mtime,
                        lasting ? f.ino : 0, lasting ? f.ino + 7 : 0};
      nodes.push_back(RNode{p, std::nullopt, f.dir ? "folder" : "file", p, 0, {}, {}, {}});
      remote[p] = &nodes.back();
    }
    for (const auto& [p, f] : c.now) {
      local[p] = LocalEntry{{}, f.size, f.mtime, f.dir, false, lasting ? f.ino : 0, lasting ? f.ino + 7 : 0};
      if (!f.dir) digest[p] = f.sha;
    }
    RemotePathMap moved;
    for (const auto& [place, id] : c.server) {
      if (entries.contains(id)) {
        moved[place] = remote.at(id);
      } else {
        nodes.push_back(RNode{id, std::nullopt, "file", place, 0, {}, {}, {}});
        moved[place] = &nodes.back();
      }
    }
    for (const auto& [place, node] : moved) {
      if (remote.contains(node->id) && remote.at(node->id) == node) remote.erase(node->id);
    }
    for (const auto& [place, node] : moved) remote[place] = node;
    server = c.server;
  }

  // The stages as the round runs them, for files: by identity where it
  // lasts, by content where it does not; every find through one check.
  std::map<std::string, std::string> plan(std::vector<PlannedMove>* refused = nullptr) const {
    const StatProof proof(entries, local);
    const MoveHints hints = find_move_hints(entries, local, remote, {}, {}, proof);
    const std::vector<std::string> looked = hints.looked();
    const IdentityIndex index(entries, local, looked, hints.taken);
    std::vector<PlannedMove> by_identity;
    for (const auto& p : looked) {
      const auto* item = index.item_of(entries.at(p));
      if (item != nullptr && item->first != p) by_identity.push_back(PlannedMove{entries.at(p).id, p, item->first});
    }
    // The server's moves and new nodes join the plan before the check.
    MoveClaims claims;
    for (const auto& [place, id] : server) claims.claim(id, place);
    std::map<std::string, std::string> out;
    for (const auto& m : claims.check(std::move(by_identity), entries, local, refused)) out[m.id] = m.to;

    // Where the identity tells nothing: what left its place, and what the
    // edited and new places hold.
    std::vector<LeftContent> left;
    std::vector<HeldContent> held;
    for (const auto& p : hints.left) {
      if (!entries.at(p).dir && !provable_anywhere()) left.push_back(LeftContent{p, entries.at(p).sha.text()});
    }
    for (const auto& p : hints.edited) {
      if (digest.at(p) == entries.at(p).sha.text()) continue;
      left.push_back(LeftContent{p, entries.at(p).sha.text()});
      held.push_back(HeldContent{p, digest.at(p)});
    }
    for (const auto& [q, l] : local) {
      if (!l.dir && !entries.contains(q) && !key_of(l).known()) held.push_back(HeldContent{q, digest.at(q)});
    }
    std::vector<PlannedMove> by_content;
    for (const auto& [from, to] : pair_by_content(left, held)) {
      by_content.push_back(PlannedMove{entries.at(from).id, from, to});
    }
    for (const auto& m : claims.check(std::move(by_content), entries, local, refused)) out[m.id] = m.to;
    return out;
  }
  // The server's moves as the round finds and checks them: the item at the
  // base's place where it is the base's, else its own item wherever the
  // user moved it (by identity where it lasts, by content where it does
  // not); each through the check, an item carried claimed by its node.
  std::map<std::string, std::string> server_plan() const {
    const StatProof proof(entries, local);
    std::optional<IdentityIndex> index;
    const auto by_identity = [&]() -> const IdentityIndex& {
      if (!index) {
        const MoveHints hints = find_move_hints(entries, local, remote, {}, {}, proof);
        index.emplace(entries, local, hints.looked(), hints.taken);
      }
      return *index;
    };
    MoveClaims claims;
    std::map<std::string, std::string> out;
    for (const auto& [place, id] : server) {
      if (!entries.contains(id) || place == id) continue;  // a node new there
      const Base& b = entries.at(id);
      const LocalTree::value_type* item = nullptr;
      if (key_of(b).known()) {
        item = server_moved_item(id, b, local, by_identity);
      } else if (digest.contains(id) && digest.at(id) == b.sha.text()) {
        item = &*local.find(id);
      } else {
        // What its own base held unchanged is no other's.
        std::vector<HeldContent> held;
        for (const auto& [q, sha] : digest) {
          if (q != id && !(entries.contains(q) && entries.at(q).sha.text() == sha)) held.push_back(HeldContent{q, sha});
        }
        const auto pairs = pair_by_content({LeftContent{id, b.sha.text()}}, held);
        if (pairs.size() == 1) item = &*local.find(pairs.front().second);
      }
      if (item == nullptr || !claims.allows(PlannedMove{id, id, item->first}, entries, local)) continue;
      claims.claim(id, item->first);
      out[id] = item->first;
    }
    return out;
  }
  bool provable_anywhere() const {
    return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return key_of(e.second).known(); });
  }
};

TEST(MovePlan, EachItemIsFoundByTheRuleOfItsFileSystemAndNoNodeTakesAnotherFilesBytes) {
  const std::int64_t same = 1700000000 * kSec;  // whole seconds, as exFAT keeps them
  const std::vector<Case> cases = {
      {"rename a over b, then edit b",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"b", {"A2", 5, fine(3), 11}}},
       {{"a", "b"}},
       {}},  // a deletion and b's new version: nothing tells them from that
      {"swap a synced file with one never synced",
       {{"b", {"B", 4, fine(1), 12}}},
       {{"b", {"N", 4, fine(2), 20}}, {"n", {"B", 4, fine(1), 12}}},
       {{"b", "n"}},
       {{"b", "n"}}},
      {"move a file into a folder and edit it",
       {{"f", {"F", 4, fine(1), 11}}, {"sub", {"", 0, 0, 30, true}}},
       {{"sub", {"", 0, 0, 30, true}}, {"sub/g", {"F2", 6, fine(2), 11}}},
       {{"f", "sub/g"}},
       {}},  // a deletion and a new file
      {"rename a folder and edit what it holds",
       {{"d", {"", 0, 0, 30, true}}, {"d/x", {"X", 4, fine(1), 11}}},
       {{"e", {"", 0, 0, 30, true}}, {"e/x", {"X2", 6, fine(2), 11}}},
       {{"d", "e"}, {"d/x", "e/x"}},  // the file's own move is carried with its folder's
       {}},  // folders by what they hold are the folder looks' (moves.cpp)
      {"swap two files of one size written in the same 2 s",
       {{"a", {"A", 4, same, 11}}, {"b", {"B", 4, same, 12}}},
       {{"a", {"B", 4, same, 12}}, {"b", {"A", 4, same, 11}}},
       {{"a", "b"}, {"b", "a"}},
       {{"a", "b"}, {"b", "a"}}},
      {"rotate three files of one size and time",
       {{"a", {"A", 4, same, 11}}, {"b", {"B", 4, same, 12}}, {"c", {"C", 4, same, 13}}},
       {{"a", {"C", 4, same, 13}}, {"b", {"A", 4, same, 11}}, {"c", {"B", 4, same, 12}}},
       {{"a", "b"}, {"b", "c"}, {"c", "a"}},
       {{"a", "b"}, {"b", "c"}, {"c", "a"}}},
      {"rename one over another of the same size and time",
       {{"a", {"A", 4, same, 11}}, {"b", {"B", 4, same, 12}}},
       {{"b", {"A", 4, same, 11}}},
       {{"a", "b"}},
       {{"a", "b"}}},
      {"copy a file and remove it: two places hold its bytes",
       {{"a", {"A", 4, fine(1), 11}}},
       {{"c1", {"A", 4, fine(1), 21}}, {"c2", {"A", 4, fine(1), 22}}},
       {},
       {}},  // one node never goes to two items: a deletion and two new files
      {"two synced names of one file (hard links) moved",
       {{"h1", {"H", 4, fine(1), 11}}, {"h2", {"H", 4, fine(1), 11}}},
       {{"k1", {"H", 4, fine(1), 11}}, {"k2", {"H", 4, fine(1), 11}}},
       {},
       {}},
      // The server's side joins the plan: its moves stand, and a place it
      // holds a node at is that node's.
      {"moved here while the server moved it elsewhere",
       {{"a", {"A", 4, fine(1), 11}}},
       {{"x", {"A", 4, fine(1), 11}}},
       {},
       {},  // the server's place stands: the node goes to one place only
       {{"s", "a"}},
       {{"a", "x"}}},  // its own item goes there
      {"renamed over another here while the server moved it",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"b", {"A", 4, fine(1), 11}}},
       {},
       {},
       {{"s", "a"}},
       {{"a", "b"}}},  // b's node has no item left: a deletion
      {"moved onto a place where the server made a node, a new file at its own",
       {{"e", {"E", 4, fine(1), 11}}},
       {{"e", {"N1", 5, fine(2), 20}}, {"b", {"E", 4, fine(1), 11}}},
       {},
       {},  // that place is the new node's: a deletion and two new items
       {{"b", "s1"}}},
      {"moved onto the place the server moved another node to",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"a", {"A", 4, fine(1), 11}}, {"c", {"B", 4, fine(2), 12}}},
       {},
       {},  // c is a's now: b's node never takes it
       {{"c", "a"}},
       {{"a", "a"}}},
      {"another device swapped a and b",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {},
       {},
       {{"b", "a"}, {"a", "b"}},
       {{"a", "a"}, {"b", "b"}}},
      {"another device swapped a and b, this one moved a to c",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"b", {"B", 4, fine(2), 12}}, {"c", {"A", 4, fine(1), 11}}},
       {},
       {},  // a's node is at b on the server: never also at c
       {{"b", "a"}, {"a", "b"}},
       {{"a", "c"}, {"b", "b"}}},
      {"another device renamed b away, this one renamed a over b",
       {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}},
       {{"b", {"A", 4, fine(1), 11}}},
       {{"a", "b"}},
       {{"a", "b"}},  // b's node holds its place at r: b's is free for a's
       {{"r", "b"}},
       {}},  // b's bytes are nowhere here: its node comes down at r
      {"two synced names of one file, the server moved one, removed here",
       {{"h1", {"H", 4, fine(1), 11}}, {"h2", {"H", 4, fine(1), 11}}},
       {{"h2", {"H", 4, fine(1), 11}}},
       {},
       {},
       {{"s", "h1"}},
       {}},  // the other name's file stays that name's
  };
  for (const bool lasting : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lasting ? " (identities last)" : " (identities tell nothing)"));
      EXPECT_EQ(World(c, lasting).plan(), lasting ? c.lasting : c.passing);
      EXPECT_EQ(World(c, lasting).server_plan(), c.carried);
    }
  }
}

TEST(MovePlan, TheCheckRefusesANodeForTwoItemsAnItemForTwoNodesAndAnotherFilesItem) {
  Case c{"", {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}, {"c", {"C", 4, fine(3), 13}}},
         {{"a", {"A", 4, fine(1), 11}}, {"b", {"B", 4, fine(2), 12}}, {"x", {"C", 4, fine(3), 13}},
          {"y", {"N", 4, fine(4), 40}}},
         {}, {}};
  World world(c, true);
  MoveClaims claims;
  std::vector<PlannedMove> refused;
  const auto kept = claims.check({{"a", "a", "y"}, {"a", "a", "x"},   // one node, two items
                                  {"b", "b", "x"}, {"c", "c", "x"},   // one item, two nodes (with a's)
                                  {"c", "c", "y"}},                   // one item of no base
                                 world.entries, world.local, &refused);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(refused.size(), 5u);
  // Alone, the node goes to its own item; a later find cannot give that
  // node or that item to another.
  EXPECT_EQ(claims.check({{"c", "c", "x"}}, world.entries, world.local).size(), 1u);
  EXPECT_TRUE(claims.check({{"c", "c", "a"}}, world.entries, world.local).empty());
  EXPECT_TRUE(claims.check({{"b", "b", "x"}}, world.entries, world.local).empty());
  // An item of another identity is never the node's.
  EXPECT_TRUE(claims.check({{"a", "a", "b"}}, world.entries, world.local).empty());
}

// A content that left its base's place and stands at another: that base's
// file went there, whether or not its node can follow (two bases held that
// content, so which went cannot be told); a content still at its own place
// only, or nowhere, tells nothing.
TEST(MovePlan, AContentFoundElsewhereTellsItsFileLeftEvenWhereItsNodeCannotFollow) {
  const std::vector<LeftContent> left{{"a", "A"}, {"b", "B"}, {"c", "C"}, {"e", "B"}, {"f", "F"}};
  const std::vector<HeldContent> held{{"a", "B"}, {"b", "N"}, {"c", "C"}, {"d", "A"}};
  EXPECT_EQ(pair_by_content(left, held), (std::vector<std::pair<std::string, std::string>>{{"a", "d"}}));
  EXPECT_EQ(contents_gone_elsewhere(left, held), (std::vector<std::string>{"a", "b", "e"}));
}

TEST(MovePlan, SizeAndTimeProveContentOnlyWhereTheyTellTheFileFromEveryOther) {
  const std::int64_t whole = 1700000000 * kSec;
  BaseMap entries{{"a", Base{"a", false, "A", 4, fine(1), 0, 0}},
                  {"b", Base{"b", false, "B", 4, whole, 0, 0}},
                  {"c", Base{"c", false, "C", 4, fine(3), 0, 0}},
                  {"d", Base{"d", false, "D", 4, fine(3), 0, 0}},
                  {"e", Base{"e", false, "E", 4, whole + 2 * kSec, 11, 18}},
                  {"f", Base{"f", false, "F", 4, fine(6), 0, 0}}};
  // A new file of f's size and time: f may have gone there and it come here.
  const LocalTree local{{"new", LocalEntry{{}, 4, fine(6), false}}, {"f", LocalEntry{{}, 4, fine(6), false}}};
  const StatProof proof(entries, local);
  const auto as_based = [&](const char* key) {
    const Base& b = entries.at(key);
    return LocalEntry{{}, b.size, b.mtime, false, false, b.ino, b.birth};
  };
  EXPECT_TRUE(proof.proves(as_based("a"), entries.at("a")));
  EXPECT_TRUE(proof.proves(as_based("a"), entries.at("a"), ProofFor::Replacing));
  // Whole seconds: enough to see it unchanged, never to replace it.
  EXPECT_TRUE(proof.proves(as_based("b"), entries.at("b")));
  EXPECT_FALSE(proof.proves(as_based("b"), entries.at("b"), ProofFor::Replacing));
  // Two bases of one size and time: either may be the other.
  EXPECT_FALSE(proof.proves(as_based("c"), entries.at("c")));
  EXPECT_FALSE(proof.proves(as_based("d"), entries.at("d")));
  // A lasting identity proves the item, whatever its time.
  EXPECT_TRUE(proof.proves(as_based("e"), entries.at("e"), ProofFor::Replacing));
  LocalEntry other = as_based("e");
  other.ino = 12;
  EXPECT_FALSE(proof.proves(other, entries.at("e")));
  EXPECT_FALSE(proof.proves(as_based("f"), entries.at("f")));
  LocalEntry written = as_based("a");
  written.mtime += 1;
  EXPECT_FALSE(proof.proves(written, entries.at("a")));
}

}  // namespace
}  // namespace zelvane::sync
