#pragma once
// The command dispatcher: the one place where a page call that passed the
// permission check is recognised by name, its hidden arguments supplied, its
// named arguments decoded and its body run, on the main thread or as a task.
//
// Bodies live with the subsystems that own them and are registered here by
// name (register_body); a known command whose body is not registered answers
// "Command {} is not available" after its arguments were decoded, never a
// pretend success.
//
// Threading: invoke() runs on the main thread (the shell delivers every call
// there). Main-thread bodies run inside it; task bodies run on the runtime:
// a Sync body on the blocking pool (it may wait on the network or a dialog),
// an Async body on a worker, answering through its Done when it finishes.
// Registration happens during start-up, before the first call; the table is
// read-only afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "webshell/bridge.hpp"

typedef struct _GtkApplication GtkApplication;

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::webshell {
class Shell;
class Window;
}  // namespace zelvane::webshell

namespace zelvane::shell {

class State;

// Any: whatever JSON value the page sends; the body checks it itself.
enum class ArgType { String, OptString, Bool, OptBool, U32, Number, StringList, OptStringList, Object, Any };
enum class RunsOn { Main, Task };

// Hidden arguments, as bits.
namespace hidden {
inline constexpr unsigned app = 1u << 0;
inline constexpr unsigned state = 1u << 1;
inline constexpr unsigned ctl = 1u << 2;
inline constexpr unsigned sp = 1u << 3;
inline constexpr unsigned window = 1u << 4;
inline constexpr unsigned webview = 1u << 5;
}  // namespace hidden

struct ArgDef {
  std::string_view name;
  ArgType type;
};

struct CommandDef {
  std::string_view name;
  std::vector<ArgDef> args;  // in decoding order
  unsigned hidden = 0;
  RunsOn runs = RunsOn::Main;
};

// The 54 commands, in the order of the command table.
std::span<const CommandDef> command_table();
const CommandDef* find_command(std::string_view name);

// Error texts of the dispatch itself.
std::string missing_key_text(std::string_view command, std::string_view arg);
std::string invalid_args_text(std::string_view command, std::string_view arg, std::string_view reason);
inline constexpr std::string_view kNotAWindowText = "current webview is not a WebviewWindow";
std::string unavailable_text(std::string_view command);

// The decoded named arguments of one call. An optional argument that was
// missing or null is absent from the map.
class Args {
 public:
  using Value = core::json::Value;
  void put(std::string_view name, Value v) { values_.emplace(std::string(name), std::move(v)); }
  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // Accessors for the types of the table; they trust the decoder.
  std::string str(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> opt_bool(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  double number(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  const Value& object(std::string_view name) const;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

// Decodes the argument object for a command: the first failing argument gives
// its "invalid args" text. A text that is not a JSON object counts as an
// empty object.
core::Result<Args> decode_args(const CommandDef& def, std::string_view args_json);

// State objects of other subsystems (remote control, share panel, ...)
// registered at set-up and looked up by their type.
class Registry {
 public:
  template <class T>
  void put(std::shared_ptr<T> value) {
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

// What a body receives: the hidden arguments and the decoded named ones.
struct Call {
  std::string command;
  Args args;
  webshell::CallContext caller;        // window label and calling frame's URL (webview)
  GtkApplication* app = nullptr;
  State* state = nullptr;
  webshell::Shell* shell = nullptr;
  runtime::Runtime* runtime = nullptr;
  const Registry* registry = nullptr;  // ctl, sp and the like

  // The calling window; main thread only. None once it has gone.
  webshell::Window* window() const;
};

using Outcome = core::Result<core::json::Value>;  // a value, or the error text
using SyncBody = std::function<Outcome(const Call& call)>;
using Done = std::function<void(Outcome)>;
using AsyncBody = std::function<void(std::shared_ptr<const Call> call, Done done)>;

// A body's answer for a command that answers null on success.
Outcome null_or_error(const core::Status& status);
// The same for a task body that finishes with a status.
std::function<void(core::Status)> answer_null(Done done);

class CommandDispatcher {
 public:
  struct Env {
    GtkApplication* app = nullptr;
    State* state = nullptr;
    webshell::Shell* shell = nullptr;
    runtime::Runtime* runtime = nullptr;
    const Registry* registry = nullptr;
  };

  CommandDispatcher() = default;
  // Fields may be filled later (set-up builds State after run installed the
  // dispatcher); calls made before that cannot happen: no window exists.
  Env& env() { return env_; }

  // Fails for a name that is not one of the 54 or that has a body already.
  core::Status register_body(std::string_view name, SyncBody body);
  core::Status register_async(std::string_view name, AsyncBody body);
  bool has_body(std::string_view name) const;

  // invoke_handler: false for an unknown name (the shell answers "not found").
  // The page API's own listen/unlisten calls are answered null here.
  bool invoke(const webshell::PageCall& call, webshell::Responder reply);

 private:
  struct Entry {
    SyncBody sync;
    AsyncBody async;
  };
  void run_body(const CommandDef& def, std::shared_ptr<Call> call, webshell::Responder reply) const;
  core::Status prepare(const CommandDef& def, const webshell::PageCall& page, Call& out) const;

  Env env_;
  std::map<std::string, Entry, std::less<>> bodies_;
};

// The shell's own page-API commands.
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

}  // namespace zelvane::shell
