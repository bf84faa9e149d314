/*
 * Turns the JSON permission table into allow and deny lists per command key and answers page calls
 * against them. PermissionTable::parse builds the table; resolve expands a capability's
 * identifiers through nested sets and attaches its windows and origins to each key.
 * PermissionAuthority merges such results under its lock, and check reads them. A call passes only
 * if no deny entry matches and some allow entry does, so an unlisted command is refused.
 */
#include "manifest/permissions.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "core/digest.hpp"

namespace zelvane::manifest {

namespace {

using Json = nlohmann::json;

// An absent key gives an empty list; an element that is not a string throws, which parse turns
// into a failure.
std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key)) {
    for (const auto& s : j.at(key)) out.push_back(s.get<std::string>());
  }
  return out;
}

// Only the identifier is required. A capability that leaves out "local" grants local pages
// nothing.
Capability capability_from(const Json& j) {
  Capability c;
  c.identifier = j.at("identifier").get<std::string>();
  c.description = j.value("description", "");
  c.local = j.value("local", false);
  c.remote = strings(j, "remote");
  c.windows = strings(j, "windows");
  c.webviews = strings(j, "webviews");
  c.permissions = strings(j, "permissions");
  return c;
}

// Permission names use dashes while command keys keep their underscores: "get_settings" is granted
// by "allow-get-settings".
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// An empty list matches no window. With "w*", the label "w2" matches and "main" does not. The
// label is copied because fnmatch needs a terminated string.
bool window_matches(const std::vector<std::string>& globs, std::string_view label) {
  const std::string l(label);
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& g) { return fnmatch(g.c_str(), l.c_str(), 0) == 0; });
}

bool is_local_page(const std::optional<PageUrl>& url) {
  return url && url->scheme == "app" && url->host == "localhost" && url->port.empty();
}

// Window and origin must match within the same entry. A page URL that could not be parsed matches
// no entry, local or remote, and so ends in a refusal.
bool any_entry_matches(const CommandEntries& entries, std::string_view key, std::string_view label,
                       const std::optional<PageUrl>& url) {
  const auto it = entries.find(key);
  if (it == entries.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const ResolvedEntry& e) {
    if (!window_matches(e.windows, label)) return false;
    if (e.local) return is_local_page(url);
    return url && e.remote && e.remote->matches(*url);
  });
}

}  // namespace

core::Result<PermissionTable> PermissionTable::parse(std::string_view text) {
  PermissionTable t;
  try {
    const Json j = Json::parse(text);
    t.commands_ = strings(j, "commands");
    for (const auto& [id, members] : j.at("sets").items()) {
      t.sets_[id] = members.get<std::vector<std::string>>();
    }
    for (const auto& [id, perm] : j.at("permissions").items()) {
      t.permissions_[id] = Permission{strings(perm, "allow"), strings(perm, "deny")};
    }
    // The application's own permissions: one allow and one deny per command.
    for (const auto& cmd : t.commands_) {
      // Assigned after the table's own permissions are read, so these replace any of the same
      // name.
      t.permissions_["allow-" + dashed(cmd)] = Permission{{cmd}, {}};
      t.permissions_["deny-" + dashed(cmd)] = Permission{{}, {cmd}};
    }
    for (const auto& c : j.at("capabilities")) t.fixed_.push_back(capability_from(c));
    const auto& server = j.at("server_capability");
    t.server_windows_ = strings(server, "windows");
    t.server_permissions_ = strings(server, "permissions");
  } catch (const std::exception& e) {
    return core::fail(std::string("permission table: ") + e.what());
  }
  return t;
}

// Walks sets depth first and appends the keys of each permission reached. A name that is both a
// set and a permission is taken as the set. On failure, out may already hold part of the result.
core::Status PermissionTable::expand(std::string_view id, Permission& out, int depth) const {
  // Ends the recursion when a set contains itself, directly or through others.
  if (depth > 16) return core::fail(fmt::format("permission set {} nests too deep", id));
  if (const auto set = sets_.find(id); set != sets_.end()) {
    for (const auto& member : set->second) {
      if (auto st = expand(member, out, depth + 1); !st) return st;
    }
    return {};
  }
  const auto perm = permissions_.find(id);
  if (perm == permissions_.end()) return core::fail(fmt::format("unknown permission {}", id));
  out.allow.insert(out.allow.end(), perm->second.allow.begin(), perm->second.allow.end());
  out.deny.insert(out.deny.end(), perm->second.deny.begin(), perm->second.deny.end());
  return {};
}

