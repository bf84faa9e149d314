/*
 * Builds the JSON replies that tell the pages about settings, accounts and folder pairs. Both
 * forms of get_settings work in two stages: snapshot collects what can be had without the token
 * store, then fill_linked asks the store about the accounts and corrects the reply in place. The
 * blocking form runs both stages on its caller; the callback form runs the first there and hands
 * the second to the runtime's pool. settings_sync_status and default_device_name stand apart from
 * this path and read only settings, session state and the machine's own name.
 */
#include "shell/settings_snapshot.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/autostart.hpp"
#include "core/text.hpp"
#include "shell/session.hpp"
#include "shell/state.hpp"
#include "zelvane/version.hpp"
#include "sync/sync_api.hpp"
#include "live/live_api.hpp"
#include "runtime/runtime.hpp"

namespace zelvane::shell {

namespace {

using core::json::Value;

// These three keep an absent value in the reply as JSON null, so a page finds the same keys
// whether or not the value is set.
Value opt_bool(const std::optional<bool>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt_str(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt_u32(const std::optional<std::uint32_t>& v) { return v ? Value(*v) : Value(nullptr); }

Value pair_json(const core::PairStatus& p) {
  Value o = Value::object();
  o["id"] = p.id;
  o["local"] = p.local;
  o["remote_name"] = p.remote_name;
  o["state"] = p.state;
  o["last_sync"] = opt_str(p.last_sync);
  o["last_error"] = opt_str(p.last_error);
  o["pending"] = p.pending;
  o["conflicts"] = p.conflicts;
  o["uploaded"] = p.uploaded;
  o["downloaded"] = p.downloaded;
  o["pending_deletes"] = p.pending_deletes;
  o["read_only"] = p.read_only;
  o["watch"] = p.watch;
  return o;
}

}  // namespace

// Without a server the pairs stay an empty array, while paused is still reported. Only signed_in
// is filled in the table; the rest keeps its defaults, so server_pairs has no progress or errors
// to show from it.
Value settings_sync_status(const State& state) {
  const core::Settings s = state.settings.snapshot();
  const auto server = state.server_url();
  core::SyncStatusTable table;
  table.signed_in = session_linked(state);
  Value pairs = Value::array();
  if (server) {
    for (const auto& view : core::server_pairs(s.sync.pairs, *server, table, s.sync.paused)) pairs.push_back(pair_json(view));
  }
  Value o = Value::object();
  o["pairs"] = std::move(pairs);
  o["paused"] = s.sync.paused;
  return o;
}

std::string default_device_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    // The first variable that exists ends the search, even when it holds only blanks: COMPUTERNAME
    // set to two spaces gives "masaustu", and neither HOSTNAME nor the file is looked at.
    if (const char* v = std::getenv(var)) {
      std::string t(core::trim_c_space(v));
      return t.empty() ? "masaustu" : t;
    }
  }
  // A file that cannot be opened leaves buf empty, and the empty text then takes the same way to
  // the fallback name.
  std::ifstream in("/etc/hostname");
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  std::string t(core::trim_c_space(buf.str()));
  return t.empty() ? "masaustu" : t;
}

namespace {

// Everything but the accounts' `linked`, which asks the token store: false here.
Value snapshot(State& state) {
  // One copy serves the accounts, notifications and sync rates below, so these agree with each
  // other. The server, the session and the connection state are read separately and may already be
  // newer.
  const core::Settings s = state.settings.snapshot();
  const auto server = state.server_url();
  const auto caps = state.live().notifier_capabilities();
  const std::string channel = state.update_channel();
  const bool autostart = state.autostart != nullptr && core::autostart_enabled(*state.autostart);
  const bool linked = session_linked(state);
  const DesktopState conn = state.conn_state_get();
  const core::Managed& m = state.managed;
  const bool locked = core::server_locked(m);
  const bool memory_saver = state.memory_saver_enabled();

  Value accounts = Value::array();
  for (const auto& a : s.accounts) {
    Value o = Value::object();
    o["server"] = a.server;
    o["user_name"] = opt_str(a.user_name);
    o["org_name"] = opt_str(a.org_name);
    // The comparison is of exact text, and with no current server no account is active.
    o["active"] = server.has_value() && *server == a.server;
    o["linked"] = false;
    accounts.push_back(std::move(o));
  }

  Value sync = state.sync().status();
  const std::string device = state.sync().device_name();

  Value notifications = Value::object();
  notifications["enabled"] = s.notifications.enabled;
  Value modules = Value::object();
  for (const auto& [name, on] : s.notifications.modules) modules[name] = on;  // std::map: ascending bytes
  notifications["modules"] = std::move(modules);
  notifications["sound"] = s.notifications.sound;

  Value r = Value::object();
  r["server"] = opt_str(server);
  r["locked"] = locked;
  r["channel"] = channel;
  r["version"] = kAppVersion;
  r["autostart"] = autostart;
  // Tells only that the administrator decided, since the value in force is already in "autostart";
  // memory_saver_managed works the same way.
  r["autostart_managed"] = m.autostart.has_value();
  r["self_update"] = true;
  r["platform"] = "linux";
  r["linked"] = linked;
  r["connection"] = std::string(desktop_state_text(conn));
  r["native_actions"] = caps ? caps->actions : false;
  r["inline_reply"] = caps ? caps->inline_reply : false;
  r["notifications"] = std::move(notifications);
  // Three states, unlike autostart_managed: null when the administrator leaves the choice open,
  // otherwise the true or false that was set.
  r["notifications_managed"] = opt_bool(m.notifications);
  r["previews_managed"] = opt_bool(m.notification_previews);
  r["memory_saver"] = memory_saver;
  r["memory_saver_managed"] = m.memory_saver.has_value();
  r["accounts"] = std::move(accounts);
  r["multi_account"] = !m.disable_multi_account && !locked;
  r["file_open"] = !m.disable_file_open;
  r["office_folder"] = opt_str(s.office.folder_name);
  r["sync"] = std::move(sync);
  r["sync_enabled"] = !m.disable_sync;
  r["sync_up_kbps"] = s.sync.up_kbps;
  r["sync_down_kbps"] = s.sync.down_kbps;
  r["sync_max_up_kbps"] = opt_u32(m.sync_max_up_kbps);
  r["sync_max_down_kbps"] = opt_u32(m.sync_max_down_kbps);
  Value assoc = Value::array();
  for (const char* a : kAssociations) assoc.push_back(a);
  r["associations"] = std::move(assoc);
  r["device_name"] = device;
  return r;
}

void fill_linked(State& state, Value& r) {
  // Taken by reference so that the change lands in r itself. Each account costs its own lookup,
  // and without a token store every account stays unlinked.
  for (auto& o : r["accounts"]) {
    o["linked"] = state.tokens && state.tokens->get_token(o["server"].get<std::string>()).has_value();
  }
}

}  // namespace

Value get_settings(State& state) {
  Value r = snapshot(state);
  fill_linked(state, r);
  return r;
}

void get_settings(State& state, std::function<void(Value)> done) {
  auto r = std::make_shared<Value>(snapshot(state));
  // The reply sits behind a shared pointer because the lambda's own captures are const, yet
  // fill_linked must change it. State is captured by reference and has to outlive the queued job.
  auto finish = [&state, r, done = std::move(done)] {
    fill_linked(state, *r);
    done(std::move(*r));
  };
  // Here done has already run by the time get_settings returns.
  if (!state.runtime) return finish();
  auto shared = std::make_shared<decltype(finish)>(std::move(finish));
  // Stopping: the program is ending and nobody waits for the answer.
  (void)state.runtime->post_blocking([shared] { (*shared)(); });
}

}  // namespace zelvane::shell
