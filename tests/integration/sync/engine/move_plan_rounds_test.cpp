// The moves found and checked before they are sent, through the round: on
// the test's own folder (identities last), on an overlay and on exFAT through
// FUSE (identities tell nothing; exFAT keeps times in 2-second steps). Where
// the disk can tell a move, each item keeps its node whatever it holds now;
// where it cannot, the sides still agree and every version is kept. No node
// ever holds two files, and no file's bytes live at two places.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>

#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

class MovePlanRounds : public OnDiskTest {
 protected:
  // Runs `run(lasting)` on the test's disk (its parameter).
  template <class Run>
  void on_each_disk(Run&& run) {
    run(lasting());
  }

  // Gives the files one time in whole seconds, as exFAT keeps them, so that
  // of one size, only their content tells them apart.
  static void one_time(Pair& p, const std::vector<std::string>& files) {
    const auto t = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
                   std::chrono::seconds(10);
    for (const auto& f : files) std::filesystem::last_write_time(p.at(f), t);
  }

  // A new pair holding `files` (path and content, made in this order),
  // synced once; given one time first where `same_time` says so.
  Pair& synced_pair(const std::vector<std::pair<std::string, std::string>>& files, bool same_time = false) {
    auto& p = pair();
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      p.put(path, content);
      paths.push_back(path);
    }
    if (same_time) one_time(p, paths);
    p.ok();
    return p;
  }

  // Two devices syncing one server folder: the first's `files` (put_named)
  // synced up, then down to the second.
  struct Devices {
    Pair& one;
    Pair& two;
  };
  Devices two_devices(std::initializer_list<const char*> files) {
    auto& one = pair();
    put_named(one, files);
    one.ok();
    auto& two = second_device(one);
    two.ok();
    return {one, two};
  }

  // Each file of the ring takes the next one's place and the last the
  // first's, through a temporary name.
  static void rotate(Pair& p, const std::vector<std::string>& ring) {
    p.mv(ring.front(), "t");
    for (std::size_t i = 1; i < ring.size(); ++i) p.mv(ring[i], ring[i - 1]);
    p.mv("t", ring.back());
  }

  // Each file holds the capital of its name's first letter ("D/b.txt" holds
  // "B"), so every content names its file.
  static void put_named(Pair& p, std::initializer_list<const char*> files) {
    for (const char* f : files) {
      const char* name = std::strrchr(f, '/');
      p.put(f, std::string(1, static_cast<char>(std::toupper(name != nullptr ? name[1] : f[0]))));
    }
  }

  // Node id of each file by its content (all contents differ).
  static std::map<std::string, std::string> ids_by_content(const Pair& p) {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : p.remote()) {
      if (content != "/") out[content] = p.rid(path).value_or("");
    }
    return out;
  }

  // Each content lives once on the server, and each node holds one file.
  void each_file_once(const Pair& p) {
    std::set<std::string> contents, nodes;
    for (const auto& [path, content] : p.remote()) {
      if (content == "/") continue;
      EXPECT_TRUE(contents.insert(content).second) << content << " lives twice" << journal_text();
      EXPECT_TRUE(nodes.insert(p.rid(path).value_or("")).second) << path;
    }
  }

  // No node's history holds two files (each test file's contents start
  // with a letter of its own).
  void each_node_one_file() {
    for (const auto& [id, versions] : vaulto().histories()) {
      std::set<std::string> files;
      for (const auto& v : versions) files.insert(v.head.substr(0, 1));
      EXPECT_LE(files.size(), 1u) << "node " << id << " held two files" << journal_text();
    }
  }

  // Each device syncs in turn, twice: then all three sides agree.
  static void sync_both(Pair& one, Pair& two) {
    one.ok();
    two.ok();
    one.ok();
    two.ok();
    EXPECT_EQ(one.remote(), one.local());
    EXPECT_EQ(two.local(), one.local());
  }

  // Settled: the next round carries nothing.
  void expect_settled(Pair& p) {
    const auto s = p.ok();
    EXPECT_EQ(s.uploaded + s.downloaded + s.moved + s.deleted_local + s.deleted_remote, 0u) << journal_text();
  }

  static std::multiset<std::string> contents(const Tree& t) {
    std::multiset<std::string> out;
    for (const auto& [_, c] : t) {
      if (c != "/") out.insert(c);
    }
    return out;
  }
};

