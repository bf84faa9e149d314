#include "sync/engine/deletions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "sync/engine/items.hpp"
#include "sync/local/trash.hpp"
#include "vaulto/node_id.hpp"
#include "sync/remote/request.hpp"

namespace zelvane::sync {

net::TarselResult<void> delete_remote_node(const net::TarselSession& session, std::string_view id) {
  if (auto ok = vaulto::check_node_id(id); !ok) return std::unexpected(ok.error());
  auto answer = send_checked(session, net::tarsel_request(session, "DELETE", vaulto::node_path(id)));
  if (!answer && answer.error().kind != net::TarselError::Kind::NotFound) return std::unexpected(answer.error());
  return {};
}

namespace {

// Whether an item is at the path on disk now, under any spelling it had: the
// key's (NFC), or the server's, which is how a synced item was spelled here
// (uploads send the name on disk, downloads write the server's), so a file
// named decomposed and put back is found too.
bool back_since_walk(const RoundWork& w, const std::string& p, const std::string& id) {
  if (w.root.stat(p)) return true;
  const std::string parent = disk_parent(p, w.local);
  const std::string as_key = join_rel(parent, last_component(p));
  if (as_key != p && w.root.stat(as_key)) return true;
  const auto node = w.ctx.state.tree.find(id);
  if (node == w.ctx.state.tree.end() || !usable_remote_name(node->second.name)) return false;
  const std::string as_server = join_rel(parent, node->second.name);
  return as_server != p && as_server != as_key && w.root.stat(as_server);
}

}  // namespace

std::expected<void, SyncError> send_remote_deletions(RoundWork& w) {
  auto queue = w.deletion_queue;
  std::sort(queue.begin(), queue.end());
  PathSet deleted;
  BaseMap& entries = w.ctx.state.entries;
  for (const auto& [p, id] : queue) {
    if (within_any(p, deleted)) {
      entries.erase(p);
      continue;
    }
    // The walk saw it gone, and the round has waited on the server since:
    // back at its place now (restored, or saved anew), it stays on the server
    // for the next round to see what it is.
    if (!w.local.contains(p) && back_since_walk(w, p, id)) {
      ++w.stats.skipped;
      continue;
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
