#include "sync/engine/moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "sync/engine/deletions.hpp"
#include "sync/engine/guard.hpp"
#include "sync/engine/id_table.hpp"
#include "sync/engine/items.hpp"
#include "sync/engine/views.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/identity.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/transfers.hpp"

namespace zelvane::sync {

namespace {

// The folder at its place on disk is the one the walk saw, unchanged since.
bool same_folder_as_walked(const SafeRoot& root, std::string_view key, const LocalEntry& seen) {
  const auto now = root.stat(seen.disk_path(key));
  return now && now->dir && !now->symlink && now->ino == seen.ino && (seen.birth == 0 || now->birth == seen.birth) &&
         now->mtime == seen.mtime;
}

// What stands at the item's place on disk may take the server's move of
// it: the folder the walk saw there, never one made there since; a file of
// the walk's kind, as a file saved by rename is still that file edited.
bool same_item_as_walked(const SafeRoot& root, std::string_view key, const LocalEntry& seen) {
  const auto now = root.stat(seen.disk_path(key));
  if (!now || now->symlink || now->dir != seen.dir) return false;
  return !seen.dir || (now->ino == seen.ino && (seen.birth == 0 || now->birth == seen.birth));
}

}  // namespace

namespace {

// Identity -> the key of the scan's item of that identity, for identities
// known and held by one item only.
std::unordered_map<ItemKey, std::string, ItemKeyHash> item_keys(const LocalTree& local) {
  std::unordered_map<ItemKey, std::string, ItemKeyHash> out;
  std::unordered_set<ItemKey, ItemKeyHash> twice;
  for (const auto& [key, item] : local) {
    if (!key_of(item).known()) continue;
    if (!out.emplace(key_of(item), key).second) twice.insert(key_of(item));
  }
  for (const auto& k : twice) out.erase(k);
  return out;
}

}  // namespace

void apply_remote_moves(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  if (entries.empty()) return;
  std::vector<std::pair<std::string, std::string>> moves;
  {
    // Views into the bases, which stay put until the moves are listed; of two
    // bases with one id the later path counts.
    struct IdOf {
      std::string_view operator()(const BaseMap::value_type& e) const { return e.second.id; }
    };
    ItemIndex<BaseMap::value_type, IdOf> by_id(entries.size());
    for (const auto& e : entries) by_id.put(e);
    for (const auto& [q, node] : w.remote) {
      const auto* e = by_id.find(node->id);
      if (e != nullptr && e->first != q) moves.emplace_back(e->first, q);
    }
  }
  if (moves.empty()) return;
  sort_by_depth(moves);

  // Where the item of a base is here now, by its identity, when the base's
  // own place does not hold it (the user moved it too). Made when a move
  // first asks, and again once a rename here has changed the keys.
  std::optional<std::unordered_map<ItemKey, std::string, ItemKeyHash>> keys;
  const auto item_elsewhere = [&](const std::string& p, const Base& b) -> const LocalTree::value_type* {
    if (!key_of(b).known()) return nullptr;
    if (!keys) keys = item_keys(w.local);
    const auto k = keys->find(key_of(b));
    if (k == keys->end() || k->second == p) return nullptr;
    const auto l = w.local.find(k->second);
    if (l == w.local.end() || l->second.dir != b.dir || key_of(l->second) != key_of(b)) return nullptr;
    return &*l;
  };

  // A node another device has set aside (its item is still at the base's
  // place here, or nowhere): that device is amid a swap or a rotation, and
  // its other renames may be half done. Neither the node nor any move that
  // goes into or out of a place of it (and so on, along the ring) is carried
  // here, and none of their paths is compared, until the node has its place.
  PathSet in_flight;
  for (const auto& [p, q] : moves) {
    if (!is_aside_of(q, p)) continue;
    const auto b = entries.find(p);
    if (b == entries.end()) continue;
    const auto l = w.local.find(p);
    const bool another_here = l != w.local.end() && key_of(b->second).known() && key_of(l->second).known() &&
                              !is_same_item(l->second, b->second);
    if (another_here || item_elsewhere(p, b->second) != nullptr) continue;
    in_flight.insert(p);
    in_flight.insert(q);
  }
  std::vector<bool> waits(moves.size(), false);
  const auto touches = [&](const std::string& path) {
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [&](const std::string& h) { return is_same_or_under(path, h) || is_same_or_under(h, path); });
  };
  for (bool grew = !in_flight.empty(); grew;) {
    grew = false;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const auto& [p, q] = moves[i];
      if (waits[i] || (!touches(p) && !touches(q))) continue;
      waits[i] = true;
      grew = in_flight.insert(p).second || grew;
      grew = in_flight.insert(q).second || grew;
    }
  }
  w.kept_prefixes.insert(in_flight.begin(), in_flight.end());

  for (std::size_t i = 0; i < moves.size(); ++i) {
    const auto& [p, q] = moves[i];
    if (waits[i]) continue;
    if (w.local.contains(q) || w.shadowed.contains(p) || within_any(p, w.twins) || within_any(q, w.twins)) continue;
    // Set aside by a local move a round stopped in (or inside such a node):
    // that move goes on.
    if (is_aside_of(q, p) || within_aside(q)) continue;
    const auto b = entries.find(p);
    const auto r = w.remote.find(q);
    if (b == entries.end() || r == w.remote.end()) continue;
    // The server's folder at the destination's parent is another item here
    // (the user swapped it with another folder, not yet sent): the move
    // waits for the pass after the local moves, when the paths agree again.
    if (const std::string parent(parent_path(q)); !parent.empty()) {
      const auto lp = w.local.find(parent);
      const auto bp = entries.find(parent);
      const auto rp = w.remote.find(parent);
      if (lp != w.local.end() && bp != entries.end() && rp != w.remote.end() && bp->second.id == rp->second->id &&
          key_of(bp->second).known() && key_of(lp->second).known() && !is_same_item(lp->second, bp->second)) {
        continue;
      }
    }
    // The item the node's move is carried onto: the one at its place, unless
    // that is another item (its inode given again, or another synced item
    // moved there); then the base's own item wherever the user moved it, as
    // the server's move of a node stands over the user's (one item, one
    // place, never a copy at each).
    const LocalTree::value_type* item = nullptr;
    if (const auto l = w.local.find(p); l != w.local.end()) {
      if (!key_of(b->second).known() || !key_of(l->second).known() || is_same_item(l->second, b->second)) item = &*l;
    }
    if (item == nullptr) {
      item = item_elsewhere(p, b->second);
      if (item == nullptr || within_any(item->first, w.shadowed) || within_any(item->first, w.twins) ||
          within_any(item->first, w.kept_prefixes)) {
        continue;
      }
    }
    const std::string src = item->first;
    const LocalEntry seen = item->second;
    // A file is moved only as its base knows it; when its size, time or inode
    // moved, the content decides (a base recorded just after a download
    // keeps a time that never matches until the next round settles it).
    if (!seen.dir && !same_stat(seen, b->second)) {
      const auto changed = local_changed(w.root, src, seen, b->second, w.hashes);
      if (!changed || *changed) continue;
    }
    if (!usable_remote_name(r->second->name)) continue;
    const std::string dest = join_rel(disk_parent(q, w.local), r->second->name);
    if (const std::string parent(parent_path(dest)); !parent.empty()) (void)w.root.make_dirs(parent);
    const std::string old_disk(seen.disk_path(src));
    // The walk's folders the rename takes the item out of and puts it into
    // change with it. Those still as walked just before take their new time,
    // so that a later look before anything there goes to the trash sees this
    // round's own move as walked, and a user's change as new.
    std::vector<std::string> as_walked;
    for (const std::string_view folder : {parent_path(src), parent_path(q)}) {
      const auto f = w.local.find(std::string(folder));
      if (f != w.local.end() && f->second.dir && same_folder_as_walked(w.root, f->first, f->second)) {
        as_walked.emplace_back(folder);
      }
    }
    // Only the item the walk saw moves, never one put at its place since;
    // and never onto an item that appeared since the scan.
    if (!same_item_as_walked(w.root, src, seen)) continue;
    if (!w.root.rename_new(old_disk, dest)) continue;
    for (const auto& folder : as_walked) {
      LocalEntry& f = w.local.find(folder)->second;
      const auto now = w.root.stat(f.disk_path(folder));
      if (now && now->dir && !now->symlink && now->ino == f.ino) f.mtime = now->mtime;
    }
    ++w.stats.moved;
    rekey_entries(entries, p, q);
    move_local_subtree(w.local, src, q, old_disk, dest);
    keys.reset();
  }
}

