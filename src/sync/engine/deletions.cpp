#include "sync/engine/deletions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/text.hpp"
#include "sync/engine/items.hpp"
#include "sync/local/act_log.hpp"
#include "sync/local/trash.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/identity.hpp"
#include "vaulto/node_id.hpp"
#include "sync/remote/own_names.hpp"
#include "sync/remote/transfers.hpp"
#include "sync/remote/request.hpp"

namespace zelvane::sync {

net::TarselResult<void> delete_remote_node(const net::TarselSession& session, std::string_view id) {
  if (auto ok = vaulto::check_node_id(id); !ok) return std::unexpected(ok.error());
  auto answer = send_checked(session, net::tarsel_request(session, "DELETE", vaulto::node_path(id)));
  if (!answer && answer.error().kind != net::TarselError::Kind::NotFound) return std::unexpected(answer.error());
  return {};
}

namespace {

// The names of folders on disk by their NFC form, as the deletions look for
// items put back since the walk. A name may be spelled on disk in any form
// that normalises to its key (decomposed, or partly so), which no stat of a
// spelling made up here finds; listing the folder does. A listing is used
// again only while the folder is the one listed and unchanged since: same
// inode, same change and modification times, and listed after both had
// passed on the coarse clock, so a change made later moves one of them.
class FolderNames {
 public:
  explicit FolderNames(const SafeRoot& root) : root_(root) {}

  // Whether the folder (its path on disk) holds an item under a name whose
  // NFC form is `key_name`. A folder that cannot be read holds nothing.
  bool holds(const std::string& disk_folder, const std::string& key_name) {
    auto fd = root_.open_dir(disk_folder);
    if (!fd) return false;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return false;
    const Look look{static_cast<std::uint64_t>(st.st_ino), mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                    mtime_ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), identity_stamp(fd->get(), "")};
    auto& known = listed_[disk_folder];
    if (!known.usable || known.look != look) known = list(std::move(*fd), look);
    return known.names.contains(key_name);
  }

 private:
  struct Look {
    std::uint64_t ino = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    // A folder removed and another made may have its inode and, within one
    // clock tick, its times.
    std::uint64_t birth = 0;
    bool operator==(const Look&) const = default;
  };
  struct Listing {
    Look look;
    bool usable = false;
    std::set<std::string> names;
  };

  static Listing list(UniqueFd fd, const Look& look) {
    Listing out;
    out.look = look;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t listed_at = mtime_ns(now.tv_sec, now.tv_nsec);
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return out;
    fd.release();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || !core::is_valid_utf8(name)) continue;
      out.names.insert(nfc_name(name));
    }
    ::closedir(dir);
    out.usable = listed_at > look.mtime && listed_at > look.ctime;
    return out;
  }

  const SafeRoot& root_;
  std::map<std::string, Listing> listed_;
};

// Whether an item is at the path on disk now, under any spelling of its
// name that normalises to the key's, in its folder as spelled on disk.
bool back_since_walk(const RoundWork& w, FolderNames& folders, const std::string& p) {
  if (w.root.stat(p)) return true;
  return folders.holds(disk_parent(p, w.local), std::string(last_component(p)));
}

// Whether what stands at a place the walk saw empty is another file than
// the synced one: neither its lasting identity nor its bytes are the base's.
// The user removed the synced file (its bytes may live on elsewhere here, as
// a copy with a node of its own) and saved a new one there while the round
// waited; taken for the node's next version, one node would hold two files.
// A file that cannot be read under its key's spelling, or a folder, proves
// nothing either way and is left for the next round as before.
bool another_file_back(RoundWork& w, const std::string& p) {
  const auto b = w.ctx.state.entries.find(p);
  if (b == w.ctx.state.entries.end() || b->second.dir) return false;
  const std::string disk = join_rel(disk_parent(p, w.local), last_component(p));
  HashCache fresh;  // the round's cache never saw what stands there now
  const auto hashed = file_hash(w.root, disk, fresh);
  if (!hashed) return false;
  if (key_of(b->second).known() && ItemKey{hashed->seen.ino, hashed->seen.birth} == key_of(b->second)) return false;
  return hashed->sha != b->second.sha;
}

