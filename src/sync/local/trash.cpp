#include "sync/local/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "sync/local/act_log.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/scan.hpp"

namespace zelvane::sync {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::filesystem::path sync_meta_path(const std::filesystem::path& root, std::string_view name) {
  return root / std::string(kMetaDirName) / std::string(name);
}

std::int64_t unix_seconds(core::SysTime t) noexcept {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return s < 0 ? 0 : s;
}

namespace {

constexpr std::int64_t kTrashFolderTries = 64;

// Places in the trash for the items of one removal, under one second's
// folder where it can be. Within one second a file "d" may be trashed and
// then an item below a folder "d": that second's folder then holds a file
// where a folder must go. The item goes into a later second's folder
// instead, keeping its whole path and a name the purge reads.
class TrashPlaces {
 public:
  TrashPlaces(const SafeRoot& root, std::int64_t now) : root_(root), now_(now) {}

  // The path in the trash for the disk path, with the folders above it made.
  std::expected<std::string, SyncError> place(std::string_view disk_path) {
    for (;; ++later_) {
      std::string target =
          std::string(kMetaDirName) + "/trash/" + std::to_string(now_ + later_) + "/" + std::string(disk_path);
      std::string parent(parent_path(target));
      if (made_.contains(parent)) return target;
      auto made = root_.make_dirs(parent);
      if (made) {
        made_.insert(std::move(parent));
        return target;
      }
      const bool blocked = made.error().code == ENOTDIR || made.error().code == EEXIST;
      if (!blocked || later_ == kTrashFolderTries - 1) return std::unexpected(sync_error_from_io(made.error()));
    }
  }

 private:
  const SafeRoot& root_;
  std::int64_t now_;
  std::int64_t later_ = 0;
  std::set<std::string> made_;
};

enum class Look { Same, Changed, Gone };

// The item at the disk path against the walk's record of it. A link met on
// the way (swapped in since the walk) is never followed: not as walked.
std::expected<Look, SyncError> look_again(const SafeRoot& root, std::string_view disk_path, const LocalEntry& seen,
                                          bool folder_time = true) {
  auto now = root.stat(disk_path);
  if (!now) {
    if (now.error().code == ENOENT || now.error().code == ENOTDIR) return Look::Gone;
    if (now.error().code == ELOOP) return Look::Changed;
    return std::unexpected(sync_error_from_io(now.error()));
  }
  if (now->symlink || now->dir != seen.dir || (seen.ino != 0 && now->ino != seen.ino) ||
      (seen.birth != 0 && now->birth != seen.birth)) {
    return Look::Changed;
  }
  if (seen.dir) return !folder_time || now->mtime == seen.mtime ? Look::Same : Look::Changed;
  return now->regular && now->size == seen.size && now->mtime == seen.mtime ? Look::Same : Look::Changed;
}

}  // namespace

std::expected<std::string, SyncError> move_to_sync_trash(const SafeRoot& root, std::string_view disk_path,
                                                         const core::Clock& clock, std::string_view from) {
  if (from.empty()) from = disk_path;
  TrashPlaces places(root, unix_seconds(clock.now()));
  auto target = places.place(disk_path);
  if (!target) return std::unexpected(target.error());
  // Already gone (or reachable only through a link): nothing to keep.
  if (!root.stat(from)) return std::string();
  auto moved = root.rename_numbered(from, *target);
  if (!moved) return std::unexpected(sync_error_from_io(moved.error()));
  return std::move(*moved);
}

namespace {

// One removal: files one by one into the trash, then the emptied folders.
class Removal {
 public:
  Removal(const SafeRoot& root, const core::Clock& clock, const TrashStepHook& step, const LastLook& last_look)
      : root_(root), places_(root, unix_seconds(clock.now())), step_(step), last_look_(last_look) {}

  // Moves the file while it is as walked. A save that lands between the
  // look and the move shows on what moved, which then goes back (Changed).
  std::expected<Look, SyncError> file(std::string_view key, std::string_view disk_path, const LocalEntry& seen) {
    auto look = look_again(root_, disk_path, seen);
    if (!look || *look != Look::Same) return look;
    if (step_) step_(disk_path);
    if (auto sha = last_look_.digest_for(key, seen)) return file_by_digest(disk_path, seen, *sha);
    auto target = places_.place(disk_path);
    if (!target) return std::unexpected(target.error());
    auto moved = root_.rename_numbered(disk_path, *target);
    if (!moved) {
      // Gone only when the file is: the trash may be what is missing.
      const auto now = root_.stat(disk_path);
      if (!now && (now.error().code == ENOENT || now.error().code == ENOTDIR)) return Look::Gone;
      return std::unexpected(sync_error_from_io(moved.error()));
    }
    moved_.push_back(Trashed{std::move(*moved), std::string(disk_path), &seen});
    return recheck(moved_.back(), "as_walked");
  }

