/*
 * Answers the page's sync commands and keeps the list of sync pairs in the settings record. Each
 * handler first gets the SyncSubsystem out of the shell state, then edits the record or passes the
 * request on to the subsystem. Adding a pair runs as a blocking job, because its checks read the
 * file system; the other commands answer directly. Edits to the record made here happen under the
 * settings mutex, and save and start follow once it is released. The path helpers decide which
 * folders may be paired, comparing whole path components of resolved paths.
 */
#include "sync/app/sync_commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "sync/app/sync_subsystem.hpp"
#include "sync/local/unicode.hpp"
#include "vaulto/node_id.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::sync {

namespace fs = std::filesystem;
using shell::Call;
using shell::Done;
using shell::Outcome;

namespace {

// Works on raw UTF-8 bytes. The cast to unsigned matters: where char is signed, lead bytes such as
// C2 would be negative and count as below 32, so all non-ASCII text would be refused.
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Resolves symlinks and dot segments, so two spellings of one folder compare equal. A path that
// doesn't exist or can't be read gives nullopt instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Hashes server, folder, remote id and the time together, so adding the same folder again later
// starts from a different text and doesn't take up the removed pair's id.
std::string new_pair_id(std::string_view server, const fs::path& folder, std::string_view remote_id,
                        core::SysTime now) {
  auto ns = now.time_since_epoch().count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1 ns
  // gives 0 and -1, which becomes -1 s and 999999999 ns. The nine-digit field thus stays unsigned.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string text = fmt::format("{}|{}|{}|{}.{:09}", server, folder.string(), remote_id, secs, frac);
  auto digest = core::sha256(text);
  // Six bytes of the digest make an id of 12 hex digits.
  return core::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

// Null when the state holds another implementation of sync; the handlers that call this then
// answer "disabled". sync_status does without it, as it uses the common interface.
SyncSubsystem* subsystem_of(const Call& c) { return dynamic_cast<SyncSubsystem*>(&c.state->sync()); }

Outcome missing() { return core::fail("disabled"); }

// Call without holding the settings mutex, as both callers do. Saving comes first, so the record
// is handed to storage before the loops start on it.
void save_and_start(shell::State& state, SyncSubsystem& sync) {
  core::save_settings(state.settings);
  sync.start();
}

}  // namespace

// A variable set to the empty string counts as unset, so an empty HOME still lets USERPROFILE be
// used.
std::optional<fs::path> home_dir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(var); v && *v) return fs::path(v);
  }
  return std::nullopt;
}

// Bad patterns are dropped silently rather than failing the command. The limit of 50 counts the
// patterns kept, not the ones read, and the 200 is in bytes after trimming, so non-ASCII patterns
// reach it sooner.
std::vector<std::string> clean_ignore_patterns(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string_view s = trim_white_space(t);
    if (s.empty() || s.size() > 200 || has_control_char(s)) continue;
    out.emplace_back(s);
    if (out.size() == 50) break;
  }
  return out;
}

// True also when both paths are equal. Comparing components rather than text keeps /a/bc out of
// /a/b, which a string prefix test would let in.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A path ending in a separator iterates with a last, empty component; without this break,
    // "/a/" would not contain "/a/b".
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool under_allowed_roots(const fs::path& folder, const std::vector<std::string>& roots,
                         const std::optional<fs::path>& home) {
  for (const auto& entry : roots) {
    fs::path root(entry);
    // With home /home/u, "~/Sync" becomes /home/u/Sync. Without a home the entry keeps its literal
    // "~" and matches no absolute folder.
    if (home && (entry.starts_with("~/") || entry.starts_with("~\\"))) root = *home / entry.substr(2);
    if (path_inside(folder, root)) return true;
  }
  return false;
}

