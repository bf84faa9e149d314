#include "sync/engine/items.hpp"


#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/digest.hpp"
#include "core/i18n.hpp"
#include "sync/engine/sent_moves.hpp"
#include "sync/local/act_log.hpp"
#include "sync/local/conflicts.hpp"
#include "sync/local/trash.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/throttle.hpp"
#include "sync/remote/transfers.hpp"
#include "sync/remote/upload_slot.hpp"

namespace zelvane::sync {

namespace {

const std::string kTmpRel = std::string(kMetaDirName) + "/tmp";

std::expected<void, SyncError> sync_parent_folder(const SafeRoot& root, std::string_view rel) {
  const std::string parent(parent_path(rel));
  auto fd = root.open_dir(parent);
  if (!fd) return std::unexpected(sync_error_from_io(fd.error()));
  if (::fsync(fd->get()) != 0) return std::unexpected(sync_error_from_io(FsError{errno, "fsync " + parent}));
  return {};
}

// A new small file is read once: its hash is taken from the bytes the upload
// sends. Not for a large file, one with an upload to resume, or one written
// within the coarse clock's current tick (file_hash waits that out).
bool reads_once(const LocalEntry& local, const UploadSlot& slot, const FileIdentity& seen) {
  return local.size <= kResumableChunk && !slot.get() && seen.settled;
}

// The file's bytes and their hash, with the scan's identity, which the file
// still had after the last byte was read; req is filled for the upload.
net::TarselResult<HashedFile> read_once(const RoundWork& w, std::string_view key, const LocalEntry& local,
                                        const FileIdentity& seen, const Throttle& throttle, UploadRequest& req) {
  req.root = &w.root;
  req.disk_path = local.disk_path(key);
  req.size = local.size;
  req.mtime_ns = local.mtime;
  req.ino = local.ino;
  req.birth = local.birth;
  auto body = read_upload_body(req, throttle);
  if (!body) return std::unexpected(body.error());
  // One context per thread, set up again by finish(): making one costs more
  // than hashing a small file.
  thread_local core::Sha256 hasher;
  hasher.update(std::string_view(*body));
  HashedFile hashed{core::to_hex(hasher.finish()), seen};
  req.sha256 = hashed.sha;
  req.body = std::move(*body);
  return hashed;
}

// The download takes the place of a file whose stat cannot prove it holds
// `sha`: the file moves aside and is read there first. Gives whether the
// download is in place; when not, the place is left to the next round.
std::expected<bool, SyncError> replace_looked_aside(RoundWork& w, const std::string& tmp, const std::string& target,
                                                    const ItemStat& seen, const HexDigest& sha) {
  const LastLook look = last_look_of(w);
  auto aside = move_aside(w.aside_folder, target, seen);
  if (!aside) {
    const int code = aside.error().code;
    if (code == ESTALE || code == ENOENT || code == ENOTDIR) return false;
    return std::unexpected(sync_error_from_io(aside.error()));
  }
  if (look.moved_aside) look.moved_aside(target);
  const auto give_back = [&]() -> std::expected<bool, SyncError> {
    auto back = put_back(w.aside_folder, *aside, look.copy_name);
    if (!back) return std::unexpected(back.error());
    if (last_component(*back) != last_component(target)) look.kept_beside(*back);
    return false;
  };
  auto holds = holds_content(w.aside_folder, *aside, sha);
  if (!holds) {
    (void)give_back();
    return std::unexpected(holds.error());
  }
  if (!*holds) return give_back();
  if (auto renamed = w.root.rename_new(tmp, target); !renamed) {
    const int code = renamed.error().code;
    // Its folder renamed or removed meanwhile: the file goes back into it,
    // and the next round looks again.
    if (code == ENOENT || code == ENOTDIR) return give_back();
    if (code != EEXIST && code != ENOTEMPTY) {
      (void)give_back();
      return std::unexpected(sync_error_from_io(renamed.error()));
    }
    // Saved at its place since it moved aside: that save stays, and what
    // was there (the base's bytes) goes to the trash.
    auto trashed = move_to_sync_trash(w.root, target, w.clock, aside->aside);
    if (!trashed) return std::unexpected(trashed.error());
    log_file_act(FileAct::Trashed, "last_look", target, *trashed);
    return false;
  }
  // It held the base's bytes, which the server keeps: as a plain rename
  // over it would, the download takes their place.
  (void)drop_aside(w.aside_folder, *aside);
  return true;
}

void drop_local_below(LocalTree& local, std::string_view key) {
  for (const auto& k : keys_under(local, key)) {
    if (k != key) local.erase(k);
  }
}

}  // namespace

std::string disk_parent(std::string_view key, const LocalTree& local) {
  const std::string parent(parent_path(key));
  if (parent.empty()) return {};
  if (const auto it = local.find(parent); it != local.end()) return std::string(it->second.disk_path(it->first));
  return parent;
}

void rekey_entries(BaseMap& entries, std::string_view from, std::string_view to) {
  rekey_under(entries, from, to, [](const BaseMap::value_type&, const Base*) {});
}

UploadRequest upload_request(const RoundWork& w, std::string_view disk_path, const HashedFile& hashed) {
  UploadRequest req;
  req.root = &w.root;
  req.disk_path = disk_path;
  req.sha256 = hashed.sha;
  req.size = hashed.seen.size;
  req.mtime_ns = hashed.seen.mtime;
  req.ino = hashed.seen.ino;
  req.birth = hashed.seen.birth;
  return req;
}

std::string conflict_name_for(const RoundWork& w, std::string_view disk_name) {
  return conflict_file_name(disk_name, core::translate(w.ctx.lang, "conflict_suffix"), w.ctx.device,
                            w.clock.now());
}

std::optional<std::pair<std::string, std::string>> free_conflict_place(const RoundWork& w, std::string_view key,
                                                                       std::string_view name) {
  // A copy of the same name made in the same minute is kept beside it,
  // numbered, as conflict copies are.
  const std::string first = conflict_name_for(w, name);
  const auto taken = [&](const std::string& k) {
    return w.remote.contains(k) || w.ctx.state.entries.contains(k) || w.local.contains(k);
  };
  std::string copy = first;
  std::string copy_key = join_rel(parent_path(key), nfc_name(copy));
  for (unsigned n = 2; taken(copy_key) && n < 100; ++n) {
    copy = numbered_variant(first, n);
    copy_key = join_rel(parent_path(key), nfc_name(copy));
  }
  if (taken(copy_key)) return std::nullopt;
  return std::pair{std::move(copy), std::move(copy_key)};
}

// The items below a folder moved aside from `local_disk` (its key `key`) to
// `copy_disk` (its key `copy_key`), keyed and spelled as they now stand.
std::vector<std::pair<std::string, LocalEntry>> below_as_moved(const std::vector<std::pair<std::string, LocalEntry>>& below,
                                                               const std::string& key, const std::string& local_disk,
                                                               const std::string& copy_key,
                                                               const std::string& copy_disk) {
  std::vector<std::pair<std::string, LocalEntry>> out;
  out.reserve(below.size());
  for (const auto& [k, e] : below) {
    LocalEntry ne = e;
    const std::string nk = copy_key + k.substr(key.size());
    ne.disk_spelling = disk_spelling_for(nk, copy_disk + std::string(e.disk_path(k).substr(local_disk.size())));
    out.emplace_back(nk, std::move(ne));
  }
  return out;
}

LastLook last_look_of(RoundWork& w, std::string_view proven_key, const Base* proven) {
  LastLook look;
  look.digest_for = [&w, proven_key, proven](std::string_view key, const LocalEntry& seen) -> std::optional<HexDigest> {
    const Base* base = nullptr;
    if (proven != nullptr && key == proven_key) {
      base = proven;
    } else if (const auto b = w.ctx.state.entries.find(std::string(key)); b != w.ctx.state.entries.end()) {
      base = &b->second;
    }
    // No base proves nothing: an empty digest, which no file holds.
    if (base == nullptr || base->dir) return HexDigest{};
    if (w.proof.lasts_to_the_act(seen, *base)) return std::nullopt;
    return base->sha;
  };
  look.copy_name = [&w](std::string_view name) { return conflict_name_for(w, name); };
  look.kept_beside = [&w](std::string_view copy) { w.stats.conflicts.emplace_back(last_component(copy)); };
  look.moved_aside = w.ctx.aside_step;
  look.folder = &w.aside_folder;
  return look;
}

namespace {

// A folder node comes down as a folder made at its place; a file the scan saw
// there gives way to it through the trash, unless saved since.
std::expected<void, SyncError> download_folder(RoundWork& w, const std::string& key, const RNode& node,
                                               const std::optional<LocalEntry>& local, const std::string& target,
                                               std::string_view rule) {
  if (local && !local->dir) {
    auto moved = trash_if_as_walked(w.root, w.local, key, *local, last_look_of(w), w.clock, w.ctx.trash_step);
    if (!moved) return std::unexpected(moved.error());
    if (moved->outcome == TrashOutcome::Changed) {
      // Saved since the walk: the next round judges it again.
      ++w.stats.skipped;
      return {};
    }
    if (moved->outcome == TrashOutcome::Moved) log_file_act(FileAct::Trashed, rule, local->disk_path(key));
  }
  if (auto made = w.root.make_dirs(target); !made) {
    if (made.error().code == EEXIST || made.error().code == ENOTDIR) {
      // An item appeared in its place since the scan: the next round looks again.
      ++w.stats.skipped;
      return {};
    }
    return std::unexpected(sync_error_from_io(made.error()));
  }
  // Its inode tells it from a folder of a name sync cannot carry later.
  const auto made_dir = w.root.stat(target);
  const std::uint64_t ino = made_dir && made_dir->dir ? made_dir->ino : 0;
  const std::uint64_t birth = made_dir && made_dir->dir ? made_dir->birth : 0;
  w.ctx.state.entries.insert_or_assign(key, Base{node.id, true, {}, 0, 0, lasting_ino(ino, birth), birth});
  w.local.insert_or_assign(key, LocalEntry{disk_spelling_for(key, target), 0, 0, true, false, ino, birth});
  ++w.stats.downloaded;
  return {};
}

// What the stages of one file's download share: the item, where it goes,
// the file fetched, and what the place must still hold to be replaced.
struct FileDownload {
  const std::string& key;
  const RNode& node;
  const std::optional<LocalEntry>& local;
  const Base* proven;
  std::string_view rule;
  std::string target;
  DownloadedFile got;  // in the pair's temporary folder until put in place
  std::string tmp;     // its path from the root
  std::optional<ItemStat> seen;  // the file the scan saw at the place
  // The content the file at the place must still hold, where its stat
  // cannot prove it (content_proof.hpp); none where it can.
  std::optional<HexDigest> look_for;
};

// A stage that leaves the place to the next round says so; the download
// then counts as skipped and its temporary file goes.
enum class Placing { Go, LeftToNextRound };

// The node's bytes into a temporary file of the pair's own. The digest is
// checked as the bytes arrive; a mismatch is this item's error and leaves no
// temporary file.
std::expected<void, SyncError> fetch_to_temp(RoundWork& w, FileDownload& d) {
  if (auto made = w.root.make_dirs(kTmpRel); !made) return std::unexpected(sync_error_from_io(made.error()));
  auto got = download_to_temp(w.ctx.session, d.node.id, local_path(w.root.path(), kTmpRel), d.node.sha256.text(),
                              d.node.size, throttle_of(w.ctx.down_limiter));
  if (!got) return std::unexpected(SyncError::from_tarsel(got.error()));
  d.tmp = join_rel(kTmpRel, got->path.filename().string());
  d.got = std::move(*got);
  return {};
}

// Keeps a folder that gives way to the file as a conflict copy beside it;
// another node's file in it is left to that node, the rest goes up as new
// next round, as in any folder kept as a conflict copy.
std::expected<void, SyncError> keep_folder_as_copy(RoundWork& w, const FileDownload& d) {
  const std::string local_disk(d.local->disk_path(d.key));
  const auto place = free_conflict_place(w, d.key, last_component(local_disk));
  const std::string copy = place ? place->first : conflict_name_for(w, last_component(local_disk));
  auto moved = move_aside_as_conflict(w.root, local_disk, disk_parent(d.key, w.local), copy);
  if (!moved) return std::unexpected(moved.error());
  w.stats.conflicts.emplace_back(last_component(*moved));
  log_file_act(FileAct::KeptAsCopy, d.rule, local_disk, *moved);
  const std::string copy_key = join_rel(parent_path(d.key), nfc_name(std::string(last_component(*moved))));
  const auto theirs = leave_to_their_nodes(
      w, below_as_moved(local_descendants(w.local, d.key), d.key, local_disk, copy_key, *moved));
  if (!theirs) return std::unexpected(theirs.error());
  return {};
}

// A folder at the place gives way to the file; what changed inside it stays
// as a conflict copy rather than in the trash.
std::expected<Placing, SyncError> clear_folder_away(RoundWork& w, const FileDownload& d) {
  auto changed = local_subtree_changed(w.root, w.ctx.state.entries, d.key, w.local, w.hashes, w.proof);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto kept = keep_folder_as_copy(w, d); !kept) return std::unexpected(kept.error());
  } else {
    auto moved = trash_if_as_walked(w.root, w.local, d.key, *d.local, last_look_of(w), w.clock, w.ctx.trash_step);
    if (!moved) return std::unexpected(moved.error());
    if (moved->outcome == TrashOutcome::Changed) return Placing::LeftToNextRound;
    if (moved->outcome != TrashOutcome::Kept || !moved->left.empty()) {
      log_file_act(FileAct::Trashed, d.rule, d.local->disk_path(d.key));
    }
    if (moved->outcome == TrashOutcome::Kept) {
      // What the folder still holds (what sync never carried, or a save
      // since the walk) stays beside the file, in the folder renamed.
      if (auto kept = keep_folder_as_copy(w, d); !kept) return std::unexpected(kept.error());
    }
  }
  forget_base_subtree(w.ctx.state.entries, d.key);
  drop_local_below(w.local, d.key);
  w.local.erase(d.key);
  return Placing::Go;
}