  // Where the stat proves nothing of a save since: aside, read there, and
  // into the trash only holding what was proven.
  std::expected<Look, SyncError> file_by_digest(std::string_view disk_path, const LocalEntry& seen,
                                                const HexDigest& sha) {
    AsideFolder& folder = aside_folder();
    auto aside = move_aside(folder, disk_path, as_seen(seen));
    if (!aside) {
      const int code = aside.error().code;
      if (code == ESTALE) return Look::Changed;
      if (code == ENOENT || code == ENOTDIR) return Look::Gone;
      return std::unexpected(sync_error_from_io(aside.error()));
    }
    if (last_look_.moved_aside) last_look_.moved_aside(disk_path);
    const auto give_back = [&]() -> std::expected<Look, SyncError> {
      auto back = put_back(folder, *aside, last_look_.copy_name);
      if (!back) return std::unexpected(back.error());
      if (last_component(*back) != last_component(aside->place) && last_look_.kept_beside) {
        last_look_.kept_beside(*back);
      }
      return Look::Changed;
    };
    auto holds = holds_content(folder, *aside, sha);
    if (!holds) {
      (void)give_back();
      return std::unexpected(holds.error());
    }
    if (!*holds) return give_back();
    auto target = places_.place(disk_path);
    if (!target) {
      (void)give_back();
      return std::unexpected(target.error());
    }
    auto moved = root_.rename_numbered(aside->aside, *target);
    if (!moved) {
      (void)give_back();
      return std::unexpected(sync_error_from_io(moved.error()));
    }
    moved_.push_back(Trashed{std::move(*moved), std::string(disk_path), &seen});
    return recheck(moved_.back(), "last_look");
  }

  // Looks once more at every file moved so far; a write that reached one
  // since it moved (a writer that had it open) sends it back. Gives the
  // walk's entries of those sent back.
  std::expected<std::vector<const LocalEntry*>, SyncError> recheck_all() {
    std::vector<const LocalEntry*> back;
    for (auto& t : moved_) {
      if (t.returned) continue;
      auto look = recheck(t);
      if (!look) return std::unexpected(look.error());
      if (*look == Look::Changed) back.push_back(t.seen);
    }
    return back;
  }

  // Removes the walked folder once it is empty; a copy of it, empty, marks
  // its place in the trash. Anything in it keeps it (Changed).
  std::expected<Look, SyncError> folder(std::string_view disk_path, const LocalEntry& seen) {
    // Its time moved with the names this removal took out of it.
    auto look = look_again(root_, disk_path, seen, false);
    if (!look || *look != Look::Same) return look;
    auto dir = root_.open_dir(parent_path(disk_path));
    if (!dir) return std::unexpected(sync_error_from_io(dir.error()));
    const std::string name(last_component(disk_path));
    if (::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0) {
      const int err = errno;
      if (err == ENOTEMPTY || err == EEXIST) return Look::Changed;
      if (err == ENOENT) return Look::Gone;
      return std::unexpected(sync_error_from_io(FsError{err, "rmdir " + std::string(disk_path)}));
    }
    if (auto place = places_.place(disk_path)) (void)root_.make_dirs(*place);
    return Look::Same;
  }

 private:
  struct Trashed {
    std::string where;  // in the trash
    std::string from;
    const LocalEntry* seen;
    bool returned = false;
  };

  // Same while what moved is what the walk saw; otherwise it goes back to
  // its place, or beside it under a numbered name when a new file took the
  // place (Changed).
  std::expected<Look, SyncError> recheck(Trashed& t, std::string_view rule = {}) {
    auto there = look_again(root_, t.where, *t.seen);
    if (there && *there == Look::Same) {
      // Once, as it first lands in the trash.
      if (!rule.empty()) log_file_act(FileAct::Trashed, rule, t.from, t.where);
      return Look::Same;
    }
    // Never over what now stands at its place, on any file system.
    auto back = root_.rename_new_strict(t.where, t.from);
    if (!back && (back.error().code == EEXIST || back.error().code == ENOTEMPTY || back.error().code == EISDIR)) {
      auto beside = root_.rename_numbered(t.where, t.from);
      if (!beside) return std::unexpected(sync_error_from_io(beside.error()));
      log_file_act(FileAct::KeptAsCopy, "as_walked", t.from, *beside);
    } else if (!back) {
      return std::unexpected(sync_error_from_io(back.error()));
    } else if (rule.empty()) {
      log_file_act(FileAct::PutBack, "as_walked", t.from);  // its trash was logged
    }
    t.returned = true;
    return Look::Changed;
  }

