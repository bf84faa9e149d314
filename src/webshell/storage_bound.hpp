#pragma once
// What pages may keep on the user's disk and in WebKit's memory, and how the
// program holds them to it.
//
// Disk is counted as the disk spends it: allocated blocks (st_blocks) and
// files (every inode, folders included), never the bytes a file claims.
//
// Spent by pages and frames, by resource (every way in, and its bound):
//
// | resource | reached by | bound |
// |---|---|---|
// | disk: web storage of an origin (IndexedDB with its Blob files, local storage, Cache API, service workers) | a top document's script (third-party frames store in memory, below), in the main context and in each secure-browser data folder | WebKit's quota: 256 MiB per origin, 1 GiB per context (a plain store past it fails with a quota error); weighed: 256 MiB allocated or 16,384 files per origin; past either the origin alone is cleared (through WebKit, its host's other origins moved aside meanwhile, or its own folders once nothing of it is open) and held: opening its IndexedDB fails for 30 s, doubled for each clearing within the hour, at most 30 min (never the Tarsel page) |
// | disk: the Tarsel page's own origin | the Tarsel page | 512 MiB allocated or 32,768 files; past either its IndexedDB, caches and service workers are cleared, cookies and local storage kept |
// | disk: all stored origins of one context | as above | 1 GiB allocated or 65,536 files; past either the largest foreign origins are cleared until under |
// | disk: HSTS store | every https response that sets the header | 16 MiB allocated; past it cleared |
// | disk: cookies (cookies/cookies.sqlite of each context with a data folder; never weighed or cleared here) | every response and script that sets a cookie with an expiry | cookie_store.hpp: looked at once a second; past 16 MiB (file and journal) a site holding over 1 MiB loses its cookies, then the largest sites while over 4 MiB |
// | disk: WebKit's network cache | every page load | 512 MiB allocated or 32,768 files; past either cleared |
// | disk: WebKit's temporary files (Blob-*) | any frame making large Blobs | a folder of the run's (see web_temp.hpp) that only the program's web and network processes use (what it starts for the user gets the user's TMPDIR), 512 MiB allocated or 16,384 files; past either the oldest are removed; removed with the folder at quit, swept at the next start after a crash |
// | disk: downloads | a clicked link, or once per page load unclicked (shell.cpp); http, blob:, data: (secure-browser sites), many at once | all running on one disk together never leave less than 64 MiB (core::kFreeSpaceFloor) free, less a margin of 4 MiB (download_room.hpp): one of known length that does not fit gets no destination and writes nothing; the rest are watched on the disk itself every 5 ms and a stopped one's partial file is emptied at once; whatever ends a download early removes its files (download_room.hpp has the table) |
// | memory: IndexedDB, local and session storage, Cache API, service and shared workers of third-party frames (any frame whose origin is not its top document's, another port or a sibling name included, and the about:blank and srcdoc frames they make: WebKit keeps such a frame's stores in the network process's memory, never on disk, with these data folders) | any frame's script and its workers, in every context | refused: every access throws SecurityError (web_extension/store_guard.hpp). Dedicated workers run, with the same refusals inside them |
// | memory: Blobs of a page's frames of its top origin (WebKit keeps every Blob's bytes in the network process; only Blobs put into IndexedDB become files, in the temporary folder below) | Blob and File, response and request bodies read as Blobs, canvases, XHR, Blob URLs until revoked | 2 GiB held at once (store_protocol.hpp: kOwnOriginBlobBytes; a page may download or upload what it holds); past it making one there throws QuotaExceededError |
// | memory: what a page's frames of other origins make the network process hold | Blobs however they come (also formData(), slices, which keep what they were cut from, structuredClone and messages), WebSocket sends until the socket closes (a server that does not read leaves them queued there), upload bodies until answered, and 32 MiB for each running worker, within which the worker holds its own | 256 MiB for all those frames together; past it making or reading a Blob throws QuotaExceededError, fetch rejects and XHR send throws with it, the WebSocket is closed, and new Worker throws it (store_guard.hpp has the list of ways and what stays open) |
// | memory: everything a private secure-browser window stores (IndexedDB, Cache API; local and session storage within WebKit's 5 MiB per origin) | the window's pages | 256 MiB written, weighed in the web process: that window's store is cleared and its page loaded again, the second time within ten minutes the window is closed (web_memory.hpp) |
// | memory: session storage of top documents, local storage of stored origins while open | top documents | WebKit's quota: 5 MiB per origin each |
// | memory: the network processes (one for the Tarsel windows, one for every secure-browser window; they hold every store above and every page's connections and cookies) | all of the above | never ended for memory: WebKit frees its caches from 512 MiB and 768 MiB (web_memory.hpp) |
//
// Sum on disk for one context: 1 GiB of storage + 16 MiB HSTS + 16 MiB of
// cookies + 512 MiB network cache, per context (the main one, "secure-browser",
// "secure-browser-gw"), and 512 MiB of temporary files for the run: at most
// about 5 GiB, plus whatever downloads leave above the floor; files: 65,536 +
// 32,768 per context and 16,384 for the run, at most about 311,000. Sum in
// memory, beyond the network processes' own working set: 2.25 GiB per page
// (2 GiB of its own origin's Blobs, 256 MiB of all that its frames of other
// origins make it hold) and 256 MiB per private window; no store of a
// third-party frame.
//
// Weighing walks only the folders that changed (inotify); at rest it reads
// nothing. Threading: the weighing runs on a thread of its own; everything
// else, and every WebKit call, on the main thread, which never waits on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct _WebKitWebsiteDataManager;