// Moved, renamed over another or with a folder, and edited before the round:
// where identities last the item keeps its node and the edit is its new
// version (the node it displaced goes to the trash); where they do not, the
// round cannot tell a move from a deletion and a new item, and carries that.
TEST_P(MovePlanRounds, AMovedAndEditedItemKeepsItsNodeWhereItsIdentityLasts) {
  struct Case {
    const char* name;
    Tree before;
    std::function<void(Pair&)> change;
    std::map<std::string, std::string> kept;  // path after -> path before, where identities last
  };
  const std::vector<Case> cases = {
      {"moved into a folder and edited",
       {{"f.txt", "F"}, {"sub/k.txt", "K"}},
       [](Pair& p) {
         p.mv("f.txt", "sub/g.txt");
         p.put("sub/g.txt", "F edited");
       },
       {{"sub/g.txt", "f.txt"}}},
      {"a folder renamed, its files edited",
       {{"D/x.txt", "X"}, {"D/y.txt", "Y"}},
       [](Pair& p) {
         p.mv("D", "E");
         p.put("E/x.txt", "X edited");
         p.put("E/y.txt", "Y edited");
       },
       {{"E", "D"}, {"E/x.txt", "D/x.txt"}, {"E/y.txt", "D/y.txt"}}},
      {"renamed over another, then edited",
       {{"a.txt", "A"}, {"b.txt", "B"}},
       [](Pair& p) {
         p.mv("a.txt", "b.txt");
         p.put("b.txt", "A edited");
       },
       {{"b.txt", "a.txt"}}},
  };
  on_each_disk([&](bool lasting) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& p = synced_pair({c.before.begin(), c.before.end()});
      std::map<std::string, std::string> ids;
      for (const auto& [path, _] : p.remote()) ids[path] = p.rid(path).value_or("");
      c.change(p);
      p.ok();
      EXPECT_EQ(p.remote(), p.local());
      each_file_once(p);
      if (lasting) {
        for (const auto& [now, was] : c.kept) EXPECT_EQ(p.rid(now), ids.at(was)) << now << journal_text();
      }
      expect_settled(p);
    }
  });
}

// A synced file swapped, through a temporary name, with one never synced:
// the synced node follows its file's bytes, and the new file at its place
// goes up as a new node, on every disk (by identity or by content).
TEST_P(MovePlanRounds, AFileSwappedWithOneNeverSyncedKeepsItsNode) {
  on_each_disk([&](bool) {
    for (const bool one_size : {false, true}) {
      SCOPED_TRACE(one_size ? "of one size and time" : "of their own sizes");
      auto& p = synced_pair({{"b.txt", "B1"}}, one_size);
      const auto b = p.rid("b.txt");
      p.put("n.txt", one_size ? "N1" : "new file");
      if (one_size) one_time(p, {"n.txt"});
      p.mv("b.txt", "t.tmp");
      p.mv("n.txt", "b.txt");
      p.mv("t.tmp", "n.txt");
      p.ok();
      EXPECT_EQ(p.remote(), p.local());
      EXPECT_EQ(p.rid("n.txt"), b) << journal_text();
      EXPECT_NE(p.rid("b.txt"), b);
      each_file_once(p);
    }
  });
}

// Files of one size written in one 2-second step (times in whole seconds):
// swapped, rotated, or one renamed over another, each is told by its content
// where its identity tells nothing, so its node follows it; and a file whose
// size and time the round cannot trust is never replaced by a server edit
// unread: its content is kept beside it.
TEST_P(MovePlanRounds, FilesOfOneSizeAndTimeAreToldByTheirContent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;  // through a temporary name, in order
    std::map<std::string, std::string> want;               // content -> path after
  };
  const std::vector<Case> cases = {
      {"swapped",
       {{"a.txt", "t"}, {"b.txt", "a.txt"}, {"t", "b.txt"}},
       {{"A", "b.txt"}, {"B", "a.txt"}, {"C", "c.txt"}}},
      {"rotated",
       {{"a.txt", "t"}, {"c.txt", "a.txt"}, {"b.txt", "c.txt"}, {"t", "b.txt"}},
       {{"A", "b.txt"}, {"B", "c.txt"}, {"C", "a.txt"}}},
      {"renamed over another", {{"a.txt", "b.txt"}}, {{"A", "b.txt"}, {"C", "c.txt"}}},
  };
  on_each_disk([&](bool lasting) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto& p = synced_pair({{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}}, true);
      const auto ids = ids_by_content(p);
      for (const auto& [from, to] : c.moves) p.mv(from, to);
      p.ok();
      EXPECT_EQ(p.remote(), p.local());
      Tree want;
      for (const auto& [content, path] : c.want) want[path] = content;
      EXPECT_EQ(p.remote(), want) << journal_text();
      for (const auto& [content, path] : c.want) EXPECT_EQ(p.rid(path), ids.at(content)) << path << journal_text();
    }
    // A new content of the same size put back with the old time, then a
    // server edit of that file: where the inode is not trusted, the round
    // reads it before replacing it. (Where it is, the same inode, size and
    // time prove the file unchanged.)
    if (lasting) return;
    auto& p = synced_pair({{"a.txt", "A"}, {"b.txt", "B"}}, true);
    const auto time = std::filesystem::last_write_time(p.at("b.txt"));
    p.put("b.txt", "X");
    std::filesystem::last_write_time(p.at("b.txt"), time);
    p.rput("b.txt", "B from the server");
    p.ok();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    const auto all = contents(p.local());
    EXPECT_TRUE(all.contains("X")) << journal_text();
    EXPECT_TRUE(all.contains("B from the server"));
    EXPECT_EQ(p.local().at("a.txt"), "A");
  });
}

