/*
 * Watches a folder tree with inotify and wakes the pair's loop when something that matters
 * changes, or settles on a polling mode when events cannot be had. setup_watcher picks the mode,
 * starts the reader thread and then adds the watches. The reader turns kernel records into
 * WatchItems and hands them to WatchFilter, which drops ignored paths and wakes the loop through
 * WatchShared. If the watch limit is hit while running, the filter records a fallback that
 * effective_mode() reports from then on.
 */
#include "sync/app/watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zelvane::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = log::target::sync;
constexpr std::string_view kMetaDir = ".zelvane-sync";

// Access events are never subscribed to: they can only be dropped.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK | IN_ONLYDIR;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string_view watch_mode_name(WatchMode mode) noexcept {
  switch (mode) {
    case WatchMode::Events: return "events";
    case WatchMode::PollManaged: return "poll-managed";
    case WatchMode::PollRemote: return "poll-remote";
    case WatchMode::PollFailed: return "poll-failed";
    case WatchMode::PollLimit: return "poll-limit";
  }
  // Reached only by a value outside the enumerators.
  return "poll-failed";
}

// Hands the signal to the registered waiter, or keeps it as a permit for the next wait() or
// take(). Permits do not add up: three calls with nobody waiting leave one.
void PermitSignal::give() {
  Waiter run;
  {
    std::lock_guard lock(mu_);
    if (waiter_) {
      run = std::move(waiter_);
      waiter_ = nullptr;
      waiter_id_ = 0;
    } else {
      permit_ = true;
    }
  }
  // Run after the lock is released, so the waiter may call back into this signal without deadlock.
  if (run) run();
}

// With a permit stored, it is used up, the waiter runs at once on the calling thread and the
// result is 0. Otherwise the waiter is kept and the result is the id that cancel() takes.
std::uint64_t PermitSignal::wait(Waiter waiter) {
  {
    std::lock_guard lock(mu_);
    if (!permit_) {
      waiter_ = std::move(waiter);
      waiter_id_ = next_id_++;
      return waiter_id_;
    }
    permit_ = false;
  }
  waiter();
  return 0;
}

// True means the waiter was removed and will not run. False means there was nothing to remove:
// give() already took it, or the id is 0 because wait() ran it directly.
bool PermitSignal::cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (id == 0 || waiter_id_ != id) return false;
  waiter_ = nullptr;
  waiter_id_ = 0;
  return true;
}

bool PermitSignal::take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

const WatchOps& real_watch_ops() {
  static const WatchOps ops{
      [](const char* path, struct statfs* out) { return ::statfs(path, out); },
      [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }};
  return ops;
}

// ---- the inotify facility --------------------------------------------------

struct FolderWatcher::Impl {
  // Called on the reader thread and never with mu held.
  WatchCallback callback;
  WatchOps ops;
  int ino = -1;
  int stop_fd = -1;
  std::mutex mu;                      // guards dirs (set-up thread and reader)
  std::map<int, fs::path> dirs;       // watch descriptor -> folder
  std::thread reader;

