/*
 * Turns the administrator's JSON into a Managed and settles which value wins when the user has set
 * one too. One table binds each key to a member and a reader, and read_managed walks it for both
 * the object and the array form, so the two share their checks. load_managed adds the file read
 * and the server's normal form; a failed read or parse yields a default Managed, never a partly
 * filled one. The functions that take a Managed only compute from it.
 */
#include "core/managed.hpp"

#include <functional>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/server_address.hpp"

namespace zelvane::core {

std::filesystem::path managed_config_path() { return "/etc/zelvanetarsel/desktop.json"; }

namespace {

using json::Value;

// Value kinds of the managed keys. A null `v` is a missing key.
Status opt_text(const Value* v, std::optional<std::string>& out) {
  // An early success leaves `out` as it was, which in a fresh Managed means unset, so a missing
  // key and an explicit null come out alike.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail("expected a text or null");
  out = v->get<std::string>();
  return {};
}

Status boolean(const Value* v, bool& out) {
  // Only a missing key keeps the default here; an explicit null reaches the type check and fails
  // the whole read.
  if (!v) return {};
  if (!v->is_boolean()) return fail("expected a boolean");
  out = v->get<bool>();
  return {};
}

Status opt_bool(const Value* v, std::optional<bool>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail("expected a boolean or null");
  out = v->get<bool>();
  return {};
}

Status opt_u32(const Value* v, std::optional<std::uint32_t>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return fail("expected an integer or null");
  // Each number kind is read with its own sign at full width before the range check, so nothing
  // wraps: 4294967295 passes, 4294967296 and -1 are out of range.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (!std::in_range<std::uint32_t>(n)) return fail("out of range");
    out = static_cast<std::uint32_t>(n);
  } else {
    const auto n = v->get<std::int64_t>();
    if (!std::in_range<std::uint32_t>(n)) return fail("out of range");
    out = static_cast<std::uint32_t>(n);
  }
  return {};
}

Status texts(const Value* v, std::vector<std::string>& out) {
  if (!v) return {};
  if (!v->is_array()) return fail("expected a list of texts");
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return fail("expected a list of texts");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

struct ManagedField {
  const char* name;
  std::function<Status(const Value*, Managed&)> read;
};

// The member's type must match the reader's `out` parameter, so pairing a key with a reader of
// another kind fails to compile.
template <class M, class F>
ManagedField bind(const char* name, M Managed::*member, F reader) {
  return {name, [member, reader](const Value* v, Managed& m) { return reader(v, m.*member); }};
}

// Declaration order: also the order of the positional array form.
const std::vector<ManagedField>& managed_fields() {
  // A key inserted in the middle would shift the later array positions, and files in array form
  // would then be read into the wrong members.
  static const std::vector<ManagedField> fields = {
      bind("server", &Managed::server, opt_text),
      bind("lock_server", &Managed::lock_server, boolean),
      bind("channel", &Managed::channel, opt_text),
      bind("disable_auto_update", &Managed::disable_auto_update, boolean),
      bind("proxy", &Managed::proxy, opt_text),
      bind("no_proxy", &Managed::no_proxy, opt_text),
      bind("ca_file", &Managed::ca_file, opt_text),
      bind("notifications", &Managed::notifications, opt_bool),
      bind("notification_previews", &Managed::notification_previews, opt_bool),
      bind("disable_sync", &Managed::disable_sync, boolean),
      bind("sync_max_up_kbps", &Managed::sync_max_up_kbps, opt_u32),
      bind("sync_max_down_kbps", &Managed::sync_max_down_kbps, opt_u32),
      bind("sync_allowed_roots", &Managed::sync_allowed_roots, texts),
      bind("sync_ignore", &Managed::sync_ignore, texts),
      bind("disable_file_open", &Managed::disable_file_open, boolean),
      bind("autostart", &Managed::autostart, opt_bool),
      bind("memory_saver", &Managed::memory_saver, opt_bool),
      bind("disable_multi_account", &Managed::disable_multi_account, boolean),
      bind("sync_watcher", &Managed::sync_watcher, opt_bool),
      bind("pac_url", &Managed::pac_url, opt_text),
      bind("update_from_server_only", &Managed::update_from_server_only, boolean),
  };
  return fields;
}

}  // namespace

Result<Managed> read_managed(std::string_view bytes) {
  // The strict parse refuses a byte-order mark, invalid UTF-8 and a key given
  // twice anywhere.
  auto root = json::parse(bytes);
  if (!root) return std::unexpected(root.error());
  const auto& fields = managed_fields();
  Managed m;
  if (root->is_object()) {
    for (const auto& f : fields) {
      const auto it = root->find(f.name);
      // A key absent from the object reaches its reader as a null pointer. Keys that are not in
      // the table are not looked up, so they cause no error.
      if (auto st = f.read(it == root->end() ? nullptr : &*it, m); !st)
        return fail(std::string(f.name) + ": " + st.error().text());
    }
    return m;
  }
  if (root->is_array()) {
    if (root->size() > fields.size()) return fail("too many elements");
    for (std::size_t i = 0; i < root->size(); ++i) {
      // An array shorter than the table leaves the remaining members at their defaults. A null
      // element is present, not missing: [null, true] gives no server and lock_server on, while
      // [null, null] fails at element 1.
      if (auto st = fields[i].read(&(*root)[i], m); !st)
        return fail("[" + std::to_string(i) + "] " + fields[i].name + ": " + st.error().text());
    }
    return m;
  }
  return fail("expected an object");
}

Managed load_managed(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxSmallFileBytes);
  if (!bytes) {
    // No file is the usual case; one that is there but cannot be used is
    // worth a line, since the administrator's whole policy is then dropped.
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and gets its
    // line.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      log::warn(log::target::app, "yönetilen yapılandırma yok sayıldı ({}): {}", path.native(), bytes.error().text());
    return {};
  }
  auto managed = read_managed(*bytes);
  if (!managed) {
    log::warn(log::target::app, "yönetilen yapılandırma yok sayıldı ({}): {}", path.native(), managed.error().text());
    return {};
  }
  // Only the server is dropped when it does not normalise; the other keys stay. lock_server then
  // has no effect, as server_locked asks for both.
  if (managed->server) {
    auto normal = normalize_server(*managed->server);
    if (normal)
      managed->server = std::move(*normal);
    else
      managed->server.reset();
  }
  return std::move(*managed);
}

