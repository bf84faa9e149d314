// The snapshot and change-feed listings against the fake Vaulto.

#include <gtest/gtest.h>

#include "sync/engine/refresh.hpp"
#include "sync/local/paths.hpp"
#include "sync/pair/state.hpp"
#include "sync/remote/listings.hpp"
#include "vaulto_fixture.hpp"

namespace zelvane::sync {
namespace {

using testing::VaultoTest;

// Drives the snapshot and change-feed calls over HTTP and judges them twice: by the tree, cursor
// or error they return, and by the requests found in the fake's journal. A test first builds nodes
// in the fake, then sets knobs or a route to shape the answers, then fetches. Calls given a
// session return their result, while calls given a RoundContext write into its PairState, so the
// refusal tests compare that state with a copy taken before. The helper here returns node names,
// not ids, and sorts them so that the tree's own order does not matter.
std::vector<std::string> ids_of(const RemoteTree& tree) {
  std::vector<std::string> out;
  for (const auto& [id, n] : tree) out.push_back(n.name);
  std::sort(out.begin(), out.end());
  return out;
}

class Listings : public VaultoTest {};

// Of the nodes added here the walk keeps the root, what hangs below it through live folders, and
// nothing else: a live file under a trashed folder and a node whose parent is a file both drop
// out.
TEST_F(Listings, SnapshotKeepsOnlyTheLiveSubtreeOfTheRootAcrossPages) {
  auto& v = vaulto();
  const auto outside = v.add_folder(std::nullopt, "Outside");
  fake::VaultoNode root_node;
  root_node.parent_id = outside;  // the root's own parent is not consulted
  root_node.kind = "folder";
  root_node.name = "Root";
  const auto root = v.put_node(root_node);
  const auto f = v.add_file(root, "f.txt", "f");
  const auto trashed = v.add_folder(root, "Trashed");
  v.add_file(trashed, "hidden.txt", "h");  // live, but below a trashed folder
  v.trash(trashed);
  const auto b = v.add_folder(root, "B");
  v.add_file(b, "g.txt", "g");
  v.add_file(f, "under-a-file", "x");   // parent is a file
  v.add_file(outside, "elsewhere", "e");
  v.add_folder(std::nullopt, "Team", "team");  // another Vaulto
  auto knobs = v.knobs();
  // The client still asks for limit=1000; the fake serves two nodes a page all the same, which
  // forces several requests.
  knobs.page_size = 2;
  v.set_knobs(knobs);

  auto snap = fetch_snapshot(session, root, std::nullopt);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(ids_of(snap->tree), (std::vector<std::string>{"B", "Root", "f.txt", "g.txt"}));
  // The cursor is where a later change feed starts, so it has to match the fake's log position at
  // the time of the snapshot.
  EXPECT_EQ(snap->cursor, v.changes_cursor());
  EXPECT_EQ(snap->tree.at(f).sha256, fake::FakeVaulto::sha256_hex("f"));
  EXPECT_EQ(snap->tree.at(f).size, 1);

  const auto pages = server().requests("GET", "/api/v1/vaulto/sync/snapshot");
  // Stops here if there are fewer pages, since the lines below index the first two.
  ASSERT_GE(pages.size(), 3u);
  // The first page sends an empty cursor instead of leaving the parameter out; after two nodes the
  // fake's cursor is 2.
  EXPECT_EQ(pages[0].query, "limit=1000&cursor=");
  EXPECT_EQ(pages[1].query, "limit=1000&cursor=2");
  EXPECT_EQ(pages[0].bearer_token(), std::string(testing::kToken));
  EXPECT_EQ(pages[0].header("X-Client"), std::string("desktop"));
}

// A root that is in the trash and an id that was never added look the same to the caller: a
// successful listing with no nodes and a usable cursor, not an error.
TEST_F(Listings, MissingOrTrashedRootGivesAnEmptyTreeWithTheCursor) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  v.add_file(root, "a", "a");
  v.trash(root);
  for (const std::string& id : {root, std::string("0000-ffff")}) {
    auto snap = fetch_snapshot(session, id, std::nullopt);
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_TRUE(snap->tree.empty()) << id;
    EXPECT_EQ(snap->cursor, v.changes_cursor());
  }
}

// No value, an empty value and a filled one give three different queries: nothing, "&vaulto=" and
// the encoded text. In "a b+&/é" the space becomes +, the plus %2B, the ampersand %26, the slash
// %2F and é its two UTF-8 bytes %C3%A9.
TEST_F(Listings, VaultoValueAndCursorsAreFormEncoded) {
  struct Case {
    std::optional<std::string> vaulto;
    std::string suffix;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, ""}, {"", "&vaulto="}, {"a b+&/é", "&vaulto=a+b%2B%26%2F%C3%A9"}})
    EXPECT_EQ(vaulto_query_suffix(c.vaulto), c.suffix);

  const auto root = vaulto().add_folder(std::nullopt, "Team root", "team x");
  auto snap = fetch_snapshot(session, root, std::string("team x"));
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->tree.size(), 1u);
  const auto got = server().requests("GET", "/api/v1/vaulto/sync/snapshot");
  EXPECT_EQ(got.back().query, "limit=1000&cursor=&vaulto=team+x");

  // A fixed answer replaces the fake's own feed, so a made-up cursor can be sent. It also shows
  // that a page without "more" and "cursor" is accepted.
  server().route("GET", "/api/v1/vaulto/sync/changes",
                 [](const fake::Request&) { return fake::Response::json(200, R"({"items":[]})"); });
  ASSERT_TRUE(fetch_changes(session, "a b+c&d", std::string("")));
  EXPECT_EQ(server().requests("GET", "/api/v1/vaulto/sync/changes").back().query,
            "limit=1000&cursor=a+b%2Bc%26d&vaulto=");
}

