/*
 * Turns a page call into one run of a registered body and one kind of reply. invoke looks the name
 * up in a static table, prepare fills a Call with the environment's pointers and the decoded
 * arguments, and run_body picks the thread and the body's form. Results and errors come back
 * through answer, which writes JSON for a success and plain text for a failure. Bodies must be
 * registered before calls arrive, because bodies_ is read without a lock.
 */
#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"

namespace zelvane::shell {

namespace {

using core::json::Value;
using A = ArgType;
namespace h = hidden;
constexpr RunsOn M = RunsOn::Main;
constexpr RunsOn T = RunsOn::Task;

// Built on first use and constant afterwards, so pointers and spans into it hold for the rest of
// the run. The names are views of string literals, so an entry added here must not take its name
// from a temporary string. The order of an entry's arguments decides which failure is reported
// when several are bad.
const std::vector<CommandDef>& table() {
  static const std::vector<CommandDef> t = {
      {"notify", {{"title", A::String}, {"body", A::String}}, h::app, M},
      {"get_settings", {}, h::app | h::state, M},
      {"close_window", {}, h::window, M},
      {"set_badge", {{"count", A::U32}}, h::app, M},
      {"add_account", {}, h::app | h::state, M},
      {"pick_and_open_file", {}, h::app, M},
      {"open_window", {{"path", A::String}}, h::app | h::state, M},
      {"open_external", {{"url", A::String}}, h::app, M},
      {"set_meeting_active", {{"active", A::Bool}}, h::window | h::state, M},
      {"get_about", {}, h::app | h::state, M},
      {"open_log_folder", {}, h::app, M},
      {"os_idle_seconds", {}, 0, M},
      {"pick_folder", {}, h::app, T},
      {"test_notification", {}, h::app, M},
      {"quick_reply", {{"key", A::String}, {"text", A::String}}, h::app, M},
      {"set_server", {{"url", A::String}}, h::app | h::state, T},
      {"link_session", {{"token", A::String}, {"userId", A::String}, {"orgName", A::OptString}},
       h::app | h::webview | h::state, T},
      {"unlink_session", {}, h::webview | h::state, T},
      {"switch_account", {{"server", A::String}}, h::app | h::state, M},
      {"remove_account", {{"server", A::String}}, h::app | h::state, T},
      {"open_tarsel", {}, h::app | h::state, T},
      {"set_brand", {{"name", A::String}, {"custom", A::Bool}, {"icon", A::OptString}}, h::app | h::state, M},
      {"get_brand", {}, h::state, M},
      {"check_update", {}, h::app | h::window, T},
      {"install_update", {}, h::app, T},
      {"show_call_window", {{"info", A::Object}}, h::app, M},
      {"close_call_window", {{"callId", A::String}}, h::app, M},
      {"call_action", {{"callId", A::String}, {"action", A::String}}, h::app, M},
      {"set_desktop_prefs", {{"prefs", A::Object}}, h::app | h::state, M},
      {"save_local_copy", {{"nodeId", A::OptString}}, h::app | h::state, T},
      {"set_office_folder", {{"folderId", A::OptString}, {"folderName", A::OptString}}, h::state, M},
      {"sync_add",
       {{"local", A::String},
        {"remoteId", A::String},
        {"remoteName", A::String},
        {"vaulto", A::OptString},
        {"ignore", A::OptStringList}},
       h::state, M},
      {"sync_remove", {{"id", A::String}}, h::state, M},
      {"sync_update", {{"id", A::String}, {"paused", A::OptBool}, {"ignore", A::OptStringList}}, h::state, M},
      {"sync_pause_all", {{"paused", A::Bool}}, h::app | h::state, M},
      {"sync_now", {}, h::state, M},
      {"sync_resolve_deletes", {{"id", A::String}, {"apply", A::Bool}}, h::state, M},
      {"sync_status", {}, h::state, M},
      {"open_sync_folder", {{"id", A::OptString}}, h::app | h::state, M},
      {"control_status", {}, h::ctl, M},
      {"control_begin",
       {{"controller", A::String}, {"name", A::String}, {"kind", A::String}, {"width", A::U32}, {"height", A::U32}},
       h::app | h::window | h::ctl, T},
      {"control_end", {}, h::app | h::ctl, M},
      {"remote_input", {{"controller", A::String}, {"ev", A::Any}}, h::ctl, T},
      {"control_open_settings", {}, h::app, M},
      {"control_stop", {}, h::app | h::window, M},
      {"share_panel_open", {{"payload", A::Any}}, h::app | h::window | h::sp, T},
      {"share_panel_update", {{"payload", A::Any}}, h::app | h::window | h::sp, M},
      {"share_panel_close", {}, h::app | h::window | h::sp, M},
      {"share_panel_state", {}, h::window | h::sp, M},
      {"share_panel_action", {{"action", A::String}, {"emoji", A::OptString}}, h::app | h::window | h::sp, M},
      {"share_panel_resize", {{"width", A::Number}, {"height", A::Number}}, h::window, M},
      {"secure_browser_open", {{"args", A::Object}}, h::app | h::webview, T},
      {"secure_browser_update_credentials", {{"gateway", A::Object}}, h::app | h::webview, M},
      {"secure_browser_close", {}, h::app | h::webview, M},
  };
  return t;
}

// How the reader names a JSON value in its messages.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // The dump supplies the quotes and escapes, so the text abc is described as string "abc".
    case Value::value_t::string: return fmt::format("string {}", core::json::dump_compact(v));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// A number 5 sent for a text argument reads: invalid type: integer `5`, expected a string.
std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// nullopt: accepted (out filled); else the reader's message.
std::optional<std::string> decode_one(ArgType type, const Value& v, Value& out) {
  // Optional kinds share the check of their plain kind, since decode_args has already skipped a
  // missing or null optional. A null that gets here belongs to a required argument and fails every
  // kind but Any.
  switch (type) {
    case A::String:
    case A::OptString:
      if (!v.is_string()) return invalid_type(v, "a string");
      break;
    case A::Bool:
    case A::OptBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      break;
    case A::U32:
      // The unsigned test must come first: is_number_integer is also true for unsigned values. The
      // parser stores non-negative integers as unsigned, so the second branch catches negatives.
      // 4294967296 and -1 both give "invalid value", while 2.5 gives "invalid type".
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return fmt::format("invalid value: {}, expected u32", describe(v));
        }
      } else if (v.is_number_integer()) {
        return fmt::format("invalid value: {}, expected u32", describe(v));
      } else {
        return invalid_type(v, "u32");
      }
      break;
    case A::Number:
      if (!v.is_number()) return invalid_type(v, "f64");
      break;
    case A::StringList:
    case A::OptStringList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // The message describes the offending item, not the list: ["a", 1] reports integer `1`.
      for (const auto& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
      }
      break;
    case A::Object:
      if (!v.is_object()) return invalid_type(v, "a map");
      break;
    case A::Any:
      break;
  }
  out = v;
  return std::nullopt;
}