// Adds the pair only to the record in memory; the caller saves and starts it. env.managed and
// env.clock must be set, while server and home may be absent. The error texts are the answers the
// page receives.
core::Result<std::string> add_sync_pair(core::SettingsStore& settings, const SyncAddEnv& env, const SyncAddArgs& args) {
  if (env.managed->disable_sync) return core::fail("disabled");
  if (!env.server) return core::fail("no server");
  const std::string& server = *env.server;

  // Held from the checks through push_back, so two adds at the same time can't both pass the
  // overlap check and then both be stored.
  std::lock_guard lock(settings.mutex());
  if (vaulto::is_valid_node_id(args.remote_id) || (args.vaulto && vaulto::is_valid_node_id(*args.vaulto)))
    return core::fail("invalid-remote");

  // A relative path would be resolved against the process's current directory, so only absolute
  // ones go on.
  if (args.local.empty() || args.local.front() != '/') return core::fail("invalid-local");
  std::error_code ec;
  if (!fs::is_directory(args.local, ec)) return core::fail("invalid-local");
  auto folder = canonical_of(args.local);
  if (!folder) return core::fail("invalid-local");

  // The tests from here on use the resolved folder, so a link that leads to the root or to the
  // home folder is refused like the folder itself.
  if (!folder->has_relative_path()) return core::fail("too-broad");
  if (env.home) {
    if (auto home = canonical_of(*env.home); home && *home == *folder) return core::fail("too-broad");
  }
  const auto& allowed = env.managed->sync_allowed_roots;
  if (!allowed.empty() && !under_allowed_roots(*folder, allowed, env.home)) return core::fail("not-allowed");

  core::Settings& record = settings.record();
  for (const auto& pair : record.sync.pairs) {
    // A paired folder that is gone for now, such as one on an unmounted drive, can't be resolved;
    // its saved path is compared instead, so it still blocks an overlapping pair.
    fs::path other = canonical_of(pair.local).value_or(fs::path(pair.local));
    // Both directions are needed: with /a/b paired, this refuses /a/b/c as well as /a, and the
    // same folder too. "duplicate" is left for a separate folder aimed at a remote folder already
    // paired on this server.
    if (path_inside(other, *folder) || path_inside(*folder, other)) return core::fail("overlap");
    if (pair.server == server && pair.remote_id == args.remote_id) return core::fail("duplicate");
  }

  core::SyncPair pair;
  pair.id = new_pair_id(server, *folder, args.remote_id, env.clock->now());
  pair.server = server;
  pair.local = core::utf8_replace_invalid(folder->string());
  pair.vaulto = args.vaulto;
  pair.remote_id = args.remote_id;
  pair.remote_name = core::utf8_prefix(args.remote_name, 255);
  pair.ignore = clean_ignore_patterns(args.ignore);
  record.sync.pairs.push_back(pair);
  return pair.id;
}

core::Status register_sync_commands(shell::CommandDispatcher& d) {
  auto regs = {
      d.register_async("sync_add",
                       [](std::shared_ptr<const Call> c, Done done) {
                         SyncSubsystem* sync = subsystem_of(*c);
                         if (!sync) return done(missing());
                         // The job holds its own reference to the call, since it runs after the
                         // handler has returned.
                         auto job = [c, sync, done] {
                           SyncAddArgs a{c->args.str("local"), c->args.str("remoteId"), c->args.str("remoteName"),
                                         c->args.opt_str("vaulto"),
                                         c->args.has("ignore") ? c->args.list("ignore")
                                                               : std::vector<std::string>{}};
                           shell::State& state = *c->state;
                           SyncAddEnv env{&state.managed, state.server_url(), home_dir(), &core::system_clock()};
                           auto id = add_sync_pair(state.settings, env, a);
                           if (!id) return done(std::unexpected(id.error()));
                           save_and_start(state, *sync);
                           done(core::json::Value(*id));
                         };
                         // With no runtime, or when the job isn't accepted, the page still gets an
                         // answer instead of waiting on a job that won't run.
                         if (!c->runtime || !c->runtime->post_blocking(job)) done(core::fail("Command sync_add failed"));
                       }),
      d.register_body("sync_remove",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        sync->remove_pair(c.args.str("id"));
                        return core::json::Value();
                      }),
      d.register_body("sync_update",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        const std::string id = c.args.str("id");
                        {
                          // The iterator into the pairs is valid only while the mutex is held, so
                          // lookup and edit share one scope. The scope closes before the save, and
                          // an unknown id returns without saving.
                          std::lock_guard lock(c.state->settings.mutex());
                          auto& pairs = c.state->settings.record().sync.pairs;
                          auto it = std::find_if(pairs.begin(), pairs.end(),
                                                 [&](const core::SyncPair& p) { return p.id == id; });
                          if (it == pairs.end()) return core::fail("unknown");
                          if (auto p = c.args.opt_bool("paused")) it->paused = *p;
                          // Leaving "ignore" out keeps the present patterns, while sending an
                          // empty list clears them; "paused" likewise changes only when given.
                          if (c.args.has("ignore")) it->ignore = clean_ignore_patterns(c.args.list("ignore"));
                        }
                        save_and_start(*c.state, *sync);
                        return core::json::Value();
                      }),
      d.register_body("sync_pause_all",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        sync->pause_all(c.args.boolean("paused"));
                        return core::json::Value();
                      }),
      d.register_body("sync_now",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        sync->controller().wake_all();
                        return core::json::Value();
                      }),
      d.register_body("sync_resolve_deletes",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        sync->controller().set_decision(c.args.str("id"), c.args.boolean("apply"));
                        return core::json::Value();
                      }),
      d.register_body("sync_status", [](const Call& c) -> Outcome { return c.state->sync().status(); }),
      d.register_body("open_sync_folder",
                      [](const Call& c) -> Outcome {
                        SyncSubsystem* sync = subsystem_of(c);
                        if (!sync) return missing();
                        // A page's command: at the pace of the windows pages ask for.
                        if (!c.state->windows().pace_unasked_window()) return core::fail("too-many-windows");
                        return shell::null_or_error(sync->open_pair_folder(c.args.opt_str("id")));
                      }),
  };
  // The list has already run every registration by now, so one failure doesn't hold back the later
  // commands; the first error in list order is returned.
  for (const auto& st : regs) {
    if (!st) return st;
  }
  return {};
}

}  // namespace zelvane::sync