// A snapshot that does not end properly must not pass for the whole tree: the
// round would read every node it lacks as deleted on the server.
TEST_F(Listings, UnfinishedSnapshotsAreRefused) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  v.add_file(root, "a", "a");
  v.add_file(root, "b", "b");
  struct Case {
    const char* what;
    void (*set)(fake::VaultoKnobs&);
  };
  const Case cases[] = {
      {"more with an empty cursor", [](fake::VaultoKnobs& k) { k.snapshot_more_empty_cursor = true; }},
      {"a cursor seen before", [](fake::VaultoKnobs& k) {
         // The root and two files fill one page of two and half of another; since the server goes
         // on saying there is more, the listing has to notice the repeated cursor to end at all.
         k.snapshot_always_more = true;
         k.page_size = 2;
       }}};
  PairState state;
  // State from an earlier round, with a node the server does not know, so that both a wrongly kept
  // and a wrongly replaced tree would show.
  state.cursor = "7";
  state.tree["0a"] = RNode{"0a", std::nullopt, "folder", "Kept", 0, "", std::nullopt, ""};
  const PairState before = state;
  const PairConfig pair{dir.path(), root, {}, std::nullopt};
  // The context works on this very state, not on a copy: the successful fetch at the end is seen
  // through it.
  RoundContext context{state, "host", session, pair, nullptr, nullptr};
  for (const auto& c : cases) {
    // Starts from default knobs in each round, so one case's setting does not leak into the next.
    fake::VaultoKnobs k;
    c.set(k);
    v.set_knobs(k);
    auto snap = fetch_snapshot(context);
    ASSERT_FALSE(snap) << c.what;
    EXPECT_EQ(snap.error().text(), "invalid: snapshot incomplete") << c.what;
    EXPECT_EQ(state, before) << c.what;
  }
  v.set_knobs({});
  ASSERT_TRUE(fetch_snapshot(context));
  // Root, a and b. The old node "0a" is gone, so a complete snapshot replaces the tree; merging
  // would have left four.
  EXPECT_EQ(state.tree.size(), 3u);
  EXPECT_EQ(state.cursor, v.changes_cursor());
}