namespace {

// Identity -> the scan's item of that identity, for identities known and
// held by one item only (two names of one file are no proof of either).
std::unordered_map<ItemKey, const LocalTree::value_type*, ItemKeyHash> identities_of(const LocalTree& local,
                                                                                       bool dirs) {
  std::unordered_map<ItemKey, const LocalTree::value_type*, ItemKeyHash> out;
  std::unordered_set<ItemKey, ItemKeyHash> twice;
  for (const auto& item : local) {
    if (item.second.dir != dirs || !key_of(item.second).known()) continue;
    if (!out.emplace(key_of(item.second), &item).second) twice.insert(key_of(item.second));
  }
  for (const auto& k : twice) out.erase(k);
  return out;
}

// A file of the scan that is the base's file as it was: a new file may be
// given a deleted one's inode. A file that cannot be read counts as another.
bool unchanged_file(RoundWork& w, const LocalTree::value_type& local, const Base& base) {
  if (local.second.dir || local.second.size != base.size) return false;
  const auto changed = local_changed(w.root, local.first, local.second, base, w.hashes);
  return changed && !*changed;
}

}  // namespace

void learn_moved_folder_inodes(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  const LocalTree& local = w.local;
  std::vector<std::string> unknown;
  {
    OrderedLookup scanned(local);
    for (const auto& [key, base] : entries) {
      if (base.dir && !key_of(base).known() && !scanned.contains(key)) unknown.push_back(key);
    }
  }
  if (unknown.empty()) return;
  // By inode, each held by one file only. A base kept before stamps were
  // has only the inode; its file's unchanged content at the same place below
  // the folder is what vouches for it then.
  std::unordered_map<std::uint64_t, const LocalTree::value_type*> files;
  {
    std::unordered_set<std::uint64_t> twice;
    for (const auto& item : local) {
      if (item.second.dir || item.second.ino == 0) continue;
      if (!files.emplace(item.second.ino, &item).second) twice.insert(item.second.ino);
    }
    for (const auto ino : twice) files.erase(ino);
  }
  std::set<std::string_view> given;  // one new folder is one old folder
  for (const auto& p : unknown) {
    // Each file the base knew by its identity, unchanged since, votes for
    // the folder that holds it at the same place below it now.
    std::map<std::string_view, std::size_t> votes;
    const std::string below = p + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = files.find(it->second.ino);
      if (at == files.end() || (it->second.birth != 0 && at->second->second.birth != it->second.birth) ||
          !unchanged_file(w, *at->second, it->second)) {
        continue;
      }
      const std::string_view rest = std::string_view(it->first).substr(p.size());  // "/…"
      const std::string_view k = at->second->first;
      if (k.size() > rest.size() && k.ends_with(rest)) ++votes[k.substr(0, k.size() - rest.size())];
    }
    std::string_view best;
    std::size_t most = 0;
    for (const auto& [q, n] : votes) {
      if (n <= most || given.contains(q)) continue;
      const std::string key(q);
      const auto l = local.find(key);
      if (l == local.end() || !l->second.dir || entries.contains(key) || w.remote.contains(key)) continue;
      best = q;
      most = n;
    }
    if (most == 0) continue;
    given.insert(best);
    const LocalEntry& found = local.find(std::string(best))->second;
    Base& base = entries.find(p)->second;
    base.ino = found.ino;
    base.birth = found.birth;
  }
}