// Two synced files of one size written in one 2-second step, one of them
// recorded within that step (as a round that read it soon after the write
// leaves it), then swapped, or swapped and one edited to the same size: the
// swap is seen by content where identities tell nothing, and no node takes
// the other's bytes.
TEST_P(MovePlanRounds, FilesOfOneTimeOneRecordedWithinItsStepAreNeverTakenForEachOther) {
  on_each_disk([&](bool lasting) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(edited ? "swapped and edited" : "swapped");
      auto& p = synced_pair({{"a.txt", "A1"}, {"b.txt", "B1"}}, true);
      const auto a = p.rid("a.txt");
      const auto b = p.rid("b.txt");
      p.state.entries.at("b.txt").mtime -= kUnsettledMark;
      p.mv("a.txt", "t");
      p.mv("b.txt", "a.txt");
      p.mv("t", "b.txt");
      if (edited) p.put("b.txt", "A2");
      p.ok();
      p.ok();
      EXPECT_EQ(p.remote(), p.local());
      EXPECT_EQ(p.local().at("a.txt"), "B1");
      EXPECT_EQ(p.local().at("b.txt"), edited ? "A2" : "A1");
      EXPECT_EQ(p.rid("a.txt"), b) << journal_text();
      if (lasting || !edited) {
        EXPECT_EQ(p.rid("b.txt"), a) << journal_text();
      }
      each_file_once(p);
      each_node_one_file();
    }
  });
}

// The user swaps a file with one in a folder while the server renames the
// one in the folder, or renames a file over another while the server renames
// the first: each file's bytes end at one place, on both sides (the server's
// move of a node stands; the file renamed over is deleted).
TEST_P(MovePlanRounds, ASwapBesideAServerMoveKeepsEachFileOnce) {
  on_each_disk([&](bool) {
    for (const bool one_size : {false, true}) {
      SCOPED_TRACE(one_size ? "of one size and time" : "of their own sizes");
      auto& p = synced_pair({{"t.txt", one_size ? "T" : "top"}, {"D/b.txt", "B"}}, one_size);
      p.mv("t.txt", "x.tmp");
      p.mv("D/b.txt", "t.txt");
      p.mv("x.tmp", "D/b.txt");
      p.rmv("D/b.txt", "D/r.txt");
      p.ok();
      p.ok();
      EXPECT_EQ(p.remote(), p.local());
      each_file_once(p);
      EXPECT_EQ(contents(p.local()), (std::multiset<std::string>{"B", one_size ? "T" : "top"})) << journal_text();

      auto& q = synced_pair({{"a.txt", "A"}, {"b.txt", one_size ? "B" : "bb"}}, one_size);
      const auto a = q.rid("a.txt");
      q.mv("a.txt", "b.txt");
      q.rmv("a.txt", "a2.txt");
      q.ok();
      q.ok();
      EXPECT_EQ(q.remote(), q.local());
      EXPECT_EQ(q.local(), (Tree{{"a2.txt", "A"}})) << journal_text();
      EXPECT_EQ(q.rid("a2.txt"), a);
    }
  });
}

