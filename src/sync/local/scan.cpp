#include "sync/local/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/digest.hpp"
#include "core/processors.hpp"
#include "core/text.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/identity.hpp"

namespace zelvane::sync {

namespace {

// Asked for where the kernel has it (6.8 on); older headers lack the name.
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kMountIdUnique = 0x00004000U;
#else
constexpr unsigned kMountIdUnique = STATX_MNT_ID_UNIQUE;
#endif
constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID | kMountIdUnique;

constexpr long kFuseMagic = 0x65735546;

bool on_fuse(int fd) {
  struct statfs fs{};
  // Unknown counts as FUSE: the stamp then needs the mount id that lasts.
  return ::fstatfs(fd, &fs) != 0 || fs.f_type == kFuseMagic;
}

StampParts stamp_parts(const struct statx& st, bool fuse) {
  return StampParts{mtime_ns(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec),
                    (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor,
                    (st.stx_mask & (STATX_MNT_ID | kMountIdUnique)) != 0 ? st.stx_mnt_id : 0,
                    (st.stx_mask & kMountIdUnique) != 0, fuse};
}

std::int64_t coarse_now() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return mtime_ns(now.tv_sec, now.tv_nsec);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Pending {
  std::shared_ptr<UniqueFd> parent;  // the listed folder that holds this one
  std::string name;
  std::string rel;  // disk form
};

using Found = std::vector<std::pair<std::string, LocalEntry>>;

// Entries listed but not yet in the tree: at most one folder's, and never
// more than kBatch of them.
constexpr std::size_t kBatch = 4096;

// Of two items whose disk names share one NFC form (one key), the one
// spelled last on disk counts: whichever order the folders are listed in,
// and by whichever walker, every scan picks the same. The key is marked as
// standing for two items: the round leaves both alone rather than let one
// stand in for the other.
void keep_one_of_two(LocalEntry& kept, std::string_view key, LocalEntry&& other) {
  if (kept.disk_path(key) < other.disk_path(key)) kept = std::move(other);
  kept.twin = true;
}

// Puts the batch into the tree and empties it (keeping its room for the next
// folder). Sorted first, so that each entry after the first goes in right
// after the one before it instead of being searched for.
void merge_batch(Found& batch, LocalTree& tree) {
  std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto hint = tree.end();
  for (auto& [key, entry] : batch) {
    const std::size_t before = tree.size();
    // try_emplace leaves its arguments alone when the key is there already.
    const auto it = tree.try_emplace(hint, std::move(key), std::move(entry));
    if (tree.size() == before) keep_one_of_two(it->second, it->first, std::move(entry));
    hint = std::next(it);
  }
  batch.clear();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

core::Error io_error(int code, std::string_view op, std::string_view rel) {
  return core::Error::from_errno(code, std::string(op) + " " + std::string(rel));
}

// Such names are rare: a stat for each costs the walk nothing it would notice.
void note_foreign(ForeignNames& out, int dir_fd, const char* name, const std::string& folder_rel) {
  if (out.overflow) return;
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed; anything else leaves it unknown.
    if (errno != ENOENT) out.overflow = true;
    return;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  const std::uint64_t birth = identity_stamp(dir_fd, name);
  if (out.kept >= kMaxLocalEntries) {
    out.overflow = true;
    return;
  }
  ++out.kept;
  out.by_folder[is_ascii(folder_rel) ? folder_rel : nfc_name(folder_rel)].push_back(
      ForeignItem{static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode), birth});
}

void merge_foreign(ForeignNames& into, ForeignNames&& from) {
  into.overflow = into.overflow || from.overflow;
  into.kept += from.kept;
  into.by_folder.merge(from.by_folder);
  // Left over: folders of one NFC key, listed by two walkers.
  for (auto& [folder, items] : from.by_folder) {
    auto& there = into.by_folder[folder];
    there.insert(there.end(), items.begin(), items.end());
  }
}

// Lists one folder: its entries go into `tree` in sorted runs, its folders
// onto `subfolders`. `count` is the number of entries the whole scan holds,
// across every tree being filled; past kMaxLocalEntries it gives "too-many".
core::Status list_folder(const SafeRoot& safe, Pending item, const std::vector<IgnoreRule>& rules, LocalTree& tree,
                         Found& batch, std::vector<Pending>& subfolders, std::atomic<std::size_t>& count,
                         std::int64_t walk_start,
                         ForeignNames* foreign) {
  const int fd = item.parent ? ::openat(item.parent->get(), item.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : ::openat(safe.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, "opendir", item.rel));
  item.parent.reset();
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, "opendir", item.rel));
  }
  // Whether inodes here prove anything: asked once per folder, as a folder
  // below may be another file system's mount.
  const bool lasting = identity_lasts(::dirfd(dir.get()));
  // Only where the identity does not last do files need their change stamp.
  const bool fuse = !lasting && on_fuse(::dirfd(dir.get()));
  // Children are opened relative to this folder; they share its descriptor.
  auto here = std::make_shared<UniqueFd>(::fcntl(::dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
  if (here->get() < 0) return std::unexpected(io_error(errno, "opendir", item.rel));
  const auto merge = [&] {
    const std::size_t before = tree.size();
    merge_batch(batch, tree);
    return count.fetch_add(tree.size() - before) + (tree.size() - before) <= kMaxLocalEntries;
  };
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(io_error(errno, "readdir", item.rel));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_LNK) continue;
    if (!core::is_valid_utf8(name)) {
      if (foreign != nullptr) note_foreign(*foreign, ::dirfd(dir.get()), e->d_name, item.rel);
      continue;
    }
    if (item.rel.empty() && name == kMetaDirName) continue;
    struct statx st{};
    if (::statx(::dirfd(dir.get()), e->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                kStatxWanted, &st) != 0) {
      const std::string rel = item.rel.empty() ? std::string(name) : item.rel + "/" + std::string(name);
      return std::unexpected(io_error(errno, "stat", rel));
    }
    const bool is_dir = S_ISDIR(st.stx_mode);
    // Links are never followed; pipes, sockets and devices are not
    // synchronised (opening one could block the scan or a later hash).
    if (!is_dir && !S_ISREG(st.stx_mode)) continue;
    std::string rel;
    rel.reserve(item.rel.size() + 1 + name.size());
    if (!item.rel.empty()) (rel += item.rel) += '/';
    rel += name;
    if (is_ignored(rules, rel, is_dir)) continue;
    if (is_dir) subfolders.push_back(Pending{here, std::string(name), rel});
    // An ASCII path is its own NFC form: it becomes the key as it is, without
    // a copy made and the original freed for nearly every entry.
    std::string key;
    std::string spelling;
    if (is_ascii(rel)) {
      key = std::move(rel);
    } else {
      key = nfc_name(rel);
      spelling = disk_spelling_for(key, std::move(rel));
    }
    // The inode alone may be a removed item's, given again: the stamp tells.
    const bool have_btime = (st.stx_mask & STATX_BTIME) != 0;
    const std::uint64_t birth = identity_stamp_with_btime(::dirfd(dir.get()), e->d_name, st.stx_btime.tv_sec,
                                                          st.stx_btime.tv_nsec, have_btime, lasting);
    // Judged against the clock read before the walk began, which no stat
    // of it can precede.
    const std::uint64_t stamp = is_dir || lasting ? 0 : change_stamp(stamp_parts(st, fuse), walk_start);
    batch.emplace_back(std::move(key),
                       LocalEntry{std::move(spelling), is_dir ? 0 : static_cast<std::uint64_t>(st.stx_size),
                                  mtime_ns(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec), is_dir, false, st.stx_ino,
                                  birth, stamp});
    // Past the limit only the number of different keys counts: the batch
    // may repeat a key of its own or of the tree.
    if (batch.size() >= kBatch || count.load(std::memory_order_relaxed) + batch.size() > kMaxLocalEntries) {
      if (!merge()) return core::fail("too-many");
    }
  }
  if (!merge()) return core::fail("too-many");
  return {};
}

