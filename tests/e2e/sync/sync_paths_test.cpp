// Folder sync as a user meets it in the real program: the Tarsel page adds a
// pair through the page API, files cross both ways between the folder on
// disk and the fake Vaulto, a deletion on the server lands in the folder's
// sync trash, a mass deletion waits for the user's answer, and the tray's
// sync line (read over dbusmenu) follows along.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/files.hpp"
#include "core/i18n.hpp"
#include "real_program.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ProgramSetup;
using test::RealProgram;

std::string label(const char* key) { return std::string(core::translate(core::Lang::En, key)); }

// The Tarsel page stands in for the web application's settings page: it asks
// its server for the next page API call, makes it and posts the outcome back.
constexpr const char* kDriverPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head>
<body><script>
function report(n, outcome) {
  return fetch("/drive/done?n=" + n, {method: "POST", body: JSON.stringify(outcome)});
}
function next() {
  fetch("/drive/next").then(function (r) { return r.status === 200 ? r.json() : null; }).then(function (c) {
    if (!c) { setTimeout(next, 100); return; }
    __SHELL__.core.invoke(c.cmd, c.args).then(
      function (v) { return report(c.n, {ok: v === undefined ? null : v}); },
      function (e) { return report(c.n, {err: String(e)}); }).then(next, next);
  }, function () { setTimeout(next, 200); });
}
next();
</script></body></html>)HTML";

// The test side of the driver page: calls queued here are made by the page.
// The routes share the queue with it, so they stay sound however long the
// server outlives the driver.
class PageDriver {
 public:
  explicit PageDriver(fake::Server& server) {
    server.route("GET", "/activity", [](const fake::Request&) { return fake::Response::html(kDriverPage); });
    server.route("GET", "/drive/next", [q = q_](const fake::Request&) {
      std::lock_guard lock(q->mu);
      if (q->queue.empty()) return fake::Response::empty(204);
      auto body = q->queue.front().dump();
      q->queue.pop_front();
      return fake::Response::json(200, body);
    });
    server.route("POST", "/drive/done", [q = q_](const fake::Request& r) {
      {
        std::lock_guard lock(q->mu);
        q->done[std::stoi(r.query_param("n").value_or("0"))] = json::parse(r.body, nullptr, false);
      }
      q->cv.notify_all();
      return fake::Response::empty(204);
    });
  }

  // The call's outcome: {"ok": answer} or {"err": text}; null when the page
  // never answered.
  json call(const std::string& cmd, json args, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(q_->mu);
    const int n = ++q_->count;
    q_->queue.push_back({{"n", n}, {"cmd", cmd}, {"args", std::move(args)}});
    if (!q_->cv.wait_for(lock, limit, [&] { return q_->done.contains(n); })) return nullptr;
    return q_->done[n];
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<json> queue;
    std::map<int, json> done;
    int count = 0;
  };
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
};

std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class SyncPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    // The user may write here: a pair whose root is "owner" only would be read-only.
    fake::VaultoNode top;
    top.kind = "folder";
    top.name = "Belgeler";
    top.role = "editor";
    root = tarsel.vaulto().put_node(top);
    from_server = tarsel.vaulto().add_file(root, "server.txt", "from the server");
    program = std::make_unique<RealProgram>(tarsel, ProgramSetup{.signed_in = true});
    ASSERT_TRUE(program->wait_session_live()) << program->diagnostics();
    folder = program->config_dir().parent_path().parent_path() / "Eşitlenen";
    fs::create_directories(folder);
  }
  void TearDown() override { program.reset(); }

  bool tray_shows(const std::string& line, std::chrono::milliseconds limit = 60s) {
    return test::eventually([&] { return program->menu().entry(line).has_value(); }, limit);
  }
  std::string tray_lines() {
    std::string all;
    for (const auto& e : program->menu().layout()) all += "\n  " + e.label;
    return all;
  }
  // The pair's status as sync_status gives it to the page.
  json pair_status() {
    const auto r = driver.call("sync_status", json::object());
    return r.contains("ok") && !r["ok"]["pairs"].empty() ? r["ok"]["pairs"][0] : json();
  }

  fake::FakeTarsel tarsel;
  PageDriver driver{tarsel.server()};
  std::string root, from_server;
  std::unique_ptr<RealProgram> program;
  fs::path folder;
};