// Two devices swap files that share one before either syncs; the first to
// sync carries its swap, the second then finds the server's moves beside its
// own: every version is kept (a conflict copy is fine) and all three sides
// agree. Where identities last, no node holds two files (the second
// device's items the server moved elsewhere are that node's, never a
// version of the node at their place), and a content lives twice only as a
// conflict copy: a file of a node the server kept at its own place is the
// user's, never replaced because the server changed the place it stands
// at. Where they do not, a content may live twice, as a conflict copy.
TEST_P(MovePlanRounds, TwoDevicesSwappingFilesThatShareOneKeepEveryVersionOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> first, second;  // each device's renames
  };
  const std::vector<Case> cases = {
      {"a<->b here, b<->c there",
       {{"a.txt", "t"}, {"b.txt", "a.txt"}, {"t", "b.txt"}},
       {{"b.txt", "t"}, {"c.txt", "b.txt"}, {"t", "c.txt"}}},
      {"a<-b<-c here, c<->d there",
       {{"a.txt", "t"}, {"b.txt", "a.txt"}, {"c.txt", "b.txt"}, {"t", "c.txt"}},
       {{"c.txt", "t"}, {"d.txt", "c.txt"}, {"t", "d.txt"}}},
  };
  on_each_disk([&](bool lasting) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [one, two] = two_devices({"a.txt", "b.txt", "c.txt", "d.txt"});
      for (const auto& [from, to] : c.first) one.mv(from, to);
      for (const auto& [from, to] : c.second) two.mv(from, to);
      sync_both(one, two);
      if (lasting) {
        each_node_one_file();
        std::map<std::string, std::vector<std::string>> places;
        for (const auto& [path, v] : one.remote()) places[v].push_back(path);
        for (const auto& [v, at] : places) {
          const auto copies = std::ranges::count_if(at, [](const auto& k) { return k.find("conflicted copy") != k.npos; });
          EXPECT_LE(std::ssize(at) - copies, 1) << v << " lives twice" << journal_text();
        }
      }
      const auto all = contents(one.remote());
      for (const char* v : {"A", "B", "C", "D"}) EXPECT_TRUE(all.contains(v)) << v << " was lost" << journal_text();
    }
  });
}

// The second device renames a file while the server deletes it or moves the
// nodes around it (another device's swap or rename over): the server's
// move or deletion is part of what the round decides before anything is
// sent, so no node ever takes another file's bytes as a version. Every
// version is kept (a conflict copy is fine) and the sides agree.
TEST_P(MovePlanRounds, AServerMoveOrDeletionBesideTheUsersRenameGivesNoNodeAnotherFile) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> first;  // the first device's change, synced first
    std::vector<std::pair<std::string, std::string>> second;  // the second device's renames
    std::vector<const char*> kept;     // contents every side must still hold
  };
  // Two files swapped through a temporary name.
  const auto swap = [](const char* x, const char* y) {
    return [=](Pair& p) {
      p.mv(x, "t");
      p.mv(y, x);
      p.mv("t", y);
    };
  };
  const std::vector<Case> cases = {
      {"its folder deleted on the server, the file renamed over another",
       [](Pair& p) { p.rrm("D"); },
       {{"D/d.txt", "b.txt"}},
       {"D"}},
      {"swapped there, renamed over another here",
       swap("a.txt", "b.txt"),
       {{"a.txt", "c.txt"}},
       {"A", "B"}},
      {"renamed over another there and here",
       [](Pair& p) { p.mv("c.txt", "b.txt"); },
       {{"b.txt", "a.txt"}},
       {"C"}},
      {"rotated here, the server putting another node where one of its files went",
       swap("b.txt", "c.txt"),
       {{"a.txt", "t"}, {"D/d.txt", "a.txt"}, {"b.txt", "D/d.txt"}, {"t", "b.txt"}},
       {"A", "B", "C", "D"}},
      {"deleted there, renamed over another here while a third took its place",
       [](Pair& p) { p.rrm("b.txt"); },
       {{"b.txt", "a.txt"}, {"c.txt", "b.txt"}},
       {"B", "C"}},
      {"deleted on the server, renamed over another here while a third took its place",
       [](Pair& p) { p.rrm("c.txt"); },
       {{"c.txt", "b.txt"}, {"a.txt", "c.txt"}},
       {"A"}},
  };
  on_each_disk([&](bool lasting) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [one, two] = two_devices({"a.txt", "b.txt", "c.txt", "D/d.txt"});
      c.first(one);
      for (const auto& [from, to] : c.second) two.mv(from, to);
      sync_both(one, two);
      const auto all = contents(one.remote());
      for (const char* v : c.kept) EXPECT_TRUE(all.contains(v)) << v << " was lost" << journal_text();
      if (lasting) each_node_one_file();
    }
  });
}

