#include "webshell/download_room.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <utility>

#include "core/free_space.hpp"

namespace zelvane::webshell {

namespace {

bool unknown_length(const DownloadNeed& need) { return !need.expected || need.written >= *need.expected; }

// A partial file's writer is looked for over a few looks: the network
// process tells of the file once it has opened it, but a short download may
// be closed and gone first.
constexpr int kWriterLooks = 20;
// Looks at which a partial file is found with nobody writing it before its
// writer is taken for ended: one may catch WebKit between closing the file
// and moving it onto the destination.
constexpr int kUnheldLooks = 2;
constexpr std::uint64_t kRecentFade = 32;  // a 32nd less at each look: halved in about 22

std::optional<pid_t> parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  char buf[512];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* close = std::strrchr(buf, ')');
  int ppid = 0;
  if (!close || std::sscanf(close + 1, " %*c %d", &ppid) != 1) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// The process of ours (WebKit's processes are our children, or theirs) that
// holds `file` open for writing; none when none does.
std::optional<pid_t> writer_of(const std::filesystem::path& file) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      if (const auto parent = parent_of(static_cast<pid_t>(pid))) children.emplace(*parent, static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  const std::string wanted = file.string();
  std::deque<pid_t> queue{::getpid()};
  std::set<pid_t> seen;
  while (!queue.empty()) {
    const pid_t pid = queue.front();
    queue.pop_front();
    if (!seen.insert(pid).second) continue;
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) queue.push_back(it->second);
    if (pid == ::getpid()) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[4096];
      const std::string link = fds + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && static_cast<std::size_t>(n) == wanted.size() && wanted.compare(0, wanted.size(), target, n) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    if (found) return pid;
  }
  return std::nullopt;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<DownloadFiles::Identity> identity_of(const std::filesystem::path& p, bool* empty = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (empty) *empty = st.st_size == 0;
  return DownloadFiles::Identity{st.st_dev, st.st_ino};
}

// Anything at the path, or a path that cannot be asked.
bool path_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Removes what stands at the path only while it is the file `is_ours`
// names: a file put there since is left.
void remove_while_ours(const std::filesystem::path& p, const std::function<bool(DownloadFiles::Identity, bool)>& is_ours) {
  bool empty = false;
  const auto now = identity_of(p, &empty);
  if (!now || !is_ours(*now, empty)) return;
  (void)::unlink(p.c_str());
}

// A stopped download's partial file emptied at once; a link there is
// never followed.
void empty_partial(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, 0);
  ::close(fd);
}

}  // namespace

bool DownloadFiles::taken(const std::filesystem::path& destination) {
  const std::string name = destination.string();
  if (path_taken(destination) || path_taken(partial_file_of(destination))) return true;
  // Another download's partial file would stand here.
  return name.ends_with(kPartialSuffix) && path_taken(name.substr(0, name.size() - std::strlen(kPartialSuffix)));
}

std::optional<DownloadFiles> DownloadFiles::claim(const std::filesystem::path& destination) {
  if (taken(destination)) return std::nullopt;
  // The mode a download gets from WebKit: the user's umask decides.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) {
    // Ours, and nothing can tell it from another's later: not kept.
    (void)::unlink(destination.c_str());
    return std::nullopt;
  }
  DownloadFiles files(destination, Identity{st.st_dev, st.st_ino});
  // Its partial file came between the look and the claim.
  if (path_taken(partial_file_of(destination))) {
    files.remove_made();
    return std::nullopt;
  }
  return files;
}

void DownloadFiles::created() {
  told_ = true;
  created_file_ = identity_of(destination_);
  created_partial_ = identity_of(partial_file_of(destination_));
}

bool DownloadFiles::whole() const {
  return created_partial_ && !path_taken(partial_file_of(destination_)) && identity_of(destination_) == created_partial_;
}

void DownloadFiles::remove_made() const {
  remove_while_ours(destination_, [this](Identity now, bool empty) {
    if (now == claimed_ || now == created_file_ || now == created_partial_) return true;
    // WebKit replaces the claimed file with an empty one of its own before
    // it tells; the name was this download's since the claim.
    return !told_ && empty;
  });
  remove_while_ours(partial_file_of(destination_), [this](Identity now, bool) { return !told_ || now == created_partial_; });
}