// One walker: every folder below the root, one after another.
core::Result<LocalTree> scan_alone(const SafeRoot& safe, const std::vector<IgnoreRule>& rules,
                                   std::int64_t walk_start, ForeignNames* foreign) {
  // Each folder's entries go into the tree in one sorted run. Gathering the
  // whole walk first and sorting it once would hold every entry twice (the
  // list and the tree) at the round's peak, and the list, grown by doubling,
  // is memory touched for the first time on every fresh start.
  LocalTree tree;
  Found batch;
  std::vector<Pending> stack;
  std::atomic<std::size_t> count{0};
  stack.push_back(Pending{nullptr, {}, {}});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (auto listed = list_folder(safe, std::move(item), rules, tree, batch, stack, count, walk_start, foreign);
        !listed) {
      return std::unexpected(listed.error());
    }
  }
  return tree;
}

// Several walkers taking folders from one stack, each into a tree of its
// own, joined at the end. A large pair's scan is mostly the kernel's work on
// each name (a stat per entry), which runs side by side on other cores.
// nullopt when the walkers together passed the limit: a single walker then
// tells exactly whether the distinct paths do.
std::optional<core::Result<LocalTree>> scan_together(const SafeRoot& safe, const std::vector<IgnoreRule>& rules,
                                                     unsigned walkers, std::int64_t walk_start,
                                                     ForeignNames* foreign) {
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Pending> stack;  // under mu
    unsigned busy = 0;           // under mu: walkers listing a folder
    std::optional<core::Error> error;  // under mu: the first failure
    bool over = false;                 // under mu
    std::atomic<std::size_t> count{0};
  } shared;
  shared.stack.push_back(Pending{nullptr, {}, {}});
  std::vector<LocalTree> trees(walkers);
  std::vector<ForeignNames> foreigns(walkers);
  const auto walk = [&](LocalTree& tree, ForeignNames& passed_over) {
    Found batch;
    std::vector<Pending> found;
    std::unique_lock lock(shared.mu);
    for (;;) {
      shared.changed.wait(lock, [&] {
        return !shared.stack.empty() || shared.busy == 0 || shared.error || shared.over;
      });
      if (shared.error || shared.over || shared.stack.empty()) break;
      Pending item = std::move(shared.stack.back());
      shared.stack.pop_back();
      ++shared.busy;
      lock.unlock();
      auto listed = list_folder(safe, std::move(item), rules, tree, batch, found, shared.count, walk_start,
                                foreign != nullptr ? &passed_over : nullptr);
      lock.lock();
      --shared.busy;
      if (!listed) {
        if (listed.error().text() == "too-many") shared.over = true;
        else if (!shared.error) shared.error = listed.error();
      }
      for (auto& f : found) shared.stack.push_back(std::move(f));
      found.clear();
      shared.changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < walkers; ++i) threads.emplace_back(walk, std::ref(trees[i]), std::ref(foreigns[i]));
  } catch (const std::system_error&) {
    // Fewer walkers: those started and this thread do the walk.
  }
  walk(trees[0], foreigns[0]);
  for (auto& t : threads) t.join();
  if (shared.error) return std::unexpected(*shared.error);
  if (shared.over) return std::nullopt;
  if (foreign != nullptr) {
    for (auto& f : foreigns) merge_foreign(*foreign, std::move(f));
  }
  // Into the largest tree. Each other tree's entries come in runs that go
  // side by side in the joined one, so each is put in where the one before
  // went unless that is not its place.
  auto most = std::max_element(trees.begin(), trees.end(),
                               [](const LocalTree& a, const LocalTree& b) { return a.size() < b.size(); });
  LocalTree out = std::move(*most);
  for (auto& tree : trees) {
    if (&tree == &*most) continue;
    auto hint = out.begin();
    while (!tree.empty()) {
      auto node = tree.extract(tree.begin());
      const auto it = out.insert(hint, std::move(node));
      // Not put in (insertion then leaves the node as it was): a path below
      // two folders with one NFC name, listed by two walkers.
      if (!node.empty()) keep_one_of_two(it->second, it->first, std::move(node.mapped()));
      hint = std::next(it);
    }
  }
  return out;
}

}  // namespace