// The second device swaps a file, or renames one over another, while the
// first device's moves on the server took both places: the server's places
// stand, and what the second device holds of a node the server moved is
// that node's. A file kept as a conflict copy beside a place the server
// took keeps its node under that name, history and all, and a file proven to
// hold a node the server moved comes down where that node is: where
// identity lasts no content lives twice. A file of a node the server kept
// at its own place is the user's where it stands: it is never replaced for
// the server's change of that place (kept as a conflict copy beside it),
// and its node goes as the file went. Where identity does not last, only the bytes
// tell, and a copy holds them as the file moved would: the file stays where
// the user put it and goes up as new, so a content may live twice and a node
// may go on as a new one; no node ever holds two files. So too where the
// server deleted the place of a file the user moved there while it kept that
// file's node at its own place: the deletion is no change to that file.
// Where identity lasts, only those rows let a content live twice.
TEST_P(MovePlanRounds, ASwapBesideAnotherDevicesMovesKeepsEachContentOnce) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> first;                         // synced first
    std::vector<std::pair<std::string, std::string>> second;  // the second device's renames
    std::vector<const char*> kept;                            // contents every side must still hold
    std::vector<const char*> own;                             // of those, held by the node they had
    std::pair<std::string, std::string> edit = {};            // the second device's save after them
    // The save is to a file renamed over another: where identity does not
    // last nothing tells that from a save of the other, whose node then
    // rightly keeps it as a version.
    bool saved_over_another = false;
    // A file the user moved onto a place the server deleted, its node kept
    // at its own place there: the deletion is no change to that file, so it
    // stays and goes up as new; its node, whose place holds another file
    // the user put there, goes as the file went (history in the trash).
    bool lives_twice = false;
    // The second device's files, by content, that stay at the places it put
    // them, or beside them as conflict copies where the server changed those
    // places: never replaced for the server's change of another node.
    std::map<std::string, std::string> stays = {};
  };
  // a.txt and D/b.txt swapped here while the server deleted D.
  const auto swapped_as_its_folder_went = [](Pair& p) {
    p.mv("a.txt", "t");
    p.mv("D/b.txt", "a.txt");
    p.mv("t", "D/b.txt");
    p.rrm("D");
  };
  const std::vector<Case> cases = {
      {"swapped here, one place's node deleted there and another moved onto it",
       [](Pair& p) {
         p.rm("a.txt");
         p.mv("e.txt", "a.txt");
       },
       {{"a.txt", "t"}, {"D/b.txt", "a.txt"}, {"t", "D/b.txt"}},
       {"B", "E"},
       {"E"},
       {},
       false,
       false,
       {{"a.txt", "B"}, {"D/b.txt", "A"}}},
      {"swapped here, one file's folder deleted there, the other swapped there with one edited",
       [](Pair& p) {
         p.mv("a.txt", "t");
         p.mv("e.txt", "a.txt");
         p.mv("t", "e.txt");
         p.put("a.txt", "E, edited");
         p.rm("D");
       },
       {{"a.txt", "t"}, {"D/b.txt", "a.txt"}, {"t", "D/b.txt"}},
       {"A", "B", "E, edited"},
       {"A"}},
      {"rotated here and one edited, the node of the file rotated onto its place deleted there",
       [](Pair& p) { p.rm("e.txt"); },
       {{"D/b.txt", "t"}, {"a.txt", "D/b.txt"}, {"e.txt", "a.txt"}, {"t", "e.txt"}},
       {"A, edited", "B", "E"},
       {"B"},
       {"D/b.txt", "A, edited"}},
      {"swapped here while that file's folder was deleted there, and the other device moved it out and edited it",
       swapped_as_its_folder_went,
       {{"D/b.txt", "x.txt"}},
       {"A", "B", "B, edited"},
       {},
       {"x.txt", "B, edited"},
       false,
       true},
      {"swapped here while that file's folder was deleted there, and the other device moved it over another and edited it",
       swapped_as_its_folder_went,
       {{"D/b.txt", "e.txt"}},
       {"A", "B", "B, edited"},
       {},
       {"e.txt", "B, edited"},
       true,
       true},
      {"swapped here, one file's node moved away there and another moved onto its place",
       [](Pair& p) {
         p.mv("a.txt", "x.txt");
         p.mv("e.txt", "a.txt");
       },
       {{"a.txt", "t"}, {"D/b.txt", "a.txt"}, {"t", "D/b.txt"}},
       {"A", "B", "E"},
       {"A", "B", "E"}},
  };
  on_each_disk([&](bool lasting) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      start_afresh();
      auto [one, two] = two_devices({"a.txt", "e.txt", "D/b.txt"});
      const auto ids = ids_by_content(one);
      c.first(one);
      for (const auto& [from, to] : c.second) two.mv(from, to);
      if (!c.edit.first.empty()) two.put(c.edit.first, c.edit.second);
      sync_both(one, two);
      const auto all = contents(one.remote());
      for (const char* v : c.kept) EXPECT_TRUE(all.contains(v)) << v << " was lost" << journal_text();
      if (!lasting) {
        if (!c.saved_over_another) each_node_one_file();
        continue;
      }
      const auto there = two.local();
      for (const auto& [at, content] : c.stays) {
        const std::string stem = at.substr(0, at.rfind('.')) + " (conflicted copy";
        const bool stayed = std::ranges::any_of(there, [&](const auto& e) {
          return e.second == content && (e.first == at || e.first.starts_with(stem));
        });
        EXPECT_TRUE(stayed) << content << " left " << at << journal_text();
      }
      if (c.lives_twice) {
        const auto here = one.local();
        EXPECT_TRUE(here.contains("D/b.txt") && here.at("D/b.txt") == "A")
            << "the user's file left where they put it" << journal_text();
      } else {
        each_file_once(one);
      }
      each_node_one_file();
      for (const char* content : c.own) {
        std::vector<std::string> holders;
        for (const auto& [path, v] : one.remote()) {
          if (v == content) holders.push_back(one.rid(path).value_or(""));
        }
        const auto kept = std::count(holders.begin(), holders.end(), ids.at(content));
        if (c.lives_twice) {
          EXPECT_EQ(kept, 1) << content << " lost its node" << journal_text();
        } else {
          EXPECT_EQ(kept, std::ssize(holders)) << content << " lost its node" << journal_text();
        }
      }
    }
  });
}