core::Status PermissionTable::resolve(const Capability& cap, ResolvedGrants& grants) const {
  Permission expanded;
  for (const auto& id : cap.permissions) {
    if (auto st = expand(id, expanded, 0); !st) return st;
  }
  // One context per origin, and every key receives all of them: a local capability with two remote
  // patterns adds three entries to each key it allows or denies.
  std::vector<ResolvedEntry> contexts;
  if (cap.local) contexts.push_back(ResolvedEntry{true, std::nullopt, cap.windows});
  for (const auto& text : cap.remote) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return core::fail(fmt::format("invalid URL pattern {}", text));
    contexts.push_back(ResolvedEntry{false, std::move(pattern), cap.windows});
  }
  // Everything that can fail by returning an error is done before this point, which is how a bad
  // identifier or pattern leaves grants untouched.
  auto add = [&](CommandEntries& into, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      auto& list = into[key];
      list.insert(list.end(), contexts.begin(), contexts.end());
    }
  };
  add(grants.allow, expanded.allow);
  add(grants.deny, expanded.deny);
  return {};
}

// One capability that fails to resolve discards the whole result, including those resolved before
// it.
core::Result<ResolvedGrants> PermissionTable::resolve_fixed() const {
  ResolvedGrants grants;
  for (const auto& cap : fixed_) {
    if (auto st = resolve(cap, grants); !st) return std::unexpected(st.error());
  }
  return grants;
}

Capability PermissionTable::server_capability(std::string_view server) const {
  Capability c;
  c.identifier = "tarsel-" + core::sha256_hex(server);
  c.local = true;
  c.remote = {std::string(server) + "/*"};
  c.windows = server_windows_;
  c.permissions = server_permissions_;
  return c;
}

PermissionAuthority::PermissionAuthority(std::shared_ptr<const PermissionTable> table, ResolvedGrants fixed)
    : table_(std::move(table)), grants_(std::move(fixed)) {}

core::Status PermissionAuthority::add_capability(const Capability& cap) {
  // Resolve outside the lock; only the merge is exclusive.
  ResolvedGrants added;
  if (auto st = table_->resolve(cap, added); !st) return st;
  std::unique_lock lock(mutex_);
  // Recorded only after resolving succeeded, so a failed grant can be tried again. A different
  // capability under a known identifier is ignored as well. Identifiers of the fixed grants are
  // not in this set.
  if (!added_.insert(cap.identifier).second) return {};
  auto merge = [](CommandEntries& from, CommandEntries& into) {
    for (auto& [key, entries] : from) {
      auto& list = into[key];
      list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
  };
  merge(added.allow, grants_.allow);
  merge(added.deny, grants_.deny);
  return {};
}

// Deny is looked at first and wins over any allow entry for the same key, whatever order the
// grants came in. Both lists are read under one shared lock, so a grant cannot slip in between.
core::Status PermissionAuthority::check(std::string_view command_key, std::string_view window_label,
                                        std::string_view page_url) const {
  const auto url = parse_page_url(page_url);
  std::shared_lock lock(mutex_);
  if (!any_entry_matches(grants_.deny, command_key, window_label, url) &&
      any_entry_matches(grants_.allow, command_key, window_label, url)) {
    return {};
  }
  return core::fail(fmt::format("Command {} not allowed by ACL", command_key));
}

// Returns a copy made under the lock, which later grants do not change.
ResolvedGrants PermissionAuthority::snapshot() const {
  std::shared_lock lock(mutex_);
  return grants_;
}

// Reading the table needs no lock: it is const and its pointer is not replaced after construction.
core::Status add_runtime_capability(PermissionAuthority& authority, std::string_view server) {
  return authority.add_capability(authority.table().server_capability(server));
}

}  // namespace zelvane::manifest