// A file at the place is replaced only as the scan saw it, and, where its
// stat cannot prove it holds what `proven` held, only holding that content.
void what_the_place_must_hold(const RoundWork& w, FileDownload& d) {
  d.seen = as_seen(*d.local);
  if (d.proven == nullptr || d.proven->dir) {
    d.look_for = HexDigest{};  // nothing proven: no file holds an empty digest
  } else if (!w.proof.lasts_to_the_act(*d.local, *d.proven)) {
    d.look_for = d.proven->sha;
  }
}

std::expected<Placing, SyncError> make_parent_folder(RoundWork& w, const FileDownload& d) {
  const std::string parent(parent_path(d.target));
  if (parent.empty()) return Placing::Go;
  if (auto made = w.root.make_dirs(parent); !made) {
    // A file now where its folder goes: looked at again next round.
    if (made.error().code == EEXIST || made.error().code == ENOTDIR) return Placing::LeftToNextRound;
    return std::unexpected(sync_error_from_io(made.error()));
  }
  return Placing::Go;
}

// The fetched file takes the place: after a last look where the place's stat
// proves nothing, else by a rename over exactly what the scan saw (or onto
// a free place).
std::expected<Placing, SyncError> put_in_place(RoundWork& w, const FileDownload& d) {
  if (d.look_for) {
    auto placed = replace_looked_aside(w, d.tmp, d.target, *d.seen, *d.look_for);
    if (!placed) return std::unexpected(placed.error());
    return *placed ? Placing::Go : Placing::LeftToNextRound;
  }
  if (auto renamed = w.root.rename_over(d.tmp, d.target, d.seen); !renamed) {
    const int code = renamed.error().code;
    // The place changed since the scan: the next round looks again.
    if (code == EEXIST || code == ESTALE || code == ENOTEMPTY) return Placing::LeftToNextRound;
    return std::unexpected(sync_error_from_io(renamed.error()));
  }
  return Placing::Go;
}