core::Result<LocalTree> scan_local_tree(const std::filesystem::path& root, const std::vector<IgnoreRule>& rules,
                                        ForeignNames* foreign) {
  auto safe = SafeRoot::open(root);
  if (!safe) return core::fail(safe.error().text());
  const std::int64_t walk_start = coarse_now();
  const unsigned walkers = std::min(4u, core::usable_processors());
  if (walkers > 1) {
    if (auto together = scan_together(*safe, rules, walkers, walk_start, foreign)) return std::move(*together);
  }
  return scan_alone(*safe, rules, walk_start, foreign);
}

std::shared_ptr<LocalScan> LocalScan::start(std::filesystem::path root, std::vector<IgnoreRule> rules) {
  auto foreign = std::make_shared<ForeignNames>();
  auto scan = [root = std::move(root), rules = std::move(rules), foreign] {
    return scan_local_tree(root, rules, foreign.get());
  };
  std::future<core::Result<LocalTree>> result;
  try {
    result = std::async(std::launch::async, scan);
  } catch (const std::system_error&) {
    result = std::async(std::launch::deferred, std::move(scan));
  }
  return std::shared_ptr<LocalScan>(new LocalScan(std::move(result), std::move(foreign)));
}

core::Result<LocalTree> LocalScan::take(ForeignNames* foreign) {
  auto tree = result_.get();
  if (foreign != nullptr) *foreign = std::move(*foreign_);
  return tree;
}