namespace {

// One of the base's files as a folder passed over for its name may hold it.
struct WantedFile {
  std::string rest;  // its path below the synced folder, "/"-joined
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;  // 0: kept before stamps were; the inode and size decide
  std::uint64_t size = 0;
};

bool is_wanted(int dir_fd, const char* name, const struct stat& st, const WantedFile& f) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != f.ino ||
      static_cast<std::uint64_t>(st.st_size) != f.size) {
    return false;
  }
  return f.birth == 0 || identity_stamp(dir_fd, name) == f.birth;
}

enum class Look { Found, NotThere, OutOfBudget };

// Whether the folder holds one of the files at its own place below it (a
// folder renamed keeps them there, so this finds it whatever else it holds).
Look holds_at_places(int top, const std::vector<WantedFile>& wanted, std::size_t& budget) {
  for (const auto& f : wanted) {
    if (budget == 0) return Look::OutOfBudget;
    --budget;
    struct stat st{};
    if (::fstatat(top, f.rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string_view rest(f.rest);
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      if (is_wanted(top, f.rest.c_str(), st, f)) return Look::Found;
      continue;
    }
    const std::string folder(rest.substr(0, slash));
    UniqueFd sub(::openat(top, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0 && is_wanted(sub.get(), f.rest.c_str() + slash + 1, st, f)) return Look::Found;
  }
  return Look::NotThere;
}

// Whether the folder holds one of the files anywhere, as far as the budget goes.
Look holds_anywhere(UniqueFd top, const std::unordered_map<std::uint64_t, const WantedFile*>& by_ino,
                    std::size_t& budget) {
  std::vector<UniqueFd> stack;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    UniqueFd fd = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) continue;
    fd.release();
    Look out = Look::NotThere;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (budget == 0) {
        out = Look::OutOfBudget;
        break;
      }
      --budget;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        const auto f = by_ino.find(static_cast<std::uint64_t>(st.st_ino));
        if (f != by_ino.end() && is_wanted(::dirfd(dir), e->d_name, st, *f->second)) {
          out = Look::Found;
          break;
        }
      } else if (S_ISDIR(st.st_mode)) {
        const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) stack.emplace_back(sub);
      }
    }
    ::closedir(dir);
    if (out != Look::NotThere) return out;
  }
  return Look::NotThere;
}