// The place made ready and the fetched file put there, in that order; the
// first stage that leaves the place to the next round ends them.
std::expected<Placing, SyncError> place_download(RoundWork& w, FileDownload& d) {
  if (d.local && d.local->dir) {
    auto cleared = clear_folder_away(w, d);
    if (!cleared || *cleared != Placing::Go) return cleared;
  } else if (d.local) {
    what_the_place_must_hold(w, d);
  }
  auto parent = make_parent_folder(w, d);
  if (!parent || *parent != Placing::Go) return parent;
  return put_in_place(w, d);
}

// The file in place becomes the item's base.
std::expected<void, SyncError> record_download(RoundWork& w, const FileDownload& d) {
  if (d.local && !d.local->dir) log_file_act(FileAct::Replaced, d.rule, d.target);
  // The new name must be on disk before a saved state records it: a base
  // for a file the disk lost would read as the user's deletion.
  if (auto synced = sync_parent_folder(w.root, d.target); !synced) return std::unexpected(synced.error());
  // The file as written, not as found now: an edit since the rename must
  // not hide behind the downloaded content's hash.
  const DownloadedFile& got = d.got;
  record_file_base(w.ctx.state, d.key, d.node.id, got.sha256,
                   observed_identity(got.size, got.mtime_ns, got.ino, got.birth));
  note_sent_node(w, d.key);
  w.local.insert_or_assign(
      d.key, LocalEntry{disk_spelling_for(d.key, d.target), got.size, got.mtime_ns, false, false, got.ino, got.birth});
  w.brought_down.insert(d.key);
  ++w.stats.downloaded;
  return {};
}

}  // namespace