Managed load_managed() { return load_managed(managed_config_path()); }

std::optional<std::string> server_url(const Managed& managed, const Settings& settings) {
  if (managed.server) return managed.server;
  return settings.server;
}

std::string update_channel(const Managed& managed, const Settings& settings) {
  if (managed.channel) return *managed.channel;
  if (settings.channel) return *settings.channel;
  return "stable";
}

bool memory_saver_enabled(const Managed& managed, const Settings& settings) {
  return managed.memory_saver.value_or(settings.memory_saver);
}

std::uint32_t effective_rate(std::uint32_t user_kbps, std::optional<std::uint32_t> bound) {
  // With a bound of 500, a user's 200 stays 200, while 800 and 0 both give 500, as 0 asks for
  // unlimited.
  if (!bound || *bound == 0) return user_kbps;
  if (user_kbps == 0 || user_kbps >= *bound) return *bound;
  return user_kbps;
}

RateLimits effective_limits(const Managed& managed, const SyncSettings& sync) {
  return {effective_rate(sync.up_kbps, managed.sync_max_up_kbps),
          effective_rate(sync.down_kbps, managed.sync_max_down_kbps)};
}

bool server_locked(const Managed& managed) { return managed.server.has_value() && managed.lock_server; }

ManagedControls managed_controls(const Managed& managed) {
  ManagedControls c;
  c.locked = server_locked(managed);
  c.autostart_managed = managed.autostart.has_value();
  c.notifications_managed = managed.notifications.has_value();
  c.previews_managed = managed.notification_previews.has_value();
  c.memory_saver_managed = managed.memory_saver.has_value();
  // These three are negated: true means allowed here, whereas the flags in TrayLocks are true when
  // the item is disabled.
  c.multi_account = !managed.disable_multi_account;
  c.file_open = !managed.disable_file_open;
  c.sync_enabled = !managed.disable_sync;
  return c;
}

TrayLocks tray_locks(const Managed& managed) {
  TrayLocks t;
  t.open_file = t.save_local_copy = managed.disable_file_open;
  t.sync_toggle = t.sync_open = managed.disable_sync;
  t.add_account = managed.disable_multi_account || server_locked(managed);
  t.account_items = server_locked(managed);
  t.autostart = managed.autostart.has_value();
  return t;
}

}  // namespace zelvane::core
