#pragma once
// A signed-in session against the fake Tarsel on a real runtime, with the
// background task's clock and sleeper faked so minutes pass in milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "live/connection_state.hpp"
#include "live/live_wiring.hpp"
#include "live/session_handle.hpp"
#include "live/ws_client.hpp"
#include "core/files.hpp"
#include <future>
#include <fstream>
#include <thread>
#include "net/http_client.hpp"
#include "net/token_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_subsystems.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sleeper.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::live::testing {

using namespace std::chrono_literals;

class MemoryTokens final : public net::TokenStore {
 public:
  std::optional<std::string> get_token(std::string_view key) override {
    std::lock_guard lock(mu_);
    const auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  core::Status set_token(std::string_view key, std::string_view token) override {
    std::lock_guard lock(mu_);
    map_[std::string(key)] = std::string(token);
    return {};
  }
  void delete_token(std::string_view key) override {
    std::lock_guard lock(mu_);
    map_.erase(std::string(key));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

// Sleeps on the fake clock by polling it with short real timers: cancellation
// then works exactly as with a real timer. It keeps the length of every sleep
// in progress, so a test can tell the event loop's tick from a request's
// time-out racing a request.
class PollingSleeper final : public core::Sleeper {
 public:
  explicit PollingSleeper(test::FakeClock& clock) : clock_(clock) {}
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override {
    const auto deadline = clock_.steady_now() + d;
    struct Pending {
      PollingSleeper& s;
      std::chrono::nanoseconds d;
      Pending(PollingSleeper& owner, std::chrono::nanoseconds length) : s(owner), d(length) {
        std::lock_guard lock(s.mu_);
        s.pending_.push_back(d);
      }
      ~Pending() {
        std::lock_guard lock(s.mu_);
        s.pending_.erase(std::find(s.pending_.begin(), s.pending_.end(), d));
      }
    } pending(*this, d);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    do {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++polls_;
    } while (clock_.steady_now() < deadline);
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  // Whether a sleep of exactly this length is in progress.
  bool sleeping_for(std::chrono::nanoseconds d) const {
    std::lock_guard lock(mu_);
    return std::find(pending_.begin(), pending_.end(), d) != pending_.end();
  }
  // Waits until a sleeping task has looked at the clock again since the call:
  // a sleep that the clock's last move did not end is then known to go on.
  bool settled() {
    const auto seen = polls_.load();
    return test::eventually([&] { return polls_.load() >= seen + 2; }, std::chrono::seconds(10));
  }

 private:
  test::FakeClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pending_;
  std::atomic<std::uint64_t> polls_{0};
};

struct Dispatched {
  std::string type;
  nlohmann::ordered_json value;
  bool catch_up;
};

class LiveTest : public ::testing::Test {
 protected:
  explicit LiveTest(fake::Options options = {}) : tarsel_(options) {}

  void SetUp() override {
    tarsel_.add_account({.id = "u-1", .display_name = "Ada", .org_name = ""});
    tarsel_.add_token(kToken, "u-1");
    tokens_ = std::make_shared<MemoryTokens>();
    shell::State::Init init;
    init.settings_path = dir_.path() / "settings.json";
    init.data_dir = dir_.path() / "data";
    init.log_dir = dir_.path() / "logs";
    init.tokens = tokens_;
    init.lang = core::Lang::En;
    state_ = std::make_unique<shell::State>(std::move(init));
    subsystems_.on_call = [this](const std::string& name) {
      std::lock_guard lock(mu_);
      if (name == "tray.refresh_status") states_.push_back(state_->conn_state.get());
      if (name == "sync.stop") ++sync_stops_;
    };
    subsystems_.connect(*state_);
    runtime_ = std::move(*runtime::Runtime::start());
  }

  void TearDown() override {
    if (handle_.stop) handle_.stop->stop();
    runtime_->stop();
  }

  static constexpr const char* kToken = "tok-0123456789abcdefghij";

  std::string server() const { return tarsel_.base_url(); }

  BgHooks hooks() {
    BgHooks h;
    h.dispatch_event = [this](BgShared& bg, std::string_view type, const nlohmann::ordered_json& value, bool catch_up) {
      {
        std::lock_guard lock(mu_);
        dispatched_.push_back({std::string(type), value, catch_up});
      }
      if (real_dispatch_) return dispatch_bg_event(bg, type, value, catch_up);
      // As event dispatch does: an event's cursor moves the saved position.
      if (!catch_up && value.is_object() && value.contains("cursor")) {
        note_event_cursor(bg, value["cursor"].get<std::int64_t>(), false);
      }
      return false;
    };
    h.notify_system = [this](std::string_view tag, std::string title, std::string) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::string(tag) + "|" + title);
    };
    h.eval_main = [this](std::string script) {
      std::lock_guard lock(mu_);
      evals_.push_back(std::move(script));
    };
    if (hang_badges_) {
      h.refresh_badges = [this](std::shared_ptr<BgShared>, std::function<void()>) { ++badge_refreshes_; };
    }
    return h;
  }

  net::ClientSettings ws_settings() {
    net::ClientSettings s;
    s.user_agent = "ZelvaneTarselDesktop/test (linux)";
    s.http1_only = true;
    return s;
  }

  // Starts a session for `token` with the given client settings.
  void start(std::string token = kToken, std::optional<net::ClientSettings> settings = std::nullopt) {
    auto ws_settings_v = settings ? *settings : ws_settings();
    auto rest = net::make_http_client(ws_settings_v);
    auto ws = net::make_http_client(ws_settings_v);
    ASSERT_TRUE(rest && ws);
    BgEnv env;
    env.clock = &clock_;
    env.sleeper = real_sleeps_ ? nullptr : &sleeper_;
    env.jitter = [] { return std::uint32_t{0}; };
    bg_ = make_bg_shared(*state_, {server(), std::move(token), "u-1", *rest, *ws}, hooks(), env);
    handle_ = make_session_handle(*state_, bg_);
    state_->session.set(std::make_shared<shell::SessionHandle>(handle_));
    ASSERT_TRUE(start_background(*runtime_, handle_));
  }

  bool wait_state(shell::DesktopState s, std::chrono::milliseconds limit = 10s) {
    return test::eventually([&] { return state_->conn_state.get() == s; }, limit);
  }
  // Waits until the task sleeps again (its tick or a back-off).
  bool wait_sleeping() {
    return test::eventually([&] { return sleeper_.waiting() >= 1; }, 10s);
  }
  // Waits until the event loop sleeps towards its next tick: the catch-up is
  // over and its requests (each racing a time-out sleep) are answered.
  bool wait_ticking() {
    return test::eventually([&] { return sleeper_.sleeping_for(BgEnv{}.tick); }, 10s);
  }
  // Waits until the task sleeps with no request in flight: a request races
  // a time-out sleep of its own, which moving the clock would end while a
  // loaded machine's server is still answering.
  bool wait_sleeping_idle() {
    return test::eventually(
        [&] { return sleeper_.waiting() >= 1 && !sleeper_.sleeping_for(BgEnv{}.request_limit); }, 10s);
  }
  // Moves time on by `d` in tick-sized steps, letting the task act on each.
  void step(std::chrono::nanoseconds d, std::chrono::nanoseconds each = 5s) {
    while (d > 0ns) {
      const auto s = std::min(d, each);
      ASSERT_TRUE(wait_sleeping_idle());
      clock_.advance(s);
      d -= s;
      // The task sees each move before the next: several unseen in a row
      // read as the machine having slept, which reconnects.
      ASSERT_TRUE(sleeper_.settled());
    }
    ASSERT_TRUE(wait_sleeping_idle());
  }
  std::vector<Dispatched> dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  bool wait_dispatched(std::size_t n) {
    return test::eventually([&] { return dispatched().size() >= n; }, 10s);
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> evals() {
    std::lock_guard lock(mu_);
    return evals_;
  }
  std::size_t ws_requests() { return tarsel_.server().requests("GET", "/ws").size(); }
  std::size_t times_in(shell::DesktopState s) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), s));
  }
  std::size_t event_requests() { return tarsel_.server().requests("GET", "/api/v1/notify/events").size(); }
  nlohmann::ordered_json cursor_file() {
    auto text = core::read_file(bg_->cursor_path);
    if (!text) return nullptr;
    return nlohmann::ordered_json::parse(*text);
  }

  test::TempDir dir_;
  fake::FakeTarsel tarsel_;
  std::shared_ptr<MemoryTokens> tokens_;
  test::FakeSubsystems subsystems_;
  std::unique_ptr<shell::State> state_;
  test::FakeClock clock_;
  PollingSleeper sleeper_{clock_};
  // Real steady timers instead of sleeper_ (set before start): the task's
  // zero-length first tick then races its first message as in the program.
  bool real_sleeps_ = false;
  // The program's own event dispatch after the record (set before start).
  bool real_dispatch_ = false;
  // Badge refreshes that are counted and never finish, as with a server
  // that does not answer (set before start).
  bool hang_badges_ = false;
  std::atomic<int> badge_refreshes_{0};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<BgShared> bg_;
  shell::SessionHandle handle_;

  std::mutex mu_;
  std::vector<shell::DesktopState> states_;
  std::vector<Dispatched> dispatched_;
  std::vector<std::string> notices_;
  std::vector<std::string> evals_;
  int sync_stops_ = 0;
};

}  // namespace zelvane::live::testing
