/*
 * Names conflict copies, moves files to those names, and tells whether a folder here differs from
 * its bases. A copy's name is the old stem, a mark with suffix, device and local minute, then the
 * old extension, all fitted into one file name's byte limit. The disk is reached through SafeRoot,
 * except for the host name file.
 */
#include "sync/local/conflicts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/text.hpp"
#include "sync/local/bounded_read.hpp"
#include "sync/local/unicode.hpp"

namespace zelvane::sync {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kStemChars = 150;
constexpr std::size_t kDeviceChars = 24;

// Spaces, dots, underscores and slashes fail every test, so a device name can bring no path
// separator into a file name.
bool keeps_in_device(UChar32 c) {
  if (c == '-') return true;
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// "Ali's PC_2" gives "AlisPC2". The limit counts kept characters, not bytes or dropped ones.
std::string filter_device(std::string_view device) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(device.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(device.size(), INT32_MAX));
  std::size_t kept = 0;
  for (std::int32_t i = 0; i < length && kept < kDeviceChars;) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the whole sequence and gives a negative c for malformed UTF-8, which is
    // dropped.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && keeps_in_device(c)) {
      out.append(device.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      ++kept;
    }
  }
  return out;
}

// A dot parts hour and minute, as a colon is not portable in file names. Falls back to UTC when
// local time cannot be had.
std::string local_minute(core::SysTime time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

}  // namespace

// The first source present decides, even if it trims to nothing: a blank COMPUTERNAME gives the
// default name without a look at HOSTNAME.
std::string device_name_from(const EnvLookup& env, const std::filesystem::path& hostname_file) {
  std::string name;
  if (auto v = env("COMPUTERNAME")) {
    name = trim_white_space(*v);
  } else if (auto h = env("HOSTNAME")) {
    name = trim_white_space(*h);
  } else if (auto file = read_regular_file(hostname_file, 4096)) {
    name = trim_white_space(*file);
  }
  return name.empty() ? std::string("masaustu") : name;
}

std::string device_name() {
  return device_name_from(
      [](const char* key) -> std::optional<std::string> {
        const char* v = std::getenv(key);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      "/etc/hostname");
}

std::string conflict_file_name(std::string_view name, std::string_view suffix, std::string_view device,
                               core::SysTime time) {
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".bashrc" is all stem, while "a.tar.gz" splits into "a.tar"
  // and ".gz".
  const bool split = dot != std::string_view::npos && dot > 0;
  const std::string first_chars = core::utf8_prefix(split ? name.substr(0, dot) : name, kStemChars);
  std::string_view stem = first_chars;
  std::string_view ext = split ? name.substr(dot) : std::string_view{};
  const std::string middle = " (" + std::string(suffix) + " " + filter_device(device) + " " + local_minute(time) + ")";
  // A name past the file system's limit could never be created: cut the stem
  // first, then, for an absurdly long extension or suffix, the rest.
  std::size_t room = kMaxNameBytes;
  std::string_view mid = middle;
  if (mid.size() > room) mid = utf8_cut_bytes(mid, room);
  // Each part is cut to the room left before it is subtracted, so the unsigned room cannot wrap.
  // With a 40-byte middle and a 4-byte extension, the stem gets at most 211 bytes.
  room -= mid.size();
  if (ext.size() > room) ext = utf8_cut_bytes(ext, room);
  room -= ext.size();
  stem = utf8_cut_bytes(stem, room);
  return std::string(stem) + std::string(mid) + std::string(ext);
}

std::expected<std::string, SyncError> move_aside_as_conflict(const SafeRoot& root, std::string_view disk_path,
                                                             std::string_view disk_parent,
                                                             std::string_view copy_name) {
  // Callers need the returned path, since the name taken may not be copy_name.
  auto moved = root.rename_numbered(disk_path, join_rel(disk_parent, copy_name));
  if (!moved) return std::unexpected(sync_error_from_io(moved.error()));
  return std::move(*moved);
}

// Goes through what the tree holds below the folder, so a base whose item is gone here does not
// count as a change.
std::expected<bool, SyncError> local_subtree_changed(const SafeRoot& root, const BaseMap& base,
                                                     std::string_view folder, const LocalTree& tree,
                                                     HashCache& cache, const StatProof& proof) {
  for (auto it = tree.lower_bound(std::string(folder)); it != tree.end() && it->first.starts_with(folder); ++it) {
    // Siblings such as "a.txt" share the prefix "a" and can sort before "a/x", so they are
    // skipped, not taken as the end.
    if (it->first == folder || !is_same_or_under(it->first, folder)) continue;
    const auto b = base.find(it->first);
    // An item without a base is new here, which already makes the folder changed.
    if (b == base.end()) return true;
    auto changed = content_changed(root, it->first, it->second, b->second, cache, proof, ProofFor::Replacing);
    // A failed check is passed on, never read as unchanged.
    if (!changed) return std::unexpected(changed.error());
    if (*changed) return true;
  }
  return false;
}

}  // namespace zelvane::sync
