#pragma once
// Room for downloads: every download, of whatever kind and from whatever
// view (clicked or not, http, blob:, data:, many at once, with or without a
// download folder), goes ahead only while the free space of its file
// system, less what every download running there may still write, stays at
// or above core::kFreeSpaceFloor.
//
// The network process writes a download into "<destination>.wkdownload"
// (the destination itself stays empty until the end) and never waits for
// the program: the reports of what it received reach the main thread late,
// and later still on a loaded machine, so nothing the main thread does
// bounds what is written meanwhile. Hence:
// - A download whose length is known is weighed with all of it before its
//   destination is given, so before a byte is written (Blob and data:
//   addresses are written whole at once): one that does not fit never
//   starts. The length is a bound: the network process writes no more.
// - What is running is watched by a thread of its own (DownloadWatch) that
//   looks at the disk itself every kWatchInterval: the free space and the
//   size of each partial file. A download of unknown length holds the more
//   of kUnknownLengthReserve and twice the most it wrote between two looks
//   lately (fading look by look). When the room on a disk is gone, the downloads of unknown length
//   there stop (and those of known length too, when the disk still has no
//   room for them: someone else took it); the watch empties their partial
//   files at once and at every look until the main thread has cancelled
//   them, so what they write meanwhile never adds up.
// - The margin: the disk can fall under the floor only by what the
//   downloads on it write within one look beyond what they hold (at least
//   4 MiB each, and twice the most one look saw lately), and only until the
//   next look empties the stopped files. The stated margin is
//   kDownloadFloorMargin.
//
// Early ends: the watch also keeps, once its file exists, the process that
// writes a download; when that process ends (WebKit's network process
// crashed or was ended) WebKit says nothing of the download, and the watch
// tells the main thread, which ends it as failed (webshell/shell.cpp).
//
// Every way a download's destination is picked, and every way it ends
// before its end (webshell/shell.cpp, windows/downloads.cpp):
// | path | rule |
// |---|---|
// | destination, download folder named (Tarsel and secure-browser windows) | a clean name there at which neither a file nor its partial file exists, nor is the name the partial file of one that exists ("name (n).ext", n up to 999) |
// | destination, no download folder | the same in the home folder, where the web view would put it; WebKit's own choice is never kept (it removes a same-named file when it cannot create its own) |
// | destination given | claimed: made empty with O_EXCL before WebKit is given it (DownloadFiles), so a second download decided in the same moment finds it taken and takes the next name; WebKit may replace the claimed file, which is the download's own |
// | destination, all 999 names taken, or a name taken meanwhile | the claim fails: the download fails before WebKit is given it; nothing is removed; "download_failed" |
// | a view without a place for downloads (local pages, call windows) | cancelled at its start, before a destination: nothing written |
// | refused at its start (nobody's past the pace, blocked by the secure browser's rules) | cancelled before a destination: nothing written |
// | known length that does not fit above the floor | never given a destination, nothing made; "download_no_space" |
// | the room gone while running | the watch empties the partial file (never through a link) and the main thread cancels; "download_no_space" |
// | a server error or a cut connection (WebKit's failed signal, any error), a cancel | the files it made are removed; "download_failed" |
// | WebKit's network process ends (crash, memory bound, killed) | WebKit says nothing: the watch sees the writer's end; the files it made removed; "download_failed" |
// | the download object ends without a finished signal | the same, when it goes |
// | the quit | each running one is cancelled and the files it made removed before the program ends (Shell::end_downloads, within 1.5 s); "download_failed" |
// | ended whole | nothing removed |
// "The files it made" (DownloadFiles::remove_made): at the destination, the
// claimed file while it is still that one (device and inode), or, before
// WebKit tells what it created, the empty file WebKit put in its place; at
// the partial file, whatever stands there before WebKit tells (the name was
// free at the claim, and no other download takes it); once WebKit tells what
// it created, only files that are still those.
//
// Threading: DownloadRoom is plain data (no lock). DownloadWatch: any
// thread; its hooks run on its own thread and must only hand work over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zelvane::webshell {

