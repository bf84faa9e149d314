// The sync commands as the dispatcher runs them, on the real SyncSubsystem
// with its controller and pair loops on a real runtime; only the round is a
// stand-in, so each command's effect shows in the settings file, the pair's
// state file and the statuses the page and the tray read.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "runtime/runtime.hpp"
#include "core/i18n.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell_commands.hpp"
#include "shell/state.hpp"
#include "support/fake_subsystems.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/app/sync_commands.hpp"
#include "sync/app/sync_subsystem.hpp"
#include "sync/pair/state.hpp"
#include "tray/tray.hpp"
#include "tray/tray_model.hpp"

namespace zelvane::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kServer = "https://t.example";

struct Answer {
  bool ok = false;
  std::string text;
};

class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands() {
    fs::create_directories(folder("a"));
    fs::create_directories(folder("b"));
    core::Settings s;
    s.server = kServer;
    s.sync.pairs.push_back(core::SyncPair{"aaaaaaaaaaaa", kServer, folder("a").string(), std::nullopt, "0a", "A", false, {}});
    s.sync.pairs.push_back(core::SyncPair{"bbbbbbbbbbbb", kServer, folder("b").string(), std::nullopt, "0b", "B", false, {}});
    EXPECT_TRUE(core::write_atomic(dir.path() / "settings.json", core::write_settings(s), false));
    shell::State::Init init;
    init.settings = s;
    init.settings_path = dir.path() / "settings.json";
    init.data_dir = dir.path() / "data";
    init.lang = core::Lang::En;
    state = std::make_unique<shell::State>(std::move(init));
    runtime = runtime::Runtime::start({.workers = 2, .blocking = 2}).value();
    state->runtime = runtime.get();
    sync = std::make_unique<SyncSubsystem>(*state, *runtime, [this](RoundContext& ctx) -> boost::asio::awaitable<RoundResult> {
      const bool a = ctx.pair.root == folder("a");
      ++rounds[a ? 0 : 1];
      if (hold_rounds) co_await boost::asio::co_spawn(runtime->blocking_pool(), hold_a_thread(), boost::asio::use_awaitable);
      if (!troubled) co_return RoundStats{};
      // Pair a holds a mass deletion, pair b's folder is refused by the server.
      if (!a) co_return std::unexpected(SyncError::from_tarsel(net::TarselError::not_found()));
      RoundStats held;
      held.held_deletes = true;
      co_return held;
    });
    state->connect({.windows = fakes,
                    .tray = fakes,
                    .update = fakes,
                    .live = fakes,
                    .sync = *sync,
                    .office = fakes,
                    .control = fakes,
                    .secure_browser = fakes});
    dispatcher.env() = {nullptr, state.get(), nullptr, runtime.get(), nullptr};
    EXPECT_TRUE(register_sync_commands(dispatcher));
    sync->set_session(net::TarselSession{kServer, "token", nullptr}, kServer);
    sync->start();
  }
  ~SyncCommands() override {
    if (hold_rounds.exchange(false)) release.set_value();
    sync->stop();
    runtime.reset();
  }

  fs::path folder(const std::string& name) const { return dir.path() / "home" / name; }
  fs::path state_file(const std::string& id) const { return pair_state_path(state->data_dir / "sync", id); }

  Answer call(const std::string& cmd, const json& args) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    const bool known = dispatcher.invoke(
        webshell::PageCall{cmd, args.dump(), {"main", std::string(kServer) + "/settings", true}},
        webshell::Responder::to_sink(cmd, [done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); }));
    EXPECT_TRUE(known) << cmd;
    if (answer.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
  }
  json status_of(const std::string& id) {
    const json all = state->sync().status();
    for (const auto& p : all["pairs"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  // The pair's state word, "" while it has none or is not listed.
  std::string state_of(const std::string& id) {
    const json p = status_of(id);
    return p.is_object() ? p.value("state", "") : "";
  }
  core::Settings stored() {
    return core::read_settings(core::read_file(dir.path() / "settings.json").value_or("")).value_or(core::Settings{});
  }

  // A round as the engine's: it holds a thread of the blocking pool until
  // the test lets it go.
  boost::asio::awaitable<void> hold_a_thread() {
    ++holding;
    released.wait();
    --holding;
    co_return;
  }
  std::atomic<bool> hold_rounds{false};
  std::atomic<int> holding{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> troubled{false};     // the rounds' outcomes from now on: see the round above
  std::atomic<int> rounds[2] = {0, 0};  // rounds begun, pairs a and b

  test::TempDir dir;
  test::FakeSubsystems fakes;
  std::unique_ptr<shell::State> state;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<SyncSubsystem> sync;
  shell::CommandDispatcher dispatcher;
};

TEST_F(SyncCommands, UpdatePauseAndRemoveReachTheSettingsTheLoopsAndTheStatus) {
  ASSERT_TRUE(test::eventually([&] { return state_of("bbbbbbbbbbbb") == "idle"; }))
      << state->sync().status().dump();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(state_file("bbbbbbbbbbbb")); }));

  const Answer unknown = call("sync_update", {{"id", "cccccccccccc"}, {"paused", true}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "unknown");

  // One pair paused, with cleaned ignore patterns; its loop is restarted and says so.
  const Answer update = call("sync_update", {{"id", "aaaaaaaaaaaa"}, {"paused", true}, {"ignore", {" *.tmp ", "a\tb", ""}}});
  ASSERT_TRUE(update.ok) << update.text;
  EXPECT_EQ(update.text, "null");
  EXPECT_TRUE(stored().sync.pairs.at(0).paused);
  EXPECT_EQ(stored().sync.pairs.at(0).ignore, std::vector<std::string>{"*.tmp"});
  EXPECT_TRUE(test::eventually([&] { return state_of("aaaaaaaaaaaa") == "paused"; }))
      << state->sync().status().dump();

  // All sync paused: stored, every loop pauses and the tray redraws its line.
  const int tray_before = fakes.count("tray.refresh_status");
  ASSERT_TRUE(call("sync_pause_all", {{"paused", true}}).ok);
  EXPECT_TRUE(stored().sync.paused);
  EXPECT_GT(fakes.count("tray.refresh_status"), tray_before);
  EXPECT_TRUE(test::eventually([&] { return state_of("bbbbbbbbbbbb") == "paused"; }));
  EXPECT_EQ(state->sync().status()["paused"], true);
  ASSERT_TRUE(call("sync_pause_all", {{"paused", false}}).ok);
  EXPECT_TRUE(test::eventually([&] { return state_of("bbbbbbbbbbbb") == "idle"; }));

  // Removed: gone from the settings at once, its state file and status once its loop ended.
  const Answer removed = call("sync_remove", {{"id", "bbbbbbbbbbbb"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(stored().sync.pairs.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(state_file("bbbbbbbbbbbb")); }));
  EXPECT_TRUE(test::eventually([&] { return status_of("bbbbbbbbbbbb").is_null(); }));
  EXPECT_TRUE(fs::exists(folder("b"))) << "removing a pair never touches its folder";
  EXPECT_TRUE(call("sync_remove", {{"id", "bbbbbbbbbbbb"}}).ok);  // again: nothing to do, no error

  // No pair of that id to open.
  const Answer none = call("open_sync_folder", {{"id", "bbbbbbbbbbbb"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "none");
}

TEST_F(SyncCommands, SyncNowWakesEveryWaitingLoop) {
  ASSERT_TRUE(test::eventually([&] { return state_of("aaaaaaaaaaaa") == "idle" && state_of("bbbbbbbbbbbb") == "idle"; }));
  const auto last_a = status_of("aaaaaaaaaaaa")["last_sync"], last_b = status_of("bbbbbbbbbbbb")["last_sync"];
  // Both loops wait 20 s after an idle round: only the wake brings them back
  // this soon. One press is enough, also for a loop not yet waiting: an ask
  // is kept until a round serves it.
  ASSERT_TRUE(call("sync_now", json::object()).ok);
  EXPECT_TRUE(test::eventually([&] {
    return status_of("aaaaaaaaaaaa")["last_sync"] != last_a && status_of("bbbbbbbbbbbb")["last_sync"] != last_b;
  }, 10s)) << state->sync().status().dump();
}

// Every state word the page and the tray read, through their own commands,
// while asked rounds come and rest: only the seven the page knows, and a
// pair waiting for a decision or in error says so until a round runs.
TEST_F(SyncCommands, APairWaitingForADecisionOrInErrorSaysSoWhileAnAskedRoundWaits) {
  ASSERT_TRUE(register_shell_commands(dispatcher));
  troubled = true;
  ASSERT_TRUE(call("sync_now", json::object()).ok);
  ASSERT_TRUE(test::eventually([&] {
    return state_of("aaaaaaaaaaaa") == "waiting_decision" && state_of("bbbbbbbbbbbb") == "error";
  })) << state->sync().status().dump();

  const std::set<std::string> seven = {"idle",  "syncing", "paused",    "waiting_decision",
                                       "error", "offline", "signed_out"};
  std::map<std::string, std::set<std::string>> seen;  // "<command> <pair>" -> words
  std::set<std::string> tray_lines;
  std::atomic<bool> looking{true};
  const auto look = [&] {
    while (looking) {
      for (const char* cmd : {"sync_status", "get_settings"}) {
        const Answer a = call(cmd, json::object());
        if (!a.ok) {
          seen[std::string(cmd) + " failed"].insert(a.text);
          continue;
        }
        const json reply = json::parse(a.text);
        for (const auto& p : (std::string(cmd) == "sync_status" ? reply : reply["sync"])["pairs"])
          seen[std::string(cmd) + " " + p["id"].get<std::string>()].insert(p["state"].get<std::string>());
      }
      // A pair in a round with nothing pending reads as up to date, as the
      // tray's line is meant to; only what it says between rounds counts.
      const auto summary = tray::current_sync_summary(*state);
      if (std::none_of(summary.pairs.begin(), summary.pairs.end(), [](const auto& p) { return p.state == "syncing"; })) {
        tray_lines.insert(tray::tray_sync_line(summary, core::Lang::En));
      }
    }
  };
  std::thread looker(look);
  // An asked round at once, then asks that wait for the rest after it (5 s
  // at least), then one more round for all of them.
  const auto asked_round = [&](int before_a, int before_b) {
    return test::eventually([&] { return rounds[0] > before_a && rounds[1] > before_b; }, 60s);
  };
  int a0 = rounds[0], b0 = rounds[1];
  EXPECT_TRUE(call("sync_now", json::object()).ok);
  EXPECT_TRUE(asked_round(a0, b0));
  ASSERT_TRUE(test::eventually([&] {
    return state_of("aaaaaaaaaaaa") == "waiting_decision" && state_of("bbbbbbbbbbbb") == "error";
  }));
  a0 = rounds[0], b0 = rounds[1];
  EXPECT_TRUE(call("sync_now", json::object()).ok);
  EXPECT_TRUE(call("sync_now", json::object()).ok);
  EXPECT_TRUE(asked_round(a0, b0));
  looking = false;
  looker.join();

  EXPECT_EQ(seen.count("sync_status failed") + seen.count("get_settings failed"), 0u);
  for (const auto& [where, words] : seen) {
    for (const auto& w : words) EXPECT_TRUE(seven.contains(w)) << where << ": " << w;
  }
  for (const char* cmd : {"sync_status", "get_settings"}) {
    SCOPED_TRACE(cmd);
    // "syncing" shows only when a look meets a round.
    const auto words = [&](const char* id) {
      auto w = seen[std::string(cmd) + " " + id];
      w.erase("syncing");
      return w;
    };
    EXPECT_EQ(words("aaaaaaaaaaaa"), std::set<std::string>{"waiting_decision"});
    EXPECT_EQ(words("bbbbbbbbbbbb"), std::set<std::string>{"error"});
  }
  // The tray reads the same words: never up to date while a pair waits or fails.
  EXPECT_EQ(tray_lines, std::set<std::string>{std::string(core::translate(core::Lang::En, "sync_error"))});
}

// Rounds wait on the server and the disk on the blocking pool; the page's
// commands that run there (get_settings among them) must not wait for them.
TEST_F(SyncCommands, PageCommandsAnswerWhileEveryPairIsInARound) {
  ASSERT_TRUE(register_shell_commands(dispatcher));
  ASSERT_TRUE(test::eventually([&] { return state_of("aaaaaaaaaaaa") == "idle" && state_of("bbbbbbbbbbbb") == "idle"; }));
  hold_rounds = true;
  ASSERT_TRUE(call("sync_now", json::object()).ok);
  ASSERT_TRUE(test::eventually([&] {
    return holding >= 1 && state_of("aaaaaaaaaaaa") == "syncing" && state_of("bbbbbbbbbbbb") == "syncing";
  })) << state->sync().status().dump();
  const Answer settings = call("get_settings", json::object());
  EXPECT_TRUE(settings.ok) << settings.text;
  EXPECT_EQ(holding, 1) << "one thread of the pool stays free of rounds";
  hold_rounds = false;
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return state_of("aaaaaaaaaaaa") == "idle" && state_of("bbbbbbbbbbbb") == "idle"; }))
      << "the waiting round had its turn";
}

TEST_F(SyncCommands, PairIdsThatAreNotOneFileNameTouchNoFile) {
  ASSERT_TRUE(test::eventually([&] { return fs::exists(state_file("aaaaaaaaaaaa")); }));
  // The sync folder is <dir>/data/sync: "../../x" names <dir>/x.json.
  const fs::path package = folder("Projects") / "package.json";
  const fs::path notes = dir.path() / "data" / "notes.json";
  fs::create_directories(package.parent_path());
  ASSERT_TRUE(core::write_atomic(package, "{\"name\":\"p\"}", false));
  ASSERT_TRUE(core::write_atomic(notes, "notes", false));
  ASSERT_TRUE(core::write_atomic(dir.path() / "absolute.json", "abs", false));
  const std::string settings_before = core::read_file(dir.path() / "settings.json").value_or("");
  const std::vector<std::string> hostile = {
      "../../home/Projects/package", "../notes", "../../settings", (dir.path() / "absolute").string(), "", "/", "..",
      std::string("aaaaaaaaaaaa\0", 13), std::string(251, 'a')};
  for (const auto& id : hostile) {
    const Answer a = call("sync_remove", {{"id", id}});
    EXPECT_TRUE(a.ok) << id;
    EXPECT_EQ(a.text, "null") << id;
  }
  EXPECT_EQ(core::read_file(package).value_or(""), "{\"name\":\"p\"}");
  EXPECT_EQ(core::read_file(notes).value_or(""), "notes");
  EXPECT_EQ(core::read_file(dir.path() / "absolute.json").value_or(""), "abs");
  EXPECT_EQ(core::read_file(dir.path() / "settings.json").value_or(""), settings_before);
  EXPECT_TRUE(fs::exists(state_file("aaaaaaaaaaaa")));

  // A stored pair whose id is a path is not run and writes nothing; the
  // settings keep it; the other pairs run on.
  {
    std::lock_guard lock(state->settings.mutex());
    state->settings.record().sync.pairs.push_back(
        core::SyncPair{"../../home/escape", kServer, folder("a").string() + "-x", std::nullopt, "0c", "C", false, {}});
  }
  fs::create_directories(folder("a").string() + "-x");
  const auto last_b = status_of("bbbbbbbbbbbb")["last_sync"];
  ASSERT_TRUE(call("sync_pause_all", {{"paused", false}}).ok);
  EXPECT_TRUE(test::eventually([&] {
    if (!call("sync_now", json::object()).ok) return false;
    return status_of("bbbbbbbbbbbb")["last_sync"] != last_b;
  }, 10s));
  EXPECT_EQ(stored().sync.pairs.size(), 3u);
  EXPECT_TRUE(status_of("../../home/escape")["last_sync"].is_null());
  EXPECT_EQ(status_of("../../home/escape")["state"], "error");
  EXPECT_TRUE(status_of("../../home/escape")["last_error"].is_string());
  EXPECT_FALSE(fs::exists(folder("escape.json")));
  EXPECT_FALSE(fs::exists(folder("escape.json.tmp")));

  // The page can still remove it: it leaves the settings and the status,
  // and no file is touched on the way.
  const Answer removed = call("sync_remove", {{"id", "../../home/escape"}});
  EXPECT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(removed.text, "null");
  EXPECT_EQ(stored().sync.pairs.size(), 2u);
  EXPECT_TRUE(test::eventually([&] { return status_of("../../home/escape").is_null(); }));
  EXPECT_EQ(core::read_file(package).value_or(""), "{\"name\":\"p\"}");
  EXPECT_TRUE(fs::exists(state_file("aaaaaaaaaaaa")));
}

}  // namespace
}  // namespace zelvane::sync
