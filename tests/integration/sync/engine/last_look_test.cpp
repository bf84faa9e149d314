// The last look before a download replaces a file or the trash takes one,
// where a stat cannot tell a save of the same size within one time step:
// exFAT through FUSE (2-second steps) and an overlay whose files carry times
// in whole seconds (no identity lasts on either). A save that lands between
// the round's read of the file and the act is never overwritten or trashed:
// it stays, at its place or beside it as a conflict copy, and goes up. A
// file left aside by a round that stopped comes back at the next one.

#include "engine_fixture.hpp"
#include "support/mounts.hpp"
#include "sync/local/last_look.hpp"
#include "sync/pair/identity.hpp"

#include <sys/stat.h>

namespace zelvane::sync::testing {
namespace {

// On the test's own folder, an overlay and exFAT through FUSE (the
// parameter).
class LastLook : public OnDiskTest {
 protected:
  // d/a.txt and d/b.txt synced with times in whole seconds, as exFAT keeps
  // them, and a round that learnt those times.
  static void synced_with_coarse_times(Pair& p) {
    p.put("d/a.txt", "base a");
    p.put("d/b.txt", "base b");
    p.ok();
    const auto t = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
                   std::chrono::seconds(10);
    for (const char* f : {"d/a.txt", "d/b.txt"}) std::filesystem::last_write_time(p.at(f), t);
    p.ok();
  }

  // A save of the same size that leaves the file's time as it was, as one
  // within its time step does.
  static void save_within_the_step(Pair& p, const std::string& rel, const std::string& content) {
    const auto t = std::filesystem::last_write_time(p.at(rel));
    p.put(rel, content);
    std::filesystem::last_write_time(p.at(rel), t);
  }

  static bool holds(const Tree& t, const std::string& content) {
    for (const auto& [_, v] : t) {
      if (v == content) return true;
    }
    return false;
  }

  void settle(Pair& p) {
    for (int i = 0; i < 4 && p.local() != p.remote(); ++i) p.ok();
    EXPECT_EQ(p.local(), p.remote()) << journal_text();
  }

  static bool nothing_aside(const Pair& p) { return !std::filesystem::exists(p.root / ".zelvane-sync" / "aside"); }

  enum class Act { DownloadOver, TrashForAServerDeletion, FolderTrash };
  struct Case {
    const char* name;
    Act act;
  };
  static constexpr Case kActs[] = {
      {"a download over it", Act::DownloadOver},
      {"the trash, for a server deletion", Act::TrashForAServerDeletion},
      {"the trash, for its folder's server deletion", Act::FolderTrash},
  };