std::expected<void, SyncError> download_item(RoundWork& w, const std::string& key, const RNode& node,
                                             const std::optional<LocalEntry>& local, const Base* proven,
                                             std::string_view rule) {
  if (!usable_remote_name(node.name)) {
    w.stats.blocked_paths.push_back(key);
    return {};
  }
  // An item already here under another spelling of the name (the same NFC
  // form, as files from other systems often have) is the user's: what comes
  // down lands in it, never beside it as a second item of one key.
  std::string target = local && local->dir == node.is_folder() ? std::string(local->disk_path(key))
                                                               : join_rel(disk_parent(key, w.local), node.name);
  if (node.is_folder()) return download_folder(w, key, node, local, target, rule);

  FileDownload d{key, node, local, proven, rule, std::move(target), {}, {}, {}, {}};
  if (auto fetched = fetch_to_temp(w, d); !fetched) return fetched;
  auto placed = place_download(w, d);
  if (!placed || *placed != Placing::Go) {
    (void)w.root.remove_file(d.tmp);
    if (!placed) return std::unexpected(placed.error());
    ++w.stats.skipped;
    return {};
  }
  return record_download(w, d);
}

std::expected<void, SyncError> upload_new_item(RoundWork& w, const std::string& key, const LocalEntry& local) {
  PairState& state = w.ctx.state;
  const auto parent_id = remote_parent_id(w.ctx.pair.remote_id, w.remote, key);
  if (!parent_id) {
    ++w.stats.skipped;
    return {};
  }
  const std::string name(last_component(local.disk_path(key)));
  if (local.dir) {
    auto made = create_folder(w.ctx.session, *parent_id, name);
    if (!made) {
      if (made.error().kind == net::TarselError::Kind::Conflict) {
        ++w.stats.skipped;
        return {};
      }
      return std::unexpected(SyncError::from_tarsel(made.error()));
    }
    RNode in_tree = std::move(*made);
    state.entries.insert_or_assign(key, Base{in_tree.id, true, {}, 0, 0, lasting_ino(local.ino, local.birth), local.birth});
    note_sent_node(w, key);
    in_tree.parent_id = *parent_id;
    const std::string id = in_tree.id;
    const auto placed = state.tree.insert_or_assign(id, std::move(in_tree)).first;
    w.remote.insert_or_assign(key, &placed->second);
    ++w.stats.uploaded;
    return {};
  }

  if (const auto b = state.blocked.find(key);
      b != state.blocked.end() && b->second.size == local.size && b->second.mtime == local.mtime) {
    w.stats.blocked_paths.push_back(key);
    return {};
  }
  UploadSlot slot(pending_upload_for(state, key));
  const Throttle throttle = throttle_of(w.ctx.up_limiter);
  UploadRequest req;
  std::optional<HashedFile> hashed;
  // Judged before the file is read: from here on a write moves its time.
  const FileIdentity seen = observed_identity(local.size, local.mtime, local.ino, local.birth);
  if (reads_once(local, slot, seen)) {
    auto once = read_once(w, key, local, seen, throttle, req);
    if (!once) {
      // Saved again since the scan: the next round takes the new version.
      if (is_source_changed(once.error())) {
        ++w.stats.skipped;
        return {};
      }
      return std::unexpected(SyncError::from_io(once.error().message));
    }
    hashed = std::move(*once);
  } else {
    auto read = file_hash(w.root, local.disk_path(key), w.hashes);
    if (!read) return std::unexpected(read.error());
    if (!read->seen.same_file(local)) {
      ++w.stats.skipped;  // saved again since the scan
      return {};
    }
    hashed = std::move(*read);
    req = upload_request(w, local.disk_path(key), *hashed);
  }
  req.name = name;
  req.parent_id = *parent_id;
  auto up = upload_file(w.ctx.session, req, throttle, slot);
  record_upload_url(state, key, slot);
  if (!up) {
    const auto& e = up.error();
    if (e.kind == net::TarselError::Kind::Conflict || is_source_changed(e)) {
      ++w.stats.skipped;
      return {};
    }
    if (e.kind == net::TarselError::Kind::Http && e.status == 422 && e.message.find("/blocked") != std::string::npos) {
      state.blocked.insert_or_assign(key, BlockedMark{local.size, local.mtime});
      w.stats.blocked_paths.push_back(key);
      return {};
    }
    return std::unexpected(SyncError::from_tarsel(e));
  }
  state.blocked.erase(key);
  record_file_base(w.ctx.state, key, up->id, hashed->sha, hashed->seen);
  note_sent_node(w, key);
  RNode in_tree = std::move(*up);
  in_tree.parent_id = *parent_id;
  in_tree.sha256 = hashed->sha;
  const std::string id = in_tree.id;
  const auto placed = state.tree.insert_or_assign(id, std::move(in_tree)).first;
  w.remote.insert_or_assign(key, &placed->second);
  ++w.stats.uploaded;
  return {};
}