void LocalScan::wait() const { result_.wait(); }

SyncError sync_error_from_io(const core::Error& error) {
  if (error.text() == "too-many") return SyncError::too_many();
  return SyncError::from_io(error.text());
}

SyncError sync_error_from_io(const FsError& error) { return SyncError::from_io(error.text()); }

namespace {

using FileTime = decltype(std::declval<struct stat>().st_mtim);  // the type file times come in

constexpr std::chrono::nanoseconds kSettleStep = std::chrono::milliseconds(1);
constexpr int kSettleTries = 50;

}  // namespace

FileIdentity observed_identity(std::uint64_t size, std::int64_t mtime, std::uint64_t ino, std::uint64_t birth) {
  // File times come from the kernel's coarse clock. While that clock has not
  // moved past the file's time, a write that follows at once can leave the
  // same size and time behind.
  FileTime now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return observed_identity(size, mtime, ino, birth, mtime_ns(now.tv_sec, now.tv_nsec));
}

bool settled_time(std::int64_t time_ns, std::int64_t now_ns) {
  // A time of whole seconds most often comes from a file system that keeps
  // no finer one (exFAT and FAT keep 2-second steps): a change within the
  // step leaves it as it was.
  const std::int64_t step = time_ns % 1000000000 == 0 ? 2000000000 : 0;
  return now_ns > time_ns + step;
}

FileIdentity observed_identity(std::uint64_t size, std::int64_t mtime, std::uint64_t ino, std::uint64_t birth,
                               std::int64_t now_ns) {
  return FileIdentity{size, mtime, ino, settled_time(mtime, now_ns), birth};
}

std::uint64_t change_stamp(const StampParts& parts, std::int64_t now_ns) {
  if (parts.fuse && !parts.mount_unique) return 0;
  if (!settled_time(parts.ctime, now_ns)) return 0;
  // splitmix64 over the parts: a stamp that two different ones share by
  // chance is as rare as two digests alike.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const std::uint64_t v : {static_cast<std::uint64_t>(parts.ctime), parts.dev, parts.mount}) {
    h += v + 0x9e3779b97f4a7c15ULL;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
  }
  return h == 0 ? 1 : h;
}

std::expected<std::string, SyncError> sha256_to_end(int fd, std::string_view disk_path) {
  core::Sha256 hash;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sync_error_from_io(FsError{errno, "read " + std::string(disk_path)}));
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return core::to_hex(hash.finish());
}