// The first device renames e.txt over D/b.txt while the second moves e.txt
// away and then saves a new e.txt: the bytes the second device holds of e's
// node, at its new place, are that node's, which the server keeps at
// D/b.txt. They live once, so a later save over them there is never a
// version of another file; so too where the server made a folder at the
// new place meanwhile. That holds where identity proves the item is e's
// file: where it tells nothing, a copy the second device made of e.txt (then
// edited) cannot be told from e.txt moved, so the file stays where the user
// put it and goes up as new, and E lives twice (a duplicate, never a file
// taken from the user). Where identity lasts, such a copy is the user's own
// file by its new identity and stays.
TEST_P(MovePlanRounds, ANodeMovedThereAndMovedHereLivesOnce) {
  enum class Here { SwappedWithANewFile, MovedWhereTheServerMadeAFolder, Copied };
  const std::vector<std::pair<const char*, Here>> cases = {
      {"swapped with a new file", Here::SwappedWithANewFile},
      {"moved where the server made a folder", Here::MovedWhereTheServerMadeAFolder},
      {"copied to a new file", Here::Copied}};
  on_each_disk([&](bool lasting) {
    for (const auto& [name, here] : cases) {
      SCOPED_TRACE(name);
      start_afresh();
      auto [one, two] = two_devices({"e.txt", "D/b.txt"});
      const auto ids = ids_by_content(one);
      one.mv("e.txt", "D/b.txt");
      switch (here) {
        case Here::SwappedWithANewFile:
          two.put("n.txt", "N");
          rotate(two, {"e.txt", "n.txt"});
          break;
        case Here::MovedWhereTheServerMadeAFolder:
          one.rmkdir("n.txt");
          two.mv("e.txt", "n.txt");
          break;
        case Here::Copied:
          std::filesystem::copy_file(two.at("e.txt"), two.at("n.txt"));
          break;
      }
      two.put("e.txt", "N, edited");
      sync_both(one, two);
      each_node_one_file();
      const auto all = contents(one.remote());
      const bool proven = lasting && here != Here::Copied;
      EXPECT_EQ(all.count("E"), proven ? 1u : 2u) << journal_text();
      EXPECT_TRUE(all.contains("N, edited")) << journal_text();
      EXPECT_EQ(one.rid("D/b.txt"), ids.at("E")) << journal_text();
      if (!proven && here != Here::MovedWhereTheServerMadeAFolder) {
        EXPECT_EQ(two.local().at("n.txt"), "E") << "the user's file left where they put it" << journal_text();
      }
    }
  });
}

// The user copies a.txt (`cp -a`) and then edits a.txt while the server
// renames it to y.txt, or (the client stopped) deletes x.txt and renames a.txt to
// x.txt, so that the move waits for x.txt's place here. The copy holds what
// a.txt held, as a.txt moved would: where identity lasts its new identity
// tells it apart, and where it does not nothing does, so it stays where the
// user put it and goes up as new (a duplicate), never trashed or renamed.
TEST_P(MovePlanRounds, ACopyMadeBeforeAnEditStaysBesideTheServersRename) {
  on_each_disk([&](bool) {
    for (const bool waits : {false, true}) {
      SCOPED_TRACE(waits ? "the server's move waits for its place" : "the server renames it");
      start_afresh();
      auto& p = synced_pair({{"a.txt", "A"}, {"x.txt", "X"}});
      const auto ids = ids_by_content(p);
      const std::string to = waits ? "x.txt" : "y.txt";
      if (waits) p.rrm("x.txt");
      p.rmv("a.txt", to);
      std::filesystem::copy_file(p.at("a.txt"), p.at("keep.txt"));
      std::filesystem::last_write_time(p.at("keep.txt"), std::filesystem::last_write_time(p.at("a.txt")));
      p.put("a.txt", "A, edited");
      p.ok();
      p.ok();
      EXPECT_EQ(p.local(), p.remote()) << journal_text();
      EXPECT_EQ(read_all(p.at("keep.txt")), "A") << "the copy left where the user put it" << journal_text();
      EXPECT_EQ(read_all(p.at("a.txt")), "A, edited") << journal_text();
      EXPECT_EQ(p.rid(to), ids.at("A")) << journal_text();
      EXPECT_NE(p.rid("keep.txt"), ids.at("A")) << journal_text();
      each_node_one_file();
    }
  });
}