TEST_F(SyncPaths, PageAddsAPairAndFilesDeletionsAndAHeldMassDeletionReachTheRightSide) {
  auto& vaulto = tarsel.vaulto();
  ASSERT_TRUE(tray_shows(label("sync_none"))) << tray_lines() << program->diagnostics();

  // The page adds the pair; the first round brings the server's file down.
  const auto added = driver.call("sync_add", {{"local", folder.string()}, {"remoteId", root}, {"remoteName", "Belgeler"}});
  ASSERT_TRUE(added.contains("ok") && added["ok"].is_string()) << added.dump() << program->diagnostics();
  const std::string pair_id = added["ok"];
  EXPECT_TRUE(test::eventually([&] { return read(folder / "server.txt") == "from the server"; }, 60s))
      << program->diagnostics();
  EXPECT_TRUE(tray_shows(label("sync_idle"))) << tray_lines();

  // A file saved in the folder reaches the Vaulto (the watcher wakes the loop).
  write(folder / "local.txt", "from the desktop");
  EXPECT_TRUE(test::eventually([&] {
    const auto n = vaulto.child(root, "local.txt");
    return n && n->content == "from the desktop";
  }, 60s)) << program->diagnostics();

  // Deleted on the server: the local copy goes to the sync trash, not away.
  vaulto.trash(from_server);
  ASSERT_TRUE(driver.call("sync_now", json::object()).contains("ok"));
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(folder / "server.txt"); }, 60s)) << program->diagnostics();
  std::vector<std::string> trashed;
  for (const auto& e : fs::recursive_directory_iterator(folder / ".zelvane-sync" / "trash"))
    if (e.path().filename() == "server.txt") trashed.push_back(read(e.path()));
  EXPECT_EQ(trashed, std::vector<std::string>{"from the server"});

  // Sixty files from the server, then their folder gone locally in one step:
  // more than the guard lets through without asking.
  const auto bulk = vaulto.add_folder(root, "bulk");
  for (int i = 0; i < 60; ++i) vaulto.add_file(bulk, "f" + std::to_string(i) + ".txt", "bulk " + std::to_string(i));
  const auto downloaded_before = pair_status().value("downloaded", 0u);
  ASSERT_TRUE(driver.call("sync_now", json::object()).contains("ok"));
  const auto bulk_here = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder / "bulk", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return bulk_here() == 60; }, 90s)) << bulk_here() << program->diagnostics();
  // The files on disk are not yet the round's end: it records each after its
  // folder is synced, and a file whose folder left first is fetched again.
  // The status counts a round's downloads once the round is saved.
  json settled;
  ASSERT_TRUE(test::eventually(
      [&] {
        settled = pair_status();
        return settled.is_object() && settled.value("downloaded", 0u) >= downloaded_before + 60 &&
               settled.value("state", "") == "idle";
      },
      90s))
      << settled.dump() << program->diagnostics();
  ASSERT_TRUE(tray_shows(label("sync_idle"))) << tray_lines();

  // One rename out of the folder, so no round sees half of the deletion.
  const auto away = folder.parent_path() / "bulk-away";
  fs::rename(folder / "bulk", away);
  ASSERT_TRUE(tray_shows(label("sync_error"))) << tray_lines() << program->diagnostics();
  // Rounds go on while the deletion waits (the rename's own events wake one):
  // between them the pair says what it waits for.
  json held;
  EXPECT_TRUE(test::eventually(
      [&] {
        held = pair_status();
        return held.is_object() && held.value("state", "") == "waiting_decision";
      },
      60s))
      << held.dump();
  EXPECT_EQ(held.value("pending_deletes", 0), 61u) << held.dump();  // the folder and its 60 files
  EXPECT_TRUE(vaulto.child(root, "bulk")) << "deleted on the server before the user answered";
  EXPECT_FALSE(fs::exists(folder / "bulk")) << "restored before the user answered";

  // The user confirms: the folder goes on the server and the line settles.
  ASSERT_TRUE(driver.call("sync_resolve_deletes", {{"id", pair_id}, {"apply", true}}).contains("ok"));
  EXPECT_TRUE(test::eventually([&] { return !vaulto.child(root, "bulk"); }, 60s)) << program->diagnostics();
  EXPECT_TRUE(vaulto.node(bulk)->trashed_at.has_value());
  EXPECT_TRUE(tray_shows(label("sync_idle"))) << tray_lines();
  // The list of held paths empties with the round after the one that applied them.
  EXPECT_TRUE(test::eventually([&] { return pair_status().value("pending_deletes", 1u) == 0u; }, 60s));
  EXPECT_FALSE(fs::exists(folder / "bulk"));
  EXPECT_EQ(read(folder / "local.txt"), "from the desktop");
}

// The page asks for a round without end: the pair keeps a pace of its own
// (an asked round no sooner than 5 s after the last asked one ends, for
// rounds this short), so the Vaulto sees a bounded number of listings. Every
// ask is answered, and one ask after a local change still brings the change
// up.
TEST_F(SyncPaths, APageAskingForRoundsWithoutEndGetsThemPacedAndOneAskStillBringsAChangeUp) {
  auto& vaulto = tarsel.vaulto();
  const auto added = driver.call("sync_add", {{"local", folder.string()}, {"remoteId", root}, {"remoteName", "Belgeler"}});
  ASSERT_TRUE(added.contains("ok") && added["ok"].is_string()) << added.dump() << program->diagnostics();
  ASSERT_TRUE(test::eventually([&] { return read(folder / "server.txt") == "from the server"; }, 60s))
      << program->diagnostics();
  ASSERT_TRUE(tray_shows(label("sync_idle"))) << tray_lines();

  // Every round lists the server's changes at least once.
  const auto listings = [&] {
    return tarsel.server().requests("GET", "/api/v1/vaulto/sync/changes").size() +
           tarsel.server().requests("GET", "/api/v1/vaulto/sync/snapshot").size();
  };
  const auto before = listings();
  const auto started = std::chrono::steady_clock::now();
  std::size_t asks = 0;
  while (std::chrono::steady_clock::now() - started < 8s) {
    const auto r = driver.call("sync_now", json::object());
    ASSERT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump() << program->diagnostics();
    ++asks;
  }
  const auto listed = listings() - before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_GE(asks, 20u) << "the page's loop hardly ran";
  // One round as the asks began (at once, or after a rest), then one every
  // 5 s at most, and
  // one more that may have begun as the count was taken; each of them lists
  // at most twice (a snapshot where changes cannot serve).
  EXPECT_LE(listed, 2 * (2 + static_cast<std::size_t>(seconds.count()) / 5 + 1))
      << asks << " asks in " << seconds.count() << " s";

  write(folder / "asked.txt", "after the asks");
  ASSERT_TRUE(driver.call("sync_now", json::object()).contains("ok"));
  EXPECT_TRUE(test::eventually([&] {
    const auto n = vaulto.child(root, "asked.txt");
    return n && n->content == "after the asks";
  }, 60s)) << program->diagnostics();
}

}  // namespace
}  // namespace zelvane