// The page limit is a refusal, not a quiet end: a tree cut there would lack nodes that still exist
// on the server.
TEST_F(Listings, SnapshotCutOffAtThePageLimitIsRefused) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  for (int i = 0; i < 1000; ++i) v.add_file(root, "f" + std::to_string(i), "");
  fake::VaultoKnobs k;
  k.page_size = 1;  // 1001 nodes need 1001 pages
  v.set_knobs(k);
  auto snap = fetch_snapshot(session, root, std::nullopt);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "invalid: snapshot incomplete");
  // The count equals the limit exactly, so no page is asked for beyond it.
  EXPECT_EQ(server().requests("GET", "/api/v1/vaulto/sync/snapshot").size(), kSnapshotMaxPages);

  k.page_size = 2;
  v.set_knobs(k);
  // The same 1001 nodes at two a page need 501 requests, which stays within the limit.
  auto whole = fetch_snapshot(session, root, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->tree.size(), 1001u);
}

TEST_F(Listings, FailedRequestsAndBadBodies) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The bodies with status 200 are each wrong in one way: a fractional size, a missing name, a
  // repeated key, a string for a boolean, and an array page with one element too many. They share
  // a single error text.
  const std::vector<Case> cases = {
      {401, "", "unauthorized"},
      {503, "busy", "http 503: busy"},
      {200, R"({"items":[{"id":"a","kind":"file","name":"x","size":1.5}]})", "invalid: error decoding response body"},
      {200, R"({"items":[{"id":"a","kind":"file"}]})", "invalid: error decoding response body"},
      {200, R"({"items":[{"id":"a","id":"b","kind":"file","name":"x"}]})", "invalid: error decoding response body"},
      {200, R"({"more":"no"})", "invalid: error decoding response body"},
      {200, R"([[],"",false,"",1])", "invalid: error decoding response body"},
  };
  for (const auto& c : cases) {
    // Captures the case by value because the handler stays installed on the server after this
    // iteration's reference is gone.
    server().route("GET", "/api/v1/vaulto/sync/snapshot", [c](const fake::Request&) {
      return fake::Response::json(c.status, c.body);
    });
    auto snap = fetch_snapshot(session, "0a", std::nullopt);
    ASSERT_FALSE(snap) << c.body;
    EXPECT_EQ(snap.error().text(), c.error) << c.body;
  }
  // Accepted forms: array records, defaults, unknown keys, a negative size.
  server().route("GET", "/api/v1/vaulto/sync/snapshot", [](const fake::Request&) {
    // As an array the page holds the items first and the change cursor fourth. The first record
    // stops after its name, so its remaining fields take defaults; the second is an object with an
    // extra key.
    return fake::Response::json(
        200, R"([[["0a",null,"folder","R"],{"id":"0b","parent_id":"0a","kind":"doc","name":"d","size":-4,"x":[1]}],"",false,"c9"])");
  });
  auto snap = fetch_snapshot(session, "0a", std::nullopt);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->cursor, "c9");
  // The size is signed and passed on as it came, without clamping to zero.
  EXPECT_EQ(snap->tree.at("0b").size, -4);
}

// The start cursor is taken after the root was added, so the feed holds exactly three entries: a
// added, b added, b erased.
TEST_F(Listings, ChangeFeedFollowsTheLogAndRefusesAStaleCursor) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  const std::string start = v.changes_cursor();
  const auto a = v.add_file(root, "a", "1");
  const auto b = v.add_file(root, "b", "2");
  v.erase(b);
  v.add_folder(std::nullopt, "Other", "team");  // not in this Vaulto

  auto page = fetch_changes(session, start, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].node_id, a);
  ASSERT_TRUE(page->items[0].node);
  EXPECT_EQ(page->items[0].node->name, "a");
  EXPECT_EQ(page->items[2].node_id, b);
  // An entry with an id but no node is how the feed reports a deletion.
  EXPECT_FALSE(page->items[2].node);
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->cursor, v.changes_cursor());

  v.expire_cursors_before(3);
  auto stale = fetch_changes(session, start, std::nullopt);
  ASSERT_FALSE(stale);
  // A cursor the server no longer knows has no error kind of its own; a caller has to recognise it
  // by status 422.
  EXPECT_EQ(stale.error().kind, net::TarselError::Kind::Http);
  EXPECT_EQ(stale.error().status, 422);
}

