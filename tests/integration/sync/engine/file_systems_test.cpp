// Sync where inodes tell nothing lasting: exFAT through FUSE on a loop image
// (inode numbers are FUSE node ids, given per mount in lookup order) and
// overlayfs; and where one file has two synced names (hard links), or the
// state file is from before identities were kept. A plain rename keeps its
// node everywhere, a swap keeps each file's history, and nothing of one item
// ever goes into another's node.

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "engine_fixture.hpp"
#include "sync/local/last_look.hpp"
#include "support/mounts.hpp"
#include "sync/pair/identity.hpp"

namespace zelvane::sync::testing {
namespace {

using Kind = test::Mount::Kind;

class FileSystems : public EngineTest {
 protected:
  // A file system of the kind, mounted below the test's folder; `skip` says
  // why this machine cannot have one at all. Any other failure fails.
  std::optional<test::Mount> mount(Kind kind, std::string& skip) {
    skip = test::Mount::cannot_mount(kind);
    if (!skip.empty()) return std::nullopt;
    std::string error;
    auto m = test::Mount::make(kind, dir.path() / (kind == Kind::FuseExfat ? "fuse" : "overlay"), error);
    if (!m) ADD_FAILURE() << error;
    return m;
  }
};

#define MOUNT_OR_SKIP(var, kind)        \
  std::string var##_skip;               \
  auto var = mount(kind, var##_skip);   \
  if (!var##_skip.empty()) GTEST_SKIP() << var##_skip; \
  ASSERT_TRUE(var)

// The test's own folder (ext4 or tmpfs here) keeps identities; FUSE and
// overlayfs do not, and give no stamp for anything on them.
TEST_F(FileSystems, IdentitiesAreTrustedOnlyWhereTheyLast) {
  const auto stamp_of = [](const std::filesystem::path& folder) {
    { std::ofstream(folder / "f") << "x"; }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool lasts = identity_lasts(fd);
    const std::uint64_t stamp = identity_stamp(fd, "f");
    ::close(fd);
    return std::pair{lasts, stamp};
  };
  const auto [own_lasts, own_stamp] = stamp_of(dir.path());
  EXPECT_TRUE(own_lasts);
  EXPECT_NE(own_stamp, kUnknownStamp);
  for (const Kind kind : {Kind::Overlay, Kind::FuseExfat}) {
    SCOPED_TRACE(kind == Kind::Overlay ? "overlayfs" : "exFAT through FUSE");
    MOUNT_OR_SKIP(fs, kind);
    const auto [lasts, stamp] = stamp_of(fs->path());
    EXPECT_FALSE(lasts);
    EXPECT_EQ(stamp, kUnknownStamp);
  }
}

// D/{f,e,d,c,b,a}.txt synced; while the client is stopped the volume is
// mounted again around a change, so FUSE numbers every item anew in another
// order. Each file keeps its own node and bytes; a server edit of b.txt lands
// in b.txt; and the sides then stay still.
TEST_F(FileSystems, AFuseVolumeMountedAgainKeepsEachFileItsNode) {
  MOUNT_OR_SKIP(fs, Kind::FuseExfat);
  pair_folder = fs->path();
  struct Case {
    const char* name;
    bool one_size;
    std::function<void(Pair&)> while_stopped;
    const char* removed;  // the file that is gone after, if any
    const char* added;
  };
  const std::vector<Case> cases = {
      {"f.txt removed from elsewhere, files of their own sizes", false, [](Pair& p) { p.rm("D/f.txt"); }, "f.txt",
       nullptr},
      {"f.txt removed from elsewhere, files of one size", true, [](Pair& p) { p.rm("D/f.txt"); }, "f.txt", nullptr},
      {"a file added before the others", true, [](Pair& p) { p.put("D/0.txt", "new 0"); }, nullptr, "0.txt"},
      {"f.txt removed on the server", true, [](Pair& p) { p.rrm("D/f.txt"); }, "f.txt", nullptr},
      // Killed while a last look had b.txt aside: it comes back under its
      // own name although exFAT through FUSE refuses a rename that must not
      // replace (EINVAL) even onto a free name.
      {"the client killed while b.txt was aside", true,
       [](Pair& p) {
         std::filesystem::create_directories(p.root / ".zelvane-sync/aside");
         std::filesystem::rename(p.at("D/b.txt"), p.root / ".zelvane-sync/aside" / aside_name("D/b.txt"));
       },
       nullptr, nullptr},
  };
  const std::vector<std::string> names = {"f.txt", "e.txt", "d.txt", "c.txt", "b.txt", "a.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    std::map<std::string, std::string> content;
    for (std::size_t i = 0; i < names.size(); ++i) {
      content[names[i]] = c.one_size ? "file " + names[i] : std::string(i + 1, names[i][0]);
      p.put("D/" + names[i], content[names[i]]);
    }
    p.ok();
    std::map<std::string, std::string> ids;
    for (const auto& n : names) ids[n] = p.rid("D/" + n).value_or("");
    std::string error;
    ASSERT_TRUE(fs->remount(error)) << error;
    c.while_stopped(p);
    ASSERT_TRUE(fs->remount(error)) << error;
    server().clear_journal();
    auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved + s.downloaded, 0u) << journal_text();
    EXPECT_EQ(s.uploaded, c.added != nullptr ? 1u : 0u) << journal_text();
    Tree want{{"D", "/"}};
    for (const auto& n : names) {
      if (c.removed != nullptr && n == c.removed) continue;
      want["D/" + n] = content[n];
      EXPECT_EQ(p.rid("D/" + n), ids[n]) << n << " lost its node" << journal_text();
    }
    if (c.added != nullptr) want[std::string("D/") + c.added] = "new 0";
    EXPECT_EQ(p.local(), want);
    EXPECT_EQ(p.remote(), want) << journal_text();
    p.rput("D/b.txt", "b, edited on the server");
    s = p.ok();
    EXPECT_EQ(s.downloaded, 1u);
    EXPECT_EQ(read_all(p.at("D/b.txt")), "b, edited on the server");
    EXPECT_EQ(read_all(p.at("D/c.txt")), content["c.txt"]);
    ASSERT_TRUE(fs->remount(error)) << error;
    s = p.ok();
    EXPECT_EQ(s.uploaded + s.downloaded + s.moved + s.deleted_local + s.deleted_remote, 0u) << journal_text();
    EXPECT_EQ(p.local(), p.remote());
  }
}

// Renames and swaps where the identity tells nothing: a folder renamed or
// moved keeps its node and its files theirs; files or folders swapped (a
// folder with a file too), renamed over another or rotated each keep their
// own node (history), also with a server
// edit of a moved file in that round, which lands in the file it was made to.
TEST_F(FileSystems, RenamesAndSwapsKeepEachItemItsNodeWithoutLastingIdentities) {
  struct Case {
    const char* name;
    std::vector<std::string> items;                          // synced first
    std::vector<std::pair<std::string, std::string>> moves;  // the user's renames, in order
    std::map<std::string, std::string> now_at;               // item -> where it is after
    std::string edited;                                      // a file the server edits in the round
  };
  const std::vector<Case> cases = {
      {"a folder renamed", {"A/a.txt", "A/b.txt", "A/s/c.txt"}, {{"A", "B"}},
       {{"A", "B"}, {"A/a.txt", "B/a.txt"}, {"A/s/c.txt", "B/s/c.txt"}}, "A/a.txt"},
      {"a folder moved into another", {"A/a.txt", "X/x.txt"}, {{"A", "X/A"}},
       {{"A", "X/A"}, {"A/a.txt", "X/A/a.txt"}, {"X", "X"}}, "A/a.txt"},
      {"two files swapped", {"A.txt", "B.txt"}, {{"A.txt", "T"}, {"B.txt", "A.txt"}, {"T", "B.txt"}},
       {{"A.txt", "B.txt"}, {"B.txt", "A.txt"}}, "A.txt"},
      {"a file renamed over another", {"A.txt", "B.txt"}, {{"B.txt", "A.txt"}}, {{"B.txt", "A.txt"}}, "B.txt"},
      {"three files rotated", {"A.txt", "B.txt", "C.txt"}, {{"A.txt", "T"}, {"C.txt", "A.txt"}, {"B.txt", "C.txt"}, {"T", "B.txt"}},
       {{"A.txt", "B.txt"}, {"B.txt", "C.txt"}, {"C.txt", "A.txt"}}, "C.txt"},
      {"two folders swapped", {"A/a.txt", "B/b.txt"}, {{"A", "T"}, {"B", "A"}, {"T", "B"}},
       {{"A", "B"}, {"B", "A"}, {"A/a.txt", "B/a.txt"}, {"B/b.txt", "A/b.txt"}}, "A/a.txt"},
      {"a folder and a file swapped", {"A/a.txt", "b.txt"}, {{"A", "T"}, {"b.txt", "A"}, {"T", "b.txt"}},
       {{"A", "b.txt"}, {"A/a.txt", "b.txt/a.txt"}, {"b.txt", "A"}}, "b.txt"},
      {"a file renamed where a folder was", {"A/a.txt", "b.txt"}, {{"b.txt", "A"}}, {{"b.txt", "A"}}, "b.txt"},
  };
  for (const Kind kind : {Kind::Overlay, Kind::FuseExfat}) {
    SCOPED_TRACE(kind == Kind::Overlay ? "overlayfs" : "exFAT through FUSE");
    MOUNT_OR_SKIP(fs, kind);
    pair_folder = fs->path();
    for (const auto& c : cases) {
      for (const bool server_edit : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (server_edit ? ", with a server edit" : ""));
        auto& p = pair();
        // Of sizes of their own: exFAT keeps times in coarse steps, and two
        // files of one size and time swapped look alike to anything but
        // their content, which no round reads for an unchanged size and time.
        std::string grow;
        for (const auto& f : c.items) p.put(f, "content of " + f + (grow += "+"));
        p.ok();
        std::vector<std::string> synced;
        for (const auto& [was, _] : c.now_at) synced.push_back(was);
        const auto before = p.rids(synced);
        for (const auto& [from, to] : c.moves) {
          if (std::filesystem::exists(p.at(to))) std::filesystem::remove_all(p.at(to));
          p.mv(from, to);
        }
        if (server_edit) p.rput(c.edited, "server edit of " + c.edited);
        server().clear_journal();
        const auto s = p.ok();
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
        EXPECT_TRUE(s.conflicts.empty()) << s.conflicts.front();
        EXPECT_EQ(s.uploaded, 0u) << journal_text();
        for (const auto& [was, now] : c.now_at) {
          EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was << "'s node" << journal_text();
        }
        if (server_edit) {
          EXPECT_EQ(read_all(p.at(c.now_at.at(c.edited))), "server edit of " + c.edited) << journal_text();
        }
        for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
        EXPECT_EQ(p.remote(), p.local()) << journal_text();
        const auto q = p.ok();
        EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_remote, 0u);
      }
    }
  }
}

// a.txt and its hard link link-a.txt are two synced names with two nodes;
// removing one deletes its node only, and the other keeps its node and bytes.
TEST_F(FileSystems, TwoSyncedNamesOfOneFileKeepTheirOwnNodes) {
  std::string skip;
  auto overlay = mount(Kind::Overlay, skip);
  for (const bool on_overlay : {false, true}) {
    if (on_overlay && !overlay) continue;  // the ext4 cases still ran
    pair_folder = on_overlay ? overlay->path() : std::filesystem::path();
    for (const std::string removed : {"a.txt", "link-a.txt"}) {
      SCOPED_TRACE(std::string(on_overlay ? "overlayfs" : "the test's own folder") + ", " + removed + " removed");
      auto& p = pair();
      p.put("a.txt", "one file, two names");
      ASSERT_EQ(::link(p.at("a.txt").c_str(), p.at("link-a.txt").c_str()), 0);
      p.ok();
      const auto ids = p.rids({"a.txt", "link-a.txt"});
      ASSERT_NE(ids.at("a.txt"), ids.at("link-a.txt"));
      p.rm(removed);
      server().clear_journal();
      const auto s = p.ok();
      EXPECT_TRUE(s.errors.empty()) << s.errors.front();
      EXPECT_EQ(s.moved + s.uploaded, 0u) << journal_text();
      EXPECT_EQ(s.deleted_remote, 1u) << journal_text();
      const std::string kept = removed == "a.txt" ? "link-a.txt" : "a.txt";
      EXPECT_EQ(p.rid(kept), ids.at(kept)) << journal_text();
      EXPECT_EQ(p.remote(), (Tree{{kept, "one file, two names"}}));
      EXPECT_EQ(p.local(), p.remote());
    }
  }
  if (!skip.empty()) GTEST_SKIP() << "overlayfs: " << skip;
}

// Another device renames one of two synced names of one file while it is
// removed here: that node's move has no item here (the other name's file is
// the other node's, though it is the same file), so the other name keeps its
// place, node and bytes.
TEST_F(FileSystems, AServerMoveOfOneOfTwoNamesOfOneFileNeverTakesTheOther) {
  for (const std::string removed : {"a.txt", "link-a.txt"}) {
    SCOPED_TRACE(removed + " removed");
    auto& p = pair();
    p.put("a.txt", "one file, two names");
    ASSERT_EQ(::link(p.at("a.txt").c_str(), p.at("link-a.txt").c_str()), 0);
    p.ok();
    const std::string kept = removed == "a.txt" ? "link-a.txt" : "a.txt";
    const auto id = p.rid(kept);
    p.rm(removed);
    p.rmv(removed, "moved.txt");
    p.ok();
    p.ok();
    EXPECT_EQ(p.rid(kept), id) << journal_text();
    EXPECT_EQ(p.local().at(kept), "one file, two names") << journal_text();
    EXPECT_EQ(p.remote(), p.local());
  }
}

// Synced a.txt and c.txt removed and made hard links of synced b.txt, which
// stays or then gives way to a new file: b's node stays where it is on the
// server, and the links' identity proves no more than that. Each file stays
// where the user made it, a.txt and c.txt go up as new (their old nodes went
// as their files did, with their versions), and no node takes another file.
TEST_F(FileSystems, LinksOfASyncedFileAtOtherSyncedPlacesStayWhereTheUserMadeThem) {
  for (const bool b_replaced : {false, true}) {
    SCOPED_TRACE(b_replaced ? "b.txt then replaced by a new file" : "b.txt kept");
    auto& p = pair();
    p.put("a.txt", "A");
    p.put("b.txt", "B");
    p.put("c.txt", "C");
    p.ok();
    const auto ids = p.rids({"a.txt", "b.txt", "c.txt"});
    for (const char* name : {"a.txt", "c.txt"}) {
      p.rm(name);
      ASSERT_EQ(::link(p.at("b.txt").c_str(), p.at(name).c_str()), 0);
    }
    if (b_replaced) {
      p.rm("b.txt");
      p.put("b.txt", "new B");
    }
    p.ok();
    for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
    const Tree now = p.local();
    EXPECT_EQ(now, (Tree{{"a.txt", "B"}, {"b.txt", b_replaced ? "new B" : "B"}, {"c.txt", "B"}})) << journal_text();
    EXPECT_EQ(p.remote(), now);
    if (!b_replaced) {
      EXPECT_EQ(p.rid("b.txt"), ids.at("b.txt")) << journal_text();
    }
    for (const char* name : {"a.txt", "c.txt"}) {
      const auto& id = ids.at(name);
      EXPECT_NE(p.rid(name), id) << name << " took another file's bytes" << journal_text();
      for (const auto& v : vaulto().histories()[id]) EXPECT_NE(v.head, "B") << name << "'s node held B";
    }
    start_afresh();
  }
}

// A state file from before identities were kept (files with inodes only,
// folders without): swaps made while the older version was stopped keep
// each file's and folder's node, and nothing goes up again.
TEST_F(FileSystems, SwapsMadeBeforeAnUpgradeKeepEachItemItsNode) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::pair<std::string, std::string>> moves;
    std::map<std::string, std::string> now_at;
  };
  const std::vector<Case> cases = {
      {"two files swapped", {"A.txt", "B.txt"}, {{"A.txt", "T"}, {"B.txt", "A.txt"}, {"T", "B.txt"}},
       {{"A.txt", "B.txt"}, {"B.txt", "A.txt"}}},
      {"two folders of the same child names swapped", {"A/a.txt", "A/b.txt", "B/a.txt", "B/b.txt"},
       {{"A", "T"}, {"B", "A"}, {"T", "B"}},
       {{"A", "B"}, {"B", "A"}, {"A/a.txt", "B/a.txt"}, {"B/a.txt", "A/a.txt"}, {"A/b.txt", "B/b.txt"}}},
      {"a file renamed over another", {"A.txt", "B.txt"}, {{"B.txt", "A.txt"}}, {{"B.txt", "A.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    for (const auto& f : c.items) p.put(f, "content of " + f);
    p.ok();
    std::vector<std::string> synced;
    for (const auto& [was, _] : c.now_at) synced.push_back(was);
    const auto before = p.rids(synced);
    forget_folder_inodes(p);
    if (HasFatalFailure()) return;
    for (const auto& [from, to] : c.moves) {
      if (std::filesystem::exists(p.at(to))) std::filesystem::remove_all(p.at(to));
      p.mv(from, to);
    }
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.uploaded + s.downloaded, 0u) << journal_text();
    for (const auto& [was, now] : c.now_at) {
      EXPECT_EQ(p.rid(now), before.at(was)) << now << " is not " << was << "'s node" << journal_text();
    }
    EXPECT_EQ(p.remote(), p.local()) << journal_text();
    const auto q = p.ok();
    EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_remote, 0u);
  }
}

}  // namespace
}  // namespace zelvane::sync::testing
