#include "sync/engine/views.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string_view>

#include "sync/engine/id_table.hpp"
#include "sync/engine/items.hpp"
#include "sync/engine/work.hpp"
#include "sync/pair/identity.hpp"
#include "core/text.hpp"
#include "sync/local/unicode.hpp"

namespace zelvane::sync {

namespace {

struct MapBuilder {
  static constexpr std::int32_t kNone = -1;

  const RemoteTree& tree;
  const std::vector<IgnoreRule>& rules;
  std::vector<std::string>& unusable;
  // Node id (a view of the tree's own key) -> index of its path, or kNone.
  IdTable<std::int32_t> memo;
  std::vector<std::string> paths;

  std::int32_t path_of(const std::string& id, int depth) {
    if (const auto* known = memo.find(id)) return *known;
    if (depth > kMaxRemoteDepth) return kNone;
    const auto node = tree.find(id);
    if (node == tree.end()) return kNone;
    return path_of_node(*node, depth);
  }

  // For a node not in the memo yet.
  std::int32_t path_of_node(const RemoteTree::value_type& node, int depth) {
    if (!node.second.parent_id) return kNone;
    const std::int32_t parent = path_of(*node.second.parent_id, depth + 1);
    std::int32_t path = kNone;
    if (parent != kNone) {
      const std::string& name = node.second.name;
      if (!usable_remote_name(name)) {
        if (core::is_valid_utf8(name) && !name.empty()) unusable.push_back(join_rel(paths[parent], name));
      } else {
        std::string p = join_rel(paths[parent], nfc_name(name));
        if (!ignored_path(rules, p, node.second.is_folder())) {
          paths.push_back(std::move(p));
          path = static_cast<std::int32_t>(paths.size() - 1);
        }
      }
    }
    memo.put(node.first, path);
    return path;
  }
};

}  // namespace

bool ignored_path(const std::vector<IgnoreRule>& rules, std::string_view path, bool is_dir) {
  if (rules.empty() || path.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (is_ignored(rules, path.substr(0, slash), true)) return true;
  }
  return is_ignored(rules, path, is_dir);
}

RemotePathMap build_remote_map(const RemoteTree& tree, const std::string& remote_id,
                               const std::vector<IgnoreRule>& rules, std::vector<std::string>& unusable) {
  MapBuilder b{tree, rules, unusable, IdTable<std::int32_t>(tree.size() + 1), {}};
  b.paths.reserve(tree.size() + 1);
  b.paths.emplace_back();
  b.memo.put(remote_id, 0);
  // Entered in the tree's order, then put in path order at once: a map built
  // from sorted keys appends at its end instead of searching for each.
  std::vector<std::pair<std::int32_t, const RNode*>> entered;
  entered.reserve(tree.size());
  for (const auto& item : tree) {
    if (item.first == remote_id) continue;
    const auto* known = b.memo.find(item.first);
    const std::int32_t path = known != nullptr ? *known : b.path_of_node(item, 0);
    if (path != MapBuilder::kNone) entered.emplace_back(path, &item.second);
  }
  // The memo is done with; dropped before the map grows, as this is the
  // round's peak.
  b.memo = IdTable<std::int32_t>(0);
  std::stable_sort(entered.begin(), entered.end(),
                   [&](const auto& x, const auto& y) { return b.paths[x.first] < b.paths[y.first]; });
  RemotePathMap out;
  for (const auto& [path, node] : entered) {
    std::string& key = b.paths[path];
    // Of two nodes with one path the first entered keeps it.
    if (!out.empty() && std::prev(out.end())->first == key) continue;
    out.emplace_hint(out.end(), std::move(key), node);
  }
  return out;
}

std::set<std::string> folders_with_hidden_nodes(const RemoteTree& tree, const std::string& remote_id,
                                                const RemotePathMap& remote) {
  std::unordered_set<const RNode*> mapped;
  mapped.reserve(remote.size());
  for (const auto& [_, node] : remote) mapped.insert(node);
  std::set<std::string> out;
  for (const auto& [id, node] : tree) {
    if (id == remote_id || mapped.contains(&node)) continue;
    // Every folder above it, up to the first one already known (its own
    // ancestors are then marked too) or the pair's root.
    std::optional<std::string> up = node.parent_id;
    for (int depth = 0; up && *up != remote_id && depth <= kMaxRemoteDepth; ++depth) {
      if (!out.insert(*up).second) break;
      const auto parent = tree.find(*up);
      if (parent == tree.end()) break;
      up = parent->second.parent_id;
    }
  }
  return out;
}

void forget_ignored_bases(BaseMap& entries, const std::vector<IgnoreRule>& rules) {
  if (rules.empty()) return;
  std::erase_if(entries, [&](const auto& kv) { return ignored_path(rules, kv.first, kv.second.dir); });
}

namespace {

// The NFC names of the links and special files in a folder: items the walk
// leaves out for what they are, at a place a synced item may have had.
std::set<std::string> left_out_in(const SafeRoot& root, const std::string& disk_folder) {
  std::set<std::string> out;
  auto fd = root.open_dir(disk_folder);
  if (!fd) return out;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return out;
  fd->release();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || !core::is_valid_utf8(name)) continue;
    bool plain = e->d_type == DT_REG || e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      plain = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    }
    if (!plain) out.insert(nfc_name(name));
  }
  ::closedir(dir);
  return out;
}