// An entry may be an object or an [id, node] array, and one without a node decodes as a deletion.
// Missing page fields fall back to defaults, as the empty cursor shows.
TEST(ChangesPageDecoding, FormsAndRefusals) {
  auto ok = decode_changes_page(R"({"items":[{"node_id":"a"},["b",{"id":"b","kind":"file","name":"n"}]],"more":true})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->items[0].node);
  ASSERT_TRUE(ok->items[1].node);
  EXPECT_EQ(ok->items[1].node->name, "n");
  EXPECT_TRUE(ok->more);
  EXPECT_EQ(ok->cursor, "");

  // In turn: no node_id, a repeated node_id, a fractional size inside the node, a number as
  // cursor, a page array whose fourth element does not belong, cut-off JSON, and a bare string.
  for (const char* bad : {R"({"items":[{"node":null}]})", R"({"items":[{"node_id":"a","node_id":"b"}]})",
                          R"({"items":[{"node_id":"a","node":{"id":"a","kind":"file","name":"n","size":2.5}}]})",
                          R"({"cursor":5})", R"([[],"c",false,1])", "[", R"("items")"}) {
    auto r = decode_changes_page(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid: error decoding response body") << bad;
  }
}

// Each folder names the other as its parent. The walk has to visit r and c once each and stop; a
// regression would show as a hang, not as a failed comparison.
TEST(SubtreeWalk, ParentCycleEnds) {
  std::map<std::string, RNode> nodes;
  nodes["r"] = RNode{"r", std::string("c"), "folder", "R", 0, "", std::nullopt, ""};
  nodes["c"] = RNode{"c", std::string("r"), "folder", "C", 0, "", std::nullopt, ""};
  const auto tree = subtree_of(nodes, "r");
  EXPECT_EQ(tree.size(), 2u);
}

// A pair that has synchronised before, for checking that a refused listing
// leaves its state as it was.
struct KnownPair {
  PairState state;
  PairState before;
  KnownPair() {
    state.cursor = "7";
    state.tree["0a"] = RNode{"0a", std::nullopt, "folder", "Kept", 0, "", std::nullopt, ""};
    // Copied last, after the state is filled, since the tests compare against it.
    before = state;
  }
};

TEST_F(Listings, SnapshotPastItsByteBoundsIsTooManyAndTheStateStays) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  fake::VaultoKnobs k;
  k.page_size = 1;
  // Makes the listing report a name of 10,485,760 bytes for each file, while the file itself stays
  // empty.
  for (int i = 0; i < 40; ++i) k.listed_name_bytes[v.add_file(root, "f" + std::to_string(i), "")] = 10u << 20;
  v.set_knobs(k);
  KnownPair known;
  const PairConfig pair{dir.path(), root, {}, std::nullopt};
  RoundContext context{known.state, "host", session, pair, nullptr, nullptr};

  // One page of a 10 MB name is past the page bound: the listing stops there.
  auto snap = fetch_snapshot(context);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, SyncError::Kind::TooMany);
  EXPECT_EQ(known.state, known.before);
  // With one node a page, at most the root's small page can come before the first oversized one.
  EXPECT_LE(server().requests("GET", "/api/v1/vaulto/sync/snapshot").size(), 2u);

  // Pages each within their bound that add up past the whole listing's.
  for (auto& [id, bytes] : k.listed_name_bytes) bytes = 10000;
  v.set_knobs(k);
  // 64 KiB a page and 256 KiB in total: a page with a 10,000-byte name fits, but 27 of them
  // already pass 262,144 bytes and there are 40.
  const SnapshotBounds tight{64u << 10, 256u << 10};
  auto total = fetch_snapshot(context, tight);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, SyncError::Kind::TooMany);
  EXPECT_EQ(known.state, known.before);

  // The 40 names add up to about 400,000 bytes, well under 1 MiB, so the same listing now
  // succeeds.
  ASSERT_TRUE(fetch_snapshot(context, SnapshotBounds{64u << 10, 1u << 20}));
  EXPECT_EQ(known.state.tree.size(), 41u);
  // Less than 83,968 bytes for names that were listed with 400,000: long names are cut before they
  // reach the stored state.
  EXPECT_LT(encode_pair_state(known.state).size(), 41u * 2048);
}

