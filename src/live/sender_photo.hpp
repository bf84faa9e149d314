#pragma once
// The per-account sender-photo cache "avatars-{key}": lookup, the bounded
// download that fills it, freshness and pruning. Nothing here logs.
//
// Threading: lookup and is_fresh_file may run on any thread (a few stat
// calls). fetch_sender_photo never blocks its caller: the request runs on the
// session's HTTP client, its result is handled on the client's transfer
// thread, and `done` runs exactly once, at the latest when the time limit
// ends; the limit is a timer of the runtime (State's) on the session's
// sleeper, so the fetch starts no thread of its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace zelvane::live {

struct BgShared;

inline constexpr std::uintmax_t kMaxPhotoBytes = 524'288;
inline constexpr std::size_t kAvatarCacheEntries = 300;

// 1 to 64 ASCII letters, digits or "-".
bool is_valid_sender_id(std::string_view id);

// Exists, its time is readable and not in the future, and under a day old.
bool is_fresh_file(const std::filesystem::path& path, core::SysTime now);
bool is_fresh_file(const std::filesystem::path& path);

// Trims the directory to `keep` entries, oldest first (ties by path).
void prune_avatar_cache(const std::filesystem::path& dir, std::size_t keep = kAvatarCacheEntries);

struct PhotoLookup {
  std::optional<std::filesystem::path> photo;  // a fresh photo to attach
  bool fetch = false;                          // nothing fresh: spawn fetch_sender_photo
};
// No cache directory or a bad id: neither photo nor fetch.
PhotoLookup lookup_sender_photo(const BgShared& bg, std::string_view sender_id);

// Downloads "/api/v1/directory/users/{id}/photo?s=128" within `limit`,
// stores a PNG or JPEG (1 byte to 512 KiB) through a temporary name unique to
// this fetch, writes the "{id}.none" marker on 404, and calls done with the
// stored photo's path or none.
void fetch_sender_photo(std::shared_ptr<BgShared> bg, std::string sender_id,
                        std::function<void(std::optional<std::filesystem::path>)> done,
                        std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace zelvane::live
