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
    for (const auto& [folder, items] : foreign.by_folder) {
      for (const auto& item : items) {
        const ItemKey key{item.ino, item.birth};
        if (key.known()) {
          inodes_[item.dir ? 1 : 0].insert(key);
        } else {
          unknown_[item.dir ? 1 : 0].insert(folder);
        }
      }
    }
  }
  // Whether the base's item is among them: its inode alone may have been
  // given to one of them since it was removed, so only a known identity
  // tells.
  bool holds(const Base& base) const {
    return key_of(base).known() && inodes_[base.dir ? 1 : 0].contains(key_of(base));
  }
  // Whether one of its kind whose identity the file system does not keep
  // stands beside the key's place: where a base of unknown identity was
  // held, its content was found there this round.
  bool unknown_beside(std::string_view key, bool dir) const {
    return unknown_[dir ? 1 : 0].contains(std::string(parent_path(key)));
  }
  // Whether there is one of its kind whose identity is not kept anywhere.
  bool unknown_of(bool dir) const { return !unknown_[dir ? 1 : 0].empty(); }

 private:
  std::unordered_set<ItemKey, ItemKeyHash> inodes_[2];  // files, folders
  std::unordered_set<std::string> unknown_[2];          // by folder key: files, folders
};

// Tells a synced item whose identity the file system does not keep by what
// it holds: a file by its size and SHA-256, a folder by holding every item
// its bases hold below it, by name (files by content; one that held nothing
// by its own name). Every item looked at and every file hashed costs one of
// the budget; a look that runs out tells nothing.
enum class Told { Is, IsNot, OutOfBudget };

class ContentLook {
 public:
  ContentLook(const SafeRoot& root, const BaseMap& entries, HashCache& hashes, std::size_t budget)
      : root_(root), entries_(entries), hashes_(hashes), budget_(budget) {}

  bool spend() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }
  std::size_t& budget() { return budget_; }

  // The item at `disk` (seen as `seen`) against the base at `key`.
  Told is(const std::string& disk, const ItemStat& seen, const std::string& key, const Base& base) {
    if (seen.dir != base.dir || (!seen.dir && !seen.regular)) return Told::IsNot;
    return base.dir ? folder_is(disk, key) : file_is(disk, seen, base);
  }

 private:
  Told file_is(const std::string& disk, const ItemStat& seen, const Base& base) {
    if (!seen.regular || seen.size != base.size || base.sha.empty()) return Told::IsNot;
    if (!spend()) return Told::OutOfBudget;
    const auto hashed = file_hash(root_, disk, hashes_);
    return hashed && hashed->sha == base.sha ? Told::Is : Told::IsNot;
  }

  Told folder_is(const std::string& disk, const std::string& key) {
    const std::string below = key + "/";
    bool held_any = false;
    for (auto it = entries_.lower_bound(below); it != entries_.end() && it->first.starts_with(below); ++it) {
      held_any = true;
      if (!spend()) return Told::OutOfBudget;
      const std::string at = disk + it->first.substr(key.size());
      const auto st = root_.stat(at);
      if (!st || st->dir != it->second.dir) return Told::IsNot;
      if (it->second.dir) continue;
      if (const Told t = file_is(at, *st, it->second); t != Told::Is) return t;
    }
    if (held_any) return Told::Is;
    const std::string_view name = last_component(disk);
    return core::is_valid_utf8(name) && nfc_name(name) == last_component(key) ? Told::Is : Told::IsNot;
  }

  const SafeRoot& root_;
  const BaseMap& entries_;
  HashCache& hashes_;
  std::size_t budget_;
};

// The files and folders in a folder (a disk path) whose names are not
// UTF-8, with what lstat says of each; nullopt when the look ran out.
std::optional<std::vector<std::pair<std::string, ItemStat>>> foreign_in(const SafeRoot& root,
                                                                      const std::string& disk_folder,
                                                                      ContentLook& look) {
  std::vector<std::pair<std::string, ItemStat>> out;
  auto fd = root.open_dir(disk_folder);
  if (!fd) return out;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return out;
  fd->release();
  bool whole = true;
  while (const dirent* e = ::readdir(dir)) {
    if (core::is_valid_utf8(e->d_name)) continue;
    if (!look.spend()) {
      whole = false;
      break;
    }
    const std::string disk = disk_folder.empty() ? std::string(e->d_name) : disk_folder + "/" + e->d_name;
    const auto st = root.stat(disk);
    if (st && (st->dir || st->regular)) out.emplace_back(disk, *st);
  }
  ::closedir(dir);
  if (!whole) return std::nullopt;
  return out;
}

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

