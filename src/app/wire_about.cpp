// The About window's command get_about: version, brand, channel, account,
// connection, data directory, managed flag and the updater's status.

#include <filesystem>
#include <system_error>

#include "app/wiring.hpp"
#include "core/managed.hpp"
#include "manifest/identity.hpp"
#include "shell/brand.hpp"
#include "shell/state.hpp"
#include "shell/update_status.hpp"

namespace zelvane::app {
namespace {

using shell::State;

// The first account whose server matches decides: if it has no user name the answer is null, and
// later accounts are not searched. Without a server address the settings are not even locked.
core::json::Value user_name(State& st) {
  const auto server = st.server_url();
  if (!server) return nullptr;
  std::lock_guard lock(st.settings.mutex());
  for (const auto& account : st.settings.record().accounts) {
    if (account.server != *server) continue;
    if (account.user_name) return *account.user_name;
    return nullptr;
  }
  return nullptr;
}

// Goes by existence alone, without reading the file. A lookup that fails, say for lack of
// permission, lands in ec instead of throwing and counts as not managed.
bool managed_file_exists() {
  std::error_code ec;
  return std::filesystem::exists(core::managed_config_path(), ec) && !ec;
}

core::json::Value about(const manifest::AppContext& manifest, State& st) {
  core::json::Value v = core::json::Value::object();
  v["version"] = manifest.version;
  v["platform"] = "linux";
  v["arch"] = "x86_64";
  v["brand"] = shell::brand_record_json(shell::load_cached_brand(st));
  v["channel"] = st.update_channel();
  v["user"] = user_name(st);
  v["connection"] = std::string(shell::desktop_state_text(st.conn_state_get()));
  v["data_dir"] = st.data_dir.string();  // invalid UTF-8 is replaced when the answer is written
  v["managed"] = managed_file_exists();
  v["self_update"] = true;
  // The status arrives as JSON text and is parsed again so that it nests as an object, not as a
  // quoted string; text that does not parse becomes null.
  auto update = core::json::parse(shell::update_status_json(st.update_status.get()));
  v["update"] = update ? std::move(*update) : core::json::Value(nullptr);
  return v;
}

// The handler keeps the manifest pointer, so the manifest must outlive the registered command; the
// state comes with each call.
const AddWiring kAbout([](shell::AppParts& parts) {
  const manifest::AppContext* manifest = parts.manifest;
  registered(parts.dispatcher->register_body(
                 "get_about", [manifest](const shell::Call& c) -> shell::Outcome { return about(*manifest, *c.state); }),
             "get_about");
});

}  // namespace
}  // namespace zelvane::app
