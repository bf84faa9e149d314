/*
 * Lets a test drive the shell's account and session functions on a real shell::State and then
 * check what they asked of the rest of the program. The AccountFixture constructor builds the
 * State and connects RecordingSubsystems to it; after that, recorded calls land as short strings
 * in calls, and each session made adds a FakeSession to sessions. Tests compare the strings in
 * order through take_calls and look into sessions and tokens for details. Recorder and fixture
 * refer to each other, so note and make_session are defined after both classes. await_status turns
 * a callback command into a plain return value.
 */
#pragma once
// A State built by hand for the account, session and server-address tests:
// settings in a temporary directory, an in-memory token store, and the other
// subsystems as recorders of what they were asked to do. Sessions get
// stand-in handles so the session logic runs without the live subsystem.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "net/token_store.hpp"
#include "shell/server_address.hpp"
#include "shell/session.hpp"
#include "shell/state.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

// The methods take mu, but tests also fill and read tokens and deleted directly, which is only
// sound while no other thread uses the store.
class MemTokens final : public net::TokenStore {
 public:
  std::optional<std::string> get_token(std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = tokens.find(std::string(key));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  core::Status set_token(std::string_view key, std::string_view token) override {
    std::lock_guard lock(mu);
    // Comes before the assignment, so a refused write leaves an earlier token for the key in
    // place.
    if (fail_set) return core::fail("keyring refused");
    tokens[std::string(key)] = std::string(token);
    return {};
  }
  void delete_token(std::string_view key) override {
    std::lock_guard lock(mu);
    tokens.erase(std::string(key));
    // Recorded even when the key held no token, so a test can check that the delete was asked for.
    deleted.push_back(std::string(key));
  }
  std::mutex mu;
  std::map<std::string, std::string> tokens;
  std::vector<std::string> deleted;
  bool fail_set = false;
};

struct FakeSession {
  shell::SessionStart start;
  bool stopped = false;
};

struct AccountFixture;

// The other subsystems as the session code meets them, recording each call
// with its main argument.
class RecordingSubsystems final : public FakeSubsystems {
 public:
  explicit RecordingSubsystems(AccountFixture& f) : f_(f) {}

  std::shared_ptr<shell::SessionHandle> make_session(const shell::SessionStart& s) override;
  void spawn_session(const std::shared_ptr<shell::SessionHandle>&) override { note("spawn_session"); }
  void signal_session_stop(shell::SessionHandle& handle) override {
    // Undoes the cast made in make_session, so it is valid only for handles that really point at a
    // FakeSession.
    reinterpret_cast<FakeSession*>(&handle)->stopped = true;
    note("signal_stop");
  }
  void stop() override { note("stop_sync"); }
  void start() override { note("start_sync"); }
  void set_session(std::optional<net::TarselSession>, const std::string& server) override {
    note("sync_session " + server);
  }
  void refresh() override { note("refresh_tray"); }
  void refresh_status() override { note("refresh_tray_status"); }
  void apply_brand() override { note("apply_brand"); }
  void navigate_main(const std::string& route) override { note("navigate_main " + route); }
  void show_main_window() override { note("show_main_window"); }
  core::Status build_main_window(const std::string& url) override {
    note("main_window " + url);
    return {};
  }
  void close_all() override { note("close_secure_browsers"); }
  void queue_files(std::vector<std::string> files) override {
    // Two files "a" and "b" are recorded as "office a b", an empty list as plain "office".
    std::string all = "office";
    for (const auto& f : files) all += " " + f;
    note(all);
  }

 private:
  void note(std::string name);
  AccountFixture& f_;
};

struct AccountFixture {
  TempDir dir;
  std::shared_ptr<MemTokens> tokens = std::make_shared<MemTokens>();
  std::unique_ptr<shell::State> state;
  std::mutex mu;
  std::vector<std::string> calls;  // calls into the other subsystems, in order
  std::vector<std::shared_ptr<FakeSession>> sessions;
  RecordingSubsystems subsystems{*this};

  explicit AccountFixture(core::Settings settings = {}, core::Managed managed = {}) {
    shell::State::Init init;
    init.settings = std::move(settings);
    init.managed = std::move(managed);
    init.settings_path = dir.path() / "config" / "settings.json";
    init.data_dir = dir.path() / "data";
    init.log_dir = dir.path() / "data" / "logs";
    init.net.user_agent = "ZelvaneTarselDesktop/test (linux)";
    init.tokens = tokens;
    init.lang = core::Lang::En;
    state = std::make_unique<shell::State>(std::move(init));
    // Binds the recorder to this State object only: a test that replaces state must connect again.
    subsystems.connect(*state);
  }

  void note(std::string name) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(name));
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    // Empties the list as it reads it, so the next check sees only the calls made since.
    return std::exchange(calls, {});
  }
  core::Settings settings() const { return state->settings.snapshot(); }
  bool linked() const { return state->session.get() != nullptr; }
};

// Runs a task command and waits for its answer.
template <class Start>
core::Status await_status(Start&& start) {
  // Shared with the callback because get() can return while set_value is still finishing on
  // another thread. The command must answer exactly once: with no answer this waits forever, and a
  // second set_value throws.
  auto p = std::make_shared<std::promise<core::Status>>();
  auto f = p->get_future();
  start([p](core::Status st) { p->set_value(std::move(st)); });
  return f.get();
}

inline void RecordingSubsystems::note(std::string name) { f_.note(std::move(name)); }

inline std::shared_ptr<shell::SessionHandle> RecordingSubsystems::make_session(const shell::SessionStart& s) {
  // Must finish before the lock below: note takes the same non-recursive mutex through the
  // fixture.
  note("make_session");
  // Owned by both the sessions list and the returned handle, so a test can still read start and
  // stopped after the State has let go of it.
  auto session = std::make_shared<FakeSession>(FakeSession{s});
  std::lock_guard lock(f_.mu);
  f_.sessions.push_back(session);
  // The shell never looks inside its handle: a stand-in object will do.
  return std::shared_ptr<shell::SessionHandle>(session, reinterpret_cast<shell::SessionHandle*>(session.get()));
}

inline core::Account account(std::string server, std::optional<std::string> user_id = std::nullopt) {
  core::Account a;
  a.server = std::move(server);
  a.user_id = std::move(user_id);
  return a;
}

}  // namespace zelvane::test