// The identities of the items the walk passed over for their names, by kind.
class ForeignInodes {
 public:
  explicit ForeignInodes(const ForeignNames& foreign) {
    for (const auto& [_, items] : foreign.by_folder) {
      for (const auto& item : items) {
        const ItemKey key{item.ino, item.birth};
        if (key.known()) inodes_[item.dir ? 1 : 0].insert(key);
      }
    }
  }
  // Whether the base's item is among them: its inode alone may have been
  // given to one of them since it was removed, so only a known identity
  // tells.
  bool holds(const Base& base) const {
    return key_of(base).known() && inodes_[base.dir ? 1 : 0].contains(key_of(base));
  }

 private:
  std::unordered_set<ItemKey, ItemKeyHash> inodes_[2];  // files, folders
};

}  // namespace

namespace {

// Takes the key and everything below it out of the local tree, noting the
// identities; gives how many items went.
std::size_t take_subtree(LocalTree& local, const std::string& key, AsideItems* aside) {
  const auto first = local.lower_bound(key);
  // Everything below: the keys from key + "/" up to key + "0" ('/' + 1).
  const auto below = local.lower_bound(key + "/");
  const auto last = local.lower_bound(key + "0");
  std::size_t taken = 0;
  const auto note = [&](LocalTree::iterator from, LocalTree::iterator to) {
    for (auto it = from; it != to; ++it) {
      if (aside != nullptr && key_of(it->second).known()) aside->emplace(key_of(it->second), it->second.dir);
      ++taken;
    }
  };
  if (first != local.end() && first->first == key) {
    note(first, std::next(first));
    local.erase(first);
  }
  note(below, last);
  local.erase(below, last);
  return taken;
}

}  // namespace

PathSet set_twins_aside(LocalTree& local, AsideItems* aside) {
  PathSet twins;
  for (auto it = local.begin(); it != local.end();) {
    if (!it->second.twin) {
      ++it;
      continue;
    }
    const std::string key = it->first;
    twins.insert(key);
    take_subtree(local, key, aside);
    it = local.upper_bound(key);
  }
  return twins;
}

PathSet find_shadowed(const SafeRoot& root, const BaseMap& entries, const LocalTree& local,
                      const ForeignNames& foreign) {
  PathSet out;
  std::map<std::string, std::set<std::string>, std::less<>> looks;  // by parent key
  const ForeignInodes foreign_inodes(foreign);
  const auto foreign_beside = [&](std::string_view parent, bool dir) {
    const auto it = foreign.by_folder.find(std::string(parent));
    return it != foreign.by_folder.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const ForeignItem& i) { return i.dir == dir; });
  };
  OrderedLookup scanned(local);
  const bool lasting = identity_lasts(root.fd());
  for (const auto& [key, base] : entries) {
    if (within_any(key, out)) continue;
    // Renamed to a name that is not UTF-8: the item keeps its identity,
    // wherever it went, whether or not its folder is still here, and whatever
    // took its old place since: another item there is not the one the server
    // holds.
    const bool renamed_away = foreign_inodes.holds(base);
    if (const auto here = scanned.find(key); here != local.end()) {
      if (renamed_away && !is_same_item(here->second, base)) out.insert(key);
      continue;
    }
    const std::string_view parent = parent_path(key);
    if (foreign.overflow || renamed_away) {
      out.insert(key);
      continue;
    }
    std::string disk_parent;
    if (!parent.empty()) {
      const auto it = local.find(std::string(parent));
      if (it == local.end() || !it->second.dir) continue;  // the folder itself is gone
      disk_parent = it->second.disk_path(it->first);
    }
    // A base kept before identities were (or one not yet seen since): such a
    // name of the same kind beside it may be the item. Where the file system
    // keeps no identity, no later round could ever tell: not held.
    if (!key_of(base).known() && lasting && foreign_beside(parent, base.dir)) {
      out.insert(key);
      continue;
    }
    auto look = looks.find(parent);
    if (look == looks.end()) look = looks.emplace(std::string(parent), left_out_in(root, disk_parent)).first;
    if (look->second.contains(std::string(last_component(key)))) out.insert(key);
  }
  return out;
}