namespace {

// Whether the item at a base's place is still the base's item, as far as a
// look without identities can tell at no cost: a file of the base's size and
// time, a folder holding each of the base's direct children by name.
bool still_in_place(const BaseMap& entries, const LocalTree& local, const std::string& key, const LocalEntry& here,
                    const Base& base) {
  if (here.dir != base.dir) return false;
  if (!base.dir) return same_stat(here, base);
  const std::string below = key + "/";
  for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below);) {
    const std::string_view rest = std::string_view(it->first).substr(below.size());
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      it = entries.lower_bound(below + std::string(rest.substr(0, slash)) + "0");  // '/' + 1
      continue;
    }
    if (!local.contains(it->first)) return false;
    ++it;
  }
  return true;
}

}  // namespace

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
  // Where identities do not last, an item of the base's kind whose name is
  // not UTF-8 is the synced item renamed (and moved, maybe with its folder)
  // when it holds what the base held. Looked at only for a base missing, or
  // with another item at its place; a look that runs out holds it.
  HashCache hashes;
  std::optional<ContentLook> content;
  std::map<std::string, std::optional<std::vector<std::pair<std::string, ItemStat>>>, std::less<>> names_in;
  // Gives whether the base was found (or the look ran out), and the folder
  // that holds what was found.
  struct Renamed {
    bool held = false;
    const std::string* folder = nullptr;
  };
  const auto renamed_by_content = [&](const std::string& key, const Base& base) -> Renamed {
    if (!content) content.emplace(root, entries, hashes, kContentLookBudget);
    for (const auto& [folder, items] : foreign.by_folder) {
      if (std::none_of(items.begin(), items.end(),
                       [&](const ForeignItem& i) { return i.dir == base.dir && !ItemKey{i.ino, i.birth}.known(); })) {
        continue;
      }
      auto named = names_in.find(folder);
      if (named == names_in.end()) {
        std::optional<std::vector<std::pair<std::string, ItemStat>>> found;
        if (folder.empty()) {
          found = foreign_in(root, "", *content);
        } else if (const auto f = local.find(folder); f != local.end() && f->second.dir) {
          found = foreign_in(root, std::string(f->second.disk_path(folder)), *content);
        } else {
          found.emplace();  // set aside: such items there are looked for later
        }
        named = names_in.emplace(folder, std::move(found)).first;
      }
      if (!named->second) return {true};
      for (const auto& [disk, st] : *named->second) {
        const Told told = content->is(disk, st, key, base);
        if (told == Told::Is) return {true, &folder};
        if (told == Told::OutOfBudget) return {true};
      }
    }
    return {};
  };
  for (const auto& [key, base] : entries) {
    if (within_any(key, out)) continue;
    // Renamed to a name that is not UTF-8: the item keeps its identity,
    // wherever it went, whether or not its folder is still here, and whatever
    // took its old place since: another item there is not the one the server
    // holds.
    const bool renamed_away = foreign_inodes.holds(base);
    if (const auto here = scanned.find(key); here != local.end()) {
      if (renamed_away && !is_same_item(here->second, base)) out.insert(key);
      // Another item at its place, with such an item beside it.
      if (!lasting && !key_of(base).known() && foreign_inodes.unknown_beside(key, base.dir) &&
          !still_in_place(entries, local, key, here->second, base) && renamed_by_content(key, base).held) {
        out.insert(key);
      }
      continue;
    }
    const std::string_view parent = parent_path(key);
    if (foreign.overflow || renamed_away) {
      out.insert(key);
      continue;
    }
    if (!lasting && !key_of(base).known() && foreign_inodes.unknown_of(base.dir)) {
      if (const Renamed found = renamed_by_content(key, base); found.held) {
        out.insert(key);
        // Found in a new folder while its own folder left: that folder is
        // where its folder went, and the moves carry the hold to its place
        // there. What the user put into a folder made at that place waits
        // as at any held place; the folder itself stays, as the sign of the
        // folder's move.
        if (found.folder != nullptr && !found.folder->empty() && *found.folder != parent &&
            !local.contains(std::string(parent)) && !entries.contains(*found.folder)) {
          const std::string place = join_rel(*found.folder, last_component(key));
          if (const auto at = local.find(place); at != local.end() && !entries.contains(place)) {
            if (!at->second.dir) {
              out.insert(place);
            } else {
              const std::string below = place + "/";
              for (auto it = local.lower_bound(below); it != local.end() && it->first.starts_with(below); ++it) {
                if (it->first.find('/', below.size()) == std::string::npos) out.insert(it->first);
              }
            }
          }
        }
        continue;
      }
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
    const bool followed = moved_to != nullptr && known_here(key, base) && !local.contains(*moved_to) &&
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
  // A base of unknown identity is held beside such an item of its kind only
  // where the item held what the base held (find_shadowed).
  follow_nodes(entries, held, keys, local, remote, [&](const std::string& key, const Base& base) {
    return key_of(base).known() ? foreign_inodes.holds(base) : foreign_inodes.unknown_beside(key, base.dir);
  });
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

namespace {

// Holds the synced items found where sync cannot carry them: named and
// counted here (but those in `counted_ids`, counted where they were set
// aside), at the path the server holds each at.
void hold_found(RoundWork& w, std::vector<std::string> held, const std::unordered_set<std::string>& counted_ids) {
  if (held.empty()) return;
  BaseMap& entries = w.ctx.state.entries;
  std::sort(held.begin(), held.end());
  PathSet following(held.begin(), held.end());
  follow_nodes(entries, following, held, w.local, w.remote, [](const std::string&, const Base&) { return true; });
  for (const auto& key : following) {
    w.shadowed.insert(key);
    w.held_listed.insert(key);
    w.stats.blocked_paths.push_back(key);
    if (!counted_ids.contains(entries.at(key).id)) ++w.stats.held;
  }
}

// hold_items_gone_where_sync_cannot_go for synced items of unknown identity
// (`gone`, the first of each subtree, in key order), told by their content:
// looked for at and below held places (what was set aside there, every
// spelling of a twin), inside folders whose node the server holds under a
// name that cannot exist here, and at and below the items the walk passed
// over for their names. Each item there is looked at once and matches one
// synced item at most; files are hashed only where their size matches. A
// look that runs out holds every one it has not found.
void hold_items_found_by_content(RoundWork& w, const std::vector<std::string>& gone, const ForeignNames& foreign,
                                 std::size_t budget) {
  const BaseMap& entries = w.ctx.state.entries;
  ContentLook look(w.root, entries, w.hashes, budget);
  struct Seen {
    std::string disk;
    ItemStat st;
    bool counted;  // set aside at a held place, and counted there
    bool used = false;
  };
  std::vector<std::pair<std::string, bool>> starts;  // disk path, counted
  bool whole = true;
  // The items in a folder whose names `wanted` takes.
  const auto starts_in = [&](const std::string& disk_folder, auto&& wanted, bool counted) {
    auto fd = w.root.open_dir(disk_folder);
    if (!fd) return;
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return;
    fd->release();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || !wanted(name)) continue;
      if (!look.spend()) {
        whole = false;
        break;
      }
      starts.emplace_back(disk_folder.empty() ? std::string(name) : disk_folder + "/" + std::string(name), counted);
    }
    ::closedir(dir);
  };
  for (const auto& key : w.shadowed) {
    if (!whole) break;
    // What stood there was set aside (and counted) unless it is a twin's or
    // still in the tree.
    const bool counted = !w.twins.contains(key) && !w.local.contains(key);
    const std::string_view name = last_component(key);
    starts_in(disk_parent(key, w.local),
              [&](std::string_view n) { return core::is_valid_utf8(n) && nfc_name(n) == name; }, counted);
  }
  for (const auto& [folder, items] : foreign.by_folder) {
    if (!whole) break;
    std::string disk_folder;
    if (!folder.empty()) {
      const auto f = w.local.find(folder);
      if (f == w.local.end() || !f->second.dir) continue;  // set aside (looked at above), or gone
      disk_folder = f->second.disk_path(folder);
    }
    starts_in(disk_folder, [](std::string_view n) { return !core::is_valid_utf8(n); }, false);
  }
  {
    std::unordered_set<std::string_view> mapped;
    mapped.reserve(w.remote.size());
    for (const auto& [_, node] : w.remote) mapped.insert(node->id);
    for (const auto& [key, base] : entries) {
      if (!base.dir || mapped.contains(base.id) || !w.ctx.state.tree.contains(base.id)) continue;
      if (const auto l = w.local.find(key); l != w.local.end() && l->second.dir) {
        starts.emplace_back(std::string(l->second.disk_path(key)), false);
      }
    }
  }

  // Every item at and below the starts, once.
  std::vector<Seen> seen;
  std::unordered_set<std::string> visited;
  while (whole && !starts.empty()) {
    auto [disk, counted] = std::move(starts.back());
    starts.pop_back();
    if (!visited.insert(disk).second) continue;
    if (!look.spend()) {
      whole = false;
      break;
    }
    const auto st = w.root.stat(disk);
    if (!st || (!st->dir && !st->regular)) continue;
    seen.push_back(Seen{disk, *st, counted});
    if (!st->dir) continue;
    auto fd = w.root.open_dir(disk);
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) continue;
    fd->release();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (starts.size() >= look.budget()) {
        whole = false;
        break;
      }
      starts.emplace_back(disk + "/" + std::string(name), counted);
    }
    ::closedir(dir);
  }

  std::unordered_multimap<std::uint64_t, std::size_t> files_by_size;
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].st.dir) {
      folders.push_back(i);
    } else {
      files_by_size.emplace(seen[i].st.size, i);
    }
  }
  std::vector<std::string> held;
  std::unordered_set<std::string> counted_ids;
  for (const auto& key : gone) {
    const Base& base = entries.at(key);
    std::optional<std::size_t> found;
    const auto try_item = [&](std::size_t i) {
      if (found || seen[i].used || !whole) return;
      const Told t = look.is(seen[i].disk, seen[i].st, key, base);
      if (t == Told::Is) found = i;
      if (t == Told::OutOfBudget) whole = false;
    };
    if (base.dir) {
      for (const auto i : folders) try_item(i);
    } else {
      const auto [from, to] = files_by_size.equal_range(base.size);
      for (auto it = from; it != to; ++it) try_item(it->second);
    }
    if (found) {
      seen[*found].used = true;
      if (seen[*found].counted) counted_ids.insert(base.id);
      held.push_back(key);
    } else if (!whole) {
      // Not known either way: never deleted on a guess.
      held.push_back(key);
    }
  }
  hold_found(w, std::move(held), counted_ids);
}

}  // namespace

