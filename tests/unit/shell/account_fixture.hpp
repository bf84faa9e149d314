#pragma once
// A State built by hand for the account, session and server-address tests:
// settings in a temporary directory, an in-memory token store, and hooks
// that record what they were asked to do. The session hooks hand out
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
#include "support/temp_dir.hpp"

namespace zelvane::test {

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
    if (fail_set) return core::fail("keyring refused");
    tokens[std::string(key)] = std::string(token);
    return {};
  }
  void delete_token(std::string_view key) override {
    std::lock_guard lock(mu);
    tokens.erase(std::string(key));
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

struct AccountFixture {
  TempDir dir;
  std::shared_ptr<MemTokens> tokens = std::make_shared<MemTokens>();
  std::unique_ptr<shell::State> state;
  std::mutex mu;
  std::vector<std::string> calls;  // hook names, in order
  std::vector<std::shared_ptr<FakeSession>> sessions;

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
    auto& h = state->hooks;
    auto note = [this](std::string name) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(name));
    };
    h.make_session = [this, note](const shell::SessionStart& s) {
      note("make_session");
      auto f = std::make_shared<FakeSession>(FakeSession{s});
      std::lock_guard lock(mu);
      sessions.push_back(f);
      // The shell never looks inside its handle: a stand-in object will do.
      return std::shared_ptr<shell::SessionHandle>(f, reinterpret_cast<shell::SessionHandle*>(f.get()));
    };
    h.spawn_session = [note](const std::shared_ptr<shell::SessionHandle>&) { note("spawn_session"); };
    h.signal_session_stop = [note](shell::SessionHandle& handle) {
      reinterpret_cast<FakeSession*>(&handle)->stopped = true;
      note("signal_stop");
    };
    h.stop_sync = [note] { note("stop_sync"); };
    h.start_sync = [note] { note("start_sync"); };
    h.set_sync_session = [note](std::optional<net::TarselSession>, const std::string& server) {
      note("sync_session " + server);
    };
    h.refresh_tray = [note] { note("refresh_tray"); };
    h.refresh_tray_status = [note] { note("refresh_tray_status"); };
    h.apply_brand = [note] { note("apply_brand"); };
    h.navigate_main = [note](const std::string& route) { note("navigate_main " + route); };
    h.show_main_window = [note] { note("show_main_window"); };
    h.build_main_window = [note](const std::string& url) -> core::Status {
      note("main_window " + url);
      return {};
    };
    h.add_runtime_capability = [note](const std::string& server) { note("grant " + server); };
    h.close_secure_browsers = [note] { note("close_secure_browsers"); };
    h.queue_office_files = [note](std::vector<std::string> files) {
      std::string all = "office";
      for (const auto& f : files) all += " " + f;
      note(all);
    };
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  core::Settings settings() const { return state->settings.snapshot(); }
  bool linked() const { return state->session.get() != nullptr; }
};

// Runs a task command and waits for its answer.
template <class Start>
core::Status await_status(Start&& start) {
  auto p = std::make_shared<std::promise<core::Status>>();
  auto f = p->get_future();
  start([p](core::Status st) { p->set_value(std::move(st)); });
  return f.get();
}

inline core::Account account(std::string server, std::optional<std::string> user_id = std::nullopt) {
  core::Account a;
  a.server = std::move(server);
  a.user_id = std::move(user_id);
  return a;
}

}  // namespace zelvane::test