namespace {

// follow_held_nodes for the held keys `keys`; `known_here` tells a base whose
// item is known by its identity to be here, under another name or place.
template <class KnownHere>
void follow_nodes(BaseMap& entries, PathSet& held, const std::vector<std::string>& keys, const LocalTree& local,
                  const RemotePathMap& remote, KnownHere&& known_here) {
  std::optional<std::unordered_map<std::string_view, const std::string*>> where;  // node id -> path
  const auto path_of = [&](const std::string& id) -> const std::string* {
    if (!where) {
      where.emplace();
      where->reserve(remote.size());
      for (const auto& [path, node] : remote) where->emplace(node->id, &path);
    }
    const auto it = where->find(id);
    return it == where->end() ? nullptr : it->second;
  };
  for (const auto& key : keys) {
    const auto b = entries.find(key);
    if (b == entries.end()) continue;
    const Base base = b->second;
    if (const auto r = remote.find(key); r != remote.end() && r->second->id == base.id) continue;
    held.erase(key);
    const std::string* moved_to = path_of(base.id);
    // Only an item known by its identity to be here under another name is the
    // server's node still; its hold moves along where nothing else is.
    const bool followed = moved_to != nullptr && known_here(base) && !local.contains(*moved_to) &&
                          !entries.contains(*moved_to) && !within_any(*moved_to, held);
    if (followed) {
      rekey_entries(entries, key, *moved_to);
      held.insert(*moved_to);
      continue;
    }
    // Deleted there, out of this pair's sight, or somewhere taken: nothing
    // is held for it any more. Only bases go; the item here stays as it is,
    // and whatever is at its old place now is new.
    forget_base_subtree(entries, key);
  }
}

}  // namespace

void follow_held_nodes(BaseMap& entries, PathSet& held, const LocalTree& local, const RemotePathMap& remote,
                       const ForeignNames& foreign) {
  const ForeignInodes foreign_inodes(foreign);
  // Taken first: the set and the bases change below.
  const std::vector<std::string> keys(held.begin(), held.end());
  follow_nodes(entries, held, keys, local, remote, [&](const Base& base) { return foreign_inodes.holds(base); });
}

std::size_t set_held_places_aside(LocalTree& local, const PathSet& held, AsideItems* aside) {
  std::size_t waiting = 0;
  for (const auto& key : held) waiting += take_subtree(local, key, aside);
  return waiting;
}

namespace {

// Looks for the wanted identities below the folders the walk passed over for
// their names, `budget` items at most; gives those found and whether the
// look went through everything.
struct ForeignLook {
  AsideItems found;
  bool whole = true;
};

ForeignLook look_into_foreign_folders(const SafeRoot& root, const LocalTree& local, const ForeignNames& foreign,
                                      const std::unordered_set<ItemKey, ItemKeyHash>& wanted, std::size_t budget) {
  ForeignLook out;
  std::unordered_set<std::uint64_t> inodes;
  for (const auto& k : wanted) inodes.insert(k.ino);
  std::vector<UniqueFd> stack;
  for (const auto& [folder, items] : foreign.by_folder) {
    if (std::none_of(items.begin(), items.end(), [](const ForeignItem& i) { return i.dir; })) continue;
    std::string disk_folder;
    if (!folder.empty()) {
      const auto f = local.find(folder);
      if (f == local.end() || !f->second.dir) continue;  // set aside, or gone
      disk_folder = f->second.disk_path(folder);
    }
    auto fd = root.open_dir(disk_folder);
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) continue;
    fd->release();
    while (const dirent* e = ::readdir(dir)) {
      if (core::is_valid_utf8(e->d_name)) continue;
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) stack.emplace_back(sub);
    }
    ::closedir(dir);
  }
  while (!stack.empty() && out.found.size() < wanted.size()) {
    UniqueFd fd = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) continue;
    fd.release();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (budget == 0) {
        out.whole = false;
        break;
      }
      --budget;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode)) continue;
      // The stamp only for an inode that is wanted: most are not.
      const auto ino = static_cast<std::uint64_t>(st.st_ino);
      if (inodes.contains(ino)) {
        const ItemKey key{ino, identity_stamp(::dirfd(dir), e->d_name)};
        if (wanted.contains(key)) out.found.emplace(key, is_dir);
      }
      if (is_dir) {
        const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) stack.emplace_back(sub);
      }
    }
    ::closedir(dir);
    if (!out.whole) break;
  }
  return out;
}

}  // namespace