// The kinds decode_args may leave out of Args. A new optional kind must be added here as well as
// in decode_one, or leaving it out is reported as a missing key.
bool optional_kind(ArgType t) { return t == A::OptString || t == A::OptBool || t == A::OptStringList; }

}  // namespace

std::span<const CommandDef> command_table() { return table(); }

// Exact, case-sensitive match. The result points into the static table, so callers may keep it;
// null means the name is unknown.
const CommandDef* find_command(std::string_view name) {
  for (const auto& def : table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Nests its reason in the general text. For notify without a title: invalid args `title` for
// command `notify`: command notify missing required key title.
std::string missing_key_text(std::string_view command, std::string_view arg) {
  return invalid_args_text(command, arg, fmt::format("command {} missing required key {}", command, arg));
}

std::string invalid_args_text(std::string_view command, std::string_view arg, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, reason);
}

std::string unavailable_text(std::string_view command) { return fmt::format("Command {} is not available", command); }

// Success becomes a JSON null, which answer sends to the page as the text null.
Outcome null_or_error(const core::Status& status) {
  if (!status) return std::unexpected(status.error());
  return core::json::Value(nullptr);
}

// The returned callback owns done, so an async body can hand it to work that finishes after the
// body has returned.
std::function<void(core::Status)> answer_null(Done done) {
  return [done = std::move(done)](core::Status status) { done(null_or_error(status)); };
}

// A missing argument reads as an empty string; where that differs from a sent "", use opt_str or
// has. The get throws if the stored value is not a string, so the name must be one the table
// declares as text.
std::string Args::str(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second.get<std::string>();
}

std::optional<std::string> Args::opt_str(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second.get<std::string>();
}

// Missing reads as false; opt_bool keeps missing and false apart.
bool Args::boolean(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.get<bool>();
}

std::optional<bool> Args::opt_bool(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second.get<bool>();
}

// The narrowing loses nothing, because decode_one has refused values above the 32-bit maximum.
std::uint32_t Args::u32(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? 0 : static_cast<std::uint32_t>(it->second.get<std::uint64_t>());
}

// Whole numbers pass the decoder's check too and are converted here, so 300 reads as 300.0.
double Args::number(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? 0.0 : it->second.get<double>();
}

// A missing list and an empty one both come back empty. A body for which they mean different
// things, such as "leave as it is" against "clear", has to ask has first.
std::vector<std::string> Args::list(std::string_view name) const {
  std::vector<std::string> out;
  auto it = values_.find(name);
  if (it == values_.end()) return out;
  for (const auto& item : it->second) out.push_back(item.get<std::string>());
  return out;
}

// Returns a reference into this Args, or to a shared empty object when the name is missing, so it
// must not outlive the Args.
const Args::Value& Args::object(std::string_view name) const {
  static const Value empty = Value::object();
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

// Walks the table's arguments rather than the page's keys: extra keys are ignored, and the first
// bad argument in table order ends the decoding.
core::Result<Args> decode_args(const CommandDef& def, std::string_view args_json) {
  Value object = Value::object();
  // Unparsable text leaves the empty object in place, so a command without required arguments
  // still runs and any other fails with a missing key.
  if (auto parsed = core::json::parse(args_json); parsed && parsed->is_object()) object = std::move(*parsed);
  Args args;
  for (const auto& arg : def.args) {
    auto it = object.find(std::string(arg.name));
    if (it == object.end()) {
      if (optional_kind(arg.type)) continue;
      return core::fail(missing_key_text(def.name, arg.name));
    }
    if (it->is_null() && optional_kind(arg.type)) continue;
    Value out;
    if (auto reason = decode_one(arg.type, *it, out)) return core::fail(invalid_args_text(def.name, arg.name, *reason));
    args.put(arg.name, std::move(out));
  }
  return args;
}

// Looks the label up anew on each call instead of keeping a pointer, so a window closed in the
// meantime gives null rather than a dangling pointer.
webshell::Window* Call::window() const { return shell ? shell->find(caller.label) : nullptr; }

core::Status CommandDispatcher::register_body(std::string_view name, SyncBody body) {
  if (!find_command(name)) return core::fail(fmt::format("no command named {}", name));
  // Both register functions share one map, so a command gets either a sync or an async body.
  // try_emplace leaves an existing entry untouched, and the second registration fails.
  auto [it, added] = bodies_.try_emplace(std::string(name));
  if (!added) return core::fail(fmt::format("command {} has a body already", name));
  it->second.sync = std::move(body);
  return {};
}

core::Status CommandDispatcher::register_async(std::string_view name, AsyncBody body) {
  if (!find_command(name)) return core::fail(fmt::format("no command named {}", name));
  auto [it, added] = bodies_.try_emplace(std::string(name));
  if (!added) return core::fail(fmt::format("command {} has a body already", name));
  it->second.async = std::move(body);
  return {};
}

bool CommandDispatcher::has_body(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

// Copies the environment's pointers whatever the command's hidden bits say; only the window bit is
// tested. It runs inside invoke, on the main thread, which the window lookup requires.
core::Status CommandDispatcher::prepare(const CommandDef& def, const webshell::PageCall& page, Call& out) const {
  out.command = std::string(def.name);
  out.caller = page.caller;
  out.app = env_.app;
  out.state = env_.state;
  out.shell = env_.shell;
  out.runtime = env_.runtime;
  out.registry = env_.registry;
  // Hidden arguments first: a call without its window fails before its arguments are looked at.
  if ((def.hidden & hidden::window) != 0 && out.window() == nullptr) return core::fail(std::string(kNotAWindowText));
  auto args = decode_args(def, page.args_json);
  if (!args) return std::unexpected(args.error());
  out.args = std::move(*args);
  return {};
}

namespace {

void answer(const webshell::Responder& reply, Outcome outcome) {
  if (outcome) {
    reply.resolve(core::json::dump_compact(*outcome));
  } else {
    reply.reject(outcome.error().message);
  }
}

// Turns an exception into an ordinary error, so it cannot escape into the main loop or a pool
// thread. The page gets a general text; the details go to the log only.
Outcome run_sync(const SyncBody& body, const Call& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    log::error(log::target::app, "command {} failed: {}", call.command, e.what());
    return core::fail(fmt::format("Command {} failed", call.command));
  }
}

void run_async(const AsyncBody& body, std::shared_ptr<const Call> call, const webshell::Responder& reply) {
  try {
    // The callback holds its own copy of reply, as the body may answer long after this function
    // has returned. The catch covers only what is thrown before the body returns.
    body(call, [reply](Outcome outcome) { answer(reply, std::move(outcome)); });
  } catch (const std::exception& e) {
    log::error(log::target::app, "command {} failed: {}", call->command, e.what());
    reply.reject(fmt::format("Command {} failed", call->command));
  }
}

}  // namespace

// The bodies_ lookup comes after prepare, so bad arguments are reported even for a command that
// has no body.
void CommandDispatcher::run_body(const CommandDef& def, std::shared_ptr<Call> call, webshell::Responder reply) const {
  auto it = bodies_.find(def.name);
  if (it == bodies_.end()) {
    reply.reject(unavailable_text(def.name));
    return;
  }
  const Entry& entry = it->second;
  if (def.runs == RunsOn::Main) {
    if (entry.sync) {
      answer(reply, run_sync(entry.sync, *call));
    } else {
      run_async(entry.async, std::move(call), reply);
    }
    return;
  }
  bool posted = false;
  if (call->runtime) {
    // The lambdas copy the body, the call and the reply, since this function returns before they
    // run.
    if (entry.sync) {
      // The body may wait on the network or a dialog: keep it off the async workers.
      posted = call->runtime->post_blocking(
          [body = entry.sync, call, reply] { answer(reply, run_sync(body, *call)); });
    } else {
      posted = call->runtime->post([body = entry.async, call, reply] { run_async(body, call, reply); });
    }
  }
  // Reached with no runtime or when it refuses the work; without this the page would wait for an
  // answer that never comes.
  if (!posted) reply.reject(fmt::format("Command {} failed", def.name));
}

bool CommandDispatcher::invoke(const webshell::PageCall& page, webshell::Responder reply) {
  // The page API's own event subscription: the permission check has already
  // decided; the shell delivers events only after the same check.
  if (page.command == webshell::kListenCommand || page.command == kUnlistenCommand) {
    reply.resolve("null");
    return true;
  }
  // False is returned only for an unknown name, before reply is used, so the shell can answer it.
  // After that the call counts as handled, even when it is rejected.
  const CommandDef* def = find_command(page.command);
  if (!def) return false;
  auto call = std::make_shared<Call>();
  if (auto st = prepare(*def, page, *call); !st) {
    reply.reject(st.error().message);
    return true;
  }
  run_body(*def, std::move(call), std::move(reply));
  return true;
}

}  // namespace zelvane::shell