std::filesystem::path partial_file_of(const std::filesystem::path& destination) {
  return std::filesystem::path(destination.string() + kPartialSuffix);
}

std::uint64_t still_to_write(const DownloadNeed& need) {
  if (!unknown_length(need)) return *need.expected - need.written;
  return std::max(kUnknownLengthReserve, 2 * need.recent);
}

void DownloadRoom::update(Id id, const DownloadNeed& need) { running_[id] = need; }

void DownloadRoom::remove(Id id) { running_.erase(id); }

const DownloadNeed* DownloadRoom::need(Id id) const {
  const auto it = running_.find(id);
  return it == running_.end() ? nullptr : &it->second;
}

bool DownloadRoom::fits(std::uint64_t device, std::uint64_t free) const {
  std::uint64_t wanted = 0;
  for (const auto& [id, need] : running_) {
    if (need.device == device) wanted += still_to_write(need);
  }
  return core::leaves_floor(free, wanted);
}

bool DownloadRoom::admits(const DownloadNeed& newcomer, std::uint64_t free) const {
  std::uint64_t wanted = still_to_write(newcomer);
  for (const auto& [id, need] : running_) {
    if (need.device == newcomer.device) wanted += still_to_write(need);
  }
  return core::leaves_floor(free, wanted);
}

std::vector<DownloadRoom::Id> DownloadRoom::to_stop(std::uint64_t device, std::uint64_t free) const {
  if (fits(device, free)) return {};
  std::vector<Id> out;
  std::vector<Id> known;
  std::uint64_t known_rest = 0;
  for (const auto& [id, need] : running_) {
    if (need.device != device) continue;
    if (unknown_length(need)) {
      out.push_back(id);
    } else {
      known.push_back(id);
      known_rest += still_to_write(need);
    }
  }
  if (!core::leaves_floor(free, known_rest)) out.insert(out.end(), known.begin(), known.end());
  return out;
}

struct DownloadWatch::Watched {
  std::filesystem::path folder;
  std::filesystem::path partial;
  int pidfd = -1;
  int writer_looks = 0;  // looks left to find its writer; 0: not looked for
  int unheld = 0;        // looks that found its partial file with no writer
  bool stopping = false;
  bool gone = false;
};

DownloadWatch::DownloadWatch(Hooks hooks, FreeSpace free_space)
    : hooks_(std::move(hooks)), free_space_(free_space ? std::move(free_space) : FreeSpace(core::free_bytes)) {}

DownloadWatch::~DownloadWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& [id, w] : watched_) {
    if (w.pidfd >= 0) ::close(w.pidfd);
  }
}

DownloadWatch::Id DownloadWatch::next_id() {
  std::lock_guard lock(mu_);
  return ++last_id_;
}

bool DownloadWatch::admit(Id id, const std::filesystem::path& destination, std::optional<std::uint64_t> expected) {
  const auto folder = destination.parent_path();
  struct stat dir {};
  // A folder that cannot be asked is no place to write: WebKit fails the
  // download there itself.
  if (::stat(folder.c_str(), &dir) != 0) return true;
  const auto free = free_space_(folder);
  DownloadNeed need;
  need.device = static_cast<std::uint64_t>(dir.st_dev);
  if (expected && *expected > 0) need.expected = expected;
  std::lock_guard lock(mu_);
  if (!free || !room_.admits(need, *free)) return false;
  room_.update(id, need);
  watched_[id] = Watched{folder, partial_file_of(destination)};
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
  return true;
}

void DownloadWatch::created(Id id) {
  std::lock_guard lock(mu_);
  if (auto it = watched_.find(id); it != watched_.end() && it->second.pidfd < 0) it->second.writer_looks = kWriterLooks;
}

bool DownloadWatch::writer_known(Id id) const {
  std::lock_guard lock(mu_);
  const auto it = watched_.find(id);
  return it != watched_.end() && it->second.pidfd >= 0;
}

bool DownloadWatch::remove(Id id) {
  std::lock_guard lock(mu_);
  room_.remove(id);
  const auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  const bool stopped = it->second.stopping;
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  watched_.erase(it);
  return stopped;
}

void DownloadWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (watched_.empty()) {
      wake_.wait(lock, [this] { return stop_ || !watched_.empty(); });
      continue;
    }
    look(lock);
    // Fast only while a look must be: a download of unknown length holds
    // what it wrote within one look, a stopped one's file is emptied at
    // each, a new one's writer is sought. One of known length holds all it
    // may still write, so its looks only watch its writer and the disk.
    constexpr auto kKnownLengthLook = std::chrono::milliseconds(100);
    const bool fast = std::any_of(watched_.begin(), watched_.end(), [this](const auto& entry) {
      const DownloadNeed* need = room_.need(entry.first);
      return entry.second.stopping || entry.second.writer_looks > 0 || (need && unknown_length(*need));
    });
    wake_.wait_for(lock, fast ? kWatchInterval : kKnownLengthLook, [this] { return stop_; });
  }
}

// One look: each partial file's size, each disk's free space, each writer.
// Called and returning with the lock held; drops it around what may take
// long (looking for writers) and around the hooks.
void DownloadWatch::look(std::unique_lock<std::mutex>& lock) {
  std::vector<Id> stops;
  std::vector<Id> gone;
  std::vector<std::pair<Id, std::filesystem::path>> seek;
  std::map<std::uint64_t, std::filesystem::path> disks;
  for (auto& [id, w] : watched_) {
    if (w.stopping) {
      // Its bytes go anyway: what it wrote since the last look is freed now.
      empty_partial(w.partial);
    } else if (const DownloadNeed* current = room_.need(id)) {
      DownloadNeed need = *current;
      if (struct stat st {}; ::stat(w.partial.c_str(), &st) == 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A loaded machine delays looks, and one late look lets a download
        // write many looks' worth: it holds the most it wrote within one look
        // lately, fading over some tens of looks, so a burst seen once is
        // held against the next late look too.
        const std::uint64_t wrote = size > need.written ? size - need.written : 0;
        need.recent = std::max(wrote, need.recent - need.recent / kRecentFade);
        need.written = size;
        room_.update(id, need);
      }
      disks.emplace(need.device, w.folder);
    }
    if (w.pidfd >= 0 && !w.gone) {
      pollfd p{w.pidfd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        w.gone = true;
        gone.push_back(id);
      }
    } else if (w.pidfd < 0 && w.writer_looks > 0) {
      --w.writer_looks;
      seek.emplace_back(id, w.partial);
    }
  }
  for (const auto& [device, folder] : disks) {
    const auto free = free_space_(folder);
    if (!free) continue;
    for (const Id id : room_.to_stop(device, *free)) {
      auto& w = watched_.at(id);
      w.stopping = true;
      empty_partial(w.partial);
      room_.remove(id);
      stops.push_back(id);
    }
  }
  if (stops.empty() && gone.empty() && seek.empty()) return;
  lock.unlock();
  // A writer's pidfd, or -1: nobody holds the partial file open while it is
  // still there.
  std::vector<std::pair<Id, int>> found;
  for (const auto& [id, partial] : seek) {
    if (const auto pid = writer_of(partial)) {
      if (const int fd = open_pidfd(*pid); fd >= 0) found.emplace_back(id, fd);
    } else if (struct stat st {}; ::stat(partial.c_str(), &st) == 0) {
      found.emplace_back(id, -1);
    }
  }
  if (!stops.empty() && hooks_.no_room) hooks_.no_room(stops);
  for (const Id id : gone) {
    if (hooks_.writer_gone) hooks_.writer_gone(id);
  }
  lock.lock();
  std::vector<Id> unheld;
  for (const auto& [id, fd] : found) {
    auto it = watched_.find(id);
    if (it == watched_.end() || it->second.pidfd >= 0 || it->second.gone) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (fd >= 0) {
      it->second.pidfd = fd;
      it->second.writer_looks = 0;
    } else if (++it->second.unheld >= kUnheldLooks) {
      // WebKit holds the file open from its creation until it moves it onto
      // the destination; left there with nobody writing, its writer ended
      // before it was found.
      it->second.gone = true;
      it->second.writer_looks = 0;
      unheld.push_back(id);
    }
  }
  if (unheld.empty()) return;
  lock.unlock();
  for (const Id id : unheld) {
    if (hooks_.writer_gone) hooks_.writer_gone(id);
  }
  lock.lock();
}

}  // namespace zelvane::webshell