// A file rotated through two folders that each hold one file of one name,
// the one it took the place of then saved: where identity does not last the
// folders look swapped (each holds what the other held), and once they are
// taken so, the file at the first folder's place is new there. The rotated
// file is looked for there too, so its node follows it and never takes the
// saved file as a version.
TEST_P(MovePlanRounds, AFileRotatedThroughFoldersThatLookSwappedKeepsItsNode) {
  on_each_disk([&](bool) {
    start_afresh();
    auto& p = synced_pair({{"x", "X"}, {"e/a", "E"}, {"d/e/a", "D"}});
    const auto ids = ids_by_content(p);
    rotate(p, {"x", "d/e/a", "e/a"});
    p.put("x", "D, edited");
    p.put("n", "N");  // new beside them: the round's new items are listed before the folders move
    p.ok();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    each_file_once(p);
    each_node_one_file();
    EXPECT_EQ(p.rid("e/a"), ids.at("X")) << journal_text();
  });
}

// Two synced files of one size rotated through a new file in a new folder
// inside the first one's folder: that new folder is never taken for the
// folder it is in, so each node follows its file's content and the new
// file goes up as a new node, on every disk.
TEST_P(MovePlanRounds, ARotationThroughANewFolderInsideKeepsEachNodeItsFile) {
  on_each_disk([&](bool) {
    auto& p = synced_pair({{"d/a.txt", "A"}, {"e.txt", "E"}});
    const auto ids = ids_by_content(p);
    p.put("d/e/a.txt", "N");
    rotate(p, {"d/e/a.txt", "d/a.txt", "e.txt"});
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    EXPECT_EQ(p.rid("d/e/a.txt"), ids.at("A")) << journal_text();
    EXPECT_EQ(p.rid("d/a.txt"), ids.at("E"));
    each_file_once(p);
    each_node_one_file();
  });
}

// Both devices rename c.txt over another file before either syncs: the
// first device's move of that node stands on the server. Where identity
// lasts, the bytes the second device holds of it at the other place are
// proven that node's: they come down where the node is, never kept beside as
// a conflict copy, so no content lives twice. Where it does not, only the
// bytes tell, and a copy holds them as well: the file stays where the user
// put it and goes up as new (the node it replaced is deleted, as the user
// deleted that file), so C lives twice; no node holds two files.
TEST_P(MovePlanRounds, BytesOfANodeTheServerMovedComeDownWhereItIsNeverTwice) {
  on_each_disk([&](bool lasting) {
    auto [one, two] = two_devices({"a.txt", "b.txt", "c.txt"});
    one.mv("c.txt", "a.txt");
    two.mv("c.txt", "b.txt");
    sync_both(one, two);
    const std::multiset<std::string> want =
        lasting ? std::multiset<std::string>{"B", "C"} : std::multiset<std::string>{"C", "C"};
    EXPECT_EQ(contents(one.remote()), want) << journal_text();
    if (!lasting) {
      EXPECT_EQ(two.local().at("b.txt"), "C") << "the user's file left where they put it" << journal_text();
    }
    each_node_one_file();
  });
}

// A synced file moved onto a place where the server has just made a file of
// its own, and a new file saved at its old place: that place is the server's
// new node's, so the synced node cannot follow its bytes there, and the new
// file is never taken for its version (a deletion and new items), nor
// renamed aside: it stays where the user put it. Every content is kept and
// no node holds two files.
TEST_P(MovePlanRounds, AFileMovedWhereTheServerMadeOneGivesItsNodeNoOtherFile) {
  on_each_disk([&](bool) {
    auto& p = synced_pair({{"e/c.txt", "E"}, {"d/x.txt", "X"}});
    p.rput("d/b.txt", "S");
    p.mv("e/c.txt", "d/b.txt");
    p.put("e/c.txt", "N, new");
    p.ok();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    EXPECT_EQ(p.local().at("e/c.txt"), "N, new") << "the user's new file left where they put it" << journal_text();
    const auto all = contents(p.remote());
    for (const char* v : {"E", "S", "N, new", "X"}) EXPECT_TRUE(all.contains(v)) << v << journal_text();
    each_node_one_file();
    expect_settled(p);
  });
}