namespace zelvane::webshell {

inline constexpr std::uint64_t kOriginQuota = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kOriginFiles = 16384;
inline constexpr std::uint64_t kContextQuota = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kContextFiles = 65536;
inline constexpr std::uint64_t kOwnOriginBound = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kOwnOriginFiles = 32768;
inline constexpr std::uint64_t kHstsBound = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kNetworkCacheBound = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kNetworkCacheFiles = 32768;
inline constexpr std::uint64_t kWebTempBound = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kWebTempFiles = 16384;

// An origin as "scheme://host:port", the port always written.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string text() const;
  bool operator==(const Origin&) const = default;
};

// "https://h.example:8443/x" → https, h.example, 8443; a missing port is the
// scheme's own.
std::optional<Origin> origin_of_url(std::string_view url);
// WebKit's folder names for an origin, "http_127.0.0.1_18801" (port 0: the
// scheme's own).
std::optional<Origin> origin_of_folder_name(std::string_view name);
// The frame's origin in a storage folder's "origin" file (the top origin
// comes first, then the frame's).
std::optional<Origin> frame_origin_of_record(std::string_view bytes);

// What the disk spends: allocated bytes and files (folders included).
struct DiskSpend {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  DiskSpend& operator+=(const DiskSpend& o) {
    bytes += o.bytes;
    files += o.files;
    return *this;
  }
  bool operator==(const DiskSpend&) const = default;
};

struct StoredOrigin {
  Origin origin;
  DiskSpend spend{};
  // Its storage/<top>/<frame> folders, where a hold keeps WebKit from
  // storing anew.
  std::vector<std::filesystem::path> folders{};
};

struct DiskUse {
  std::vector<StoredOrigin> origins;  // one entry per origin
  DiskSpend hsts{};
  DiskSpend network_cache{};
};

enum class ClearKind {
  Foreign,      // everything the origin stored but its cookies
  OwnAppData,   // IndexedDB, caches and service workers: the Tarsel page keeps its cookies and local storage
  Hsts,
  NetworkCache,
};

struct Clearing {
  ClearKind kind;
  std::optional<Origin> origin;  // none for Hsts and NetworkCache
  bool operator==(const Clearing&) const = default;
};

// What to clear so one context is back within its bounds: each clearing
// takes one origin, never its neighbours on the same host.
std::vector<Clearing> decide_clearings(const DiskUse& use, const std::optional<Origin>& own);

// Weighs a context's folders whole; stops early (with what it has) when asked to.
DiskUse measure_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                        std::stop_token stop = {});

// Weighs a context again and again, walking only the folders that changed
// since the last weighing (inotify); everything at the first weighing, when
// the kernel lost events or a folder could not be watched.
class ContextWeigher {
 public:
  ContextWeigher(std::filesystem::path data_dir, std::filesystem::path cache_dir);
  ~ContextWeigher();
  ContextWeigher(const ContextWeigher&) = delete;
  ContextWeigher& operator=(const ContextWeigher&) = delete;

  DiskUse weigh(std::stop_token stop = {});
  // Folders of origins (and caches) the last weighing walked.
  std::size_t walked() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where one origin keeps its data in a context, as WebKit lays it out: what
// the program removes to clear that origin alone.
std::vector<std::filesystem::path> origin_paths(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cache_dir, const Origin& origin);

// Run once per context before its first weighing: puts back what a run that
// ended in the middle of a clearing left aside, and lifts its holds.
void sweep_left_behind(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

// Removes the oldest regular files of dir (its lock file aside) until what is
// left spends at most bound; what was removed.
DiskSpend trim_temp_folder(const std::filesystem::path& dir, DiskSpend bound, std::stop_token stop = {});

// WebKit's quotas are fractions of the volume that holds the data.
double quota_ratio(std::uint64_t bytes, const std::filesystem::path& on);

// Makes a persistent data manager for these folders with the quotas set;
// hsts_dir, when given, keeps the HSTS store where an older manager put it.
_WebKitWebsiteDataManager* new_bounded_data_manager(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& cache_dir,
                                                     const std::optional<std::filesystem::path>& hsts_dir = {});

// Weighs the watched contexts and the temporary folder every second (only
// what changed) and clears what is past its bound.
class StorageBound {
 public:
  using OwnOrigin = std::function<std::optional<std::string>()>;
  // temp_dir: the run's own temporary folder, or empty when there is none
  // (a shared one is never trimmed).
  StorageBound(std::filesystem::path temp_dir, OwnOrigin own_origin);
  ~StorageBound();
  StorageBound(const StorageBound&) = delete;
  StorageBound& operator=(const StorageBound&) = delete;

  // own: the Tarsel page lives in this context. The manager is held while watched.
  void watch(_WebKitWebsiteDataManager* manager, const std::filesystem::path& data_dir,
             const std::filesystem::path& cache_dir, bool own);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvane::webshell