  // The round's aside folder, else one of this removal's own.
  AsideFolder& aside_folder() {
    if (last_look_.folder != nullptr) return *last_look_.folder;
    if (!own_folder_) own_folder_.emplace(root_);
    return *own_folder_;
  }

  const SafeRoot& root_;
  TrashPlaces places_;
  const TrashStepHook& step_;
  const LastLook& last_look_;
  std::vector<Trashed> moved_;
  std::optional<AsideFolder> own_folder_;
};

}  // namespace

std::expected<TrashResult, SyncError> trash_if_as_walked(const SafeRoot& root, const LocalTree& walked,
                                                         std::string_view key, const LocalEntry& seen,
                                                         const LastLook& last_look, const core::Clock& clock,
                                                         const TrashStepHook& step) {
  const std::string disk_path(seen.disk_path(key));
  TrashResult out;
  Removal removal(root, clock, step, last_look);
  if (!seen.dir) {
    auto moved = removal.file(key, disk_path, seen);
    if (!moved) return std::unexpected(moved.error());
    switch (*moved) {
      case Look::Same:
        out.outcome = TrashOutcome::Moved;
        out.left.emplace_back(key);
        break;
      case Look::Gone:
        out.outcome = TrashOutcome::Gone;
        out.left.emplace_back(key);
        break;
      case Look::Changed:
        out.outcome = TrashOutcome::Changed;
        break;
    }
    return out;
  }
  auto look = look_again(root, disk_path, seen);
  if (!look) return std::unexpected(look.error());
  if (*look != Look::Same) {
    out.outcome = *look == Look::Gone ? TrashOutcome::Gone : TrashOutcome::Changed;
    return out;
  }
  // The keys below it: from key + "/" up to key + "0" ('/' + 1).
  const std::string folder(key);
  const auto first = walked.lower_bound(folder + "/");
  const auto end = walked.lower_bound(folder + "0");
  // A folder that gained or lost a name since the walk holds what the walk
  // never saw: the whole item waits for a round that sees it.
  for (auto it = first; it != end; ++it) {
    if (!it->second.dir) continue;
    auto below = look_again(root, it->second.disk_path(it->first), it->second);
    if (!below) return std::unexpected(below.error());
    if (*below != Look::Same) {
      out.outcome = TrashOutcome::Changed;
      return out;
    }
  }
  std::map<const LocalEntry*, std::string_view> moved;
  for (auto it = first; it != end; ++it) {
    if (it->second.dir) continue;
    auto done = removal.file(it->first, it->second.disk_path(it->first), it->second);
    if (!done) return std::unexpected(done.error());
    if (*done == Look::Changed) {
      out.saved_since = true;
    } else if (*done == Look::Same) {
      moved.emplace(&it->second, it->first);
    } else {
      out.left.push_back(it->first);
    }
  }
  // Before any folder goes: a write into a moved file while the others
  // moved brings it back.
  auto back = removal.recheck_all();
  if (!back) return std::unexpected(back.error());
  for (const LocalEntry* e : *back) moved.erase(e);
  out.saved_since = out.saved_since || !back->empty();
  for (const auto& [_, k] : moved) out.left.emplace_back(k);
  // Deepest first: in reverse byte order every folder comes before the
  // folders it is within.
  for (auto it = std::make_reverse_iterator(end); it != std::make_reverse_iterator(first); ++it) {
    if (!it->second.dir) continue;
    auto removed = removal.folder(it->second.disk_path(it->first), it->second);
    if (!removed) return std::unexpected(removed.error());
    if (*removed != Look::Changed) out.left.push_back(it->first);
  }
  auto removed = removal.folder(disk_path, seen);
  if (!removed) return std::unexpected(removed.error());
  if (*removed == Look::Changed) {
    out.outcome = TrashOutcome::Kept;
  } else {
    out.outcome = TrashOutcome::Moved;
    out.left.emplace_back(key);
  }
  return out;
}

bool trash_purge_due(std::int64_t now, std::int64_t trash_purged) noexcept {
  return saturating_sub(now, trash_purged) >= kTrashPurgeInterval;
}

std::optional<std::int64_t> trash_folder_time(std::string_view name) noexcept {
  // from_chars takes a "-" but no "+", and neither may stand alone.
  std::string_view digits = name;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const char* first = name.front() == '+' ? name.data() + 1 : name.data();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

bool trash_folder_expired(std::int64_t now, std::int64_t folder_time) noexcept {
  return saturating_sub(now, folder_time) > kTrashKeep;
}

}  // namespace zelvane::sync