  // The reader polls both descriptors, so it must have been joined, or never started, before they
  // are closed here.
  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (ino >= 0) ::close(ino);
  }

  std::expected<void, WatchError> add_one(const fs::path& dir) {
    int wd = ops.add_watch(ino, dir.c_str(), kWatchMask);
    if (wd < 0) {
      // Saved at once, since the calls that build the error text may change errno.
      int err = errno;
      // A folder that vanished or is no folder any more is simply not watched.
      if (err == ENOENT || err == ENOTDIR) return {};
      WatchError e{err == ENOSPC ? WatchError::Kind::Limit : WatchError::Kind::Other,
                   fmt::format("{}: {}", dir.string(), errno_text(err))};
      return std::unexpected(std::move(e));
    }
    std::lock_guard lock(mu);
    // Assigned, not inserted: inotify returns the same descriptor for a folder it already watches.
    // After a move inside the tree, add_tree reaches the folder under its new name and this
    // replaces the old path.
    dirs[wd] = dir;
    return {};
  }

  std::expected<void, WatchError> add_tree(const fs::path& root) {
    // Each folder is watched before it is listed. A subfolder made meanwhile is then either found
    // by the listing or announced by an event; the other order would leave a gap between the two.
    if (auto r = add_one(root); !r) return r;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return {};  // the root went away; its own watch reports that
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      if (auto r = add_one(it->path()); !r) return r;
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ino, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        callback(WatchError{WatchError::Kind::Other, errno_text(errno)});
        return;
      }
      // Checked before the inotify descriptor, so a stop does not wait for queued events to be
      // handled.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(ino, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        callback(WatchError{WatchError::Kind::Other, len < 0 ? errno_text(errno) : "inotify closed"});
        return;
      }
      for (ssize_t off = 0; off < len;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        // The name follows the fixed part; copy it out with its record.
        std::string name(buf + off + sizeof(inotify_event), ev.len);
        // The kernel pads names with zero bytes and counts them in len. For "a.txt" with len 16
        // the string is cut from 16 bytes to 5, while the offset still moves on by the full 16
        // after the fixed part.
        name.resize(std::strlen(name.c_str()));
        handle_named(ev, name);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

  void handle_named(const inotify_event& ev, const std::string& name) {
    // Must come before the lookup: an overflow record carries descriptor -1, which belongs to no
    // folder, and would be dropped there.
    if (ev.mask & IN_Q_OVERFLOW) {
      callback(WatchEvent{WatchEvent::Kind::Lost, {}, "IN_Q_OVERFLOW"});
      return;
    }
    fs::path dir;
    {
      std::lock_guard lock(mu);
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      dir = it->second;
      // The kernel has already removed this watch, so the entry goes too; the number says nothing
      // about a folder any more.
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
    }
    fs::path path = name.empty() ? dir : dir / name;
    WatchEvent::Kind kind = WatchEvent::Kind::Change;
    constexpr std::uint32_t access = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE;
    // Access only if no other kind of bit is set: IN_OPEN with IN_ISDIR is Access, IN_OPEN with
    // IN_MODIFY stays Change.
    if ((ev.mask & access) && !(ev.mask & ~(access | IN_ISDIR))) kind = WatchEvent::Kind::Access;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A watch covers one folder, not what is below it, so a folder that appears needs its whole
      // subtree added. add_one locks mu itself, which is why the lookup above has let go of it.
      if (auto r = add_tree(path); !r) callback(r.error());
    }
    callback(WatchEvent{kind, {std::move(path)}, {}});
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Writing to the eventfd ends the endless poll; the join then has to finish before impl_ closes
// the descriptors. It must not run on the reader thread, which would be joining itself.
FolderWatcher::~FolderWatcher() {
  if (impl_->reader.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->reader.join();
  }
}

core::Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(WatchCallback callback, const WatchOps& ops) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->ops = ops;
  // Non-blocking, so a read that finds nothing after poll gives EAGAIN and the reader goes back to
  // polling instead of hanging where a stop cannot reach it.
  impl->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->ino < 0) return core::fail(fmt::format("inotify_init1: {}", errno_text(errno)));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return core::fail(fmt::format("eventfd: {}", errno_text(errno)));
  // Stays valid when the unique_ptr is moved into the FolderWatcher, as the Impl itself does not
  // move.
  Impl* raw = impl.get();
  try {
    impl->reader = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

std::expected<void, WatchError> FolderWatcher::watch_recursive(const fs::path& root) {
  return impl_->add_tree(root);
}

// ---- state and filter ------------------------------------------------------

WatchMode WatchState::effective_mode() const noexcept {
  // The limit can be hit long after set-up, when a new folder needs a watch; mode then still says
  // Events and this overrides it.
  if (shared && shared->fallback.load(std::memory_order_acquire) == kFallbackLimit) return WatchMode::PollLimit;
  return mode;
}

WatchState watch_state_without_watcher(WatchMode mode) {
  return WatchState{nullptr, std::make_shared<WatchShared>(), mode};
}

WatchFilter::WatchFilter(fs::path canonical_root, std::vector<IgnoreRule> rules, std::shared_ptr<WatchShared> shared)
    : root_(std::move(canonical_root)), rules_(std::move(rules)), shared_(std::move(shared)) {}

// Compares whole components, so with root /a/b the path /a/bc/x counts as outside. Doubtful paths
// (outside the root, the root itself, "." or ".." inside) wake the loop, since a needless wake
// costs less than a missed change. Names that are not valid UTF-8 and the top-level meta folder do
// not.
bool WatchFilter::path_wakes(const fs::path& path) const {
  auto p = path.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root_.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return true;          // outside the root
  }
  std::vector<std::string> parts;
  for (; p != path.end(); ++p) parts.push_back(p->string());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  if (parts.empty()) return true;
  for (const auto& c : parts) {
    if (c.empty() || c == "." || c == "..") return true;
  }
  for (const auto& c : parts) {
    if (!core::is_valid_utf8(c)) return false;
  }
  if (parts.front() == kMetaDir) return false;
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) prefix += '/';
    prefix += parts[i];
    // Tests each prefix, so a rule on a parent also covers what is below it: for x/y.txt first "x"
    // with true, then "x/y.txt" with false. The last component gets false even when it is a
    // folder.
    if (is_ignored(rules_, prefix, i + 1 < parts.size())) return false;
  }
  return true;
}

