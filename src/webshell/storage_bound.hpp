#pragma once
// What pages may keep on the user's disk, and how the program holds them to it.
//
// Disk spent by pages and frames, by resource (every way in, and its bound):
//
// | resource | reached by | bound |
// |---|---|---|
// | web storage of an origin (IndexedDB with its Blob files, local storage, Cache API, service workers) | any frame's script, in the main context and in each secure-browser data folder | WebKit's quota: 256 MiB per origin, 1 GiB per context (a store past it fails with a quota error); Blobs pass WebKit's quota, so the program weighs each origin every second and clears a foreign origin past 256 MiB |
// | the Tarsel page's own origin | the Tarsel page (and frames of its origin) | 512 MiB weighed; past it its IndexedDB, caches and service workers are cleared, cookies and local storage kept (WebKit's own quota of 256 MiB holds plain values before that) |
// | all stored origins of one context | as above | 1 GiB weighed; past it the largest foreign origins are cleared until under |
// | HSTS store | every https response that sets the header | 16 MiB weighed; past it cleared |
// | WebKit's network cache | every page load | 512 MiB weighed; past it cleared |
// | WebKit's temporary files (Blob-*) | any frame making large Blobs | a folder of the run's (see web_temp.hpp) that only the program's web and network processes use (what it starts for the user gets the user's TMPDIR), 512 MiB weighed; past it the oldest are removed; removed with the folder at quit, swept at the next start after a crash |
// | downloads | a clicked link, or once per page load unclicked (shell.cpp); http, blob:, data: (secure-browser sites), many at once | all running on one disk together never leave less than 64 MiB (core::kFreeSpaceFloor) free, less a margin of 4 MiB (download_room.hpp): one of known length that does not fit is stopped before it writes, the rest every 256 KiB; the partial file is removed and the user told |
// | private secure-browser windows | the window's pages | nothing on disk: WebKit keeps their storage in memory, for the window's life |
//
// Sum on disk for one context: 1 GiB of storage + 16 MiB HSTS + 512 MiB
// network cache, per context (the main one, "secure-browser",
// "secure-browser-gw"), and 512 MiB of temporary files for the run: at most
// about 5 GiB, plus whatever downloads leave above the floor.
//
// Threading: the measuring runs on a thread of its own; everything else, and
// every WebKit call, on the main thread, which never waits on the measuring.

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
inline constexpr std::uint64_t kContextQuota = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kOwnOriginBound = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kHstsBound = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kNetworkCacheBound = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kWebTempBound = std::uint64_t{512} << 20;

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

struct StoredOrigin {
  Origin origin;
  std::uint64_t bytes = 0;
};

struct DiskUse {
  std::vector<StoredOrigin> origins;  // one entry per origin
  std::uint64_t hsts_bytes = 0;
  std::uint64_t network_cache_bytes = 0;
};

enum class ClearKind {
  Foreign,      // everything the host stored but its cookies
  OwnAppData,   // IndexedDB, caches and service workers: the Tarsel page keeps its cookies and local storage
  Hsts,
  NetworkCache,
};

struct Clearing {
  ClearKind kind;
  std::string host;  // empty for Hsts and NetworkCache
  bool operator==(const Clearing&) const = default;
};

// What to clear so one context is back within its bounds. WebKit clears by
// host, so a foreign origin on the Tarsel page's host is cleared as the
// Tarsel page's own data would be.
std::vector<Clearing> decide_clearings(const DiskUse& use, const std::optional<Origin>& own);

// Weighs a context's folders; stops early (with what it has) when asked to.
DiskUse measure_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                        std::stop_token stop = {});

// Removes the oldest regular files of dir (its lock file aside) until what is
// left weighs at most bound; the bytes removed.
std::uint64_t trim_temp_folder(const std::filesystem::path& dir, std::uint64_t bound, std::stop_token stop = {});

// WebKit's quotas are fractions of the volume that holds the data.
double quota_ratio(std::uint64_t bytes, const std::filesystem::path& on);

// Makes a persistent data manager for these folders with the quotas set;
// hsts_dir, when given, keeps the HSTS store where an older manager put it.
_WebKitWebsiteDataManager* new_bounded_data_manager(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& cache_dir,
                                                     const std::optional<std::filesystem::path>& hsts_dir = {});

// Weighs the watched contexts and the temporary folder every second and
// clears what is past its bound.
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