void hold_items_gone_where_sync_cannot_go(RoundWork& w, const AsideItems& aside, const AsideItems& counted,
                                          const ForeignNames& foreign, std::size_t budget) {
  BaseMap& entries = w.ctx.state.entries;
  // The synced items gone from their places, known by their identity: the
  // first of a subtree only, as what is below went with it.
  std::vector<std::string> gone;
  {
    OrderedLookup scanned(w.local);
    for (const auto& [key, base] : entries) {
      if (!key_of(base).known() || scanned.contains(key) || within_any(key, w.shadowed) ||
          within_any(key, w.twins)) {
        continue;
      }
      gone.push_back(key);
    }
  }
  if (gone.empty()) return;

  // Where each may be that sync cannot carry, cheapest first: what was set
  // aside; what is here inside a held place, or inside a folder whose node
  // the server holds under a name that cannot exist here.
  AsideItems inside;
  const auto note_below = [&](const std::string& folder) {
    const std::string below = folder + "/";
    for (auto it = w.local.lower_bound(below); it != w.local.end() && it->first.starts_with(below); ++it) {
      if (key_of(it->second).known()) inside.emplace(key_of(it->second), it->second.dir);
    }
  };
  for (const auto& key : w.shadowed) note_below(key);
  {
    std::unordered_set<std::string_view> mapped;
    mapped.reserve(w.remote.size());
    for (const auto& [_, node] : w.remote) mapped.insert(node->id);
    for (const auto& [key, base] : entries) {
      if (!base.dir || mapped.contains(base.id) || !w.ctx.state.tree.contains(base.id)) continue;
      if (const auto l = w.local.find(key); l != w.local.end() && l->second.dir) note_below(key);
    }
  }
  const auto found_in = [](const AsideItems& items, const Base& base) {
    const auto it = items.find(key_of(base));
    return it != items.end() && it->second == base.dir;
  };

  std::vector<std::string> held;
  std::vector<std::string> unknown;
  std::unordered_set<std::string> counted_ids;  // nodes of those counted where they were set aside
  for (const auto& key : gone) {
    if (!held.empty() && is_same_or_under(key, held.back())) continue;
    const Base& base = entries.at(key);
    if (found_in(aside, base) || found_in(inside, base)) {
      held.push_back(key);
      if (found_in(counted, base)) counted_ids.insert(base.id);
    } else {
      unknown.push_back(key);
    }
  }
  // What is left may be inside a folder the walk passed over for its name.
  const bool foreign_folders =
      std::any_of(foreign.by_folder.begin(), foreign.by_folder.end(), [](const auto& kv) {
        return std::any_of(kv.second.begin(), kv.second.end(), [](const ForeignItem& i) { return i.dir; });
      });
  if (!unknown.empty() && foreign_folders) {
    std::unordered_set<ItemKey, ItemKeyHash> wanted;
    for (const auto& key : unknown) wanted.insert(key_of(entries.at(key)));
    const ForeignLook look = look_into_foreign_folders(w.root, w.local, foreign, wanted, budget);
    for (const auto& key : unknown) {
      if (std::any_of(held.begin(), held.end(), [&](const std::string& h) { return is_same_or_under(key, h); })) {
        continue;
      }
      if (!look.whole || found_in(look.found, entries.at(key))) held.push_back(key);
    }
  }
  if (held.empty()) return;
  std::sort(held.begin(), held.end());

  // Named and counted here, at the path the server holds each at.
  PathSet following(held.begin(), held.end());
  follow_nodes(entries, following, held, w.local, w.remote, [](const Base&) { return true; });
  for (const auto& key : following) {
    w.shadowed.insert(key);
    w.held_listed.insert(key);
    w.stats.blocked_paths.push_back(key);
    if (!counted_ids.contains(entries.at(key).id)) ++w.stats.held;
  }
}

}  // namespace zelvane::sync