// A node to delete at a set-aside name (left so by a ring a round stopped
// in, its item now gone) first takes its own name back, or a conflict
// copy's name beside it where the server holds that place, so that no name
// of the client's own reaches the server's trash. A node inside a folder at
// such a name is not deleted: the folder's own ring brings it home. Gives
// whether the deletion may go.
std::expected<bool, SyncError> name_of_its_own(RoundWork& w, const std::string& p, const std::string& id) {
  const std::string_view aside = last_component(p);
  if (!is_set_aside_name(aside) || within_aside(parent_path(p))) return false;
  const std::string parent(parent_path(p));
  std::string name(name_before_aside(aside));
  if (w.remote.contains(join_rel(parent, nfc_name(name)))) {
    const std::string copy = conflict_name_for(w, name);
    name = copy;
    for (unsigned n = 2; w.remote.contains(join_rel(parent, nfc_name(name))) && n < 100; ++n) {
      name = numbered_variant(copy, n);
    }
  }
  auto renamed = update_remote_node(w.ctx.session, id, std::nullopt, name);
  if (!renamed) {
    if (is_fatal(renamed.error(), false)) return std::unexpected(SyncError::from_tarsel(renamed.error()));
    return false;
  }
  if (auto t = w.ctx.state.tree.find(id); t != w.ctx.state.tree.end()) t->second.name = name;
  return true;
}

}  // namespace

std::expected<void, SyncError> send_remote_deletions(RoundWork& w) {
  auto queue = w.deletion_queue;
  std::sort(queue.begin(), queue.end());
  PathSet deleted;
  FolderNames folders(w.root);
  BaseMap& entries = w.ctx.state.entries;
  for (const auto& [p, id] : queue) {
    if (within_any(p, deleted)) {
      entries.erase(p);
      continue;
    }
    // The walk saw it gone, and the round has waited on the server since:
    // back at its place now (restored, or moved back), it stays on the server
    // for the next round to see what it is. Another file saved there instead
    // leaves the node to go as the walk saw it; the file stays where the user
    // put it, and the next round, finding no base there, sends it up as new.
    if (!w.local.contains(p) && back_since_walk(w, folders, p)) {
      if (!another_file_back(w, p)) {
        ++w.stats.skipped;
        continue;
      }
      log_file_act(FileAct::SentAsNew, "send_remote_deletions", join_rel(disk_parent(p, w.local), last_component(p)));
    }
    // A node at a set-aside name goes to the trash under a name of its own.
    if (within_aside(p)) {
      auto named = name_of_its_own(w, p, id);
      if (!named) return std::unexpected(named.error());
      if (!*named) {
        ++w.stats.skipped;
        continue;
      }
    }
    auto done = delete_remote_node(w.ctx.session, id);
    if (!done) {
      if (is_fatal(done.error(), false)) return std::unexpected(SyncError::from_tarsel(done.error()));
      w.stats.errors.push_back(p + ": " + done.error().text());
      continue;
    }
    ++w.stats.deleted_remote;
    forget_base_subtree(entries, p);
    deleted.insert(p);
    // A file the user put where the deleted node's file was (which node's
    // file it is could not be proven) stays there and goes up now as the new
    // item it is, so the other devices see the place as the user left it.
    if (const auto here = w.local.find(p); here != w.local.end() && !here->second.dir) {
      const LocalEntry item = here->second;
      if (auto up = upload_new_item(w, p, item); !up) {
        if (is_fatal(up.error(), false)) return up;
        w.stats.errors.push_back(p + ": " + up.error().text());
      }
    }
  }
  return {};
}

void purge_trash(RoundWork& w) {
  const std::int64_t now = unix_seconds(w.clock.now());
  if (!trash_purge_due(now, w.ctx.state.trash_purged)) return;
  w.ctx.state.trash_purged = now;
  const std::string meta(kMetaDirName);
  const std::string trash = meta + "/trash";
  auto fd = w.root.open_dir(trash);
  if (!fd) return;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return;
  fd->release();
  std::vector<std::string> expired;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!core::is_valid_utf8(name)) continue;
    const auto when = trash_folder_time(name);
    if (!when || !trash_folder_expired(now, *when)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    expired.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : expired) (void)w.root.remove_tree(trash + "/" + name);
  (void)w.root.remove_tree(meta + "/tmp");
}

}  // namespace zelvane::sync