  // The server's side of the act, and `save` run at the moment the act's
  // step gives: the download's request, or the trash's move.
  fake::VaultoKnobs arrange(Pair& p, Act act, std::function<void()> save) {
    fake::VaultoKnobs knobs;
    auto once = [save = std::move(save), done = std::make_shared<bool>(false)] {
      if (!std::exchange(*done, true)) save();
    };
    switch (act) {
      case Act::DownloadOver:
        p.rput("d/b.txt", "server edit of b");
        knobs.before_content = once;
        break;
      case Act::TrashForAServerDeletion:
      case Act::FolderTrash:
        p.rrm(act == Act::FolderTrash ? "d" : "d/b.txt");
        p.trash_step = [once](std::string_view at) {
          if (at == "d/b.txt") once();
        };
        break;
    }
    return knobs;
  }
};

// Where a stat of a file proves nothing of what it holds: a look always
// sets it aside.
class LastLookOnMounts : public LastLook {};

// The user saves d/b.txt, keeping its size and time, after the round read
// it and before the act: the save is kept and reaches the server, and so
// does the server's edit.
TEST_P(LastLookOnMounts, ASaveBetweenTheReadAndTheActIsNeverReplacedOrTrashed) {
  for (const auto& c : kActs) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    synced_with_coarse_times(p);
    vaulto().set_knobs(arrange(p, c.act, [&] { save_within_the_step(p, "d/b.txt", "save b"); }));
    const auto s = p.ok();
    vaulto().set_knobs({});
    p.trash_step = nullptr;
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_TRUE(holds(p.local(), "save b")) << "the save was lost" << journal_text();
    EXPECT_FALSE(holds(p.trash(), "save b"));
    // Back at its place, or beside it as a conflict copy, named so.
    EXPECT_EQ(s.conflicts.size(), p.local()["d/b.txt"] == "save b" ? 0u : 1u);
    EXPECT_TRUE(nothing_aside(p));
    settle(p);
    EXPECT_TRUE(holds(p.remote(), "save b")) << journal_text();
    if (c.act == Act::DownloadOver) {
      EXPECT_TRUE(holds(p.remote(), "server edit of b")) << journal_text();
    }
    if (c.act == Act::FolderTrash) {
      EXPECT_FALSE(holds(p.local(), "base a"));
    }
  }
}

// Once d/b.txt went aside, an editor saves it by writing a new file and
// renaming it over its place: the download never goes over that save, and
// the trash never takes it.
TEST_P(LastLookOnMounts, AnEditorsSaveByRenameAfterTheFileWentAsideStays) {
  for (const auto& c : kActs) {
    SCOPED_TRACE(c.name);
    auto& p = pair();
    synced_with_coarse_times(p);
    vaulto().set_knobs(arrange(p, c.act, [] {}));
    p.aside_step = [&, done = false](std::string_view at) mutable {
      if (done || at != "d/b.txt") return;
      done = true;
      p.put("d/.b.txt.swp", "saved by the editor");
      p.mv("d/.b.txt.swp", "d/b.txt");
    };
    const auto s = p.ok();
    vaulto().set_knobs({});
    p.trash_step = nullptr;
    p.aside_step = nullptr;
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(p.local()["d/b.txt"], "saved by the editor") << journal_text();
    EXPECT_TRUE(nothing_aside(p));
    settle(p);
    EXPECT_TRUE(holds(p.remote(), "saved by the editor")) << journal_text();
    if (c.act == Act::DownloadOver) {
      EXPECT_TRUE(holds(p.remote(), "server edit of b")) << journal_text();
    }
  }
}

// Only where the stat cannot prove the content does a file go aside: never
// on the test's own folder, where identities last and times are fine (even
// with times in whole seconds, the file's own identity proves it); always on
// exFAT and on the overlay with such times. A download over d/b.txt and the
// trash of d/a.txt, with no save.
TEST_P(LastLook, OnlyWhereTheStatProvesNothingDoesAFileGoAside) {
  const auto run = [&](bool expect_aside) {
    auto& p = pair();
    synced_with_coarse_times(p);
    p.rput("d/b.txt", "server edit of b");
    p.rrm("d/a.txt");
    std::vector<std::string> aside;
    p.aside_step = [&](std::string_view at) { aside.emplace_back(at); };
    const auto s = p.ok();
    p.aside_step = nullptr;
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.downloaded, 1u);
    EXPECT_EQ(s.deleted_local, 1u);
    EXPECT_EQ(aside.size(), expect_aside ? 2u : 0u);
    EXPECT_EQ(p.local(), (Tree{{"d", "/"}, {"d/b.txt", "server edit of b"}}));
    EXPECT_EQ(p.trash()["d/a.txt"], "base a");
    EXPECT_TRUE(nothing_aside(p));
  };
  run(!lasting());
}

