// Files that change while a round moves them, and bodies that do not end:
// whatever the moment of a save, the version the user saved last ends on
// both sides, and no side ever holds bytes nobody saved.

#include <filesystem>
#include <fstream>
#include <set>

#include "engine_fixture.hpp"
#include "sync/local/ignore.hpp"
#include "sync/remote/transfers.hpp"

namespace zelvane::sync::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::string edit_pattern(std::uint64_t n, char seed) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return s;
}

enum class SaveKind { InPlace, Atomic, Grow };

class TransferEdits : public EngineTest {
 protected:
  // The user's save, done the way the case says.
  static std::string save(Pair& p, const std::string& rel, const std::string& now, SaveKind how) {
    switch (how) {
      case SaveKind::InPlace: {
        const std::string next = edit_pattern(now.size(), 'z');
        std::ofstream(p.at(rel), std::ios::binary | std::ios::trunc) << next;  // same file, same size
        return next;
      }
      case SaveKind::Atomic: {
        const std::string next = edit_pattern(now.size(), 'y');
        std::ofstream(p.at(rel + ".~tmp"), std::ios::binary) << next;
        std::filesystem::rename(p.at(rel + ".~tmp"), p.at(rel));
        return next;
      }
      case SaveKind::Grow:
        std::ofstream(p.at(rel), std::ios::binary | std::ios::app) << std::string(kMiB, 'g');
        return now + std::string(kMiB, 'g');
    }
    return {};
  }

  // Saves once the server holds at least `at` bytes of an upload, before it answers.
  void save_during_upload(std::uint64_t at, std::function<void()> edit) {
    fake::VaultoKnobs k;
    k.after_upload_bytes = [at, edit = std::move(edit), done = std::make_shared<bool>(false)](std::uint64_t got) {
      if (*done || got < at) return;
      *done = true;
      edit();
    };
    vaulto().set_knobs(std::move(k));
  }
};

TEST_F(TransferEdits, TheLastSavedVersionEndsOnBothSides) {
  struct Case {
    const char* what;
    std::uint64_t size;
    SaveKind edit;
    bool synced_before;  // a new version of a synced file, else a new file
    std::uint64_t at;    // upload bytes the server holds when the user saves
  };
  const Case cases[] = {
      {"tus new version, rewritten in place after the first PATCH", 20 * kMiB, SaveKind::InPlace, true, kResumableChunk},
      {"tus new version, saved atomically after the first PATCH", 20 * kMiB, SaveKind::Atomic, true, kResumableChunk},
      {"tus new file, grown after the first PATCH", 9 * kMiB, SaveKind::Grow, false, kResumableChunk},
      {"simple new version, saved atomically once sent", 8 * kMiB, SaveKind::Atomic, true, 1},
      {"simple new file, rewritten in place once sent", 5000, SaveKind::InPlace, false, 1},
      {"simple new version, grown once sent", 5000, SaveKind::Grow, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    const std::string rel = "Docs/report.bin";
    std::set<std::string> saved;
    if (c.synced_before) {
      saved.insert(edit_pattern(c.size, 'a'));
      p.put(rel, *saved.begin());
      ASSERT_EQ(p.ok().uploaded, 2u);  // the folder and the file
    }
    const std::string during_round = edit_pattern(c.size, 'b');
    p.put(rel, during_round);
    saved.insert(during_round);
    std::string last;
    save_during_upload(c.at, [&] { last = save(p, rel, during_round, c.edit); });
    const auto first = p.ok();
    vaulto().set_knobs({});
    ASSERT_FALSE(last.empty()) << "the save never happened";
    saved.insert(last);
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();

    for (int more = 0; more < 3 && p.local() != p.remote(); ++more) p.ok();
    const Tree local = shown(p.local());
    EXPECT_EQ(local, shown(p.remote()));
    EXPECT_EQ(local, shown(Tree{{"Docs", "/"}, {rel, last}})) << "no conflict copy, nothing else";
    EXPECT_TRUE(p.trash().empty());
    // Every version the server ever stored was one the user saved.
    for (const auto& n : vaulto().nodes()) {
      if (n.kind != "folder" && n.parent_id && *n.parent_id == *p.rid("Docs")) {
        EXPECT_TRUE(saved.contains(n.content)) << n.name << " holds " << n.content.size() << " bytes nobody saved";
      }
    }
    const auto quiet = p.ok();
    EXPECT_EQ(quiet.uploaded + quiet.downloaded, 0u);
  }
}

// Deleting a folder here deletes what this computer had of it, never what
// it could not see: a node the ignore rules or its name keep off this
// computer keeps the folder on the server.
TEST_F(TransferEdits, AFolderDeletedHereKeepsWhatThisComputerNeverHad) {
  struct Case {
    const char* what;
    std::string hidden;
  };
  for (const auto& c : {Case{"ignored", "server-only.log"}, Case{"unusable name", "a:b.txt"}}) {
    SCOPED_TRACE(c.what);
    auto& p = pair();
    p.config.rules = {*parse_ignore_rule("*.log")};
    p.rput("Mixed/a.txt", "a");
    const std::string hidden = p.rput("Mixed/" + c.hidden, "theirs");
    p.ok();
    ASSERT_EQ(p.local(), (Tree{{"Mixed", "/"}, {"Mixed/a.txt", "a"}}));

    p.rm("Mixed");
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_FALSE(vaulto().node(hidden)->trashed_at);
    EXPECT_EQ(p.remote(), (Tree{{"Mixed", "/"}, {"Mixed/" + c.hidden, "theirs"}}));
    EXPECT_EQ(p.local(), (Tree{{"Mixed", "/"}}));  // the folder is restored, the user's file stays deleted
    p.ok();
    EXPECT_EQ(p.remote(), (Tree{{"Mixed", "/"}, {"Mixed/" + c.hidden, "theirs"}}));
  }
}

// A download whose body never ends fails as a digest mismatch does, after
// little more than the listed size, and changes nothing on disk.
TEST_F(TransferEdits, AnEndlessDownloadFillsNothing) {
  auto& p = pair();
  p.put("keep.txt", "mine");
  p.ok();
  p.rput("ten.txt", "0123456789");
  server().fault("GET", "/api/v1/vaulto/nodes/{id}/content",
                 fake::Fault::only_call(1, fake::Fault::streamed(std::uint64_t{1} << 40, false)));
  const Tree before = p.local();
  const auto s = p.ok();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "ten.txt: invalid: indirilen içerik özeti tutmadı");
  EXPECT_EQ(p.local(), before);
  const auto tmp = p.root / ".zelvane-sync" / "tmp";
  EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp));
  const auto written = server().wait_for_streams(1, std::chrono::seconds(60));
  ASSERT_TRUE(written);
  EXPECT_LT(written->back(), 64 * kMiB);  // the client stopped; the rest sat in socket buffers
  p.ok();  // the next body is the file
  EXPECT_EQ(p.local().at("ten.txt"), "0123456789");
}

}  // namespace
}  // namespace zelvane::sync::testing
