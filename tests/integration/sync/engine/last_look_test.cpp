// The last look before a download replaces a file or the trash takes one,
// where a stat cannot tell a save of the same size within one time step:
// exFAT through FUSE (2-second steps) and an overlay whose files carry times
// in whole seconds (no identity lasts on either). A save that lands between
// the round's read of the file and the act is never overwritten or trashed:
// it stays, at its place or beside it as a conflict copy, and goes up. A
// file left aside by a round that stopped comes back at the next one.

#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

using Kind = test::Mount::Kind;

class LastLook : public EngineTest {
 protected:
  // Runs `run(refuses)` on an overlay and on exFAT through FUSE, where this
  // machine can mount them; with `own_folder`, first on the test's own
  // folder. `refuses`: the file system can refuse a rename's target in the
  // same step (FUSE cannot).
  template <class Run>
  void on_kinds(Run&& run, bool own_folder = false) {
    if (own_folder) {
      SCOPED_TRACE("on the test's own folder");
      run(true);
    }
    on_mounted_kinds([&](Kind kind) { run(kind == Kind::Overlay); });
  }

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

// The user saves d/b.txt, keeping its size and time, after the round read
// it and before the act: the save is kept and reaches the server, and so
// does the server's edit.
TEST_F(LastLook, ASaveBetweenTheReadAndTheActIsNeverReplacedOrTrashed) {
  on_kinds([&](bool) {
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
  });
}

// Once d/b.txt went aside, an editor saves it by writing a new file and
// renaming it over its place: the download never goes over that save, and
// the trash never takes it.
TEST_F(LastLook, AnEditorsSaveByRenameAfterTheFileWentAsideStays) {
  on_kinds([&](bool) {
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
  });
}

// Only where the stat cannot prove the content does a file go aside: never
// on the test's own folder, where identities last and times are fine (even
// with times in whole seconds, the file's own identity proves it); always on
// exFAT and on the overlay with such times. A download over d/b.txt and the
// trash of d/a.txt, with no save.
TEST_F(LastLook, OnlyWhereTheStatProvesNothingDoesAFileGoAside) {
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
  {
    SCOPED_TRACE("on the test's own folder");
    run(false);
  }
  on_mounted_kinds([&](Kind) { run(true); });
}

// The program stopped while d/b.txt, saved since the last round, was aside:
// the next round puts it back before its walk (beside its place where
// something stands there, or where the file system cannot refuse to replace
// it), and nothing is lost.
TEST_F(LastLook, AFileLeftAsideByAStoppedRoundComesBack) {
  on_kinds(
      [&](bool refuses) {
        for (const bool place_taken : {false, true}) {
          SCOPED_TRACE(place_taken ? "a new file at its place" : "its place empty");
          auto& p = pair();
          p.put("d/b.txt", "base b");
          p.ok();
          const auto id = p.rid("d/b.txt");
          std::filesystem::create_directories(p.root / ".zelvane-sync/aside/d");
          p.put("d/b.txt", "save b, then stopped");
          std::filesystem::rename(p.at("d/b.txt"), p.root / ".zelvane-sync/aside/d/b.txt");
          if (place_taken) p.put("d/b.txt", "made at its place");
          const auto s = p.ok();
          EXPECT_TRUE(s.errors.empty()) << s.errors.front();
          EXPECT_TRUE(nothing_aside(p));
          EXPECT_TRUE(holds(p.local(), "save b, then stopped")) << journal_text();
          if (place_taken) {
            EXPECT_EQ(p.local()["d/b.txt"], "made at its place");
          }
          const bool back_in_place = p.local()["d/b.txt"] == "save b, then stopped";
          EXPECT_EQ(back_in_place, refuses && !place_taken);
          EXPECT_EQ(s.conflicts.size(), back_in_place ? 0u : 1u);
          // Back at its place, it is the synced file, edited.
          if (back_in_place) {
            EXPECT_EQ(p.rid("d/b.txt"), id) << journal_text();
          }
          settle(p);
          EXPECT_TRUE(holds(p.remote(), "save b, then stopped")) << journal_text();
        }
      },
      true);
}

}  // namespace
}  // namespace zelvane::sync::testing
