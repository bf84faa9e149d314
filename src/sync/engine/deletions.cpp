#include "sync/engine/deletions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/text.hpp"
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
    if (!w.local.contains(p) && w.root.stat(p)) {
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