// The program stopped (kill -9) while d/b.txt was aside, as it was or saved
// since: the next round puts it back before its walk, under its own name
// wherever its place is free (also where the file system cannot refuse a
// rename's target: exFAT through FUSE answers that with EINVAL even onto a
// free name), beside it only where something else stands there; then the
// copy goes up as new and no node follows it. Left by this version (named
// by its place) or by the one before (its path kept below the aside folder).
TEST_P(LastLook, AFileLeftAsideByAStoppedRoundComesBack) {
  for (const bool place_taken : {false, true}) {
    for (const bool saved : {false, true}) {
      for (const bool flat : {true, false}) {
        SCOPED_TRACE(std::string(place_taken ? "a new file at its place" : "its place empty") +
                     (saved ? ", saved before the stop" : ", as synced") +
                     (flat ? ", named by its place" : ", as its path"));
        auto& p = pair();
        p.put("d/b.txt", "base b");
        p.ok();
        const auto id = p.rid("d/b.txt");
        const std::string content = saved ? "save b, then stopped" : "base b";
        if (saved) p.put("d/b.txt", content);
        const auto aside = flat ? p.root / ".zelvane-sync/aside" / aside_name("d/b.txt")
                                : p.root / ".zelvane-sync/aside/d/b.txt";
        std::filesystem::create_directories(aside.parent_path());
        std::filesystem::rename(p.at("d/b.txt"), aside);
        if (place_taken) p.put("d/b.txt", "made at its place");
        const auto s = p.ok();
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
        EXPECT_TRUE(nothing_aside(p));
        EXPECT_TRUE(holds(p.local(), content)) << journal_text();
        EXPECT_EQ(p.local()["d/b.txt"], place_taken ? "made at its place" : content)
            << ::testing::PrintToString(p.local()) << journal_text();
        EXPECT_EQ(s.conflicts.size(), place_taken ? 1u : 0u);
        // The synced file keeps its node at its place; a copy is a new one.
        EXPECT_EQ(p.rid("d/b.txt"), id) << journal_text();
        settle(p);
        EXPECT_EQ(p.rid("d/b.txt"), id) << journal_text();
        EXPECT_EQ(p.remote()["d/b.txt"], place_taken ? "made at its place" : content);
        EXPECT_TRUE(holds(p.remote(), content)) << journal_text();
      }
    }
  }
}

// The user renames the folder while its file is aside: the file goes back
// into it under the folder's new name, and no folder is made again at the
// old one, here or on the server. Live (during a download's look, where a
// file goes aside: on the mounted kinds), and after a stop where identities
// last (the aside name keeps the folder's).
TEST_P(LastLook, AFolderRenamedWhileItsFileWasAsideGetsTheFileBack) {
  if (!lasting()) {
    SCOPED_TRACE("live, during a download's look");
    auto& p = pair();
    synced_with_coarse_times(p);
    p.rput("d/b.txt", "server edit of b");
    p.aside_step = [&, done = false](std::string_view at) mutable {
      if (done || at != "d/b.txt") return;
      done = true;
      p.mv("d", "e");
    };
    const auto s = p.ok();
    p.aside_step = nullptr;
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_TRUE(s.conflicts.empty());
    EXPECT_TRUE(nothing_aside(p));
    EXPECT_FALSE(std::filesystem::exists(p.at("d"))) << journal_text();
    EXPECT_TRUE(p.local().contains("e/b.txt")) << journal_text();
    settle(p);
    EXPECT_FALSE(p.remote().contains("d")) << journal_text();
    EXPECT_TRUE(holds(p.remote(), "server edit of b")) << journal_text();
    return;
  }
  SCOPED_TRACE("after a stop, on the test's own folder");
  auto& p = pair();
  p.put("d/a.txt", "a");
  p.put("d/b.txt", "base b");
  p.ok();
  const auto d = SafeRoot::open(p.at("d")).value();
  struct stat st{};
  ASSERT_EQ(::fstat(d.fd(), &st), 0);
  const std::uint64_t stamp = identity_stamp(d.fd(), "");
  if (stamp == kUnknownStamp) GTEST_SKIP() << "no identity lasts on the test's own folder";
  const auto aside = p.root / ".zelvane-sync/aside" / aside_name("d/b.txt", st.st_ino, stamp);
  std::filesystem::create_directories(aside.parent_path());
  std::filesystem::rename(p.at("d/b.txt"), aside);
  p.mv("d", "e");
  const auto s = p.ok();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_TRUE(nothing_aside(p));
  EXPECT_EQ(p.local(), (Tree{{"e", "/"}, {"e/a.txt", "a"}, {"e/b.txt", "base b"}})) << journal_text();
  settle(p);
  EXPECT_EQ(p.remote(), p.local());
}

INSTANTIATE_TEST_SUITE_P(Disks, LastLook, ::testing::Values(Disk::OwnFolder, Disk::Overlay, Disk::FuseExfat), disk_name);
INSTANTIATE_TEST_SUITE_P(Disks, LastLookOnMounts, ::testing::Values(Disk::Overlay, Disk::FuseExfat), disk_name);

}  // namespace
}  // namespace zelvane::sync::testing