// The identity of a folder in `disk_folder` whose name is not UTF-8 and that
// holds one of the files: every such folder is looked at the files' own
// places first, and only then searched; OutOfBudget when the look ran out
// before it could tell.
std::pair<Look, ItemKey> foreign_folder_holding(const SafeRoot& root, const std::string& disk_folder,
                                                const std::vector<WantedFile>& wanted, std::size_t& budget) {
  auto fd = root.open_dir(disk_folder);
  if (!fd) return {Look::NotThere, {}};
  struct Candidate {
    UniqueFd fd;
    ItemKey key;
  };
  std::vector<Candidate> candidates;
  {
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return {Look::NotThere, {}};
    fd->release();
    while (const dirent* e = ::readdir(dir)) {
      if (core::is_valid_utf8(e->d_name)) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      UniqueFd sub(::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) continue;
      candidates.push_back(
          Candidate{std::move(sub), ItemKey{static_cast<std::uint64_t>(st.st_ino), identity_stamp(::dirfd(dir), e->d_name)}});
    }
    ::closedir(dir);
  }
  bool ran_out = false;
  for (const auto& c : candidates) {
    const Look look = holds_at_places(c.fd.get(), wanted, budget);
    if (look == Look::Found) return {Look::Found, c.key};
    if (look == Look::OutOfBudget) return {Look::OutOfBudget, {}};
  }
  std::unordered_map<std::uint64_t, const WantedFile*> by_ino;
  for (const auto& f : wanted) by_ino.emplace(f.ino, &f);
  for (auto& c : candidates) {
    const ItemKey key = c.key;
    const Look look = holds_anywhere(std::move(c.fd), by_ino, budget);
    if (look == Look::Found) return {Look::Found, key};
    if (look == Look::OutOfBudget) ran_out = true;
  }
  return {ran_out ? Look::OutOfBudget : Look::NotThere, {}};
}

}  // namespace

PathSet learn_held_folder_inodes(RoundWork& w, const ForeignNames& foreign, std::size_t budget) {
  PathSet undecided;
  if (foreign.by_folder.empty()) return undecided;
  BaseMap& entries = w.ctx.state.entries;
  for (auto& [key, base] : entries) {
    if (!base.dir || key_of(base).known()) continue;
    const auto l = w.local.find(key);
    if (l == w.local.end() || !l->second.dir) continue;
    const auto beside = foreign.by_folder.find(std::string(parent_path(key)));
    if (beside == foreign.by_folder.end() ||
        std::none_of(beside->second.begin(), beside->second.end(), [](const ForeignItem& i) { return i.dir; })) {
      continue;
    }
    // The folder here that still holds one of its files is the synced one.
    std::vector<WantedFile> wanted;
    bool here = false;
    const std::string below = key + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = w.local.find(it->first);
      if (at != w.local.end() && at->second.ino == it->second.ino &&
          (it->second.birth == 0 || at->second.birth == it->second.birth)) {
        here = true;
        break;
      }
      wanted.push_back(WantedFile{it->first.substr(below.size()), it->second.ino, it->second.birth, it->second.size});
    }
    if (here || wanted.empty()) continue;
    const auto [look, found] = foreign_folder_holding(w.root, disk_parent(key, w.local), wanted, budget);
    if (look == Look::Found) {
      base.ino = found.ino;
      base.birth = found.birth;
    } else if (look == Look::OutOfBudget) {
      // Not known either way: the synced folder may be there. Held, never
      // deleted on a guess; the next round looks again.
      undecided.insert(key);
    }
  }
  return undecided;
}

namespace {

constexpr std::string_view kAsideMark = ".zelvane-moving-";
constexpr std::size_t kAsideHex = 8;

// A name a node is given on the server while another takes its place (a
// swap, a rotation, a file renamed over another), unique enough that no
// user's name meets it.
std::string aside_name(std::string_view name) {
  std::random_device random;
  char hex[kAsideHex + 1] = {};
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
  return std::string(name) + std::string(kAsideMark) + hex;
}

}  // namespace