TEST_F(Listings, OverLongNamesAreKeptCutAndStillRefusedAsLocalNames) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  const std::string start = v.changes_cursor();
  // Two-byte characters after one ASCII byte: a cut at exactly 1024 bytes
  // would split one.
  std::string long_name = "a";
  // Gives 1 + 2 × 2000 = 4001 bytes. The longest whole-character prefix within 1024 bytes is 1 + 2
  // × 511 = 1023, since the next character would need bytes 1024 and 1025.
  for (int i = 0; i < 2000; ++i) long_name += "\xC3\xA9";
  fake::VaultoNode n;
  n.parent_id = root;
  n.name = long_name;
  const auto id = v.put_node(n);
  const auto fits = v.add_file(root, std::string(255, 'b'), "");

  auto snap = fetch_snapshot(session, root, std::nullopt);
  ASSERT_TRUE(snap) << snap.error().text();
  auto feed = fetch_changes(session, start, std::nullopt);
  ASSERT_TRUE(feed) << feed.error().text();
  ASSERT_EQ(feed->items.size(), 2u);
  // Checks the same node from both listings, because a snapshot and a feed that cut differently
  // would make an unchanged name look renamed.
  for (const RNode* node : {&snap->tree.at(id), &*feed->items[0].node}) {
    EXPECT_EQ(node->name, long_name.substr(0, 1023));
    // The cut must not turn an unusable name into a usable one; at 1023 bytes it is still refused.
    EXPECT_FALSE(is_portable_name(node->name));
  }
  EXPECT_EQ(snap->tree.at(fits).name, std::string(255, 'b'));
  EXPECT_TRUE(is_portable_name(snap->tree.at(fits).name));
}

TEST_F(Listings, AFeedPageOfAThousandDeletionsOverAHundredThousandNodes) {
  auto& v = vaulto();
  const auto root = v.add_folder(std::nullopt, "Root");
  std::vector<std::string> folders, files;
  for (int f = 0; f < 100; ++f) {
    folders.push_back(v.add_folder(root, "d" + std::to_string(f)));
    for (int i = 0; i < 1000; ++i) files.push_back(v.add_file(folders.back(), "f" + std::to_string(i), ""));
  }
  PairState state;
  const PairConfig pair{dir.path(), root, {}, std::nullopt};
  RoundContext context{state, "host", session, pair, nullptr, nullptr};
  // With an empty state the refresh takes a snapshot and sends no feed request, as the counts
  // further down confirm. The tree is 100,000 files, 100 folders and the root.
  ASSERT_TRUE(refresh_remote_tree(context));
  ASSERT_EQ(state.tree.size(), 100101u);

  // 999 files and one folder of 1,000 go for good: one page of null nodes.
  for (int i = 0; i < 999; ++i) v.erase(files[static_cast<std::size_t>(i) * 97 % files.size()]);
  // The multiples of 97 up to 96,806 are distinct, and ten of them (50,052 to 50,925) fall in this
  // folder. The feed names the folder but not its other 990 files, so the client must drop those
  // itself.
  v.erase(folders[50]);
  // Counted before the second refresh, so that an equal count afterwards proves the tree was
  // updated from the feed alone.
  const auto snapshots = server().requests("GET", "/api/v1/vaulto/sync/snapshot").size();
  ASSERT_TRUE(refresh_remote_tree(context));
  EXPECT_EQ(server().requests("GET", "/api/v1/vaulto/sync/changes").size(), 1u);
  EXPECT_EQ(server().requests("GET", "/api/v1/vaulto/sync/snapshot").size(), snapshots);

  auto fresh = fetch_snapshot(session, root, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(state.tree.size(), fresh->tree.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two trees of nearly a hundred
  // thousand nodes.
  EXPECT_TRUE(state.tree == fresh->tree);
  EXPECT_EQ(state.cursor, v.changes_cursor());
}

}  // namespace
}  // namespace zelvane::sync