// Two synced files of one content, one removed and the other renamed over a
// third, and a new file saved at its old place: which of the two went there
// cannot be told where identities tell nothing, yet the content left that
// place, so the new file there is never that node's version.
TEST_P(MovePlanRounds, ANewFileWhereOneOfTwoAlikeFilesLeftIsNoVersionOfIt) {
  on_each_disk([&](bool) {
    auto& p = synced_pair({{"a.txt", "A"}, {"b.txt", "B"}, {"e.txt", "B"}});
    p.rm("e.txt");
    p.mv("b.txt", "a.txt");
    p.put("b.txt", "N, new");
    p.ok();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    const auto all = contents(p.remote());
    for (const char* v : {"B", "N, new"}) EXPECT_TRUE(all.contains(v)) << v << journal_text();
    each_node_one_file();
  });
}

// A rotation of three files through two folders, the one left at d/a then
// edited: e now holds d's only file, yet also its own k.txt as it was, so
// it is still e (a file moved in is no folder swap) and no folder node moves
// or goes. Each file node follows its content where the disk tells it, and
// none holds two files.
TEST_P(MovePlanRounds, AFileMovedIntoAFolderThatKeepsItsOwnIsNoFolderSwap) {
  on_each_disk([&](bool) {
    auto& p = synced_pair({{"x.txt", "X"}, {"d/a", "D"}, {"e/a", "E"}, {"e/k.txt", "K"}});
    const auto e = p.rid("e"), k = p.rid("e/k.txt"), d = p.rid("d");
    p.mv("d/a", "t");
    p.mv("x.txt", "d/a");
    p.mv("e/a", "x.txt");
    p.mv("t", "e/a");
    p.put("d/a", "X, edited");
    p.ok();
    p.ok();
    EXPECT_EQ(p.remote(), p.local());
    EXPECT_EQ(p.rid("e"), e) << journal_text();
    EXPECT_EQ(p.rid("e/k.txt"), k);
    EXPECT_EQ(p.rid("d"), d);
    each_file_once(p);
    each_node_one_file();
  });
}

// The server turns a folder into a file (another device moved a file onto
// its place, and a second file onto that one's) while this device moved
// synced files into that folder: the folder is kept as a conflict copy. A
// file in it proven (by a lasting identity) to be a node the server moved
// elsewhere is that node's and comes down where the node is, never uploaded
// as a second node; one whose node stayed where it was goes up as a new node
// (its node is deleted as the file left). Where only the bytes tell, the file
// may be the user's copy: it goes up as new and its content lives twice.
// Every content is kept, and no node holds two files.
TEST_P(MovePlanRounds, AFolderTheServerMadeAFileKeepsEachMovedInFileOnce) {
  on_each_disk([&](bool lasting) {
    auto [one, two] = two_devices({"a.txt", "b.txt", "c.txt", "d/k.txt"});
    const auto ids = ids_by_content(one);
    one.mv("a.txt", "d/e");
    one.mv("b.txt", "a.txt");
    one.ok();
    two.mv("b.txt", "d/e/b.txt");
    two.mv("d/k.txt", "d/e/k.txt");
    two.mv("c.txt", "a.txt");
    sync_both(one, two);
    const std::multiset<std::string> want = lasting ? std::multiset<std::string>{"A", "B", "C", "K"}
                                                    : std::multiset<std::string>{"A", "B", "B", "C", "K"};
    EXPECT_EQ(contents(one.remote()), want) << journal_text();
    EXPECT_EQ(one.rid("a.txt"), ids.at("B")) << "B lost its node" << journal_text();
    each_node_one_file();
  });
}

// The same where this device only swapped a file into the folder: the
// folder, changed here, gives way to the server's file and is kept as a
// conflict copy, and the server's file's own bytes in it, proven so by a
// lasting identity, are left to that node, never uploaded as a second one
// (where only the bytes tell, they go up as new, as a copy would).
TEST_P(MovePlanRounds, AFolderGivingWayToAServerFileLeavesThatFilesBytesToIt) {
  on_each_disk([&](bool lasting) {
    start_afresh();
    auto [one, two] = two_devices({"b.txt", "f/a.txt"});
    const auto ids = ids_by_content(one);
    one.rm("f");
    one.mv("b.txt", "f");
    one.ok();
    two.mv("b.txt", "t");
    two.mv("f/a.txt", "b.txt");
    two.mv("t", "f/a.txt");
    // The folder's copy, emptied, goes up the round after.
    two.ok();
    sync_both(one, two);
    if (lasting) each_file_once(one);
    each_node_one_file();
    EXPECT_EQ(one.rid("f"), ids.at("B")) << journal_text();
  });
}

INSTANTIATE_TEST_SUITE_P(Disks, MovePlanRounds, ::testing::Values(Disk::OwnFolder, Disk::Overlay, Disk::FuseExfat),
                         disk_name);

}  // namespace
}  // namespace zelvane::sync::testing
