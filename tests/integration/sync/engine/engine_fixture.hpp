#pragma once
// Scenario harness for sync rounds: the fake Vaulto, real local folders, a
// pair state and an injected clock. A test edits both sides, runs a round and
// compares both trees as a user would see them (path -> content, "/" for a
// folder, "-> target" for a link).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "../vaulto_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/mounts.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/content_proof.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync::testing {

using Tree = std::map<std::string, std::string>;

// The tree with long contents shortened to their start, size and a digest,
// so a failing comparison of large files stays readable.
inline Tree shown(const Tree& t) {
  Tree out;
  for (const auto& [k, v] : t) {
    out[k] = v.size() <= 64 ? v
                            : v.substr(0, 8) + "… (" + std::to_string(v.size()) + " bytes, #" +
                                  std::to_string(std::hash<std::string>{}(v)) + ")";
  }
  return out;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class EngineTest : public VaultoTest {
 public:
  // One sync pair: a local folder, a remote folder and the pair's state.
  struct Pair {
    EngineTest& t;
    std::filesystem::path root;
    std::string remote_id;
    PairConfig config;
    PairState state;
    // Runs in each round as an item to be trashed was found as the walk saw
    // it, just before it moves.
    std::function<void(std::string_view disk_path)> trash_step;
    // Runs in each round as a file to be replaced or trashed, where its stat
    // proves nothing, has been moved aside, before it is read there.
    std::function<void(std::string_view disk_path)> aside_step;
    // What the pair's rounds read and keep proven, as the pair loop keeps it.
    std::shared_ptr<ProvenFiles> proven = std::make_shared<ProvenFiles>();

    std::expected<RoundStats, SyncError> round(DeleteDecision d = DeleteDecision::None) {
      RoundContext ctx{state, "testpc", t.session, config, nullptr, nullptr, d, core::Lang::En};
      ctx.trash_step = trash_step;
      ctx.aside_step = aside_step;
      ctx.proven = proven.get();
      return run_round(ctx, t.clock);
    }
    // A round whose walk is over before it asks the server anything, as when
    // the server answers late: what `meanwhile` does as the listing request
    // arrives (on the server's thread, with `knobs` beside it) the walk has
    // not seen.
    std::expected<RoundStats, SyncError> round_after_walk(std::function<void()> meanwhile,
                                                          fake::VaultoKnobs knobs = {}) {
      auto scan = LocalScan::start(root, config.rules);
      scan->wait();
      knobs.before_listing = [meanwhile = std::move(meanwhile), done = std::make_shared<bool>(false)] {
        if (!std::exchange(*done, true)) meanwhile();
      };
      t.vaulto().set_knobs(std::move(knobs));
      RoundContext ctx{state, "testpc", t.session, config, nullptr, nullptr, DeleteDecision::None, core::Lang::En};
      ctx.local_scan = std::move(scan);
      ctx.trash_step = trash_step;
      ctx.aside_step = aside_step;
      ctx.proven = proven.get();
      auto r = run_round(ctx, t.clock);
      t.vaulto().set_knobs({});
      return r;
    }
    RoundStats ok(DeleteDecision d = DeleteDecision::None) {
      auto r = round(d);
      EXPECT_TRUE(r) << r.error().text();
      return r ? *r : RoundStats{};
    }

    // --- local side
    std::filesystem::path at(const std::string& rel) const { return root / rel; }
    void put(const std::string& rel, const std::string& content) {
      std::filesystem::create_directories(at(rel).parent_path());
      std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << content;
    }
    void mkdir(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
    void rm(const std::string& rel) { std::filesystem::remove_all(at(rel)); }
    void mv(const std::string& from, const std::string& to) {
      std::filesystem::create_directories(at(to).parent_path());
      std::filesystem::rename(at(from), at(to));
    }
    Tree local() const { return dump(root, true); }
    // Everything in the trash, without the time folders.
    Tree trash() const {
      Tree out;
      const auto dir = root / ".zelvane-sync" / "trash";
      if (!std::filesystem::exists(dir)) return out;
      for (const auto& stamp : std::filesystem::directory_iterator(dir)) {
        for (auto& [k, v] : dump(stamp.path(), false)) out[k] = v;
      }
      return out;
    }
    static Tree dump(const std::filesystem::path& base, bool skip_meta) {
      Tree out;
      for (auto it = std::filesystem::recursive_directory_iterator(base); it != decltype(it)(); ++it) {
        const auto rel = it->path().lexically_relative(base).generic_string();
        if (skip_meta && rel == ".zelvane-sync") {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_symlink()) {
          out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
          out[rel] = "/";
        } else {
          out[rel] = read_all(it->path());
        }
      }
      return out;
    }

    // --- remote side
    std::optional<std::string> rid(const std::string& rel) const {
      std::string id = remote_id;
      std::size_t start = 0;
      while (start < rel.size()) {
        const auto slash = rel.find('/', start);
        const auto name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const auto child = t.vaulto().child(id, name);
        if (!child || child->trashed_at) return std::nullopt;
        id = child->id;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      return id;
    }
    // Node ids of the given paths as the server has them now; a missing one
    // fails the test and reads as "".
    std::map<std::string, std::string> rids(const std::vector<std::string>& paths) const {
      std::map<std::string, std::string> out;
      for (const auto& path : paths) {
        const auto id = rid(path);
        EXPECT_TRUE(id) << path;
        out[path] = id.value_or("");
      }
      return out;
    }
    std::string rmkdir(const std::string& rel) {
      if (rel.empty()) return remote_id;
      if (auto id = rid(rel)) return *id;
      const auto slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      return t.vaulto().add_folder(rmkdir(parent), rel.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    std::string rput(const std::string& rel, const std::string& content) {
      if (auto id = rid(rel)) {
        t.vaulto().set_content(*id, content);
        return *id;
      }
      const auto slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      return t.vaulto().add_file(rmkdir(parent), rel.substr(slash == std::string::npos ? 0 : slash + 1), content);
    }
    void rrm(const std::string& rel) { t.vaulto().trash(*rid(rel)); }
    void rmv(const std::string& from, const std::string& to) {
      const auto slash = to.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : to.substr(0, slash);
      t.vaulto().rename(*rid(from), rmkdir(parent), to.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    Tree remote() const {
      std::map<std::string, std::string> path_of{{remote_id, ""}};
      const auto nodes = t.vaulto().nodes();
      Tree out;
      bool grew = true;
      while (grew) {
        grew = false;
        for (const auto& n : nodes) {
          if (n.trashed_at || !n.parent_id || path_of.contains(n.id)) continue;
          const auto p = path_of.find(*n.parent_id);
          if (p == path_of.end()) continue;
          const std::string rel = p->second.empty() ? n.name : p->second + "/" + n.name;
          path_of[n.id] = rel;
          out[rel] = n.kind == "folder" ? "/" : n.content;
          grew = true;
        }
      }
      return out;
    }
  };


 protected:
  EngineTest() : clock(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                       std::chrono::hours(1)) {}

  // A fresh pair whose remote root has the given role ("" and "editor" write).
  Pair& pair(const std::string& role = "editor") {
    const auto name = "pair" + std::to_string(pairs_.size());
    fake::VaultoNode n;
    n.kind = "folder";
    n.name = name;
    n.role = role;
    const auto id = vaulto().put_node(n);
    const auto root = (pair_folder.empty() ? dir.path() : pair_folder) / name;
    std::filesystem::create_directories(root);
    pairs_.push_back(std::make_unique<Pair>(Pair{*this, root, id, PairConfig{root, id, {}, std::nullopt}, {}, {}, {}, std::make_shared<ProvenFiles>()}));
    return *pairs_.back();
  }

  // Another computer syncing the same server folder into a folder of its own.
  Pair& second_device(const Pair& first) {
    const auto root = first.root.parent_path() / (first.root.filename().string() + "-second");
    std::filesystem::create_directories(root);
    pairs_.push_back(std::make_unique<Pair>(
        Pair{*this, root, first.remote_id, PairConfig{root, first.remote_id, {}, std::nullopt}, {}, {}, {}, std::make_shared<ProvenFiles>()}));
    return *pairs_.back();
  }

  // Each of many scenarios in one test starts as the test's first did: no
  // pairs (their folders gone), a fresh fake Vaulto and an empty journal. A
  // long run then neither slows down with all the server kept of earlier
  // scenarios nor fills a small mounted disk, and each scenario runs as it
  // would alone.
  void start_afresh() {
    for (const auto& p : pairs_) {
      std::error_code ec;
      std::filesystem::remove_all(p->root, ec);
      EXPECT_FALSE(ec) << p->root << ": " << ec.message();
    }
    pairs_.clear();
    vaulto().reset();
    server().clear_journal();
  }

  std::size_t count(std::string_view method, std::string_view pattern) {
    return server().requests(method, pattern).size();
  }

  // Every request the server has seen since its journal was last cleared,
  // one a line, for a failure message.
  std::string journal_text() {
    std::string out;
    for (const auto& r : server().journal()) out += "\n  " + r.method + " " + r.target;
    return out;
  }

  // The pair's state as a state file written before folder inodes were kept
  // would load it: files keep their inodes, folders have none, and no item
  // has a stamp.
  void forget_folder_inodes(Pair& p) {
    const auto file = dir.path() / "state-without-folder-inodes.json";
    ASSERT_TRUE(save_pair_state(file, p.state));
    const std::string written = read_all(file);
    const std::string text = std::regex_replace(written, std::regex(R"(,"birth":[0-9]+)"), "");
    const std::string old = std::regex_replace(text, std::regex(R"(("dir":true[^}]*),"ino":[0-9]+)"), "$1");
    ASSERT_NE(old, written);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << old; }
    p.state = load_pair_state(file);
  }

  test::FakeClock clock;
  // Where pair() makes its pairs' folders; the test's own folder when empty.
  std::filesystem::path pair_folder;

  // Runs `run(kind)` on an overlay and on exFAT through FUSE, each mounted
  // for it, where this machine can mount them. A kind it cannot mount marks
  // the test skipped (GTEST_SKIP, which ctest reads), so a runner without
  // mounts never shows these cases as passed; the kinds it can mount still
  // run, and a failure there still fails the test.
  template <class Run>
  void on_mounted_kinds(Run&& run) {
    std::string skipped;
    for (const auto kind : {test::Mount::Kind::Overlay, test::Mount::Kind::FuseExfat}) {
      if (const auto skip = test::Mount::cannot_mount(kind); !skip.empty()) {
        skipped += (skipped.empty() ? "" : "; ") + skip;
        continue;
      }
      const bool overlay = kind == test::Mount::Kind::Overlay;
      std::string error;
      auto mount = test::Mount::make(kind, dir.path() / (overlay ? "overlay" : "fuse"), error);
      ASSERT_TRUE(mount) << error;
      pair_folder = mount->path();
      SCOPED_TRACE(overlay ? "on an overlay" : "on exFAT through FUSE");
      run(kind);
      pair_folder.clear();
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }

  // A table of cases run on the test's own folder, where identities last,
  // and then again on an overlay, where none do.
  template <class Cases, class Run, class Name>
  void on_own_folder_and_an_overlay(const Cases& cases, Run&& run, Name&& name) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name(c));
      run(c);
    }
    if (const auto skip = test::Mount::cannot_mount(test::Mount::Kind::Overlay); !skip.empty()) GTEST_SKIP() << skip;
    std::string error;
    auto overlay = test::Mount::make(test::Mount::Kind::Overlay, dir.path() / "overlay", error);
    ASSERT_TRUE(overlay) << error;
    pair_folder = overlay->path();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("on an overlay: ") + name(c));
      run(c);
    }
    pair_folder.clear();
  }

 private:
  std::vector<std::unique_ptr<Pair>> pairs_;
};

// The disks a round test runs on, one a parameter: the test's own folder,
// where identities last, and a new overlay or exFAT volume through FUSE,
// where none does. A kind this machine cannot mount skips its parameter
// (GTEST_SKIP, which ctest reads), so a runner shows each kind run or
// skipped, never a kind passed that did not run.
enum class Disk { OwnFolder, Overlay, FuseExfat };

inline std::string disk_name(const ::testing::TestParamInfo<Disk>& info) {
  switch (info.param) {
    case Disk::OwnFolder:
      return "OwnFolder";
    case Disk::Overlay:
      return "Overlay";
    case Disk::FuseExfat:
      return "FuseExfat";
  }
  return "Unknown";
}

class OnDiskTest : public EngineTest, public ::testing::WithParamInterface<Disk> {
 protected:
  void SetUp() override {
    if (GetParam() == Disk::OwnFolder) return;
    const auto kind = GetParam() == Disk::Overlay ? test::Mount::Kind::Overlay : test::Mount::Kind::FuseExfat;
    if (const auto skip = test::Mount::cannot_mount(kind); !skip.empty()) GTEST_SKIP() << skip;
    std::string error;
    auto made = test::Mount::make(kind, dir.path() / "mount", error);
    ASSERT_TRUE(made) << error;
    mount_.emplace(std::move(*made));
    pair_folder = mount_->path();
  }

  // Whether an item's identity lasts here (only on the test's own folder).
  static bool lasting() { return GetParam() == Disk::OwnFolder; }

 private:
  std::optional<test::Mount> mount_;
};

}  // namespace zelvane::sync::testing