std::expected<HashedFile, SyncError> file_hash(const SafeRoot& root, std::string_view disk_path, HashCache& cache) {
  if (const auto it = cache.find(std::string(disk_path)); it != cache.end()) return it->second;
  auto fd = root.open_read(disk_path);
  if (!fd) return std::unexpected(sync_error_from_io(fd.error()));
  // Fixed while the file is open: its inode cannot be given to another.
  const std::uint64_t birth = identity_stamp(fd->get(), "");
  // Only a file whose identity does not last is kept proven by its stamp.
  const bool stamped = birth == 0;
  const bool fuse = stamped && on_fuse(fd->get());
  struct Look {
    FileIdentity id;
    std::uint64_t stamp = 0;
    std::uint64_t mount = 0;
  };
  const auto look = [&]() -> std::expected<Look, SyncError> {
    const std::int64_t now = coarse_now();  // before the stat, which it cannot follow
    struct statx st{};
    if (::statx(fd->get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxWanted, &st) != 0) {
      return std::unexpected(sync_error_from_io(FsError{errno, "stat " + std::string(disk_path)}));
    }
    const StampParts parts = stamp_parts(st, fuse);
    return Look{FileIdentity{static_cast<std::uint64_t>(st.stx_size), mtime_ns(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec),
                             st.stx_ino, true, birth},
                stamped ? change_stamp(parts, now) : 0, parts.mount_unique ? parts.mount : 0};
  };
  auto before = look();
  if (!before) return std::unexpected(before.error());
  // A file written within the coarse clock's current tick could be written
  // again with the same size and time. Hashing waits that tick out (a few
  // milliseconds at most), so any write after the hash moves the time and a
  // check against this identity sees it. A time far ahead is left unsettled.
  for (int i = 0; i < kSettleTries && !observed_identity(before->id.size, before->id.mtime, before->id.ino, birth).settled;
       ++i) {
    if (before->id.mtime - coarse_now() > kSettleStep.count() * kSettleTries) break;
    std::this_thread::sleep_for(kSettleStep);
    before = look();
    if (!before) return std::unexpected(before.error());
  }
  auto sha = sha256_to_end(fd->get(), disk_path);
  if (!sha) return std::unexpected(sha.error());
  const auto after = look();
  if (!after) return std::unexpected(after.error());
  // Judged once the last byte is read: a write in the same clock tick after
  // that would go unseen by size and time alone.
  HashedFile out{std::move(*sha), observed_identity(before->id.size, before->id.mtime, before->id.ino, birth),
                 before->stamp, before->mount};
  // Written to while being read: the hash may mix two versions, so the
  // identity must not vouch for it.
  if (after->id != before->id) out.seen.settled = false;
  if (after->id != before->id || after->stamp != before->stamp) out.change_stamp = 0;
  cache.insert_or_assign(std::string(disk_path), out);
  return out;
}

std::expected<std::string, SyncError> file_sha256(const SafeRoot& root, std::string_view disk_path,
                                                  HashCache& cache) {
  auto hashed = file_hash(root, disk_path, cache);
  if (!hashed) return std::unexpected(hashed.error());
  return std::move(hashed->sha);
}

std::expected<bool, SyncError> local_changed(const SafeRoot& root, std::string_view key, const LocalEntry& local,
                                             const Base& base, HashCache& cache) {
  if (local.dir != base.dir) return true;
  if (local.dir) return false;
  if (same_stat(local, base)) return false;
  auto sha = file_sha256(root, local.disk_path(key), cache);
  if (!sha) return std::unexpected(sha.error());
  return *sha != base.sha;
}

void record_file_base(PairState& state, std::string_view key, std::string_view id, const HexDigest& sha,
                      const FileIdentity& seen) {
  const std::int64_t recorded = seen.mtime - (seen.settled ? 0 : kUnsettledMark);
  state.entries.insert_or_assign(std::string(key),
                                 Base{std::string(id), false, sha, seen.size, recorded,
                                      lasting_ino(seen.ino, seen.birth), seen.birth});
}

}  // namespace zelvane::sync