void WatchFilter::operator()(const WatchItem& item) const {
  if (const auto* err = std::get_if<WatchError>(&item)) {
    if (err->kind == WatchError::Kind::Limit) {
      log::warn(kLog, "inotify izleme sınırı doldu (fs.inotify.max_user_watches): taramaya düşülüyor");
      // Stored before the wake-up, so the woken loop can already see the new mode.
      shared_->fallback.store(kFallbackLimit, std::memory_order_release);
    } else {
      log::info(kLog, "izleyici hatası: {} — tam tarama", err->text);
    }
    shared_->wake_up();
    return;
  }
  const auto& ev = std::get<WatchEvent>(item);
  switch (ev.kind) {
    case WatchEvent::Kind::Lost:
      log::info(kLog, "izleyici olay kaybı bildirdi ({}): tam tarama", ev.detail);
      shared_->wake_up();
      return;
    case WatchEvent::Kind::Access:
    case WatchEvent::Kind::AccessTimeOnly:
      return;
    case WatchEvent::Kind::Change:
      break;
  }
  if (ev.paths.empty()) {
    shared_->wake_up();
    return;
  }
  for (const auto& p : ev.paths) {
    if (path_wakes(p)) {
      shared_->wake_up();
      return;
    }
  }
}

// On these types changes can come from outside this kernel, where inotify does not see them. A
// type not listed counts as local.
bool is_remote_fs_type(std::uint64_t type) noexcept {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x0BD00BD0:  // Lustre
    case 0x786F4256:  // VirtualBox shared folders
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
      return true;
    default:
      return false;
  }
}

WatchState setup_watcher(const fs::path& root, const std::vector<IgnoreRule>& rules, const WatchOps& ops) {
  struct statfs st {};
  // f_type may be a signed 32-bit value; the cast through uint32_t stops sign extension, which
  // would turn 0xFF534D42 into 0xFFFFFFFFFF534D42 and match no case. If statfs fails, set-up goes
  // on and tries events.
  if (ops.statfs(root.c_str(), &st) == 0 &&
      is_remote_fs_type(static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.f_type)))) {
    log::info(kLog, "ağ sürücüsü: yerel değişiklikler taramayla algılanacak ({})", root.string());
    return watch_state_without_watcher(WatchMode::PollRemote);
  }
  std::error_code ec;
  // Watches are added with IN_DONT_FOLLOW, so a root that is a symlink has to be resolved first.
  // The filter gets the same path, because event paths are built from it and compared with it.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) canonical = root;
  auto started = std::chrono::steady_clock::now();
  auto shared = std::make_shared<WatchShared>();
  auto watcher = FolderWatcher::create(WatchFilter(canonical, rules, shared), ops);
  if (!watcher) {
    log::warn(kLog, "dosya sistemi izleyici kurulamadı, taramaya düşülüyor: {}", watcher.error().text());
    return watch_state_without_watcher(WatchMode::PollFailed);
  }
  if (auto r = (*watcher)->watch_recursive(canonical); !r) {
    // Joins the reader and drops the watches added so far: a half-watched tree would miss changes
    // without a sign, so the whole folder is polled instead.
    watcher->reset();
    log::warn(kLog, "dosya sistemi izleyici kurulamadı, taramaya düşülüyor: {}", r.error().text);
    return watch_state_without_watcher(r.error().kind == WatchError::Kind::Limit ? WatchMode::PollLimit
                                                                                  : WatchMode::PollFailed);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kLog, "dosya sistemi izleyici etkin ({} ms)", ms.count());
  return WatchState{std::move(*watcher), std::move(shared), WatchMode::Events};
}

}  // namespace zelvane::sync
