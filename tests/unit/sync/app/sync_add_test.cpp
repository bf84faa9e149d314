/*
 * Exercises adding a sync pair against real folders in a temporary home, with settings, managed
 * policy and clock all under the test's control. Each test builds a rig, optionally plants pairs
 * or policy in it, calls the add function and then compares both the result and a settings
 * snapshot. Errors are compared as plain texts, so the order of the checks shows in which text
 * comes back when several would apply. The last test runs adds from several threads against one
 * shared settings store.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/app/sync_commands.hpp"

namespace zelvane::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The server that env() passes by default. Planted pairs use it or another address to decide
// whether they count as being on the same server as the new pair.
constexpr const char* kAddServer = "https://t.example";

// A fake home with folders in it, and the settings beside it.
struct AddRig {
  // Must stay the first member: home and settings take their initial values from dir.path(), and
  // members are initialised in declaration order.
  test::TempDir dir;
  fs::path home = dir.path() / "home";
  core::Managed managed;
  core::SettingsStore settings{core::Settings{}, dir.path() / "settings.json"};
  test::FakeClock clock;

  AddRig() {
    for (auto sub : {"docs/a", "docs/b", "work/x", "other"}) fs::create_directories(home / sub);
    fs::create_symlink(home / "work", home / "link");
    std::ofstream(home / "file.txt") << "x";
    // fs::canonical fails on a missing path, so this comes after the folders are made. From here
    // on home holds no links, and paths built from it can be compared with stored ones.
    home = fs::canonical(home);
  }
  SyncAddEnv env(std::optional<std::string> server = kAddServer) {
    // The environment borrows managed and clock by pointer, so it must not outlive the rig.
    return SyncAddEnv{&managed, std::move(server), home, &clock};
  }
  core::Result<std::string> add(std::string local, std::string remote = "ab-12", std::optional<std::string> vaulto = {}) {
    return add_sync_pair(settings, env(), SyncAddArgs{std::move(local), std::move(remote), "Docs", vaulto, {}});
  }
  // Puts a pair straight into the record under the settings lock, skipping all the checks of
  // add_sync_pair, so a case can start from whatever state it needs.
  void existing(std::string local, std::string server, std::string remote) {
    std::lock_guard lock(settings.mutex());
    settings.record().sync.pairs.push_back(
        core::SyncPair{"e1", std::move(server), std::move(local), std::nullopt, std::move(remote), "", false, {}});
  }
};

std::string code(const core::Result<std::string>& r) { return r ? "ok" : r.error().text(); }

TEST(SyncAdd, ChecksInOrder) {
  struct Case {
    const char* name;
    // Runs on a fresh rig before the add, to set policy or plant a pair.
    std::function<void(AddRig&)> prepare;
    // A function rather than a string, because the home path is not known until the case's own rig
    // exists.
    std::function<std::string(AddRig&)> local;
    std::string remote;
    std::optional<std::string> vaulto;
    std::string expect;
  };
  auto in_home = [](const char* sub) { return [sub](AddRig& r) { return (r.home / sub).string(); }; };
  auto none = [](AddRig&) {};
  // Some rows would fail two checks and so fix the order: "bad id!" under a disabling policy
  // reports "disabled", and a pair with the same folder and remote reports "overlap", not
  // "duplicate". Overlap holds even across servers, while a duplicate needs the same server and
  // remote. Allowed roots match whole path components, so "~/doc" does not admit docs/a.
  std::vector<Case> cases = {
      {"inside home", none, in_home("docs/a"), "ab-12", {}, "ok"},
      {"disabled", [](AddRig& r) { r.managed.disable_sync = true; }, in_home("docs/a"), "bad id!", {}, "disabled"},
      {"remote too long", none, in_home("docs/a"), std::string(65, 'a'), {}, "invalid-remote"},
      {"remote letter past f", none, in_home("docs/a"), "abcg", {}, "invalid-remote"},
      {"remote empty", none, in_home("docs/a"), "", {}, "invalid-remote"},
      {"bad vaulto", none, in_home("docs/a"), "ab", std::string("x/y"), "invalid-remote"},
      {"64 characters", none, in_home("docs/a"), std::string(64, 'F'), std::string("0-a"), "ok"},
      {"relative", none, [](AddRig&) { return std::string("docs/a"); }, "ab", {}, "invalid-local"},
      {"empty", none, [](AddRig&) { return std::string(); }, "ab", {}, "invalid-local"},
      {"missing", none, in_home("nope"), "ab", {}, "invalid-local"},
      {"a file", none, in_home("file.txt"), "ab", {}, "invalid-local"},
      {"the root", none, [](AddRig&) { return std::string("/"); }, "ab", {}, "too-broad"},
      {"home itself", none, [](AddRig& r) { return r.home.string(); }, "ab", {}, "too-broad"},
      {"home by dot-dot", none, in_home("docs/.."), "ab", {}, "too-broad"},
      {"allowed root", [](AddRig& r) { r.managed.sync_allowed_roots = {"~/docs"}; }, in_home("docs/a"), "ab", {}, "ok"},
      {"allowed root itself", [](AddRig& r) { r.managed.sync_allowed_roots = {"~/docs"}; }, in_home("docs"), "ab", {}, "ok"},
      {"outside allowed", [](AddRig& r) { r.managed.sync_allowed_roots = {"~/docs"}; }, in_home("work/x"), "ab", {},
       "not-allowed"},
      {"allowed by prefix only", [](AddRig& r) { r.managed.sync_allowed_roots = {"~/doc"}; }, in_home("docs/a"), "ab",
       {}, "not-allowed"},
      {"inside another pair", [](AddRig& r) { r.existing((r.home / "docs").string(), "https://x.example", "zz"); },
       in_home("docs/a"), "ab", {}, "overlap"},
      {"around another pair", [](AddRig& r) { r.existing((r.home / "docs/a").string(), kAddServer, "zz"); },
       in_home("docs"), "ab", {}, "overlap"},
      {"through a link", [](AddRig& r) { r.existing((r.home / "work").string(), kAddServer, "zz"); }, in_home("link/x"),
       "ab", {}, "overlap"},
      {"a sibling", [](AddRig& r) { r.existing((r.home / "docs/a").string(), kAddServer, "zz"); }, in_home("docs/b"), "ab",
       {}, "ok"},
      {"duplicate", [](AddRig& r) { r.existing((r.home / "docs/a").string(), kAddServer, "ab"); }, in_home("docs/b"), "ab",
       {}, "duplicate"},
      {"overlap before duplicate", [](AddRig& r) { r.existing((r.home / "docs/a").string(), kAddServer, "ab"); },
       in_home("docs/a"), "ab", {}, "overlap"},
      {"same remote elsewhere", [](AddRig& r) { r.existing((r.home / "docs/a").string(), "https://x.example", "ab"); },
       in_home("docs/b"), "ab", {}, "ok"},
  };
  for (const auto& c : cases) {
    AddRig rig;
    c.prepare(rig);
    // Taken after prepare, so that planted pairs are not mistaken for the added one.
    const std::size_t before = rig.settings.snapshot().sync.pairs.size();
    auto r = rig.add(c.local(rig), c.remote, c.vaulto);
    EXPECT_EQ(code(r), c.expect) << c.name;
    // A success stores exactly one more pair and a refusal leaves the number unchanged.
    EXPECT_EQ(rig.settings.snapshot().sync.pairs.size(), before + (r ? 1 : 0)) << c.name;
  }
  AddRig rig;
  EXPECT_EQ(code(add_sync_pair(rig.settings, rig.env(std::nullopt), SyncAddArgs{(rig.home / "docs").string(), "ab",
                                                                             "", {}, {}})),
            "no server");
}

TEST(SyncAdd, TheNewPair) {
  AddRig rig;
  // Only the first and fifth survive: the others are empty, hold a tab, exceed 200 characters or
  // hold the control character U+0085 in UTF-8. The last literal is split because "\x85d" would be
  // read as one hex escape.
  std::vector<std::string> ignore = {"  *.log ", "", "a\tb", std::string(201, 'x'), "# note", "ba\xc2\x85" "d"};
  auto id = add_sync_pair(rig.settings, rig.env(),
                          SyncAddArgs{(rig.home / "link" / "x").string(), "AB-12", std::string(300, 'n'),
                                      std::string("f00d"), ignore});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->size(), 12u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto pairs = rig.settings.snapshot().sync.pairs;
  ASSERT_EQ(pairs.size(), 1u);
  const auto& p = pairs[0];
  EXPECT_EQ(p.id, *id);
  EXPECT_EQ(p.server, kAddServer);
  // The folder was given as link/x but is stored with the link resolved, as work/x. Overlap checks
  // depend on this form.
  EXPECT_EQ(p.local, fs::canonical(rig.home / "work" / "x").string());
  EXPECT_EQ(p.remote_id, "AB-12");
  EXPECT_EQ(p.vaulto, "f00d");
  // The 300-character name is cut to 255, not refused.
  EXPECT_EQ(p.remote_name.size(), 255u);
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.ignore, (std::vector<std::string>{"*.log", "# note"}));

  // Added again a moment later (after removal), the id differs.
  {
    std::lock_guard lock(rig.settings.mutex());
    // Without this the second add would stop at "overlap", since it names the same folder.
    rig.settings.record().sync.pairs.clear();
  }
  rig.clock.advance(1ns);
  auto again = rig.add((rig.home / "work" / "x").string(), "AB-12");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *id);
}

TEST(SyncAdd, IgnorePatternsAreCleaned) {
  std::vector<std::string> texts;
  // Indexes 5, 17, 29, 41 and 53 hold just a control character, which leaves 55 usable patterns
  // out of 60.
  for (int i = 0; i < 60; ++i) texts.push_back(i % 12 == 5 ? std::string("\x7f") : "p" + std::to_string(i));
  auto kept = clean_ignore_patterns(texts);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "p0");
  // The limit of 50 counts kept patterns, not inputs: of the 55 entries p0 to p54 five are
  // dropped, so p54 is the fiftieth kept.
  EXPECT_EQ(kept.back(), "p54");
  // 200 characters is the longest length kept; the test above drops 201.
  EXPECT_EQ(clean_ignore_patterns({std::string(200, 'y')}).size(), 1u);
}

TEST(SyncAdd, ConcurrentAddsOfOneFolderLetOnlyOneThrough) {
  AddRig rig;
  const std::string folder = (rig.home / "docs" / "a").string();
  // Sized up front so each thread writes its own slot without a lock. A slot left at "unset" would
  // fail the comparison with "overlap".
  std::vector<core::Result<std::string>> results(8, core::fail("unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value because it changes while the threads run. Remotes "0"
    // to "7" are valid and distinct, so losers can fail for the folder but not as duplicates.
    threads.emplace_back([&, i] { results[i] = rig.add(folder, std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().text(), "overlap");
    }
  }
  EXPECT_EQ(ok, 1);
  // Checks the stored state as well as the results: a lost update or a second pair would show
  // here.
  EXPECT_EQ(rig.settings.snapshot().sync.pairs.size(), 1u);
}

}  // namespace
}  // namespace zelvane::sync