void hold_items_gone_where_sync_cannot_go(RoundWork& w, const AsideItems& aside, const AsideItems& counted,
                                          const ForeignNames& foreign, std::size_t budget) {
  BaseMap& entries = w.ctx.state.entries;
  // Synced items of unknown identity are looked for by content, only when
  // there is somewhere to look and where identities do not last.
  const bool places = !w.shadowed.empty() || !foreign.by_folder.empty() || !w.stats.blocked_paths.empty();
  // The synced items gone from their places, known by their identity (or,
  // looked for by content, unknown): the first of a subtree only, as what
  // is below went with it.
  std::vector<std::string> gone;
  std::vector<std::string> gone_unknown;
  {
    OrderedLookup scanned(w.local);
    for (const auto& [key, base] : entries) {
      if (!key_of(base).known()) {
        if (!places || (!gone_unknown.empty() && is_same_or_under(key, gone_unknown.back())) ||
            scanned.contains(key) || within_any(key, w.shadowed) || within_any(key, w.twins)) {
          continue;
        }
        gone_unknown.push_back(key);
        continue;
      }
      if (scanned.contains(key) || within_any(key, w.shadowed) || within_any(key, w.twins)) {
        continue;
      }
      gone.push_back(key);
    }
  }
  if (!gone_unknown.empty() && !identity_lasts(w.root.fd())) {
    hold_items_found_by_content(w, gone_unknown, foreign, std::min(budget, kContentLookBudget));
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
  hold_found(w, std::move(held), counted_ids);
}

}  // namespace zelvane::sync