std::expected<void, SyncError> resolve_conflict(RoundWork& w, const std::string& key, const LocalEntry& local,
                                                const RNode& remote, bool local_only, std::string_view rule) {
  const std::string local_disk(local.disk_path(key));
  const auto place = free_conflict_place(w, key, last_component(local_disk));
  const std::string copy = place ? place->first : conflict_name_for(w, last_component(local_disk));
  // A numbered variant keeps a copy made on the disk since the walk.
  auto moved = move_aside_as_conflict(w.root, local_disk, disk_parent(key, w.local), copy);
  if (!moved) return std::unexpected(moved.error());
  const std::string copy_disk = *moved;
  log_file_act(FileAct::KeptAsCopy, rule, local_disk, copy_disk);
  const std::string copy_name(last_component(copy_disk));
  const std::string copy_key = join_rel(parent_path(key), nfc_name(copy_name));
  LocalEntry copy_entry = local;
  copy_entry.disk_spelling = disk_spelling_for(copy_key, copy_disk);

  const auto below = local_descendants(w.local, key);
  for (const auto& [k, _] : below) w.local.erase(k);
  w.local.erase(key);
  forget_base_subtree(w.ctx.state.entries, key);
  w.stats.conflicts.push_back(copy_name);

  w.local.insert_or_assign(copy_key, copy_entry);
  const auto moved_below = below_as_moved(below, key, local_disk, copy_key, copy_disk);
  for (const auto& [nk, ne] : moved_below) w.local.insert_or_assign(nk, ne);
  if (!local_only) {
    if (auto pushed = upload_new_item(w, copy_key, copy_entry); !pushed) return pushed;
    const auto theirs = leave_to_their_nodes(w, moved_below);
    if (!theirs) return std::unexpected(theirs.error());
    for (const auto& [nk, ne] : moved_below) {
      if (theirs->contains(nk)) continue;
      if (auto pushed = upload_new_item(w, nk, ne); !pushed) return pushed;
    }
  }
  return download_item(w, key, remote, std::nullopt);
}

}  // namespace zelvane::sync
