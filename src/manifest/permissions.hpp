#pragma once
// Which page may call which command: the permission table, the grants
// (capabilities) resolved into an allow list, and the authority that checks
// every page call.
//
// Threading: PermissionTable and ResolvedGrants are immutable values.
// PermissionAuthority is shared by every thread: checks take its lock shared
// and a grant takes it exclusively while it adds its entries, so a check sees
// all or none of a grant.

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/url_pattern.hpp"

namespace zelvane::manifest {

// A grant.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                   // pages of app://localhost
  std::vector<std::string> remote;      // URL patterns
  std::vector<std::string> windows;     // window-label globs
  std::vector<std::string> webviews;    // web-view-label globs
  std::vector<std::string> permissions; // permission or set identifiers
};

// One way a command key may be reached.
struct ResolvedEntry {
  bool local = false;
  std::optional<UrlPattern> remote;  // set when not local
  std::vector<std::string> windows;
};

// Command key ("get_settings", "plugin:window|start_dragging") -> entries.
using CommandEntries = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct ResolvedGrants {
  CommandEntries allow;
  CommandEntries deny;
};

// The permission table of config/permissions.json: the application's
// commands (each with "allow-"/"deny-" permissions), the shell's permissions
// and sets that the grants name, the fixed capabilities and the template of
// the per-server one.
class PermissionTable {
 public:
  static core::Result<PermissionTable> parse(std::string_view json);

  // The application's commands, in key order.
  const std::vector<std::string>& commands() const { return commands_; }
  const std::vector<Capability>& fixed_capabilities() const { return fixed_; }

  // The run-time grant for a configured server address: "tarsel-" and the
  // short digest of the address, pattern address + "/*", windows "main" and
  // "w*", local pages included.
  Capability server_capability(std::string_view server) const;

  // Resolves a capability and appends its entries; fails on an unknown
  // identifier or a remote pattern that does not parse, leaving grants as
  // they were.
  core::Status resolve(const Capability& cap, ResolvedGrants& grants) const;

  // The three fixed capabilities, resolved in order.
  core::Result<ResolvedGrants> resolve_fixed() const;

 private:
  struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  };
  core::Status expand(std::string_view id, Permission& out, int depth) const;

  std::vector<std::string> commands_;
  std::map<std::string, std::vector<std::string>, std::less<>> sets_;
  std::map<std::string, Permission, std::less<>> permissions_;
  std::vector<Capability> fixed_;
  std::vector<std::string> server_windows_;
  std::vector<std::string> server_permissions_;
};

// The shell's permission authority: made once from the table and the fixed
// grants, then shared; only grants are ever added, none withdrawn.
class PermissionAuthority {
 public:
  PermissionAuthority(std::shared_ptr<const PermissionTable> table, ResolvedGrants fixed);

  // Adds a capability; granting the same identifier again changes nothing.
  core::Status add_capability(const Capability& cap);

  // Passes, or fails with "Command {key} not allowed by ACL". page_url is the
  // URL of the calling frame as the web view reports it.
  core::Status check(std::string_view command_key, std::string_view window_label,
                     std::string_view page_url) const;

  const PermissionTable& table() const { return *table_; }
  ResolvedGrants snapshot() const;

 private:
  std::shared_ptr<const PermissionTable> table_;
  mutable std::shared_mutex mutex_;
  ResolvedGrants grants_;
  std::set<std::string, std::less<>> added_;
};

// Grants the configured server's pages (and local pages) the per-server
// commands in "main" and the "w*" windows. The caller may drop the error.
core::Status add_runtime_capability(PermissionAuthority& authority, std::string_view server);

}  // namespace zelvane::manifest