bool within_aside(std::string_view key) {
  for (std::string_view rest = key; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    const auto mark = name.rfind(kAsideMark);
    if (mark != std::string_view::npos && mark > 0 && name.size() == mark + kAsideMark.size() + kAsideHex &&
        is_aside_of(name, name.substr(0, mark))) {
      return true;
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return false;
}

bool is_aside_of(std::string_view aside, std::string_view key) {
  if (parent_path(aside) != parent_path(key)) return false;
  const std::string_view name = last_component(aside);
  const std::string_view own = last_component(key);
  if (name.size() != own.size() + kAsideMark.size() + kAsideHex || !name.starts_with(own) ||
      name.substr(own.size(), kAsideMark.size()) != kAsideMark) {
    return false;
  }
  const std::string_view hex = name.substr(own.size() + kAsideMark.size());
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<void, SyncError> send_local_moves(RoundWork& w) {
  PairState& state = w.ctx.state;
  PathSet moved;
  // The folder moves carried so far, in order: an item that was in one
  // is at its new place below it now, and may have moved on from there.
  std::vector<std::pair<std::string, std::string>> carried;
  const auto now_at = [&](const std::string& p) {
    std::string at = p;
    for (const auto& [from, to] : carried) {
      if (is_same_or_under(at, from)) at = to + at.substr(from.size());
    }
    return at;
  };

  // The server's folder for the key's parent; a folder new here that the
  // key was moved into is made there first (and those above it), as
  // reconciliation would make it, so that the move can be sent.
  std::function<std::expected<std::optional<std::string>, SyncError>(std::string_view)> remote_parent_made =
      [&](std::string_view q) -> std::expected<std::optional<std::string>, SyncError> {
    if (auto id = remote_parent_id(w.ctx.pair.remote_id, w.remote, q)) return id;
    const std::string parent(parent_path(q));
    const auto l = w.local.find(parent);
    if (parent.empty() || l == w.local.end() || !l->second.dir || state.entries.contains(parent) ||
        w.remote.contains(parent)) {
      return std::optional<std::string>();
    }
    auto above = remote_parent_made(parent);
    if (!above || !*above) return above;
    if (auto made = upload_new_item(w, parent, l->second); !made) {
      if (is_fatal(made.error(), false)) return std::unexpected(made.error());
      return std::optional<std::string>();
    }
    return remote_parent_id(w.ctx.pair.remote_id, w.remote, q);
  };

  const auto send = [&](const std::string& id, const std::string& p, const std::string& q,
                        const std::string& disk_name) -> std::expected<std::optional<std::string>, SyncError> {
    auto made = remote_parent_made(q);
    if (!made) return std::unexpected(made.error());
    const auto& parent_id = *made;
    if (!parent_id) return std::optional<std::string>();
    std::optional<std::string> new_parent, new_name;
    if (parent_path(p) != parent_path(q)) new_parent = *parent_id;
    if (last_component(p) != last_component(q)) new_name = disk_name;
    auto r = update_remote_node(w.ctx.session, id, new_parent, new_name);
    if (!r) {
      if (is_fatal(r.error(), false)) return std::unexpected(SyncError::from_tarsel(r.error()));
      return std::optional<std::string>();
    }
    return parent_id;
  };

  // Node id -> its path in the remote map, kept as nodes move below.
  std::unordered_map<std::string, std::string> where;
  for (const auto& [path, node] : w.remote) where.emplace(node->id, path);

  // The server's node at p is at q now, with all below it: the bases, the
  // remote map, the tree and the held paths follow.
  const auto follow_node = [&](const std::string& id, const std::string& p, const std::string& q,
                               const std::string& parent_id, const std::string& name) {
    rekey_entries(state.entries, p, q);
    for (const auto& key : keys_under(w.remote, p)) {
      auto node = w.remote.extract(key);
      node.key() = q + key.substr(p.size());
      where[node.mapped()->id] = node.key();
      w.remote.insert_or_assign(node.key(), std::move(node.mapped()));
    }
    // A held item inside went along with its folder, and stays held there.
    const std::string below = p + "/";
    const auto first = w.shadowed.lower_bound(below);
    auto last = first;
    while (last != w.shadowed.end() && last->starts_with(below)) ++last;
    std::vector<std::string> held(first, last);
    w.shadowed.erase(first, last);
    for (const auto& key : held) w.shadowed.insert(q + key.substr(p.size()));
    if (auto t = state.tree.find(id); t != state.tree.end()) {
      t->second.parent_id = parent_id;
      t->second.name = name;
    }
  };

  // The round's deletions may go ahead as the guard will judge them, with
  // `more` deletions besides those the scan shows (judged once, before any
  // move is carried, so it counts moved items as deleted: it errs towards
  // waiting).
  std::optional<std::size_t> deletions_seen;
  const auto deletions_may_go = [&](std::size_t more) {
    if (w.ctx.decision == DeleteDecision::Delete) return true;
    if (!deletions_seen) {
      std::size_t count = 0;
      OrderedLookup local(w.local);
      OrderedLookup remote(w.remote);
      for (const auto& [path, base] : state.entries) {
        if (!within_any(path, w.shadowed) && vanished_locally(path, base, local, remote)) ++count;
      }
      deletions_seen = count;
    }
    return *deletions_seen + more <= std::max(state.entries.size() / 4, kMinDeleteLimit);
  };

  // Items whose node is to follow them, by node id: where the item is.
  // Carried in chains: a node whose place another item took waits until
  // that one's node has left it, so a node is set aside only where the
  // moves close a ring (a swap, a rotation), and a node whose item is gone
  // is deleted under its own name before another takes its place. A chain
  // is sent whole or not at all: when the server refuses a step, the steps
  // sent before are taken back at once, and every place of the chain waits
  // for the next round as it is, so that no node is ever left with a
  // set-aside name or given another item's bytes.
  enum class Carry { Done, Skipped, Later, Refused };
  struct Sent {
    std::string id, from, to;
    std::string name;  // the node's name before
    bool counted = false;
    bool dir = false;
  };
  std::unordered_map<std::string, std::string> pending;  // node id -> its item's place
  std::unordered_set<std::string> given_up;
  std::unordered_set<std::string> busy;  // the chain being carried
  std::vector<Sent> log;
  std::vector<std::string> touched;
  std::vector<std::string> chain_conflicts;
  bool last_pass = false;
  std::size_t replaced = 0;

  // Sends the node at p to q under `name`, recording the way back.
  const auto send_logged = [&](const std::string& id, const std::string& p, const std::string& q,
                               const std::string& name, bool counted, bool dir) -> std::expected<bool, SyncError> {
    const auto t = state.tree.find(id);
    const std::string before = t != state.tree.end() ? t->second.name : std::string(last_component(p));
    auto sent = send(id, p, q, name);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return false;
    follow_node(id, p, q, **sent, name);
    log.push_back(Sent{id, p, q, before, counted, dir});
    if (counted) {
      ++w.stats.moved;
      moved.insert(q);
      moved.insert(p);
      if (dir) carried.emplace_back(p, q);
    }
    return true;
  };

  // Takes back what the chain sent, last first, as far as the server lets.
  const auto undo_chain = [&] {
    while (!log.empty()) {
      const Sent s = log.back();
      auto back = send(s.id, s.to, s.from, s.name);
      if (!back || !*back) return;
      follow_node(s.id, s.to, s.from, **back, s.name);
      log.pop_back();
      if (!s.counted) continue;
      --w.stats.moved;
      moved.erase(s.to);
      moved.erase(s.from);
      if (s.dir && !carried.empty()) carried.pop_back();
    }
  };

  // The synced node at q whose item is gone (the user put another in its
  // place): deleted on the server under its own name, as the deletions
  // would, once nothing of it is still to move and the deletions may go.
  // Changed on the server since (an edit, or new content in a folder), it
  // is kept there under a conflict copy's name instead, and comes down so.
  const auto delete_replaced = [&](const RNode& other, const std::string& q) -> std::expected<bool, SyncError> {
    if (!last_pass) return false;
    if (within_any(q, w.shadowed) || within_any(q, w.twins)) return false;
    const auto ob = state.entries.find(q);
    bool news = ob == state.entries.end() || ob->second.dir != other.is_folder();
    if (!news && other.is_folder()) {
      if (!w.hidden_holders) {
        w.hidden_holders = folders_with_hidden_nodes(state.tree, w.ctx.pair.remote_id, w.remote);
      }
      news = remote_subtree_changed(state.entries, q, w.remote) || w.hidden_holders->contains(other.id);
    } else if (!news) {
      news = other.sha256 != ob->second.sha;
    }
    if (news) {
      const std::string name = conflict_name_for(w, other.name);
      const std::string to = join_rel(parent_path(q), nfc_name(name));
      if (w.remote.contains(to) || state.entries.contains(to) || w.local.contains(to)) return false;
      auto sent = send_logged(other.id, q, to, name, false, other.is_folder());
      if (!sent) return std::unexpected(sent.error());
      if (*sent) chain_conflicts.push_back(name);
      return *sent;
    }
    if (!deletions_may_go(replaced + 1)) return false;
    if (other.is_folder()) {
      for (const auto& [id, to] : pending) {
        const auto at = where.find(id);
        if (at != where.end() && is_same_or_under(at->second, q)) return false;
      }
      for (const auto& id : given_up) {
        const auto at = where.find(id);
        if (at != where.end() && is_same_or_under(at->second, q)) return false;
      }
    }
    auto done = delete_remote_node(w.ctx.session, other.id);
    if (!done) {
      if (is_fatal(done.error(), false)) return std::unexpected(SyncError::from_tarsel(done.error()));
      return false;
    }
    ++replaced;
    ++w.stats.deleted_remote;
    forget_base_subtree(state.entries, q);
    for (const auto& key : keys_under(w.remote, q)) {
      where.erase(w.remote.at(key)->id);
      w.remote.erase(key);
    }
    return true;
  };

  std::function<std::expected<Carry, SyncError>(const std::string&)> carry_node =
      [&](const std::string& id) -> std::expected<Carry, SyncError> {
    const auto f = pending.find(id);
    if (f == pending.end()) return given_up.contains(id) ? Carry::Refused : Carry::Done;
    const std::string q = f->second;
    const auto r0 = where.find(id);
    const auto l = w.local.find(q);
    const auto settle = [&](Carry c) {
      pending.erase(id);
      if (c != Carry::Done) given_up.insert(id);
      busy.erase(id);
      return c;
    };
    if (r0 == where.end() || l == w.local.end()) return settle(Carry::Skipped);
    {
      const std::string& p = r0->second;
      const auto b = state.entries.find(p);
      if (p == q || b == state.entries.end() || b->second.id != id) return settle(Carry::Skipped);
      touched.push_back(p);
      touched.push_back(q);
      if (within_any(p, w.kept_prefixes) || within_any(q, w.kept_prefixes)) return settle(Carry::Refused);
    }
    busy.insert(id);
    bool displaced = false;
    if (const auto r = w.remote.find(q); r != w.remote.end()) {
      const RNode* other = r->second;
      const auto ob = state.entries.find(q);
      // New on the server: reconciliation keeps both.
      if (ob == state.entries.end() || ob->second.id != other->id) return settle(Carry::Skipped);
      displaced = true;
      if (busy.contains(other->id)) {
        // The ring closes here: the node at q, whose own move waits for this
        // one, stands aside meanwhile.
        const std::string name = aside_name(other->name);
        const std::string aside = join_rel(parent_path(q), nfc_name(name));
        if (w.remote.contains(aside) || state.entries.contains(aside)) return settle(Carry::Refused);
        auto sent = send_logged(other->id, q, aside, name, false, ob->second.dir);
        if (!sent) return std::unexpected(sent.error());
        if (!*sent) return settle(Carry::Refused);
      } else if (pending.contains(other->id) || given_up.contains(other->id)) {
        auto sub = carry_node(other->id);
        if (!sub) return std::unexpected(sub.error());
        if (*sub == Carry::Later) {
          busy.erase(id);
          return Carry::Later;
        }
        if (*sub != Carry::Done) return settle(Carry::Refused);
      } else {
        if (!last_pass) {
          busy.erase(id);
          return Carry::Later;
        }
        auto gone = delete_replaced(*other, q);
        if (!gone) return std::unexpected(gone.error());
        if (!*gone) return settle(Carry::Refused);
      }
      if (w.remote.contains(q)) return settle(Carry::Refused);
    }
    const std::string p = where.at(id);
    const std::string disk_name(last_component(l->second.disk_path(q)));
    auto sent = send_logged(id, p, q, disk_name, true, l->second.dir);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return settle(displaced || !log.empty() ? Carry::Refused : Carry::Skipped);
    return settle(Carry::Done);
  };

  // One chain from the item's node on; what it could not finish is taken
  // back, and its places wait.
  const auto carry_chain = [&](const std::string& id) -> std::expected<void, SyncError> {
    log.clear();
    touched.clear();
    busy.clear();
    chain_conflicts.clear();
    auto out = carry_node(id);
    if (out && *out != Carry::Refused) {
      w.stats.conflicts.insert(w.stats.conflicts.end(), chain_conflicts.begin(), chain_conflicts.end());
      return {};
    }
    undo_chain();
    if (!out) return std::unexpected(out.error());
    for (const auto& path : touched) w.kept_prefixes.insert(path);
    return {};
  };

  // Items that went elsewhere, found by their identity (the inode with its
  // stamp, which the disk gives no other item): wherever the user moved
  // them, also onto another synced item's place, each takes its own node
  // along. An item whose identity is not known is never paired this way;
  // it is new, and what it replaced is deleted.
  {
    struct Found {
      std::string id;
      std::string to;
      std::size_t depth = 0;
    };
    std::vector<Found> found;
    const auto files = identities_of(w.local, false);
    const auto folders = identities_of(w.local, true);
    std::vector<std::pair<std::string, std::string>> aligned;  // base key -> the node's place
    std::vector<std::string> back;                             // set aside, their items gone
    // A file whose place holds a new file (saved by writing a new one and
    // renaming it over) was edited; only when another synced file took its
    // place is it moved, as its identity tells.
    std::unordered_set<ItemKey, ItemKeyHash> synced_files;
    for (const auto& [p, b] : state.entries) {
      if (!b.dir && key_of(b).known()) synced_files.insert(key_of(b));
    }
    for (const auto& [p, b] : state.entries) {
      if (!key_of(b).known() || within_any(p, w.shadowed) || within_any(p, w.twins) ||
          within_any(p, w.kept_prefixes)) {
        continue;
      }
      const auto r = where.find(b.id);
      if (r == where.end()) continue;
      const std::string& at = r->second;
      const auto& ids = b.dir ? folders : files;
      const auto l = ids.find(key_of(b));
      const std::string* q = l == ids.end() ? nullptr : &l->second->first;
      // The node is where its base is, or set aside for a move a round
      // stopped in, or already with its item (a move sent, its round
      // stopped before the state was saved).
      const bool aside = is_aside_of(at, p);
      if (at != p && !aside && (q == nullptr || *q != at)) continue;
      if (aside && q == nullptr && !w.remote.contains(p)) {
        // Set aside for another item that took its place, in a round that
        // stopped there: back under its own name first, so that it goes to
        // the trash under that name once the other item's node is there.
        back.push_back(b.id);
        continue;
      }
      if (at != p) aligned.emplace_back(p, at);
      bool takes_node = q != nullptr && *q != at && !within_any(*q, w.twins);
      if (takes_node && !b.dir) {
        const auto here = w.local.find(p);
        takes_node = here == w.local.end() || here->second.dir || synced_files.contains(key_of(here->second));
      }
      if (takes_node) {
        found.push_back(Found{b.id, *q, static_cast<std::size_t>(std::count(q->begin(), q->end(), '/'))});
      }
    }
    for (const auto& id : back) {
      const std::string at = where.at(id);
      const auto t = state.tree.find(id);
      if (t == state.tree.end() || t->second.name.size() <= kAsideMark.size() + kAsideHex) continue;
      const std::string own = t->second.name.substr(0, t->second.name.size() - kAsideMark.size() - kAsideHex);
      const auto b = state.entries.find(join_rel(parent_path(at), nfc_name(own)));
      if (b == state.entries.end() || b->second.id != id) continue;
      const std::string p = b->first;
      auto sent = send(id, at, p, own);
      if (!sent) return std::unexpected(sent.error());
      if (*sent) follow_node(id, at, p, **sent, own);
    }
    // The bases of nodes left aside or moved in a stopped round go where
    // the nodes are: a node aside whose item is nowhere is then a deletion.
    // Those aside first, as their names are free.
    std::stable_partition(aligned.begin(), aligned.end(),
                          [](const auto& a) { return is_aside_of(a.second, a.first); });
    for (const auto& [p, at] : aligned) {
      const auto b = state.entries.find(p);
      if (b == state.entries.end() || state.entries.contains(at)) continue;
      rekey_entries(state.entries, p, at);
    }
    // Shallowest destination first, so a folder moved into one that moved
    // too finds that one's node there, never a folder made for it. Chains
    // that end in a node to delete go last, once everything else moved.
    std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.depth < y.depth; });
    for (const auto& f : found) pending.emplace(f.id, f.to);
    for (const bool last : {false, true}) {
      last_pass = last;
      for (const auto& f : found) {
        if (!pending.contains(f.id)) continue;
        if (auto done = carry_chain(f.id); !done) return std::unexpected(done.error());
      }
    }
  }

  std::vector<std::pair<std::string, Base>> vanished;
  {
    OrderedLookup local(w.local);
    OrderedLookup remote(w.remote);
    for (const auto& [path, base] : state.entries) {
      if (within_any(path, w.shadowed) || within_any(path, w.kept_prefixes)) continue;
      if (vanished_locally(path, base, local, remote)) vanished.emplace_back(path, base);
    }
  }
  std::vector<std::pair<std::string, LocalEntry>> appeared;
  {
    OrderedLookup bases(state.entries);
    OrderedLookup remote(w.remote);
    for (const auto& [path, entry] : w.local) {
      if (appeared_locally(path, bases, remote) && !within_any(path, w.kept_prefixes)) {
        appeared.emplace_back(path, entry);
      }
    }
  }
  // Still new here: a folder moved before may have brought a base to it.
  const auto still_new = [&](const std::string& q) {
    return !moved.contains(q) && !state.entries.contains(q) && !w.remote.contains(q);
  };
  // Where a vanished item's base is now, when it is still to be paired.
  const auto unpaired = [&](const std::string& p) -> std::optional<std::string> {
    const std::string at = now_at(p);
    if (at == p) {
      if (within_any(p, moved)) return std::nullopt;
    } else if (w.local.contains(at)) {
      return std::nullopt;
    }
    if (!state.entries.contains(at)) return std::nullopt;
    return at;
  };

  // Files whose identity told nothing: the same content at a new place is
  // the file moved (its content, never a name, is the proof).
  HashCache hashes;
  for (const auto& [vanished_at, b] : vanished) {
    if (b.dir) continue;
    const auto at = unpaired(vanished_at);
    if (!at) continue;
    const std::string& p = *at;
    for (const auto& [q, l] : appeared) {
      if (l.dir || l.size != b.size || !still_new(q)) continue;
      auto hashed = file_hash(w.root, l.disk_path(q), hashes);
      if (!hashed) return std::unexpected(hashed.error());
      if (hashed->sha != b.sha) continue;
      const std::string disk_name(last_component(l.disk_path(q)));
      auto sent = send(b.id, p, q, disk_name);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) break;
      ++w.stats.moved;
      state.entries.erase(p);
      if (auto t = state.tree.find(b.id); t != state.tree.end()) {
        t->second.parent_id = **sent;
        t->second.name = disk_name;
      }
      if (auto r = w.remote.find(p); r != w.remote.end()) {
        const RNode* node = r->second;
        w.remote.erase(r);
        w.remote.insert_or_assign(q, node);
      }
      record_file_base(w.ctx.state, q, b.id, b.sha, hashed->seen);
      moved.insert(q);
      break;
    }
  }
  // A server move inside a folder the user moved too waited for that
  // folder's node to follow it: carried now that the paths agree.
  if (!carried.empty()) apply_remote_moves(w);
  return {};
}

}  // namespace zelvane::sync