inline constexpr std::uint64_t kUnknownLengthReserve = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kDownloadFloorMargin = std::uint64_t{4} << 20;
inline constexpr std::chrono::milliseconds kWatchInterval{5};

// Where WebKit writes a download until it ends.
inline constexpr const char* kPartialSuffix = ".wkdownload";
std::filesystem::path partial_file_of(const std::filesystem::path& destination);

struct DownloadNeed {
  std::uint64_t device = 0;                // st_dev of its destination's folder
  std::optional<std::uint64_t> expected;  // its length, when the response gave one
  std::uint64_t written = 0;               // what its partial file held at the last look
  std::uint64_t recent = 0;                // the most it wrote between two looks lately
};

// The files of one download, and only those. Claiming the destination
// (creating it empty, O_EXCL) decides it for this download alone: WebKit is
// then allowed to replace it, and never meets another's file there.
class DownloadFiles {
 public:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  // The destination made empty, when neither it, its partial file, nor a
  // file whose partial file it would be, exists; none otherwise.
  static std::optional<DownloadFiles> claim(const std::filesystem::path& destination);
  // Whether a download could not take this name: something stands there or
  // at its partial file, or it is the partial file of something there (or
  // the path cannot be asked).
  static bool taken(const std::filesystem::path& destination);

  const std::filesystem::path& destination() const { return destination_; }
  // WebKit told it created the destination and its partial file.
  void created();
  bool told() const { return told_; }
  // WebKit moved the partial file it created onto the destination: the
  // download was written whole.
  bool whole() const;
  // The download did not end whole: its files go, and nothing else.
  void remove_made() const;

 private:
  explicit DownloadFiles(std::filesystem::path destination, Identity claimed)
      : destination_(std::move(destination)), claimed_(claimed) {}
  std::filesystem::path destination_;
  Identity claimed_;
  bool told_ = false;
  std::optional<Identity> created_file_;
  std::optional<Identity> created_partial_;
};

// What the download may still write.
std::uint64_t still_to_write(const DownloadNeed& need);

class DownloadRoom {
 public:
  using Id = std::uint64_t;

  // Registers a running download, or brings its need up to date.
  void update(Id id, const DownloadNeed& need);
  void remove(Id id);
  const DownloadNeed* need(Id id) const;
  // Whether everything running on `device` fits where `free` is left.
  bool fits(std::uint64_t device, std::uint64_t free) const;
  // Whether a new download fits beside the running ones (it is not added).
  bool admits(const DownloadNeed& need, std::uint64_t free) const;
  // Those to stop on `device` when `free` is left: none while the room holds;
  // else every one of unknown length, and every one when even the rest does
  // not fit.
  std::vector<Id> to_stop(std::uint64_t device, std::uint64_t free) const;
  std::size_t running() const { return running_.size(); }

 private:
  std::map<Id, DownloadNeed> running_;
};

// The thread that watches the running downloads' disks and writers.
class DownloadWatch {
 public:
  using Id = DownloadRoom::Id;
  struct Hooks {
    // The room is gone: these downloads are to be cancelled.
    std::function<void(std::vector<Id>)> no_room;
    // The process writing this download ended before it did.
    std::function<void(Id)> writer_gone;
  };
  // Asks the disk: free bytes where a folder is; none when it cannot be asked.
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  explicit DownloadWatch(Hooks hooks, FreeSpace free_space = {});
  ~DownloadWatch();
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  Id next_id();
  // Before a download gets its destination: whether it fits beside the ones
  // running on that disk; if so it is watched from now on.
  bool admit(Id id, const std::filesystem::path& destination, std::optional<std::uint64_t> expected);
  // Its files exist: the watch looks for the process writing them.
  void created(Id id);
  // Whether the process writing it is known (its end will be told).
  bool writer_known(Id id) const;
  // It ended: whether the watch had stopped it (its partial file was emptied).
  bool remove(Id id);

 private:
  struct Watched;
  void run();
  void look(std::unique_lock<std::mutex>& lock);

  Hooks hooks_;
  FreeSpace free_space_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  DownloadRoom room_;
  std::map<Id, Watched> watched_;
  Id last_id_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelvane::webshell
