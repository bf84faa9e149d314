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

PathSet set_twins_aside(LocalTree& local) {
  PathSet twins;
  for (auto it = local.begin(); it != local.end();) {
    if (!it->second.twin) {
      ++it;
      continue;
    }
    const std::string key = it->first;
    twins.insert(key);
    local.erase(it);
    // Everything below: the keys from key + "/" up to key + "0" ('/' + 1).
    local.erase(local.lower_bound(key + "/"), local.lower_bound(key + "0"));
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

void follow_held_nodes(BaseMap& entries, PathSet& held, const LocalTree& local, const RemotePathMap& remote,
                       const ForeignNames& foreign) {
  const ForeignInodes foreign_inodes(foreign);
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
  // Taken first: the set and the bases change below.
  const std::vector<std::string> keys(held.begin(), held.end());
  for (const auto& key : keys) {
    const auto b = entries.find(key);
    if (b == entries.end()) continue;
    const Base base = b->second;
    if (const auto r = remote.find(key); r != remote.end() && r->second->id == base.id) continue;
    held.erase(key);
    const std::string* moved_to = path_of(base.id);
    // Only an item known by its identity to be here under another name is the
    // server's node still; its hold moves along where nothing else is.
    const bool followed = moved_to != nullptr && foreign_inodes.holds(base) && !local.contains(*moved_to) &&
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

std::size_t set_held_places_aside(LocalTree& local, const PathSet& held) {
  std::size_t waiting = 0;
  for (const auto& key : held) {
    waiting += local.erase(key);
    // Everything below: the keys from key + "/" up to key + "0" ('/' + 1).
    const auto first = local.lower_bound(key + "/");
    const auto last = local.lower_bound(key + "0");
    waiting += static_cast<std::size_t>(std::distance(first, last));
    local.erase(first, last);
  }
  return waiting;
}

}  // namespace zelvane::sync
