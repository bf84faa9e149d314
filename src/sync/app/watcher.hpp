#pragma once
// The folder watcher of a sync pair: an inotify facility that watches a tree
// recursively on a thread of its own, the filter that turns its events into
// wake-ups of the pair loop, and the set-up that picks a polling mode where
// watching cannot work (switched off, network file systems, failures, the
// kernel's watch limit).
//
// Threading: the callback runs on the watcher's own thread and writes only
// WatchShared (atomics and a thread-safe signal). setup_watcher blocks (it
// visits the whole tree) and belongs on the blocking pool. Dropping the
// FolderWatcher stops its thread and the callback before it returns.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "sync/local/ignore.hpp"

struct statfs;

namespace zelvane::sync {

enum class WatchMode : std::uint8_t { Events, PollManaged, PollRemote, PollFailed, PollLimit };

// "events", "poll-managed", "poll-remote", "poll-failed", "poll-limit".
std::string_view watch_mode_name(WatchMode mode) noexcept;

// A wake signal that keeps one permit: a signal given while nobody waits is
// stored and ends the next wait at once; several count as one.
class PermitSignal {
 public:
  using Waiter = std::function<void()>;
  void give();
  // Runs `waiter` at once (consuming the permit, id 0) or on the next give.
  std::uint64_t wait(Waiter waiter);
  // Withdraws a waiter that has not run; false when it already ran.
  bool cancel(std::uint64_t id);
  // Drops a stored permit; true when there was one.
  bool take();

 private:
  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t next_id_ = 1;
  std::uint64_t waiter_id_ = 0;
  Waiter waiter_;
};

inline constexpr std::uint8_t kFallbackLimit = 2;

struct WatchShared {
  PermitSignal wake;
  std::atomic<std::uint64_t> change_count{0};
  std::atomic<std::uint8_t> fallback{0};  // kFallbackLimit: the watch limit was hit while running

  // The only way the callback reaches the pair loop. The signal goes
  // first, so whoever sees the new count also finds the signal given; a loop
  // woken a moment early only settles one second longer.
  void wake_up() {
    wake.give();
    change_count.fetch_add(1, std::memory_order_acq_rel);
  }
};

// What the facility hands its callback.
struct WatchEvent {
  enum class Kind : std::uint8_t {
    Change,          // created, written, closed after writing, moved, deleted, attributes
    Access,          // opened, read, closed without writing
    AccessTimeOnly,  // a metadata change of the access time alone
    Lost,            // the kernel's queue overflowed
  };
  Kind kind = Kind::Change;
  std::vector<std::filesystem::path> paths;  // absolute
  std::string detail;                        // Lost only
};

struct WatchError {
  enum class Kind : std::uint8_t { Limit, Other };
  Kind kind = Kind::Other;
  std::string text;
};

using WatchItem = std::variant<WatchEvent, WatchError>;
using WatchCallback = std::function<void(const WatchItem&)>;

// Kernel calls the watcher makes, replaceable so that tests can produce a
// network file system or the watch limit.
struct WatchOps {
  std::function<int(const char* path, struct statfs* out)> statfs;
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};
const WatchOps& real_watch_ops();

// A recursive inotify watch with a reader thread.
class FolderWatcher {
 public:
  static core::Result<std::unique_ptr<FolderWatcher>> create(WatchCallback callback,
                                                             const WatchOps& ops = real_watch_ops());
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches root and every folder below it (links are not followed); folders
  // created later are added as they appear. Fails with the Limit kind when
  // the kernel refuses a watch for the limit.
  std::expected<void, WatchError> watch_recursive(const std::filesystem::path& root);

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WatchState {
  std::unique_ptr<FolderWatcher> watcher;  // events mode only
  std::shared_ptr<WatchShared> shared;
  WatchMode mode = WatchMode::PollFailed;

  bool running() const noexcept { return watcher != nullptr; }
  // PollLimit once the running watcher reported the limit.
  WatchMode effective_mode() const noexcept;
};

WatchState watch_state_without_watcher(WatchMode mode);

// The filter on the watcher's thread: logs, sets the fallback mark and wakes
// the loop for anything but access events and paths that the metadata folder
// or the pair's rules hold.
class WatchFilter {
 public:
  WatchFilter(std::filesystem::path canonical_root, std::vector<IgnoreRule> rules,
              std::shared_ptr<WatchShared> shared);
  void operator()(const WatchItem& item) const;
  // Whether one path of an event calls for a wake-up.
  bool path_wakes(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
  std::vector<IgnoreRule> rules_;
  std::shared_ptr<WatchShared> shared_;
};

// Whether a statfs type number is a network, cluster or FUSE file system.
bool is_remote_fs_type(std::uint64_t type) noexcept;

// Blocking; see the header comment.
WatchState setup_watcher(const std::filesystem::path& root, const std::vector<IgnoreRule>& rules,
                         const WatchOps& ops = real_watch_ops());

}  // namespace zelvane::sync
